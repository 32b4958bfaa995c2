// Opening a connection: HELLO, TLS 1.3 and READY with a key or certificates (see wire.hpp
// and tls.hpp), the same-host rule without.
#include "connect/channel.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tandril::connect {

const char kClosedUnderUs[] =
    "the socket was closed while the channel still used it (keep it open until the "
    "connection is done with)";

const char kKeyHint[] =
    "set the same key on every participant and on the coordinator, with the environment "
    "variable TANDRIL_KEY or tandril.connect.set_key() (or give each a certificate from one CA "
    "with tandril.connect.set_certificates())";

const char kCertificateHint[] =
    "give every participant and the coordinator a valid certificate signed by the same CA, "
    "with tandril.connect.set_certificates() or the environment variables TANDRIL_CA_FILE, "
    "TANDRIL_CERT_FILE and TANDRIL_CERT_KEY_FILE";

namespace {

std::atomic<double> g_handshake_timeout{10.0};

// A REFUSE goes out on a best-effort basis: the peer may have stopped reading already.
constexpr auto kRefuseGrace = std::chrono::seconds(1);

std::string hint_for(tls::Credentials::Kind kind) {
    return kind == tls::Credentials::Kind::Certificates ? kCertificateHint : kKeyHint;
}

// What the peer's REFUSE means, said from this end.
std::string refused_by_peer(std::uint8_t code, wire::Role mine, tls::Credentials::Kind how) {
    const std::string hint = hint_for(how);
    switch (static_cast<wire::Refusal>(code)) {
        case wire::Refusal::Version:
            return "the peer speaks another channel protocol version than this process (version " +
                   std::to_string(wire::kProtocolVersion) +
                   "); install the same version of tandril on every participant and on the "
                   "coordinator";
        case wire::Refusal::SameRole:
            return mine == wire::Role::Requester
                       ? "both ends act as requester (each built a SenderSide first); the other "
                         "end must serve with a ReceiverSide, as ConnServer does"
                       : "both ends act as server (each built a ReceiverSide first); the other "
                         "end must send requests with a SenderSide, as ConnClient does";
        case wire::Refusal::NoKey:
            return "the peer has neither key nor certificates while this process authenticates; " + hint;
        case wire::Refusal::OtherAuthentication:
        {
            const wire::Authentication mine = tls::authentication_of(how);
            const wire::Authentication theirs = mine == wire::Authentication::Key
                                                    ? wire::Authentication::Certificates
                                                    : wire::Authentication::Key;
            return std::string("the peer authenticates with ") + tls::describe(theirs) +
                   ", this process with " + tls::describe(mine) + "; " + hint;
        }
        case wire::Refusal::NotLoopback:
            return "the peer has neither key nor certificates, and without them it accepts only "
                   "peers on its own host; " + hint;
        case wire::Refusal::Malformed:
            return "the peer found this process's handshake malformed";
    }
    return "the peer refused it for a reason this version of tandril does not know (code " +
           std::to_string(code) + ")";
}

}  // namespace

double handshake_timeout() noexcept { return g_handshake_timeout.load(std::memory_order_relaxed); }
void set_handshake_timeout(double seconds) noexcept {
    g_handshake_timeout.store(seconds, std::memory_order_relaxed);
}

std::string seconds_text(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s);
    return buf;
}

