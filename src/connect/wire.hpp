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
// Opening. An end that authenticates (with a shared key or with certificates) opens the
// connection in three steps; request id 0 in every frame of the opening:
//
// 1. Both ends send at once, in the clear, and read the peer's:
//
//   kind 16 HELLO    payload, 8 bytes:
//                      +---------+------+----------------+--------------------+
//                      | version | role | authentication | reserved (5 bytes) |
//                      +---------+------+----------------+--------------------+
//                    version: kProtocolVersion; role: 1 requester (its first side was a
//                    SenderSide), 2 server (a ReceiverSide); authentication: 1 shared key,
//                    2 certificates
//
//    An end refuses a HELLO of another version, of its own role or of the other kind of
//    authentication with REFUSE:
//
//   kind 19 REFUSE   payload, 1 byte: why the sending end refuses the connection (Refusal);
//                    sent instead of the next frame, after which the end sends nothing more
//
// 2. A TLS 1.3 handshake follows on the same stream, the requester as the TLS client: with
//    a shared key, an external pre-shared key (derived from the key's text, see tls.hpp)
//    with an ephemeral key exchange; with certificates, each end presents its certificate
//    and checks the peer's against its CA. Every byte after it is TLS application data.
// 3. The server confirms, inside TLS, that it accepted the requester and serves it:
//
//   kind 20 READY    no payload: server -> requester, the first frame of the connection
//
//        requester                                     server
//           | ---- HELLO(2, requester, auth) -->  <---- HELLO(2, server, auth) ----- |
//           | ==== TLS 1.3 handshake ============================================== |
//           |                                     <---- READY (in TLS) ------------- |
//           | ---- REQUEST ... (in TLS) ------->  <---- REPLY ... (in TLS) -------- |
//
// Nothing a peer sends becomes a message before the TLS handshake has authenticated it.
//
// An end without a key or certificates sends no HELLO and accepts only peers on the same
// host (loopback addresses or a local socket); it refuses any other peer with a REFUSE
// frame, and answers a HELLO, which means that the peer authenticates, with REFUSE as well.
// Its traffic stays in the clear, and its server sends READY in the clear as the first
// frame, as soon as it serves the connection, so that a requester whose peer never serves
// it (a participant busy with another coordinator, a port that nobody accepts on) learns
// of it within the handshake timeout.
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

inline constexpr std::uint8_t kProtocolVersion = 2;
inline constexpr std::size_t kHelloSize = 8;
// A HELLO of another version may be longer; this much of it is read to learn its version.
inline constexpr std::size_t kMaxHelloSize = 256;

enum class Role : std::uint8_t {
    Requester = 1,
    Server = 2,
};

enum class Authentication : std::uint8_t {
    Key = 1,
    Certificates = 2,
};

// Why an end refuses a connection, as REFUSE carries it.
enum class Refusal : std::uint8_t {
    Version = 1,      // the peer's HELLO has another protocol version
    SameRole = 2,     // both ends are requesters, or both servers
    NoKey = 3,        // this end does not authenticate, the peer sent a HELLO
    OtherAuthentication = 4,  // one end uses a shared key, the other certificates
    NotLoopback = 5,  // this end has no key and the peer is not on the same host
    Malformed = 6,    // the peer's handshake frames are not what the protocol says
    Busy = 7,         // the server took another connection for its coordinator
};

bool is_handshake_kind(std::uint8_t kind) noexcept;

// Checks and decodes the header of a handshake frame: its kind, zero reserved bytes and
// request id, and the payload length that its kind requires (up to kMaxHelloSize for a
// HELLO, whose version byte decides the rest). READY counts as a handshake frame.
Decoded decode_handshake_header(std::span<const std::uint8_t> bytes);

struct Hello {
    std::uint8_t version = kProtocolVersion;
    Role role = Role::Requester;
    Authentication authentication = Authentication::Key;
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

}  // namespace tandril::wire
