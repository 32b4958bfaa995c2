#include "connect/stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "connect/channel.hpp"
#include "connect/embedding.hpp"

// Linux 6.15 and later: the longest retransmission (and zero window probe) interval.
#ifndef TCP_RTO_MAX_MS
#define TCP_RTO_MAX_MS 44
#endif

namespace tandril::connect {

namespace {

// A thread blocked on a socket wakes this often to see whether the socket's owner closed it
// (which does not wake a blocked call) and whether the peer's host is still there.
constexpr int kCheckMs = 500;

// Keepalive finds an idle connection's peer gone after kKeepIdle seconds and kKeepCount
// unanswered probes kKeepInterval apart.
constexpr int kKeepIdle = 10;
constexpr int kKeepInterval = 5;
constexpr int kKeepCount = (kDeadPeerSeconds - kKeepIdle) / kKeepInterval;
// Retransmissions and zero window probes go out at least this often, so that a peer that
// stopped reading answers a probe well within kDeadPeerSeconds while it lives, and one whose
// host vanished is found out by its silence. TCP_USER_TIMEOUT is not used: it also ends a
// healthy connection whose reader only pauses (a zero window for that long), and so loses a
// reply read late.
constexpr int kMaxRetransmitMs = 5000;

bool is_loopback(in_addr a) { return (ntohl(a.s_addr) >> 24) == 127; }

void tune_tcp(int fd) {
    int on = 1;
    // Small requests and replies must leave at once, not wait for Nagle's timer.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
#ifdef TCP_KEEPIDLE
    int idle = kKeepIdle, interval = kKeepInterval, count = kKeepCount;
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
    // Older kernels refuse it; there a closed window's probes back off to two minutes.
    int rto_max = kMaxRetransmitMs;
    setsockopt(fd, IPPROTO_TCP, TCP_RTO_MAX_MS, &rto_max, sizeof rto_max);
}

}  // namespace

FileId FileId::of(int fd) noexcept {
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) < 0) return {};
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), true};
}

bool FileId::named_by(int fd) const noexcept {
    FileId now = of(fd);
    return known && now.known && now.dev == dev && now.ino == ino;
}

Clock::time_point deadline_after(double seconds) {
    auto now = Clock::now();
    // Saturates: a timeout longer than the clock can count means no deadline.
    std::chrono::duration<double> room = Clock::time_point::max() - now;
    if (!(seconds < room.count())) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// ---- Stream ------------------------------------------------------------------------------

Stream::Stream(int fd, bool owned) noexcept : fd_(fd), owned_(owned), buf_(new char[kReadAhead]) {}

Stream::~Stream() {
    tls_.reset();
    if (owned_) ::close(fd_);
}

bool Stream::inspect(int& err) {
    err = 0;
    sockaddr_storage addr{};
    socklen_t addr_len = sizeof addr;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &addr_len) < 0) {
        err = errno;
        return false;
    }
    char host[INET6_ADDRSTRLEN] = {};
    Endpoint e;
    if (addr.ss_family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        e.peer = std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
        e.tcp = true;
        e.local = is_loopback(a->sin_addr);
    } else if (addr.ss_family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        e.peer = "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
        e.tcp = true;
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) {
            e.local = true;
        } else if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
            in_addr v4;
            std::memcpy(&v4, a->sin6_addr.s6_addr + 12, sizeof v4);
            e.local = is_loopback(v4);
        }
    } else if (addr.ss_family == AF_UNIX) {
        auto* a = reinterpret_cast<sockaddr_un*>(&addr);
        bool named = addr_len > offsetof(sockaddr_un, sun_path) && a->sun_path[0] != '\0';
        e.peer = named ? "unix:" + std::string(a->sun_path) : std::string("unix:(unnamed)");
        e.local = true;
    } else {
        e.peer = "address family " + std::to_string(addr.ss_family);
    }
    if (e.tcp) tune_tcp(fd_);
    endpoint_ = std::move(e);
    inspected_ = true;
    return true;
}

void Stream::start_tls(std::shared_ptr<tls::Context> context, bool client) {
    std::string preread(ahead(), buffered());
    discard_ahead();
    auto session = std::make_unique<tls::Session>(std::move(context), fd_, client, std::move(preread));
    std::lock_guard<std::mutex> g(tls_mu_);
    tls_ = std::move(session);
}

