// Update codecs: an update (the difference between the weights a participant trained and
// the weights it started from) of float32 or float64 values, encoded as one self-describing
// byte buffer for the network, and decoded, or added into an aggregate, on the other side.
// No Python here.
//
// An encoded update, all integers little-endian:
//
//   header, 32 bytes
//     0  magic "TCDC"              8  element count n (u64)
//     4  format version (u8)      16  first parameter (u64)
//     5  codec (u8, Kind)         24  second parameter (u64)
//     6  dtype (u8, DType: float32 or float64)
//     7  reserved (u8, zero)
//   payload, by codec ("a value" is one element of the update's own dtype):
//     Float16, BFloat16  n 16-bit values, rounded to nearest, ties to even. Parameters 0, 0.
//     Int8Block          per block of `block` elements (the last one may be shorter) its
//                        minimum and its step, two values; then n bytes q, one per element:
//                        the element is minimum + q * step. Parameters block, 0.
//     QSGD               per bucket of `bucket` elements its L2 norm, a value; then n codes
//                        of log2(levels) + 1 bits (the sign, then the magnitude m: the
//                        element is +-m * norm / (levels - 1)), packed 8 codes to a group
//                        of as many bytes, code j of a group at bit j * bits, little-endian;
//                        the last group's unused bits are zero. Parameters levels, bucket.
//     TopK               k indices, strictly increasing (u16 when n <= 2**16, u32 when
//                        n <= 2**32, else u64), then the k values. Every other element is
//                        zero. Parameters k, 0.
//
// A decoder trusts nothing in a buffer until check() has compared every field with its own
// settings and limits and every value it will compute with (scales, norms, indices, 16-bit
// values) with what an encoder writes; a checked buffer decodes to finite values only.
//
// Random draws (the stochastic rounding of Int8Block and QSGD) come from a counter-based
// generator keyed by the caller's seed: element i's draw depends on the seed and i alone,
// so the same update, seed and settings give the same bytes on every machine, and a
// resumed run that passes the seeds it passed before encodes bit for bit the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fed/arrays.hpp"

namespace tandril::fed::codecs {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 32;

// Codes as they travel in the header; never renumber one.
enum class Kind : std::uint8_t {
    Float16 = 1,
    BFloat16 = 2,
    Int8Block = 3,
    QSGD = 4,
    TopK = 5,
};

// "Float16", "Int8Block", ... as the Python classes are named.
const char* kind_name(Kind kind) noexcept;

// An encoded update that check() accepted: views into the caller's buffer, which must
// outlive it.
struct Checked {
    DType dtype;
    std::uint64_t count;                  // elements
    std::uint64_t kept;                   // TopK: the k elements it carries
    std::span<const std::uint8_t> bytes;  // the whole buffer, header included
};

class Codec {
public:
    static Codec float16();
    static Codec bfloat16();
    // 1 <= block <= 2**24. stochastic: round each element up or down at random, with the
    // probabilities that make the decoded value's expectation the element itself; else to
    // the nearest step.
    static Codec int8_block(std::int64_t block, bool stochastic);
    // levels (the magnitudes a coordinate can take, zero included): a power of two from 2
    // to 128. 1 <= bucket <= 2**32: the elements that share one norm.
    static Codec qsgd(std::int64_t levels, std::int64_t bucket);
    // 0 < ratio <= 1: k = round(ratio * n) of n elements, at least 1 when n > 0.
    static Codec top_k(double ratio, bool error_feedback);

    Kind kind() const noexcept { return kind_; }
    std::uint64_t block() const noexcept { return block_; }
    bool stochastic() const noexcept { return stochastic_; }
    std::uint64_t levels() const noexcept { return levels_; }
    std::uint64_t bucket() const noexcept { return bucket_; }
    double ratio() const noexcept { return ratio_; }
    bool error_feedback() const noexcept { return error_feedback_; }

    // As Python shows it: "Int8Block(block=256, stochastic=True)".
    std::string repr() const;
    // Whether encode() draws random numbers from its seed.
    bool draws() const noexcept;
    // Whether encode() keeps an error-feedback residual per array (TopK with feedback).
    bool keeps_residual() const noexcept { return kind_ == Kind::TopK && error_feedback_; }
    // TopK: how many of n elements an update carries.
    std::uint64_t kept(std::uint64_t count) const noexcept;

    // Bytes of an encoded update of `count` elements of `dtype`; throws Error for a dtype
    // other than float32 and float64, or a size beyond 64 bits.
    std::uint64_t encoded_size(DType dtype, std::uint64_t count) const;

    // Encodes `update` into `out`, which holds exactly encoded_size() bytes. `seed` keys the
    // random draws when draws(). `residual` (keeps_residual() only, else null): the
    // array's error-feedback memory, of the update's dtype and count, zeros before the first
    // round; encode() adds it to the update, sends the largest magnitudes of the sum and
    // keeps the rest in it. Throws Error, leaving `residual` as it was, when the update
    // holds NaN or infinity or a value the codec cannot carry (Float16 beyond 65504, say).
    void encode(ConstArray update, std::uint64_t seed, const MutableArray* residual,
                std::span<std::uint8_t> out) const;

    // Checks an encoded update against this codec's settings and limits; throws Error
    // saying which field or value is wrong. Reads the 16-bit values of Float16 and
    // BFloat16 (a pass over the payload), else only headers, scales, norms and indices.
    Checked check(std::span<const std::uint8_t> bytes) const;

    // out = elements [first, first + out.count) of the decoded update. Throws Error when
    // out's dtype differs from the update's or the range runs past its end.
    void decode(const Checked& encoded, const MutableArray& out, std::uint64_t first = 0) const;
    // acc += weight * elements [first, first + acc.count) of the decoded update, each sum
    // computed in double and rounded once: bit for bit kernels::add_scaled(acc, decoded,
    // weight), whatever the ranges the caller splits an array into. Throws Error as
    // decode() does, before it changes anything.
    void decode_add(const Checked& encoded, double weight, const MutableArray& acc,
                    std::uint64_t first = 0) const;

private:
    explicit Codec(Kind kind) noexcept : kind_(kind) {}
    void check_range(const Checked& encoded, const MutableArray& out, std::uint64_t first) const;

    Kind kind_;
    std::uint64_t block_ = 0;
    bool stochastic_ = false;
    std::uint64_t levels_ = 0;
    std::uint64_t bucket_ = 0;
    double ratio_ = 0;
    bool error_feedback_ = false;
};

}  // namespace tandril::fed::codecs
