/*
 * Carries request, reply and dropped frames over one stream socket, in plain form or through TLS,
 * for a process that both asks and serves. The connection moves from Fresh through Opening to
 * Unconfirmed or Open, and ends in Broken, which keeps the first reason given; mu_ guards this
 * state together with the pending reply slots and the queue of incoming requests. No thread is set
 * aside for reading: whichever waiting thread finds the reader role free reads one frame, files it
 * into a slot or the queue, and notifies cv_ so that each waiter checks its condition again.
 * Writers take write_mu_ so that frames never interleave. Callers claim() a role before
 * establish(), open_request() before sending the request, and close_request() after its reply,
 * which frees whatever the slot still holds.
 */
#include "connect/channel.hpp"

#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "connect/stray.hpp"

namespace tandril::connect {

// The reason a channel breaks with whenever the descriptor number no longer names the socket
// recorded at open(); open_with_listener() compares against it so that this case is not counted as
// a refusal.
const char kClosedUnderUs[] =
    "the socket was closed while the channel still used it (keep it open until the "
    "connection is done with)";

namespace {

// The largest payload a frame header may announce, 16 GiB by default (16 << 30 bytes);
// read_frame() passes the current value to decode_header(), so a change applies to headers decoded
// after it, and relaxed order suffices because nothing else is published with it.
std::atomic<std::uint64_t> g_frame_limit{std::uint64_t{16} << 30};
constexpr std::uint32_t kDefaultSpinWait = 100;
// Microseconds, 100 by default; this file only stores and loads it, with relaxed order.
std::atomic<std::uint32_t> g_spin_wait{kDefaultSpinWait};

// The kernel moves at most about 2 GiB per call; asking for less keeps the counts small.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
// Signal handlers run only when the main thread takes the GIL, so the main thread, when it
// sleeps on the condition variable, looks up this often; otherwise Ctrl-C could not end a
// get().
constexpr auto kSignalCheck = std::chrono::milliseconds(200);
// TLS hands the socket one 16 KiB record per send; while a large frame goes out, the
// socket is corked so that the kernel packs those records into full-size segments
// (measured here: about 8% more throughput on loopback, and less CPU on both ends).
// Uncorking pushes out whatever is left, so the frame's tail never waits.
constexpr std::size_t kCorkedFrame = 256 * 1024;
// Size of the buffer in write_all() that carries the header and the start of the payload over TLS,
// so that a frame of at most this many bytes in all leaves in one write_some().
constexpr std::size_t kRecord = 16 * 1024;

// Progress text for messages, e.g. n_of(3, 10) gives "3 of 10".
std::string n_of(std::uint64_t done, std::uint64_t total) {
    return std::to_string(done) + " of " + std::to_string(total);
}

// Corks the socket for one scope and uncorks it on every way out of write_all(), early returns
// included; on_ records whether corking succeeded, so the destructor undoes only what was done.
class TcpCork {
public:
    // Because of the &&, set(1) is called only when corking is wanted; fd_ is declared before on_,
    // so it is already set when set() uses it.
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

// A frame's bytes as pieces, taken from the front as they leave.
class Pieces {
public:
    // Copies the caller's iovecs and drops the empty ones, so that empty() is true exactly when no
    // byte is left and advance() never stops on a zero-length piece; the caller's array is never
    // changed.
    Pieces(const iovec* pieces, int count) {
        for (int i = 0; i < count; ++i) {
            if (pieces[i].iov_len) list_.push_back(pieces[i]);
        }
    }
    bool empty() const noexcept { return next_ == list_.size(); }
    const iovec* front() const noexcept { return list_.data() + next_; }
    // A single write is never handed more than IOV_MAX pieces; the remaining ones go out in later
    // rounds.
    int count() const noexcept { return static_cast<int>(std::min<std::size_t>(list_.size() - next_, IOV_MAX)); }
    // Moves past n sent bytes across pieces: with pieces of 10 and 5 bytes, advance(12) empties
    // the first (next_ becomes 1) and leaves 3 bytes of the second, starting 2 bytes in; n beyond
    // what is left stops at the list's end.
    void advance(std::size_t n) noexcept {
        while (n > 0 && next_ < list_.size()) {
            iovec& v = list_[next_];
            std::size_t take = std::min(n, v.iov_len);
            v.iov_base = static_cast<char*>(v.iov_base) + take;
            v.iov_len -= take;
            n -= take;
            if (v.iov_len == 0) ++next_;
        }
    }
    // Copies up to `n` bytes from the front into `out` and advances past them.
    std::size_t take(char* out, std::size_t n) noexcept {
        // Used by write_all() to pack the header and the payload's start into one buffer: with a
        // 24-byte header piece and a 100-byte payload, take(out, 16384) copies all 124 bytes and
        // leaves the list empty.
        std::size_t done = 0;
        while (done < n && !empty()) {
            const iovec& v = list_[next_];
            std::size_t m = std::min(n - done, v.iov_len);
            std::memcpy(out + done, v.iov_base, m);
            done += m;
            advance(m);
        }
        return done;
    }

private:
    std::vector<iovec> list_;
    std::size_t next_ = 0;
};

}  // namespace

// The setter and getter pairs below use relaxed atomics: each value is read on its own, with no
// ordering against other memory.
std::uint64_t frame_limit() noexcept { return g_frame_limit.load(std::memory_order_relaxed); }
void set_frame_limit(std::uint64_t nbytes) noexcept { g_frame_limit.store(nbytes, std::memory_order_relaxed); }
std::uint32_t spin_wait() noexcept { return g_spin_wait.load(std::memory_order_relaxed); }
void set_spin_wait(std::uint32_t microseconds) noexcept {
    g_spin_wait.store(microseconds, std::memory_order_relaxed);
}

// ---- the connection and its state --------------------------------------------------------

std::unique_ptr<Channel> Channel::open(int fd, Embedding& embedding, wire::Role role, std::string& error,
                                       int& err) {
    // err is set to errno only when a system call fails; a socket of the wrong type leaves it 0,
    // with the reason in error alone.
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
    // The identity of the file behind fd now; owner_closed() later compares it with what the
    // number names, to tell a closed or reused descriptor from the owner's socket.
    const FileId owner = FileId::of(fd);
    if (!owner.known) {
        err = errno;
        error = "the socket's file descriptor cannot be used";
        return nullptr;
    }
    const bool server = role == wire::Role::Server;
    auto stream = std::make_unique<Stream>(fd, false);
    // A server looks again when it opens the connection: a peer that reset it already is a
    // stray like any other, not a reason to refuse building the server.
    if (!stream->inspect(err) && !server) {
        error = "the channel needs a connected socket";
        return nullptr;
    }
    // Cleared so that a server built despite a failed inspect() does not hand that errno to its
    // caller as a failure.
    err = 0;
    return std::unique_ptr<Channel>(new Channel(fd, owner, std::move(stream), embedding));
}

Channel::Channel(int owner_fd, FileId owner, std::unique_ptr<Stream> stream, Embedding& embedding)
    : owner_fd_(owner_fd), owner_(owner), embedding_(embedding), stream_(std::move(stream)),
      peer_(stream_->endpoint().peer) {}

// Frees every buffer the channel still owns: reply payloads and lent buffers of slots never
// closed, and requests received but not handed out by next_request(); a payload returned by
// await_reply() stays in its slot and is freed here or by close_request().
Channel::~Channel() {
    for (auto& entry : pending_) {
        if (entry.second.payload) embedding_.free_payload(entry.second.payload);
        if (entry.second.lent.handle) embedding_.free_payload(entry.second.lent.handle);
    }
    for (Incoming& in : requests_) embedding_.free_payload(in.payload);
}

// Every caller holds mu_. Broken is final and entered once, Fresh is never re-entered, and every
// change wakes all waiters, which then test their own conditions again.
void Channel::enter(State next) {
    switch (next) {
        case State::Opening:
        case State::Unconfirmed:
        case State::Open:
            state_ = next;
            break;
        case State::Broken:
            if (state_ == State::Broken) return;
            state_ = next;
            // Never a number that its owner has closed and that may now be another's.
            if (stream_ && (stream_->owned() || !owner_closed())) stream_->shut_down();
            break;
        case State::Fresh:
            return;  // nothing goes back to Fresh
    }
    cv_.notify_all();
}

// Only the first failure is kept: later calls, which often report a consequence of the first,
// change neither the reason nor refused_.
void Channel::fail_locked(std::string reason, bool refused) {
    if (state_ == State::Broken) return;
    broken_ = std::move(reason);
    refused_ = refused;
    enter(State::Broken);
}

void Channel::fail(std::string reason, bool refused) {
    std::lock_guard<std::mutex> lk(mu_);
    fail_locked(std::move(reason), refused);
}

std::string Channel::broken_reason() {
    std::lock_guard<std::mutex> lk(mu_);
    return broken_;
}

bool Channel::refused() {
    std::lock_guard<std::mutex> lk(mu_);
    return refused_;
}

bool Channel::owner_closed() const noexcept { return !owner_.named_by(owner_fd_); }

// 0 while the connection looks usable; EBADF and ETIMEDOUT are chosen so that describe() turns
// them into the closed-descriptor and silent-peer texts. It serves as the check run during waits
// in receive() and write_all(), and in read_arrived().
int Channel::connection_check() const noexcept {
    if (owner_closed()) return EBADF;
    if (stream_ && stream_->peer_vanished()) return ETIMEDOUT;
    return 0;
}

std::string Channel::peer() {
    std::lock_guard<std::mutex> lk(mu_);
    return peer_;
}

// Raised in open_with_listener() when the accepted connection comes from another peer address than
// the one known before, so callers can tell that the peer changed.
std::uint64_t Channel::generation() {
    std::lock_guard<std::mutex> lk(mu_);
    return generation_;
}

// Only the first call counts; later ones are ignored, so the role and credentials that establish()
// reads without mu_ are fixed before the opening starts.
void Channel::claim(wire::Role role, tls::Credentials credentials) {
    std::lock_guard<std::mutex> lk(mu_);
    if (claimed_) return;
    claimed_ = true;
    role_ = role;
    credentials_ = std::move(credentials);
}

// Once set, read_frame() no longer caps the number and bytes of queued requests.
void Channel::serve() {
    std::lock_guard<std::mutex> lk(mu_);
    serving_ = true;
}

// When the listener's descriptor cannot be identified nothing is recorded, and establish() later
// opens the connection alone.
void Channel::accepted_on(int listener_fd) {
    FileId id = FileId::of(listener_fd);
    if (!id.known) return;
    std::lock_guard<std::mutex> lk(mu_);
    listener_fd_ = listener_fd;
    listener_ = id;
}


// ---- opening -----------------------------------------------------------------------------

Channel::Outcome Channel::establish(std::string& why) {
    // Only the thread that moves the channel from Fresh to Opening runs the handshake; any other
    // caller waits in await_open() for its outcome.
    bool with_listener = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        switch (state_) {
            case State::Open:
            case State::Unconfirmed:
                return Outcome::Done;
            case State::Broken:
                why = broken_;
                // Misconfigured is kept apart from Broken so that callers can tell settings that
                // can never work from a lost connection.
                return misconfigured_ ? Outcome::Misconfigured : Outcome::Broken;
            case State::Opening:
                break;
            case State::Fresh:
                enter(State::Opening);
                // Holding the reader role keeps other threads' waits off the socket meanwhile.
                reader_active_ = true;
                // Decided together with the state change, so that the choice does not depend on an
                // accepted_on() call that comes during the handshake.
                with_listener = role_ == wire::Role::Server && listener_.known;
                // Leaving the block releases mu_ before the handshake, which blocks on the socket.
                goto mine;
        }
    }
    return await_open(why);

mine:
    // Settles the outcome however the opening ends, a Python exception or a forced unwind
    // included, so that no other thread is left waiting for an opening that nobody finishes.
    struct Settle {
        Channel& c;
        ~Settle() {
            std::lock_guard<std::mutex> lk(c.mu_);
            if (c.state_ == State::Opening) {
                c.fail_locked("the opening of the connection ended early (interrupted by a signal, or failed "
                              "in this process)");
            }
            c.reader_active_ = false;
            c.cv_.notify_all();
        }
    } settle{*this};
    Unlocked nogil(embedding_);
    std::shared_ptr<tls::Context> context;
    if (credentials_.kind != tls::Credentials::Kind::None) {
        // Settings that cannot work fail here, before the peer is involved. The key's
        // derivation runs once per process, normally before any connection is made.
        std::string error;
        context = tls::context_for(credentials_, error);
        if (!context) {
            // misconfigured_ is set under the same lock as the break, so a thread woken in
            // await_open() reports Misconfigured and not Broken.
            std::lock_guard<std::mutex> lk(mu_);
            misconfigured_ = true;
            fail_locked(error);
            why = broken_;
            return Outcome::Misconfigured;
        }
    }
    Outcome o = with_listener ? open_with_listener(nogil, std::move(context), why)
                              : open_alone(nogil, std::move(context));
    // Only a Broken outcome fills why; an interruption leaves it unchanged.
    if (o == Outcome::Broken) why = broken_reason();
    return o;
}

// No deadline: the thread that opens ends Opening in every case through Settle. While the state is
// Opening nobody may read, so this thread only sleeps on cv_, looking for signals now and then
// when it is the main thread.
Channel::Outcome Channel::await_open(std::string& why) {
    Outcome o = wait([&] { return state_ != State::Opening; }, Clock::time_point::max());
    if (o == Outcome::Interrupted) return o;
    std::lock_guard<std::mutex> lk(mu_);
    if (state_ != State::Broken) return Outcome::Done;
    why = broken_;
    return misconfigured_ ? Outcome::Misconfigured : Outcome::Broken;
}

// Drives the Opening state machine: each advance() either finishes, fails, or names the poll
// events it needs next, and the loop waits for those until the handshake deadline.
Channel::Outcome Channel::open_alone(Unlocked& nogil, std::shared_ptr<tls::Context> context) {
    Stream& s = *stream_;
    int err = 0;
    if (!s.endpoint_known()) {
        if (!s.inspect(err)) {
            fail("the connection ended before it was opened (" + errno_text(err) + ")", true);
            return Outcome::Broken;
        }
        std::lock_guard<std::mutex> lk(mu_);
        peer_ = s.endpoint().peer;
    }
    const tls::Credentials::Kind kind = credentials_.kind;
    Opening opening(s, role_, kind, std::move(context), false);
    const double timeout = handshake_timeout();
    const Clock::time_point deadline = deadline_after(timeout);
    while (true) {
        if (owner_closed()) {
            fail(kClosedUnderUs);
            return Outcome::Broken;
        }
        short events = 0;
        const Opening::Status status = opening.advance(events);
        if (status == Opening::Status::Open) {
            std::lock_guard<std::mutex> lk(mu_);
            // Without a key, a requester's opening ends before it hears from the peer; its READY
            // frame, read in read_handshake_frame_late(), confirms the connection, and
            // read_frame() breaks the channel if READY has not come by ready_deadline_, which is
            // this same handshake deadline.
            if (kind == tls::Credentials::Kind::None && role_ == wire::Role::Requester) {
                ready_deadline_ = deadline;
                enter(State::Unconfirmed);
            } else {
                enter(State::Open);
            }
            return Outcome::Done;
        }
        if (status == Opening::Status::Failed) {
            fail(opening.failure().text(), true);
            return Outcome::Broken;
        }
        pollfd p{s.fd(), events, 0};
        // The check returns EBADF once the owner closed the descriptor, which ends the wait as
        // Failed with that error.
        WaitRules rules{&nogil, true, deadline, [this] { return owner_closed() ? EBADF : 0; }};
        switch (wait_for(&p, 1, rules, err)) {
            case Wake::Ready:
                continue;
            case Wake::Interrupted:
                // A half-done handshake cannot be resumed, so the channel breaks as well; Settle
                // then finds Broken and keeps this reason.
                fail("the opening of the connection was interrupted by a signal");
                return Outcome::Interrupted;
            case Wake::Deadline:
                fail(opening.timed_out(timeout).text(), true);
                return Outcome::Broken;
            case Wake::Failed:
                // A closed descriptor is not counted as a refusal; every other wait failure is.
                fail(err == EBADF ? std::string(kClosedUnderUs) : "waiting for the handshake failed: " + errno_text(err),
                     err != EBADF);
                return Outcome::Broken;
        }
    }
}

Channel::Outcome Channel::open_with_listener(Unlocked& nogil, std::shared_ptr<tls::Context> context,
                                             std::string& why) {
    // stream_ is moved into the Acceptor; after a failure, enter(Broken) tests stream_ before
    // shutting it down.
    Acceptor acceptor(std::move(stream_), [this] { return owner_closed(); }, listener_fd_, listener_, credentials_.kind,
                      std::move(context));
    std::unique_ptr<Stream> winner;
    const Acceptor::Result r = acceptor.run(nogil, winner, why);
    std::lock_guard<std::mutex> lk(mu_);
    if (r == Acceptor::Result::Open) {
        stream_ = std::move(winner);
        // The generation counts changes of peer: a new address raises it, the same address keeps
        // it.
        if (stream_->endpoint().peer != peer_) {
            peer_ = stream_->endpoint().peer;
            ++generation_;
        }
        enter(State::Open);
        return Outcome::Done;
    }
    // A refusal only when the Acceptor reports Broken for a reason other than the closed
    // descriptor.
    fail_locked(why, r == Acceptor::Result::Broken && why != kClosedUnderUs);
    return r == Acceptor::Result::Interrupted ? Outcome::Interrupted : Outcome::Broken;
}

// ---- waiting and the reader role -------------------------------------------------------

template <typename Ready>
Channel::Outcome Channel::wait(Ready ready, Clock::time_point until) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Fast path: a condition already true returns Done without building Unlocked.
        if (ready()) return Outcome::Done;
    }
    Unlocked nogil(embedding_);
    return wait_released(nogil, ready, until);
}

