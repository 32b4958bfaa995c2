#include "fed/privacy.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "fed/kernels.hpp"

namespace tandril::fed::privacy {
namespace {

// ---- ChaCha20 -------------------------------------------------------------------------------

// Blocks computed side by side, so that the rounds run on vector registers.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kNormalsPerBlock = 8;  // 16 words: 8 uniforms of 53 bits, 4 pairs
constexpr std::size_t kNormalsPerBatch = kLanes * kNormalsPerBlock;

// The count of adaptive clipping draws from this index on, far above any coordinate's.
constexpr std::uint64_t kCountStream = std::uint64_t{1} << 63;

// Eight 32-bit lanes, one per block: GCC and Clang lower the operators to vector
// instructions (two SSE2 registers on the baseline).
typedef std::uint32_t Lanes __attribute__((vector_size(4 * kLanes)));

// v = (v ^ with) rotated left; in place, as vectors passed by value would change the ABI.
template <int shift>
inline void xor_rotate(Lanes& v, const Lanes& with) {
    v ^= with;
    v = (v << shift) | (v >> (32 - shift));
}

inline void quarter_round(Lanes& a, Lanes& b, Lanes& c, Lanes& d) {
    a += b;
    xor_rotate<16>(d, a);
    c += d;
    xor_rotate<12>(b, c);
    a += b;
    xor_rotate<8>(d, a);
    c += d;
    xor_rotate<7>(b, c);
}

// RFC 8439's block function with a 64-bit block counter (words 12-13) and a 64-bit nonce
// (words 14-15), for blocks first_block to first_block + kLanes - 1: word w of block
// first_block + l is out[w][l].
void chacha_blocks(const Key& key, std::uint64_t nonce, std::uint64_t first_block,
                   std::uint32_t (&out)[16][kLanes]) {
    constexpr std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    Lanes input[16];
    for (int w = 0; w < 4; ++w) input[w] = Lanes{} + sigma[w];
    for (int w = 0; w < 8; ++w) input[4 + w] = Lanes{} + key[static_cast<std::size_t>(w)];
    for (std::size_t l = 0; l < kLanes; ++l) {
        const std::uint64_t block = first_block + l;
        input[12][l] = static_cast<std::uint32_t>(block);
        input[13][l] = static_cast<std::uint32_t>(block >> 32);
    }
    input[14] = Lanes{} + static_cast<std::uint32_t>(nonce);
    input[15] = Lanes{} + static_cast<std::uint32_t>(nonce >> 32);
    Lanes x[16];
    for (int w = 0; w < 16; ++w) x[w] = input[w];
    for (int round = 0; round < 10; ++round) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    for (int w = 0; w < 16; ++w) {
        const Lanes sum = x[w] + input[w];
        std::memcpy(out[w], &sum, sizeof sum);
    }
}

// log, cos and sin in plain additions, multiplications and one division, so that every CPU
// draws the same noise (libm picks code by CPU, and its results may differ in the last bit).
// Accurate to a few units in the last place, which noise does not need more than.

// log(u) for a normal u > 0: u = m * 2^e with m in [sqrt(1/2), sqrt(2)), and
// log(m) = 2 atanh(f) = 2 (f + f^3/3 + f^5/5 + ...) with f = (m - 1) / (m + 1), |f| < 0.172.
inline double log_positive(double u) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(u);
    int exponent = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    double m = std::bit_cast<double>((bits & 0x000fffffffffffffull) | 0x3ff0000000000000ull);
    if (m > std::numbers::sqrt2) {
        m *= 0.5;
        exponent += 1;
    }
    const double f = (m - 1.0) / (m + 1.0);
    const double s = f * f;
    // The series to f^23: the next term is below 2^-60 of the result.
    double p = 1.0 / 23;
    for (int k = 21; k >= 3; k -= 2) p = p * s + 1.0 / k;
    const double log_m = 2.0 * f + 2.0 * f * (s * p);
    constexpr double kLn2High = 6.93147180369123816490e-01;  // few bits: exact times an exponent
    constexpr double kLn2Low = 1.90821492927058770002e-10;
    const double e = exponent;
    return e * kLn2High + (e * kLn2Low + log_m);
}

// cos and sin of 2 pi j / 2^53 for 0 <= j < 2^53: the top two bits of j pick the quadrant,
// the rest is an angle in [-pi/4, pi/4] whose Taylor series stop below 2^-54.
inline void cos_sin_turn(std::uint64_t j, double& cos_out, double& sin_out) {
    unsigned quadrant = static_cast<unsigned>(j >> 51);
    double r = static_cast<double>(j & ((std::uint64_t{1} << 51) - 1)) * 0x1.0p-51;
    if (r >= 0.5) {
        r -= 1.0;
        quadrant += 1;
    }
    const double x = r * (std::numbers::pi / 2);
    const double x2 = x * x;
    double sin_p = -1.0 / 1307674368000.0;  // -1/15!
    for (double d : {1.0 / 6227020800.0, -1.0 / 39916800.0, 1.0 / 362880.0, -1.0 / 5040.0, 1.0 / 120.0,
                     -1.0 / 6.0})
        sin_p = sin_p * x2 + d;
    const double sine = x + x * (x2 * sin_p);
    double cos_p = 1.0 / 20922789888000.0;  // 1/16!
    for (double d : {-1.0 / 87178291200.0, 1.0 / 479001600.0, -1.0 / 3628800.0, 1.0 / 40320.0,
                     -1.0 / 720.0, 1.0 / 24.0, -0.5})
        cos_p = cos_p * x2 + d;
    const double cosine = 1.0 + x2 * cos_p;
    switch (quadrant & 3) {
        case 0: cos_out = cosine; sin_out = sine; break;
        case 1: cos_out = -sine; sin_out = cosine; break;
        case 2: cos_out = -cosine; sin_out = -sine; break;
        default: cos_out = sine; sin_out = -cosine; break;
    }
}

// Normals of one batch: normal k of block b (of the batch) is out[b * 8 + k]. Box-Muller on
// pairs of 53-bit uniforms: u1 in (0, 1], so that the logarithm is finite, and a turn u2.
void normal_batch(const Key& key, std::uint64_t nonce, std::uint64_t first_block,
                  double (&out)[kNormalsPerBatch]) {
    std::uint32_t words[16][kLanes];
    chacha_blocks(key, nonce, first_block, words);
    for (std::size_t l = 0; l < kLanes; ++l) {
        for (std::size_t pair = 0; pair < 4; ++pair) {
            auto word = [&](std::size_t i) {
                return (static_cast<std::uint64_t>(words[2 * i + 1][l]) << 32) | words[2 * i][l];
            };
            const double u1 = static_cast<double>((word(2 * pair) >> 11) + 1) * 0x1.0p-53;
            const double radius = std::sqrt(-2.0 * log_positive(u1));
            double c, s;
            cos_sin_turn(word(2 * pair + 1) >> 11, c, s);
            out[l * kNormalsPerBlock + 2 * pair] = radius * c;
            out[l * kNormalsPerBlock + 2 * pair + 1] = radius * s;
        }
    }
}

// Noise costs about a hundred cycles per element: threads pay off from two blocks on.
constexpr std::size_t kParallelMin = 2 * kernels::kBlockSize;

// ---- arrays ---------------------------------------------------------------------------------

std::string number(double value) { return float_text(value); }

void check_round(const RoundInput& in, double expected, std::size_t reported) {
    if (!(expected > 0 && std::isfinite(expected)))
        throw Error("the expected number of participants must be a finite number > 0, got " +
                    number(expected));
    const std::size_t n = in.results.size();
    if (reported != 0 && reported != n)
        throw Error(std::to_string(reported) + " reported clip indicators for " + std::to_string(n) +
                    " participants' weights: give one per participant, or none");
    check_weights(in.global, in.global, "the global weights");
    // The server's replies were checked as they came in.
    if (in.results_checked) return;
    for (std::size_t p = 0; p < n; ++p)
        check_weights(in.global, in.results[p], "the weights of " + in.participant(p));
}

}  // namespace

