#include "connect/channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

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
// Signal handlers run only when the main thread takes the GIL, so the main thread, when it
// sleeps on the condition variable, looks up this often; otherwise Ctrl-C could not end a
// get().
constexpr auto kSignalCheck = std::chrono::milliseconds(200);
// A thread blocked on the socket wakes this often to see whether its owner closed it (which
// does not wake a blocked call) and whether the peer's host is still there.
constexpr int kSocketCheckMs = 500;
constexpr std::uint32_t kDefaultSpinWait = 100;
std::atomic<std::uint32_t> g_spin_wait{kDefaultSpinWait};

// A peer host that vanishes without closing is given up after about this long: keepalive
// probes find an idle connection's peer gone (after kKeepIdle seconds, every
// kKeepInterval), and a waiting thread finds data that has gone unacknowledged for this
// long. TCP_USER_TIMEOUT is not used: it also ends a healthy connection whose reader only
// pauses (a zero receive window for that long), and so loses a reply read late.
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
}

std::string errno_text(int err) { return std::string(std::strerror(err)); }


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

bool identity(int fd, std::uint64_t& dev, std::uint64_t& ino) {
    struct stat st {};
    if (::fstat(fd, &st) < 0) return false;
    dev = static_cast<std::uint64_t>(st.st_dev);
    ino = static_cast<std::uint64_t>(st.st_ino);
    return true;
}

bool same_file(int fd, std::uint64_t dev, std::uint64_t ino) {
    std::uint64_t d = 0, i = 0;
    return identity(fd, d, i) && d == dev && i == ino;
}

}  // namespace

std::uint64_t frame_limit() noexcept { return g_frame_limit.load(std::memory_order_relaxed); }
std::uint32_t spin_wait() noexcept { return g_spin_wait.load(std::memory_order_relaxed); }
void set_spin_wait(std::uint32_t microseconds) noexcept {
    g_spin_wait.store(microseconds, std::memory_order_relaxed);
}
void set_frame_limit(std::uint64_t nbytes) noexcept {
    g_frame_limit.store(nbytes, std::memory_order_relaxed);
}

Channel::Channel(int fd, Embedding& embedding, Endpoint endpoint)
    : fd_(fd), embedding_(embedding), endpoint_(std::move(endpoint)), rbuf_(new char[kReadAhead]) {}

Channel::~Channel() {
    for (auto& entry : pending_) {
        if (entry.second.payload) embedding_.free_payload(entry.second.payload);
    }
    for (Incoming& in : requests_) embedding_.free_payload(in.payload);
}

std::unique_ptr<Channel> Channel::open(int fd, Embedding& embedding, std::string& error, int& err) {
    Endpoint endpoint;
    if (!inspect(fd, endpoint, error, err)) return nullptr;
    return std::unique_ptr<Channel>(new Channel(fd, embedding, std::move(endpoint)));
}

bool Channel::inspect(int fd, Endpoint& endpoint, std::string& error, int& err) {
    err = 0;
    int type = 0;
    socklen_t type_len = sizeof type;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) < 0) {
        err = errno;
        error = "the socket's file descriptor cannot be used";
        return false;
    }
    if (type != SOCK_STREAM) {
        error = "the channel needs a stream socket (TCP), this one is of type " + std::to_string(type);
        return false;
    }
    if (!identity(fd, endpoint.dev, endpoint.ino)) {
        err = errno;
        error = "the socket's file descriptor cannot be used";
        return false;
    }
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) < 0) {
        err = errno;
        error = "the channel needs a connected socket";
        return false;
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        endpoint.peer = std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
        endpoint.tcp = true;
        endpoint.local = is_loopback(a->sin_addr);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        endpoint.peer = "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
        endpoint.tcp = true;
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) {
            endpoint.local = true;
        } else if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, sizeof v4);
            endpoint.local = is_loopback(v4);
        }
    } else if (addr.ss_family == AF_UNIX) {
        auto* a = reinterpret_cast<sockaddr_un*>(&addr);
        bool named = addr_len > offsetof(sockaddr_un, sun_path) && a->sun_path[0] != '\0';
        endpoint.peer = named ? "unix:" + std::string(a->sun_path) : std::string("unix:(unnamed)");
        endpoint.local = true;
    } else {
        endpoint.peer = "address family " + std::to_string(addr.ss_family);
    }
    if (endpoint.tcp) {
        // Small requests and replies must leave at once, not wait for Nagle's timer.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        detect_dead_peers(fd);
    }
    return true;
}

