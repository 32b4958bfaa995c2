// One connection of the channel: framing on the socket's file descriptor, pairing of
// requests and replies, and the reader role that waiting threads take turns in.
//
// There is no background thread. A thread that waits for something (a reply in
// SentMessage.get(), a request in ReceiverSide.recv()) and finds nobody reading becomes
// the reader: it reads one frame with the mutex released, hands its content to whoever it
// belongs to, wakes every waiter, and goes on until its own wait is over. The others
// sleep on the condition variable with the embedding's lock released.
//
// Locking rules: the embedding's lock (the GIL) is never taken while `mu_` is held, and
// `mu_` is taken with the embedding's lock held only for short critical sections that never
// block. The channel holds no Python object: payloads are the embedding's buffers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "connect/embedding.hpp"
#include "connect/tls.hpp"
#include "connect/wire.hpp"

namespace tandril::connect {

// Largest payload that is sent or accepted; one setting for the whole process.
std::uint64_t frame_limit() noexcept;
void set_frame_limit(std::uint64_t nbytes) noexcept;

// How long a thread that finds nothing to read keeps looking (yielding the CPU between
// looks) before it sleeps, in microseconds; 0: it sleeps at once. One setting for the
// whole process.
std::uint32_t spin_wait() noexcept;
void set_spin_wait(std::uint32_t microseconds) noexcept;

// How long the handshake may take, in seconds; one setting for the whole process.
double handshake_timeout() noexcept;
void set_handshake_timeout(double seconds) noexcept;

// "10" or "0.5", as messages quote a number of seconds.
std::string seconds_text(double seconds);

// What a refusal tells the user to do: without authentication, and with each way of it.
extern const char kKeyHint[];
extern const char kCertificateHint[];
// Why the channel stopped when the socket's owner closed it under it.
extern const char kClosedUnderUs[];

class Channel {
public:
    // Checks that `fd` is a connected stream socket and prepares it. Returns null and
    // fills `error`/`err` (an errno value, or 0) when it cannot be used.
    static std::unique_ptr<Channel> open(int fd, Embedding& embedding, std::string& error, int& err);

    // Needs the embedding's lock: frees the payloads nobody has taken.
    ~Channel();

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // "host:port" of the peer, read when the connection was opened (or replaced).
    std::string peer();

    // Counts the connections that a server took in place of failed ones.
    std::uint64_t generation();

    enum class Outcome { Done, Dropped, Broken, Interrupted };

    // The first side built over the socket decides this end's role and how it
    // authenticates; later calls change nothing.
    void claim(wire::Role role, tls::Credentials credentials);
    // A ReceiverSide serves this connection: the peer's requests are wanted. Requests on a
    // connection that nobody serves break it.
    void serve();
    // Remembers the listening socket that this connection was accepted on (`fd`), so that a
    // server can replace a connection that turns out not to come from a requester (a port
    // scanner, a health check, a peer without the key) with the next one.
    void accepted_on(int listener_fd);

    // Opens the connection for use, once: with a key or certificates through HELLO, TLS 1.3
    // and READY (see wire.hpp), all within handshake_timeout(); without them the peer must
    // be on this host, and a server confirms the connection with READY, which the
    // requester expects as the first frame within handshake_timeout(). Later calls, and
    // calls that wait while another thread opens, get the first call's outcome. Broken:
    // the connection is refused, `why` says why. Called with the embedding's lock held;
    // waits with it released.
    Outcome establish(std::string& why);
    // True when the connection broke because it was refused.
    bool refused();

    // Requester side; all called with the embedding's lock held.
    //
    // Issues the next request id and a pending slot for its reply. Broken when the
    // connection is unusable (`why` says why).
    Outcome open_request(std::uint64_t& id, std::string& why);
    // Forgets the slot of a request whose handle is gone; a late reply is then discarded.
    void close_request(std::uint64_t id);
    // Waits for the reply to `id`; on Done `payload` is the reply's buffer handle, which
    // stays the channel's (the request's slot keeps it until close_request()). Interrupted:
    // a signal handler raised, its exception is set.
    Outcome await_reply(std::uint64_t id, void*& payload, std::string& why);

    // Server side, with the embedding's lock held: opens the connection when nobody has yet, then waits
    // for the next request; on Done `payload` is its buffer handle, now the caller's. A connection
    // accepted on a known listener that fails before its first request is reported on
    // stderr and replaced by the listener's next one.
    Outcome next_request(std::uint64_t& id, void*& payload, std::string& why);

