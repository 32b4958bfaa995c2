// libFuzzer target for the federated engine's message parser.
//
// The input is one message as a participant or the server would receive it. The parser must
// either refuse it with a short error, or accept it such that
//   - every array lies inside the message, at an offset that is a multiple of 64, with the
//     byte length its shape and dtype take, and
//   - encoding the parsed message again, with its arrays taken from the input where they
//     lie, gives exactly the input's bytes (the format has one encoding per message, so an
//     accepted message cannot hide bytes that the parser skipped).
// Run with -malloc_limit_mb a few MB: nothing the parser allocates may grow with a count or
// length field beyond what the input's own size allows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "fed/format.hpp"

namespace {

namespace format = tandril::fed::format;

[[noreturn]] void fail(const char* what, std::size_t size) {
    std::fprintf(stderr, "fed format: %s (message of %zu bytes)\n", what, size);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    format::Parsed parsed = format::parse(std::span<const std::uint8_t>(data, size));
    if (!parsed.ok()) {
        // Error texts quote at most one key (256 bytes) besides numbers.
        if (parsed.error.size() > 600) fail("error text is unreasonably long", size);
        return 0;
    }
    const format::Message& m = parsed.message;
    format::Outgoing again{m.kind, m.flags, m.round, m.examples, m.fields, m.values, {}};
    for (const format::ArrayEntry& a : m.arrays) {
        if (a.offset % format::kAlignment != 0) fail("an array is not aligned", size);
        if (a.offset > size || a.length > size - a.offset) fail("an array runs past the message", size);
        std::uint64_t bytes = tandril::fed::element_count(a.layout.shape) * tandril::fed::item_size(a.layout.dtype);
        if (bytes != a.length) fail("an array's length does not match its shape", size);
        again.arrays.push_back({a.group, a.layout, data + a.offset});
    }
    format::Encoded encoded = format::encode(again);
    if (encoded.total() != size) fail("the message encodes to another length", size);
    std::size_t at = 0;
    for (const format::Piece& piece : encoded.pieces()) {
        if (piece.size > size - at || std::memcmp(data + at, piece.data, piece.size) != 0)
            fail("the message encodes to other bytes", size);
        at += piece.size;
    }
    return 0;
}
