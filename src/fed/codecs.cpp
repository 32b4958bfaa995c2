/*
 * Turns float32 or float64 updates into compact byte buffers with one of five codecs: Float16,
 * BFloat16, Int8Block, QSGD and TopK. Each buffer also reads back. encode() gets the exact size
 * from encoded_size(), writes a header, then hands the elements to the kind's encoder. The header
 * holds the magic, format version, codec kind, dtype, a reserved zero byte, the element count and
 * two codec parameters. check() checks that header and every payload field, and returns a Checked.
 * decode() and decode_add() take that Checked and rebuild any range of elements, overwriting or
 * accumulating. Random rounding draws depend only on the seed and each element's index. TopK with
 * error feedback updates the caller's residual in place during encode().
 */
#include "fed/codecs.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <vector>

#include "fed/mix.hpp"
#include "fed/simd.hpp"


namespace tandril::fed::codecs {
namespace {

// Header fields and payload values are copied to and from the buffer in native byte order, so a
// buffer only means the same thing on every host if native order is little-endian.
static_assert(std::endian::native == std::endian::little,
              "encoded updates are read and written in place as little-endian");

// The first four header bytes; check() refuses any buffer whose first four bytes differ.
constexpr std::uint8_t kMagic[4] = {'T', 'C', 'D', 'C'};
// Upper bounds enforced by int8_block() for the block and by qsgd() for the bucket.
constexpr std::uint64_t kMaxBlock = std::uint64_t{1} << 24;
constexpr std::uint64_t kMaxBucket = std::uint64_t{1} << 32;
// Elements that a pass handles at once in buffers on the stack.
constexpr std::size_t kTile = 2048;

// The unsigned integer as wide as T, used to handle a float's bits through bit_cast.
template <class T>
using Bits = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;

// Mantissa width and exponent bias of IEEE binary32 and binary64, the only two element types the
// codecs take.
template <class T>
struct FloatLayout;
template <>
struct FloatLayout<float> {
    static constexpr int kMantissa = 23, kBias = 127;
};
template <>
struct FloatLayout<double> {
    static constexpr int kMantissa = 52, kBias = 1023;
};

// The sign bit of T's bit pattern.
template <class T>
constexpr Bits<T> kSign = Bits<T>{1} << (8 * sizeof(T) - 1);
// The exponent field: every bit that is neither the sign nor the mantissa. A pattern with all of
// these bits set is infinity or NaN.
template <class T>
constexpr Bits<T> kExponentMask = static_cast<Bits<T>>(~kSign<T> & ~((Bits<T>{1} << FloatLayout<T>::kMantissa) - 1));

// a where `condition`, else b, without a branch: both sides are computed anyway, so the
// vectoriser need not speculate a floating-point operation (which it will not do while
// floating-point exceptions may trap).
template <class U>
inline U select(bool condition, U a, U b) {
    // condition true gives 0 - 1, all ones, so a is kept; false gives 0, so b is kept.
    const U mask = static_cast<U>(U{0} - static_cast<U>(condition));
    return (a & mask) | (b & ~mask);
}

template <class U>
U load(const std::uint8_t* p) {
    // memcpy reads an unaligned value from the byte buffer without breaking aliasing rules.
    U v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class U>
void store(std::uint8_t* p, U v) {
    std::memcpy(p, &v, sizeof v);
}

std::string num(std::uint64_t v) { return std::to_string(v); }

[[noreturn]] void fail(const std::string& text) { throw Error(text); }

// A value as Python shows it: a float32 by its own shortest digits ("3e+38"), not by those
// of the double it widens to.
template <class T>
std::string value_text(T value) {
    // to_chars gives the shortest digits that round-trip the float, and parsing them back as a
    // double lets float_text print those digits. A non-finite value, or one whose digits do not
    // parse, falls through to the widened double.
    if constexpr (std::is_same_v<T, float>) {
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        double shortest;
        if (std::isfinite(value) && std::from_chars(digits, end, shortest).ec == std::errc()) return float_text(shortest);
    }
    return float_text(static_cast<double>(value));
}

template <class T>
DType dtype_of() {
    // Only float and double reach the templates that use this.
    return sizeof(T) == 4 ? DType::Float32 : DType::Float64;
}

// a * b + c, or throws: what the sizes of a huge update would overflow.
std::uint64_t size_sum(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t count) {
    // The builtins report wraparound instead of wrapping silently; `count` only feeds the error
    // message.
    std::uint64_t product, total;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &total))
        fail("an update of " + num(count) + " elements is too large to encode: its size passes 2**64 bytes");
    return total;
}

// Rounds the quotient up: ceil_div(10, 4) = 2 + 1 = 3, and ceil_div(0, b) = 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// ---- random draws -------------------------------------------------------------------------

// A key of the counter-based generator: elements 2**32 * high to 2**32 * (high + 1) - 1 of
// an update draw from the key of (seed, high).
struct Key {
    std::uint32_t a, b;
};

// The seed is mixed once, the high word of the element index is added, and the result is mixed
// again. The low and high halves become the two key words, so element i's draw depends only on
// seed and i.
Key key_of(std::uint64_t seed, std::uint64_t high) {
    const std::uint64_t k = splitmix64(splitmix64(seed) + high);
    return {static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(k >> 32)};
}

// A 32-bit integer hash with full avalanche; two keyed rounds of it make the draw of one
// counter. 32-bit multiplies only, so that eight draws fit one AVX2 instruction stream.
inline std::uint32_t mix32(std::uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// A uniform draw from [0, 1) in steps of 2**-24, exact in float and double.
inline double uniform(Key key, std::uint32_t counter) {
    // The counter is XOR-ed with key.a, hashed, offset by key.b and hashed again. The top 24 bits
    // are scaled by 2**-24, so the largest draw is 1 - 2**-24 and 1 itself never comes out. The
    // value fits 24 bits, so the signed conversion is exact.
    const std::uint32_t bits = mix32(mix32(counter ^ key.a) + key.b);
    return static_cast<double>(static_cast<std::int32_t>(bits >> 8)) * 0x1p-24;
}

// Calls f(begin, end, key, counter of begin) for the runs of [begin, end) that share a key.
template <class F>
void for_key_runs(std::uint64_t seed, std::uint64_t begin, std::uint64_t end, F&& f) {
    // Runs stop at multiples of 2**32, so the 32-bit counter never wraps inside one run. For
    // example, begin = 2**32 - 2 and end = 2**32 + 3 give two runs. The first is [2**32 - 2,
    // 2**32) with high 0 and counter 2**32 - 2. The second is [2**32, 2**32 + 3) with high 1 and
    // counter 0.
    while (begin < end) {
        const std::uint64_t high = begin >> 32;
        const std::uint64_t stop = std::min(end, (high + 1) << 32);
        f(begin, stop, key_of(seed, high), static_cast<std::uint32_t>(begin));
        begin = stop;
    }
}

// ---- 16-bit floats ------------------------------------------------------------------------

// A 16-bit float format: sign, E exponent bits, M mantissa bits.
template <int E, int M>
struct Half {
    static constexpr int kMantissa = M;
    // The bias is 2**(E - 1) - 1: 15 for Binary16 and 127 for Brain16. kExponent is the 16-bit
    // exponent field: 31 << 10 for Binary16 and 255 << 7 for Brain16.
    static constexpr int kBias = (1 << (E - 1)) - 1;
    static constexpr std::uint16_t kExponent = static_cast<std::uint16_t>(((1u << E) - 1) << M);
};
using Binary16 = Half<5, 10>;
using Brain16 = Half<8, 7>;

// x rounded to the 16-bit format, to nearest with ties to even, straight from T (rounding
// through float first would round twice). Magnitudes past the format's range, NaN
// included, give infinity: the caller refuses those.
template <class F, class T>
inline std::uint16_t narrow(T x) {
    using U = Bits<T>;
    constexpr int kMantissa = FloatLayout<T>::kMantissa, kBias = FloatLayout<T>::kBias;
    // The number of mantissa bits dropped: 13 from float to Binary16, 42 from double to Binary16,
    // 16 from float to Brain16.
    constexpr int kShift = kMantissa - F::kMantissa;
    // 2**(bias + 1): the first magnitude beyond the format's largest binade.
    constexpr U kOverflow = static_cast<U>(kBias + F::kBias + 1) << kMantissa;
    // The bits of T's value 2**(1 - F::kBias), the format's smallest normal, for example 2**-14
    // for Binary16. Smaller magnitudes take the subnormal path.
    constexpr U kSmallestNormal = static_cast<U>(kBias - F::kBias + 1) << kMantissa;
    // Subtracting this from T's exponent field re-biases it to the 16-bit format's exponent.
    constexpr U kRebias = static_cast<U>(kBias - F::kBias) << kMantissa;
    // A power of two whose last mantissa bit weighs as much as the format's subnormal step:
    // adding it rounds a small magnitude to that step in the FPU's own round-to-even.
    constexpr U kMagic = static_cast<U>(kBias - F::kBias + kShift + 1) << kMantissa;
    const U bits = std::bit_cast<U>(x);
    const U sign = bits & kSign<T>;
    const U magnitude = bits ^ sign;
    // For float to Binary16, kMagic is 0.5, whose last mantissa bit weighs 2**-24, the Binary16
    // subnormal step. Adding it rounds the magnitude to whole steps, and subtracting kMagic's bits
    // leaves the step count. A count of 2**10 is exactly the smallest normal's pattern.
    const U subnormal = std::bit_cast<U>(std::bit_cast<T>(magnitude) + std::bit_cast<T>(kMagic)) - kMagic;
    // Adds half an ulp minus one, plus the lowest kept bit, before shifting: round to nearest,
    // ties to even. A carry out of the mantissa moves into the exponent as it should. Float 1.0 is
    // 0x3f800000; minus the rebias it is 0x07800000, and >> 13 gives 0x3c00, Binary16 1.0.
    const U normal = (magnitude - kRebias + ((U{1} << (kShift - 1)) - 1) + ((magnitude >> kShift) & 1)) >> kShift;
    // NaN's magnitude bits lie above kOverflow as well, so NaN gives the infinity pattern too.
    // Both candidate results are always computed, and select keeps one.
    const U result = select(magnitude >= kOverflow, U{F::kExponent}, select(magnitude < kSmallestNormal, subnormal, normal));
    // Shifting the sign down to bit 15 puts it in the 16-bit result's sign position.
    return static_cast<std::uint16_t>(result | (sign >> (8 * sizeof(T) - 16)));
}

// The 16-bit value as T, exactly. `step` is the format's subnormal step, 2**(1 - bias - M).
template <class F, class T>
inline T widen(std::uint16_t h, T step) {
    using U = Bits<T>;
    constexpr int kMantissa = FloatLayout<T>::kMantissa, kBias = FloatLayout<T>::kBias;
    constexpr U kRebias = static_cast<U>(kBias - F::kBias) << kMantissa;
    // Brain16 to float32 is the only pairing with equal biases. Brain16 to double takes the
    // general path.
    if constexpr (kBias == F::kBias) {
        // bfloat16 to float32: the same exponent, subnormals included; only the mantissa
        // grows. (The general path below would multiply by a float32 subnormal step, which
        // costs a microcode assist per element on x86.)
        return std::bit_cast<T>(static_cast<U>(static_cast<U>(h) << (kMantissa - F::kMantissa)));
    }
    const U magnitude = h & 0x7fffu;
    // A pattern with every exponent bit set would come out here as a finite power of two, not
    // infinity or NaN. check_half refuses such patterns before any decode reaches this.
    const U normal = (magnitude << (kMantissa - F::kMantissa)) + kRebias;
    // The subnormal is its integer mantissa times the step, which is exact in T: h = 1 gives step
    // itself, and h = 0 gives 0.
    const U subnormal = std::bit_cast<U>(static_cast<T>(magnitude) * step);
    const U value = select(magnitude < (U{1} << F::kMantissa), subnormal, normal);
    return std::bit_cast<T>(value | (static_cast<U>(h >> 15) << (8 * sizeof(T) - 1)));
}

template <class F, class T>
T subnormal_step() {
    // The step is 2**(1 - bias - M): 2**-24 for Binary16 and 2**-133 for Brain16.
    return std::ldexp(T(1), 1 - F::kBias - F::kMantissa);
}

// Returns whether some value did not fit (infinity written).
template <class F, class T>
TANDRIL_FED_SIMD bool narrow_all(const T* in, std::size_t n, std::uint8_t* out) {
    // The flags are OR-ed rather than returned early, so the loop has no exit that would stop it
    // from vectorising. A NaN input narrows to infinity and is counted here too.
    std::uint16_t overflow = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint16_t h = narrow<F>(in[i]);
        store(out + 2 * i, h);
        overflow |= static_cast<std::uint16_t>((h & F::kExponent) == F::kExponent);
    }
    return overflow != 0;
}

template <class F>
TANDRIL_FED_SIMD bool any_special(const std::uint8_t* in, std::size_t n) {
    std::uint16_t found = 0;
    for (std::size_t i = 0; i < n; ++i)
        found |= static_cast<std::uint16_t>((load<std::uint16_t>(in + 2 * i) & F::kExponent) == F::kExponent);
    return found != 0;
}

template <class F, class T>
TANDRIL_FED_SIMD void widen_all(const std::uint8_t* in, std::size_t n, T step, T* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = widen<F>(load<std::uint16_t>(in + 2 * i), step);
}

template <class F, class T>
TANDRIL_FED_SIMD void widen_add(const std::uint8_t* in, std::size_t n, T step, double weight, T* acc) {
    for (std::size_t i = 0; i < n; ++i) {
        const T value = widen<F>(load<std::uint16_t>(in + 2 * i), step);
        // Each element is summed in double and rounded to T once.
        acc[i] = static_cast<T>(static_cast<double>(acc[i]) + weight * static_cast<double>(value));
    }
}

// ---- shared element checks ----------------------------------------------------------------

// The quantisers' hot loops multiply where they mean to divide: x * numerator / d is
// computed as x * scale * inverse. The reciprocal of a subnormal d overflows, so a tiny d
// is scaled up by 2**64 first (exact: a power of two), and x with it. d = 0 gives 0: every
// level is zero then.
struct Reciprocal {
    double scale, inverse;
};

Reciprocal reciprocal(double numerator, double d) {
    // A zero d gives inverse 0, so every scaled value and every level is zero.
    if (d == 0) return {1.0, 0.0};
    // For example, d = 2**-1000 gets scale 2**64 and inverse numerator / 2**-936, and x * scale *
    // inverse still equals x * numerator / d.
    const double scale = d < 0x1p-960 ? 0x1p64 : 1.0;
    return {scale, numerator / (d * scale)};
}

template <class T>
inline bool finite(T x) {
    // A bitwise test, so a NaN needs no floating-point comparison.
    return (std::bit_cast<Bits<T>>(x) & kExponentMask<T>) != kExponentMask<T>;
}

template <class T>
std::size_t first_non_finite(const T* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (!finite(x[i])) return i;
    return n;
}

template <class T>
[[noreturn]] void refuse_non_finite(const T* x, std::size_t i, std::uint64_t offset = 0) {
    // `offset` is the start of the block or bucket, so the message names the element's index in
    // the whole update.
    fail("element " + num(offset + i) + " of the update is " + value_text(x[i]) +
         "; codecs encode finite values only: look for a diverged training step");
}

// ---- Float16 and BFloat16 -----------------------------------------------------------------

template <class F, class T>
void encode_half(const T* x, std::size_t n, std::uint8_t* out, const char* name, const char* largest) {
    // The fast path narrows everything at once. Only when some output became infinity does the
    // second scan find the first culprit, and a non-finite input is reported before one that
    // merely exceeds the range.
    if (!narrow_all<F>(x, n, out)) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (!finite(x[i])) refuse_non_finite(x, i);
        if ((narrow<F>(x[i]) & F::kExponent) == F::kExponent)
            fail("element " + num(i) + " of the update, " + value_text(x[i]) +
                 ", is beyond the largest " + name + " (" + largest +
                 "): scale the update down, or use a codec with a wider range");
    }
}