template <typename Ready>
Channel::Outcome Channel::wait_released(Unlocked& nogil, Ready ready, Clock::time_point until) {
    // The condition is always evaluated with mu_ held. Each round either returns Late at the
    // deadline, reads one frame as the reader when the role is free and the connection is
    // readable, or sleeps on cv_ until a reader or a state change notifies.
    std::unique_lock<std::mutex> lk(mu_);
    while (!ready()) {
        if (Clock::now() >= until) return Outcome::Late;
        // Nothing more can be read once the connection broke, or before it is open.
        const bool readable = state_ == State::Open || state_ == State::Unconfirmed;
        if (!reader_active_ && readable) {
            reader_active_ = true;
            lk.unlock();
            Io io;
            {
                // read_frame() runs without mu_, so other threads can queue requests, close slots
                // or break the channel meanwhile; an outcome other than an interruption just leads
                // to another test, since a failure has already broken the channel and a lateness
                // ends at the deadline check.
                ReaderRole role{*this};
                io = read_frame(nogil, until);
            }
            lk.lock();
            if (io == Io::Interrupted) return Outcome::Interrupted;
            continue;
        }
        // The main thread looks for signals now and then: their handlers run only there.
        const auto wake = embedding_.is_main_thread() ? std::min(until, Clock::now() + kSignalCheck) : until;
        if (wake == Clock::time_point::max()) {
            cv_.wait(lk);
        } else if (cv_.wait_until(lk, wake) == std::cv_status::timeout && embedding_.is_main_thread()) {
            // mu_ is not held while signalled() runs.
            lk.unlock();
            bool interrupted = nogil.signalled();
            lk.lock();
            if (interrupted) return Outcome::Interrupted;
        }
    }
    return Outcome::Done;
}