std::string Channel::peer() {
    std::lock_guard<std::mutex> lk(mu_);
    return endpoint_.peer;
}

std::uint64_t Channel::generation() {
    std::lock_guard<std::mutex> lk(mu_);
    return generation_;
}

void Channel::claim(wire::Role role, tls::Credentials credentials) {
    std::lock_guard<std::mutex> lk(mu_);
    if (claimed_) return;
    claimed_ = true;
    role_ = role;
    credentials_ = std::move(credentials);
}

void Channel::serve() {
    std::lock_guard<std::mutex> lk(mu_);
    serving_ = true;
}

void Channel::accepted_on(int listener_fd) {
    std::uint64_t dev = 0, ino = 0;
    if (!identity(listener_fd, dev, ino)) return;
    std::lock_guard<std::mutex> lk(mu_);
    listener_fd_ = listener_fd;
    listener_dev_ = dev;
    listener_ino_ = ino;
}

bool Channel::signalled(Unlocked* nogil) { return nogil && nogil->signalled(); }

// ---- waiting and the reader role -------------------------------------------------------

template <typename Ready>
Channel::Outcome Channel::wait(Ready ready) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (ready()) return Outcome::Done;
    }
    Unlocked nogil(embedding_);
    return wait_released(nogil, ready);
}

template <typename Ready>
Channel::Outcome Channel::wait_released(Unlocked& nogil, Ready ready) {
    std::unique_lock<std::mutex> lk(mu_);
    while (!ready()) {
        if (!reader_active_) {
            reader_active_ = true;
            lk.unlock();
            Io io;
            {
                ReaderRole role{*this};
                io = read_frame(nogil);
            }
            lk.lock();
            if (io == Io::Interrupted) return Outcome::Interrupted;
            continue;
        }
        if (!embedding_.is_main_thread()) {
            cv_.wait(lk);
        } else if (cv_.wait_for(lk, kSignalCheck) == std::cv_status::timeout) {
            lk.unlock();
            bool interrupted = nogil.signalled();
            lk.lock();
            if (interrupted) return Outcome::Interrupted;
        }
    }
    return Outcome::Done;
}

