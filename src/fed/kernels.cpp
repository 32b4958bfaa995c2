/*
 * Implements the array kernels declared in the header by sending every public template through
 * for_blocks, which cuts [0, n) into fixed ranges and runs a per-block loop on the caller's thread
 * plus up to threads() - 1 helper threads. The helpers claim block indices from a shared atomic
 * counter. Elementwise kernels write disjoint slices of their output. Reductions write one slot
 * per block, or one partial matrix per chunk for the Gram matrix, and those slots are summed
 * serially in index order once every thread has joined. The thread count is one process-wide
 * atomic. Explicit instantiations at the end make the templates available for float and double,
 * and make the rounded mean available for the eight fixed-width integer types.
 */
#include "fed/kernels.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <exception>
#include <mutex>
#include <string>
#include <thread>

#include "fed/arrays.hpp"
#include "fed/simd.hpp"


namespace tandril::fed::kernels {
namespace {

// Reductions add block sums in block order, so the split never shows in a result.
constexpr std::size_t kBlock = kBlockSize;
// Elementwise kernels stay on the caller's thread below this many elements. per_coordinate and
// add_gram pass a lower threshold of two blocks because each of their coordinates costs more.
constexpr std::size_t kParallelMin = kParallelElements;

// hardware_concurrency() may return 0 when the count is unknown, and the clamp turns that into 1.
// A 16-CPU machine gets 4.
unsigned default_threads() noexcept {
    unsigned cpus = std::thread::hardware_concurrency();
    return std::clamp(cpus, 1u, 4u);
}

// Each for_blocks call reads this once, so set_threads() only affects kernels that start after it.
std::atomic<unsigned> g_threads{default_threads()};

// Runs f(block index, begin, end) for every block of `block` elements of [0, n), on up to
// threads() threads when n is at least `min_parallel`. `f` must not throw.
template <class F>
void for_blocks(std::size_t n, std::size_t block, std::size_t min_parallel, F&& f) {
    // The block count is rounded up, so the last block may be short. For n = 200,000 and block =
    // 65,536 there are 4 blocks, and the last covers [196,608, 200,000). For n = 0 there are no
    // blocks and f never runs.
    const std::size_t blocks = (n + block - 1) / block;
    const unsigned wanted = threads();
    auto run = [&](std::size_t b) { f(b, b * block, std::min(n, (b + 1) * block)); };
    // The serial path runs blocks in index order. It is taken for small inputs, a one-thread
    // setting, or a single block, where starting threads could not help.
    if (n < min_parallel || wanted <= 1 || blocks < 2) {
        for (std::size_t b = 0; b < blocks; ++b) run(b);
        return;
    }
    // Blocks are handed out dynamically, and fetch_add gives each index to exactly one thread.
    // Which thread runs a block varies from call to call. Every block writes only its own outputs,
    // so the result does not vary.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) run(b);
    };
    std::vector<std::thread> helpers;
    // The caller's thread is one of the workers, so one fewer helper is started. With 4 threads
    // wanted and 48 blocks, 3 helpers start. With 2 blocks, only 1 helper starts.
    const std::size_t count = std::min<std::size_t>(wanted, blocks) - 1;
    helpers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // When thread creation fails, the helpers already started keep working. The caller then
        // drains the rest of the counter itself.
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer threads; the caller's thread takes whatever is left
        }
    }
    // The caller works alongside the helpers and then joins them all. This join keeps the lambdas'
    // references to stack locals valid until every block has run.
    work();
    for (std::thread& t : helpers) t.join();
}

}  // namespace