Channel::Clock::time_point Channel::deadline_after(double seconds) {
    auto now = Clock::now();
    // Saturates: a timeout longer than the clock can count means no deadline.
    std::chrono::duration<double> room = Clock::time_point::max() - now;
    if (!(seconds < room.count())) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Channel::Outcome Channel::establish(std::string& why) {
    bool mine = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (auth_ == Auth::Open) return Outcome::Done;
        if (auth_ == Auth::Fresh) {
            auth_ = Auth::Running;
            // Holding the reader role keeps other threads' waits off the socket meanwhile.
            reader_active_ = true;
            mine = true;
        }
    }
    if (!mine) return await_open(why);
    // Settles the outcome however the opening ends, a Python exception or a forced unwind
    // included: it exists before anything that can raise, so that no other thread is left
    // waiting for an opening that nobody finishes.
    struct Settle {
        Channel& c;
        std::string& why;
        Outcome outcome = Outcome::Broken;
        ~Settle() {
            bool failed = outcome != Outcome::Done;
            bool refused = false;
            {
                std::lock_guard<std::mutex> lk(c.mu_);
                if (!failed) {
                    c.auth_ = Auth::Open;
                    c.authenticated_ = c.credentials_.kind != tls::Credentials::Kind::None;
                } else {
                    // A socket closed under the opening was not refused by anyone.
                    refused = c.still_our_socket();
                    c.auth_ = Auth::Refused;
                    c.refusal_ = outcome == Outcome::Broken && !why.empty()
                                     ? why
                                     : "the handshake ended early (interrupted, or failed in this process)";
                    if (c.broken_.empty()) {
                        c.broken_ = c.refusal_;
                        c.refused_ = refused;
                    }
                }
                c.reader_active_ = false;
                c.cv_.notify_all();
            }
            if (failed) c.shut_down();
        }
    } settle{*this, why};
    Unlocked nogil(embedding_);
    settle.outcome = open_connection(nogil, why);
    return settle.outcome;
}

std::string Channel::with_hint(const std::string& text) const {
    return text + "; " + hint_for(credentials_.kind);
}

Channel::Outcome Channel::open_connection(Unlocked& nogil, std::string& why) {
    const bool server = role_ == wire::Role::Server;
    if (credentials_.kind == tls::Credentials::Kind::None) {
        const Clock::time_point deadline = deadline_after(handshake_timeout());
        if (!endpoint_.local) {
            send_refuse(wire::Refusal::NotLoopback);
            why = with_hint(
                "this process has neither key nor certificates, and without them only peers on "
                "this host (loopback addresses 127.0.0.0/8 and ::1, or a local socket) are accepted");
            return Outcome::Broken;
        }
        if (server) return send_ready(deadline, why);
        // The requester does not wait here: its first reader expects READY by the deadline.
        awaiting_ready_ = true;
        ready_deadline_ = deadline;
        return Outcome::Done;
    }
    // Settings that cannot work fail here, before the peer is involved.
    std::string error;
    std::shared_ptr<tls::Context> context = tls::context_for(credentials_, error);
    if (!context) {
        local_failure_ = true;
        why = error;
        return Outcome::Broken;
    }
    // The deadline starts after the key derivation, which runs once per process.
    const double timeout = handshake_timeout();
    const Clock::time_point deadline = deadline_after(timeout);
    Outcome o = exchange_hellos(nogil, deadline, why);
    if (o == Outcome::Done) o = tls_handshake(nogil, std::move(context), deadline, why);
    if (o == Outcome::Done) {
        o = server ? send_ready(deadline, why) : await_tls_ready(nogil, deadline, why);
    }
    if (o == Outcome::Broken && why.empty()) {
        why = "no answer to the handshake within " + seconds_text(timeout) + " s: " +
              (server ? "the peer may not be a tandril coordinator, or may not authenticate (" +
                            hint_for(credentials_.kind) + ")"
                      : "the peer may be serving another coordinator already, not be listening "
                        "yet, not be a tandril participant, or not authenticate (" +
                            hint_for(credentials_.kind) + ")") +
              "; tandril.connect.set_handshake_timeout() changes the deadline";
    }
    return o;
}

Channel::Outcome Channel::refuse_malformed(const std::string& detail, std::string& why) {
    send_refuse(wire::Refusal::Malformed);
    why = "malformed handshake: " + detail;
    return Outcome::Broken;
}