bool Channel::reply_settled(std::uint64_t id) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = pending_.find(id);
    // A slot already closed counts as settled, as does a broken connection.
    return it == pending_.end() || it->second.state != Slot::State::Waiting || state_ == State::Broken;
}

int Channel::idle_fd() {
    std::lock_guard<std::mutex> lk(mu_);
    const bool readable = state_ == State::Open || state_ == State::Unconfirmed;
    // A descriptor to poll only when the connection is readable and no thread holds the reader
    // role; -1 otherwise, so an outside poller never races the reader.
    return readable && !reader_active_ ? stream_->fd() : -1;
}

// Reads what has arrived without waiting for new data: if another thread reads, or the connection
// is not readable, it returns Done at once. It reads one frame when the socket polls readable,
// then every whole header already in the read-ahead buffer; a frame whose header has begun is read
// to its end, waiting if needed.
Channel::Outcome Channel::read_arrived(Unlocked& nogil, bool checks) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        const bool readable = state_ == State::Open || state_ == State::Unconfirmed;
        if (!readable || reader_active_) return Outcome::Done;
        reader_active_ = true;
    }
    ReaderRole role{*this};
    if (checks) {
        if (int e = connection_check()) {
            Fault fault;
            fault.err = e;
            fail(describe(fault, false));
            return Outcome::Broken;
        }
    }
    Stream& s = *stream_;
    bool first = true;
    // Whole frames read ahead are taken too: no readiness of the socket would announce them.
    while (s.buffered() >= wire::kHeaderSize || first) {
        if (s.buffered() < wire::kHeaderSize) {
            pollfd p{s.fd(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0) break;
        }
        first = false;
        const Io io = read_frame(nogil, Clock::time_point::max());
        if (io == Io::Interrupted) return Outcome::Interrupted;
        if (io != Io::Ok) break;
    }
    return Outcome::Done;
}