void normals(const Key& key, std::uint64_t nonce, std::uint64_t first, std::span<double> out) {
    double batch[kNormalsPerBatch];
    std::size_t done = 0;
    std::uint64_t index = first;
    while (done < out.size()) {
        const std::uint64_t batch_start = index / kNormalsPerBatch * kNormalsPerBatch;
        normal_batch(key, nonce, batch_start / kNormalsPerBlock, batch);
        const std::size_t skip = static_cast<std::size_t>(index - batch_start);
        const std::size_t take = std::min(kNormalsPerBatch - skip, out.size() - done);
        std::copy_n(batch + skip, take, out.data() + done);
        done += take;
        index += take;
    }
}

template <class T>
void add_noise(std::span<T> values, double stddev, const Key& key, std::uint64_t nonce,
               std::uint64_t first) {
    kernels::for_ranges(values.size(), [&](std::size_t begin, std::size_t end) {
        // Drawn a cache-sized chunk at a time, then added.
        constexpr std::size_t kChunk = 2048;
        double noise[kChunk];
        for (std::size_t at = begin; at < end; at += kChunk) {
            const std::size_t n = std::min(kChunk, end - at);
            normals(key, nonce, first + at, std::span<double>(noise, n));
            T* v = values.data() + at;
            for (std::size_t i = 0; i < n; ++i)
                v[i] = static_cast<T>(static_cast<double>(v[i]) + stddev * noise[i]);
        }
    }, kParallelMin);
}