Channel::Io Channel::read_frame(Unlocked& nogil) {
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
    if (awaiting_ready_) {
        mark_broken(std::string("protocol error: a ") + wire::kind_name(h.kind) +
                    " frame before the peer confirmed the connection with READY");
        return Io::Failed;
    }
    switch (h.kind) {
        case wire::Kind::Request: {
            // Requests wait for a ReceiverSide that may come later; on a connection that
            // nobody serves, only a few, so that a peer cannot fill this process's memory.
            std::uint64_t queued = h.length;
            std::size_t count = 0;
            bool served;
            {
                std::lock_guard<std::mutex> lk(mu_);
                served = serving_;
                count = requests_.size();
                if (!served) {
                    for (const Incoming& in : requests_) queued += in.size;
                }
            }
            if (!served && (count >= kUnservedRequests || queued > kUnservedBytes)) {
                mark_broken("protocol error: the peer sends requests, but no ReceiverSide serves this "
                            "connection (" + std::to_string(count + 1) + " requests, " +
                            std::to_string(queued) + " bytes, over the limit of " +
                            std::to_string(kUnservedRequests) + " requests or " +
                            std::to_string(kUnservedBytes) +
                            " bytes kept for a ReceiverSide built later)");
                return Io::Failed;
            }
            return take_payload(nogil, h);
        }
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

Channel::Io Channel::take_payload(Unlocked& nogil, const wire::Header& h) {
    Embedding::Buffer buffer = nogil.locked([&] { return embedding_.new_payload(h.length); });
    void* obj = buffer.handle;
    if (!obj) {
        mark_broken("cannot allocate " + std::to_string(h.length) + " bytes for the payload of a " +
                    wire::kind_name(h.kind) + " frame");
        return Io::Failed;
    }
    Io io = read_payload(nogil, buffer.data, h.length, h);
    if (io != Io::Ok) {
        nogil.locked([&] { embedding_.free_payload(obj); });
        return io;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (h.kind == wire::Kind::Request) {
            requests_.push_back({h.request_id, obj, h.length});
            proven_ = true;
            obj = nullptr;
        } else {
            auto it = pending_.find(h.request_id);
            if (it != pending_.end() && it->second.state == Slot::State::Waiting) {
                it->second.state = Slot::State::Replied;
                it->second.payload = obj;
                obj = nullptr;
            }
        }
        cv_.notify_all();
    }
    // The request's handle went away while its reply was being read.
    if (obj) nogil.locked([&] { embedding_.free_payload(obj); });
    return Io::Ok;
}

// ---- reading bytes -------------------------------------------------------------------

Channel::Io Channel::fill_header(Unlocked& nogil) {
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
        // An interruption loses nothing: the header's first bytes stay in the read-ahead
        // buffer for the next reader.
        if (io == Io::Eof) {
            mark_broken(rend_ == 0 ? std::string("connection closed by the peer")
                                   : "connection closed by the peer in the middle of a frame header (" +
                                         n_of(rend_, wire::kHeaderSize) + " bytes received)");
        } else if (io == Io::Failed) {
            mark_broken(receive_failed(err));
        }
        return io;
    }
    return Io::Ok;
}

Channel::Io Channel::read_payload(Unlocked& nogil, char* dst, std::uint64_t n, const wire::Header& h) {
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

Channel::Io Channel::recv_some(Unlocked& nogil, char* buf, std::size_t len, std::size_t& got, int& err) {
    bool looked = false;
    while (true) {
        if (!still_our_socket()) {
            err = EBADF;
            return Io::Failed;
        }
        const Step step = receive_once(buf, len, got, err);
        if (step == Step::Done) return Io::Ok;
        if (step == Step::Eof) return Io::Eof;
        if (step == Step::Failed) return Io::Failed;
        // A reply, or the next request, often follows within microseconds. A thread that
        // sleeps in poll() then has to be woken, which costs 40-90 us when its CPU went
        // idle; looking a little longer first costs less.
        if (step == Step::WaitRead && !std::exchange(looked, true)) {
            if (readable_soon()) continue;
            // A signal that came while this thread looked interrupted no call of ours.
            if (signalled(&nogil)) return Io::Interrupted;
        }
        Io io = wait_fd(&nogil, step == Step::WaitRead ? POLLIN : POLLOUT, true, err);
        if (io != Io::Ok) return io;
    }
}

template <typename Call>
Channel::Step Channel::tls_step(Call call, int& err) {
    tls::Session::Result r;
    bool wants_write = false, refusal = false;
    std::string failure;
    {
        std::lock_guard<std::mutex> g(tls_mu_);
        r = call(*tls_);
        wants_write = tls_->wants_write();
        if (r == tls::Session::Result::Failed) {
            failure = tls_->failure();
            refusal = tls_->refusal();
            err = tls_->socket_error();
        }
    }
    switch (r) {
        case tls::Session::Result::Ok: return Step::Done;
        case tls::Session::Result::Again: return wants_write ? Step::WaitWrite : Step::WaitRead;
        case tls::Session::Result::Closed: return Step::Eof;
        case tls::Session::Result::Failed: break;
    }
    if (!failure.empty()) {
        err = 0;
        if (refusal) {
            mark_refused(with_hint(failure));
        } else {
            mark_broken(failure);
        }
    }
    return Step::Failed;
}

Channel::Step Channel::receive_once(char* buf, std::size_t len, std::size_t& got, int& err) {
    if (!tls_) {
        while (true) {
            ssize_t r = ::recv(fd_, buf, len, MSG_DONTWAIT);
            if (r > 0) {
                got = static_cast<std::size_t>(r);
                return Step::Done;
            }
            if (r == 0) return Step::Eof;
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::WaitRead;
            err = errno;
            return Step::Failed;
        }
    }
    return tls_step([&](tls::Session& session) { return session.read(buf, len, got); }, err);
}

Channel::Step Channel::send_once(const void* buf, std::size_t len, std::size_t& sent, int& err) {
    if (!tls_) {
        while (true) {
            ssize_t r = ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r >= 0) {
                sent = static_cast<std::size_t>(r);
                return Step::Done;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::WaitWrite;
            err = errno;
            return Step::Failed;
        }
    }
    return tls_step([&](tls::Session& session) { return session.write(buf, len, sent); }, err);
}


Channel::Io Channel::wait_fd(Unlocked* nogil, short events, bool interruptible, int& err) {
    pollfd p{fd_, events, 0};
    while (true) {
        int timeout = kSocketCheckMs;
        const bool confirming = (events & POLLIN) && awaiting_ready_;
        if (confirming) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(ready_deadline_ - Clock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, kSocketCheckMs));
        }
        int r = ::poll(&p, 1, timeout);
        if (r > 0) return Io::Ok;
        if (r < 0 && errno == EINTR) {
            if (interruptible && signalled(nogil)) return Io::Interrupted;
            continue;
        }
        if (r < 0) {
            err = errno;
            return Io::Failed;
        }
        // A signal that came between two polls interrupted neither.
        if (interruptible && signalled(nogil)) return Io::Interrupted;
        if (!still_our_socket()) {
            err = EBADF;
            return Io::Failed;
        }
        if (peer_vanished()) {
            err = ETIMEDOUT;
            return Io::Failed;
        }
        if (confirming && Clock::now() >= ready_deadline_) {
            mark_broken("the peer did not confirm the connection within " +
                        seconds_text(handshake_timeout()) +
                        " s: it may be serving another coordinator already, not be listening "
                        "yet, or not be a tandril participant (no key is set here; "
                        "tandril.connect.set_handshake_timeout() changes the deadline)");
            err = 0;
            return Io::Failed;
        }
    }
}

