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
// Handshake. An end that holds a key authenticates the connection before any other frame:
// both ends send at once, without waiting for each other, and each reads the peer's frames
// in this order (request id 0 in every handshake frame):
//
//   kind 16 HELLO    payload, 40 bytes:
//                      +---------+------+--------------------+------------------------------+
//                      | version | role | reserved (6 bytes) | challenge (32 random bytes)  |
//                      +---------+------+--------------------+------------------------------+
//                    version: kProtocolVersion; role: 1 requester (its first side was a
//                    SenderSide), 2 server (a ReceiverSide)
//   kind 17 PROOF    payload, 32 bytes: HMAC-SHA256 under the shared key of
//                      "tandril-proof-v1" | role of the prover (1 byte) |
//                      requester's challenge | server's challenge
//   kind 18 ACCEPT   no payload: the peer's proof was right; the connection is open
//
//        requester                                     server
//           | ---- HELLO(1, requester, Cr) ----->  <----- HELLO(1, server, Cs) ---- |
//           | ---- PROOF(requester, Cr, Cs) ---->  <----- PROOF(server, Cr, Cs) --- |
//           | ---- ACCEPT ---------------------->  <----- ACCEPT ------------------ |
//           | ---- REQUEST ... ----------------->  <----- REPLY ... --------------- |
//
// Each proof names its prover's role and both fresh challenges, so a proof reflected back
// to its maker or replayed from another connection does not verify; proofs are compared in
// constant time. Nothing a peer sends before its proof has verified becomes a message.
//
//   kind 19 REFUSE   payload, 1 byte: why the sending end refuses the connection (Refusal);
//                    sent instead of the next handshake frame, after which the end sends
//                    nothing more
//
// An end without a key sends no HELLO and accepts only peers on the same host (loopback
// addresses or a local socket); it refuses any other peer with a REFUSE frame, and answers
// a HELLO, which means the peer holds a key, with REFUSE as well. Its server confirms the
// connection instead, as soon as it serves it:
//
//   kind 20 READY    no payload: server -> requester, the first frame of a connection
//                    without a key
//
// so that a requester whose peer never serves it (a participant busy with another
// coordinator, a port that nobody accepts on) learns of it within the handshake timeout.
//
// This file has no Python in it: the decoders are pure functions over bytes, so that a
// fuzzer can drive them on their own.
#pragma once

#include <array>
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
    Hello = 16,
    Proof = 17,
    Accept = 18,
    Refuse = 19,
    Ready = 20,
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

// Checks and decodes the header of a data frame (REQUEST, REPLY, DROPPED) at the start of
// `bytes`. A payload length over `frame_limit` is an error, as is a header shorter than
// kHeaderSize.
Decoded decode_header(std::span<const std::uint8_t> bytes, std::uint64_t frame_limit);

// ---- handshake ---------------------------------------------------------------------------

inline constexpr std::uint8_t kProtocolVersion = 1;
inline constexpr std::size_t kChallengeSize = 32;
inline constexpr std::size_t kProofSize = 32;
inline constexpr std::size_t kHelloSize = 8 + kChallengeSize;
// A HELLO of another version may be longer; this much of it is read to learn its version.
inline constexpr std::size_t kMaxHelloSize = 256;

enum class Role : std::uint8_t {
    Requester = 1,
    Server = 2,
};

// Why an end refuses a connection, as REFUSE carries it.
enum class Refusal : std::uint8_t {
    Version = 1,      // the peer's HELLO has another protocol version
    SameRole = 2,     // both ends are requesters, or both servers
    NoKey = 3,        // this end has no key, the peer sent a HELLO
    WrongProof = 4,   // the peer's proof does not verify under this end's key
    NotLoopback = 5,  // this end has no key and the peer is not on the same host
    Malformed = 6,    // the peer's handshake frames are not what the protocol says
};

using Challenge = std::array<std::uint8_t, kChallengeSize>;

bool is_handshake_kind(std::uint8_t kind) noexcept;

// Checks and decodes the header of a handshake frame: its kind, zero reserved bytes and
// request id, and the payload length that its kind requires (up to kMaxHelloSize for a
// HELLO, whose version byte decides the rest). READY counts as a handshake frame.
Decoded decode_handshake_header(std::span<const std::uint8_t> bytes);

struct Hello {
    std::uint8_t version = kProtocolVersion;
    Role role = Role::Requester;
    Challenge challenge{};
};

struct DecodedHello {
    Hello hello;
    std::string error;
    // Set when the version differs; `hello.version` then holds the peer's.
    bool other_version = false;

    bool ok() const noexcept { return error.empty(); }
};

// Decodes a HELLO payload, the version byte first.
DecodedHello decode_hello(std::span<const std::uint8_t> payload);

// A whole HELLO frame, header and payload.
std::array<std::uint8_t, kHeaderSize + kHelloSize> encode_hello(const Hello& hello) noexcept;

// The bytes that the proof of `prover` authenticates.
std::string proof_message(Role prover, const Challenge& requester, const Challenge& server);

}  // namespace tandril::wire
