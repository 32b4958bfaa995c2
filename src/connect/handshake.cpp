// Opening a connection, one non-blocking step at a time (see opening.hpp and wire.hpp).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "connect/channel.hpp"
#include "connect/opening.hpp"

namespace tandril::connect {

// Shown with failures when this process authenticates with a key or not at all: hint_for() picks
// it for every kind except Certificates, so a process without authentication is told how to set up
// either mode.
const char kKeyHint[] =
    "To authenticate, set the same key on every participant and on the coordinator (TANDRIL_KEY "
    "or tandril.connect.set_key()), or give each a certificate from one CA "
    "(tandril.connect.set_certificates()).";

const char kCertificateHint[] =
    "To authenticate, give every participant and the coordinator a valid certificate signed by "
    "the same CA (tandril.connect.set_certificates(), or TANDRIL_CA_FILE, TANDRIL_CERT_FILE and "
    "TANDRIL_CERT_KEY_FILE).";

// Certificates gets the certificate hint; Key and None both get the key hint.
const char* hint_for(tls::Credentials::Kind kind) noexcept {
    return kind == tls::Credentials::Kind::Certificates ? kCertificateHint : kKeyHint;
}

namespace {

// The handshake deadline in seconds, shared by every thread. Relaxed loads and stores suffice
// because no other data is ordered by this value.
std::atomic<double> g_handshake_timeout{10.0};

constexpr const char kVersionHint[] =
    "Install the same version of tandril on every participant and on the coordinator.";

}  // namespace

// Turns the one reason byte of a peer's REFUSE frame into a Failure, with the hint that fits the
// reason and this process's authentication kind.
Failure refused_by_peer(std::uint8_t code, wire::Role mine, tls::Credentials::Kind how) {
    const std::string hint = hint_for(how);
    switch (static_cast<wire::Refusal>(code)) {
        case wire::Refusal::Version:
            return {"the peer speaks another version of the channel protocol than this process (" +
                        std::to_string(wire::kProtocolVersion) + ")",
                    kVersionHint, true};
        case wire::Refusal::SameRole:
            return {mine == wire::Role::Requester ? "both ends send requests (one must serve them, as ConnServer does)"
                                                  : "both ends serve (one must send requests, as ConnClient does)",
                    "", true};
        case wire::Refusal::NoKey:
            return {"the peer has neither key nor certificates, while this process authenticates", hint, true};
        // The frame names no mode, so the peer's mode is taken to be the other authenticating one.
        // For example, when this process uses a key, the peer is described as using certificates.
        case wire::Refusal::OtherAuthentication: {
            const wire::Authentication ours = tls::authentication_of(how);
            const wire::Authentication theirs = ours == wire::Authentication::Key
                                                    ? wire::Authentication::Certificates
                                                    : wire::Authentication::Key;
            return {std::string("the peer authenticates with ") + tls::describe(theirs) + ", this process with " +
                        tls::describe(ours),
                    hint, true};
        }
        case wire::Refusal::NotLoopback:
            return {"the peer has neither key nor certificates, and then accepts only peers on its own host",
                    hint, true};
        case wire::Refusal::Malformed:
            return {"the peer found this process's handshake malformed", "", true};
        case wire::Refusal::Busy:
            return {"the peer serves another coordinator already", "", true};
    }
    // A code outside the enum falls through the switch to here. For example, 200 gives "(code
    // 200)" with the version hint, because a peer of another version may know reasons this one
    // does not.
    return {"the peer refused the connection for a reason this version does not know (code " +
                std::to_string(code) + ")",
            kVersionHint, true};
}

double handshake_timeout() noexcept { return g_handshake_timeout.load(std::memory_order_relaxed); }
void set_handshake_timeout(double seconds) noexcept {
    g_handshake_timeout.store(seconds, std::memory_order_relaxed);
}

// %g drops trailing zeros, so 10.0 prints as "10" and 2.5 as "2.5".
std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

std::string errno_text(int err) { return std::strerror(err); }

// Only a reference to the stream is kept, so the stream must outlive this Opening.
Opening::Opening(Stream& stream, wire::Role role, tls::Credentials::Kind kind,
                 std::shared_ptr<tls::Context> context, bool proof_required)
    : stream_(stream), role_(role), kind_(kind), context_(std::move(context)), proof_required_(proof_required) {}

// Records the failure and returns Failed; the hint for this process's kind is attached only when
// with_hint is set.
Opening::Status Opening::fail(std::string what, bool with_hint) {
    failure_ = {std::move(what), with_hint ? hint_for(kind_) : "", true};
    return Status::Failed;
}

// Best effort: the frame gets one write attempt, and a short write or an error is dropped, since
// the Opening fails either way.
void Opening::refuse(wire::Refusal why) {
    // Once TLS has started, its alerts say why; a frame in the clear would only be noise.
    if (stream_.secured()) return;
    // The header says Refuse with a length of 1, followed by the reason byte.
    std::uint8_t frame[wire::kHeaderSize + 1];
    wire::encode_header({wire::Kind::Refuse, 0, 1}, *reinterpret_cast<std::uint8_t(*)[wire::kHeaderSize]>(frame));
    frame[wire::kHeaderSize] = static_cast<std::uint8_t>(why);
    iovec piece{frame, sizeof frame};
    std::size_t sent = 0;
    Fault ignored;
    stream_.write_some(&piece, 1, sent, ignored);
}

void Opening::turn_away() { refuse(wire::Refusal::Busy); }

// Keeps writing from out_pos_ until out_ is all sent or the stream asks to wait or fails. out_pos_
// keeps the progress between calls to advance().
Step Opening::flush() {
    while (out_pos_ < out_.size()) {
        iovec piece{out_.data() + out_pos_, out_.size() - out_pos_};
        std::size_t sent = 0;
        Step s = stream_.write_some(&piece, 1, sent, fault_);
        if (s != Step::Done) return s;
        out_pos_ += sent;
    }
    return Step::Done;
}

// Reads until at least n bytes are buffered ahead of the read position. heard_ is passed along and
// is read later to tell whether the peer sent anything at all.
Step Opening::fill(std::size_t n) { return stream_.fill_to(n, heard_, fault_); }

// A wait becomes Working with the poll event to wait for. Any other step (end of stream or an
// error) becomes a failure that names the phase.
Opening::Status Opening::stepped(Step s, short& events) {
    if (s == Step::WaitRead || s == Step::WaitWrite) {
        events = s == Step::WaitRead ? POLLIN : POLLOUT;
        return Status::Working;
    }
    return on_stream_fault(phase_ == Phase::Tls ? "during the TLS handshake" : "during the handshake");
}

// Checked in order: a TLS error's own text (hinted when fault_.credentials is set), then err 0 as
// an orderly close, then a reset, then any other errno.
Opening::Status Opening::on_stream_fault(const char* during) {
    if (!fault_.tls.empty()) return fail(fault_.tls, fault_.credentials);
    if (fault_.err == 0) return fail(std::string("the peer closed the connection ") + during);
    if (fault_.err == ECONNRESET) return fail(std::string("the peer reset the connection ") + during);
    return fail(std::string("the connection failed ") + during + ": " + errno_text(fault_.err));
}

// A state machine resumed after each poll. Phases that finish without waiting loop straight on. It
// returns Working with events set, Open, or Failed with failure_ filled in. events starts at 0, so
// Open and Failed ask for nothing.
Opening::Status Opening::advance(short& events) {
    events = 0;
    while (true) {
        switch (phase_) {
            case Phase::Start:
                // Without authentication there is no HELLO: only peers on this host are taken, and
                // only the server sends anything (READY).
                if (kind_ == tls::Credentials::Kind::None) {
                    if (!stream_.endpoint().local) {
                        refuse(wire::Refusal::NotLoopback);
                        return fail("the peer is not on this host, and without a key or certificates only peers on "
                                    "this host are accepted",
                                    true);
                    }
                    // The requester's reader expects READY as the first frame.
                    if (role_ == wire::Role::Requester) return Status::Open;
                    // When proof is required and the peer has already hung up, this process fails
                    // here rather than confirming a connection nobody is waiting for.
                    if (proof_required_ && stream_.peer_hung_up()) {
                        return fail("the peer hung up before this process confirmed the connection (a coordinator "
                                    "that gave up waiting); none of its requests run");
                    }
                    std::uint8_t ready[wire::kHeaderSize];
                    wire::encode_header({wire::Kind::Ready, 0, 0}, ready);
                    out_.assign(reinterpret_cast<char*>(ready), sizeof ready);
                    phase_ = Phase::Ready;
                    continue;
                }
                {
                    // Our HELLO carries the protocol version, our role and our authentication
                    // mode; the peer checks all three.
                    auto hello = wire::encode_hello({wire::kProtocolVersion, role_, tls::authentication_of(kind_)});
                    out_.assign(reinterpret_cast<char*>(hello.data()), hello.size());
                }
                phase_ = Phase::Hello;
                continue;

            case Phase::Hello: {
                // Both ends send their HELLO at once, then read the other's.
                const Step sending = flush();
                // A HELLO still waiting to be written does not stop the read, because the peer's
                // HELLO may arrive first.
                if (sending != Step::Done && sending != Step::WaitWrite) return stepped(sending, events);
                Step s = fill(wire::kHeaderSize);
                if (s == Step::Done) {
                    Status st = after_hello(events);
                    if (st != Status::Open) return st;
                    continue;
                }
                // When both directions are blocked, the caller polls for either one.
                if (s == Step::WaitRead && sending == Step::WaitWrite) {
                    events = POLLIN | POLLOUT;
                    return Status::Working;
                }
                return stepped(s, events);
            }

            case Phase::StartTls: {
                // The TLS handshake follows our HELLO on the stream: all of it must be out first.
                Step s = flush();
                if (s != Step::Done) return stepped(s, events);
                // TLS starts only once the whole HELLO has left the buffer, otherwise TLS records
                // would mix with it. The boolean is true on the requester's end.
                stream_.start_tls(context_, role_ == wire::Role::Requester);
                phase_ = Phase::Tls;
                continue;
            }

            case Phase::Tls: {
                Step s = stream_.tls_handshake(fault_);
                if (s != Step::Done) return stepped(s, events);
                phase_ = Phase::Ready;
                // Only the server sends READY, inside TLS. out_ still holds the flushed HELLO at
                // this point, so out_pos_ is rewound.
                if (role_ == wire::Role::Server) {
                    std::uint8_t ready[wire::kHeaderSize];
                    wire::encode_header({wire::Kind::Ready, 0, 0}, ready);
                    out_.assign(reinterpret_cast<char*>(ready), sizeof ready);
                    out_pos_ = 0;
                }
                continue;
            }

            case Phase::Ready: {
                // The requester's side of Ready only reads the server's READY.
                if (role_ == wire::Role::Requester) return read_ready(events);
                Step s = flush();
                if (s != Step::Done) return stepped(s, events);
                // Without TLS, a server that needs proof waits for the peer's first frame before
                // treating the connection as open.
                if (proof_required_ && !stream_.secured()) {
                    phase_ = Phase::Proof;
                    continue;
                }
                return Status::Open;
            }

            case Phase::Proof:
                return await_proof(events);
        }
    }
}

// Open here means: the peer's HELLO is accepted and the next phase is set.
Opening::Status Opening::after_hello(short& events) {
    // The first header byte is the frame kind, and it is checked before a full decode so that
    // peers that do not authenticate get a specific message.
    auto* head = reinterpret_cast<const std::uint8_t*>(stream_.ahead());
    if (head[0] == static_cast<std::uint8_t>(wire::Kind::Ready)) {
        return fail("the peer has neither key nor certificates, while this process authenticates", true);
    }
    if (head[0] >= 1 && head[0] <= 3) {
        // A peer that does not authenticate sends its requests at once. They stay unread.
        return fail(std::string("the peer sent a ") + wire::kind_name(static_cast<wire::Kind>(head[0])) +
                        " frame without authenticating",
                    true);
    }
    // If the header does not decode as a handshake frame, Malformed is sent back. A kind outside
    // the handshake kinds is reported as a foreign protocol.
    wire::Decoded d = wire::decode_handshake_header({head, wire::kHeaderSize});
    if (!d.ok()) {
        refuse(wire::Refusal::Malformed);
        if (!wire::is_handshake_kind(head[0])) {
            return fail("the peer does not speak this channel's protocol (frame kind " + std::to_string(head[0]) +
                        ")");
        }
        return fail("malformed handshake: " + d.error);
    }
    // Waits for the whole payload. ahead() is fetched again afterwards, so the pointer taken
    // before more bytes arrived is not used.
    const auto n = static_cast<std::size_t>(d.header.length);
    Step s = fill(wire::kHeaderSize + n);
    if (s != Step::Done) return stepped(s, events);
    head = reinterpret_cast<const std::uint8_t*>(stream_.ahead());
    const std::span<const std::uint8_t> payload{head + wire::kHeaderSize, n};
    if (d.header.kind == wire::Kind::Refuse) {
        failure_ = refused_by_peer(payload[0], role_, kind_);
        return Status::Failed;
    }
    if (d.header.kind != wire::Kind::Hello) {
        refuse(wire::Refusal::Malformed);
        return fail(std::string("malformed handshake: a ") + wire::kind_name(d.header.kind) +
                    " frame where a HELLO belongs");
    }
    wire::DecodedHello in = wire::decode_hello(payload);
    // The version is checked before ok(), so a HELLO from another version is reported by its
    // version number even when the rest of it does not decode.
    if (in.other_version) {
        refuse(wire::Refusal::Version);
        failure_ = {"the peer speaks channel protocol version " + std::to_string(in.hello.version) +
                        ", this process version " + std::to_string(wire::kProtocolVersion),
                    kVersionHint, true};
        return Status::Failed;
    }
    if (!in.ok()) {
        refuse(wire::Refusal::Malformed);
        return fail("malformed handshake: " + in.error);
    }
    // For the same-role case, refused_by_peer()'s wording is reused, so both ends report the same
    // words.
    if (in.hello.role == role_) {
        refuse(wire::Refusal::SameRole);
        failure_ = refused_by_peer(static_cast<std::uint8_t>(wire::Refusal::SameRole), role_, kind_);
        return Status::Failed;
    }
    const wire::Authentication ours = tls::authentication_of(kind_);
    if (in.hello.authentication != ours) {
        refuse(wire::Refusal::OtherAuthentication);
        return fail(std::string("the peer authenticates with ") + tls::describe(in.hello.authentication) +
                        ", this process with " + tls::describe(ours),
                    true);
    }
    // The HELLO is consumed only after every check passes; on a failure its bytes stay buffered.
    stream_.consume(wire::kHeaderSize + n);
    phase_ = Phase::StartTls;
    return Status::Open;
}

// The requester accepts only a READY header here, and consumes only that header.
Opening::Status Opening::read_ready(short& events) {
    Step s = fill(wire::kHeaderSize);
    if (s != Step::Done) return stepped(s, events);
    auto* head = reinterpret_cast<const std::uint8_t*>(stream_.ahead());
    wire::Decoded d = wire::decode_handshake_header({head, wire::kHeaderSize});
    if (!d.ok() || d.header.kind != wire::Kind::Ready) {
        return fail(std::string("malformed handshake: ") +
                    (d.ok() ? std::string("a ") + wire::kind_name(d.header.kind) + " frame where READY belongs"
                            : d.error));
    }
    stream_.consume(wire::kHeaderSize);
    return Status::Open;
}

// Peeks at the peer's first frame without consuming it. On Open, the request stays buffered for
// the channel's reader.
Opening::Status Opening::await_proof(short& events) {
    Step s = fill(wire::kHeaderSize);
    if (s != Step::Done) {
        // Only an end of stream that comes before any byte gets this wording; a later one goes
        // through stepped().
        if (s == Step::Eof && !heard_) return fail("the peer closed the connection before its first request");
        return stepped(s, events);
    }
    auto* head = reinterpret_cast<const std::uint8_t*>(stream_.ahead());
    // A handshake kind here means the peer expected a HELLO exchange. If it is a HELLO, NoKey is
    // sent back, because the peer authenticates and this process does not.
    if (wire::is_handshake_kind(head[0])) {
        wire::Decoded d = wire::decode_handshake_header({head, wire::kHeaderSize});
        if (d.ok() && d.header.kind == wire::Kind::Hello) {
            refuse(wire::Refusal::NoKey);
            return fail("the peer authenticates (with a key or certificates) and this process does not", true);
        }
        return fail(std::string("protocol error: ") +
                    (d.ok() ? std::string("a ") + wire::kind_name(d.header.kind) + " frame where a request belongs"
                            : "malformed frame: " + d.error));
    }
    // frame_limit() bounds the length a request header may declare.
    wire::Decoded d = wire::decode_header({head, wire::kHeaderSize}, frame_limit());
    if (!d.ok()) return fail("malformed frame: " + d.error);
    if (d.header.kind != wire::Kind::Request) {
        return fail(std::string("protocol error: a ") + wire::kind_name(d.header.kind) +
                    " frame where a request belongs");
    }
    return Status::Open;
}

// The wording depends on the role and on whether the peer sent anything. A server that heard
// nothing gets no deadline hint, since such a peer is not taken for a tandril coordinator.
Failure Opening::timed_out(double seconds) const {
    const std::string within = " within " + seconds_text(seconds) + " s";
    const std::string deadline = "tandril.connect.set_handshake_timeout() changes the deadline.";
    if (role_ == wire::Role::Requester) {
        return {"no answer to the handshake" + within +
                    ": the peer may serve another coordinator, not listen yet, or not be a tandril participant",
                deadline, true};
    }
    if (!heard_) return {"nothing came" + within + " (not a tandril coordinator)", "", true};
    return {"the peer did not finish the handshake" + within + " (not a tandril coordinator, or a stalled one)",
            deadline, true};
}

}  // namespace tandril::connect
