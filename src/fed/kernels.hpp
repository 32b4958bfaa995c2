// The arithmetic of a round over float32 and float64 spans: updates and their weighted
// sums, the server optimisers, the robust rules' per-coordinate reductions, and the checks
// that guard them. No Python here.
//
// Every kernel computes element by element in double and rounds once into the array's own
// type; its callers have checked sizes before, so the loops carry no checks. Results are
// bit-identical for the same inputs whatever the number of threads and whichever CPU
// variant runs: elementwise kernels do not depend on how the work is split, reductions sum
// fixed-size blocks in block order, and nothing contracts a*b+c into one rounding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace tandril::fed::kernels {

inline constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Threads that a kernel over a large array may use (1: only the caller's). The default is
// the machine's CPU count, at most 4.
void set_threads(unsigned threads) noexcept;
unsigned threads() noexcept;

// The kernels split their work into ranges of this many elements, and use threads from
// this many elements on (below, starting threads would cost more than they save).
inline constexpr std::size_t kBlockSize = std::size_t{1} << 16;
inline constexpr std::size_t kParallelElements = std::size_t{1} << 20;

// Calls f(begin, end) for consecutive ranges of [0, n) of kBlockSize elements, on up to
// threads() threads (the caller's alone below `min_parallel` elements; a costlier pass
// pays for threads sooner), for elementwise passes whose result cannot
// depend on the split. The first exception that f throws is rethrown once every range has
// run or been skipped.
void for_ranges(std::size_t n, const std::function<void(std::size_t, std::size_t)>& f,
                std::size_t min_parallel = kParallelElements);

// out = sum_i weights[i] * (ys[i] - x), added in participant order and rounded to T after
// each participant, exactly as accumulate_update() one participant after the other would;
// but in one pass over memory, a cache-sized tile at a time.
template <class T>
void weighted_update_sum(std::span<T> out, std::span<const T* const> ys, std::span<const T> x,
                         std::span<const double> weights);
// acc += weight * (y - x)
template <class T>
void accumulate_update(std::span<T> acc, std::span<const T> y, std::span<const T> x,
                       double weight);
// acc += weight * y
template <class T>
void add_scaled(std::span<T> acc, std::span<const T> y, double weight);
// values *= factor
template <class T>
void scale(std::span<T> values, double factor);

// Index of the first NaN or infinity, or kNotFound.
template <class T>
std::size_t first_non_finite(std::span<const T> values);

// sum((y - x)**2), in double.
template <class T>
double squared_distance(std::span<const T> y, std::span<const T> x);

// The optimisers work in place: `io` holds the aggregated update on entry and the new
// weights on exit; `x` is the current global weights.

// x + lr * update
template <class T>
void apply_sgd(std::span<T> io, std::span<const T> x, double lr);

// PyTorch's SGD with momentum on g = -update: m = g in the first step, else
// m = momentum * m + g; then x - lr * m.
template <class T>
void apply_momentum(std::span<T> io, std::span<const T> x, std::span<T> m, double lr,
                    double momentum, bool first_step);

enum class Adaptive { Adagrad, Adam, Yogi };

// Reddi et al. 2021, Algorithm 2, no bias correction:
//   m = beta1 m + (1 - beta1) d
//   v = v + d^2 (Adagrad) | beta2 v + (1 - beta2) d^2 (Adam)
//     | v - (1 - beta2) d^2 sign(v - d^2) (Yogi)
//   x + lr * m / (sqrt(v) + tau)
// with m and v as stored (rounded to T).
template <class T>
void apply_adaptive(Adaptive kind, std::span<T> io, std::span<const T> x, std::span<T> m,
                    std::span<T> v, double lr, double beta1, double beta2, double tau);

// Per coordinate over the participants' updates scales[i] * (ys[i] - x): the median (the
// mean of the two middle values for an even count), or the mean of what remains after
// dropping the `trim` lowest and `trim` highest values.
template <class T>
void coordinate_median(std::span<T> out, std::span<const T* const> ys, std::span<const T> x,
                       std::span<const double> scales);
template <class T>
void trimmed_mean(std::span<T> out, std::span<const T* const> ys, std::span<const T> x,
                  std::span<const double> scales, std::size_t trim);

// gram[i * n + j] += sum_k u_i[k] u_j[k] over u_i = scales[i] * (ys[i] - x), n = ys.size().
template <class T>
void add_gram(std::span<double> gram, std::span<const T* const> ys, std::span<const T> x,
              std::span<const double> scales);

// out = the mean of ys weighted by `examples`, rounded to the nearest integer (ties to
// even). Exact for every integer type; throws fed::Error when a weighted sum overflows 128
// bits. `examples` sum to more than 0.
template <class I>
void rounded_weighted_mean(std::span<I> out, std::span<const I* const> ys,
                           std::span<const std::uint64_t> examples);

}  // namespace tandril::fed::kernels
