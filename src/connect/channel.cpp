#include "connect/channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <utility>

namespace tandril::connect {

namespace {

std::atomic<std::uint64_t> g_frame_limit{std::uint64_t{16} << 30};

// The kernel moves at most about 2 GiB per call; asking for less keeps the counts small.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
// Signal handlers run only when the main thread takes the GIL, so a waiter that sleeps on
// the condition variable looks up this often; otherwise Ctrl-C could not end a get().
constexpr auto kSignalCheck = std::chrono::milliseconds(200);

// A peer host that vanishes without closing is given up after about this long, whether
// data to it goes unacknowledged (TCP_USER_TIMEOUT) or the connection is idle (keepalive
// probes after kKeepIdle seconds, every kKeepInterval).
constexpr int kDeadPeerSeconds = 25;
constexpr int kKeepIdle = 10;
constexpr int kKeepInterval = 5;

bool is_loopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

void detect_dead_peers(int fd) {
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    int idle = kKeepIdle, interval = kKeepInterval;
    int count = (kDeadPeerSeconds - kKeepIdle) / kKeepInterval;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
#ifdef TCP_USER_TIMEOUT
    unsigned int user_timeout_ms = kDeadPeerSeconds * 1000;
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
#endif
}

std::string errno_text(int err) { return std::string(std::strerror(err)); }

constexpr const char* kClosedUnderUs =
    "the socket was closed while the channel still used it (keep it open until the "
    "connection is done with)";

std::string receive_failed(int err) {
    if (err == ECONNRESET) return "connection reset by the peer";
    if (err == ETIMEDOUT) {
        return "the peer stopped answering (no acknowledgement or keepalive answer for " +
               std::to_string(kDeadPeerSeconds) + " s): its host is down or unreachable";
    }
    if (err == EHOSTUNREACH || err == ENETUNREACH) {
        return "the peer's host cannot be reached (" + errno_text(err) +
               "): it is down or the network to it is cut";
    }
    if (err == EBADF) return kClosedUnderUs;
    return "receiving failed: " + errno_text(err);
}

std::string n_of(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + " of " + std::to_string(total);
}

}  // namespace

std::uint64_t frame_limit() noexcept { return g_frame_limit.load(std::memory_order_relaxed); }
void set_frame_limit(std::uint64_t nbytes) noexcept {
    g_frame_limit.store(nbytes, std::memory_order_relaxed);
}

Channel::Channel(int fd, std::uint64_t dev, std::uint64_t ino, std::string peer, bool local)
    : fd_(fd), dev_(dev), ino_(ino), peer_(std::move(peer)), local_(local), rbuf_(new char[kReadAhead]) {}

Channel::~Channel() {
    for (auto& entry : pending_) Py_XDECREF(entry.second.data);
    for (Incoming& in : requests_) Py_DECREF(in.data);
}

std::unique_ptr<Channel> Channel::open(int fd, std::string& error, int& err) {
    err = 0;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0) {
        err = errno;
        error = "the socket's file descriptor cannot be used";
        return nullptr;
    }
    if (type != SOCK_STREAM) {
        error = "the channel needs a stream socket (TCP), this one is of type " + std::to_string(type);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd, &st) < 0) {
        err = errno;
        error = "the socket's file descriptor cannot be used";
        return nullptr;
    }
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) < 0) {
        err = errno;
        error = "the channel needs a connected socket";
        return nullptr;
    }
    std::string peer;
    char host[INET6_ADDRSTRLEN] = {};
    bool tcp = false;
    bool local = false;
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        peer = std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
        tcp = true;
        local = is_loopback(a->sin_addr);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        peer = "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
        tcp = true;
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) {
            local = true;
        } else if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, sizeof v4);
            local = is_loopback(v4);
        }
    } else if (addr.ss_family == AF_UNIX) {
        auto* a = reinterpret_cast<sockaddr_un*>(&addr);
        bool named = addr_len > offsetof(sockaddr_un, sun_path) && a->sun_path[0] != '\0';
        peer = named ? "unix:" + std::string(a->sun_path) : std::string("unix:(unnamed)");
        local = true;
    } else {
        peer = "address family " + std::to_string(addr.ss_family);
    }
    if (tcp) {
        // Small requests and replies must leave at once, not wait for Nagle's timer.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        detect_dead_peers(fd);
    }
    return std::unique_ptr<Channel>(new Channel(fd, st.st_dev, st.st_ino, std::move(peer), local));
}

