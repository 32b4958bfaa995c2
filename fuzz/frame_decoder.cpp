// libFuzzer target for the channel's frame decoder.
//
// Input layout:
//   byte 0        mode: even = a small frame limit (the payload is then allocated as the
//                 channel's reader would), odd = any 64-bit limit (decode only)
//   bytes 1..8    the frame limit (big-endian; reduced to at most kAllocCap in small mode)
//   the rest      a byte stream read as frames: header, payload, header, payload, ...
//
// Each header is checked against an independent statement of what a valid header is, so
// the decoder may neither refuse a good header nor accept a bad one, and an accepted header
// must encode back to exactly the bytes it came from. In small mode the payload buffer is
// allocated from the decoded length before any payload byte is looked at, as the channel
// does; run with -malloc_limit_mb above kAllocCap, so that a length that slipped past the
// limit check shows up as an over-large allocation.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "connect/wire.hpp"

namespace {

using tandril::wire::Decoded;
using tandril::wire::kHeaderSize;

constexpr std::uint64_t kAllocCap = std::uint64_t{1} << 20;

std::uint64_t be64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

[[noreturn]] void fail(const char* what, const std::uint8_t* head, std::size_t n) {
    std::fprintf(stderr, "frame decoder: %s; header bytes:", what);
    for (std::size_t i = 0; i < n && i < kHeaderSize; ++i) std::fprintf(stderr, " %02x", head[i]);
    std::fprintf(stderr, "\n");
    std::abort();
}

bool valid_header(const std::uint8_t* p, std::size_t n, std::uint64_t limit) {
    if (n < kHeaderSize) return false;
    if (p[0] < 1 || p[0] > 3) return false;
    for (std::size_t i = 1; i < 8; ++i) {
        if (p[i] != 0) return false;
    }
    std::uint64_t length = be64(p + 16);
    if (p[0] == 3 && length != 0) return false;
    return length <= limit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 9) return 0;
    const bool small = (data[0] & 1) == 0;
    std::uint64_t limit = be64(data + 1);
    if (small) limit %= kAllocCap + 1;
    const std::uint8_t* p = data + 9;
    std::size_t left = size - 9;

    while (true) {
        // The channel hands the decoder exactly one header's worth; a short tail is what a
        // truncated stream leaves.
        std::size_t n = left < kHeaderSize ? left : kHeaderSize;
        Decoded d = tandril::wire::decode_header(std::span<const std::uint8_t>(p, n), limit);
        const bool expected = valid_header(p, n, limit);
        if (d.ok() != expected) fail(expected ? "a valid header was refused" : "an invalid header was accepted", p, n);
        if (!d.ok()) {
            if (d.error.size() > 200) fail("error text is unreasonably long", p, n);
            return 0;
        }
        std::uint8_t again[kHeaderSize];
        tandril::wire::encode_header(d.header, again);
        if (std::memcmp(again, p, kHeaderSize) != 0) fail("header does not encode back to its bytes", p, n);
        if (d.header.length > limit) fail("length over the frame limit was accepted", p, n);

        p += kHeaderSize;
        left -= kHeaderSize;
        std::uint64_t length = d.header.length;
        std::size_t present = length < left ? static_cast<std::size_t>(length) : left;
        if (small) {
            std::unique_ptr<std::uint8_t[]> payload(new std::uint8_t[length]);
            if (present) std::memcpy(payload.get(), p, present);
        }
        if (present < length) return 0;  // the stream ends inside this payload
        p += present;
        left -= present;
        if (left == 0) return 0;
    }
}
