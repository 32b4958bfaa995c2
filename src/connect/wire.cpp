/*
 * Encodes and decodes the channel's frames as fixed byte layouts: the headers of data frames, the
 * headers of handshake frames and the HELLO payload. Each decoder checks its fields in a fixed
 * order and returns at the first error, with a message naming the field, so `header` can be relied
 * on only when ok() is true. decode_handshake_header lets a HELLO's length reach kMaxHelloSize,
 * and decode_hello checks the version before the exact size. All integers are written and read
 * big-endian through put_u64 and get_u64, and nothing here keeps state.
 */
#include "connect/wire.hpp"

#include <algorithm>

namespace tandril::wire {
namespace {

// Writes v big-endian: the last byte takes the lowest 8 bits, so 0x0102 becomes the bytes 00 00 00
// 00 00 00 01 02.
void put_u64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

// Reads 8 bytes big-endian, the first byte ending highest; the inverse of put_u64.
std::uint64_t get_u64(const std::uint8_t* in) noexcept {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

const char* kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::Request: return "REQUEST";
        case Kind::Reply: return "REPLY";
        case Kind::Dropped: return "DROPPED";
        case Kind::Hello: return "HELLO";
        case Kind::Refuse: return "REFUSE";
        case Kind::Ready: return "READY";
    }
    // Reached only for a value outside the enumerators, such as one cast from an unchecked byte.
    return "unknown";
}

void encode_header(const Header& header, std::uint8_t (&out)[kHeaderSize]) noexcept {
    out[0] = static_cast<std::uint8_t>(header.kind);
    // Bytes 1 to 7 are zeroed because both header decoders refuse any nonzero reserved byte.
    for (std::size_t i = 1; i < 8; ++i) out[i] = 0;
    put_u64(out + 8, header.request_id);
    put_u64(out + 16, header.length);
}

Decoded decode_header(std::span<const std::uint8_t> bytes, std::uint64_t frame_limit) {
    Decoded d;
    if (bytes.size() < kHeaderSize) {
        d.error = "frame header of " + std::to_string(bytes.size()) + " bytes is shorter than " +
                  std::to_string(kHeaderSize);
        return d;
    }
    const std::uint8_t* p = bytes.data();
    std::uint8_t kind = p[0];
    // Only the data kinds 1 to 3 pass; the handshake kinds 16, 19 and 20 are refused here.
    if (kind < 1 || kind > 3) {
        d.error = "frame kind " + std::to_string(kind) +
                  " is none of REQUEST (1), REPLY (2), DROPPED (3)";
        return d;
    }
    for (std::size_t i = 1; i < 8; ++i) {
        if (p[i] != 0) {
            d.error = "reserved header byte " + std::to_string(i) + " is " + std::to_string(p[i]) +
                      ", must be 0";
            return d;
        }
    }
    d.header.kind = static_cast<Kind>(kind);
    d.header.request_id = get_u64(p + 8);
    d.header.length = get_u64(p + 16);
    // This is checked before the frame limit, so a DROPPED frame with any nonzero length reports
    // this error even when the length is under the limit.
    if (d.header.kind == Kind::Dropped && d.header.length != 0) {
        d.error = "a DROPPED frame carries no payload, but its payload length is " +
                  std::to_string(d.header.length);
        return d;
    }
    // The length is refused before a caller sizes a buffer from it; a frame_limit of 0 admits only
    // empty payloads.
    if (d.header.length > frame_limit) {
        d.error = std::string("payload length ") + std::to_string(d.header.length) + " of a " +
                  kind_name(d.header.kind) + " frame exceeds the frame limit of " +
                  std::to_string(frame_limit) + " bytes";
        return d;
    }
    return d;
}

bool is_handshake_kind(std::uint8_t kind) noexcept {
    return kind == static_cast<std::uint8_t>(Kind::Hello) || kind == static_cast<std::uint8_t>(Kind::Refuse) ||
           kind == static_cast<std::uint8_t>(Kind::Ready);
}

Decoded decode_handshake_header(std::span<const std::uint8_t> bytes) {
    Decoded d;
    if (bytes.size() < kHeaderSize) {
        d.error = "handshake frame header of " + std::to_string(bytes.size()) +
                  " bytes is shorter than " + std::to_string(kHeaderSize);
        return d;
    }
    const std::uint8_t* p = bytes.data();
    if (!is_handshake_kind(p[0])) {
        d.error = "frame kind " + std::to_string(p[0]) +
                  " is none of HELLO (16), REFUSE (19), READY (20)";
        return d;
    }
    d.header.kind = static_cast<Kind>(p[0]);
    for (std::size_t i = 1; i < 8; ++i) {
        if (p[i] != 0) {
            d.error = std::string("reserved byte ") + std::to_string(i) + " of a " +
                      kind_name(d.header.kind) + " frame header is " + std::to_string(p[i]) +
                      ", must be 0";
            return d;
        }
    }
    d.header.request_id = get_u64(p + 8);
    d.header.length = get_u64(p + 16);
    // Every frame of the opening carries request id 0.
    if (d.header.request_id != 0) {
        d.error = std::string("a ") + kind_name(d.header.kind) + " frame names request " +
                  std::to_string(d.header.request_id) + ", must be 0";
        return d;
    }
    // Allowed payload lengths per kind: HELLO 1 to kMaxHelloSize (256), so that a longer HELLO of
    // another version can still be read for its version byte; REFUSE exactly 1; READY exactly 0.
    std::uint64_t lo = 0, hi = 0;
    switch (d.header.kind) {
        case Kind::Hello: lo = 1; hi = kMaxHelloSize; break;
        case Kind::Refuse: lo = hi = 1; break;
        case Kind::Ready: lo = hi = 0; break;
        default: break;
    }
    // Unlike the earlier checks, this one falls through to the shared return. For example, a
    // REFUSE header saying 2 gives "a REFUSE frame carries 1 payload bytes, this one says 2".
    if (d.header.length < lo || d.header.length > hi) {
        d.error = std::string("a ") + kind_name(d.header.kind) + " frame carries " +
                  (lo == hi ? std::to_string(lo) : std::to_string(lo) + " to " + std::to_string(hi)) +
                  " payload bytes, this one says " + std::to_string(d.header.length);
    }
    return d;
}

DecodedHello decode_hello(std::span<const std::uint8_t> payload) {
    DecodedHello d;
    if (payload.empty()) {
        d.error = "a HELLO without payload";
        return d;
    }
    const std::uint8_t* p = payload.data();
    d.hello.version = p[0];
    // The version is checked before the size, so a HELLO of another version and length reports
    // other_version, with hello.version holding the peer's version, rather than a size error.
    if (p[0] != kProtocolVersion) {
        d.other_version = true;
        d.error = "HELLO of protocol version " + std::to_string(p[0]) + ", this end speaks " +
                  std::to_string(kProtocolVersion);
        return d;
    }
    if (payload.size() != kHelloSize) {
        d.error = "a version " + std::to_string(kProtocolVersion) + " HELLO payload has " +
                  std::to_string(kHelloSize) + " bytes, this one " + std::to_string(payload.size());
        return d;
    }
    // The role and authentication bytes are range-checked before the casts, so the enums only ever
    // hold named values.
    if (p[1] != static_cast<std::uint8_t>(Role::Requester) && p[1] != static_cast<std::uint8_t>(Role::Server)) {
        d.error = "HELLO role " + std::to_string(p[1]) + " is neither requester (1) nor server (2)";
        return d;
    }
    d.hello.role = static_cast<Role>(p[1]);
    if (p[2] != static_cast<std::uint8_t>(Authentication::Key) &&
        p[2] != static_cast<std::uint8_t>(Authentication::Certificates)) {
        d.error = "HELLO authentication " + std::to_string(p[2]) +
                  " is neither a shared key (1) nor certificates (2)";
        return d;
    }
    d.hello.authentication = static_cast<Authentication>(p[2]);
    for (std::size_t i = 3; i < kHelloSize; ++i) {
        if (p[i] != 0) {
            d.error = "reserved HELLO byte " + std::to_string(i) + " is " + std::to_string(p[i]) +
                      ", must be 0";
            return d;
        }
    }
    return d;
}

std::array<std::uint8_t, kHeaderSize + kHelloSize> encode_hello(const Hello& hello) noexcept {
    // Value-initialising `out` zeroes the reserved HELLO bytes 3 to 7, which decode_hello requires
    // to be zero.
    std::array<std::uint8_t, kHeaderSize + kHelloSize> out{};
    std::uint8_t header[kHeaderSize];
    // A length of kHelloSize (8) and request id 0 are what decode_handshake_header and
    // decode_hello accept for a HELLO of this version.
    encode_header({Kind::Hello, 0, kHelloSize}, header);
    std::copy(header, header + kHeaderSize, out.begin());
    out[kHeaderSize] = hello.version;
    out[kHeaderSize + 1] = static_cast<std::uint8_t>(hello.role);
    out[kHeaderSize + 2] = static_cast<std::uint8_t>(hello.authentication);
    return out;
}

}  // namespace tandril::wire
