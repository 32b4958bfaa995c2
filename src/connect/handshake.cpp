// Opening a connection: the handshake of wire.hpp with a key, the same-host rule without.
//
// The cryptography is the embedding's (random challenges, HMAC-SHA256 proofs compared in
// constant time), called with its lock held. The key never enters a message.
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
    "variable TANDRIL_KEY or tandril.connect.set_key()";

namespace {

std::atomic<double> g_handshake_timeout{10.0};

// A REFUSE goes out on a best-effort basis: the peer may have stopped reading already.
constexpr auto kRefuseGrace = std::chrono::seconds(1);

std::string with_hint(const std::string& text) { return text + "; " + kKeyHint; }

// What the peer's REFUSE means, said from this end.
std::string refused_by_peer(std::uint8_t code, wire::Role mine) {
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
            return with_hint("the peer has no key while this process has one");
        case wire::Refusal::WrongProof:
            return with_hint("the peer did not accept this process's proof: the two hold "
                             "different keys");
        case wire::Refusal::NotLoopback:
            return with_hint("the peer has no key, and without one it accepts only peers on its "
                             "own host");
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
                    c.keyed_ = !c.key_.empty();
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

Channel::Outcome Channel::open_connection(Unlocked& nogil, std::string& why) {
    const double timeout = handshake_timeout();
    const Clock::time_point deadline = deadline_after(timeout);
    const bool server = role_ == wire::Role::Server;
    if (key_.empty()) {
        if (!endpoint_.local) {
            send_refuse(wire::Refusal::NotLoopback);
            why = with_hint(
                "this process has no key, and without one only peers on this host (loopback "
                "addresses 127.0.0.0/8 and ::1, or a local socket) are accepted");
            return Outcome::Broken;
        }
        if (server) {
            std::uint8_t ready[wire::kHeaderSize];
            wire::encode_header({wire::Kind::Ready, 0, 0}, ready);
            return send_handshake_frame(ready, sizeof ready, deadline, why);
        }
        // The requester does not wait here: its first reader expects READY by the deadline.
        awaiting_ready_ = true;
        ready_deadline_ = deadline;
        return Outcome::Done;
    }
    wire::Challenge mine{};
    nogil.locked([&] { embedding_.random_bytes(mine.data(), mine.size()); });
    Outcome o = handshake(nogil, mine, deadline, why);
    if (o == Outcome::Broken && why.empty()) {
        why = "no answer to the handshake within " + seconds_text(timeout) + " s: " +
              (server ? std::string("the peer may not be a tandril coordinator, or may have no key (") +
                            kKeyHint + ")"
                      : std::string("the peer may be serving another coordinator already, not be "
                                    "listening yet, not be a tandril participant, or have no key (") +
                            kKeyHint + ")") +
              "; tandril.connect.set_handshake_timeout() changes the deadline";
    }
    return o;
}

Channel::Outcome Channel::handshake(Unlocked& nogil, const wire::Challenge& mine,
                                    Clock::time_point deadline, std::string& why) {
    wire::Hello theirs;
    Outcome o = exchange_hellos(nogil, mine, deadline, theirs, why);
    if (o == Outcome::Done) o = exchange_proofs(nogil, mine, theirs, deadline, why);
    if (o == Outcome::Done) o = exchange_accepts(nogil, deadline, why);
    return o;
}

Channel::Outcome Channel::refuse_malformed(const std::string& detail, std::string& why) {
    send_refuse(wire::Refusal::Malformed);
    why = "malformed handshake: " + detail;
    return Outcome::Broken;
}

Channel::Outcome Channel::exchange_hellos(Unlocked& nogil, const wire::Challenge& mine,
                                          Clock::time_point deadline, wire::Hello& theirs,
                                          std::string& why) {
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
        why = refused_by_peer(static_cast<std::uint8_t>(wire::Refusal::SameRole), role_);
        return Outcome::Broken;
    }
    theirs = in.hello;
    return Outcome::Done;
}

Channel::Outcome Channel::exchange_proofs(Unlocked& nogil, const wire::Challenge& mine,
                                          const wire::Hello& theirs, Clock::time_point deadline,
                                          std::string& why) {
    const bool requester = role_ == wire::Role::Requester;
    const wire::Challenge& cr = requester ? mine : theirs.challenge;
    const wire::Challenge& cs = requester ? theirs.challenge : mine;
    std::string own, expected;
    nogil.locked([&] {
        own = embedding_.hmac_sha256(key_, wire::proof_message(role_, cr, cs));
        expected = embedding_.hmac_sha256(key_, wire::proof_message(theirs.role, cr, cs));
    });
    std::uint8_t frame[wire::kHeaderSize + wire::kProofSize];
    wire::encode_header({wire::Kind::Proof, 0, wire::kProofSize},
                        *reinterpret_cast<std::uint8_t(*)[wire::kHeaderSize]>(frame));
    std::memcpy(frame + wire::kHeaderSize, own.data(), wire::kProofSize);
    Outcome o = send_handshake_frame(frame, sizeof frame, deadline, why);
    if (o != Outcome::Done) return o;

    wire::Kind kind;
    std::string payload;
    o = read_handshake_frame(nogil, deadline, kind, payload, why);
    if (o != Outcome::Done) return o;
    if (kind != wire::Kind::Proof) {
        return refuse_malformed(std::string("got ") + wire::kind_name(kind) + " where a PROOF belongs", why);
    }
    bool verified = nogil.locked([&] { return embedding_.equal_in_constant_time(expected, payload); });
    if (!verified) {
        send_refuse(wire::Refusal::WrongProof);
        why = with_hint("the peer's proof does not match this process's key: the two hold "
                        "different keys");
        return Outcome::Broken;
    }
    return Outcome::Done;
}

Channel::Outcome Channel::exchange_accepts(Unlocked& nogil, Clock::time_point deadline, std::string& why) {
    std::uint8_t accept[wire::kHeaderSize];
    wire::encode_header({wire::Kind::Accept, 0, 0}, accept);
    Outcome o = send_handshake_frame(accept, sizeof accept, deadline, why);
    if (o != Outcome::Done) return o;
    wire::Kind kind;
    std::string payload;
    o = read_handshake_frame(nogil, deadline, kind, payload, why);
    if (o != Outcome::Done) return o;
    if (kind != wire::Kind::Accept) {
        return refuse_malformed(std::string("got ") + wire::kind_name(kind) + " where an ACCEPT belongs", why);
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
        }  // else the deadline passed: establish() says so
        return Outcome::Broken;
    };
    int err = 0;
    Io io = fill_until(nogil, wire::kHeaderSize, deadline, err);
    if (io != Io::Ok) return failed(io, err);
    auto* head = reinterpret_cast<const std::uint8_t*>(rbuf_.get() + rpos_);
    if (head[0] == static_cast<std::uint8_t>(wire::Kind::Ready)) {
        why = with_hint("the peer has no key while this process has one");
        return Outcome::Broken;
    }
    if (head[0] >= 1 && head[0] <= 3) {
        // A peer without a key sends its requests (or replies) at once. They stay unread.
        why = with_hint(std::string("the peer sent a ") + wire::kind_name(static_cast<wire::Kind>(head[0])) +
                        " frame without authenticating: it has no key while this process has one");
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
        why = refused_by_peer(static_cast<std::uint8_t>(payload[0]), role_);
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
    if (keyed_ || !d.ok() || d.header.kind == wire::Kind::Ready) {
        mark_broken(std::string("protocol error: ") +
                    (d.ok() ? std::string("a ") + wire::kind_name(d.header.kind) +
                                  " frame after the handshake"
                            : "malformed frame: " + d.error));
        return Io::Failed;
    }
    if (d.header.kind != wire::Kind::Refuse) {
        send_refuse(wire::Refusal::NoKey);
        mark_refused(with_hint("connection refused: the peer authenticates with a key and this "
                               "process has none"));
        return Io::Failed;
    }
    int err = 0;
    Io io = fill_until(nogil, wire::kHeaderSize + 1, deadline_after(handshake_timeout()), err);
    if (io == Io::Interrupted) return io;
    std::uint8_t code = io == Io::Ok ? static_cast<std::uint8_t>(rbuf_[rpos_ + wire::kHeaderSize]) : 0;
    if (io == Io::Ok) rpos_ += wire::kHeaderSize + 1;
    mark_refused("connection refused by the peer: " + refused_by_peer(code, role_));
    return Io::Failed;
}

// ---- bytes with a deadline -----------------------------------------------------------------

Channel::Io Channel::fill_until(Unlocked& nogil, std::size_t need, Clock::time_point deadline, int& err) {
    err = 0;
    if (rend_ - rpos_ >= need) return Io::Ok;
    if (rpos_ > 0) {
        std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
    }
    while (rend_ < need) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Io::Failed;
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
        if (r < 0) {
            if (errno != EINTR) {
                err = errno;
                return Io::Failed;
            }
            if (nogil.signalled()) return Io::Interrupted;
            continue;
        }
        if (r == 0) continue;
        if (!still_our_socket()) {
            err = EBADF;
            return Io::Failed;
        }
        ssize_t got = ::recv(fd_, rbuf_.get() + rend_, kReadAhead - rend_, MSG_DONTWAIT);
        if (got > 0) {
            rend_ += static_cast<std::size_t>(got);
        } else if (got == 0) {
            return Io::Eof;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            return Io::Failed;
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
        ssize_t r = ::send(fd_, data, n, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r > 0) {
            data += r;
            n -= static_cast<std::size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            err = errno;
            return false;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    }
    return true;
}

void Channel::send_refuse(wire::Refusal why) {
    std::uint8_t frame[wire::kHeaderSize + 1];
    wire::encode_header({wire::Kind::Refuse, 0, 1},
                        *reinterpret_cast<std::uint8_t(*)[wire::kHeaderSize]>(frame));
    frame[wire::kHeaderSize] = static_cast<std::uint8_t>(why);
    int err = 0;
    send_until(frame, sizeof frame, Clock::now() + kRefuseGrace, err);
}

}  // namespace tandril::connect