// ---- waiting and the reader role -------------------------------------------------------

template <typename Ready>
Channel::Outcome Channel::wait(Ready ready) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (ready()) return Outcome::Done;
    }
    py::GilRelease nogil;
    return wait_released(nogil, ready);
}

template <typename Ready>
Channel::Outcome Channel::wait_released(py::GilRelease& nogil, Ready ready) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!ready()) {
        if (!reader_active_) {
            reader_active_ = true;
            lk.unlock();
            Io io;
            {
                // Hands the role on however the read ends, a forced unwind included.
                struct Role {
                    Channel& c;
                    ~Role() {
                        std::lock_guard<std::mutex> g(c.mu_);
                        c.reader_active_ = false;
                        c.cv_.notify_all();
                    }
                } role{*this};
                io = read_frame(nogil);
            }
            lk.lock();
            if (io == Io::Interrupted) return Outcome::Interrupted;
            continue;
        }
        if (cv_.wait_for(lk, kSignalCheck) == std::cv_status::timeout) {
            lk.unlock();
            bool interrupted = nogil.signalled();
            lk.lock();
            if (interrupted) return Outcome::Interrupted;
        }
    }
    return Outcome::Done;
}

Channel::Io Channel::read_frame(py::GilRelease& nogil) {
    Io io = fill_header(nogil);
    if (io != Io::Ok) return io;
    if (wire::is_handshake_kind(static_cast<std::uint8_t>(rbuf_[rpos_]))) {
        return read_late_handshake_frame(nogil);
    }
    auto* head = reinterpret_cast<const std::uint8_t*>(rbuf_.get() + rpos_);
    wire::Decoded d = wire::decode_header({head, wire::kHeaderSize}, frame_limit());
    if (!d.ok()) {
        mark_broken("malformed frame: " + d.error);
        return Io::Failed;
    }
    rpos_ += wire::kHeaderSize;
    const wire::Header& h = d.header;
    switch (h.kind) {
        case wire::Kind::Request:
            return take_payload(nogil, h);
        case wire::Kind::Reply: {
            if (!known_request(h)) break;
            bool wanted;
            {
                std::lock_guard<std::mutex> lk(mu_);
                auto it = pending_.find(h.request_id);
                wanted = it != pending_.end() && it->second.state == Slot::State::Waiting;
            }
            // A late or repeated reply is read past without making a Python object of it.
            return wanted ? take_payload(nogil, h) : read_payload(nogil, nullptr, h.length, h);
        }
        case wire::Kind::Dropped: {
            if (!known_request(h)) break;
            std::lock_guard<std::mutex> lk(mu_);
            auto it = pending_.find(h.request_id);
            if (it != pending_.end() && it->second.state == Slot::State::Waiting) {
                it->second.state = Slot::State::Dropped;
                cv_.notify_all();
            }
            break;
        }
        default:  // decode_header() passes data frames only
            break;
    }
    return Io::Ok;
}

bool Channel::known_request(const wire::Header& h) {
    std::uint64_t last;
    {
        std::lock_guard<std::mutex> lk(mu_);
        last = last_id_;
    }
    if (h.request_id != 0 && h.request_id <= last) return true;
    mark_broken(std::string("protocol error: a ") + wire::kind_name(h.kind) + " frame for request " +
                std::to_string(h.request_id) + ", which was never sent (the last request sent is " +
                std::to_string(last) + ")");
    return false;
}

