// One connection of the channel: its state, framing, pairing of requests and replies, and the
// reader role that waiting threads take turns in.
//
// There is no background thread. A thread that waits for something (a reply in
// SentMessage.get(), a request in ReceiverSide.recv()) and finds nobody reading becomes
// the reader: it reads one frame with the mutex released, hands its content to whoever it
// belongs to, wakes every waiter, and goes on until its own wait is over. The others
// sleep on the condition variable with the embedding's lock released. One thread at a time
// receives requests (ReceiverSide.recv()); any number may wait for replies.
//
// A connection's life is one state, changed only by enter():
//
//   Fresh --establish()--> Opening --+------------------> Open --> Broken
//                                    +--> Unconfirmed --> Open
//
// and any state may end in Broken (a refusal, a signal during the opening, a failure).
// Unconfirmed: a requester without a key may send at once; its reader expects the server's
// READY as the first frame. A server whose connection was accepted on a known listener opens
// it together with the listener's further connections (stray.cpp) and serves the first that
// shows a coordinator at its other end; the others are strays.
//
// Locking rules: the embedding's lock (the GIL) is never taken while `mu_` is held, and
// `mu_` is taken with the embedding's lock held only for short critical sections that never
// block. The channel holds no Python object: payloads are the embedding's buffers.
#pragma once

#include <sys/uio.h>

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
#include "connect/opening.hpp"
#include "connect/stream.hpp"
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
std::string errno_text(int err);

// Why the channel stopped when the socket's owner closed it under it.
extern const char kClosedUnderUs[];

class Channel {
public:
    // Checks that `fd` is a stream socket for the end that `role` says (see stream.hpp for
    // whose descriptor each end works on). A requester's socket must be connected; a server's
    // may have been reset already (found when it opens). Returns null and fills
    // `error`/`err` (an errno value, or 0) when it cannot be used.
    static std::unique_ptr<Channel> open(int fd, Embedding& embedding, wire::Role role, std::string& error,
                                         int& err);

    // Needs the embedding's lock: frees the payloads nobody has taken.
    ~Channel();

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // "host:port" of the peer: of the connection given, until a server serves another one.
    std::string peer();
    // Changes when the peer changes (a server served another connection than the one given).
    std::uint64_t generation();

    // Late: a wait's own deadline passed (nothing is lost: the wait may be made again).
    enum class Outcome { Done, Dropped, Broken, Interrupted, Misconfigured, Late };

    // The first side built over the socket decides this end's role and how it
    // authenticates; later calls change nothing.
    void claim(wire::Role role, tls::Credentials credentials);
    // A ReceiverSide serves this connection: the peer's requests are wanted. Requests on a
    // connection that nobody serves break it.
    void serve();
    // Remembers the listening socket that this connection was accepted on (`fd`), so that a
    // server opens the listener's further connections too and serves the first coordinator.
    void accepted_on(int listener_fd);

    // Opens the connection for use, once (see the states above), within handshake_timeout().
    // Later calls, and calls that wait while another thread opens, get the first call's
    // outcome. Broken: refused, `why` says why. Misconfigured: this process's own settings
    // cannot work (`why` says what to fix). Called with the embedding's lock held; waits
    // with it released.
    Outcome establish(std::string& why);
    // True when the connection broke because its opening failed.
    bool refused();

    // Requester side; all called with the embedding's lock held.
    //
    // Issues the next request id and a pending slot for its reply. Broken when the
    // connection is unusable (`why` says why). `lent` (optional, its handle now the
    // channel's): a buffer of `lent_size` bytes into which a reply that fits is read, handed
    // out as the embedding's lent_payload(); a larger reply gets a payload of its own.
    Outcome open_request(std::uint64_t& id, std::string& why, Embedding::Buffer lent = {},
                         std::uint64_t lent_size = 0);
    // Forgets the slot of a request whose handle is gone; a late reply is then discarded.
    void close_request(std::uint64_t id);
    // Waits for the reply to `id`; on Done `payload` is the reply's buffer handle, which
    // stays the channel's (the request's slot keeps it until close_request()). Interrupted:
    // a signal handler raised, its exception is set.
    Outcome await_reply(std::uint64_t id, void*& payload, std::string& why,
                        Clock::time_point until = Clock::time_point::max());

    // For a wait over many connections: whether the reply to `id` is in (or will never
    // come); the descriptor to poll when no thread reads the connection now (else -1); and
    // the frames that have arrived, read without waiting for one to start (`checks`: first
    // look whether the socket was closed under the channel or the peer's host vanished).
    bool reply_settled(std::uint64_t id);
    int idle_fd();
    Outcome read_arrived(Unlocked& nogil, bool checks);
    // Received payloads are the receiver's own to change (bytearray rather than bytes).
    void make_payloads_writable() noexcept { writable_payloads_.store(true, std::memory_order_relaxed); }

    // Server side, with the embedding's lock held: opens the connection when nobody has yet,
    // then waits for the next request; on Done `payload` is its buffer handle, now the
    // caller's. Only one thread at a time may receive: a second one gets Busy.
    enum class Receive { Done, Broken, Interrupted, Misconfigured, Busy };
    Receive next_request(std::uint64_t& id, void*& payload, std::string& why);