// ---- the reader --------------------------------------------------------------------------

std::string Channel::describe(const Fault& fault, bool sending) const {
    // A TLS failure carries its own text, which wins over the errno.
    if (!fault.tls.empty()) return fault.tls;
    switch (fault.err) {
        case EBADF:
            return kClosedUnderUs;
        case ECONNRESET:
            return "connection reset by the peer";
        case EPIPE:
            return "connection closed by the peer";
        case ETIMEDOUT:
            return "the peer stopped answering (nothing acknowledged for " + std::to_string(kDeadPeerSeconds) +
                   " s): its host is down or unreachable";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "the peer's host cannot be reached (" + errno_text(fault.err) +
                   "): it is down or the network to it is cut";
        default:
            return std::string(sending ? "sending" : "receiving") + " failed: " + errno_text(fault.err);
    }
}

// Reads into dst until read_some() reports progress, end of stream or failure. A wait asked for is
// done in poll() with the deadline and the connection check; a read may also ask to wait for
// writability, as TLS sometimes needs.
Channel::Io Channel::receive(Unlocked& nogil, char* dst, std::size_t len, std::size_t& got, Fault& fault,
                             Clock::time_point deadline) {
    Stream& s = *stream_;
    bool looked = false;
    while (true) {
        if (owner_closed()) {
            fault.err = EBADF;
            return Io::Failed;
        }
        const Step step = s.read_some(dst, len, got, fault);
        if (step == Step::Done) return Io::Ok;
        if (step == Step::Eof) return Io::Eof;
        if (step == Step::Failed) return Io::Failed;
        // A reply, or the next request, often follows within microseconds. A thread that
        // sleeps in poll() then has to be woken, which costs 40-90 us when its CPU went
        // idle; looking a little longer first costs less.
        if (step == Step::WaitRead && !std::exchange(looked, true)) {
            // readable_soon() is tried at most once per call, on the first wait for input.
            if (s.readable_soon()) continue;
        }
        pollfd p{s.fd(), static_cast<short>(step == Step::WaitRead ? POLLIN : POLLOUT), 0};
        WaitRules rules{&nogil, true, deadline, [this] { return connection_check(); }};
        int err = 0;
        switch (wait_for(&p, 1, rules, err)) {
            case Wake::Ready:
                continue;
            case Wake::Interrupted:
                return Io::Interrupted;
            case Wake::Deadline:
                return Io::Late;
            case Wake::Failed:
                fault.err = err;
                return Io::Failed;
        }
    }
}

