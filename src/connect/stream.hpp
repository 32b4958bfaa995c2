// One connection's bytes: the descriptor that the channel reads and writes, TLS over it once
// the opening has started it, the bytes read ahead of the frame being read, and the one loop
// in which the channel waits for descriptors.
//
// The caller may close its socket at any time (a documented way to stop a wait), and the
// number may then name another file at once. The connection the caller gave is used on the
// caller's own descriptor, so that closing the socket hangs up at once even when nobody
// waits: the channel looks at the number before every call, and uses only calls that fail
// on anything but a socket (recv, send, shutdown), never write() or dup2(), so a file that
// took the number can never get a byte of the connection. Connections that a server accepts
// itself (stray.cpp) are descriptors of the channel's own, which nobody else can close.
//
// No Python in here.
#pragma once

#include <poll.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connect/tls.hpp"

namespace tandril::connect {

using Clock = std::chrono::steady_clock;
class Unlocked;

// The file behind a descriptor number, so that a number that was closed and reused is told apart.
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool known = false;

    static FileId of(int fd) noexcept;
    // True while `fd` still names this file.
    bool named_by(int fd) const noexcept;
};

// Who is at the other end.
struct Endpoint {
    std::string peer = "an unknown peer";  // "host:port", "[v6]:port" or "unix:..."
    bool local = false;  // on this host: loopback or a local socket
    bool tcp = false;
};

// Why a step on the stream failed: a system call's errno, or what TLS said.
struct Fault {
    int err = 0;
    std::string tls;  // empty unless TLS failed
    bool refusal = false;  // TLS: an authentication failed (the peer's, or the peer refused this end)
    bool credentials = false;  // TLS: a key or certificate setting can mend it
};

enum class Step { Done, WaitRead, WaitWrite, Eof, Failed };

class Stream {
public:
    // Over `fd`; an `owned` descriptor is closed when the stream is destroyed.
    Stream(int fd, bool owned) noexcept;
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int fd() const noexcept { return fd_; }
    const Endpoint& endpoint() const noexcept { return endpoint_; }
    bool endpoint_known() const noexcept { return inspected_; }

    // Reads who the peer is and prepares a TCP socket for the channel (no Nagle delay, dead
    // peer detection). False, with `err`, when the socket is not connected: a peer that reset
    // the connection before this end looked at it, or a socket that never connected.
    bool inspect(int& err);

    // Starts TLS on the stream; the bytes read ahead so far are the start of the peer's handshake.
    void start_tls(std::shared_ptr<tls::Context> context, bool client);
    bool secured() const noexcept { return tls_ != nullptr; }
    // One step of the TLS handshake.
    Step tls_handshake(Fault& fault);

    // One attempt each, never blocking.
    Step read_some(char* buf, std::size_t len, std::size_t& got, Fault& fault);
    // Reads into the read-ahead until `need` bytes are buffered (Done) or the socket has no
    // more for now; `heard` is set when anything came.
    Step fill_to(std::size_t need, bool& heard, Fault& fault);
    // Gathers the pieces in the clear (one sendmsg); over TLS, one piece's bytes at a time.
    Step write_some(const iovec* pieces, int count, std::size_t& sent, Fault& fault);

    // The read-ahead: bytes received ahead of what has been taken (decrypted, over TLS).
    static constexpr std::size_t kReadAhead = 64 * 1024;
    char* ahead() noexcept { return buf_.get() + pos_; }
    std::size_t buffered() const noexcept { return end_ - pos_; }
    void consume(std::size_t n) noexcept { pos_ += n; }
    // Moves what is buffered to the front and returns the free room behind it.
    char* room(std::size_t& len) noexcept;
    void filled(std::size_t n) noexcept { end_ += n; }
    void discard_ahead() noexcept { pos_ = end_ = 0; }

    // Data sent long ago is still unacknowledged, or waits behind a closed receive window
    // while the peer has answered nothing for as long: its host is down or unreachable.
    bool peer_vanished() const noexcept;
    // The peer has closed its sending side (everything it sent before may still be unread).
    bool peer_hung_up() const noexcept;
    // Readable data within spin_wait(), looking with the CPU yielded between looks.
    bool readable_soon() const noexcept;
    // Ends the connection for both ends (the descriptor stays open until destruction). The
    // caller makes sure that a descriptor that is not owned still names the connection.
    void shut_down() noexcept;
    bool owned() const noexcept { return owned_; }

private:
    const int fd_;
    const bool owned_;
    Endpoint endpoint_;
    bool inspected_ = false;
    // Calls into TLS take tls_mu_, never held while waiting: a reader and a writer may use
    // the session from two threads.
    std::unique_ptr<tls::Session> tls_;
    std::mutex tls_mu_;
    std::unique_ptr<char[]> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// ---- the one wait loop -----------------------------------------------------------------

enum class Wake { Ready, Deadline, Interrupted, Failed };

struct WaitRules {
    // A signal handler that raises ends the wait with Interrupted; looked at only with `nogil`.
    Unlocked* nogil = nullptr;
    bool interruptible = false;
    Clock::time_point deadline = Clock::time_point::max();
    // Looked at every half second while nothing is ready: a non-zero errno ends the wait as
    // Failed with it (the socket's owner closed it, the peer's host vanished, ...).
    std::function<int()> check;
};

// Polls `fds` until one of them is ready or one of the rules ends the wait; `err` is set
// with Failed (0 when poll() itself had nothing to say).
Wake wait_for(pollfd* fds, nfds_t count, const WaitRules& rules, int& err);

// Now plus `seconds`, or the clock's end when that is beyond it.
Clock::time_point deadline_after(double seconds);

// How long a peer host may stay silent with data of ours outstanding (and how long keepalive
// takes to find an idle one gone).
constexpr int kDeadPeerSeconds = 25;

}  // namespace tandril::connect