Channel::Outcome Channel::exchange_hellos(Unlocked& nogil, Clock::time_point deadline, std::string& why) {
    const wire::Authentication mine = tls::authentication_of(credentials_.kind);
    auto hello = wire::encode_hello({wire::kProtocolVersion, role_, mine});
    Outcome o = send_handshake_frame(hello.data(), hello.size(), deadline, why);
    if (o != Outcome::Done) return o;
    wire::Kind kind;
    std::string payload;
    o = read_handshake_frame(nogil, deadline, kind, payload, why);
    if (o != Outcome::Done) return o;
    if (kind != wire::Kind::Hello) {
        return refuse_malformed(std::string("got ") + wire::kind_name(kind) + " where a HELLO belongs", why);
    }
    wire::DecodedHello in =
        wire::decode_hello({reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
    if (in.other_version) {
        send_refuse(wire::Refusal::Version);
        why = "the peer speaks channel protocol version " + std::to_string(in.hello.version) +
              ", this process version " + std::to_string(wire::kProtocolVersion) +
              "; install the same version of tandril on every participant and on the coordinator";
        return Outcome::Broken;
    }
    if (!in.ok()) return refuse_malformed(in.error, why);
    if (in.hello.role == role_) {
        send_refuse(wire::Refusal::SameRole);
        why = refused_by_peer(static_cast<std::uint8_t>(wire::Refusal::SameRole), role_, credentials_.kind);
        return Outcome::Broken;
    }
    if (in.hello.authentication != mine) {
        send_refuse(wire::Refusal::OtherAuthentication);
        why = with_hint(std::string("the peer authenticates with ") + tls::describe(in.hello.authentication) +
                        ", this process with " + tls::describe(mine));
        return Outcome::Broken;
    }
    return Outcome::Done;
}

Channel::Outcome Channel::tls_handshake(Unlocked& nogil, std::shared_ptr<tls::Context> context,
                                        Clock::time_point deadline, std::string& why) {
    // What was read ahead of the peer's HELLO is the start of its TLS handshake.
    std::string preread(rbuf_.get() + rpos_, rend_ - rpos_);
    rpos_ = rend_ = 0;
    auto session = std::make_unique<tls::Session>(std::move(context), fd_, role_ == wire::Role::Requester,
                                                  std::move(preread));
    {
        std::lock_guard<std::mutex> g(tls_mu_);
        tls_ = std::move(session);
    }
    while (true) {
        if (!still_our_socket()) {
            why = kClosedUnderUs;
            return Outcome::Broken;
        }
        tls::Session::Result r;
        bool wants_write;
        std::string failure;
        bool refusal = false;
        int err = 0;
        {
            std::lock_guard<std::mutex> g(tls_mu_);
            r = tls_->handshake();
            wants_write = tls_->wants_write();
            failure = tls_->failure();
            refusal = tls_->refusal();
            err = tls_->socket_error();
        }
        switch (r) {
            case tls::Session::Result::Ok:
                return Outcome::Done;
            case tls::Session::Result::Closed:
                why = with_hint("the peer closed the connection during the TLS handshake (it may have "
                                "refused this process)");
                return Outcome::Broken;
            case tls::Session::Result::Failed:
                if (failure.empty()) {
                    why = "the TLS handshake failed: " + std::string(std::strerror(err));
                } else {
                    why = refusal ? with_hint(failure) : failure;
                }
                return Outcome::Broken;
            case tls::Session::Result::Again:
                break;
        }
        Io io = poll_until(&nogil, wants_write ? POLLOUT : POLLIN, true, deadline, err);
        if (io == Io::Interrupted) return Outcome::Interrupted;
        if (io != Io::Ok) {
            if (err) why = "the TLS handshake failed: " + std::string(std::strerror(err));
            return Outcome::Broken;  // at the deadline open_connection() says so
        }
    }
}

Channel::Outcome Channel::send_ready(Clock::time_point deadline, std::string& why) {
    std::uint8_t ready[wire::kHeaderSize];
    wire::encode_header({wire::Kind::Ready, 0, 0}, ready);
    return send_handshake_frame(ready, sizeof ready, deadline, why);
}

Channel::Outcome Channel::await_tls_ready(Unlocked& nogil, Clock::time_point deadline, std::string& why) {
    wire::Kind kind;
    std::string payload;
    Outcome o = read_handshake_frame(nogil, deadline, kind, payload, why);
    if (o != Outcome::Done) return o;
    if (kind != wire::Kind::Ready) {
        why = std::string("malformed handshake: got ") + wire::kind_name(kind) + " where READY belongs";
        return Outcome::Broken;
    }
    return Outcome::Done;
}

Channel::Outcome Channel::send_handshake_frame(const std::uint8_t* frame, std::size_t n,
                                               Clock::time_point deadline, std::string& why) {
    int err = 0;
    if (send_until(frame, n, deadline, err)) return Outcome::Done;
    if (err == EBADF) {
        why = kClosedUnderUs;
    } else if (err) {
        why = "sending the handshake failed: " + std::string(std::strerror(err));
    }
    return Outcome::Broken;
}

Channel::Outcome Channel::read_handshake_frame(Unlocked& nogil, Clock::time_point deadline,
                                               wire::Kind& kind, std::string& payload,
                                               std::string& why) {
    auto failed = [&](Io io, int err) {
        if (io == Io::Interrupted) return Outcome::Interrupted;
        if (io == Io::Eof) {
            why = with_hint("the peer closed the connection during the handshake (it may have "
                            "refused this process)");
        } else if (err == EBADF) {
            why = kClosedUnderUs;
        } else if (err) {
            why = "receiving the handshake failed: " + std::string(std::strerror(err));
        } else {
            why = broken_reason();  // TLS failed; empty when the deadline passed, which establish() says
        }
        return Outcome::Broken;
    };
    int err = 0;
    Io io = fill_until(nogil, wire::kHeaderSize, deadline, err);
    if (io != Io::Ok) return failed(io, err);
    auto* head = reinterpret_cast<const std::uint8_t*>(rbuf_.get() + rpos_);
    if (!tls_ && head[0] == static_cast<std::uint8_t>(wire::Kind::Ready)) {
        why = with_hint("the peer has neither key nor certificates while this process authenticates");
        return Outcome::Broken;
    }
    if (!tls_ && head[0] >= 1 && head[0] <= 3) {
        // A peer that does not authenticate sends its requests (or replies) at once. They
        // stay unread.
        why = with_hint(std::string("the peer sent a ") + wire::kind_name(static_cast<wire::Kind>(head[0])) +
                        " frame without authenticating: it has neither key nor certificates while "
                        "this process authenticates");
        return Outcome::Broken;
    }
    wire::Decoded d = wire::decode_handshake_header({head, wire::kHeaderSize});
    if (!d.ok()) {
        send_refuse(wire::Refusal::Malformed);
        why = "malformed handshake: " + d.error;
        return Outcome::Broken;
    }
    const auto n = static_cast<std::size_t>(d.header.length);
    io = fill_until(nogil, wire::kHeaderSize + n, deadline, err);
    if (io != Io::Ok) return failed(io, err);
    payload.assign(rbuf_.get() + rpos_ + wire::kHeaderSize, n);
    rpos_ += wire::kHeaderSize + n;
    kind = d.header.kind;
    if (kind == wire::Kind::Refuse) {
        why = refused_by_peer(static_cast<std::uint8_t>(payload[0]), role_, credentials_.kind);
        return Outcome::Broken;
    }
    return Outcome::Done;
}

Channel::Io Channel::read_late_handshake_frame(Unlocked& nogil) {
    auto* head = reinterpret_cast<const std::uint8_t*>(rbuf_.get() + rpos_);
    wire::Decoded d = wire::decode_handshake_header({head, wire::kHeaderSize});
    if (d.ok() && d.header.kind == wire::Kind::Ready && awaiting_ready_) {
        rpos_ += wire::kHeaderSize;
        awaiting_ready_ = false;
        return Io::Ok;
    }
    if (authenticated_ || !d.ok() || d.header.kind == wire::Kind::Ready) {
        mark_broken(std::string("protocol error: ") +
                    (d.ok() ? std::string("a ") + wire::kind_name(d.header.kind) +
                                  " frame after the handshake"
                            : "malformed frame: " + d.error));
        return Io::Failed;
    }
    if (d.header.kind != wire::Kind::Refuse) {
        send_refuse(wire::Refusal::NoKey);
        mark_refused(with_hint("connection refused: the peer authenticates (with a key or "
                               "certificates) and this process does not"));
        return Io::Failed;
    }
    int err = 0;
    Io io = fill_until(nogil, wire::kHeaderSize + 1, deadline_after(handshake_timeout()), err);
    if (io == Io::Interrupted) return io;
    std::uint8_t code = io == Io::Ok ? static_cast<std::uint8_t>(rbuf_[rpos_ + wire::kHeaderSize]) : 0;
    if (io == Io::Ok) rpos_ += wire::kHeaderSize + 1;
    mark_refused("connection refused by the peer: " + refused_by_peer(code, role_, credentials_.kind));
    return Io::Failed;
}

// ---- bytes with a deadline -----------------------------------------------------------------

Channel::Io Channel::poll_until(Unlocked* nogil, short events, bool interruptible, Clock::time_point deadline,
                                int& err) {
    err = 0;
    // A signal that came while this thread was busy (deriving the key, say) has not
    // interrupted any call of ours.
    if (interruptible && signalled(nogil)) return Io::Interrupted;
    pollfd p{fd_, events, 0};
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Io::Failed;
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r > 0) return Io::Ok;
        if (r == 0) continue;
        if (errno != EINTR) {
            err = errno;
            return Io::Failed;
        }
        if (interruptible && signalled(nogil)) return Io::Interrupted;
    }
}