bool Channel::readable_soon() const noexcept {
    const std::uint32_t spin = spin_wait();
    if (spin == 0) return false;
    const auto until = Clock::now() + std::chrono::microseconds(spin);
    pollfd p{fd_, POLLIN, 0};
    do {
        // Lets a thread that this one just woke (a pool worker, say) run on this CPU.
        ::sched_yield();
        if (::poll(&p, 1, 0) > 0) return true;
    } while (Clock::now() < until);
    return false;
}

bool Channel::peer_vanished() const noexcept {
#ifdef TCP_INFO
    if (!endpoint_.tcp) return false;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) return false;
    // Keepalive answers count as acknowledgements, so a live peer never stays silent
    // this long, whether or not we have data in flight.
    return info.tcpi_unacked > 0 &&
           info.tcpi_last_ack_recv >= static_cast<std::uint32_t>(kDeadPeerSeconds) * 1000;
#else
    return false;
#endif
}

// ---- writing -------------------------------------------------------------------------

Channel::Outcome Channel::write_frame(wire::Kind kind, std::uint64_t id, const void* payload,
                                      std::size_t n, std::string& why) {
    std::uint8_t header[wire::kHeaderSize];
    wire::encode_header({kind, id, n}, header);
    Unlocked nogil(embedding_);
    std::lock_guard<std::mutex> w(write_mu_);
    return write_all(&nogil, true, header, payload, n, why);
}