template <class F>
void check_half(std::span<const std::uint8_t> payload, const char* name) {
    // check() has already matched the payload size to the count, so n is the element count. Every
    // element is checked, because an infinity or NaN pattern cannot come from an encoder that
    // refuses both.
    const std::size_t n = payload.size() / 2;
    if (!any_special<F>(payload.data(), n)) return;
    for (std::size_t i = 0; i < n; ++i)
        if ((load<std::uint16_t>(payload.data() + 2 * i) & F::kExponent) == F::kExponent)
            fail("element " + num(i) + " of the " + name +
                 " update is infinity or NaN, which no encoder writes: the sender's update is corrupt");
}

// ---- Int8Block ----------------------------------------------------------------------------

constexpr int kTopStep = 255;

// q[j] = (x[j] - lo) / step, rounded stochastically (or to nearest), at most 255; the
// division as Reciprocal takes it.
template <class T, bool kStochastic>
TANDRIL_FED_SIMD void quantize_steps(const T* x, std::size_t n, double lo, double scale, double inverse, Key key,
                                       std::uint32_t counter, std::uint8_t* q) {
    for (std::size_t j = 0; j < n; ++j) {
        // t = (x - lo) / step lies in [0, 255], because the step was rounded up.
        const double t = (static_cast<double>(x[j]) - lo) * scale * inverse;
        const double u = kStochastic ? uniform(key, counter + static_cast<std::uint32_t>(j)) : 0.5;
        // With u uniform in [0, 1), floor(t + u) is ceil(t) with probability frac(t), so the
        // expected code is t. With u = 0.5 the code is rounded to nearest, ties up. For x = lo +
        // 2.3 steps, the stochastic code is 3 with probability 0.3 and otherwise 2. The cast
        // truncates, which is floor here because t + u >= 0.
        const std::int32_t step = static_cast<std::int32_t>(t + u);
        // The clamp catches t close to 255 whose draw would carry it to 256.
        q[j] = static_cast<std::uint8_t>(step < kTopStep ? step : kTopStep);
    }
}