// Wraps for_blocks so that f may throw. Exceptions are caught per range inside the workers,
// because for_blocks requires a callable that does not throw.
void for_ranges(std::size_t n, const std::function<void(std::size_t, std::size_t)>& f, std::size_t min_parallel) {
    std::exception_ptr first;
    std::mutex lock;
    for_blocks(n, kBlock, min_parallel, [&](std::size_t, std::size_t b, std::size_t e) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Once any range has failed, later ranges return without calling f. Ranges already
            // running still finish.
            if (first) return;
        }
        try {
            f(b, e);
        } catch (...) {
            std::lock_guard<std::mutex> guard(lock);
            // Only the first exception captured is kept. Later ones are dropped.
            if (!first) first = std::current_exception();
        }
    });
    // Rethrown on the caller's thread only after for_blocks has joined every helper.
    if (first) std::rethrow_exception(first);
}

namespace {

// Widens an element to double, so each kernel computes in double and rounds to T once per stored
// value.
template <class T>
inline double d(T value) {
    return static_cast<double>(value);
}

// ---- per-block loops, one CPU variant each ------------------------------------------------

template <class T>
TANDRIL_FED_SIMD void store_update_block(T* __restrict out, const T* y, const T* x, double w,
                                         std::size_t n) {
    // Overwrites `out` rather than adding to it. weighted_update_sum uses it for the first
    // participant of each tile, so `out` needs no zeroing beforehand.
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<T>(w * (d(y[i]) - d(x[i])));
}

template <class T>
TANDRIL_FED_SIMD void accumulate_update_block(T* __restrict acc, const T* y, const T* x,
                                              double w, std::size_t n) {
    // The sum is rounded back to T after each participant. A sequence of these calls therefore
    // gives the same bits as weighted_update_sum.
    for (std::size_t i = 0; i < n; ++i)
        acc[i] = static_cast<T>(d(acc[i]) + w * (d(y[i]) - d(x[i])));
}

template <class T>
TANDRIL_FED_SIMD void add_scaled_block(T* __restrict acc, const T* y, double w, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) acc[i] = static_cast<T>(d(acc[i]) + w * d(y[i]));
}

template <class T>
TANDRIL_FED_SIMD void scale_block(T* values, double factor, std::size_t n) {
    // Scales in place. Each value is widened, multiplied in double and rounded to T once.
    for (std::size_t i = 0; i < n; ++i) values[i] = static_cast<T>(factor * d(values[i]));
}

// The unsigned integer type of the same width as T, used to read the bits of a float (32) or
// double (64) without conversion.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// True when some value in the block has an all-ones exponent (NaN or infinity). An integer
// test, so that the loop has no early exit and vectorises.
template <class T>
TANDRIL_FED_SIMD bool any_non_finite_block(const T* values, std::size_t n) {
    constexpr Bits<T> exponent =
        static_cast<Bits<T>>(sizeof(T) == 4 ? 0x7f800000ull : 0x7ff0000000000000ull);
    Bits<T> found = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Bits<T> bits = std::bit_cast<Bits<T>>(values[i]);
        // Adds a 0 or 1 into the accumulator without branching, so the whole block is always
        // scanned.
        found |= static_cast<Bits<T>>((bits & exponent) == exponent);
    }
    return found != 0;
}

template <class T>
TANDRIL_FED_SIMD double squared_distance_block(const T* y, const T* x, std::size_t n) {
    // Four independent partial sums, with element i + k always going to lane k. The order of
    // additions therefore depends only on n, never on the CPU variant.
    double lanes[4] = {0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            double diff = d(y[i + k]) - d(x[i + k]);
            lanes[k] += diff * diff;
        }
    }
    // The tail restarts at lane 0. For n = 7, elements 0 to 3 go through the main loop, and
    // elements 4, 5 and 6 land in lanes 0, 1 and 2.
    for (std::size_t k = 0; i < n; ++i, ++k) {
        double diff = d(y[i]) - d(x[i]);
        lanes[k] += diff * diff;
    }
    // The lanes are combined in one fixed pairing, so the block sum has one defined rounding.
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

template <class T>
TANDRIL_FED_SIMD void sgd_block(T* __restrict io, const T* x, double lr, std::size_t n) {
    // On entry io holds the update and on exit the new weights. Each element reads its own io[i]
    // before overwriting it, so the in-place update is elementwise.
    for (std::size_t i = 0; i < n; ++i) io[i] = static_cast<T>(d(x[i]) + lr * d(io[i]));
}