// Bytes read before a failure stay buffered, so a later call resumes where this one stopped.
Channel::Io Channel::fill(Unlocked& nogil, std::size_t need, Clock::time_point deadline, Fault& fault) {
    Stream& s = *stream_;
    // Every read goes through receive(), which first looks whether the number is still the
    // owner's socket.
    while (s.buffered() < need) {
        std::size_t len = 0;
        char* at = s.room(len);
        std::size_t got = 0;
        Io io = receive(nogil, at, len, got, fault, deadline);
        if (io != Io::Ok) return io;
        s.filled(got);
    }
    return Io::Ok;
}

// Reads one frame: the header, with the caller's deadline and, before READY, no later than
// ready_deadline_; then, once the header is accepted, the payload without deadline.
Channel::Io Channel::read_frame(Unlocked& nogil, Clock::time_point until) {
    Stream& s = *stream_;
    Clock::time_point deadline = until;
    bool unconfirmed;
    {
        std::lock_guard<std::mutex> lk(mu_);
        unconfirmed = state_ == State::Unconfirmed;
        if (unconfirmed) deadline = std::min(deadline, ready_deadline_);
    }
    Fault fault;
    Io io = fill(nogil, wire::kHeaderSize, deadline, fault);
    if (io != Io::Ok) {
        // An interruption, or the reader's own deadline, loses nothing: the header's first
        // bytes stay in the read-ahead buffer for the next reader.
        if (io == Io::Late && !(unconfirmed && Clock::now() >= ready_deadline_)) return io;
        if (io == Io::Late) {
            fail("the peer did not confirm the connection within " + seconds_text(handshake_timeout()) +
                     " s: it may serve another coordinator, not listen yet, or not be a tandril participant\n"
                     "No key is set here; tandril.connect.set_handshake_timeout() changes the deadline.");
            return Io::Failed;
        }
        if (io == Io::Eof) {
            fail(s.buffered() == 0 ? std::string("connection closed by the peer")
                                   : "connection closed by the peer in the middle of a frame header (" +
                                         n_of(s.buffered(), wire::kHeaderSize) + " bytes received)");
        } else if (io == Io::Failed) {
            // A refusal only when TLS reported one.
            fail(describe(fault, false), !fault.tls.empty() && fault.refusal);
        }
        return io;
    }
    auto* head = reinterpret_cast<const std::uint8_t*>(s.ahead());
    // Handshake frames after the opening go to their own reader, which knows READY, HELLO and
    // REFUSE.
    if (wire::is_handshake_kind(head[0])) return read_handshake_frame_late(nogil, unconfirmed);
    // The header is checked against the frame limit before any payload buffer exists, so an
    // announced length cannot make this process allocate beyond the limit.
    wire::Decoded d = wire::decode_header({head, wire::kHeaderSize}, frame_limit());
    if (!d.ok()) {
        fail("malformed frame: " + d.error);
        return Io::Failed;
    }
    const wire::Header& h = d.header;
    if (unconfirmed) {
        fail(std::string("protocol error: a ") + wire::kind_name(h.kind) +
             " frame before the peer confirmed the connection with READY");
        return Io::Failed;
    }
    // The header is consumed only once it is accepted; after a rejection the channel is broken
    // anyway.
    s.consume(wire::kHeaderSize);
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
                fail("protocol error: the peer sends requests, but no ReceiverSide serves this connection (" +
                     std::to_string(count + 1) + " requests, " + std::to_string(queued) +
                     " bytes, over the limit of " + std::to_string(kUnservedRequests) + " requests or " +
                     std::to_string(kUnservedBytes) + " bytes kept for a ReceiverSide built later)");
                return Io::Failed;
            }
            return take_payload(nogil, h);
        }
        case wire::Kind::Reply: {
            // A reply must answer an id this process handed out; otherwise the channel breaks.
            if (!known_request(h)) return Io::Failed;
            bool wanted;
            {
                std::lock_guard<std::mutex> lk(mu_);
                auto it = pending_.find(h.request_id);
                wanted = it != pending_.end() && it->second.state == Slot::State::Waiting;
            }
            // A late or repeated reply is read past without making a Python object of it.
            if (!wanted) return read_payload(nogil, nullptr, h.length, h);
            Io io;
            // take_lent() returns false when no lent buffer of the slot fits; the reply then gets
            // a new buffer from the embedding.
            return take_lent(nogil, h, io) ? io : take_payload(nogil, h);
        }
        // No payload is read for this kind; send_dropped() sends it with length 0.
        case wire::Kind::Dropped: {
            if (!known_request(h)) return Io::Failed;
            std::lock_guard<std::mutex> lk(mu_);
            auto it = pending_.find(h.request_id);
            if (it != pending_.end() && it->second.state == Slot::State::Waiting) {
                it->second.state = Slot::State::Dropped;
                cv_.notify_all();
            }
            return Io::Ok;
        }
        default:  // decode_header() passes data frames only
            return Io::Ok;
    }
}

