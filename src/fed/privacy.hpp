// Participant-level differential privacy for a round (DP-FedAvg, McMahan et al. 2018): each
// participant's update clipped to an L2 norm, the clipped updates summed with equal weights
// and divided by the expected number of participants, Gaussian noise added; and adaptive
// clipping (Andrew et al. 2021), which moves the clip norm towards a quantile of the update
// norms from a noised count of the updates that the clip left alone. No Python here.
//
// The noise is a pure function of a 256-bit key, the release number and the coordinate:
// ChaCha20 (a counter-based cipher, so an observer cannot predict it without the key) turned
// into normals by Box-Muller, with a logarithm and a sine of our own so that every CPU draws
// the same bits. A checkpointed mechanism therefore resumes bit for bit, on any machine, and
// no split of the work over threads shows in a result. The uniforms have 53 bits, so no draw
// lies beyond 8.6 standard deviations (a tail of probability below 1e-17).
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "fed/arrays.hpp"
#include "fed/strategy.hpp"

namespace tandril::fed::privacy {

using Key = std::array<std::uint32_t, 8>;

// Standard normals number `first` to `first + out.size() - 1` of the stream (key, nonce).
void normals(const Key& key, std::uint64_t nonce, std::uint64_t first, std::span<double> out);

// values[i] += stddev * normal number first + i of the stream (key, nonce), in double and
// rounded once into T. Large spans use the kernels' threads (kernels::threads()).
template <class T>
void add_noise(std::span<T> values, double stddev, const Key& key, std::uint64_t nonce,
               std::uint64_t first);

// The squared L2 norm of y - x over every float array of `y`.
double squared_update_norm(const Weights& y, const Weights& x);

// Throws fed::Error naming `what` when `weights` do not fit `global` (count, dtype, shape)
// or hold NaN or infinity, and for float16 arrays, which would escape clipping and noise.
void check_weights(const Weights& global, const Weights& weights, const std::string& what);

// Clipping on the participant: when the update of `weights` (the trained weights) from
// `global` is longer than `clip`, writes global + (weights - global) scaled down to an L2
// norm of `clip` into the float arrays of `out`, which may view the arrays of either (and
// are left alone otherwise). Returns whether the update was within the clip (the indicator
// that adaptive clipping counts). Checks as check_weights() does.
bool clip_update(const Weights& global, const Weights& weights,
                 std::span<const MutableArray> out, double clip);

struct FixedClipSettings {
    double norm;
};

// Andrew et al. 2021: C <- C * exp(-lr * (b - target_quantile)), with b the noised fraction of
// updates that C left unclipped.
struct AdaptiveClipSettings {
    double initial = 0.1;
    double target_quantile = 0.5;
    double lr = 0.2;
    // The standard deviation of the noise on the count; 0: the expected count / 20.
    double count_noise = 0.0;
};

struct Settings {
    double noise_multiplier = 1.0;
    bool adaptive = false;
    FixedClipSettings fixed{1.0};
    AdaptiveClipSettings adaptive_clip{};
};

// Throws fed::Error naming the setting that is out of range.
void check(const Settings& settings);

// The noise of one release, for an expected count of participants.
struct NoisePlan {
    double update_multiplier;  // of the clipped sum's noise, relative to the clip norm
    double count_stddev;       // of the unclipped count's noise (adaptive clipping), else 0
};

// For adaptive clipping the updates' multiplier z_u is raised above the stated z so that the
// update and the count released together are as private as one Gaussian release with z:
// z_u = (z^-2 - (2 sigma_b)^-2)^(-1/2). Throws fed::Error when no z_u can do that
// (z >= 2 sigma_b), saying what to change.
NoisePlan plan(const Settings& settings, double expected);

struct Release {
    double clip = 0;                      // the clip norm that this round used
    double stddev = 0;                    // of the noise on each coordinate of the mean update
    std::vector<bool> unclipped;          // per participant: its update's norm was within the clip
    double noisy_unclipped_fraction = 0;  // adaptive clipping: the noised fraction; else NaN
    double next_clip = 0;
};

// What a checkpoint keeps. The key is secret: with it, anyone can subtract the noise of
// every release.
struct MechanismState {
    std::uint64_t releases = 0;
    double clip = 0.0;
    Key key{};
};

class Mechanism {
public:
    Mechanism(Settings settings, const Key& key);

    const Settings& settings() const { return settings_; }

    // One round: writes the noised mean update of every float array of in.global into out
    // (every other array gets zeros: its values would reach the result without noise).
    // Example counts play no part, and the sum is divided by `expected`, the expected number
    // of participants, never by the realised one, so that one participant's presence moves
    // it by at most clip / expected. `reported_unclipped` (one per participant, or empty)
    // replaces the coordinator's own indicators when participants clipped their updates
    // themselves; the coordinator clips again all the same, so that a participant that did
    // not clip cannot raise the sensitivity. Noise uses the release number as its nonce and
    // the release number advances only when the whole round succeeds. With no noise and a
    // clip that clips nothing, the update is the example-weighted Mean()'s with equal counts,
    // bit for bit. Throws fed::Error naming the participant and array at fault.
    Release release(const RoundInput& in, double expected,
                    std::span<const std::uint8_t> reported_unclipped,
                    std::span<const MutableArray> out);

    MechanismState state() const;
    void load_state(MechanismState state);

private:
    Settings settings_;
    mutable std::mutex mutex_;
    MechanismState state_;
};

// The next adaptive clip norm from the indicators of one round (bits of the realised
// participants), the expected count and the count noise drawn for this release.
double next_adaptive_clip(const AdaptiveClipSettings& settings, double clip,
                          const std::vector<bool>& unclipped, double expected,
                          double count_noise_sample, double* noisy_fraction);

}  // namespace tandril::fed::privacy