void Channel::send_dropped(std::uint64_t id) {
    std::uint8_t header[wire::kHeaderSize];
    wire::encode_header({wire::Kind::Dropped, id, 0}, header);
    std::string why;
    if (embedding_.finalizing()) {
        // Other threads may be frozen for good now; never wait for them.
        std::unique_lock<std::mutex> w(write_mu_, std::try_to_lock);
        if (w.owns_lock()) write_all(nullptr, false, header, nullptr, 0, why);
        return;
    }
    Unlocked nogil(embedding_);
    std::lock_guard<std::mutex> w(write_mu_);
    write_all(&nogil, false, header, nullptr, 0, why);
}

Channel::Outcome Channel::write_all(Unlocked* nogil, bool interruptible, const std::uint8_t* header,
                                    const void* payload, std::size_t n, std::string& why) {
    why = broken_reason();
    if (!why.empty()) return Outcome::Broken;
    if (tls_) return write_all_tls(nogil, interruptible, header, payload, n, why);
    iovec iov[2] = {{const_cast<std::uint8_t*>(header), wire::kHeaderSize},
                    {const_cast<void*>(payload), n}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n ? 2 : 1;
    std::size_t sent = 0;
    auto failed = [&](std::string reason) {
        mark_broken(std::move(reason));
        // The first reason stands: this write may only have seen its consequence.
        why = broken_reason();
        return Outcome::Broken;
    };
    while (msg.msg_iovlen > 0) {
        if (!still_our_socket()) return failed(kClosedUnderUs);
        ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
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
            continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            Io io = wait_fd(nogil, POLLOUT, interruptible, err);
            if (io == Io::Ok) continue;
            if (io == Io::Interrupted) {
                // Part of a frame cannot be taken back: the stream is garbage after it.
                if (sent > 0) {
                    mark_broken("sending was interrupted by a signal in the middle of a frame (" +
                                n_of(sent, wire::kHeaderSize + n) + " bytes sent)");
                }
                return Outcome::Interrupted;
            }
            if (err == EBADF) return failed(kClosedUnderUs);
            if (err == ETIMEDOUT) return failed(receive_failed(err));
        }
        return failed((err == EPIPE || err == ECONNRESET)
                          ? "connection closed by the peer (sending failed: " + errno_text(err) + ")"
                          : "sending failed: " + errno_text(err));
    }
    return Outcome::Done;
}

namespace {

// TLS hands the socket one 16 KiB record per send; while a large frame goes out, the
// socket is corked so that the kernel packs those records into full-size segments
// (measured here: about 8% more throughput on loopback, and less CPU on both ends).
// Uncorking pushes out whatever is left, so the frame's tail never waits.
constexpr std::size_t kCorkedFrame = 256 * 1024;

class TcpCork {
public:
    TcpCork(int fd, bool wanted) : fd_(fd), on_(wanted && set(1)) {}
    ~TcpCork() {
        if (on_) set(0);
    }
    TcpCork(const TcpCork&) = delete;
    TcpCork& operator=(const TcpCork&) = delete;

private:
    bool set(int value) { return ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0; }
    int fd_;
    bool on_;
};

}  // namespace