template <class T>
TANDRIL_FED_SIMD void momentum_block(T* __restrict io, const T* x, T* __restrict m, double lr,
                                     double momentum, bool first, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        // The gradient is the negated update, so a positive update moves the weights up through
        // the subtraction of lr * m below.
        double g = -d(io[i]);
        // m is rounded to T before it is used in the step, so the stored momentum and the applied
        // step agree bit for bit.
        T kept = static_cast<T>(first ? g : momentum * d(m[i]) + g);
        m[i] = kept;
        io[i] = static_cast<T>(d(x[i]) - lr * d(kept));
    }
}

template <Adaptive kind, class T>
TANDRIL_FED_SIMD void adaptive_block(T* __restrict io, const T* x, T* __restrict m,
                                     T* __restrict v, double lr, double beta1, double beta2,
                                     double tau, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        double delta = d(io[i]);
        double square = delta * delta;
        // m is rounded to T here and used in that rounded form below, in line with the header's "m
        // and v as stored".
        T m_kept = static_cast<T>(beta1 * d(m[i]) + (1.0 - beta1) * delta);
        double v_old = d(v[i]);
        double v_new;
        if constexpr (kind == Adaptive::Adagrad) {
            // Adagrad accumulates squares without decay and never reads beta2.
            v_new = v_old + square;
        } else if constexpr (kind == Adaptive::Adam) {
            v_new = beta2 * v_old + (1.0 - beta2) * square;
        } else {
            double diff = v_old - square;
            // For example, with v_old = 1, delta = 2 and beta2 = 0.99, the square is 4 and diff is
            // -3, so the sign is -1. v_new is then 1 + 0.01 * 4 = 1.04, so v grows toward d^2
            // additively instead of exponentially.
            double sign = diff > 0.0 ? 1.0 : (diff < 0.0 ? -1.0 : 0.0);
            v_new = v_old - (1.0 - beta2) * square * sign;
        }
        T v_kept = static_cast<T>(v_new);
        m[i] = m_kept;
        v[i] = v_kept;
        // tau keeps the denominator positive when v is 0, for instance on a fresh optimiser state.
        io[i] = static_cast<T>(d(x[i]) + lr * d(m_kept) / (std::sqrt(d(v_kept)) + tau));
    }
}

// Sub-blocks of the Gram matrix: the participants' updates of this many coordinates are
// formed once in a scratch buffer that stays in cache.
constexpr std::size_t kGramTile = 512;

