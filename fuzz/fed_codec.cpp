// libFuzzer target for the update codecs.
//
// The first byte picks a codec from the table below; its top bit picks the mode.
//   decode (top bit clear): the second byte picks where to split the array, the rest is an
//     encoded update as it would arrive from the network. check() must either refuse it with
//     a short error, or accept it such that
//       - decode() gives finite values only,
//       - decode_add() into zeros with weight 1 gives the same values, and decode_add() of
//         two ranges split anywhere gives the same bits as one of the whole array,
//       - Float16, BFloat16 and TopK (when no value sent is zero) encode the decoded values
//         back to exactly the input: an accepted update has one encoding.
//   encode (top bit set): bit 6 picks float64, the rest is the update's raw values. encode()
//     must either refuse them or write bytes that check() accepts and decode to finite
//     values; TopK with error feedback encodes them twice, and each time every element of
//     update + residual is either sent or kept, unchanged.
// Run with -malloc_limit_mb a few MB: nothing may allocate more than the input's size allows.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fed/codecs.hpp"

namespace {

namespace fed = tandril::fed;
using fed::codecs::Codec;

const Codec& codec_at(std::size_t choice) {
    static const std::vector<Codec> table = {
        Codec::float16(),          Codec::bfloat16(),          Codec::int8_block(1, true),
        Codec::int8_block(4, true), Codec::int8_block(256, false), Codec::qsgd(2, 1),
        Codec::qsgd(16, 4),        Codec::qsgd(128, 512),      Codec::qsgd(8, 3),
        Codec::top_k(0.3, false),  Codec::top_k(1.0, true),    Codec::top_k(0.01, false),
    };
    return table[choice % table.size()];
}

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "fed codec: %s (input of %zu bytes)\n", what, size);
    std::abort();
}

template <class T>
bool same_bits(const std::vector<T>& a, const std::vector<T>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), [](T x, T y) { return std::memcmp(&x, &y, sizeof x) == 0; });
}

template <class T>
bool all_finite(const std::vector<T>& values) {
    for (T v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

template <class T>
void decode_mode(const Codec& codec, const fed::codecs::Checked& update, std::uint8_t split_choice,
                 std::span<const std::uint8_t> input, std::size_t size) {
    const std::uint64_t n = update.count;
    std::vector<T> decoded(n), added(n, T(0)), whole(n), split(n);
    codec.decode(update, {update.dtype, decoded.data(), n});
    if (!all_finite(decoded)) fail("a decoded value is not finite", size);
    codec.decode_add(update, 1.0, {update.dtype, added.data(), n});
    for (std::uint64_t i = 0; i < n; ++i)
        if (added[i] != decoded[i]) fail("decode_add into zeros differs from decode", size);
    for (std::uint64_t i = 0; i < n; ++i) whole[i] = split[i] = static_cast<T>(i) * T(0.5) - T(3);
    codec.decode_add(update, 0.75, {update.dtype, whole.data(), n});
    const std::uint64_t at = n * split_choice / 255;
    codec.decode_add(update, 0.75, {update.dtype, split.data(), at}, 0);
    codec.decode_add(update, 0.75, {update.dtype, split.data() + at, n - at}, at);
    if (!same_bits(whole, split)) fail("decode_add of two ranges differs from one of the whole array", size);

    bool canonical = codec.kind() == fed::codecs::Kind::Float16 || codec.kind() == fed::codecs::Kind::BFloat16;
    if (codec.kind() == fed::codecs::Kind::TopK && !codec.keeps_residual()) {
        std::uint64_t nonzero = 0;
        for (T v : decoded) nonzero += v != 0;
        canonical = nonzero == update.kept;
    }
    if (!canonical) return;
    std::vector<std::uint8_t> again(input.size());
    codec.encode({update.dtype, decoded.data(), n}, 0, nullptr, again);
    if (!std::equal(again.begin(), again.end(), input.begin())) fail("the decoded values encode to other bytes", size);
}

template <class T>
void encode_mode(const Codec& codec, std::span<const std::uint8_t> raw, std::size_t size) {
    const std::uint64_t n = raw.size() / sizeof(T);
    std::vector<T> update(n), residual(n, T(0));
    for (std::uint64_t i = 0; i < n; ++i) std::memcpy(&update[i], raw.data() + i * sizeof(T), sizeof(T));
    const fed::DType dtype = sizeof(T) == 4 ? fed::DType::Float32 : fed::DType::Float64;
    std::vector<std::uint8_t> encoded(codec.encoded_size(dtype, n));
    for (int round = 0; round < (codec.keeps_residual() ? 2 : 1); ++round) {
        std::vector<T> before = residual;
        const fed::MutableArray kept{dtype, residual.data(), n};
        try {
            codec.encode({dtype, update.data(), n}, 12345, codec.keeps_residual() ? &kept : nullptr, encoded);
        } catch (const fed::Error&) {
            if (!same_bits(before, residual)) fail("a refused encoding changed the residual", size);
            return;
        }
        const fed::codecs::Checked update_checked = codec.check(encoded);
        std::vector<T> decoded(n);
        codec.decode(update_checked, {dtype, decoded.data(), n});
        if (!all_finite(decoded)) fail("an encoded update decodes to a value that is not finite", size);
        if (!codec.keeps_residual()) continue;
        for (std::uint64_t i = 0; i < n; ++i) {
            const T p = before[i] == 0 ? update[i] : update[i] + before[i];
            if ((decoded[i] != 0 && residual[i] != 0) || decoded[i] + residual[i] != p)
                fail("an element of update + residual was neither sent nor kept as it was", size);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Codec& codec = codec_at(data[0] & 0x3f);
    if (data[0] & 0x80) {
        const std::span<const std::uint8_t> raw(data + 1, size - 1);
        if (data[0] & 0x40) encode_mode<double>(codec, raw, size);
        else encode_mode<float>(codec, raw, size);
        return 0;
    }
    const std::span<const std::uint8_t> input(data + 2, size - 2);
    fed::codecs::Checked update;
    try {
        update = codec.check(input);
    } catch (const fed::Error& e) {
        // Error texts quote numbers and names, never the input's bytes.
        if (std::strlen(e.what()) > 400) fail("error text is unreasonably long", size);
        return 0;
    }
    if (update.dtype == fed::DType::Float32) decode_mode<float>(codec, update, data[1], input, size);
    else decode_mode<double>(codec, update, data[1], input, size);
    return 0;
}