Channel::Outcome Channel::write_all_tls(Unlocked* nogil, bool interruptible, const std::uint8_t* header,
                                        const void* payload, std::size_t n, std::string& why) {
    // The header travels in one record with the payload's start, so that a small frame is
    // one record and one send.
    constexpr std::size_t kRecord = 16 * 1024;
    char first[kRecord];
    const std::size_t head = std::min(n, kRecord - wire::kHeaderSize);
    std::memcpy(first, header, wire::kHeaderSize);
    if (head) std::memcpy(first + wire::kHeaderSize, payload, head);
    struct Piece {
        const char* data;
        std::size_t len;
    } pieces[2] = {{first, wire::kHeaderSize + head}, {static_cast<const char*>(payload) + head, n - head}};
    auto failed = [&](std::string reason) {
        mark_broken(std::move(reason));
        why = broken_reason();
        return Outcome::Broken;
    };
    // TLS may keep a record that it has taken but not sent, which no later frame may
    // follow; so it gets the frame only once the socket can take bytes, and a signal that
    // comes after that cuts the frame.
    int err = 0;
    Io io = wait_fd(nogil, POLLOUT, interruptible, err);
    if (io == Io::Interrupted) return Outcome::Interrupted;
    if (io == Io::Failed) return failed(err == EBADF ? std::string(kClosedUnderUs) : receive_failed(err));
    std::uint64_t taken = 0;
    TcpCork cork(fd_, n >= kCorkedFrame);
    for (const Piece& piece : pieces) {
        std::size_t done = 0;
        while (done < piece.len) {
            if (!still_our_socket()) return failed(kClosedUnderUs);
            std::size_t sent = 0;
            err = 0;
            Step step = send_once(piece.data + done, piece.len - done, sent, err);
            if (step == Step::Done) {
                done += sent;
                taken += sent;
                continue;
            }
            if (step == Step::WaitRead || step == Step::WaitWrite) {
                io = wait_fd(nogil, step == Step::WaitRead ? POLLIN : POLLOUT, interruptible, err);
                if (io == Io::Ok) continue;
                if (io == Io::Interrupted) {
                    mark_broken("sending was interrupted by a signal in the middle of a frame (" +
                                n_of(taken, wire::kHeaderSize + n) + " bytes sent)");
                    return Outcome::Interrupted;
                }
                return failed(err == EBADF ? std::string(kClosedUnderUs) : receive_failed(err));
            }
            if (step == Step::Eof) return failed("connection closed by the peer while this process was sending");
            if (err == 0) {
                why = broken_reason();
                return Outcome::Broken;
            }
            return failed((err == EPIPE || err == ECONNRESET)
                              ? "connection closed by the peer (sending failed: " + errno_text(err) + ")"
                              : "sending failed: " + errno_text(err));
        }
    }
    return Outcome::Done;
}

// ---- state -----------------------------------------------------------------------------

void Channel::mark_broken(std::string reason) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (broken_.empty()) broken_ = std::move(reason);
        cv_.notify_all();
    }
    shut_down();
}

void Channel::mark_refused(std::string reason) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (broken_.empty()) {
            broken_ = std::move(reason);
            refused_ = true;
        }
        cv_.notify_all();
    }
    shut_down();
}

void Channel::shut_down() noexcept {
    // Never on a descriptor number that its owner has closed and that may now be another's.
    if (still_our_socket()) ::shutdown(fd_, SHUT_RDWR);
}

bool Channel::refused() {
    std::lock_guard<std::mutex> lk(mu_);
    return refused_;
}

bool Channel::still_our_socket() const noexcept { return same_file(fd_, endpoint_.dev, endpoint_.ino); }

bool Channel::still_our_listener() const noexcept {
    return listener_fd_ >= 0 && same_file(listener_fd_, listener_dev_, listener_ino_);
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
    void* payload = nullptr;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = pending_.find(id);
        if (it != pending_.end()) {
            payload = it->second.payload;
            pending_.erase(it);
        }
    }
    if (payload) embedding_.free_payload(payload);
}