template <class T>
TANDRIL_FED_SIMD void gram_block(double* gram, const T* const* ys, const T* x,
                                 const double* scales, std::size_t participants,
                                 std::size_t begin, std::size_t end, double* tile) {
    // Coordinates are processed in tiles of kGramTile. A range of 1,200 coordinates becomes tiles
    // of 512, 512 and 176. The caller's scratch buffer must hold participants * kGramTile doubles.
    for (std::size_t start = begin; start < end; start += kGramTile) {
        const std::size_t width = std::min(kGramTile, end - start);
        for (std::size_t p = 0; p < participants; ++p) {
            const T* y = ys[p] + start;
            const T* xs = x + start;
            // Rows are kGramTile apart whatever the tile width, so row p never overlaps row p + 1.
            double* row = tile + p * kGramTile;
            for (std::size_t k = 0; k < width; ++k) row[k] = scales[p] * (d(y[k]) - d(xs[k]));
        }
        for (std::size_t a = 0; a < participants; ++a) {
            const double* ua = tile + a * kGramTile;
            // Only the upper triangle b >= a is accumulated. add_gram mirrors it into the lower
            // half when merging.
            for (std::size_t b = a; b < participants; ++b) {
                const double* ub = tile + b * kGramTile;
                double lanes[4] = {0, 0, 0, 0};
                std::size_t k = 0;
                for (; k + 4 <= width; k += 4)
                    for (std::size_t l = 0; l < 4; ++l) lanes[l] += ua[k + l] * ub[k + l];
                for (std::size_t l = 0; k < width; ++k, ++l) lanes[l] += ua[k] * ub[k];
                // Each tile adds its own four-lane sum to the entry, tile after tile in coordinate
                // order. The summation order is fixed by begin, end and kGramTile alone.
                gram[a * participants + b] += (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
            }
        }
    }
}

// Per-coordinate reductions over the participants: gathered, ordered, reduced.
template <class T, class Reduce>
void per_coordinate(std::span<T> out, std::span<const T* const> ys, std::span<const T> x,
                    std::span<const double> scales, Reduce reduce) {
    // Every coordinate gathers one scaled update per participant into `values` and stores
    // reduce(values) rounded to T. Coordinates are independent, so threading cannot change the
    // result.
    const std::size_t participants = ys.size();
    // Sorting a handful of values per coordinate is compute-bound: threads pay off early.
    for_blocks(out.size(), kBlock, kBlock * 2, [&](std::size_t, std::size_t begin, std::size_t end) {
        // One buffer per block, reused for every coordinate in it. It is fully refilled before
        // each reduce call, so a reduction that reorders it affects nothing else.
        std::vector<double> values(participants);
        for (std::size_t i = begin; i < end; ++i) {
            const double xi = d(x[i]);
            for (std::size_t p = 0; p < participants; ++p)
                values[p] = scales[p] * (d(ys[p][i]) - xi);
            out[i] = static_cast<T>(reduce(values));
        }
    });
}

}  // namespace

// A count of 0 is stored as 1, meaning only the caller's thread.
void set_threads(unsigned count) noexcept { g_threads.store(std::max(count, 1u)); }
unsigned threads() noexcept { return g_threads.load(std::memory_order_relaxed); }

// Elements per tile of weighted_update_sum(): its accumulator stays in the L1 cache while
// every participant's values stream past.
constexpr std::size_t kSumTile = 2048;

template <class T>
void weighted_update_sum(std::span<T> out, std::span<const T* const> ys, std::span<const T> x,
                         std::span<const double> weights) {
    // Each 65,536-element block is walked in 32 tiles of 2,048. All participants pass over one
    // tile before the next tile starts, so the accumulator tile stays in cache.
    for_blocks(out.size(), kBlock, kParallelMin, [&](std::size_t, std::size_t b, std::size_t e) {
        for (std::size_t start = b; start < e; start += kSumTile) {
            const std::size_t n = std::min(kSumTile, e - start);
            // Reads ys[0], so callers must pass at least one participant. Participants are added
            // in index order within each tile, giving the same roundings as successive
            // accumulate_update calls.
            store_update_block(out.data() + start, ys[0] + start, x.data() + start, weights[0], n);
            for (std::size_t p = 1; p < ys.size(); ++p)
                accumulate_update_block(out.data() + start, ys[p] + start, x.data() + start, weights[p], n);
        }
    });
}

template <class T>
void accumulate_update(std::span<T> acc, std::span<const T> y, std::span<const T> x,
                       double weight) {
    for_blocks(acc.size(), kBlock, kParallelMin, [&](std::size_t, std::size_t b, std::size_t e) {
        accumulate_update_block(acc.data() + b, y.data() + b, x.data() + b, weight, e - b);
    });
}

template <class T>
void add_scaled(std::span<T> acc, std::span<const T> y, double weight) {
    for_blocks(acc.size(), kBlock, kParallelMin, [&](std::size_t, std::size_t b, std::size_t e) {
        add_scaled_block(acc.data() + b, y.data() + b, weight, e - b);
    });
}

template <class T>
void scale(std::span<T> values, double factor) {
    for_blocks(values.size(), kBlock, kParallelMin, [&](std::size_t, std::size_t b, std::size_t e) {
        scale_block(values.data() + b, factor, e - b);
    });
}

