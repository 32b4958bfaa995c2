// Who takes part in a round and when it closes; FedBuff's buffer and its dispatching. The
// policies take events (a request sent, a reply, a failure) and the time as arguments and
// never read a clock themselves, so that the network's clock and a simulation's virtual one
// drive the same code. No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

namespace tandril::fed::policy {

inline constexpr double kNever = std::numeric_limits<double>::infinity();

enum class Sampling { Uniform, Poisson };

// Checked where they are made (tandril.fed.Participation); everything here trusts them.
struct Settings {
    double fraction = 1.0;
    std::size_t min_participants = 1;
    double quorum_share = 1.0;    // of the sampled, rounded up; used when quorum_count is 0
    std::size_t quorum_count = 0;
    double deadline = kNever;     // seconds of a phase
    double grace = 0.0;           // seconds after the quorum
    bool drop = false;            // on_failure="drop"
    bool rejoin = true;
    std::uint64_t seed = 0;
    Sampling sampling = Sampling::Uniform;
};

// ceil(share * n) without the rounding of share * n pushing an exact product up: 0.7 of
// 10 is 7.
std::size_t share_of(double share, std::size_t n);

// How many of `connected` participants a round samples: the fraction, at least
// min_participants (Uniform; Poisson samples each with probability `fraction`).
std::size_t sample_size(const Settings& settings, std::size_t connected);

// How many replies close a phase of `sampled` requests: at least 1 unless none was sent,
// at most all of them.
std::size_t quorum_of(const Settings& settings, std::size_t sampled);

// Seeded and reproducible across platforms (no standard library distribution, whose
// algorithms differ between libraries). Each draw has a stream of its own, keyed by the
// seed and the draw's number, so the whole state is that number: a checkpoint keeps it and
// a resumed run draws what the uninterrupted one would have.
class Sampler {
public:
    explicit Sampler(std::uint64_t seed = 0, std::uint64_t draws = 0) : seed_(seed), draws_(draws) {}

    std::uint64_t seed() const { return seed_; }
    std::uint64_t draws() const { return draws_; }

    // `count` of `candidates`, uniformly without replacement; returned ascending.
    std::vector<std::size_t> choose(std::span<const std::size_t> candidates, std::size_t count);
    // Each candidate independently with probability `rate`; ascending.
    std::vector<std::size_t> poisson(std::span<const std::size_t> candidates, double rate);
    // One of `candidates` (not empty), uniformly.
    std::size_t pick(std::span<const std::size_t> candidates);

private:
    struct Stream {
        std::uint64_t state;
        std::uint64_t next();
        std::uint64_t below(std::uint64_t n);  // uniform in [0, n), n > 0
        double unit();                         // uniform in [0, 1)
    };
    Stream stream();

    std::uint64_t seed_;
    std::uint64_t draws_;
};

// One phase of a round (its fit requests, or its evaluate requests): the round closes once
// the quorum has replied and either every sampled participant has answered or `grace`
// seconds have passed since the quorum; the deadline closes it regardless. Short: the
// quorum cannot be met (too many failed, or the deadline came first).
class Phase {
public:
    enum class State { Open, Closed, Short };

    // `sampled`: how many requests went out, at `start`.
    Phase(std::size_t sampled, std::size_t quorum, double grace, double deadline, double start);

    void replied(double now);
    void failed();

    State state(double now) const;
    // When the clock alone can change the state (the grace's end, the deadline); kNever
    // when only a reply or a failure can.
    double wakeup() const;

    std::size_t sampled() const { return sampled_; }
    std::size_t quorum() const { return quorum_; }
    std::size_t replies() const { return replies_; }
    std::size_t failures() const { return failures_; }
    std::size_t waiting() const { return sampled_ - replies_ - failures_; }
    double start() const { return start_; }
    double deadline() const { return deadline_; }

private:
    std::size_t sampled_, quorum_;
    double grace_, deadline_, start_;
    std::size_t replies_ = 0, failures_ = 0;
    double quorum_at_ = kNever;
};

// 1 / sqrt(1 + s): the FedBuff paper's weight of an update s versions old.
double sqrt_staleness(std::uint64_t staleness);

// FedBuff's bookkeeping (Nguyen et al. 2022): `concurrency` requests out at once, each reply
// an update of the version its request carried; updates staler than max_staleness are
// dropped, the others fill a buffer of `buffer_size`, and each full buffer makes the next
// version. A request open longer than the deadline stops counting towards the concurrency
// (another participant is asked in its place); its update still counts when it comes.
// `updates` is how many updates to take in: no more requests go out than can still be used.
class Buffered {
public:
    Buffered(std::uint64_t updates, std::size_t buffer_size, std::size_t concurrency, std::uint64_t max_staleness,
             double deadline, std::uint64_t version);

    // How many requests to send now, to at most `idle` participants.
    std::size_t to_send(std::size_t idle) const;
    void sent(std::uint64_t ticket, double now);

    struct Verdict {
        bool use;
        std::uint64_t staleness;
    };
    // The reply to `ticket`, whose request carried `sent_version`.
    Verdict arrived(std::uint64_t ticket, std::uint64_t sent_version);
    void failed(std::uint64_t ticket);
    // Requests past the deadline stop counting; returns how many did.
    std::size_t expire(double now);
    double wakeup() const;

    bool buffer_full() const { return buffered_ == buffer_size_; }
    std::size_t buffered() const { return buffered_; }
    // The buffer made a version (full, or the last one, partial).
    void flushed();

    std::uint64_t version() const { return version_; }
    bool done() const { return accepted_ == updates_; }
    std::size_t counted() const { return counted_.size(); }

private:
    void release(std::uint64_t ticket);

    std::uint64_t updates_;
    std::size_t buffer_size_, concurrency_;
    std::uint64_t max_staleness_;
    double deadline_;
    std::uint64_t version_;
    std::uint64_t accepted_ = 0;
    std::size_t buffered_ = 0;
    std::unordered_map<std::uint64_t, double> counted_;  // ticket -> sent at
};

// The median of `values` (the mean of the two middle ones for an even count), 0 for none.
double median(std::vector<double> values);

}  // namespace tandril::fed::policy