// The bits of a float as a signed integer that orders as the float does (for finite
// values), so that min and max reduce in integer lanes: floating-point ones would need
// fast-math to vectorise. The mapping is its own inverse.
template <class T>
inline std::make_signed_t<Bits<T>> ordered(std::make_signed_t<Bits<T>> bits) {
    using S = std::make_signed_t<Bits<T>>;
    // Negative values have their magnitude bits flipped, so a more negative float becomes a
    // smaller integer, and non-negative ones are unchanged. -0.0 maps to -1, just below +0.0,
    // which maps to 0.
    return bits ^ static_cast<S>((bits >> (8 * sizeof(T) - 1)) & static_cast<S>(~kSign<T>));
}

// lo and hi of a block, and whether every value is finite.
template <class T>
TANDRIL_FED_SIMD bool block_range(const T* x, std::size_t n, T& lo, T& hi) {
    using S = std::make_signed_t<Bits<T>>;
    // Blocks are never empty, so low and high are always replaced. The values written to lo and hi
    // only mean something when the function returns true.
    S low = std::numeric_limits<S>::max(), high = std::numeric_limits<S>::min();
    Bits<T> special = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const S key = ordered<T>(std::bit_cast<S>(x[j]));
        low = key < low ? key : low;
        high = key > high ? key : high;
        special |= static_cast<Bits<T>>((std::bit_cast<Bits<T>>(x[j]) & kExponentMask<T>) == kExponentMask<T>);
    }
    lo = std::bit_cast<T>(ordered<T>(low));
    hi = std::bit_cast<T>(ordered<T>(high));
    return special == 0;
}

template <class T>
TANDRIL_FED_SIMD void steps_values(const std::uint8_t* q, std::size_t n, double lo, double step, T* out) {
    // Computed in double and rounded to T once; decode_add's steps_add produces the same value
    // before weighting.
    for (std::size_t j = 0; j < n; ++j) out[j] = static_cast<T>(lo + static_cast<double>(q[j]) * step);
}

template <class T>
TANDRIL_FED_SIMD void steps_add(const std::uint8_t* q, std::size_t n, double lo, double step, double weight,
                                  T* acc) {
    for (std::size_t j = 0; j < n; ++j) {
        const T value = static_cast<T>(lo + static_cast<double>(q[j]) * step);
        acc[j] = static_cast<T>(static_cast<double>(acc[j]) + weight * static_cast<double>(value));
    }
}

// Whether lo + 255 * step stays finite in T: then so does every decoded value.
template <class T>
bool steps_fit(T lo, T step) {
    // q never exceeds 255 and the step is non-negative, so lo + 255 * step is the largest decoded
    // value. The sum is taken in double, and for float64 an overflow to infinity fails the
    // comparison.
    return finite(lo) && finite(step) && step >= 0 &&
           static_cast<double>(lo) + kTopStep * static_cast<double>(step) <= static_cast<double>(std::numeric_limits<T>::max());
}

template <class T>
void encode_int8(const T* x, std::uint64_t n, std::uint64_t block, bool stochastic, std::uint64_t seed,
                 std::uint8_t* params, std::uint8_t* codes) {
    // The payload starts with lo and step for each block, then one code byte per element. For n =
    // 1000, block = 256 and float32, there are 4 blocks (the last has 232 elements), 32 bytes of
    // parameters and then 1000 codes.
    const std::uint64_t blocks = ceil_div(n, block);
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const std::uint64_t begin = b * block, end = std::min(n, begin + block);
        T lo, hi;
        if (!block_range(x + begin, end - begin, lo, hi))
            refuse_non_finite(x + begin, first_non_finite(x + begin, end - begin), begin);
        // The step is rounded up, so that every element lies within 255 steps of lo and its
        // rounding stays unbiased.
        const double range = static_cast<double>(hi) - static_cast<double>(lo);
        T step = static_cast<T>(range / kTopStep);
        // If range / 255 rounded down in T, the top element would lie past 255 steps; one ulp up
        // restores that.
        if (static_cast<double>(step) * kTopStep < range) step = std::nextafter(step, std::numeric_limits<T>::infinity());
        if (!steps_fit(lo, step))
            fail("block " + num(b) + " of the update spans " + value_text(lo) + " to " +
                 value_text(hi) + ", too wide for 255 steps in " + dtype_name(dtype_of<T>()) +
                 ": scale the update down");
        store(params + 2 * sizeof(T) * b, lo);
        store(params + 2 * sizeof(T) * b + sizeof(T), step);
        // The inverse multiplies (x - lo) into a step count; a zero step gives inverse 0, and
        // every code becomes 0.
        const Reciprocal r = reciprocal(1.0, static_cast<double>(step));
        // Codes are indexed by global element, and draws are keyed by element index, so the same
        // seed gives each element the same draw whatever its block.
        for_key_runs(seed, begin, end, [&](std::uint64_t from, std::uint64_t to, Key key, std::uint32_t counter) {
            if (stochastic)
                quantize_steps<T, true>(x + from, to - from, lo, r.scale, r.inverse, key, counter, codes + from);
            else
                quantize_steps<T, false>(x + from, to - from, lo, r.scale, r.inverse, key, counter, codes + from);
        });
    }
}

template <class T>
void check_int8(const std::uint8_t* params, std::uint64_t blocks) {
    // Only the block parameters need checking: any code byte from 0 to 255 decodes within range
    // once steps_fit holds.
    for (std::uint64_t b = 0; b < blocks; ++b) {
        const T lo = load<T>(params + 2 * sizeof(T) * b), step = load<T>(params + 2 * sizeof(T) * b + sizeof(T));
        if (!steps_fit(lo, step))
            fail("block " + num(b) + " of the Int8Block update has minimum " + value_text(lo) +
                 " and step " + value_text(step) +
                 ", which no encoder writes (both finite, the step >= 0, 255 steps within range): the sender's "
                 "update is corrupt");
    }
}

// ---- QSGD ---------------------------------------------------------------------------------

// Magnitude bits of a level count that check() or the constructor accepted.
int magnitude_bits(std::uint64_t levels) { return std::countr_zero(levels); }

// The sum of squares in double, in 8 lanes added up in a fixed order (the same on every CPU
// variant). Not finite when some value is not: float32 squares cannot overflow it, and a
// float64 sum that overflows takes bucket_norm()'s careful path anyway.
template <class T>
TANDRIL_FED_SIMD double sum_squares(const T* x, std::size_t n) {
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t j = 0;
    for (; j + 8 <= n; j += 8) {
        for (std::size_t l = 0; l < 8; ++l) {
            const double v = static_cast<double>(x[j + l]);
            lanes[l] += v * v;
        }
    }
    // The tail of fewer than 8 elements goes into lanes 0, 1, ... in order, keeping the summation
    // order fixed.
    for (std::size_t l = 0; j < n; ++j, ++l) {
        const double v = static_cast<double>(x[j]);
        lanes[l] += v * v;
    }
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

// The L2 norm of finite values, also where their squares would overflow or underflow double.
template <class T>
double bucket_norm(const T* x, std::size_t n, double sum) {
    // A zero sum may be squares that underflowed: only a sum well inside double's range is
    // taken as it is.
    if (std::isfinite(sum) && sum >= 0x1p-900) return std::sqrt(sum);
    // The careful path divides by the largest magnitude first. For float64 {3e200, 4e200} the
    // squares overflow, but the scaled sum is 0.5625 + 1 = 1.5625, whose root 1.25 times 4e200
    // gives 5e200.
    double largest = 0;
    for (std::size_t j = 0; j < n; ++j) largest = std::max(largest, std::fabs(static_cast<double>(x[j])));
    // Every element is zero (or a signed zero), so the norm is 0.
    if (largest == 0) return 0;
    double scaled = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const double v = static_cast<double>(x[j]) / largest;
        scaled += v * v;
    }
    return largest * std::sqrt(scaled);
}

