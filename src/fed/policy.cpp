/*
 * Sizes, sampling and round-closing rules for the server's participation policy. share_of,
 * sample_size and quorum_of turn the settings' fractions into counts. Sampler gives each call of
 * choose, poisson or pick a stream of its own, derived from the seed and the draw counter, so the
 * counter is its only changing state. Phase and Buffered only count events and compare the times
 * passed in, so the caller decides when to call them. The caller also decides what to do when a
 * phase is Short or when a buffer is full.
 */
#include "fed/policy.hpp"

#include <algorithm>
#include <cmath>

#include "fed/mix.hpp"

namespace tandril::fed::policy {

std::size_t share_of(double share, std::size_t n) {
    const double exact = share * static_cast<double>(n);
    // Shrinking the product by a relative 1e-12 keeps a product that lands just above an integer
    // from rounding up. For example, 0.07 * 100 is 7.000000000000001 as a double, and this gives 7
    // rather than 8.
    return static_cast<std::size_t>(std::ceil(exact * (1.0 - 1e-12)));
}

std::size_t sample_size(const Settings& settings, std::size_t connected) {
    // With fraction 0.1, 25 connected and min_participants 3, the share is ceil(2.5) = 3, giving
    // 3. The result can exceed `connected`, and choose() caps it at the candidates' count.
    return std::max(settings.min_participants, share_of(settings.fraction, connected));
}

std::size_t quorum_of(const Settings& settings, std::size_t sampled) {
    // No requests means a quorum of 0, which Phase treats as reached at its start.
    if (sampled == 0) return 0;
    const std::size_t wanted =
        settings.quorum_count ? settings.quorum_count : share_of(settings.quorum_share, sampled);
    // A quorum_share of 0.5 over 5 sampled gives 3. A quorum_count of 10 over 4 sampled is clamped
    // to 4.
    return std::clamp<std::size_t>(wanted, 1, sampled);
}

// ---- sampling ---------------------------------------------------------------------------

// Each output the mix of a counter.
std::uint64_t Sampler::Stream::next() {
    const std::uint64_t z = splitmix64(state);
    state += kGoldenGamma;
    return z;
}

// Lemire's multiply-and-reject: unbiased, and one multiplication in the common case.
std::uint64_t Sampler::Stream::below(std::uint64_t n) {
    unsigned __int128 m = static_cast<unsigned __int128>(next()) * n;
    auto low = static_cast<std::uint64_t>(m);
    if (low < n) {
        // -n % n is 2^64 mod n, the size of the biased low region. It is below n, so the loop is
        // only entered when low < n.
        const std::uint64_t threshold = -n % n;
        while (low < threshold) {
            m = static_cast<unsigned __int128>(next()) * n;
            low = static_cast<std::uint64_t>(m);
        }
    }
    // The high 64 bits of next() * n lie in [0, n).
    return static_cast<std::uint64_t>(m >> 64);
}

// The top 53 bits scaled by 2^-53 give evenly spaced doubles in [0, 1), each exact.
double Sampler::Stream::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

Sampler::Stream Sampler::stream() {
    // The draw's key goes through the mix twice, so that neighbouring seeds and draws give
    // unrelated streams.
    Stream keyed{seed_};
    keyed.state ^= keyed.next() + draws_;
    Stream s{keyed.next()};
    // Each call takes exactly one draw, however many values it uses, so a resumed run stays in
    // step.
    ++draws_;
    return s;
}

std::vector<std::size_t> Sampler::choose(std::span<const std::size_t> candidates, std::size_t count) {
    Stream s = stream();
    std::vector<std::size_t> pool(candidates.begin(), candidates.end());
    count = std::min(count, pool.size());
    // The first `count` steps of a Fisher-Yates shuffle.
    for (std::size_t i = 0; i < count; ++i) {
        // j is drawn from [i, size), so only the untouched tail is shuffled into place i.
        const std::size_t j = i + static_cast<std::size_t>(s.below(pool.size() - i));
        std::swap(pool[i], pool[j]);
    }
    pool.resize(count);
    // Sorting makes the result independent of the order of the shuffle.
    std::sort(pool.begin(), pool.end());
    return pool;
}

std::vector<std::size_t> Sampler::poisson(std::span<const std::size_t> candidates, double rate) {
    Stream s = stream();
    std::vector<std::size_t> chosen;
    for (std::size_t c : candidates)
        if (s.unit() < rate) chosen.push_back(c);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

std::size_t Sampler::pick(std::span<const std::size_t> candidates) {
    Stream s = stream();
    return candidates[static_cast<std::size_t>(s.below(candidates.size()))];
}

// ---- a phase of a round -----------------------------------------------------------------

Phase::Phase(std::size_t sampled, std::size_t quorum, double grace, double deadline, double start)
    : sampled_(sampled), quorum_(quorum), grace_(grace), deadline_(deadline), start_(start) {
    if (quorum_ == 0) quorum_at_ = start;
}

void Phase::replied(double now) {
    ++replies_;
    // The equality records only the moment the quorum is first reached, which starts the grace.
    if (replies_ == quorum_) quorum_at_ = now;
}

void Phase::failed() { ++failures_; }

Phase::State Phase::state(double now) const {
    const bool quorum = replies_ >= quorum_;
    // With 5 sampled, a quorum of 3, a grace of 2 and the third reply at t=10, the phase closes at
    // t=12, or sooner once the other two answer or fail.
    if (quorum && (waiting() == 0 || now >= quorum_at_ + grace_ || now >= start_ + deadline_)) return State::Closed;
    // If 3 of 5 have failed with a quorum of 3, 0 replies plus 2 waiting cannot reach 3, so the
    // phase is Short at once.
    if (!quorum && (replies_ + waiting() < quorum_ || now >= start_ + deadline_)) return State::Short;
    return State::Open;
}

double Phase::wakeup() const {
    double at = start_ + deadline_;
    if (replies_ >= quorum_) at = std::min(at, quorum_at_ + grace_);
    return at;
}

// ---- FedBuff ----------------------------------------------------------------------------

double sqrt_staleness(std::uint64_t staleness) { return 1.0 / std::sqrt(1.0 + static_cast<double>(staleness)); }

Buffered::Buffered(std::uint64_t updates, std::size_t buffer_size, std::size_t concurrency,
                   std::uint64_t max_staleness, double deadline, std::uint64_t version)
    : updates_(updates), buffer_size_(buffer_size), concurrency_(concurrency), max_staleness_(max_staleness),
      deadline_(deadline), version_(version) {}

std::size_t Buffered::to_send(std::size_t idle) const {
    const std::size_t slots = concurrency_ > counted_.size() ? concurrency_ - counted_.size() : 0;
    const std::uint64_t promised = accepted_ + counted_.size();
    // Outstanding requests count as promised updates. With updates 10, accepted 6 and 3
    // outstanding, only 1 more is useful.
    const std::uint64_t useful = updates_ > promised ? updates_ - promised : 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>({slots, useful, idle}));
}

void Buffered::sent(std::uint64_t ticket, double now) { counted_[ticket] = now; }

void Buffered::release(std::uint64_t ticket) { counted_.erase(ticket); }

Buffered::Verdict Buffered::arrived(std::uint64_t ticket, std::uint64_t sent_version) {
    // Releasing first makes the reply to an expired ticket a no-op here, while its update can
    // still be accepted.
    release(ticket);
    const std::uint64_t staleness = version_ - sent_version;
    // A rejected reply still frees its slot. Once `updates` are accepted, every later reply is
    // rejected.
    if (staleness > max_staleness_ || accepted_ == updates_) return {false, staleness};
    ++accepted_;
    ++buffered_;
    return {true, staleness};
}

void Buffered::failed(std::uint64_t ticket) { release(ticket); }

std::size_t Buffered::expire(double now) {
    std::size_t expired = 0;
    for (auto it = counted_.begin(); it != counted_.end();) {
        if (now >= it->second + deadline_) {
            it = counted_.erase(it);
            ++expired;
        } else {
            ++it;
        }
    }
    return expired;
}

double Buffered::wakeup() const {
    double at = kNever;
    // kNever when nothing is outstanding.
    for (const auto& [ticket, sent] : counted_) at = std::min(at, sent + deadline_);
    return at;
}

void Buffered::flushed() {
    buffered_ = 0;
    // Replies to requests sent before this point now count one version staler.
    ++version_;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // {3, 1, 2, 4} sorts to {1, 2, 3, 4}, giving (2 + 3) / 2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace tandril::fed::policy