Channel::Outcome Channel::await_reply(std::uint64_t id, void*& payload, std::string& why) {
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
            payload = slot.payload;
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

Channel::Outcome Channel::next_request(std::uint64_t& id, void*& payload, std::string& why) {
    while (true) {
        Outcome o = establish(why);
        while (o == Outcome::Done) {
            o = wait([&] { return !requests_.empty() || !broken_.empty(); });
            if (o == Outcome::Interrupted) return o;
            std::lock_guard<std::mutex> lk(mu_);
            // Requests that arrived before the connection broke are still handed out.
            if (!requests_.empty()) {
                id = requests_.front().id;
                payload = requests_.front().payload;
                requests_.pop_front();
                return Outcome::Done;
            }
            // Another receiving thread may have taken the request that ended the wait.
            if (!broken_.empty()) {
                why = broken_;
                o = Outcome::Broken;
            }
        }
        if (o != Outcome::Broken || !replaceable()) return o;
        std::string failure = why;
        o = replace_connection(failure, why);
        if (o != Outcome::Done) return o;
    }
}

bool Channel::replaceable() {
    std::lock_guard<std::mutex> lk(mu_);
    // A peer that authenticated is a coordinator, whatever happens next; without
    // authentication only a first request shows it. A failure over this end's own
    // settings would fail for every connection.
    bool stray = auth_ != Auth::Open || (!authenticated_ && !proven_);
    return role_ == wire::Role::Server && listener_fd_ >= 0 && stray && !local_failure_;
}

Channel::Outcome Channel::replace_connection(const std::string& failure, std::string& why) {
    Unlocked nogil(embedding_);
    {
        // Another receiving thread may still read the failed connection for a moment.
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait(lk, [&] { return !reader_active_; });
        reader_active_ = true;
    }
    ReaderRole role{*this};

    std::string line = "tandril: refused a connection from " + peer() + ": " + failure +
                       "; serving the next connection instead";
    nogil.locked([&] { embedding_.report(line); });
    int accepted = -1, err = 0;
    Io io = accept_next(nogil, accepted, err);
    if (io == Io::Interrupted) return Outcome::Interrupted;
    if (io != Io::Ok) {
        why = failure + "; then the listening socket failed (" + errno_text(err) + ")";
        return Outcome::Broken;
    }
    if (!still_our_socket()) {
        ::close(accepted);
        why = kClosedUnderUs;
        return Outcome::Broken;
    }
    // The socket object keeps its descriptor number; the connection behind it changes.
    int status = ::fcntl(fd_, F_GETFL);
    if (status >= 0) ::fcntl(accepted, F_SETFL, status);
    int dup_rc = ::dup3(accepted, fd_, O_CLOEXEC);
    err = errno;
    ::close(accepted);
    Endpoint endpoint;
    std::string error;
    if (dup_rc < 0 || !inspect(fd_, endpoint, error, err)) {
        why = "cannot take over the next connection: " + (error.empty() ? errno_text(err) : error);
        mark_broken(why);
        return Outcome::Broken;
    }
    {
        std::lock_guard<std::mutex> g(tls_mu_);
        tls_.reset();
    }
    std::lock_guard<std::mutex> lk(mu_);
    endpoint_ = std::move(endpoint);
    broken_.clear();
    refusal_.clear();
    refused_ = false;
    authenticated_ = false;
    auth_ = Auth::Fresh;
    rpos_ = rend_ = 0;
    ++generation_;
    return Outcome::Done;
}

Channel::Io Channel::accept_next(Unlocked& nogil, int& accepted, int& err) {
    pollfd p{listener_fd_, POLLIN, 0};
    while (true) {
        if (!still_our_listener()) {
            err = EBADF;
            return Io::Failed;
        }
        int r = ::poll(&p, 1, kSocketCheckMs);
        if (r < 0 && errno == EINTR) {
            if (signalled(&nogil)) return Io::Interrupted;
            continue;
        }
        if (r < 0) {
            err = errno;
            return Io::Failed;
        }
        if (r == 0) continue;
        accepted = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted >= 0) return Io::Ok;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) continue;
        err = errno;
        return Io::Failed;
    }
}

}  // namespace tandril::connect