template <class T>
TANDRIL_FED_SIMD void qsgd_quantize(const T* x, std::size_t n, double scale, double inverse, std::int32_t top,
                                      int sign_shift, Key key, std::uint32_t counter, std::uint8_t* codes) {
    for (std::size_t j = 0; j < n; ++j) {
        // t = |x| * top / norm lies in [0, top], because the stored norm is rounded up and bounds
        // every magnitude.
        const double t = std::fabs(static_cast<double>(x[j])) * scale * inverse;
        const std::int32_t level = static_cast<std::int32_t>(t + uniform(key, counter + static_cast<std::uint32_t>(j)));
        // The sign comes from the bit itself, so -0.0 keeps its sign.
        const std::uint32_t sign = static_cast<std::uint32_t>(std::bit_cast<Bits<T>>(x[j]) >> (8 * sizeof(T) - 1));
        // The code holds the sign above the level. With levels = 16 (top 15, 4 magnitude bits), x
        // = -0.5 and norm 1 give t = 7.5. The level is 7 or 8 with equal odds, and the code is 16
        // | 7 = 23 or 16 | 8 = 24.
        codes[j] = static_cast<std::uint8_t>((sign << sign_shift) | static_cast<std::uint32_t>(level < top ? level : top));
    }
}

// A decoded magnitude is unit * level * descale: norm / (levels - 1) would underflow for a
// subnormal norm, so that norm is scaled up by 2**64 first and the product down again.
struct Unit {
    double unit, descale;
};

Unit unit_of(double norm, double top) {
    // The same 2**-960 threshold as reciprocal(), and the same 2**64 scale, keeps the encoder's
    // and decoder's scaling consistent.
    const double scale = norm < 0x1p-960 ? 0x1p64 : 1.0;
    return {norm * scale / top, 1.0 / scale};
}

// Whether every level of a bucket with this norm decodes to a finite value: the top one,
// computed as the decoder computes it, is the largest.
template <class T>
bool norm_fits(T norm, double top) {
    // The bitwise test rejects infinity and NaN, and the comparison rejects negative norms.
    if (!(finite(norm) && norm >= 0)) return false;
    const Unit unit = unit_of(static_cast<double>(norm), top);
    // The top level is computed as unit * top * descale, the same order qsgd_values uses, so the
    // check sees the very rounding the decoder will.
    return finite(static_cast<T>(unit.unit * top * unit.descale));
}

template <class T>
TANDRIL_FED_SIMD void qsgd_values(const std::uint8_t* codes, std::size_t n, Unit unit, int sign_shift, T* out) {
    // The low sign_shift bits are the level, and bit sign_shift is the sign.
    const std::uint32_t mask = (1u << sign_shift) - 1;
    for (std::size_t j = 0; j < n; ++j) {
        const T value = static_cast<T>(unit.unit * static_cast<double>(codes[j] & mask) * unit.descale);
        // A set sign with level 0 decodes to -0.0.
        out[j] = (codes[j] >> sign_shift) ? -value : value;
    }
}

template <class T>
TANDRIL_FED_SIMD void qsgd_add(const std::uint8_t* codes, std::size_t n, Unit unit, int sign_shift, double weight,
                                 T* acc) {
    const std::uint32_t mask = (1u << sign_shift) - 1;
    for (std::size_t j = 0; j < n; ++j) {
        const T magnitude = static_cast<T>(unit.unit * static_cast<double>(codes[j] & mask) * unit.descale);
        const T value = (codes[j] >> sign_shift) ? -magnitude : magnitude;
        acc[j] = static_cast<T>(static_cast<double>(acc[j]) + weight * static_cast<double>(value));
    }
}

// Groups of 8 codes of B bits in B bytes, code j at bit B * j.
template <int B>
TANDRIL_FED_SIMD void pack(const std::uint8_t* codes, std::size_t groups, std::uint8_t* out) {
    for (std::size_t g = 0; g < groups; ++g) {
        std::uint64_t word = 0;
        // Code j of group g sits at bit B * j of a 64-bit word, and codes must be below 2**B. For
        // B = 5, eight codes take 40 bits, so the low 5 bytes of the little-endian word are copied
        // out.
        for (int j = 0; j < 8; ++j) word |= static_cast<std::uint64_t>(codes[8 * g + j]) << (B * j);
        std::memcpy(out + B * g, &word, B);
    }
}

// `readable` bytes may be read from `in` on: groups that have 8 of them load a whole word,
// the last ones byte by byte.
template <int B>
TANDRIL_FED_SIMD void unpack(const std::uint8_t* in, std::size_t groups, std::size_t readable, std::uint8_t* codes) {
    constexpr std::uint64_t kMask = (std::uint64_t{1} << B) - 1;
    // A whole 8-byte load at B * g needs B * g + 8 <= readable. For B = 5 and readable = 20, that
    // allows (20 - 8) / 5 + 1 = 3 groups, because group 3 would read up to byte 22. The remaining
    // groups copy only their B bytes.
    const std::size_t whole = readable >= 8 ? std::min(groups, (readable - 8) / B + 1) : 0;
    for (std::size_t g = 0; g < whole; ++g) {
        const std::uint64_t word = load<std::uint64_t>(in + B * g);
        for (int j = 0; j < 8; ++j) codes[8 * g + j] = static_cast<std::uint8_t>((word >> (B * j)) & kMask);
    }
    for (std::size_t g = whole; g < groups; ++g) {
        std::uint64_t word = 0;
        std::memcpy(&word, in + B * g, B);
        for (int j = 0; j < 8; ++j) codes[8 * g + j] = static_cast<std::uint8_t>((word >> (B * j)) & kMask);
    }
}

void pack_codes(int bits, const std::uint8_t* codes, std::size_t groups, std::uint8_t* out) {
    // bits is magnitude_bits + 1, so 2 to 8, and the default covers 8.
    switch (bits) {
        case 2: return pack<2>(codes, groups, out);
        case 3: return pack<3>(codes, groups, out);
        case 4: return pack<4>(codes, groups, out);
        case 5: return pack<5>(codes, groups, out);
        case 6: return pack<6>(codes, groups, out);
        case 7: return pack<7>(codes, groups, out);
        default: return pack<8>(codes, groups, out);
    }
}

void unpack_codes(int bits, const std::uint8_t* in, std::size_t groups, std::size_t readable, std::uint8_t* codes) {
    switch (bits) {
        case 2: return unpack<2>(in, groups, readable, codes);
        case 3: return unpack<3>(in, groups, readable, codes);
        case 4: return unpack<4>(in, groups, readable, codes);
        case 5: return unpack<5>(in, groups, readable, codes);
        case 6: return unpack<6>(in, groups, readable, codes);
        case 7: return unpack<7>(in, groups, readable, codes);
        default: return unpack<8>(in, groups, readable, codes);
    }
}

template <class T>
void encode_qsgd(const T* x, std::uint64_t n, std::uint64_t levels, std::uint64_t bucket, std::uint64_t seed,
                 std::uint8_t* norms, std::uint8_t* packed) {
    // The payload starts with one T norm per bucket, followed by the packed codes, `bits` bytes
    // per group of 8 elements.
    const int magnitude = magnitude_bits(levels), bits = magnitude + 1;
    const auto top = static_cast<std::int32_t>(levels - 1);
    // Eight buckets at a time: a multiple of 8 elements, so that each chunk packs into whole
    // groups, and small enough that the quantising pass finds the elements in cache.
    const std::uint64_t chunk = 8 * bucket;
    Reciprocal inverses[8];
    std::uint8_t codes[kTile];
    for (std::uint64_t start = 0; start < n; start += chunk) {
        const std::uint64_t stop = std::min(n, start + chunk);
        // Every norm in the chunk is computed and stored before any element is quantised; i
        // indexes inverses.
        for (std::uint64_t b = start / bucket, i = 0; b * bucket < stop; ++b, ++i) {
            const std::uint64_t begin = b * bucket, end = std::min(n, begin + bucket);
            const double sum = sum_squares(x + begin, end - begin);
            // A non-finite sum may come from finite float64 values whose squares overflow. Only an
            // actual non-finite element is refused, and otherwise bucket_norm rescales.
            if (!std::isfinite(sum)) {
                const std::size_t bad = first_non_finite(x + begin, end - begin);
                if (bad < end - begin) refuse_non_finite(x + begin, bad, begin);
            }
            const double norm = bucket_norm(x + begin, end - begin, sum);
            // Rounded up, so that no element's magnitude exceeds it and rounding stays unbiased.
            T stored = static_cast<T>(norm);
            if (static_cast<double>(stored) < norm) stored = std::nextafter(stored, std::numeric_limits<T>::infinity());
            // `top` converts to double here, matching the levels - 1 that check() passes to
            // check_qsgd.
            if (!norm_fits(stored, top))
                fail("the L2 norm of bucket " + num(b) + " of the update is beyond " + dtype_name(dtype_of<T>()) +
                     "'s range: scale the update down");
            store(norms + sizeof(T) * b, stored);
            // With numerator top, x * scale * inverse is |x| * top / norm, the level before
            // rounding.
            inverses[i] = reciprocal(static_cast<double>(top), static_cast<double>(stored));
        }
        for (std::uint64_t tile = start; tile < stop; tile += kTile) {
            const std::uint64_t tile_end = std::min(stop, tile + kTile);
            for (std::uint64_t i = tile; i < tile_end;) {
                const std::uint64_t b = i / bucket;
                // A run stops at the bucket boundary, so each run uses one bucket's reciprocal.
                const std::uint64_t run_end = std::min(tile_end, (b + 1) * bucket);
                const Reciprocal r = inverses[b - start / bucket];
                for_key_runs(seed, i, run_end, [&](std::uint64_t from, std::uint64_t to, Key key, std::uint32_t counter) {
                    qsgd_quantize(x + from, to - from, r.scale, r.inverse, top, magnitude, key, counter,
                                  codes + (from - tile));
                });
                i = run_end;
            }
            const std::uint64_t count = tile_end - tile, groups = ceil_div(count, 8);
            // Codes past the last element in the final group are zeroed, and check() refuses an
            // update where they are not. Only the update's last tile can end short of a group
            // boundary.
            std::fill(codes + count, codes + groups * 8, std::uint8_t{0});
            // Tiles start at multiples of 8, so the packed offset (tile / 8) * bits is exact.
            pack_codes(bits, codes, groups, packed + (tile / 8) * bits);
        }
    }
}