Channel::Io Channel::fill_until(Unlocked& nogil, std::size_t need, Clock::time_point deadline, int& err) {
    err = 0;
    if (rend_ - rpos_ >= need) return Io::Ok;
    if (rpos_ > 0) {
        std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
    }
    while (rend_ < need) {
        if (!still_our_socket()) {
            err = EBADF;
            return Io::Failed;
        }
        std::size_t got = 0;
        const Step step = receive_once(rbuf_.get() + rend_, kReadAhead - rend_, got, err);
        switch (step) {
            case Step::Done:
                rend_ += got;
                break;
            case Step::Eof:
                return Io::Eof;
            case Step::Failed:
                return Io::Failed;
            case Step::WaitRead:
            case Step::WaitWrite: {
                Io io = poll_until(&nogil, step == Step::WaitRead ? POLLIN : POLLOUT, true, deadline, err);
                if (io != Io::Ok) return io;
                break;
            }
        }
    }
    return Io::Ok;
}

bool Channel::send_until(const std::uint8_t* data, std::size_t n, Clock::time_point deadline, int& err) {
    err = 0;
    // During the handshake nobody else writes; a late refusal comes from the reader while
    // a writer may be stuck on a full socket, and is then left out.
    std::unique_lock<std::mutex> w(write_mu_, std::try_to_lock);
    if (!w.owns_lock()) return false;
    while (n > 0) {
        if (!still_our_socket()) {
            err = EBADF;
            return false;
        }
        std::size_t sent = 0;
        Step step = send_once(data, n, sent, err);
        if (step == Step::Done) {
            data += sent;
            n -= sent;
            continue;
        }
        if (step == Step::Eof) err = EPIPE;
        if (step == Step::Eof || step == Step::Failed) return false;
        Io io = poll_until(nullptr, step == Step::WaitRead ? POLLIN : POLLOUT, false, deadline, err);
        if (io != Io::Ok) return false;
    }
    return true;
}

void Channel::send_refuse(wire::Refusal why) {
    // Once TLS has started, its alerts say why; a frame in the clear would only be noise.
    if (tls_) return;
    std::uint8_t frame[wire::kHeaderSize + 1];
    wire::encode_header({wire::Kind::Refuse, 0, 1},
                        *reinterpret_cast<std::uint8_t(*)[wire::kHeaderSize]>(frame));
    frame[wire::kHeaderSize] = static_cast<std::uint8_t>(why);
    int err = 0;
    send_until(frame, sizeof frame, Clock::now() + kRefuseGrace, err);
}

}  // namespace tandril::connect