template <class T>
std::size_t first_non_finite(std::span<const T> values) {
    // One flag per block, each written only by the thread that ran that block. The char vector
    // avoids std::vector<bool>, whose bits share bytes between elements.
    const std::size_t blocks = (values.size() + kBlock - 1) / kBlock;
    std::vector<char> flagged(blocks, 0);
    for_blocks(values.size(), kBlock, kParallelMin, [&](std::size_t block, std::size_t b, std::size_t e) {
        flagged[block] = any_non_finite_block(values.data() + b, e - b);
    });
    // Blocks are checked in order and only flagged blocks are rescanned element by element. The
    // index returned is therefore the lowest non-finite one overall, whichever thread flagged its
    // block.
    for (std::size_t block = 0; block < blocks; ++block) {
        if (!flagged[block]) continue;
        const std::size_t end = std::min(values.size(), (block + 1) * kBlock);
        for (std::size_t i = block * kBlock; i < end; ++i)
            if (!std::isfinite(values[i])) return i;
    }
    return kNotFound;
}

template <class T>
double squared_distance(std::span<const T> y, std::span<const T> x) {
    const std::size_t blocks = (y.size() + kBlock - 1) / kBlock;
    // One partial sum per block. They are added serially in block order below, so the total does
    // not depend on the thread count.
    std::vector<double> sums(blocks);
    for_blocks(y.size(), kBlock, kParallelMin, [&](std::size_t block, std::size_t b, std::size_t e) {
        sums[block] = squared_distance_block(y.data() + b, x.data() + b, e - b);
    });
    double total = 0;
    for (double s : sums) total += s;
    return total;
}

template <class T>
void apply_sgd(std::span<T> io, std::span<const T> x, double lr) {
    for_blocks(io.size(), kBlock, kParallelMin, [&](std::size_t, std::size_t b, std::size_t e) {
        sgd_block(io.data() + b, x.data() + b, lr, e - b);
    });
}

template <class T>
void apply_momentum(std::span<T> io, std::span<const T> x, std::span<T> m, double lr,
                    double momentum, bool first_step) {
    for_blocks(io.size(), kBlock, kParallelMin, [&](std::size_t, std::size_t b, std::size_t e) {
        momentum_block(io.data() + b, x.data() + b, m.data() + b, lr, momentum, first_step, e - b);
    });
}

template <class T>
void apply_adaptive(Adaptive kind, std::span<T> io, std::span<const T> x, std::span<T> m,
                    std::span<T> v, double lr, double beta1, double beta2, double tau) {
    for_blocks(io.size(), kBlock, kParallelMin, [&](std::size_t, std::size_t b, std::size_t e) {
        T* o = io.data() + b;
        const T* xs = x.data() + b;
        T* ms = m.data() + b;
        T* vs = v.data() + b;
        // The choice of rule is made once per block. Each adaptive_block instantiation then has a
        // loop body without the switch.
        switch (kind) {
            case Adaptive::Adagrad:
                adaptive_block<Adaptive::Adagrad>(o, xs, ms, vs, lr, beta1, beta2, tau, e - b);
                break;
            case Adaptive::Adam:
                adaptive_block<Adaptive::Adam>(o, xs, ms, vs, lr, beta1, beta2, tau, e - b);
                break;
            case Adaptive::Yogi:
                adaptive_block<Adaptive::Yogi>(o, xs, ms, vs, lr, beta1, beta2, tau, e - b);
                break;
        }
    });
}