template <class T>
void check_qsgd(const std::uint8_t* norms, std::uint64_t buckets, double top) {
    // Any stored code decodes within range once the norm fits, because the magnitude bits can hold
    // no level above top = levels - 1.
    for (std::uint64_t b = 0; b < buckets; ++b) {
        const T norm = load<T>(norms + sizeof(T) * b);
        if (!norm_fits(norm, top))
            fail("bucket " + num(b) + " of the QSGD update has the norm " + value_text(norm) +
                 ", which no encoder writes (finite, >= 0, its levels within range): the sender's update is "
                 "corrupt");
    }
}

// Calls f(element, end, codes of [element, end)) over unpacked tiles of [first, end); the
// packed codes run up to `limit`.
template <class F>
void for_code_tiles(int bits, const std::uint8_t* packed, const std::uint8_t* limit, std::uint64_t first,
                    std::uint64_t end, F&& f) {
    std::uint8_t codes[kTile];
    // Unpacking starts at first rounded down to a multiple of 8, on a group boundary. Codes before
    // first are unpacked but skipped: for first = 13 the tile starts at 8 and f gets codes + 5.
    // Passing limit - in as `readable` keeps the word loads inside the buffer.
    for (std::uint64_t tile = first - first % 8; tile < end; tile += kTile) {
        const std::uint64_t tile_end = std::min(end, tile + kTile);
        const std::uint8_t* in = packed + (tile / 8) * bits;
        unpack_codes(bits, in, ceil_div(tile_end - tile, 8), static_cast<std::size_t>(limit - in), codes);
        const std::uint64_t from = std::max(first, tile);
        f(from, tile_end, codes + (from - tile));
    }
}

// ---- TopK ---------------------------------------------------------------------------------

template <class T>
inline T with_residual(T x, T e) {
    // Adding a zero residual would turn -0.0 into +0.0; an untouched element stays as it is.
    return std::bit_cast<T>(select(e == 0, std::bit_cast<Bits<T>>(x), std::bit_cast<Bits<T>>(x + e)));
}

// keys[j] = the magnitude bits of the j-th value to select from (x + e, or x); returns
// whether all are finite.
template <class T, bool kResidual>
TANDRIL_FED_SIMD bool magnitude_keys(const T* x, const T* e, std::size_t n, Bits<T>* keys) {
    Bits<T> special = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const T p = kResidual ? with_residual(x[j], e[j]) : x[j];
        // With the sign cleared, the integer order of the bits is the magnitude order, so
        // selecting by key selects by |value|.
        const Bits<T> key = std::bit_cast<Bits<T>>(p) & ~kSign<T>;
        keys[j] = key;
        // A key at or above the exponent mask is infinity or NaN; with a residual, that includes a
        // finite x whose sum with e overflowed.
        special |= static_cast<Bits<T>>(key >= kExponentMask<T>);
    }
    return special == 0;
}

// The values to select from, written to `values` (and to the residual, which then holds
// them until the selected ones are zeroed), and flags[j] = 1 where the key reaches `least`.
template <class T, bool kResidual>
TANDRIL_FED_SIMD void candidate_flags(const T* x, T* e, std::size_t n, Bits<T> least, T* values,
                                        std::uint8_t* flags) {
    for (std::size_t j = 0; j < n; ++j) {
        const T p = kResidual ? with_residual(x[j], e[j]) : x[j];
        values[j] = p;
        // The residual now holds x + e for every element; emit_top_k zeroes the selected ones,
        // leaving the unsent part as the next round's residual.
        if constexpr (kResidual) e[j] = p;
        flags[j] = static_cast<std::uint8_t>((std::bit_cast<Bits<T>>(p) & ~kSign<T>) >= least);
    }
}

// The k-th largest key and how many elements with exactly that key to take (the first
// ones), found by a radix selection: 15 bits, then 16 at a time, each level counting only
// the keys with the prefix chosen so far, until the remaining candidates are few enough to
// gather and partition.
template <class T>
struct Threshold {
    Bits<T> key;
    std::uint64_t ties;
};

template <class T, bool kResidual>
class Selection {
public:
    using K = Bits<T>;
    // 31 key bits for float and 63 for double: 15 + 16 finds a float key in two levels, and 15 + 3
    // * 16 finds a double key in four.
    static constexpr int kKeyBits = 8 * sizeof(K) - 1;  // the sign bit is always clear
    // Once at most this many keys share the known prefix, they are collected and the exact
    // threshold found among them.
    static constexpr std::uint64_t kGatherLimit = std::uint64_t{1} << 16;

    Selection(const T* x, const T* e, std::uint64_t n) : x_(x), e_(e), n_(n) {}

    // Counts the first level and returns the index of the first value that is not finite,
    // or n.
    std::uint64_t first_pass() {
        // The first level bins each key by its top 15 bits.
        hist_.assign(std::size_t{1} << 15, 0);
        K keys[kTile];
        for (std::uint64_t tile = 0; tile < n_; tile += kTile) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, n_ - tile));
            // Only a tile that holds a non-finite key is rescanned, to find the first such index.
            if (!magnitude_keys<T, kResidual>(x_ + tile, e_ ? e_ + tile : nullptr, count, keys)) {
                for (std::size_t j = 0; j < count; ++j)
                    if (keys[j] >= kExponentMask<T>) return tile + j;
            }
            for (std::size_t j = 0; j < count; ++j) ++hist_[keys[j] >> (kKeyBits - 15)];
        }
        return n_;
    }

    Threshold<T> threshold(std::uint64_t k) {
        // Called with 1 <= k < n. remaining is the rank of the wanted key among the keys still
        // under consideration.
        std::uint64_t remaining = k;
        // For example, with k = 3, a top bin holding 1 key and the next holding 5, choose returns
        // the second bin. remaining becomes 2, the second-largest key within that bin.
        K prefix = choose(remaining);
        int known = 15;
        std::uint64_t candidates = hist_[prefix];
        while (known < kKeyBits) {
            if (candidates <= kGatherLimit) return gather(prefix, known, remaining);
            hist_.assign(std::size_t{1} << 16, 0);
            // For float, after the first level, shift is 0 and the bin is the key's low 16 bits.
            const int shift = kKeyBits - known - 16;
            for_keys([&](K key) {
                // Only keys that carry the prefix chosen so far are counted.
                if ((key >> (kKeyBits - known)) == prefix) ++hist_[(key >> shift) & 0xffff];
            });
            const K bin = choose(remaining);
            prefix = static_cast<K>((prefix << 16) | bin);
            candidates = hist_[bin];
            known += 16;
        }
        // Every bit is known, so prefix is the full threshold key, and remaining is how many keys
        // equal to it to take.
        return {prefix, remaining};
    }