// Handles a handshake frame met after the opening: READY confirms an unconfirmed requester; on a
// connection without TLS, HELLO is answered with a refusal and REFUSE is read for its reason;
// anything else breaks the channel as a protocol error.
Channel::Io Channel::read_handshake_frame_late(Unlocked& nogil, bool unconfirmed) {
    Stream& s = *stream_;
    auto* head = reinterpret_cast<const std::uint8_t*>(s.ahead());
    wire::Decoded d = wire::decode_handshake_header({head, wire::kHeaderSize});
    if (d.ok() && d.header.kind == wire::Kind::Ready && unconfirmed) {
        s.consume(wire::kHeaderSize);
        std::lock_guard<std::mutex> lk(mu_);
        // Tested again under the lock, since another thread may have broken the channel meanwhile.
        if (state_ == State::Unconfirmed) enter(State::Open);
        return Io::Ok;
    }
    // Without authentication, the peer's HELLO or REFUSE says why it will not talk to us.
    if (d.ok() && !s.secured() && d.header.kind == wire::Kind::Hello) {
        std::uint8_t frame[wire::kHeaderSize + 1];
        // A REFUSE header with id 0 and length 1, followed by one byte of refusal code; the cast
        // lets encode_header() write into the first kHeaderSize bytes of the longer array.
        wire::encode_header({wire::Kind::Refuse, 0, 1}, *reinterpret_cast<std::uint8_t(*)[wire::kHeaderSize]>(frame));
        frame[wire::kHeaderSize] = static_cast<std::uint8_t>(wire::Refusal::NoKey);
        iovec piece{frame, sizeof frame};
        std::size_t sent = 0;
        Fault ignored;
        s.write_some(&piece, 1, sent, ignored);  // best effort: the peer may not read any more
        fail("the peer authenticates (with a key or certificates) and this process does not\n" +
                 std::string(kKeyHint),
             true);
        return Io::Failed;
    }
    if (d.ok() && !s.secured() && d.header.kind == wire::Kind::Refuse) {
        Fault fault;
        // The refusal code is the byte after the header; it gets a fresh handshake deadline, since
        // the caller's deadline does not apply here.
        Io io = fill(nogil, wire::kHeaderSize + 1, deadline_after(handshake_timeout()), fault);
        if (io == Io::Interrupted) return io;
        // 0 when the code byte could not be read, because the peer closed or the wait ended first.
        const std::uint8_t code = io == Io::Ok ? static_cast<std::uint8_t>(s.ahead()[wire::kHeaderSize]) : 0;
        fail("connection refused by the peer: " + refused_by_peer(code, role_, credentials_.kind).text(), true);
        return Io::Failed;
    }
    fail(std::string("protocol error: ") +
         (d.ok() ? std::string("a ") + wire::kind_name(d.header.kind) + " frame after the handshake"
                 : "malformed frame: " + d.error));
    return Io::Failed;
}

bool Channel::known_request(const wire::Header& h) {
    std::uint64_t last;
    {
        std::lock_guard<std::mutex> lk(mu_);
        last = last_id_;
    }
    // Example: with last_id_ 5, ids 1 to 5 are accepted, and 0 or 6 break the channel.
    if (h.request_id != 0 && h.request_id <= last) return true;
    fail(std::string("protocol error: a ") + wire::kind_name(h.kind) + " frame for request " +
         std::to_string(h.request_id) + ", which was never sent (the last request sent is " + std::to_string(last) +
         ")");
    return false;
}

// Allocates the buffer through the embedding, fills it from the stream, and hands it to the
// request queue or to the waiting slot; a buffer that finds no taker is freed, so each allocation
// is given back once.
Channel::Io Channel::take_payload(Unlocked& nogil, const wire::Header& h) {
    const bool writable = writable_payloads_.load(std::memory_order_relaxed);
    Embedding::Buffer buffer = nogil.locked([&] { return embedding_.new_payload(h.length, writable); });
    void* obj = buffer.handle;
    if (!obj) {
        fail("cannot allocate " + std::to_string(h.length) + " bytes for the payload of a " +
             wire::kind_name(h.kind) + " frame");
        return Io::Failed;
    }
    Io io = read_payload(nogil, buffer.data, h.length, h);
    if (io != Io::Ok) {
        // The half-filled buffer is freed before the outcome of the failed read is returned.
        nogil.locked([&] { embedding_.free_payload(obj); });
        return io;
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (h.kind == wire::Kind::Request) {
            requests_.push_back({h.request_id, obj, h.length});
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

// Returns false, with io untouched, when the slot has no lent buffer or it is smaller than the
// payload; returns true otherwise, with the outcome in io.
bool Channel::take_lent(Unlocked& nogil, const wire::Header& h, Io& io) {
    // The buffer leaves the slot while it is written, so that a request closed meanwhile
    // cannot free it under the reader; it goes back to the slot, or is freed, afterwards.
    Embedding::Buffer lent;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = pending_.find(h.request_id);
        if (it == pending_.end() || !it->second.lent.handle || it->second.lent_size < h.length) return false;
        lent = std::exchange(it->second.lent, {});
    }
    io = read_payload(nogil, lent.data, h.length, h);
    void* payload = nullptr;
    if (io == Io::Ok) {
        // The filled lent buffer becomes the reply's payload; a failure breaks the channel, and
        // the lent buffer still goes back to its slot.
        payload = nogil.locked([&] { return embedding_.lent_payload(lent.handle, h.length); });
        if (!payload) {
            fail("cannot make the payload of a " + std::string(wire::kind_name(h.kind)) + " frame of " +
                 std::to_string(h.length) + " bytes");
            io = Io::Failed;
        }
    }
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = pending_.find(h.request_id);
        if (it != pending_.end()) {
            // The lent buffer returns to its slot even when it now backs the payload; the slot
            // then owns both handles, and close_request() frees both.
            it->second.lent = lent;
            lent = {};
            if (payload && it->second.state == Slot::State::Waiting) {
                it->second.state = Slot::State::Replied;
                it->second.payload = payload;
                payload = nullptr;
            }
        }
        cv_.notify_all();
    }
    // A slot closed while the payload was read, or one no longer waiting, leaves its buffers here
    // to be freed.
    if (payload || lent.handle)
        nogil.locked([&] {
            if (payload) embedding_.free_payload(payload);
            if (lent.handle) embedding_.free_payload(lent.handle);
        });
    return true;
}

// Takes buffered bytes first, then reads the rest directly into dst in chunks of at most
// kMaxChunk. There is no deadline: stopping inside a payload would leave the stream misaligned, so
// the payload is read to its end or the channel breaks.
Channel::Io Channel::read_payload(Unlocked& nogil, char* dst, std::uint64_t n, const wire::Header& h) {
    Stream& s = *stream_;
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.buffered()));
    if (dst) std::memcpy(dst, s.ahead(), take);
    s.consume(take);
    std::uint64_t done = take;
    while (done < n) {
        std::size_t got = 0;
        Fault fault;
        Io io;
        if (dst) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, kMaxChunk));
            io = receive(nogil, dst + done, want, got, fault, Clock::time_point::max());
        } else {
            // Read past through the read-ahead buffer, which is empty here.
            std::size_t len = 0;
            char* at = s.room(len);
            // Whenever done < n, the copy above consumed every buffered byte, so the buffer is
            // empty; bytes read into its room are never marked filled, and each read overwrites
            // the previous one.
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - done, len));
            io = receive(nogil, at, want, got, fault, Clock::time_point::max());
        }
        if (io == Io::Ok) {
            done += got;
            continue;
        }
        const std::string where = std::string("in the middle of a ") + wire::kind_name(h.kind) + " frame (" +
                                  n_of(done, n) + " payload bytes received)";
        if (io == Io::Eof) {
            fail("connection closed by the peer " + where);
        } else if (io == Io::Failed) {
            fail(describe(fault, false));
        } else {
            fail("reading was interrupted by a signal " + where);
        }
        return io;
    }
    return Io::Ok;
}