namespace {

Step settle_tls(tls::Session& s, tls::Session::Result r, Fault& fault) {
    switch (r) {
        case tls::Session::Result::Ok:
            return Step::Done;
        case tls::Session::Result::Again:
            return s.wants_write() ? Step::WaitWrite : Step::WaitRead;
        case tls::Session::Result::Closed:
            return Step::Eof;
        case tls::Session::Result::Failed:
            break;
    }
    fault.tls = s.failure();
    fault.refusal = s.refusal();
    fault.credentials = s.credentials_problem();
    fault.err = fault.tls.empty() ? s.socket_error() : 0;
    return Step::Failed;
}

}  // namespace

Step Stream::tls_handshake(Fault& fault) {
    std::lock_guard<std::mutex> g(tls_mu_);
    return settle_tls(*tls_, tls_->handshake(), fault);
}

Step Stream::read_some(char* buf, std::size_t len, std::size_t& got, Fault& fault) {
    got = 0;
    if (tls_) {
        std::lock_guard<std::mutex> g(tls_mu_);
        return settle_tls(*tls_, tls_->read(buf, len, got), fault);
    }
    while (true) {
        ssize_t r = ::recv(fd_, buf, len, MSG_DONTWAIT);
        if (r > 0) {
            got = static_cast<std::size_t>(r);
            return Step::Done;
        }
        if (r == 0) return Step::Eof;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::WaitRead;
        fault.err = errno;
        return Step::Failed;
    }
}

Step Stream::write_some(const iovec* pieces, int count, std::size_t& sent, Fault& fault) {
    sent = 0;
    if (tls_) {
        std::lock_guard<std::mutex> g(tls_mu_);
        return settle_tls(*tls_, tls_->write(pieces[0].iov_base, pieces[0].iov_len, sent), fault);
    }
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
    while (true) {
        ssize_t r = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r >= 0) {
            sent = static_cast<std::size_t>(r);
            return Step::Done;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Step::WaitWrite;
        fault.err = errno;
        return Step::Failed;
    }
}

Step Stream::fill_to(std::size_t need, bool& heard, Fault& fault) {
    while (buffered() < need) {
        std::size_t len = 0;
        char* at = room(len);
        std::size_t got = 0;
        const Step s = read_some(at, len, got, fault);
        if (s != Step::Done) return s;
        heard = true;
        filled(got);
    }
    return Step::Done;
}

char* Stream::room(std::size_t& len) noexcept {
    if (pos_ > 0) {
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    len = kReadAhead - end_;
    return buf_.get() + end_;
}

bool Stream::peer_vanished() const noexcept {
#ifdef TCP_INFO
    if (!endpoint_.tcp) return false;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) < 0) return false;
    // Acknowledgements, keepalive answers and answers to zero window probes all count: a live
    // peer never stays silent this long while we have something outstanding.
    const bool silent = info.tcpi_last_ack_recv >= static_cast<std::uint32_t>(kDeadPeerSeconds) * 1000;
    if (!silent) return false;
    if (info.tcpi_unacked > 0) return true;
    // Unsent data behind a closed window, whose probes go unanswered: a live peer answers
    // each one, which sets the count back to 0, so two in a row are a dead peer's.
    int queued = 0;
    return info.tcpi_probes >= 2 && ::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0;
#else
    return false;
#endif
}

bool Stream::peer_hung_up() const noexcept {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

bool Stream::readable_soon() const noexcept {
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

void Stream::shut_down() noexcept { ::shutdown(fd_, SHUT_RDWR); }

// ---- the one wait loop -----------------------------------------------------------------

Wake wait_for(pollfd* fds, nfds_t count, const WaitRules& rules, int& err) {
    err = 0;
    auto signalled = [&] { return rules.interruptible && rules.nogil && rules.nogil->signalled(); };
    // A signal that came while this thread was busy has interrupted no call of ours.
    if (signalled()) return Wake::Interrupted;
    while (true) {
        int timeout = kCheckMs;
        if (rules.deadline != Clock::time_point::max()) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(rules.deadline - Clock::now()).count();
            if (left <= 0) return Wake::Deadline;
            timeout = static_cast<int>(std::min<long long>(left, kCheckMs));
        }
        int r = ::poll(fds, count, timeout);
        if (r > 0) return Wake::Ready;
        if (r < 0 && errno != EINTR) {
            err = errno;
            return Wake::Failed;
        }
        // Interrupted, or a signal that came between two polls.
        if (signalled()) return Wake::Interrupted;
        if (r < 0) continue;
        if (rules.check) {
            if (int e = rules.check()) {
                err = e;
                return Wake::Failed;
            }
        }
    }
}

}  // namespace tandril::connect