private:
    // The bin, from the top, that holds the remaining-th largest key; remaining becomes its
    // rank within the bin.
    K choose(std::uint64_t& remaining) const {
        // Scans from the highest bin down, subtracting counts until one bin holds the remaining-th
        // key. Counts always add up to at least remaining when k <= n, so the failure below is
        // only reached on inconsistent counts.
        for (std::size_t bin = hist_.size(); bin-- > 0;) {
            if (hist_[bin] >= remaining) return static_cast<K>(bin);
            remaining -= hist_[bin];
        }
        fail("TopK lost count of its candidates: an internal error, please report it");
    }

    template <class F>
    void for_keys(F&& f) const {
        // Keys are recomputed from x and e on each pass instead of keeping n keys in memory.
        K keys[kTile];
        for (std::uint64_t tile = 0; tile < n_; tile += kTile) {
            const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, n_ - tile));
            magnitude_keys<T, kResidual>(x_ + tile, e_ ? e_ + tile : nullptr, count, keys);
            for (std::size_t j = 0; j < count; ++j) f(keys[j]);
        }
    }

    Threshold<T> gather(K prefix, int known, std::uint64_t remaining) const {
        std::vector<K> found;
        found.reserve(kGatherLimit);
        for_keys([&](K key) {
            if ((key >> (kKeyBits - known)) == prefix) found.push_back(key);
        });
        auto nth = found.begin() + static_cast<std::ptrdiff_t>(remaining - 1);
        std::nth_element(found.begin(), nth, found.end(), std::greater<K>());
        const K key = *nth;
        // For found keys {9, 7, 7, 7, 3} and remaining = 3, the key is 7 and one key lies above
        // it. That leaves 2 ties, so two of the three 7s are taken, the first ones in index order.
        const auto above = static_cast<std::uint64_t>(std::count_if(found.begin(), found.end(), [&](K k) { return k > key; }));
        return {key, remaining - above};
    }

    const T* x_;
    const T* e_;
    std::uint64_t n_;
    std::vector<std::uint64_t> hist_;
};

template <class T, class I, bool kResidual>
void emit_top_k(const T* x, T* e, std::uint64_t n, std::uint64_t k, Threshold<T> threshold, std::uint8_t* indices,
                std::uint8_t* values) {
    T tile_values[kTile];
    alignas(8) std::uint8_t flags[kTile];
    // Keys above the threshold are always taken. Keys equal to it are taken while ties remain, so
    // exactly k elements are written, in increasing index order.
    std::uint64_t written = 0, ties = threshold.ties;
    for (std::uint64_t tile = 0; tile < n; tile += kTile) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kTile, n - tile));
        candidate_flags<T, kResidual>(x + tile, kResidual ? e + tile : nullptr, count, threshold.key, tile_values, flags);
        // The flags are padded with zeros to a multiple of 8 bytes so that the 8-byte loads below
        // read only set values.
        std::fill(flags + count, flags + (count + 7) / 8 * 8, std::uint8_t{0});
        for (std::size_t word = 0; word < count; word += 8) {
            // Skips eight unflagged elements with one load.
            if (load<std::uint64_t>(flags + word) == 0) continue;
            for (std::size_t j = word; j < word + 8; ++j) {
                if (!flags[j]) continue;
                const Bits<T> key = std::bit_cast<Bits<T>>(tile_values[j]) & ~kSign<T>;
                if (key == threshold.key) {
                    if (ties == 0) continue;
                    --ties;
                }
                if (written == k) fail("TopK selected more than k elements: an internal error, please report it");
                store(indices + sizeof(I) * written, static_cast<I>(tile + j));
                store(values + sizeof(T) * written, tile_values[j]);
                // A selected element's residual becomes zero, because its value is sent.
                if constexpr (kResidual) e[tile + j] = 0;
                ++written;
            }
        }
    }
    if (written != k) fail("TopK selected fewer than k elements: an internal error, please report it");
}

// The width fits the largest index, n - 1: 65536 elements take 2 bytes and 65537 take 4.
std::size_t index_width(std::uint64_t count) {
    return count <= (std::uint64_t{1} << 16) ? 2 : count <= (std::uint64_t{1} << 32) ? 4 : 8;
}

template <class T, bool kResidual>
void encode_top_k_with(const T* x, T* e, std::uint64_t n, std::uint64_t k, std::uint8_t* indices,
                       std::uint8_t* values) {
    Selection<T, kResidual> selection(x, e, n);
    // The first pass also finds any non-finite key. If x itself is finite there, the sum of x and
    // its residual overflowed.
    const std::uint64_t bad = selection.first_pass();
    if (bad < n) {
        if (!finite(x[bad])) refuse_non_finite(x, bad);
        fail("element " + num(bad) + " of the update, " + value_text(x[bad]) +
             ", plus its error-feedback residual, " + value_text(e[bad]) + ", overflows " +
             dtype_name(dtype_of<T>()) + ": scale the update down, or reset() the residuals");
    }
    // kept() gives 0 only for an empty update, and then nothing is written.
    if (k == 0) return;
    // All of them: every key qualifies, and every tie at key 0 is taken.
    const Threshold<T> threshold = k == n ? Threshold<T>{0, n} : selection.threshold(k);
    switch (index_width(n)) {
        case 2: return emit_top_k<T, std::uint16_t, kResidual>(x, e, n, k, threshold, indices, values);
        case 4: return emit_top_k<T, std::uint32_t, kResidual>(x, e, n, k, threshold, indices, values);
        default: return emit_top_k<T, std::uint64_t, kResidual>(x, e, n, k, threshold, indices, values);
    }
}

template <class T, class I>
void check_top_k_typed(const std::uint8_t* indices, const std::uint8_t* values, std::uint64_t k, std::uint64_t n) {
    std::uint64_t previous = 0;
    for (std::uint64_t j = 0; j < k; ++j) {
        const std::uint64_t index = load<I>(indices + sizeof(I) * j);
        // The decoder's binary search needs strictly increasing indices, and each index must be
        // below the element count.
        if (index >= n || (j > 0 && index <= previous))
            fail("index " + num(j) + " of the TopK update is " + num(index) + (index >= n ? " of " + num(n) + " elements" :
                 " after " + num(previous)) + "; an encoder writes increasing indices within the update: the sender's "
                 "update is corrupt");
        previous = index;
        const T value = load<T>(values + sizeof(T) * j);
        if (!finite(value))
            fail("value " + num(j) + " of the TopK update is " + value_text(value) +
                 ", which no encoder writes: the sender's update is corrupt");
    }
}

template <class T, class I>
void decode_top_k_typed(const std::uint8_t* indices, const std::uint8_t* values, std::uint64_t k,
                        std::uint64_t first, std::uint64_t count, T* out, const double* weight) {
    // Only k elements are present, so a plain decode zero-fills the range first. A weighted decode
    // adds only where an index lands.
    if (!weight) std::fill(out, out + count, T(0));
    // Indices increase: binary search for the first one in range.
    std::uint64_t low = 0, high = k;
    // Finds the first index not below `first`.
    while (low < high) {
        const std::uint64_t mid = low + (high - low) / 2;
        if (load<I>(indices + sizeof(I) * mid) < first) low = mid + 1;
        else high = mid;
    }
    for (std::uint64_t j = low; j < k; ++j) {
        const std::uint64_t index = load<I>(indices + sizeof(I) * j);
        if (index >= first + count) break;
        const T value = load<T>(values + sizeof(T) * j);
        T& slot = out[index - first];
        slot = weight ? static_cast<T>(static_cast<double>(slot) + *weight * static_cast<double>(value)) : value;
    }
}

std::uint64_t payload_size(const Codec& c, DType dtype, std::uint64_t n) {
    const std::uint64_t item = item_size(dtype);
    switch (c.kind()) {
        case Kind::Float16:
        // The payload sizes are: 2 bytes per element for the 16-bit codecs. For Int8Block, lo and
        // step per block plus one byte per element. For QSGD, bits per group of 8 plus one norm
        // per bucket. For TopK, an index and a value per kept element. For example, QSGD with
        // levels 16, bucket 512 and 1000 float32 elements takes 125 * 5 + 2 * 4 = 633 bytes.
        case Kind::BFloat16: return size_sum(n, 2, 0, n);
        case Kind::Int8Block: return size_sum(ceil_div(n, c.block()), 2 * item, n, n);
        case Kind::QSGD:
            return size_sum(ceil_div(n, 8), static_cast<std::uint64_t>(magnitude_bits(c.levels()) + 1),
                            size_sum(ceil_div(n, c.bucket()), item, 0, n), n);
        case Kind::TopK: return size_sum(c.kept(n), index_width(n) + item, 0, n);
    }
    return 0;
}

// The header's two parameters for an update of n elements.
std::pair<std::uint64_t, std::uint64_t> parameters(const Codec& c, std::uint64_t n) {
    switch (c.kind()) {
        case Kind::Int8Block: return {c.block(), 0};
        case Kind::QSGD: return {c.levels(), c.bucket()};
        // TopK's first parameter is the kept count, so check() compares it with what this codec's
        // ratio keeps for the same n.
        case Kind::TopK: return {c.kept(n), 0};
        default: return {0, 0};
    }
}

