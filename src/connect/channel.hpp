// One connection of the channel: framing on the socket's file descriptor, pairing of
// requests and replies, and the reader role that waiting threads take turns in.
//
// There is no background thread. A thread that waits for something (a reply in
// SentMessage.get(), a request in ReceiverSide.recv()) and finds nobody reading becomes
// the reader: it reads one frame with the mutex released, hands its content to whoever it
// belongs to, wakes every waiter, and goes on until its own wait is over. The others
// sleep on the condition variable with the GIL released.
//
// Locking rules: the GIL is never acquired while `mu_` is held, and `mu_` is taken with
// the GIL held only for short critical sections that never block.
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

#include "connect/wire.hpp"
#include "core/pyobj.hpp"

namespace tandril::connect {

// Largest payload that is sent or accepted; one setting for the whole process.
std::uint64_t frame_limit() noexcept;
void set_frame_limit(std::uint64_t nbytes) noexcept;

// How long the handshake may take, in seconds; one setting for the whole process.
double handshake_timeout() noexcept;
void set_handshake_timeout(double seconds) noexcept;

// What every refusal tells the user to do.
extern const char kKeyHint[];

class Channel {
public:
    // Checks that `fd` is a connected stream socket and prepares it. Returns null and
    // fills `error`/`err` (an errno value, or 0) when it cannot be used.
    static std::unique_ptr<Channel> open(int fd, std::string& error, int& err);

    // Needs the GIL: drops the payloads nobody has taken.
    ~Channel();

    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // "host:port" of the peer, read when the connection was opened.
    const std::string& peer() const noexcept { return peer_; }

    enum class Outcome { Done, Dropped, Broken, Interrupted };

    // Opens the connection for use, once: with a key (a bytes object) both ends prove
    // that they hold it (see wire.hpp); without one (null) the peer must be on this host.
    // `role` is this end's, taken from the kind of its first side. Later calls, and calls
    // that wait while another thread opens, get the first call's outcome. Broken: the
    // connection is refused, `why` says why. Called with the GIL held; waits with it
    // released, at most handshake_timeout() seconds.
    Outcome establish(wire::Role role, PyObject* key, std::string& why);
    // True when the connection broke because it was refused: a handshake frame arrived
    // on a connection opened without a key.
    bool refused();

    // Requester side; all called with the GIL held.
    //
    // Issues the next request id and a pending slot for its reply. Broken when the
    // connection is unusable (`why` says why).
    Outcome open_request(std::uint64_t& id, std::string& why);
    // Forgets the slot of a request whose handle is gone; a late reply is then discarded.
    void close_request(std::uint64_t id);
    // Waits for the reply to `id`; on Done `data` is a new reference to the reply bytes.
    // Interrupted: a signal handler raised, the Python exception is set.
    Outcome await_reply(std::uint64_t id, PyObject*& data, std::string& why);

    // Server side, with the GIL held: waits for the next request; on Done `data` is a
    // new reference to its payload.
    Outcome next_request(std::uint64_t& id, PyObject*& data, std::string& why);

    // Writes one frame with the GIL released around the write. Interrupted only when a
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
        PyObject* data = nullptr;  // owned once Replied
    };
    struct Incoming {
        std::uint64_t id;
        PyObject* data;  // owned
    };
    enum class Io { Ok, Eof, Failed, Interrupted };
    enum class Auth : std::uint8_t { Fresh, Running, Open, Refused };
    static constexpr std::size_t kReadAhead = 64 * 1024;
    using Clock = std::chrono::steady_clock;

    Channel(int fd, std::uint64_t dev, std::uint64_t ino, std::string peer, bool local);

    template <typename Ready>
    Outcome wait(Ready ready);
    template <typename Ready>
    Outcome wait_released(py::GilRelease& nogil, Ready ready);

    // Reads and dispatches one frame; the caller holds the reader role. Failures mark
    // the connection broken; Interrupted means a signal handler raised (the Python
    // exception is set), which also breaks the connection when it cut a frame.
    Io read_frame(py::GilRelease& nogil);
    Io fill_header(py::GilRelease& nogil);
    // Reads the payload into `dst`, or past it when `dst` is null.
    Io read_payload(py::GilRelease& nogil, char* dst, std::uint64_t n, const wire::Header& h);
    Io take_payload(py::GilRelease& nogil, const wire::Header& h);
    bool known_request(const wire::Header& h);

    // A signal handler that raises ends these waits with Interrupted (always for reads,
    // when `interruptible` for the others). With `nogil` null the GIL stays held (at
    // interpreter exit) and `interruptible` must be false.
    Io recv_some(py::GilRelease& nogil, char* buf, std::size_t len, std::size_t& got, int& err);
    Io wait_fd(py::GilRelease* nogil, short events, bool interruptible, int& err);
    Outcome write_all(py::GilRelease* nogil, bool interruptible, const std::uint8_t* header,
                      const void* payload, std::size_t n, std::string& why);

    void mark_broken(std::string reason);
    std::string broken_reason();
    // False once the owner has closed the socket: its descriptor number may then name
    // another file or connection, which must never see a byte of this one.
    bool still_our_socket() const noexcept;

    // Waits, with the GIL released, until another thread's establish() has ended.
    Outcome await_open(std::string& why);
    // Handshake (handshake.cpp). Reads go through the read-ahead buffer, so that frames
    // which follow the handshake in the same segment stay there for read_frame().
    Outcome handshake(py::GilRelease& nogil, wire::Role role, PyObject* key, const wire::Challenge& mine,
                      Clock::time_point deadline, std::string& why);
    // Reads one handshake frame into `payload`; Broken on anything else (`why` says what
    // and, where the protocol asks for it, a REFUSE has been sent).
    Outcome read_handshake_frame(py::GilRelease& nogil, Clock::time_point deadline, wire::Kind& kind,
                                 std::string& payload, std::string& why);
    // Until `rend_ - rpos_ >= need`; Eof/Failed/Interrupted as recv_some, Failed with
    // err 0 at the deadline.
    Io fill_until(py::GilRelease& nogil, std::size_t need, Clock::time_point deadline, int& err);
    bool send_until(const std::uint8_t* data, std::size_t n, Clock::time_point deadline, int& err);
    void send_refuse(wire::Refusal why);
    // read_frame() found a handshake frame where a data frame belongs.
    Io read_late_handshake_frame(py::GilRelease& nogil);
    void mark_refused(std::string reason);

    const int fd_;
    const std::uint64_t dev_;  // identity of the socket behind fd_, from fstat()
    const std::uint64_t ino_;
    const std::string peer_;
    const bool local_;  // the peer is on this host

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
    wire::Role role_ = wire::Role::Requester;
    bool keyed_ = false;    // opened with a key
    bool refused_ = false;  // broken_ says why the connection was refused

    // Bytes received ahead of the frame being read; used only by the reader.
    std::unique_ptr<char[]> rbuf_;
    std::size_t rpos_ = 0;
    std::size_t rend_ = 0;
};

}  // namespace tandril::connect
