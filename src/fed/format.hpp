// Messages of the federated engine: typed scalars and raw arrays, never serialised objects.
//
// All integers are little-endian. A message is one frame of the channel:
//
//   header, 48 bytes
//     0  magic "TFED"              16 round (u64)            32 scalar count (u32)
//     4  format version (u8)       24 examples (u64)         36 array count (u32)
//     5  kind (u8)                                           40 scalar section bytes (u32)
//     6  flags (u8)                                          44 array table bytes (u32)
//     7  reserved (u8, zero)
//     8  total length (u64): the whole message, header included
//   scalar section: per scalar
//     scope (u8: 0 a field of the message, 1 a config or metrics entry), type (u8: 1 int64,
//     2 float64, 3 UTF-8 string, 4 bool), key length (u16), value length (u32), the key
//     (UTF-8), the value (8 bytes, the string's bytes, or one byte 0 or 1); fields first.
//     Each kind has its required fields and may have optional ones, each of one type:
//     a fit request's "clip" (float64, finite and > 0: the participant clips its update to
//     this L2 norm before it replies), a fit reply's "unclipped" (bool: its update was within
//     the clip; present exactly when the request had a clip); with compression (see
//     compression.hpp), a fit request's uplink codec: "uplink" (string, the codec's name) with
//     its settings "uplink_block" (int64), "uplink_stochastic" (bool), "uplink_levels"
//     (int64), "uplink_bucket" (int64), "uplink_ratio" (float64), "uplink_error_feedback"
//     (bool) and "uplink_seed" (int64), and a fit or evaluate request's downlink codec,
//     "downlink" with the same settings (no seed), "weights_version" (int64: the version of
//     the weights it brings) and "weights_base" (int64: the version its change starts from)
//   array table: per array
//     group (u8: 0 weights, 1 control variate, 2 encoded update: one 1-D uint8 array per
//     float array of the model), dtype (u8, DType), ndim (u8), 5 zero
//     bytes, byte offset (u64, from the message's start), byte length (u64), then ndim
//     extents (i64)
//   zero bytes up to the next multiple of 64, then each array's bytes, C order, each
//   starting at the next multiple of 64 after the previous one (zero bytes between)
//
// The version byte comes right after the magic, so that a peer of another version is named
// as such before anything else is read. A parsed message's arrays are offsets into the
// received buffer: the receiver views them where they landed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "fed/arrays.hpp"

namespace tandril::fed::format {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kHeaderSize = 48;
inline constexpr std::size_t kAlignment = 64;
inline constexpr std::size_t kScalarHeaderSize = 8;
inline constexpr std::size_t kArrayEntrySize = 24;  // before the extents

enum class Kind : std::uint8_t {
    Hello = 1,              // both ways, first on a connection: field "name" (may be empty); the
                            // server's may set the flag Rejoin, and come again to change it
    FitRequest = 2,         // round, config, weights (Scaffold: and the control variate); may
                            // have the field "clip"; with compression the fields of the codecs
                            // and versions, and the weights' change as encoded updates
    FitReply = 3,           // examples, metrics, weights (Scaffold: and its change); may have
                            // the field "unclipped"; with an uplink codec the encoded update
                            // and, whole, the weights that are not float
    EvaluateRequest = 4,    // round (0: before the first), config, weights, or the flag
                            // KeepWeights; the downlink's fields and change as a fit request's
    EvaluateReply = 5,      // examples, metrics
    GetWeightsRequest = 6,  // nothing
    GetWeightsReply = 7,    // weights
    Finish = 8,             // nothing: the run is over
    ErrorReply = 9,         // fields "error_type" and "error": the task raised
};
inline constexpr std::uint8_t kLastKind = 9;

// "fit_request", ...
const char* kind_name(Kind kind) noexcept;

// Evaluate with the weights the participant has (an evaluate request without arrays).
inline constexpr std::uint8_t kKeepWeights = 1;
// The server admits participants again during the run: a participant that loses the
// connection comes back.
inline constexpr std::uint8_t kRejoin = 2;

// The optional fields of private rounds (see above).
inline constexpr const char* kClipField = "clip";
inline constexpr const char* kUnclippedField = "unclipped";
// The optional fields of compressed rounds (see above) that are not a codec's settings.
inline constexpr const char* kVersionField = "weights_version";
inline constexpr const char* kBaseField = "weights_base";

enum class Scope : std::uint8_t { Field = 0, Value = 1 };
enum class Group : std::uint8_t { Weights = 0, Control = 1, Update = 2 };

using Value = std::variant<std::int64_t, double, std::string, bool>;

struct Scalar {
    std::string key;
    Value value;
};

struct Limits {
    std::uint64_t max_message = std::uint64_t{1} << 40;
    std::uint32_t max_scalars = 4096;
    std::uint32_t max_arrays = 1u << 16;
    std::uint32_t max_key = 256;
    std::uint32_t max_text = 1u << 20;
    std::uint32_t max_dims = static_cast<std::uint32_t>(kMaxDims);
};

struct ArrayEntry {
    Group group;
    ArrayLayout layout;
    std::uint64_t offset;  // from the start of the message
    std::uint64_t length;  // bytes
};

struct Message {
    Kind kind = Kind::Finish;
    std::uint8_t flags = 0;
    std::uint64_t round = 0;
    std::uint64_t examples = 0;
    std::vector<Scalar> fields;  // fixed fields of the kind: name, error_type, error
    std::vector<Scalar> values;  // config (requests) or metrics (replies)
    std::vector<ArrayEntry> arrays;
};

struct Parsed {
    Message message;
    std::string error;  // empty when the message is valid; else names the field, value, limit
    bool ok() const noexcept { return error.empty(); }
};

// Checks every field against the format and `limits` before it allocates anything sized by
// the bytes; `bytes` is one whole message.
Parsed parse(std::span<const std::uint8_t> bytes, const Limits& limits = {});

struct OutgoingArray {
    Group group;
    ArrayLayout layout;
    const void* data;  // element_count(layout.shape) * item_size(layout.dtype) bytes, kept alive
};

struct Outgoing {
    Kind kind = Kind::Finish;
    std::uint8_t flags = 0;
    std::uint64_t round = 0;
    std::uint64_t examples = 0;
    std::vector<Scalar> fields;
    std::vector<Scalar> values;
    std::vector<OutgoingArray> arrays;
};

struct Piece {
    const void* data;
    std::size_t size;
};

// A message ready for a gather write: its own header bytes, then the arrays' buffers as
// given (not copied) and padding. The same Encoded may go to any number of connections.
class Encoded {
public:
    Encoded() = default;
    Encoded(const Encoded&) = delete;
    Encoded& operator=(const Encoded&) = delete;
    Encoded(Encoded&&) = default;
    Encoded& operator=(Encoded&&) = default;

    std::uint64_t total() const noexcept { return total_; }
    const std::vector<Piece>& pieces() const noexcept { return pieces_; }

private:
    friend Encoded encode(const Outgoing& message, const Limits& limits);
    std::vector<std::uint8_t> head_;
    std::vector<Piece> pieces_;
    std::uint64_t total_ = 0;
};

// Throws fed::Error when the message breaks the format or `limits` (which the receiver
// would refuse).
Encoded encode(const Outgoing& message, const Limits& limits = {});

}  // namespace tandril::fed::format