std::string setting_text(const Codec& c, std::uint64_t a, std::uint64_t b) {
    switch (c.kind()) {
        case Kind::Int8Block: return "block=" + num(a);
        case Kind::QSGD: return "levels=" + num(a) + ", bucket=" + num(b);
        default: return num(a) + ", " + num(b);
    }
}

}  // namespace

const char* kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::Float16: return "Float16";
        case Kind::BFloat16: return "BFloat16";
        case Kind::Int8Block: return "Int8Block";
        case Kind::QSGD: return "QSGD";
        case Kind::TopK: return "TopK";
    }
    return "unknown";
}

Codec Codec::float16() { return Codec(Kind::Float16); }
Codec Codec::bfloat16() { return Codec(Kind::BFloat16); }

Codec Codec::int8_block(std::int64_t block, bool stochastic) {
    // int8_block(), qsgd() and top_k() validate their settings here, so every Codec they build
    // carries settings the encoders accept.
    if (block < 1 || static_cast<std::uint64_t>(block) > kMaxBlock)
        fail("Int8Block's block is " + std::to_string(block) + "; it must be 1 to 2**24 elements (256 is the usual)");
    Codec c(Kind::Int8Block);
    c.block_ = static_cast<std::uint64_t>(block);
    c.stochastic_ = stochastic;
    return c;
}

Codec Codec::qsgd(std::int64_t levels, std::int64_t bucket) {
    // 128 levels take 7 magnitude bits plus a sign, one byte per code, the largest width
    // pack_codes handles.
    if (levels < 2 || levels > 128 || !std::has_single_bit(static_cast<std::uint64_t>(levels)))
        fail("QSGD's levels is " + std::to_string(levels) +
             "; it must be a power of two from 2 to 128 (16: 4 bits and a sign)");
    if (bucket < 1 || static_cast<std::uint64_t>(bucket) > kMaxBucket)
        fail("QSGD's bucket is " + std::to_string(bucket) + "; it must be 1 to 2**32 elements (512 is the usual)");
    Codec c(Kind::QSGD);
    c.levels_ = static_cast<std::uint64_t>(levels);
    c.bucket_ = static_cast<std::uint64_t>(bucket);
    return c;
}

Codec Codec::top_k(double ratio, bool error_feedback) {
    // Written as !(...) so that a NaN ratio is refused too.
    if (!(ratio > 0 && ratio <= 1))
        fail("TopK's ratio is " + float_text(ratio) + "; it must be above 0 and at most 1 (0.01 keeps 1%)");
    Codec c(Kind::TopK);
    c.ratio_ = ratio;
    c.error_feedback_ = error_feedback;
    return c;
}

std::string Codec::repr() const {
    const auto flag = [](bool b) { return b ? "True" : "False"; };
    switch (kind_) {
        case Kind::Int8Block: return "Int8Block(block=" + num(block_) + ", stochastic=" + flag(stochastic_) + ")";
        case Kind::QSGD: return "QSGD(levels=" + num(levels_) + ", bucket=" + num(bucket_) + ")";
        case Kind::TopK: return "TopK(ratio=" + float_text(ratio_) + ", error_feedback=" + flag(error_feedback_) + ")";
        default: return std::string(kind_name(kind_)) + "()";
    }
}

// Only these codecs consume the seed; the others give the same bytes for any seed.
bool Codec::draws() const noexcept { return kind_ == Kind::QSGD || (kind_ == Kind::Int8Block && stochastic_); }

std::uint64_t Codec::kept(std::uint64_t count) const noexcept {
    if (kind_ != Kind::TopK || count == 0) return 0;
    // For ratio 0.01, 50 elements give round(0.5) = 1 and 30 give round(0.3) = 0, which the max
    // lifts to 1. A non-empty update always sends at least one element.
    const double wanted = std::round(ratio_ * static_cast<double>(count));
    if (wanted >= static_cast<double>(count)) return count;
    return std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
}

std::uint64_t Codec::encoded_size(DType dtype, std::uint64_t count) const {
    if (!is_float(dtype))
        fail(std::string("the codecs encode float32 and float64 updates, not ") + dtype_name(dtype));
    std::uint64_t total;
    // The total is the payload plus the header, with an overflow of the sum refused like the
    // payload's own.
    if (__builtin_add_overflow(payload_size(*this, dtype, count), kHeaderSize, &total))
        fail("an update of " + num(count) + " elements is too large to encode: its size passes 2**64 bytes");
    return total;
}

void Codec::encode(ConstArray update, std::uint64_t seed, const MutableArray* residual,
                   std::span<std::uint8_t> out) const {
    const std::uint64_t n = update.count;
    const std::uint64_t size = encoded_size(update.dtype, n);
    // The caller sizes the buffer with encoded_size(); any other length is refused before anything
    // is written.
    if (out.size() != size)
        fail("the output buffer has " + num(out.size()) + " bytes; the encoded update takes " + num(size));
    // A residual is required exactly when the codec keeps one, with the update's dtype and count,
    // and refused otherwise.
    if (keeps_residual()) {
        if (!residual || residual->dtype != update.dtype || residual->count != n)
            fail("TopK with error feedback needs the array's residual, " + num(n) + " " + dtype_name(update.dtype) +
                 " values");
    } else if (residual) {
        fail(repr() + " keeps no residual");
    }
    std::uint8_t* head = out.data();
    const auto [a, b] = parameters(*this, n);
    std::memcpy(head, kMagic, 4);
    // The version byte is followed by the codec kind, the dtype and a reserved zero byte. The
    // element count and the two parameters follow at byte offsets 8, 16 and 24.
    head[4] = kVersion;
    head[5] = static_cast<std::uint8_t>(kind_);
    head[6] = static_cast<std::uint8_t>(update.dtype);
    head[7] = 0;
    store(head + 8, n);
    store(head + 16, a);
    store(head + 24, b);
    std::uint8_t* payload = head + kHeaderSize;
    with_float(update.dtype, [&](auto zero) {
        using T = decltype(zero);
        const T* x = static_cast<const T*>(update.data);
        switch (kind_) {
            case Kind::Float16: return encode_half<Binary16>(x, n, payload, "float16", "65504");
            case Kind::BFloat16: return encode_half<Brain16>(x, n, payload, "bfloat16", "3.39e+38");
            case Kind::Int8Block:
                // The codes start after the 2 * sizeof(T) bytes of parameters for each block.
                return encode_int8(x, n, block_, stochastic_, seed, payload,
                                   payload + 2 * sizeof(T) * ceil_div(n, block_));
            case Kind::QSGD:
                return encode_qsgd(x, n, levels_, bucket_, seed, payload, payload + sizeof(T) * ceil_div(n, bucket_));
            case Kind::TopK: {
                const std::uint64_t k = kept(n);
                // The values start after the k indices, each index_width(n) bytes.
                std::uint8_t* values = payload + index_width(n) * k;
                if (residual)
                    return encode_top_k_with<T, true>(x, static_cast<T*>(residual->data), n, k, payload, values);
                return encode_top_k_with<T, false>(x, nullptr, n, k, payload, values);
            }
        }
    });
}

