// A server's opening over the listening socket that its connection was accepted on.
//
// A listening port sees more than its coordinator: port scanners, health checks, HTTP
// requests, peers without the key, silent connections that hold on. So the connection given
// to the server is not assumed to be the coordinator's: it is opened side by side with the
// listener's further connections, a bounded number at once, and the first one that shows a
// coordinator at its other end is served; the others are strays. A stray is reported on
// standard error (the first few one line each, then a count now and then) and closed.
//
// A connection shows a coordinator when it authenticates (with a key or certificates: TLS
// and READY done), or, without authentication, with its first request. Deadlines keep
// strays from holding a place: the first bytes of an authenticating opening within a few
// seconds, the whole opening within handshake_timeout(); and when every place is taken, the
// oldest connection that has sent nothing yet gives its place to the next.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connect/embedding.hpp"
#include "connect/opening.hpp"
#include "connect/stream.hpp"

namespace tandril::connect {

class Acceptor {
public:
    // `given`: the connection handed to the server, on its owner's descriptor, which
    // `owner_closed` says the owner has closed. `context`: null without authentication.
    Acceptor(std::unique_ptr<Stream> given, std::function<bool()> owner_closed, int listener_fd, FileId listener,
             tls::Credentials::Kind kind, std::shared_ptr<tls::Context> context);
    ~Acceptor();
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    enum class Result { Open, Broken, Interrupted };
    // Runs until a connection opens (`winner`), the listener or the owner's socket fails
    // (`why`), or a signal handler raises.
    Result run(Unlocked& nogil, std::unique_ptr<Stream>& winner, std::string& why);

    // How many connections may be opening at once.
    static constexpr std::size_t kPlaces = 64;

private:
    struct Candidate;
    void admit(Unlocked& nogil, std::unique_ptr<Stream> stream);
    // Takes what the listener has queued; false when it failed (`err`).
    bool accept_all(Unlocked& nogil, int& err);
    void drop(Unlocked& nogil, std::size_t index, const Failure& failure);

    // Looked at before each use of a connection on its owner's descriptor.
    bool usable(const Stream& stream) const { return stream.owned() || !owner_closed_(); }

    const std::function<bool()> owner_closed_;
    const int listener_fd_;
    const FileId listener_;
    const tls::Credentials::Kind kind_;
    std::shared_ptr<tls::Context> context_;
    std::unique_ptr<Stream> given_;  // admitted when run() starts, where it can be reported
    std::vector<std::unique_ptr<Candidate>> candidates_;
};

// Reports a refused connection on standard error: the first few one line each, then a count
// of the others at most once a minute. One record for the whole process.
void report_stray(Unlocked& nogil, const std::string& peer, const Failure& failure);
// Says how many strays went unreported since the last line, if any (when a coordinator is served).
void report_strays_left(Unlocked& nogil);

}  // namespace tandril::connect
