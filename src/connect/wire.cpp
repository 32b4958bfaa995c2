#include "connect/wire.hpp"

namespace tandril::wire {
namespace {

void put_u64(std::uint8_t* out, std::uint64_t v) noexcept {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v & 0xff);
        v >>= 8;
    }
}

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
    }
    return "unknown";
}

void encode_header(const Header& header, std::uint8_t (&out)[kHeaderSize]) noexcept {
    out[0] = static_cast<std::uint8_t>(header.kind);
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
    if (d.header.kind == Kind::Dropped && d.header.length != 0) {
        d.error = "a DROPPED frame carries no payload, but its payload length is " +
                  std::to_string(d.header.length);
        return d;
    }
    if (d.header.length > frame_limit) {
        d.error = std::string("payload length ") + std::to_string(d.header.length) + " of a " +
                  kind_name(d.header.kind) + " frame exceeds the frame limit of " +
                  std::to_string(frame_limit) + " bytes";
        return d;
    }
    return d;
}

}  // namespace tandril::wire