template void add_noise<float>(std::span<float>, double, const Key&, std::uint64_t, std::uint64_t);
template void add_noise<double>(std::span<double>, double, const Key&, std::uint64_t, std::uint64_t);

double squared_update_norm(const Weights& y, const Weights& x) {
    double squared = 0;
    for (std::size_t a = 0; a < x.layouts.size(); ++a) {
        if (!is_float(x.layouts[a].dtype)) continue;
        with_float(x.layouts[a].dtype, [&](auto tag) {
            using T = decltype(tag);
            squared += kernels::squared_distance(span_of<T>(y, a), span_of<T>(x, a));
        });
    }
    return squared;
}

void check_weights(const Weights& global, const Weights& weights, const std::string& what) {
    const std::string mismatch = signature_mismatch(global.layouts, weights.layouts, what);
    if (!mismatch.empty()) throw Error(mismatch);
    for (std::size_t a = 0; a < weights.layouts.size(); ++a)
        if (weights.layouts[a].dtype == DType::Float16)
            throw Error("array " + std::to_string(a) + " of " + what + " is float16; private "
                        "aggregation clips and noises float32 and float64 arrays: convert the model");
    const std::string non_finite = non_finite_problem(weights, what);
    if (!non_finite.empty()) throw Error(non_finite);
}

bool clip_update(const Weights& global, const Weights& weights,
                 std::span<const MutableArray> out, double clip) {
    if (!(clip > 0 && std::isfinite(clip)))
        throw Error("the clip norm must be a finite number > 0, got " + number(clip));
    check_weights(global, weights, "the weights");
    const double norm = std::sqrt(squared_update_norm(weights, global));
    if (norm <= clip) return true;
    const double factor = clip / norm;
    for (std::size_t a = 0; a < global.layouts.size(); ++a) {
        if (!is_float(global.layouts[a].dtype)) continue;
        with_float(global.layouts[a].dtype, [&](auto tag) {
            using T = decltype(tag);
            std::span<const T> xs = span_of<T>(global, a);
            std::span<const T> ys = span_of<T>(weights, a);
            std::span<T> into = span_of<T>(out[a]);
            // Element by element, reading before writing: `out` may alias either input.
            for (std::size_t i = 0; i < into.size(); ++i) {
                const double base = static_cast<double>(xs[i]);
                into[i] = static_cast<T>(base + factor * (static_cast<double>(ys[i]) - base));
            }
        });
    }
    return false;
}

void check(const Settings& s) {
    if (!(s.noise_multiplier >= 0 && std::isfinite(s.noise_multiplier)))
        throw Error("noise_multiplier must be a finite number >= 0, got " + number(s.noise_multiplier));
    if (!s.adaptive) {
        if (!(s.fixed.norm > 0 && std::isfinite(s.fixed.norm)))
            throw Error("FixedClip needs a finite norm > 0, got " + number(s.fixed.norm));
        return;
    }
    const AdaptiveClipSettings& a = s.adaptive_clip;
    if (!(a.initial > 0 && std::isfinite(a.initial)))
        throw Error("AdaptiveClip needs a finite initial norm > 0, got " + number(a.initial));
    if (!(a.target_quantile >= 0 && a.target_quantile <= 1))
        throw Error("AdaptiveClip's target_quantile is the fraction of updates to leave unclipped, "
                    "0 to 1; got " + number(a.target_quantile));
    if (!(a.lr >= 0 && std::isfinite(a.lr)))
        throw Error("AdaptiveClip's lr must be a finite number >= 0, got " + number(a.lr));
    if (!(a.count_noise >= 0 && std::isfinite(a.count_noise)))
        throw Error("AdaptiveClip's count_noise must be a finite number > 0 (or None for the "
                    "expected count / 20), got " + number(a.count_noise));
}

NoisePlan plan(const Settings& s, double expected) {
    const double z = s.noise_multiplier;
    if (!s.adaptive) return {z, 0.0};
    const bool chosen = s.adaptive_clip.count_noise > 0;
    const double count = chosen ? s.adaptive_clip.count_noise : expected / 20.0;
    if (z == 0) return {0.0, count};
    // The count of unclipped updates, centred on half of each, moves by 1/2 with one
    // participant: its release has multiplier 2 * count, and together with the update's the
    // multipliers compose as z^-2 = z_u^-2 + (2 count)^-2.
    const double share = 1.0 / (z * z) - 1.0 / (4.0 * count * count);
    if (!(share > 0)) {
        std::string cure = chosen
            ? "raise count_noise above " + number(z / 2)
            : "expect more than " + number(10 * z) + " participants per round (the count's noise is "
              "the expected count / 20), or set count_noise above " + number(z / 2);
        throw Error("AdaptiveClip's count noise " + number(count) + " leaves no privacy for the "
                    "updates at noise_multiplier " + number(z) + " (expected " + number(expected) +
                    " participants): the count's multiplier 2 * count_noise must exceed the noise "
                    "multiplier. " + cure + ", lower noise_multiplier, or use FixedClip");
    }
    return {1.0 / std::sqrt(share), count};
}