    // Writes one frame with the embedding's lock released around the write. Interrupted only when a
    // signal handler raised before any byte left.
    Outcome write_frame(wire::Kind kind, std::uint64_t id, const void* payload, std::size_t n,
                        std::string& why);
    // Tells the requester that request `id` gets no reply. Called from a deallocator, so
    // it reports nothing; a failed write leaves the connection broken.
    void send_dropped(std::uint64_t id);

private:
    struct Slot {
        enum class State : std::uint8_t { Waiting, Replied, Dropped };
        State state = State::Waiting;
        void* payload = nullptr;  // owned once Replied
    };
    struct Incoming {
        std::uint64_t id;
        void* payload;  // owned
        std::uint64_t size;
    };
    // What the socket behind a descriptor is, and who is at its other end.
    struct Endpoint {
        std::uint64_t dev = 0;  // identity of the socket, from fstat()
        std::uint64_t ino = 0;
        std::string peer;
        bool local = false;  // the peer is on this host
        bool tcp = false;
    };
    enum class Io { Ok, Eof, Failed, Interrupted };
    // One attempt at the socket, or at TLS over it, that never blocks.
    enum class Step { Done, WaitRead, WaitWrite, Eof, Failed };
    enum class Auth : std::uint8_t { Fresh, Running, Open, Refused };
    static constexpr std::size_t kReadAhead = 64 * 1024;
    // Requests kept for a ReceiverSide that has not been built yet.
    static constexpr std::size_t kUnservedRequests = 64;
    static constexpr std::uint64_t kUnservedBytes = std::uint64_t{64} << 20;
    using Clock = std::chrono::steady_clock;

    Channel(int fd, Embedding& embedding, Endpoint endpoint);
    // Reads what `fd` is connected to and prepares a TCP socket for the channel.
    static bool inspect(int fd, Endpoint& endpoint, std::string& error, int& err);

    // Hands the reader role on when its holder's scope ends, however it ends (a forced
    // unwind included).
    struct ReaderRole {
        Channel& c;
        ~ReaderRole() {
            std::lock_guard<std::mutex> g(c.mu_);
            c.reader_active_ = false;
            c.cv_.notify_all();
        }
    };

    template <typename Ready>
    Outcome wait(Ready ready);
    template <typename Ready>
    Outcome wait_released(Unlocked& nogil, Ready ready);
    // True when a signal handler raised (only the main thread looks); `nogil` may be null.
    static bool signalled(Unlocked* nogil);

    // Reads and dispatches one frame; the caller holds the reader role. Failures mark
    // the connection broken; Interrupted means a signal handler raised (its
    // exception is set), which also breaks the connection when it cut a payload.
    Io read_frame(Unlocked& nogil);
    Io fill_header(Unlocked& nogil);
    // Reads the payload into `dst`, or past it when `dst` is null.
    Io read_payload(Unlocked& nogil, char* dst, std::uint64_t n, const wire::Header& h);
    Io take_payload(Unlocked& nogil, const wire::Header& h);
    bool known_request(const wire::Header& h);

    // A TLS failure marks the connection broken, or refused when it is the peer's
    // authentication that failed, and leaves `err` 0.
    Step receive_once(char* buf, std::size_t len, std::size_t& got, int& err);
    Step send_once(const void* buf, std::size_t len, std::size_t& sent, int& err);
    // One call of the TLS session under tls_mu_, and what it means for the connection.
    template <typename Call>
    Step tls_step(Call call, int& err);

    // A signal handler that raises ends these waits with Interrupted (always for reads,
    // when `interruptible` for the others). With `nogil` null the lock stays held (at
    // interpreter exit) and `interruptible` must be false.
    Io recv_some(Unlocked& nogil, char* buf, std::size_t len, std::size_t& got, int& err);
    // Waits until the socket is ready for `events`, looking every so often whether its owner
    // closed it, whether the peer's host is gone, and whether a deadline for the peer's
    // confirmation passed. Failed with `err` 0: the connection is marked broken already.
    Io wait_fd(Unlocked* nogil, short events, bool interruptible, int& err);
    // Looks for readable data for up to spin_wait(), yielding the CPU between looks.
    bool readable_soon() const noexcept;
    // Data sent long ago is still unacknowledged: the peer's host is down or unreachable.
    bool peer_vanished() const noexcept;
    Outcome write_all(Unlocked* nogil, bool interruptible, const std::uint8_t* header,
                      const void* payload, std::size_t n, std::string& why);
    Outcome write_all_tls(Unlocked* nogil, bool interruptible, const std::uint8_t* header,
                          const void* payload, std::size_t n, std::string& why);

    // Marks the connection unusable and shuts the socket down, so that the peer learns of
    // it at once instead of waiting on a connection that nobody reads any more.
    void mark_broken(std::string reason);
    void mark_refused(std::string reason);
    void shut_down() noexcept;
    std::string broken_reason();
    // False once the owner has closed the socket: its descriptor number may then name
    // another file or connection, which must never see a byte of this one.
    bool still_our_socket() const noexcept;
    bool still_our_listener() const noexcept;