template <class T>
void coordinate_median(std::span<T> out, std::span<const T* const> ys, std::span<const T> x,
                       std::span<const double> scales) {
    per_coordinate(out, ys, x, scales, [](std::vector<double>& values) {
        // nth_element puts the value of rank `half` at that position and smaller-or-equal values
        // before it. For {3, 1, 4, 2}, half = 2 and upper = 3, and the largest of the first two
        // values is 2, so the result is 2.5. For an odd count the middle value is returned alone.
        const std::size_t half = values.size() / 2;
        std::nth_element(values.begin(), values.begin() + half, values.end());
        const double upper = values[half];
        if (values.size() % 2) return upper;
        const double lower = *std::max_element(values.begin(), values.begin() + half);
        return (lower + upper) / 2.0;
    });
}

template <class T>
void trimmed_mean(std::span<T> out, std::span<const T* const> ys, std::span<const T> x,
                  std::span<const double> scales, std::size_t trim) {
    // Callers must keep 2 * trim below the participant count. With 5 participants and trim 1, kept
    // is 3.
    const double kept = static_cast<double>(ys.size() - 2 * trim);
    per_coordinate(out, ys, x, scales, [trim, kept](std::vector<double>& values) {
        // A full sort per coordinate. The loop below sums indices trim to size - trim - 1 in
        // ascending order. For 5 values and trim 1, that is indices 1, 2 and 3, divided by 3.
        std::sort(values.begin(), values.end());
        double sum = 0;
        for (std::size_t i = trim; i < values.size() - trim; ++i) sum += values[i];
        return sum / kept;
    });
}

// Doubles that the partial Gram matrices of add_gram() may take together.
constexpr std::size_t kGramBudget = std::size_t{1} << 22;

template <class T>
void add_gram(std::span<double> gram, std::span<const T* const> ys, std::span<const T> x,
              std::span<const double> scales) {
    const std::size_t n = ys.size();
    // One partial matrix per chunk of coordinates, added in chunk order; the chunks depend
    // on the sizes alone, never on the threads, and their matrices stay within the budget.
    const std::size_t most = std::max<std::size_t>(1, kGramBudget / (n * n));
    const std::size_t chunks = std::clamp<std::size_t>((x.size() + kBlock - 1) / kBlock, 1, most);
    // For 10,000,000 coordinates and 10 participants, there are 153 chunks of 65,360 coordinates.
    // With one chunk, the whole array is a single block and runs on the caller's thread.
    const std::size_t chunk = std::max<std::size_t>(1, (x.size() + chunks - 1) / chunks);
    std::vector<double> partial(chunks * n * n, 0.0);
    // Every coordinate costs n*n/2 products: threads pay off well below kParallelMin.
    for_blocks(x.size(), chunk, kBlock * 2, [&](std::size_t c, std::size_t b, std::size_t e) {
        // Scratch of n * kGramTile doubles per chunk, allocated inside the worker so that threads
        // never share it.
        std::vector<double> tile(n * kGramTile);
        gram_block(partial.data() + c * n * n, ys.data(), x.data(), scales.data(), n, b, e, tile.data());
    });
    // Partials are merged in chunk order, serially, so the sum is the same for any thread count.
    // For an empty x, no chunk runs and `gram` is unchanged.
    for (std::size_t c = 0; c < chunks; ++c)
        for (std::size_t a = 0; a < n; ++a)
            for (std::size_t b = a; b < n; ++b) {
                double v = partial[c * n * n + a * n + b];
                gram[a * n + b] += v;
                // Each upper-triangle product is added to both (a, b) and (b, a), while the
                // diagonal is added once, so `gram` stays symmetric.
                if (b != a) gram[b * n + a] += v;
            }
}