double next_adaptive_clip(const AdaptiveClipSettings& a, double clip,
                          const std::vector<bool>& unclipped, double expected,
                          double count_noise_sample, double* noisy_fraction) {
    // sum_i (b_i - 1/2): with bits centred, one participant's presence moves the count by 1/2,
    // which the composition in plan() relies on; the realised count never enters.
    double centred = 0;
    for (bool b : unclipped) centred += b ? 0.5 : -0.5;
    const double fraction = (centred + count_noise_sample) / expected + 0.5;
    if (noisy_fraction) *noisy_fraction = fraction;
    return clip * std::exp(-a.lr * (fraction - a.target_quantile));
}

Mechanism::Mechanism(Settings settings, const Key& key) : settings_(settings) {
    check(settings_);
    state_.key = key;
    state_.clip = settings_.adaptive ? settings_.adaptive_clip.initial : settings_.fixed.norm;
}

MechanismState Mechanism::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

void Mechanism::load_state(MechanismState state) {
    if (!(state.clip > 0 && std::isfinite(state.clip)))
        throw Error("the state's clip norm must be a finite number > 0, got " + number(state.clip));
    if (!settings_.adaptive && state.clip != settings_.fixed.norm)
        throw Error("the state's clip norm " + number(state.clip) + " is not this FixedClip's " +
                    number(settings_.fixed.norm) + ": load the state of a mechanism with the same clip");
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = state;
}

Release Mechanism::release(const RoundInput& in, double expected,
                           std::span<const std::uint8_t> reported_unclipped,
                           std::span<const MutableArray> out) {
    std::lock_guard<std::mutex> lock(mutex_);
    check_round(in, expected, reported_unclipped.size());
    const NoisePlan noise = plan(settings_, expected);
    const std::size_t n = in.results.size();
    const double clip = state_.clip;
    const std::uint64_t nonce = state_.releases;

    Release r;
    r.clip = clip;
    r.stddev = noise.update_multiplier * clip / expected;
    r.unclipped.resize(n);
    std::vector<double> weights(n);
    const double share = 1.0 / expected;
    for (std::size_t p = 0; p < n; ++p) {
        const double norm = std::sqrt(squared_update_norm(in.results[p], in.global));
        const bool within = norm <= clip;
        r.unclipped[p] = reported_unclipped.empty() ? within : reported_unclipped[p] != 0;
        weights[p] = (within ? 1.0 : clip / norm) * share;
    }

    std::uint64_t offset = 0;
    for (std::size_t a = 0; a < in.global.layouts.size(); ++a) {
        const DType dtype = in.global.layouts[a].dtype;
        if (!is_float(dtype)) {
            std::memset(out[a].data, 0, out[a].count * item_size(dtype));
            continue;
        }
        with_float(dtype, [&](auto tag) {
            using T = decltype(tag);
            std::span<T> sum = span_of<T>(out[a]);
            if (n == 0) {
                std::fill(sum.begin(), sum.end(), T{0});
            } else {
                std::vector<const T*> ys(n);
                for (std::size_t p = 0; p < n; ++p) ys[p] = static_cast<const T*>(in.results[p].data[a]);
                kernels::weighted_update_sum(sum, std::span<const T* const>(ys), span_of<T>(in.global, a),
                                             std::span<const double>(weights));
            }
            if (r.stddev > 0) add_noise(sum, r.stddev, state_.key, nonce, offset);
        });
        offset += out[a].count;
    }

    r.noisy_unclipped_fraction = std::nan("");
    r.next_clip = clip;
    if (settings_.adaptive) {
        double sample = 0;
        if (noise.count_stddev > 0) {
            normals(state_.key, nonce, kCountStream, std::span<double>(&sample, 1));
            sample *= noise.count_stddev;
        }
        r.next_clip = next_adaptive_clip(settings_.adaptive_clip, clip, r.unclipped, expected, sample,
                                         &r.noisy_unclipped_fraction);
        if (!(r.next_clip > 0 && std::isfinite(r.next_clip)))
            throw Error("adaptive clipping moved the clip norm from " + number(clip) + " to " +
                        number(r.next_clip) + ": lower AdaptiveClip's lr or count_noise");
    }
    state_.releases += 1;
    state_.clip = r.next_clip;
    return r;
}

}  // namespace tandril::fed::privacy