    // Waits, with the embedding's lock released, until another thread's establish() has ended.
    Outcome await_open(std::string& why);
    // establish() for a server: a connection that fails before its first request is
    // replaced, when the listener is known, until one opens or the listener fails.
    Outcome open_as_server(std::string& why);
    // Now plus `seconds`, or the clock's end when that is beyond it.
    static Clock::time_point deadline_after(double seconds);
    // The steps of establish() once this thread holds the reader role (handshake.cpp).
    Outcome open_connection(Unlocked& nogil, std::string& why);
    Outcome exchange_hellos(Unlocked& nogil, Clock::time_point deadline, std::string& why);
    Outcome tls_handshake(Unlocked& nogil, std::shared_ptr<tls::Context> context, Clock::time_point deadline,
                          std::string& why);
    // The server's confirmation that it serves the connection, and the requester's wait for it.
    Outcome send_ready(Clock::time_point deadline, std::string& why);
    Outcome await_tls_ready(Unlocked& nogil, Clock::time_point deadline, std::string& why);
    // What a refusal tells the user to do, for the way this end authenticates.
    std::string with_hint(const std::string& text) const;
    // Sends REFUSE(Malformed) and says what was wrong.
    Outcome refuse_malformed(const std::string& detail, std::string& why);
    Outcome send_handshake_frame(const std::uint8_t* frame, std::size_t n, Clock::time_point deadline,
                                 std::string& why);
    // Reads one handshake frame into `payload`; Broken on anything else (`why` says what
    // and, where the protocol asks for it, a REFUSE has been sent).
    Outcome read_handshake_frame(Unlocked& nogil, Clock::time_point deadline, wire::Kind& kind,
                                 std::string& payload, std::string& why);
    // Until `rend_ - rpos_ >= need`; Eof/Failed/Interrupted as recv_some, Failed with
    // err 0 at the deadline or after a TLS failure (which marked the connection broken).
    Io fill_until(Unlocked& nogil, std::size_t need, Clock::time_point deadline, int& err);
    // Until the socket is ready for `events`; Failed with err 0 at the deadline. `nogil`
    // may be null when `interruptible` is false.
    Io poll_until(Unlocked* nogil, short events, bool interruptible, Clock::time_point deadline, int& err);
    bool send_until(const std::uint8_t* data, std::size_t n, Clock::time_point deadline, int& err);
    void send_refuse(wire::Refusal why);
    // read_frame() found a handshake frame where a data frame belongs.
    Io read_late_handshake_frame(Unlocked& nogil);
    // A server over a known listener whose connection failed before it showed a requester
    // at the other end (the keyed handshake, or without a key a first request).
    bool replaceable();
    // Reports the failed connection on stderr, takes the listener's next connection in its
    // place and makes the channel fresh for it.
    Outcome replace_connection(const std::string& failure, std::string& why);
    Io accept_next(Unlocked& nogil, int& accepted, int& err);

    const int fd_;
    Embedding& embedding_;
    // Changed only while a server replaces a failed connection, by the thread that holds
    // the reader role; peer is also read by others, under mu_.
    Endpoint endpoint_;
    int listener_fd_ = -1;
    std::uint64_t listener_dev_ = 0;
    std::uint64_t listener_ino_ = 0;

    std::mutex write_mu_;  // one frame at a time on the wire

    std::mutex mu_;
    std::condition_variable cv_;
    bool reader_active_ = false;
    std::string broken_;  // empty while the connection is usable
    std::uint64_t last_id_ = 0;
    std::unordered_map<std::uint64_t, Slot> pending_;
    std::deque<Incoming> requests_;
    Auth auth_ = Auth::Fresh;
    std::string refusal_;  // why, once Refused
    bool claimed_ = false;  // role_ and credentials_ are set
    wire::Role role_ = wire::Role::Requester;
    tls::Credentials credentials_;
    bool authenticated_ = false;  // opened over TLS
    bool local_failure_ = false;  // the opening failed over this end's own settings
    bool refused_ = false;  // broken_ says why the connection was refused
    bool serving_ = false;  // a ReceiverSide takes the peer's requests
    bool proven_ = false;   // a request has come: the peer is a requester
    std::uint64_t generation_ = 0;

    // Without a key the server confirms the connection with READY; until it has come, the
    // reader expects it first and gives up at ready_deadline_. Used only by the reader.
    bool awaiting_ready_ = false;
    Clock::time_point ready_deadline_{};

    // TLS over the socket once the opening has started it; null without authentication.
    // Set and reset only by the thread that opens the connection; its calls take tls_mu_,
    // which is never held while waiting.
    std::unique_ptr<tls::Session> tls_;
    std::mutex tls_mu_;

    // Bytes received ahead of the frame being read; used only by the reader. Over TLS they
    // are the decrypted bytes.
    std::unique_ptr<char[]> rbuf_;
    std::size_t rpos_ = 0;
    std::size_t rend_ = 0;
};

}  // namespace tandril::connect