Channel::Io Channel::take_payload(py::GilRelease& nogil, const wire::Header& h) {
    // The limit check of decode_header keeps the length within Py_ssize_t.
    PyObject* obj = nogil.with_gil([&] {
        PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(h.length));
        if (!o) PyErr_Clear();
        return o;
    });
    if (!obj) {
        mark_broken("cannot allocate " + std::to_string(h.length) + " bytes for the payload of a " +
                    wire::kind_name(h.kind) + " frame");
        return Io::Failed;
    }
    Io io = read_payload(nogil, PyBytes_AS_STRING(obj), h.length, h);
    if (io != Io::Ok) {
        nogil.with_gil([&] { Py_DECREF(obj); });
        return io;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (h.kind == wire::Kind::Request) {
            requests_.push_back({h.request_id, obj});
            obj = nullptr;
        } else {
            auto it = pending_.find(h.request_id);
            if (it != pending_.end() && it->second.state == Slot::State::Waiting) {
                it->second.state = Slot::State::Replied;
                it->second.data = obj;
                obj = nullptr;
            }
        }
        cv_.notify_all();
    }
    // The request's handle went away while its reply was being read.
    if (obj) nogil.with_gil([&] { Py_DECREF(obj); });
    return Io::Ok;
}

// ---- reading bytes -------------------------------------------------------------------

Channel::Io Channel::fill_header(py::GilRelease& nogil) {
    while (rend_ - rpos_ < wire::kHeaderSize) {
        if (rpos_ > 0) {
            std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
            rend_ -= rpos_;
            rpos_ = 0;
        }
        std::size_t got = 0;
        int err = 0;
        Io io = recv_some(nogil, rbuf_.get() + rend_, kReadAhead - rend_, got, err);
        if (io == Io::Ok) {
            rend_ += got;
            continue;
        }
        // Between frames nothing is lost when the wait ends; within one the stream is.
        bool between_frames = rend_ == 0;
        std::string where = "in the middle of a frame header (" + n_of(rend_, wire::kHeaderSize) +
                            " bytes received)";
        if (io == Io::Eof) {
            mark_broken(between_frames ? std::string("connection closed by the peer")
                                       : "connection closed by the peer " + where);
        } else if (io == Io::Failed) {
            mark_broken(receive_failed(err));
        } else if (!between_frames) {
            mark_broken("reading was interrupted by a signal " + where);
        }
        return io;
    }
    return Io::Ok;
}

Channel::Io Channel::read_payload(py::GilRelease& nogil, char* dst, std::uint64_t n, const wire::Header& h) {
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, rend_ - rpos_));
    if (dst) std::memcpy(dst, rbuf_.get() + rpos_, take);
    rpos_ += take;
    std::uint64_t done = take;
    if (done < n) rpos_ = rend_ = 0;
    while (done < n) {
        std::size_t got = 0;
        int err = 0;
        std::uint64_t chunk = dst ? kMaxChunk : kReadAhead;
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, chunk));
        Io io = recv_some(nogil, dst ? dst + done : rbuf_.get(), want, got, err);
        if (io == Io::Ok) {
            done += got;
            continue;
        }
        std::string where = std::string("in the middle of a ") + wire::kind_name(h.kind) +
                            " frame (" + n_of(done, n) + " payload bytes received)";
        if (io == Io::Eof) {
            mark_broken("connection closed by the peer " + where);
        } else if (io == Io::Failed) {
            mark_broken(receive_failed(err));
        } else {
            mark_broken("reading was interrupted by a signal " + where);
        }
        return io;
    }
    return Io::Ok;
}

Channel::Io Channel::recv_some(py::GilRelease& nogil, char* buf, std::size_t len, std::size_t& got, int& err) {
    while (true) {
        if (!still_our_socket()) {
            err = EBADF;
            return Io::Failed;
        }
        ssize_t r = ::recv(fd_, buf, len, 0);
        if (r > 0) {
            got = static_cast<std::size_t>(r);
            return Io::Ok;
        }
        if (r == 0) return Io::Eof;
        if (errno == EINTR) {
            if (nogil.signalled()) return Io::Interrupted;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // The user set a timeout, so the descriptor is non-blocking: wait without one.
            Io io = wait_fd(&nogil, POLLIN, true, err);
            if (io != Io::Ok) return io;
            continue;
        }
        err = errno;
        return Io::Failed;
    }
}

