// Opening a connection (see wire.hpp): HELLO, TLS 1.3 and READY with a key or certificates,
// the same-host rule and READY without. The steps never block, so that a server can open
// many connections at once (stray.cpp) while a requester runs them on its one connection.
#pragma once

#include <memory>
#include <string>

#include "connect/stream.hpp"
#include "connect/wire.hpp"

namespace tandril::connect {

// A connection that could not be used, said for the user: what happened, in one short line,
// then, once, what to do about it when a setting of the user's can help.
struct Failure {
    std::string what;
    std::string hint;
    bool refused = false;  // the opening failed: the connection was refused

    std::string text() const { return hint.empty() ? what : what + "\n" + hint; }
};

// What a refusal tells the user to do, for each way of authenticating.
extern const char kKeyHint[];
extern const char kCertificateHint[];
const char* hint_for(tls::Credentials::Kind kind) noexcept;
// What the peer's REFUSE (with its reason code) means, said from this end.
Failure refused_by_peer(std::uint8_t code, wire::Role mine, tls::Credentials::Kind how);

class Opening {
public:
    enum class Status { Working, Open, Failed };

    // `proof_required`: a server that may be given another connection in this one's place
    // counts a connection without authentication as open only once its first request is
    // there (a port scanner's never comes); the request stays in the stream for the reader.
    Opening(Stream& stream, wire::Role role, tls::Credentials::Kind kind, std::shared_ptr<tls::Context> context,
            bool proof_required);

    // Advances as far as it can without blocking. Working: `events` says what the stream
    // must become ready for.
    Status advance(short& events);
    // Bytes have come from the peer.
    bool heard() const noexcept { return heard_; }
    const Failure& failure() const noexcept { return failure_; }
    // The failure when the deadline passes.
    Failure timed_out(double seconds) const;
    // Tells a peer whose connection lost to another that the server serves that one.
    void turn_away();

private:
    enum class Phase { Start, Hello, StartTls, Tls, Ready, Proof };

    Status fail(std::string what, bool with_hint = false);
    // Sends REFUSE in the clear, in one attempt: the peer may have stopped reading already.
    void refuse(wire::Refusal why);
    // Flushes `out_`; Done once all of it is out.
    Step flush();
    // Reads until `n` bytes are buffered.
    Step fill(std::size_t n);
    Status stepped(Step s, short& events);
    Status on_stream_fault(const char* doing);
    Status after_hello(short& events);
    Status read_ready(short& events);
    Status await_proof(short& events);

    Stream& stream_;
    const wire::Role role_;
    const tls::Credentials::Kind kind_;
    std::shared_ptr<tls::Context> context_;
    const bool proof_required_;
    Phase phase_ = Phase::Start;
    std::string out_;
    std::size_t out_pos_ = 0;
    bool heard_ = false;
    Fault fault_;
    Failure failure_;
};

}  // namespace tandril::connect