    // Writes one frame, its payload gathered from `parts`, with the embedding's lock
    // released. Interrupted only when a signal handler raised before any byte left.
    Outcome write_frame(wire::Kind kind, std::uint64_t id, const iovec* parts, int count, std::string& why);
    Outcome write_frame(wire::Kind kind, std::uint64_t id, const void* payload, std::size_t n, std::string& why) {
        iovec part{const_cast<void*>(payload), n};
        return write_frame(kind, id, &part, n ? 1 : 0, why);
    }
    // Tells the requester that request `id` gets no reply. Called from a deallocator, so
    // it reports nothing; a failed write leaves the connection broken.
    void send_dropped(std::uint64_t id);

private:
    enum class State : std::uint8_t { Fresh, Opening, Unconfirmed, Open, Broken };
    struct Slot {
        enum class State : std::uint8_t { Waiting, Replied, Dropped };
        State state = State::Waiting;
        void* payload = nullptr;  // owned once Replied
        Embedding::Buffer lent{};  // owned; taken by the reader while it reads into it
        std::uint64_t lent_size = 0;
    };
    struct Incoming {
        std::uint64_t id;
        void* payload;  // owned
        std::uint64_t size;
    };
    // Late: a deadline passed.
    enum class Io { Ok, Eof, Failed, Interrupted, Late };
    // Requests kept for a ReceiverSide that has not been built yet.
    static constexpr std::size_t kUnservedRequests = 64;
    static constexpr std::uint64_t kUnservedBytes = std::uint64_t{64} << 20;

    Channel(int owner_fd, FileId owner, std::unique_ptr<Stream> stream, Embedding& embedding);

    // The one place where the state changes; under mu_. Entering Broken keeps the first
    // reason, wakes every waiter and shuts the connection down, so that the peer learns of
    // it at once instead of waiting on a connection that nobody reads any more.
    void enter(State next);
    void fail_locked(std::string reason, bool refused = false);
    void fail(std::string reason, bool refused = false);
    std::string broken_reason();
    // False once the owner has closed the socket: its descriptor number may then name
    // another file or connection, which must never see a byte of this one.
    bool owner_closed() const noexcept;
    // The checks of every wait on the connection: EBADF when the owner closed the socket,
    // ETIMEDOUT when the peer's host vanished.
    int connection_check() const noexcept;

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
    Outcome wait(Ready ready, Clock::time_point until);
    template <typename Ready>
    Outcome wait_released(Unlocked& nogil, Ready ready, Clock::time_point until);

    // Reads and dispatches one frame; the caller holds the reader role. Failures mark
    // the connection broken; Interrupted means a signal handler raised (its
    // exception is set), which also breaks the connection when it cut a payload.
    // Late: `until` passed before a frame began (what was read of it stays buffered).
    Io read_frame(Unlocked& nogil, Clock::time_point until);
    // A handshake frame where a data frame belongs: READY for an unconfirmed requester, or
    // why the peer will not talk to this end.
    Io read_handshake_frame_late(Unlocked& nogil, bool unconfirmed);
    // Until `need` bytes are read ahead.
    Io fill(Unlocked& nogil, std::size_t need, Clock::time_point deadline, Fault& fault);
    // Reads the payload into `dst`, or past it when `dst` is null.
    Io read_payload(Unlocked& nogil, char* dst, std::uint64_t n, const wire::Header& h);
    Io take_payload(Unlocked& nogil, const wire::Header& h);
    // A reply into its request's lent buffer; false (nothing read) when it has none that fits.
    bool take_lent(Unlocked& nogil, const wire::Header& h, Io& io);
    bool known_request(const wire::Header& h);
    // The one reader: up to `len` bytes from the stream into `dst`, waiting as a reading
    // thread waits. Ok means got > 0.
    Io receive(Unlocked& nogil, char* dst, std::size_t len, std::size_t& got, Fault& fault,
               Clock::time_point deadline);
    // What a failed receive or send means, said for the user.
    std::string describe(const Fault& fault, bool sending) const;

    // The one writer. `nogil` null: the lock stays held (at interpreter exit) and
    // `interruptible` must be false.
    Outcome write_all(Unlocked* nogil, bool interruptible, const iovec* pieces, int count, std::size_t total,
                      std::string& why);

    // Waits, with the embedding's lock released, until another thread's establish() has ended.
    Outcome await_open(std::string& why);
    // Runs the opening on this end's one connection, waiting as it needs.
    Outcome open_alone(Unlocked& nogil, std::shared_ptr<tls::Context> context);
    // A server's opening over its listener (stray.cpp): serves the first coordinator.
    Outcome open_with_listener(Unlocked& nogil, std::shared_ptr<tls::Context> context, std::string& why);

    const int owner_fd_;  // the caller's socket: looked at, never used
    const FileId owner_;
    Embedding& embedding_;
    // The connection in use; fixed once the state is Unconfirmed or Open, so that writers
    // that saw that state under mu_ use it without the lock.
    std::unique_ptr<Stream> stream_;
    int listener_fd_ = -1;
    FileId listener_;

    std::mutex write_mu_;  // one frame at a time on the wire

    std::mutex mu_;
    std::condition_variable cv_;
    State state_ = State::Fresh;
    std::string broken_;  // why, once Broken
    bool refused_ = false;  // Broken in the opening
    bool misconfigured_ = false;  // Broken over this end's own settings
    bool claimed_ = false;  // role_ and credentials_ are set
    wire::Role role_ = wire::Role::Requester;
    tls::Credentials credentials_;
    bool serving_ = false;  // a ReceiverSide takes the peer's requests
    bool receiving_ = false;  // a thread is in next_request()
    bool reader_active_ = false;
    std::atomic<bool> writable_payloads_{false};
    std::string peer_;
    std::uint64_t generation_ = 0;
    std::uint64_t last_id_ = 0;
    std::unordered_map<std::uint64_t, Slot> pending_;
    std::deque<Incoming> requests_;
    // Unconfirmed: READY must come by then.
    Clock::time_point ready_deadline_{};
};

}  // namespace tandril::connect