Channel::Io Channel::wait_fd(py::GilRelease* nogil, short events, bool interruptible, int& err) {
    pollfd p{fd_, events, 0};
    while (true) {
        int r = ::poll(&p, 1, -1);
        if (r > 0) return Io::Ok;
        if (r < 0 && errno == EINTR) {
            if (interruptible && nogil->signalled()) return Io::Interrupted;
            continue;
        }
        if (r < 0) {
            err = errno;
            return Io::Failed;
        }
    }
}

// ---- writing -------------------------------------------------------------------------

Channel::Outcome Channel::write_frame(wire::Kind kind, std::uint64_t id, const void* payload,
                                      std::size_t n, std::string& why) {
    std::uint8_t header[wire::kHeaderSize];
    wire::encode_header({kind, id, n}, header);
    py::GilRelease nogil;
    std::lock_guard<std::mutex> w(write_mu_);
    return write_all(&nogil, true, header, payload, n, why);
}

void Channel::send_dropped(std::uint64_t id) {
    std::uint8_t header[wire::kHeaderSize];
    wire::encode_header({wire::Kind::Dropped, id, 0}, header);
    std::string why;
    if (py::interpreter_finalizing()) {
        // Other threads may be frozen for good now; never wait for them.
        std::unique_lock<std::mutex> w(write_mu_, std::try_to_lock);
        if (w.owns_lock()) write_all(nullptr, false, header, nullptr, 0, why);
        return;
    }
    py::GilRelease nogil;
    std::lock_guard<std::mutex> w(write_mu_);
    write_all(&nogil, false, header, nullptr, 0, why);
}

Channel::Outcome Channel::write_all(py::GilRelease* nogil, bool interruptible, const std::uint8_t* header,
                                    const void* payload, std::size_t n, std::string& why) {
    why = broken_reason();
    if (!why.empty()) return Outcome::Broken;
    iovec iov[2] = {{const_cast<std::uint8_t*>(header), wire::kHeaderSize},
                    {const_cast<void*>(payload), n}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n ? 2 : 1;
    std::size_t sent = 0;
    int blocking = -1;  // looked up at the first short write
    while (msg.msg_iovlen > 0) {
        if (!still_our_socket()) {
            why = kClosedUnderUs;
            mark_broken(why);
            return Outcome::Broken;
        }
        ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        if (r >= 0) {
            auto left = static_cast<std::size_t>(r);
            sent += left;
            while (msg.msg_iovlen > 0 && left >= msg.msg_iov->iov_len) {
                left -= msg.msg_iov->iov_len;
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
            if (msg.msg_iovlen == 0) break;
            msg.msg_iov->iov_base = static_cast<char*>(msg.msg_iov->iov_base) + left;
            msg.msg_iov->iov_len -= left;
            // A blocking socket writes short only when a signal came (or past 2 GiB);
            // without a look the handler's exception would wait for the whole frame.
            if (interruptible) {
                if (blocking < 0) blocking = (::fcntl(fd_, F_GETFL) & O_NONBLOCK) ? 0 : 1;
                if (blocking && nogil->signalled()) {
                    mark_broken("sending was interrupted by a signal in the middle of a frame (" +
                                n_of(sent, wire::kHeaderSize + n) + " bytes sent)");
                    return Outcome::Interrupted;
                }
            }
            continue;
        }
        int err = errno;
        Io io = Io::Ok;
        if (err == EINTR) {
            if (!(interruptible && nogil->signalled())) continue;
            io = Io::Interrupted;
        } else if (err == EAGAIN || err == EWOULDBLOCK) {
            io = wait_fd(nogil, POLLOUT, interruptible, err);
            if (io == Io::Ok) continue;
        }
        if (io == Io::Interrupted) {
            // Part of a frame cannot be taken back: the stream is garbage after it.
            if (sent > 0) {
                mark_broken("sending was interrupted by a signal in the middle of a frame (" +
                            n_of(sent, wire::kHeaderSize + n) + " bytes sent)");
            }
            return Outcome::Interrupted;
        }
        why = (err == EPIPE || err == ECONNRESET)
                  ? "connection closed by the peer (sending failed: " + errno_text(err) + ")"
                  : "sending failed: " + errno_text(err);
        mark_broken(why);
        return Outcome::Broken;
    }
    return Outcome::Done;
}

// ---- state -----------------------------------------------------------------------------

void Channel::mark_broken(std::string reason) {
    std::lock_guard<std::mutex> lk(mu_);
    if (broken_.empty()) broken_ = std::move(reason);
    cv_.notify_all();
}

void Channel::mark_refused(std::string reason) {
    std::lock_guard<std::mutex> lk(mu_);
    if (broken_.empty()) {
        broken_ = std::move(reason);
        refused_ = true;
    }
    cv_.notify_all();
}

bool Channel::refused() {
    std::lock_guard<std::mutex> lk(mu_);
    return refused_;
}

bool Channel::still_our_socket() const noexcept {
    struct stat st {};
    return ::fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == dev_ &&
           static_cast<std::uint64_t>(st.st_ino) == ino_;
}

std::string Channel::broken_reason() {
    std::lock_guard<std::mutex> lk(mu_);
    return broken_;
}

Channel::Outcome Channel::open_request(std::uint64_t& id, std::string& why) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!broken_.empty()) {
        why = broken_;
        return Outcome::Broken;
    }
    id = ++last_id_;
    pending_.emplace(id, Slot{});
    return Outcome::Done;
}

