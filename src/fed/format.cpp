/*
 * Reads and writes the engine's binary message: a fixed header with the magic, version, kind,
 * flags, round, examples, counts and section sizes; a scalar section holding fields before config
 * or metric values; an array table; and array data, each array at an aligned offset after zero
 * padding. parse checks every byte and reports the first problem in Parsed.error, while encode
 * throws Error for the same problems. Both finish with kind_error, which holds a message's content
 * to the per-kind rules of rule_of, so what one side writes the other accepts. encode copies no
 * array data: it builds header, scalars and table in one buffer and lists pieces that point at the
 * caller's arrays and a shared block of zeros, so those arrays must stay alive while the Encoded
 * is sent.
 */
#include "fed/format.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace tandril::fed::format {
namespace {

// parse compares the first four bytes with these; encode writes them last, over the start of the
// head.
constexpr std::uint8_t kMagic[4] = {'T', 'F', 'E', 'D'};
// Padding between arrays is always shorter than kAlignment, so this one block serves every padding
// piece.
constexpr std::uint8_t kZeros[kAlignment] = {};

// Each wire type code is the index of its Value alternative plus one: encode writes index() + 1
// and parse maps the code back.
enum class Type : std::uint8_t { Int64 = 1, Float64 = 2, String = 3, Bool = 4 };

// What each kind of message carries; everything else must be absent (zero).
struct KindRule {
    // Whether the kind carries a round at all; without it the round must be 0.
    bool round;     // >= 1, or >= 0 with `initial`
    bool initial;   // round 0 allowed: the weights before the first round
    bool examples;  // any count
    // Whether config or metric entries may appear; their count is checked, not their keys.
    bool values;    // config or metrics
    bool weights;
    bool control;
    bool update;
    // Any flag bit outside this mask makes the message invalid.
    std::uint8_t flags;                    // the flags it may set
    // Every field listed here must be present and hold a string.
    std::vector<std::string_view> fields;  // required string fields
    // Fields it may have besides, each with the index of its type in Value.
    std::vector<std::pair<std::string, std::size_t>> optional = {};
};

// Indexes of Value's alternatives, matching kTypeNames and the Type codes minus one.
constexpr std::size_t kInt = 0, kFloat = 1, kString = 2, kBool = 3;
const char* const kTypeNames[] = {"int64", "float64", "string", "bool"};

// The fields that name the codec of one direction ("uplink", "downlink"): its name and the
// settings of every codec.
std::vector<std::pair<std::string, std::size_t>> codec_fields(const std::string& direction) {
    // Lists the settings of every codec whatever codec is named, so a request may carry any of
    // them; codec_from_fields reads only the ones of the named codec.
    return {{direction, kString},
            {direction + "_block", kInt},
            {direction + "_stochastic", kBool},
            {direction + "_levels", kInt},
            {direction + "_bucket", kInt},
            {direction + "_ratio", kFloat},
            {direction + "_error_feedback", kBool}};
}

// Fit requests add the clip, the uplink codec and its seed; both request kinds get the downlink
// codec and the two version fields. Order does not matter, since kind_error searches the list.
std::vector<std::pair<std::string, std::size_t>> request_fields(bool fit) {
    std::vector<std::pair<std::string, std::size_t>> fields;
    if (fit) {
        fields = codec_fields("uplink");
        fields.insert(fields.begin(), {kClipField, kFloat});
        fields.push_back({"uplink_seed", kInt});
    }
    for (auto& f : codec_fields("downlink")) fields.push_back(std::move(f));
    fields.push_back({kVersionField, kInt});
    fields.push_back({kBaseField, kInt});
    return fields;
}

const KindRule& rule_of(Kind kind) {
    // Used for GetWeightsRequest and Finish: no round, flags, examples, values, arrays or fields.
    static const KindRule none{false, false, false, false, false, false, false, 0, {}};
    // Hello allows only the kRejoin flag and requires a string field "name".
    static const KindRule hello{false, false, false, false, false, false, false, kRejoin, {"name"}};
    // A fit request has a round of 1 or more, values and every array group, and no flags.
    static const KindRule fit_request{true, false, false, true, true, true, true, 0, {}, request_fields(true)};
    static const KindRule fit_reply{false, false, true, true, true, true, true, 0, {}, {{kUnclippedField, kBool}}};
    // An evaluate request may have round 0 (the initial weights) and may set kKeepWeights, but
    // carries no control variate.
    static const KindRule evaluate_request{true, true, false, true, true, false, true, kKeepWeights, {},
                                           request_fields(false)};
    static const KindRule evaluate_reply{false, false, true, true, false, false, false, 0, {}};
    static const KindRule weights_reply{false, false, false, false, true, false, false, 0, {}};
    // An error reply carries exactly two string fields and nothing else.
    static const KindRule error_reply{false, false, false, false, false, false, false, 0, {"error_type", "error"}};
    switch (kind) {
        case Kind::Hello: return hello;
        case Kind::FitRequest: return fit_request;
        case Kind::FitReply: return fit_reply;
        case Kind::EvaluateRequest: return evaluate_request;
        case Kind::EvaluateReply: return evaluate_reply;
        case Kind::GetWeightsReply: return weights_reply;
        case Kind::ErrorReply: return error_reply;
        case Kind::GetWeightsRequest:
        case Kind::Finish: break;
    }
    return none;
}

std::string num(std::uint64_t v) { return std::to_string(v); }

const std::string group_order_error =
    "arrays out of the order of their groups: weights, then the control variate's, then encoded updates";

// Why the message's content does not suit its kind, or "".
std::string kind_error(Kind kind, std::uint8_t flags, std::uint64_t round, std::uint64_t examples,
                       const std::vector<Scalar>& fields, std::size_t values,
                       const std::vector<Group>& groups) {
    const KindRule& rule = rule_of(kind);
    const std::string name = kind_name(kind);
    // E.g. kKeepWeights on a fit request is refused here, since its mask is 0.
    if (flags & ~rule.flags) return "flags " + num(flags) + " are not valid for a " + name + " message";
    if (rule.round && !rule.initial && round == 0) return "a " + name + " message needs a round >= 1, got 0";
    if (!rule.round && round != 0) return "round " + num(round) + " in a " + name + " message, which has none";
    if (!rule.examples && examples != 0)
        return "examples " + num(examples) + " in a " + name + " message, which has none";
    if (!rule.values && values != 0)
        return num(values) + " config or metric entries in a " + name + " message, which has none";
    for (Group g : groups) {
        // With kKeepWeights the message may bring neither weights nor an encoded update: the
        // receiver evaluates the weights it holds.
        if (g == Group::Weights && (!rule.weights || (flags & kKeepWeights)))
            return std::string("weight arrays in a ") + name + " message" +
                   ((flags & kKeepWeights) ? " that asks to keep the weights" : ", which has none");
        if (g == Group::Control && !rule.control)
            return "control variate arrays in a " + name + " message, which has none";
        if (g == Group::Update && (!rule.update || (flags & kKeepWeights)))
            return std::string("encoded update arrays in a ") + name + " message" +
                   ((flags & kKeepWeights) ? " that asks to keep the weights" : ", which has none");
    }
    // Without optional fields the count must equal the required count; with the loops below, that
    // leaves exactly the required fields. With optional fields the count is not checked here,
    // since each field must still be known and keys are unique within a message.
    if (rule.optional.empty() && fields.size() != rule.fields.size()) {
        std::string expected;
        for (std::string_view f : rule.fields) expected += std::string(expected.empty() ? "" : ", ") + std::string(f);
        return num(fields.size()) + " fields in a " + name + " message, which has " +
               (expected.empty() ? std::string("none") : "exactly " + expected);
    }
    for (const Scalar& field : fields) {
        // Required fields skip the type check here; the loop over rule.fields below checks them.
        if (std::find(rule.fields.begin(), rule.fields.end(), field.key) != rule.fields.end()) continue;
        auto optional = std::find_if(rule.optional.begin(), rule.optional.end(),
                                     [&](const auto& o) { return o.first == field.key; });
        if (optional == rule.optional.end()) {
            std::string known;
            for (std::string_view f : rule.fields) known += std::string(known.empty() ? "" : ", ") + std::string(f);
            for (const auto& o : rule.optional) known += std::string(known.empty() ? "" : ", ") + std::string(o.first);
            return "field " + field.key + " in a " + name + " message, which has " +
                   (known.empty() ? std::string("none") : "only " + known);
        }
        // The alternative must match exactly: an int64 where a float64 is listed is refused.
        if (field.value.index() != optional->second)
            return "field " + field.key + " of a " + name + " message must be a " + kTypeNames[optional->second];
        if (field.key == kClipField) {
            const double clip = std::get<double>(field.value);
            // Written as a negated comparison so that NaN fails too, along with infinity, zero and
            // negatives.
            if (!(clip > 0 && clip <= std::numeric_limits<double>::max()))
                return "field clip of a " + name + " message is " + float_text(clip) +
                       "; a clip norm is finite and > 0";
        }
    }
    // Every required field must be present and hold a string.
    for (std::string_view required : rule.fields) {
        auto it = std::find_if(fields.begin(), fields.end(),
                               [&](const Scalar& s) { return s.key == required; });
        if (it == fields.end())
            return "a " + name + " message needs the field " + std::string(required);
        if (!std::holds_alternative<std::string>(it->value))
            return "field " + std::string(required) + " of a " + name + " message must be a string";
    }
    return {};
}

// Besides bad continuation bytes, rejects overlong forms, code points above 0x10ffff and UTF-16
// surrogates; lead bytes 0xc0, 0xc1 and 0xf5 and above fail at once.
bool valid_utf8(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = p[i];
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The lead byte at i needs `extra` more bytes, i.e. n - i - 1 >= extra.
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // E.g. E0 80 80 decodes to 0, below 0x800, so that overlong form is refused.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff)) ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

// Little-endian, assembled byte by byte, so the result does not depend on the host's byte order.
template <class U>
U get(const std::uint8_t* p) {
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v |= static_cast<U>(static_cast<U>(p[i]) << (8 * i));
    return v;
}

// The little-endian writer that matches get.
template <class U>
void put(std::vector<std::uint8_t>& out, U v) {
    for (std::size_t i = 0; i < sizeof(U); ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t align_up(std::uint64_t offset) {
    // For an alignment of A, offsets 1 to A become A and A + 1 becomes 2A; an aligned offset is
    // unchanged.
    return (offset + kAlignment - 1) / kAlignment * kAlignment;
}

// Bytes of an array of this layout, or "" in `error` with why there is no such count.
bool array_bytes(const ArrayLayout& layout, std::uint64_t& bytes, std::string& error) {
    // Starts at 1, so a 0-dimensional shape has one element, and any zero extent gives 0 bytes.
    std::uint64_t count = 1;
    for (std::int64_t extent : layout.shape) {
        if (extent < 0) {
            error = "extent " + std::to_string(extent) + " is negative";
            return false;
        }
        // __builtin_mul_overflow reports wraparound, so a huge shape is refused instead of giving
        // a small byte count.
        if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(extent), &count)) {
            error = "shape " + shape_text(layout.shape) + " has more than 2**64 elements";
            return false;
        }
    }
    if (__builtin_mul_overflow(count, item_size(layout.dtype), &bytes)) {
        error = "shape " + shape_text(layout.shape) + " of " + dtype_name(layout.dtype) +
                " has more than 2**64 bytes";
        return false;
    }
    return true;
}

// The value's bytes as written: int64 as its two's-complement bits, double as its IEEE bits, both
// little-endian; a string raw; a bool as one byte 0 or 1.
std::string value_bytes(const Value& value) {
    std::vector<std::uint8_t> out;
    switch (value.index()) {
        case 0: put<std::uint64_t>(out, static_cast<std::uint64_t>(std::get<std::int64_t>(value))); break;
        case 1: {
            std::uint64_t bits;
            double v = std::get<double>(value);
            std::memcpy(&bits, &v, sizeof bits);
            put<std::uint64_t>(out, bits);
            break;
        }
        case 2: return std::get<std::string>(value);
        case 3: out.push_back(std::get<bool>(value) ? 1 : 0); break;
    }
    return std::string(out.begin(), out.end());
}

}  // namespace

const char* kind_name(Kind kind) noexcept {
    switch (kind) {
        case Kind::Hello: return "hello";
        case Kind::FitRequest: return "fit_request";
        case Kind::FitReply: return "fit_reply";
        case Kind::EvaluateRequest: return "evaluate_request";
        case Kind::EvaluateReply: return "evaluate_reply";
        case Kind::GetWeightsRequest: return "get_weights_request";
        case Kind::GetWeightsReply: return "get_weights_reply";
        case Kind::Finish: return "finish";
        case Kind::ErrorReply: return "error_reply";
    }
    return "unknown";
}

// Every check returns through fail, so on error the returned message holds whatever was read
// before the problem.
Parsed parse(std::span<const std::uint8_t> bytes, const Limits& limits) {
    Parsed out;
    Message& m = out.message;
    auto fail = [&](std::string text) {
        out.error = std::move(text);
        return std::move(out);
    };
    const std::uint8_t* p = bytes.data();
    const std::uint64_t size = bytes.size();
    // The magic and version are checked before the header length, so a message of another format
    // or version gets that error even when it is short.
    if (size < 5 || std::memcmp(p, kMagic, 4) != 0)
        return fail("not a message of the federated engine: it does not start with \"TFED\"");
    if (p[4] != kVersion)
        return fail("message format version " + num(p[4]) + ", but this side reads version " +
                    num(kVersion) + ": install the same tandril version on the server and every participant");
    if (size < kHeaderSize)
        return fail("message of " + num(size) + " bytes is shorter than its header (" + num(kHeaderSize) + ")");
    // Kind codes run from 1 to kLastKind; 0 is not a kind.
    if (p[5] < 1 || p[5] > kLastKind)
        return fail("message kind " + num(p[5]) + " is unknown (1 to " + num(kLastKind) + ")");
    m.kind = static_cast<Kind>(p[5]);
    m.flags = p[6];
    if (p[7] != 0) return fail("reserved header byte 7 is " + num(p[7]) + ", must be 0");
    const auto total = get<std::uint64_t>(p + 8);
    m.round = get<std::uint64_t>(p + 16);
    m.examples = get<std::uint64_t>(p + 24);
    const auto scalar_count = get<std::uint32_t>(p + 32);
    const auto array_count = get<std::uint32_t>(p + 36);
    const auto scalar_bytes = get<std::uint32_t>(p + 40);
    const auto table_bytes = get<std::uint32_t>(p + 44);
    // The header's total must equal the bytes received, so a truncated or extended message is
    // refused.
    if (total != size)
        return fail("total length " + num(total) + " in the header, but the message has " + num(size) + " bytes");
    if (total > limits.max_message)
        return fail("total length " + num(total) + " is over the limit of " + num(limits.max_message) + " bytes");
    if (scalar_count > limits.max_scalars)
        return fail("scalar count " + num(scalar_count) + " is over the limit of " + num(limits.max_scalars));
    if (array_count > limits.max_arrays)
        return fail("array count " + num(array_count) + " is over the limit of " + num(limits.max_arrays));
    // The header length was checked above, so size - kHeaderSize cannot underflow; each section is
    // measured against what remains after the ones before it.
    if (scalar_bytes > size - kHeaderSize)
        return fail("scalar section of " + num(scalar_bytes) + " bytes runs past the message's end");
    if (table_bytes > size - kHeaderSize - scalar_bytes)
        return fail("array table of " + num(table_bytes) + " bytes runs past the message's end");
    // Each scalar needs at least its fixed header; the product is taken in 64 bits so a large
    // count cannot wrap.
    if (std::uint64_t{scalar_count} * kScalarHeaderSize > scalar_bytes)
        return fail("scalar count " + num(scalar_count) + " does not fit in a scalar section of " +
                    num(scalar_bytes) + " bytes");
    if (std::uint64_t{array_count} * kArrayEntrySize > table_bytes)
        return fail("array count " + num(array_count) + " does not fit in an array table of " +
                    num(table_bytes) + " bytes");

    // Scalars.
    std::uint64_t at = kHeaderSize;
    const std::uint64_t scalars_end = kHeaderSize + scalar_bytes;
    // Fields are few, so their reservation is capped at 4; values reserve the full count, which
    // max_scalars bounds.
    m.fields.reserve(std::min<std::uint32_t>(scalar_count, 4));
    m.values.reserve(scalar_count);
    bool seen_value = false;
    for (std::uint32_t i = 0; i < scalar_count; ++i) {
        const std::string where = "scalar " + num(i);
        // Subtracting from the end, rather than adding to `at`, cannot overflow.
        if (scalars_end - at < kScalarHeaderSize) return fail(where + " runs past the scalar section");
        const std::uint8_t scope = p[at];
        const std::uint8_t type = p[at + 1];
        const auto key_length = get<std::uint16_t>(p + at + 2);
        const auto value_length = get<std::uint32_t>(p + at + 4);
        at += kScalarHeaderSize;
        if (scope > 1) return fail(where + ": scope " + num(scope) + " is neither 0 (field) nor 1 (value)");
        // All fields must come before the first config or metric entry.
        if (scope == 0 && seen_value) return fail(where + ": a field after a config or metric entry");
        seen_value = seen_value || scope == 1;
        if (type < 1 || type > 4) return fail(where + ": type " + num(type) + " is unknown (1 to 4)");
        if (key_length == 0) return fail(where + ": empty key");
        if (key_length > limits.max_key)
            return fail(where + ": key of " + num(key_length) + " bytes is over the limit of " + num(limits.max_key));
        // A string may have any length; a bool takes 1 byte, int64 and float64 take 8.
        const std::uint64_t expected_length = type == 3 ? value_length : type == 4 ? 1 : 8;
        if (value_length != expected_length)
            return fail(where + ": value length " + num(value_length) + " for its type, which takes " +
                        num(expected_length));
        if (type == 3 && value_length > limits.max_text)
            return fail(where + ": string of " + num(value_length) + " bytes is over the limit of " +
                        num(limits.max_text));
        // Key and value together must fit in what is left of the scalar section.
        if (scalars_end - at < std::uint64_t{key_length} + value_length)
            return fail(where + " runs past the scalar section");
        if (!valid_utf8(p + at, key_length)) return fail(where + ": key is not valid UTF-8");
        Scalar s;
        s.key.assign(reinterpret_cast<const char*>(p + at), key_length);
        at += key_length;
        const std::uint8_t* v = p + at;
        switch (static_cast<Type>(type)) {
            // Read as unsigned bits and converted to int64, the inverse of value_bytes.
            case Type::Int64: s.value = static_cast<std::int64_t>(get<std::uint64_t>(v)); break;
            case Type::Float64: {
                const auto bits = get<std::uint64_t>(v);
                double d;
                std::memcpy(&d, &bits, sizeof d);
                s.value = d;
                break;
            }
            case Type::String:
                if (!valid_utf8(v, value_length))
                    return fail(where + " (" + s.key + "): string is not valid UTF-8");
                s.value = std::string(reinterpret_cast<const char*>(v), value_length);
                break;
            case Type::Bool:
                if (*v > 1) return fail(where + " (" + s.key + "): bool byte " + num(*v) + " is neither 0 nor 1");
                s.value = *v == 1;
                break;
        }
        at += value_length;
        // Duplicates are looked for only within one scope, so a key may appear once as a field and
        // once as a value.
        std::vector<Scalar>& into = scope == 0 ? m.fields : m.values;
        for (const Scalar& earlier : into)
            if (earlier.key == s.key) return fail(where + ": key " + s.key + " appears twice");
        into.push_back(std::move(s));
    }
    // The section's declared size must be used exactly.
    if (at != scalars_end)
        return fail("scalar section has " + num(scalars_end - at) + " bytes after its last scalar");

    // Array table.
    const std::uint64_t table_end = scalars_end + table_bytes;
    m.arrays.reserve(array_count);
    std::vector<Group> groups;
    groups.reserve(array_count);
    // The first array sits at the first aligned offset after the table; the gap up to it is
    // padding that must be zero.
    std::uint64_t next_offset = align_up(table_end);
    std::uint64_t previous_end = table_end;
    for (std::uint32_t i = 0; i < array_count; ++i) {
        const std::string where = "array " + num(i);
        if (table_end - at < kArrayEntrySize) return fail(where + " runs past the array table");
        const std::uint8_t group = p[at];
        const std::uint8_t dtype = p[at + 1];
        const std::uint8_t ndim = p[at + 2];
        for (std::size_t k = 3; k < 8; ++k)
            if (p[at + k] != 0) return fail(where + ": reserved byte " + num(k) + " is " + num(p[at + k]) + ", must be 0");
        const auto offset = get<std::uint64_t>(p + at + 8);
        const auto length = get<std::uint64_t>(p + at + 16);
        at += kArrayEntrySize;
        // Groups must not decrease: weights, then control variate, then encoded updates.
        if (group > 2)
            return fail(where + ": group " + num(group) +
                        " is none of 0 (weights), 1 (control variate) and 2 (encoded update)");
        if (!groups.empty() && group < static_cast<std::uint8_t>(groups.back()))
            return fail(where + ": " + group_order_error);
        // Checked before the dtype code, so a wrong encoded update gets this message instead of
        // the generic one.
        if (group == static_cast<std::uint8_t>(Group::Update) &&
            (dtype != static_cast<std::uint8_t>(DType::UInt8) || ndim != 1))
            return fail(where + ": an encoded update is a 1-D uint8 array, not one of dtype code " + num(dtype) +
                        " and " + num(ndim) + " dimensions");
        if (!is_dtype_code(dtype)) return fail(where + ": dtype code " + num(dtype) + " is unknown (1 to " + num(kLastDType) + ")");
        if (ndim > limits.max_dims)
            return fail(where + ": ndim " + num(ndim) + " is over the limit of " + num(limits.max_dims));
        // Each extent takes 8 bytes of the table.
        if (table_end - at < std::uint64_t{ndim} * 8) return fail(where + ": its shape runs past the array table");
        ArrayEntry entry{static_cast<Group>(group), {static_cast<DType>(dtype), {}}, offset, length};
        entry.layout.shape.resize(ndim);
        // Extents are read as uint64 and stored as int64; values of 2**63 or more become negative
        // and array_bytes refuses them.
        for (std::size_t k = 0; k < ndim; ++k, at += 8) entry.layout.shape[k] = static_cast<std::int64_t>(get<std::uint64_t>(p + at));
        std::uint64_t expected_bytes = 0;
        std::string shape_error;
        if (!array_bytes(entry.layout, expected_bytes, shape_error)) return fail(where + ": " + shape_error);
        if (length != expected_bytes)
            return fail(where + ": byte length " + num(length) + ", but shape " + shape_text(entry.layout.shape) +
                        " of " + dtype_name(entry.layout.dtype) + " takes " + num(expected_bytes));
        // The offset is fully determined by the previous array's end, so arrays can neither
        // overlap nor leave gaps.
        if (offset != next_offset)
            return fail(where + ": byte offset " + num(offset) + ", expected " + num(next_offset) +
                        " (the next multiple of " + num(kAlignment) + " after the previous part)");
        // Written as `length > size - offset` so that offset + length cannot overflow.
        if (offset > size || length > size - offset)
            return fail(where + ": bytes " + num(offset) + " to " + num(offset) + " + " + num(length) +
                        " run past the message's end (" + num(size) + ")");
        // The padding before each array, from the end of the table or of the previous array, must
        // be zero.
        for (std::uint64_t k = previous_end; k < offset; ++k)
            if (p[k] != 0) return fail(where + ": padding byte at " + num(k) + " is not 0");
        previous_end = offset + length;
        next_offset = align_up(previous_end);
        groups.push_back(entry.group);
        m.arrays.push_back(std::move(entry));
    }
    if (at != table_end) return fail("array table has " + num(table_end - at) + " bytes after its last entry");
    // The last array must end exactly at the message's end; with no arrays the table itself must
    // end there.
    if (previous_end != size)
        return fail("message has " + num(size - previous_end) + " bytes after its last part");

    // Content rules for the kind come last, once the structure has been read.
    std::string wrong = kind_error(m.kind, m.flags, m.round, m.examples, m.fields, m.values.size(), groups);
    if (!wrong.empty()) return fail(wrong);
    return out;
}

Encoded encode(const Outgoing& message, const Limits& limits) {
    // Every check below throws through refuse, so a message that parse would reject is never
    // produced.
    auto refuse = [](const std::string& text) { throw Error("cannot encode the message: " + text); };
    if (static_cast<std::uint8_t>(message.kind) < 1 || static_cast<std::uint8_t>(message.kind) > kLastKind)
        refuse("unknown kind " + num(static_cast<std::uint8_t>(message.kind)));
    std::vector<Group> groups;
    for (const OutgoingArray& a : message.arrays) groups.push_back(a.group);
    // The same order of groups that parse enforces.
    for (std::size_t i = 1; i < groups.size(); ++i)
        if (groups[i] < groups[i - 1]) refuse(group_order_error);
    for (const OutgoingArray& a : message.arrays)
        if (a.group == Group::Update && (a.layout.dtype != DType::UInt8 || a.layout.shape.size() != 1))
            refuse(std::string("an encoded update is a 1-D uint8 array, not ") + dtype_name(a.layout.dtype) + " " +
                   shape_text(a.layout.shape));
    std::string wrong = kind_error(message.kind, message.flags, message.round, message.examples,
                                   message.fields, message.values.size(), groups);
    if (!wrong.empty()) refuse(wrong);
    const std::size_t scalar_count = message.fields.size() + message.values.size();
    if (scalar_count > limits.max_scalars)
        refuse(num(scalar_count) + " scalars, over the limit of " + num(limits.max_scalars));
    if (message.arrays.size() > limits.max_arrays)
        refuse(num(message.arrays.size()) + " arrays, over the limit of " + num(limits.max_arrays));

    Encoded out;
    std::vector<std::uint8_t>& head = out.head_;
    head.resize(kHeaderSize);
    // Applies to each scalar the checks parse makes when reading it: non-empty key, key limit,
    // UTF-8 key, string limit and UTF-8 string.
    auto add_scalar = [&](const Scalar& s, Scope scope) {
        if (s.key.empty()) refuse("an empty key");
        if (s.key.size() > limits.max_key)
            refuse("key " + s.key.substr(0, 40) + "... of " + num(s.key.size()) +
                   " bytes is over the limit of " + num(limits.max_key));
        if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(s.key.data()), s.key.size()))
            refuse("a key that is not valid UTF-8");
        // The type code written next is index() + 1, matching Type.
        const std::string value = value_bytes(s.value);
        if (s.value.index() == 2) {
            if (value.size() > limits.max_text)
                refuse("string " + s.key + " of " + num(value.size()) + " bytes is over the limit of " +
                       num(limits.max_text));
            if (!valid_utf8(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()))
                refuse("string " + s.key + " is not valid UTF-8");
        }
        head.push_back(static_cast<std::uint8_t>(scope));
        head.push_back(static_cast<std::uint8_t>(s.value.index() + 1));
        put<std::uint16_t>(head, static_cast<std::uint16_t>(s.key.size()));
        put<std::uint32_t>(head, static_cast<std::uint32_t>(value.size()));
        head.insert(head.end(), s.key.begin(), s.key.end());
        head.insert(head.end(), value.begin(), value.end());
    };
    // Quadratic, and only within one scope, as parse checks.
    auto check_unique = [&](const std::vector<Scalar>& scalars) {
        for (std::size_t i = 0; i < scalars.size(); ++i)
            for (std::size_t j = 0; j < i; ++j)
                if (scalars[i].key == scalars[j].key) refuse("key " + scalars[i].key + " appears twice");
    };
    // Fields are written before values, the order parse requires.
    check_unique(message.fields);
    check_unique(message.values);
    for (const Scalar& s : message.fields) add_scalar(s, Scope::Field);
    for (const Scalar& s : message.values) add_scalar(s, Scope::Value);
    const std::uint64_t scalar_bytes = head.size() - kHeaderSize;

    std::uint64_t table_bytes = 0;
    for (const OutgoingArray& a : message.arrays) {
        if (a.layout.shape.size() > limits.max_dims)
            refuse("an array of " + num(a.layout.shape.size()) + " dimensions, over the limit of " + num(limits.max_dims));
        // The table's size is needed before any offset, since the first array starts after the
        // table.
        table_bytes += kArrayEntrySize + 8 * a.layout.shape.size();
    }
    // The header stores both sizes as uint32.
    if (scalar_bytes > UINT32_MAX || table_bytes > UINT32_MAX) refuse("too many scalars or arrays for one message");
    // The first array's offset, the same align_up of the table end that parse expects.
    std::uint64_t offset = align_up(kHeaderSize + scalar_bytes + table_bytes);
    std::vector<std::uint64_t> lengths;
    for (std::size_t i = 0; i < message.arrays.size(); ++i) {
        const OutgoingArray& a = message.arrays[i];
        std::uint64_t length = 0;
        std::string shape_error;
        if (!array_bytes(a.layout, length, shape_error)) refuse("array " + num(i) + ": " + shape_error);
        head.push_back(static_cast<std::uint8_t>(a.group));
        head.push_back(static_cast<std::uint8_t>(a.layout.dtype));
        head.push_back(static_cast<std::uint8_t>(a.layout.shape.size()));
        head.insert(head.end(), 5, 0);
        put<std::uint64_t>(head, offset);
        put<std::uint64_t>(head, length);
        for (std::int64_t extent : a.layout.shape) put<std::uint64_t>(head, static_cast<std::uint64_t>(extent));
        lengths.push_back(length);
        // The next array starts at the aligned end of this one, as parse computes next_offset.
        offset = align_up(offset + length);
    }
    std::uint64_t end = head.size();
    // The head is zero-padded to an aligned length only when arrays follow; with none, the message
    // ends right after the table, as parse requires.
    if (!message.arrays.empty()) {
        head.resize(align_up(head.size()), 0);
        end = head.size();
    }
    out.pieces_.push_back({nullptr, head.size()});  // pointed at the head once it is complete
    for (std::size_t i = 0; i < message.arrays.size(); ++i) {
        if (i > 0) {
            // Padding comes from kZeros; a zero-length array adds no data piece, and the next
            // padding still starts from the aligned end, as parse computes it.
            const std::uint64_t padding = align_up(end) - end;
            if (padding) out.pieces_.push_back({kZeros, static_cast<std::size_t>(padding)});
            end += padding;
        }
        // The caller's data is referenced, not copied.
        if (lengths[i]) out.pieces_.push_back({message.arrays[i].data, static_cast<std::size_t>(lengths[i])});
        end += lengths[i];
    }
    // The total is known only after every piece has been counted.
    if (end > limits.max_message)
        refuse("message of " + num(end) + " bytes is over the limit of " + num(limits.max_message));

    std::memcpy(head.data(), kMagic, 4);
    head[4] = kVersion;
    head[5] = static_cast<std::uint8_t>(message.kind);
    head[6] = message.flags;
    head[7] = 0;
    // Writes little-endian in place; the width follows the argument's type, which is why the
    // counts and section sizes are cast to uint32 for their 4-byte slots.
    auto set = [&](std::size_t at, auto value) {
        for (std::size_t i = 0; i < sizeof(value); ++i) head[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    set(8, end);
    set(16, message.round);
    set(24, message.examples);
    set(32, static_cast<std::uint32_t>(scalar_count));
    set(36, static_cast<std::uint32_t>(message.arrays.size()));
    set(40, static_cast<std::uint32_t>(scalar_bytes));
    set(44, static_cast<std::uint32_t>(table_bytes));
    // The head is not resized after this point, so this pointer keeps pointing at its bytes.
    out.pieces_.front().data = head.data();
    out.total_ = end;
    return out;
}

}  // namespace tandril::fed::format