// ---- the writer --------------------------------------------------------------------------

Channel::Outcome Channel::write_frame(wire::Kind kind, std::uint64_t id, const iovec* parts, int count,
                                      std::string& why) {
    // The header's length is the sum of the parts, so the header and the bytes sent always agree.
    std::uint8_t header[wire::kHeaderSize];
    std::size_t n = 0;
    for (int i = 0; i < count; ++i) n += parts[i].iov_len;
    wire::encode_header({kind, id, n}, header);
    std::vector<iovec> pieces;
    pieces.reserve(static_cast<std::size_t>(count) + 1);
    pieces.push_back({header, sizeof header});
    pieces.insert(pieces.end(), parts, parts + count);
    Unlocked nogil(embedding_);
    // Frames from several threads never interleave: each one goes out whole under write_mu_.
    std::lock_guard<std::mutex> w(write_mu_);
    return write_all(&nogil, true, pieces.data(), static_cast<int>(pieces.size()), wire::kHeaderSize + n, why);
}

// The outcome is ignored and the frame cannot be interrupted, since a half-sent header would
// garble the stream.
void Channel::send_dropped(std::uint64_t id) {
    std::uint8_t header[wire::kHeaderSize];
    wire::encode_header({wire::Kind::Dropped, id, 0}, header);
    iovec piece{header, sizeof header};
    std::string why;
    if (embedding_.finalizing()) {
        // Other threads may be frozen for good now; never wait for them.
        std::unique_lock<std::mutex> w(write_mu_, std::try_to_lock);
        // If another writer holds write_mu_, the frame is skipped rather than waited for;
        // write_all() gets no Unlocked here.
        if (w.owns_lock()) write_all(nullptr, false, &piece, 1, sizeof header, why);
        return;
    }
    Unlocked nogil(embedding_);
    std::lock_guard<std::mutex> w(write_mu_);
    write_all(&nogil, false, &piece, 1, sizeof header, why);
}