void Channel::close_request(std::uint64_t id) {
    PyObject* data = nullptr;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = pending_.find(id);
        if (it != pending_.end()) {
            data = it->second.data;
            pending_.erase(it);
        }
    }
    Py_XDECREF(data);
}

Channel::Outcome Channel::await_reply(std::uint64_t id, PyObject*& data, std::string& why) {
    // The slot lives until close_request(), which only the request's own handle calls,
    // and the handle is alive while its owner waits here.
    auto ready = [&] {
        return pending_.find(id)->second.state != Slot::State::Waiting || !broken_.empty();
    };
    Outcome o = wait(ready);
    if (o == Outcome::Interrupted) return o;
    std::lock_guard<std::mutex> lk(mu_);
    Slot& slot = pending_.find(id)->second;
    switch (slot.state) {
        case Slot::State::Replied:
            data = Py_NewRef(slot.data);
            return Outcome::Done;
        case Slot::State::Dropped:
            return Outcome::Dropped;
        case Slot::State::Waiting:
            break;
    }
    why = broken_;
    return Outcome::Broken;
}

Channel::Outcome Channel::await_open(std::string& why) {
    Outcome o = wait([&] { return auth_ != Auth::Running; });
    if (o == Outcome::Interrupted) return o;
    std::lock_guard<std::mutex> lk(mu_);
    if (auth_ == Auth::Open) return Outcome::Done;
    why = refusal_;
    return Outcome::Broken;
}

Channel::Outcome Channel::next_request(std::uint64_t& id, PyObject*& data, std::string& why) {
    Outcome o = wait([&] { return !requests_.empty() || !broken_.empty(); });
    if (o == Outcome::Interrupted) return o;
    std::lock_guard<std::mutex> lk(mu_);
    // Requests that arrived before the connection broke are still handed out.
    if (!requests_.empty()) {
        id = requests_.front().id;
        data = requests_.front().data;
        requests_.pop_front();
        return Outcome::Done;
    }
    why = broken_;
    return Outcome::Broken;
}

}  // namespace tandril::connect