template <class I>
void rounded_weighted_mean(std::span<I> out, std::span<const I* const> ys,
                           std::span<const std::uint64_t> examples) {
    // The sum of example counts, taken in 128 bits. The header requires it to be above 0 because
    // it is the divisor below.
    __int128 total = 0;
    for (std::uint64_t n : examples) total += n;
    for (std::size_t i = 0; i < out.size(); ++i) {
        __int128 sum = 0;
        for (std::size_t p = 0; p < ys.size(); ++p) {
            __int128 term;
            // Each product and running sum is checked. An unsigned 64-bit value times a count near
            // 2^64 can exceed the signed 128-bit range, and the check turns that into an Error
            // instead of a wrapped result.
            if (__builtin_mul_overflow(static_cast<__int128>(examples[p]),
                                       static_cast<__int128>(ys[p][i]), &term) ||
                __builtin_add_overflow(sum, term, &sum))
                throw Error("the example-weighted sum of element " + std::to_string(i) +
                            " of an integer array exceeds 127 bits; report smaller example "
                            "counts");
        }
        // C++ division truncates toward zero, so the quotient is moved down to the floor for
        // negative sums. For sum = -7 and total = 2, the quotient -3 with remainder -1 becomes -4
        // with remainder 1.
        __int128 quotient = sum / total;
        __int128 remainder = sum % total;
        if (remainder < 0) {
            quotient -= 1;
            remainder += total;
        }
        // Rounds to nearest with ties to even. For 5/2, q = 2 and r = 1 is a tie with q even, so
        // the result is 2. For 7/2, q = 3 is odd, so the result is 4. For -7/2, q = -4 is even, so
        // the result stays -4.
        if (2 * remainder > total || (2 * remainder == total && (quotient & 1) != 0)) quotient += 1;
        out[i] = static_cast<I>(quotient);
    }
}

// Explicit instantiations of every floating-point kernel for one element type. The header declares
// only the templates, so any other type would fail to link.
#define TANDRIL_FED_FLOAT_KERNELS(T)                                                            \
    template void weighted_update_sum<T>(std::span<T>, std::span<const T* const>,                \
                                         std::span<const T>, std::span<const double>);          \
    template void accumulate_update<T>(std::span<T>, std::span<const T>, std::span<const T>,     \
                                       double);                                                  \
    template void add_scaled<T>(std::span<T>, std::span<const T>, double);                      \
    template void scale<T>(std::span<T>, double);                                               \
    template std::size_t first_non_finite<T>(std::span<const T>);                               \
    template double squared_distance<T>(std::span<const T>, std::span<const T>);                \
    template void apply_sgd<T>(std::span<T>, std::span<const T>, double);                       \
    template void apply_momentum<T>(std::span<T>, std::span<const T>, std::span<T>, double,     \
                                    double, bool);                                              \
    template void apply_adaptive<T>(Adaptive, std::span<T>, std::span<const T>, std::span<T>,   \
                                    std::span<T>, double, double, double, double);              \
    template void coordinate_median<T>(std::span<T>, std::span<const T* const>,                 \
                                       std::span<const T>, std::span<const double>);            \
    template void trimmed_mean<T>(std::span<T>, std::span<const T* const>, std::span<const T>,  \
                                  std::span<const double>, std::size_t);                        \
    template void add_gram<T>(std::span<double>, std::span<const T* const>, std::span<const T>, \
                              std::span<const double>);

// Only float and double get the floating-point kernels. any_non_finite_block's Bits type assumes
// 4- or 8-byte values.
TANDRIL_FED_FLOAT_KERNELS(float)
TANDRIL_FED_FLOAT_KERNELS(double)

#define TANDRIL_FED_INTEGER_KERNEL(I)                                                 \
    template void rounded_weighted_mean<I>(std::span<I>, std::span<const I* const>, \
                                           std::span<const std::uint64_t>);

TANDRIL_FED_INTEGER_KERNEL(std::int8_t)
TANDRIL_FED_INTEGER_KERNEL(std::int16_t)
TANDRIL_FED_INTEGER_KERNEL(std::int32_t)
TANDRIL_FED_INTEGER_KERNEL(std::int64_t)
TANDRIL_FED_INTEGER_KERNEL(std::uint8_t)
TANDRIL_FED_INTEGER_KERNEL(std::uint16_t)
TANDRIL_FED_INTEGER_KERNEL(std::uint32_t)
TANDRIL_FED_INTEGER_KERNEL(std::uint64_t)

}  // namespace tandril::fed::kernels