// Refuses unless the connection is Open or Unconfirmed, then writes every piece, waiting on poll()
// whenever the stream asks. Any failure breaks the channel; an interruption breaks it too, unless
// the connection is plain, the call may stop, and no byte has gone out yet.
Channel::Outcome Channel::write_all(Unlocked* nogil, bool interruptible, const iovec* pieces, int count,
                                    std::size_t total, std::string& why) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (state_ == State::Broken) {
            why = broken_;
            return Outcome::Broken;
        }
        if (state_ != State::Open && state_ != State::Unconfirmed) {
            why = "the connection is not open yet";
            return Outcome::Broken;
        }
    }
    Stream& s = *stream_;
    auto failed = [&](std::string reason) {
        fail(std::move(reason));
        // The first reason stands: this write may only have seen its consequence.
        why = broken_reason();
        return Outcome::Broken;
    };
    auto wait_writable = [&](short events, int& err) {
        pollfd p{s.fd(), events, 0};
        // nogil may be null, as on the finalizing path of send_dropped(); the wait gets it as it
        // is.
        WaitRules rules{nogil, interruptible, Clock::time_point::max(), [this] { return connection_check(); }};
        return wait_for(&p, 1, rules, err);
    };
    Pieces left(pieces, count);
    // Over TLS the header travels in one record with the payload's start, so that a small
    // frame is one record and one send.
    char first[kRecord];
    if (s.secured()) {
        // TLS may keep a record that it has taken but not sent, which no later frame may
        // follow; so it gets the frame only once the socket can take bytes, and a signal
        // that comes after that cuts the frame.
        int err = 0;
        Wake w = wait_writable(POLLOUT, err);
        if (w == Wake::Interrupted) return Outcome::Interrupted;
        if (w != Wake::Ready) return failed(describe(Fault{err, {}, false}, true));
    }
    // Example: a 100-byte payload over TLS fits with its header into first, leaving left empty,
    // and goes out in one write_some(); with a 1 MiB payload, first holds kRecord bytes and the
    // socket is corked, since the total is over 256 KiB.
    std::size_t head_len = s.secured() ? left.take(first, sizeof first) : 0;
    iovec head{first, head_len};
    TcpCork cork(s.fd(), s.secured() && total >= kCorkedFrame);
    std::size_t sent_total = 0;
    while (head.iov_len > 0 || !left.empty()) {
        if (owner_closed()) return failed(kClosedUnderUs);
        // The packed head is always written out before any piece left in the list.
        const iovec* at = head.iov_len > 0 ? &head : left.front();
        const int n = head.iov_len > 0 ? 1 : left.count();
        std::size_t sent = 0;
        Fault fault;
        const Step step = s.write_some(at, n, sent, fault);
        if (step == Step::Done) {
            sent_total += sent;
            if (head.iov_len > 0) {
                head.iov_base = static_cast<char*>(head.iov_base) + sent;
                head.iov_len -= sent;
            } else {
                left.advance(sent);
            }
            continue;
        }
        if (step == Step::WaitRead || step == Step::WaitWrite) {
            int err = 0;
            // Over TLS the frame was committed once the socket took it, so an interruption always
            // cuts the frame and breaks the channel.
            const bool may_stop = interruptible && !s.secured();
            Wake w = wait_writable(step == Step::WaitRead ? POLLIN : POLLOUT, err);
            if (w == Wake::Ready) continue;
            if (w == Wake::Interrupted) {
                if (!may_stop || sent_total > 0) {
                    // Part of a frame cannot be taken back: the stream is garbage after it.
                    fail("sending was interrupted by a signal in the middle of a frame (" + n_of(sent_total, total) +
                         " bytes sent)");
                }
                return Outcome::Interrupted;
            }
            return failed(describe(Fault{err, {}, false}, true));
        }
        if (step == Step::Eof) return failed("connection closed by the peer while this process was sending");
        return failed(describe(fault, true));
    }
    return Outcome::Done;
}

// ---- requests and replies ----------------------------------------------------------------

Channel::Outcome Channel::open_request(std::uint64_t& id, std::string& why, Embedding::Buffer lent,
                                      std::uint64_t lent_size) {
    {
        // Ids come from ++last_id_, so the first is 1 and none repeats; a slot can be opened
        // before the connection is.
        std::lock_guard<std::mutex> lk(mu_);
        if (state_ != State::Broken) {
            id = ++last_id_;
            Slot slot;
            slot.lent = lent;
            slot.lent_size = lent_size;
            pending_.emplace(id, slot);
            return Outcome::Done;
        }
        why = broken_;
    }
    // On a broken channel the lent buffer is freed here, so the channel takes ownership of it in
    // every case.
    if (lent.handle) embedding_.free_payload(lent.handle);
    return Outcome::Broken;
}

// An id that is unknown or already closed does nothing; buffers are freed after mu_ is released.
void Channel::close_request(std::uint64_t id) {
    void* payload = nullptr;
    void* lent = nullptr;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = pending_.find(id);
        if (it != pending_.end()) {
            payload = it->second.payload;
            lent = it->second.lent.handle;
            pending_.erase(it);
        }
    }
    if (payload) embedding_.free_payload(payload);
    if (lent) embedding_.free_payload(lent);
}

Channel::Outcome Channel::await_reply(std::uint64_t id, void*& payload, std::string& why,
                                      Clock::time_point until) {
    // The slot lives until close_request(), which only the request's own handle calls,
    // and the handle is alive while its owner waits here.
    auto ready = [&] {
        // find() is dereferenced without a check: the slot must exist for as long as this wait
        // lasts.
        return pending_.find(id)->second.state != Slot::State::Waiting || state_ == State::Broken;
    };
    Outcome o = wait(ready, until);
    if (o == Outcome::Interrupted || o == Outcome::Late) return o;
    std::lock_guard<std::mutex> lk(mu_);
    Slot& slot = pending_.find(id)->second;
    // The slot is read before the channel's state, so a reply or drop that came before the break
    // is still reported.
    switch (slot.state) {
        case Slot::State::Replied:
            // The payload stays in its slot, to be freed by close_request().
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

// Lets one thread at a time receive, opens the connection if needed, then waits, reading frames
// itself when it can, for the oldest queued request; the caller owns the payload it gets.
Channel::Receive Channel::next_request(std::uint64_t& id, void*& payload, std::string& why) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        if (receiving_) {
            why = "another thread is receiving requests from " + peer_ +
                  " already: one thread at a time may call recv() on a connection";
            return Receive::Busy;
        }
        receiving_ = true;
    }
    struct Receiving {
        Channel& c;
        ~Receiving() {
            std::lock_guard<std::mutex> lk(c.mu_);
            c.receiving_ = false;
        }
    } receiving{*this};
    switch (establish(why)) {
        case Outcome::Done:
            break;
        case Outcome::Interrupted:
            return Receive::Interrupted;
        case Outcome::Misconfigured:
            return Receive::Misconfigured;
        default:
            return Receive::Broken;
    }
    if (wait([&] { return !requests_.empty() || state_ == State::Broken; }, Clock::time_point::max()) ==
        Outcome::Interrupted) {
        return Receive::Interrupted;
    }
    std::lock_guard<std::mutex> lk(mu_);
    // Requests that arrived before the connection broke are still handed out.
    if (!requests_.empty()) {
        id = requests_.front().id;
        payload = requests_.front().payload;
        requests_.pop_front();
        return Receive::Done;
    }
    why = broken_;
    return Receive::Broken;
}

}  // namespace tandril::connect
