#include "connect/stray.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "connect/channel.hpp"

namespace tandril::connect {

namespace {

// An authenticating peer sends its HELLO as soon as it has connected.
constexpr double kFirstBytesSeconds = 3.0;
// Strays reported one line each before they are only counted.
constexpr int kReportedOneByOne = 5;
constexpr auto kCountInterval = std::chrono::seconds(60);

struct StrayRecord {
    std::mutex mu;
    int reported = 0;
    std::uint64_t unreported = 0;
    std::string last;  // the latest unreported one, said in the count's line
    Clock::time_point counted_at{};
};

StrayRecord& strays() {
    static StrayRecord* record = new StrayRecord();  // daemon threads may report while the process exits
    return *record;
}

std::string stray_line(const std::string& peer, const Failure& failure) {
    std::string why = failure.what;
    if (!failure.hint.empty()) why += ". " + failure.hint;
    return "refused a connection from " + peer + ": " + why;
}

void say(Unlocked& nogil, const std::string& line) {
    nogil.locked([&] { nogil.embedding().report("tandril: " + line); });
}

std::string unreported_line(std::uint64_t count, const std::string& last) {
    return "refused " + std::to_string(count) + " more connection" + (count == 1 ? "" : "s") +
           " without a line each; the latest: " + last;
}

}  // namespace

void report_stray(Unlocked& nogil, const std::string& peer, const Failure& failure) {
    StrayRecord& r = strays();
    std::string line;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        const auto now = Clock::now();
        if (r.reported < kReportedOneByOne) {
            ++r.reported;
            r.counted_at = now;
            line = stray_line(peer, failure);
        } else {
            ++r.unreported;
            r.last = stray_line(peer, failure);
            if (now - r.counted_at >= kCountInterval) {
                line = unreported_line(r.unreported, r.last);
                r.unreported = 0;
                r.counted_at = now;
            }
        }
    }
    if (!line.empty()) say(nogil, line);
}

void report_strays_left(Unlocked& nogil) {
    StrayRecord& r = strays();
    std::string line;
    {
        std::lock_guard<std::mutex> lk(r.mu);
        if (r.unreported == 0) return;
        line = unreported_line(r.unreported, r.last);
        r.unreported = 0;
        r.counted_at = Clock::now();
    }
    say(nogil, line);
}

// ---- the opening over a listener -------------------------------------------------------------

struct Acceptor::Candidate {
    std::unique_ptr<Stream> stream;
    std::unique_ptr<Opening> opening;
    Clock::time_point since;
    Clock::time_point first_bytes_by;  // max when the opening has no such deadline
    Clock::time_point done_by;
    short events = 0;
    bool fresh = true;  // not advanced yet
};

Acceptor::Acceptor(std::unique_ptr<Stream> given, std::function<bool()> owner_closed, int listener_fd,
                   FileId listener, tls::Credentials::Kind kind, std::shared_ptr<tls::Context> context)
    : owner_closed_(std::move(owner_closed)), listener_fd_(listener_fd), listener_(listener), kind_(kind),
      context_(std::move(context)) {
    candidates_.reserve(kPlaces);
    given_ = std::move(given);
}

Acceptor::~Acceptor() = default;

void Acceptor::admit(Unlocked& nogil, std::unique_ptr<Stream> stream) {
    int err = 0;
    if (!stream->endpoint_known() && !stream->inspect(err)) {
        // Connected and reset (a port scanner's RST) before this end looked at it.
        report_stray(nogil, "an unknown peer",
                     {"the connection was reset before it could be opened (" + errno_text(err) + ")", "", true});
        return;
    }
    if (candidates_.size() >= kPlaces) {
        // Every place is taken: the oldest connection that has sent nothing yet gives way.
        auto silent = std::find_if(candidates_.begin(), candidates_.end(),
                                   [](const std::unique_ptr<Candidate>& c) { return !c->opening->heard(); });
        if (silent == candidates_.end()) {
            report_stray(nogil, stream->endpoint().peer,
                         {"all " + std::to_string(kPlaces) + " places for connections being opened are taken", "",
                          true});
            return;
        }
        drop(nogil, static_cast<std::size_t>(silent - candidates_.begin()),
             {"it sent nothing while newer connections waited for its place", "", true});
    }
    auto c = std::make_unique<Candidate>();
    c->since = Clock::now();
    const bool authenticates = kind_ != tls::Credentials::Kind::None;
    c->first_bytes_by = authenticates ? deadline_after(std::min(kFirstBytesSeconds, handshake_timeout()))
                                      : Clock::time_point::max();
    // Without authentication, a connection that has not sent a byte may wait for its first
    // request as long as its place is not wanted.
    c->done_by = authenticates ? deadline_after(handshake_timeout()) : Clock::time_point::max();
    c->opening = std::make_unique<Opening>(*stream, wire::Role::Server, kind_, context_, true);
    c->stream = std::move(stream);
    candidates_.push_back(std::move(c));
}