Checked Codec::check(std::span<const std::uint8_t> bytes) const {
    if (bytes.size() < kHeaderSize)
        fail("an encoded update has a " + num(kHeaderSize) + "-byte header; this buffer has " + num(bytes.size()) +
             " bytes");
    const std::uint8_t* head = bytes.data();
    if (std::memcmp(head, kMagic, 4) != 0)
        fail("the buffer does not start with \"TCDC\": it is not an update from a tandril codec");
    if (head[4] != kVersion)
        fail("the update is in codec format version " + num(head[4]) + "; this tandril reads version " +
             num(kVersion) + ": run the same tandril release at both ends");
    if (head[5] != static_cast<std::uint8_t>(kind_)) {
        // A kind byte that matches no codec is reported by its number rather than a name.
        const bool known = head[5] >= 1 && head[5] <= static_cast<std::uint8_t>(Kind::TopK);
        fail(std::string("the update was encoded with ") +
             (known ? kind_name(static_cast<Kind>(head[5])) : "an unknown codec (" + num(head[5]) + ")") +
             ", not " + kind_name(kind_) + ": give both ends the same codec");
    }
    if (head[6] != static_cast<std::uint8_t>(DType::Float32) && head[6] != static_cast<std::uint8_t>(DType::Float64))
        fail("the update's dtype code is " + num(head[6]) + "; updates are float32 (" +
             num(static_cast<std::uint8_t>(DType::Float32)) + ") or float64 (" +
             num(static_cast<std::uint8_t>(DType::Float64)) + ")");
    if (head[7] != 0) fail("the update's reserved header byte is " + num(head[7]) + ", not 0");
    const auto dtype = static_cast<DType>(head[6]);
    const std::uint64_t n = load<std::uint64_t>(head + 8);
    const std::uint64_t a = load<std::uint64_t>(head + 16), b = load<std::uint64_t>(head + 24);
    // The expected parameters come from this codec's settings and the header's own count, so a
    // mismatch in block, levels, bucket or kept count is caught before any payload is read.
    const auto [want_a, want_b] = parameters(*this, n);
    if (a != want_a || b != want_b) {
        if (kind_ == Kind::TopK)
            fail("the update carries " + num(a) + " of " + num(n) + " elements where " + repr() + " sends " +
                 num(want_a) + ": give both ends the same ratio");
        fail("the update was encoded with " + setting_text(*this, a, b) + " where this codec has " +
             setting_text(*this, want_a, want_b) + ": give both ends the same settings");
    }
    // The exact size follows from the dtype and count just validated, so every offset used by the
    // payload checks and decoders stays inside the buffer.
    const std::uint64_t size = encoded_size(dtype, n);
    if (size != bytes.size())
        fail(std::string("a ") + kind_name(kind_) + " update of " + num(n) + " " + dtype_name(dtype) + " elements takes " +
             num(size) + " bytes; this one has " + num(bytes.size()));
    const std::uint8_t* payload = head + kHeaderSize;
    with_float(dtype, [&](auto zero) {
        using T = decltype(zero);
        switch (kind_) {
            case Kind::Float16: return check_half<Binary16>(bytes.subspan(kHeaderSize), "Float16");
            case Kind::BFloat16: return check_half<Brain16>(bytes.subspan(kHeaderSize), "BFloat16");
            case Kind::Int8Block: return check_int8<T>(payload, ceil_div(n, block_));
            case Kind::QSGD: {
                check_qsgd<T>(payload, ceil_div(n, bucket_), static_cast<double>(levels_ - 1));
                // The last group's unused codes are zero: an update has one encoding.
                const int bits = magnitude_bits(levels_) + 1;
                if (n % 8 != 0) {
                    std::uint64_t word = 0;
                    // The last `bits` bytes hold the final group. For n = 13 and bits = 5, five
                    // codes use 25 bits, and word >> 25 must be 0.
                    std::memcpy(&word, bytes.data() + bytes.size() - bits, static_cast<std::size_t>(bits));
                    if (word >> (bits * (n % 8)) != 0)
                        fail("the QSGD update's last group has codes set past its " + num(n) +
                             " elements: the sender's update is corrupt");
                }
                return;
            }
            case Kind::TopK: {
                const std::uint64_t k = a;
                const std::uint8_t* values = payload + index_width(n) * k;
                switch (index_width(n)) {
                    case 2: return check_top_k_typed<T, std::uint16_t>(payload, values, k, n);
                    case 4: return check_top_k_typed<T, std::uint32_t>(payload, values, k, n);
                    default: return check_top_k_typed<T, std::uint64_t>(payload, values, k, n);
                }
            }
        }
    });
    // The Checked keeps the caller's span, not a copy, so the buffer must stay alive while it is
    // decoded. kept is nonzero only for TopK.
    return {dtype, n, kind_ == Kind::TopK ? a : 0, bytes};
}

void Codec::check_range(const Checked& e, const MutableArray& out, std::uint64_t first) const {
    if (out.dtype != e.dtype)
        fail(std::string("the update is ") + dtype_name(e.dtype) + " but the array it goes to is " +
             dtype_name(out.dtype));
    // first > count is tested before the subtraction so that it cannot wrap. With 10 elements,
    // first = 8 and an output of 3 are refused, because 3 > 10 - 8.
    if (first > e.count || out.count > e.count - first)
        fail("elements " + num(first) + " to " + num(first + out.count) + " are asked of an update of " +
             num(e.count) + " elements");
}

namespace {

// out[0, count) = weight ? out + weight * decoded : decoded, for decoded elements
// [first, first + count).
template <class T>
void decode_into(const Codec& c, const Checked& e, std::uint64_t first, std::uint64_t count, T* out,
                 const double* weight) {
    // decode_into relies on check(): offsets come from this codec's block and bucket, which
    // check() matched to the header.
    const std::uint8_t* payload = e.bytes.data() + kHeaderSize;
    const std::uint64_t end = first + count;
    switch (c.kind()) {
        case Kind::Float16:
        case Kind::BFloat16: {
            const std::uint8_t* in = payload + 2 * first;
            const std::size_t n = static_cast<std::size_t>(count);
            if (c.kind() == Kind::Float16) {
                const T step = subnormal_step<Binary16, T>();
                if (weight) widen_add<Binary16>(in, n, step, *weight, out);
                else widen_all<Binary16>(in, n, step, out);
            } else {
                const T step = subnormal_step<Brain16, T>();
                if (weight) widen_add<Brain16>(in, n, step, *weight, out);
                else widen_all<Brain16>(in, n, step, out);
            }
            return;
        }
        case Kind::Int8Block: {
            const std::uint64_t block = c.block();
            // The codes start after every block's parameters, so the block count comes from the
            // whole update's count, not the requested range.
            const std::uint8_t* codes = payload + 2 * sizeof(T) * ceil_div(e.count, block);
            for (std::uint64_t i = first; i < end;) {
                // Each run stays within one block, so it shares one lo and step; the first run may
                // start mid-block.
                const std::uint64_t b = i / block, run_end = std::min(end, (b + 1) * block);
                const double lo = load<T>(payload + 2 * sizeof(T) * b);
                const double step = load<T>(payload + 2 * sizeof(T) * b + sizeof(T));
                if (weight) steps_add(codes + i, run_end - i, lo, step, *weight, out + (i - first));
                else steps_values(codes + i, run_end - i, lo, step, out + (i - first));
                i = run_end;
            }
            return;
        }
        case Kind::QSGD: {
            const std::uint64_t bucket = c.bucket();
            const int magnitude = magnitude_bits(c.levels()), bits = magnitude + 1;
            const double top = static_cast<double>(c.levels() - 1);
            // The packed codes follow one norm per bucket of the whole update; the buffer's end
            // bounds the word loads.
            const std::uint8_t* packed = payload + sizeof(T) * ceil_div(e.count, bucket);
            for_code_tiles(bits, packed, e.bytes.data() + e.bytes.size(), first, end,
                           [&](std::uint64_t from, std::uint64_t to, const std::uint8_t* codes) {
                for (std::uint64_t i = from; i < to;) {
                    // Within a tile, runs split at bucket boundaries so each uses its bucket's
                    // norm.
                    const std::uint64_t b = i / bucket, run_end = std::min(to, (b + 1) * bucket);
                    const Unit unit = unit_of(static_cast<double>(load<T>(payload + sizeof(T) * b)), top);
                    const std::uint8_t* run = codes + (i - from);
                    if (weight) qsgd_add(run, run_end - i, unit, magnitude, *weight, out + (i - first));
                    else qsgd_values(run, run_end - i, unit, magnitude, out + (i - first));
                    i = run_end;
                }
            });
            return;
        }
        case Kind::TopK: {
            const std::uint64_t k = e.kept;
            const std::uint8_t* values = payload + index_width(e.count) * k;
            switch (index_width(e.count)) {
                case 2: return decode_top_k_typed<T, std::uint16_t>(payload, values, k, first, count, out, weight);
                case 4: return decode_top_k_typed<T, std::uint32_t>(payload, values, k, first, count, out, weight);
                default: return decode_top_k_typed<T, std::uint64_t>(payload, values, k, first, count, out, weight);
            }
        }
    }
}

}  // namespace

void Codec::decode(const Checked& encoded, const MutableArray& out, std::uint64_t first) const {
    // Writes decoded elements [first, first + out.count) over out; `encoded` must come from
    // check() on this codec.
    check_range(encoded, out, first);
    with_float(out.dtype, [&](auto zero) {
        using T = decltype(zero);
        decode_into(*this, encoded, first, out.count, static_cast<T*>(out.data), nullptr);
    });
}

void Codec::decode_add(const Checked& encoded, double weight, const MutableArray& acc, std::uint64_t first) const {
    check_range(encoded, acc, first);
    with_float(acc.dtype, [&](auto zero) {
        using T = decltype(zero);
        // acc[i] += weight * decoded element, with each sum taken in double and rounded to the
        // array's type once.
        decode_into(*this, encoded, first, acc.count, static_cast<T*>(acc.data), &weight);
    });
}

}  // namespace tandril::fed::codecs
