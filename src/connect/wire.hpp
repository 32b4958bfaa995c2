// Frames of the tandril.connect channel.
//
// Every frame is a fixed 24-byte header followed by its payload; all integers are
// big-endian:
//
//    0       1                               8                              16                              24
//   +-------+-------------------------------+-------------------------------+-------------------------------+---------
//   | kind  | reserved (7 bytes, all zero)  | request id (u64)              | payload length (u64)          | payload
//   +-------+-------------------------------+-------------------------------+-------------------------------+---------
//
//   kind 1  REQUEST  requester -> server   payload: the bytes given to SenderSide.send()
//   kind 2  REPLY    server -> requester   payload: the bytes given to Message.reply()
//   kind 3  DROPPED  server -> requester   no payload (length 0): the request was released
//                                          without a reply
//
// The requester numbers its requests 1, 2, 3, ... per connection; a REPLY or DROPPED frame
// names the request it answers by that id. A payload length over the receiver's frame limit
// is refused before anything is allocated for it. Reserved bytes must be zero so that later
// versions can give them a meaning.
//
// This file has no Python in it: the decoder is a pure function over bytes, so that a fuzzer
// can drive it on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tandril::wire {

inline constexpr std::size_t kHeaderSize = 24;

enum class Kind : std::uint8_t {
    Request = 1,
    Reply = 2,
    Dropped = 3,
};

const char* kind_name(Kind kind) noexcept;

struct Header {
    Kind kind;
    std::uint64_t request_id;
    std::uint64_t length;
};

// Writes the 24 header bytes.
void encode_header(const Header& header, std::uint8_t (&out)[kHeaderSize]) noexcept;

struct Decoded {
    Header header{};
    // Empty when the header is valid; otherwise says which field is wrong and how.
    std::string error;

    bool ok() const noexcept { return error.empty(); }
};

// Checks and decodes the header at the start of `bytes`. A payload length over
// `frame_limit` is an error, as is a header shorter than kHeaderSize.
Decoded decode_header(std::span<const std::uint8_t> bytes, std::uint64_t frame_limit);

}  // namespace tandril::wire