bool Acceptor::accept_all(Unlocked& nogil, int& err) {
    while (true) {
        // The listener is the caller's and may be blocking: accept only what is queued.
        pollfd queued{listener_fd_, POLLIN, 0};
        if (::poll(&queued, 1, 0) <= 0) return true;
        int fd = ::accept4(listener_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            admit(nogil, std::make_unique<Stream>(fd, true));
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        // Out of descriptors or memory for now: the connections wait in the listener's queue.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) return true;
        err = errno;
        return false;
    }
}

void Acceptor::drop(Unlocked& nogil, std::size_t index, const Failure& failure) {
    std::unique_ptr<Candidate> c = std::move(candidates_[index]);
    candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(index));
    report_stray(nogil, c->stream->endpoint().peer, failure);
    if (usable(*c->stream)) c->stream->shut_down();
}

Acceptor::Result Acceptor::run(Unlocked& nogil, std::unique_ptr<Stream>& winner, std::string& why) {
    if (given_) admit(nogil, std::move(given_));
    std::vector<pollfd> fds;
    while (true) {
        // Advance every connection that can go on; the first open one is served.
        const auto now = Clock::now();
        for (std::size_t i = 0; i < candidates_.size();) {
            Candidate& c = *candidates_[i];
            if (!usable(*c.stream)) {
                why = kClosedUnderUs;
                return Result::Broken;
            }
            const bool ready = c.fresh || c.events == 0;
            if (ready) {
                c.fresh = false;
                const Opening::Status status = c.opening->advance(c.events);
                if (status == Opening::Status::Open) {
                    winner = std::move(c.stream);
                    candidates_.erase(candidates_.begin() + static_cast<std::ptrdiff_t>(i));
                    // The others close: none of them had shown a coordinator yet. One that
                    // did (a second coordinator, racing) hears why where it still can.
                    for (const auto& loser : candidates_) {
                        if (loser->opening->heard() && usable(*loser->stream)) loser->opening->turn_away();
                    }
                    candidates_.clear();
                    report_strays_left(nogil);
                    return Result::Open;
                }
                if (status == Opening::Status::Failed) {
                    drop(nogil, i, c.opening->failure());
                    continue;
                }
            }
            if (c.opening->heard() && c.done_by == Clock::time_point::max()) {
                // Once it has said something, the rest of its opening has a deadline too.
                c.done_by = deadline_after(handshake_timeout());
            }
            if (!c.opening->heard() && now >= c.first_bytes_by) {
                drop(nogil, i, c.opening->timed_out(std::min(kFirstBytesSeconds, handshake_timeout())));
                continue;
            }
            if (now >= c.done_by) {
                drop(nogil, i, c.opening->timed_out(handshake_timeout()));
                continue;
            }
            ++i;
        }

        fds.clear();
        Clock::time_point deadline = Clock::time_point::max();
        const bool listening = candidates_.size() < kPlaces ||
                               std::any_of(candidates_.begin(), candidates_.end(),
                                           [](const std::unique_ptr<Candidate>& c) { return !c->opening->heard(); });
        if (listening) fds.push_back({listener_fd_, POLLIN, 0});
        for (const auto& c : candidates_) {
            fds.push_back({c->stream->fd(), c->events, 0});
            deadline = std::min({deadline, c->opening->heard() ? Clock::time_point::max() : c->first_bytes_by,
                                 c->done_by});
        }
        WaitRules rules{&nogil, true, deadline, [&] {
                            if (owner_closed_()) return EBADF;
                            return listener_.named_by(listener_fd_) ? 0 : EBADF;
                        }};
        int err = 0;
        const Wake wake = wait_for(fds.data(), fds.size(), rules, err);
        if (wake == Wake::Interrupted) {
            why = "the opening of the connection was interrupted by a signal";
            return Result::Interrupted;
        }
        if (wake == Wake::Failed) {
            if (err == EBADF && owner_closed_()) {
                why = kClosedUnderUs;
            } else if (err == EBADF) {
                why = "the listening socket was closed while the server waited for its coordinator";
            } else {
                why = "waiting for the coordinator failed: " + errno_text(err);
            }
            return Result::Broken;
        }
        if (wake != Wake::Ready) continue;  // a deadline: the loop above drops who missed it
        std::size_t first = 0;
        if (listening) {
            first = 1;
            if (fds[0].revents & (POLLERR | POLLNVAL)) {
                why = "the listening socket failed while the server waited for its coordinator";
                return Result::Broken;
            }
        }
        // Mark who can go on before the listener adds more.
        for (std::size_t i = first; i < fds.size(); ++i) {
            if (fds[i].revents) candidates_[i - first]->events = 0;
        }
        if (listening && (fds[0].revents & POLLIN) && !accept_all(nogil, err)) {
            why = "the listening socket failed while the server waited for its coordinator (" + errno_text(err) + ")";
            return Result::Broken;
        }
    }
}

}  // namespace tandril::connect
