/*
 * Decides which codec may carry which aggregation rule's updates, writes and reads the request
 * fields that name a codec, derives the seeds of the encoders' random draws, and does the array
 * arithmetic of both directions. Uplink keeps per-array scratch buffers sized from the last
 * layouts it saw, plus residuals keyed by array index and by the repr of the codec they were built
 * for; difference() fills the scratch that encode() then reads, so difference() must run first. On
 * the coordinator, check_update turns bytes into a codecs::Checked, which accumulate, rebuild and
 * apply consume through the codec's decode_add over ranges from kernels::for_ranges. advance
 * chains store_difference, encode, check and apply, so the reference moves by exactly what
 * participants decode.
 */
#include "fed/compression.hpp"

#include <algorithm>
#include <cstring>
#include <variant>

#include "fed/kernels.hpp"
#include "fed/mix.hpp"

namespace tandril::fed::compression {
namespace {

using codecs::Codec;
using codecs::Kind;

std::string num(std::uint64_t v) { return std::to_string(v); }

// The values of an update that its digest reads.
constexpr std::size_t kDigestSample = 4096;

// A view of elements [begin, end) of `a`, offset in bytes by the item size, with no copy: for
// float32 and begin 10 the data pointer moves 40 bytes.
MutableArray range_of(const MutableArray& a, std::size_t begin, std::size_t end) {
    return {a.dtype, static_cast<std::uint8_t*>(a.data) + begin * item_size(a.dtype), end - begin};
}

// ---- which codec works with which strategy ---------------------------------------------------

// The rule that decides, seen through NormBound (which bounds each update's norm and lets
// its inner rule combine them).
const Rule& deciding_rule(const Rule& rule) {
    // Recurses, so nested bounds unwrap fully: NormBound(NormBound(Median())) yields Median().
    if (const auto* bound = dynamic_cast<const NormBound*>(&rule)) return deciding_rule(bound->inner());
    return rule;
}

// True only for Median and TrimmedMean; a NormBound around them must be removed first with
// deciding_rule.
bool order_statistic(const Rule& rule) {
    return dynamic_cast<const Median*>(&rule) || dynamic_cast<const TrimmedMean*>(&rule);
}

// Float16, BFloat16 and Int8Block round each value to within a small step of itself, so
// that every rule sees nearly the updates it would see whole; Int8Block's stochastic
// rounding moves a median or a trimmed mean by less than one step of its block.
std::string uplink_refusal(const Codec& codec, const Rule& rule) {
    // The refusal is judged on the rule that actually combines the updates, so a NormBound wrapper
    // neither causes nor prevents one.
    const Rule& decides = deciding_rule(rule);
    const std::string pair = codec.repr() + " as uplink with " + rule.repr();
    // Only ratios below 1 are refused here; a TopK with ratio 1 or more passes with any rule.
    if (codec.kind() == Kind::TopK && codec.ratio() < 1 &&
        (order_statistic(decides) || dynamic_cast<const Krum*>(&decides)))
        // Each participant sends its own few coordinates and zeros elsewhere: per coordinate
        // nearly every value is zero, so a median or trimmed mean is zero almost everywhere and
        // the weights stop moving, and Krum's distances between updates that share few
        // coordinates measure their norms, not whether they agree.
        return pair + " cannot work: a TopK update is zero outside the coordinates it keeps, and participants keep "
                      "different ones, so the rule sees zeros almost everywhere; use Mean() (or NormBound() over "
                      "it), or a codec that sends every value (Int8Block(), Float16())";
    // QSGD is refused only with order statistics; Krum and mean rules accept it.
    if (codec.kind() == Kind::QSGD && order_statistic(decides))
        // QSGD sends each value as one of two levels norm / (levels - 1) apart, drawn so that
        // the mean is right; a median or trimmed mean of such draws is one of the levels,
        // mostly zero for the small values of an update.
        return pair + " cannot work: QSGD rounds each value at random to levels a whole bucket norm / (levels - 1) "
                      "apart, unbiased only in the mean; a median or trimmed mean of such draws is biased toward "
                      "zero. Use Int8Block(), whose steps are fine enough for these rules, or Mean()";
    // An empty string means the pair is accepted.
    return {};
}

std::string downlink_refusal(const Codec& codec) {
    // Only TopK with error feedback off is refused; every other downlink codec is accepted
    // whatever the strategy.
    if (codec.kind() == Kind::TopK && !codec.error_feedback())
        return codec.repr() + " as downlink: the downlink always sends the difference from the weights that participants "
                              "hold, which carries forward what earlier changes left out, so its error feedback cannot "
                              "be turned off; use TopK(ratio=" + float_text(codec.ratio()) + ", error_feedback=True)";
    return {};
}

// ---- fields ------------------------------------------------------------------------------

std::string prefix_of(Direction direction) { return direction_name(direction); }

// Linear search that returns the first field with that key, or nullptr when there is none.
const format::Value* find_field(const std::vector<format::Scalar>& fields, const std::string& key) {
    for (const format::Scalar& s : fields)
        if (s.key == key) return &s.value;
    return nullptr;
}

// Reads a setting of exactly the variant alternative T, with no conversion: an int64 where a
// double is expected is refused with the type name in the message.
template <class T>
T setting(const std::vector<format::Scalar>& fields, const std::string& key, const char* type) {
    const format::Value* value = find_field(fields, key);
    if (!value) throw Error("the request names its codec but has no field " + key + ": the server is of another tandril release");
    if (const T* v = std::get_if<T>(value)) return *v;
    throw Error("the request's field " + key + " must be " + type);
}

// Matches the name against kind_name of each of the five kinds; any other name throws, naming the
// field `key`.
Kind kind_named(const std::string& name, const std::string& key) {
    for (Kind kind : {Kind::Float16, Kind::BFloat16, Kind::Int8Block, Kind::QSGD, Kind::TopK})
        if (name == codecs::kind_name(kind)) return kind;
    throw Error("the request's field " + key + " names the codec '" + name +
                "', which this tandril does not know: run the same tandril release at both ends");
}

// out = after - before, each difference computed in double and rounded once.
void store_difference(ConstArray after, ConstArray before, const MutableArray& out) {
    // with_float dispatches on the float dtype; `after` goes in as the single update with weight
    // 1.0 against `before`, so the difference passes through the same kernel as the weighted sums.
    with_float(out.dtype, [&](auto zero) {
        using T = decltype(zero);
        const T* ys[] = {static_cast<const T*>(after.data)};
        const double one[] = {1.0};
        kernels::weighted_update_sum<T>(span_of<T>(out), ys, span_of<T>(before), one);
    });
}

// Space for `bytes` bytes, aligned for double.
void reserve_bytes(std::vector<double>& storage, std::size_t bytes) {
    // Rounds up to whole doubles, e.g. 10 bytes gives 2 doubles (16 bytes); assign zero-fills,
    // which is why a fresh residual starts at zeros.
    storage.assign((bytes + sizeof(double) - 1) / sizeof(double), 0.0);
}

}  // namespace

const char* direction_name(Direction direction) noexcept {
    return direction == Direction::Uplink ? "uplink" : "downlink";
}

// The downlink check ignores the strategy; only the uplink one looks at its rule.
std::string refusal(Direction direction, const Codec& codec, const Strategy& strategy) {
    // Every optimiser steps from the aggregate as it would from updates that came whole, and
    // SCAFFOLD's control variate changes travel whole beside the encoded updates.
    return direction == Direction::Uplink ? uplink_refusal(codec, strategy.rule()) : downlink_refusal(codec);
}

// Any other codec comes back unchanged; TopK keeps its ratio but loses its error feedback.
Codec downlink_encoder(const Codec& given) {
    if (given.kind() == Kind::TopK) return Codec::top_k(given.ratio(), false);
    return given;
}

// The name field comes first, then only the settings of that kind; Float16 and BFloat16 add none.
void add_codec_fields(std::vector<format::Scalar>& fields, Direction direction, const Codec& codec, std::uint64_t seed) {
    const std::string p = prefix_of(direction);
    fields.push_back({p, std::string(codecs::kind_name(codec.kind()))});
    switch (codec.kind()) {
        case Kind::Int8Block:
            fields.push_back({p + "_block", static_cast<std::int64_t>(codec.block())});
            fields.push_back({p + "_stochastic", codec.stochastic()});
            break;
        case Kind::QSGD:
            fields.push_back({p + "_levels", static_cast<std::int64_t>(codec.levels())});
            fields.push_back({p + "_bucket", static_cast<std::int64_t>(codec.bucket())});
            break;
        case Kind::TopK:
            fields.push_back({p + "_ratio", codec.ratio()});
            fields.push_back({p + "_error_feedback", codec.error_feedback()});
            break;
        default: break;
    }
    // The seed travels as int64; seeds of 2**63 or more become negative and codec_from_fields
    // casts them back, so the 64 bits round-trip.
    if (direction == Direction::Uplink) fields.push_back({p + "_seed", static_cast<std::int64_t>(seed)});
}

// No name field means no codec and std::nullopt; a name field of the wrong type or naming an
// unknown codec throws instead.
std::optional<Named> codec_from_fields(const std::vector<format::Scalar>& fields, Direction direction) {
    const std::string p = prefix_of(direction);
    const format::Value* name = find_field(fields, p);
    if (!name) return std::nullopt;
    const std::string* text = std::get_if<std::string>(name);
    if (!text) throw Error("the request's field " + p + " must be a string, the codec's name");
    const Kind kind = kind_named(*text, p);
    // Reads only the named kind's settings; settings of other kinds that the request may carry are
    // ignored.
    auto codec = [&]() -> Codec {
        switch (kind) {
            case Kind::Float16: return Codec::float16();
            case Kind::BFloat16: return Codec::bfloat16();
            case Kind::Int8Block:
                return Codec::int8_block(setting<std::int64_t>(fields, p + "_block", "an int"),
                                         setting<bool>(fields, p + "_stochastic", "a bool"));
            case Kind::QSGD:
                return Codec::qsgd(setting<std::int64_t>(fields, p + "_levels", "an int"),
                                   setting<std::int64_t>(fields, p + "_bucket", "an int"));
            case Kind::TopK:
                return Codec::top_k(setting<double>(fields, p + "_ratio", "a float"),
                                    setting<bool>(fields, p + "_error_feedback", "a bool"));
        }
        // Reached only for a value outside the enum's cases.
        throw Error("unreachable codec kind");
    };
    // The downlink carries no seed field, so its seed stays 0.
    Named named{codec(), 0};
    if (direction == Direction::Uplink)
        named.seed = static_cast<std::uint64_t>(setting<std::int64_t>(fields, p + "_seed", "an int"));
    return named;
}

// Only an int64 of 0 or more is accepted; a float or negative value throws.
std::optional<std::uint64_t> version_field(const std::vector<format::Scalar>& fields, const char* name) {
    const format::Value* value = find_field(fields, name);
    if (!value) return std::nullopt;
    const std::int64_t* v = std::get_if<std::int64_t>(value);
    if (!v || *v < 0) throw Error(std::string("the request's field ") + name + " must be an int >= 0, a version");
    return static_cast<std::uint64_t>(*v);
}

std::uint64_t round_seed(std::int64_t run_seed, std::uint64_t round, std::uint64_t serial) {
    // Each stage mixes one input into the previous result, so changing the run seed, the round or
    // the serial changes every later input and the final value.
    return splitmix64(splitmix64(splitmix64(static_cast<std::uint64_t>(run_seed)) ^ round) ^ serial);
}

std::uint64_t update_seed(std::uint64_t round_seed, std::size_t array, ConstArray update) {
    // A sample of the values spread over the array tells updates apart as well as all of
    // them would, at no cost next to the encoding.
    const std::size_t item = item_size(update.dtype);
    // For 10000 values the stride is 2 and 5000 values are read; below 4096 values the stride is 1
    // and every value is read, so the sample lies between 4096 and 8191 values once an array has
    // that many.
    const std::size_t stride = std::max<std::size_t>(1, update.count / kDigestSample);
    // The array index enters before any value, so two arrays holding the same values still get
    // different seeds.
    std::uint64_t digest = splitmix64(round_seed ^ array);
    for (std::size_t i = 0; i < update.count; i += stride) {
        std::uint64_t bits = 0;
        // Copies one item's bytes into a zeroed 64-bit word, so 2-, 4- and 8-byte items all fit.
        std::memcpy(&bits, static_cast<const std::uint8_t*>(update.data) + i * item, item);
        digest = splitmix64(digest ^ bits);
    }
    return digest;
}

// ---- the participant's side ------------------------------------------------------------------

std::vector<MutableArray> Uplink::difference(const Weights& after, const Weights& before) {
    // Buffers are reallocated only when the layouts change, so successive rounds of the same model
    // reuse them; the returned arrays point into scratch_ and are overwritten by the next call.
    const bool same = layouts_.size() == before.layouts.size() &&
                      std::equal(layouts_.begin(), layouts_.end(), before.layouts.begin(), [](const auto& a, const auto& b) {
                          return a.dtype == b.dtype && a.shape == b.shape;
                      });
    if (!same) {
        layouts_ = before.layouts;
        // Arrays that are not float keep empty storage and never get scratch.
        scratch_.assign(layouts_.size(), {});
        for (std::size_t a = 0; a < layouts_.size(); ++a)
            if (is_float(layouts_[a].dtype))
                reserve_bytes(scratch_[a], element_count(layouts_[a].shape) * item_size(layouts_[a].dtype));
    }
    std::vector<MutableArray> out;
    for (std::size_t a = 0; a < layouts_.size(); ++a) {
        const DType dtype = layouts_[a].dtype;
        if (!is_float(dtype)) {
            // An empty entry keeps the output's indexes aligned with the model's arrays.
            out.push_back({dtype, nullptr, 0});
            continue;
        }
        const auto count = static_cast<std::size_t>(element_count(layouts_[a].shape));
        const MutableArray update{dtype, scratch_[a].data(), count};
        store_difference({dtype, after.data[a], count}, {dtype, before.data[a], count}, update);
        out.push_back(update);
    }
    return out;
}

void Uplink::encode(const Codec& codec, std::size_t array, std::uint64_t seed, std::span<std::uint8_t> out) {
    // `array` must name a float array of the layouts that the last difference() recorded.
    if (array >= layouts_.size() || !is_float(layouts_[array].dtype))
        throw Error("array " + num(array) + " has no update to encode: difference() gives one per float array");
    const ArrayLayout& layout = layouts_[array];
    const auto count = static_cast<std::size_t>(element_count(layout.shape));
    const ConstArray update{layout.dtype, scratch_[array].data(), count};
    // Wraps the codec's Error so that the message names the array and the codec's repr.
    auto encode_with = [&](const MutableArray* residual) {
        try {
            codec.encode(update, update_seed(seed, array, update), residual, out);
        } catch (const Error& e) {
            throw Error("the update of array " + num(array) + " cannot travel as " + codec.repr() + ": " + e.what());
        }
    };
    // Codecs that keep no residual never touch residuals_.
    if (!codec.keeps_residual()) {
        encode_with(nullptr);
        return;
    }
    // Residuals are tied to the codec's repr, so any change of settings, e.g. TopK ratio 0.1 to
    // 0.2, discards the residuals of every array.
    if (residual_codec_ != codec.repr()) {
        residuals_.clear();
        residual_codec_ = codec.repr();
    }
    auto found = residuals_.find(array);
    // A stored residual is reused only when its dtype and shape still match; otherwise a zeroed
    // one replaces it.
    if (found != residuals_.end() && found->second.layout.dtype == layout.dtype &&
        found->second.layout.shape == layout.shape) {
        const MutableArray residual{layout.dtype, found->second.values.data(), count};
        encode_with(&residual);
        return;
    }
    // Kept only once the encoding succeeds: a refused update leaves no state behind.
    Residual fresh{layout, {}};
    reserve_bytes(fresh.values, count * item_size(layout.dtype));
    const MutableArray residual{layout.dtype, fresh.values.data(), count};
    encode_with(&residual);
    // Inserted only after encode_with returned, so a throw leaves residuals_ unchanged;
    // insert_or_assign replaces a residual of an older layout.
    residuals_.insert_or_assign(array, std::move(fresh));
}

void apply(const Codec& codec, const codecs::Checked& change, const MutableArray& base) {
    // Each range decodes with weight 1.0 at offset `begin`, so the codec reads the part of the
    // change that belongs to those positions.
    kernels::for_ranges(base.count, [&](std::size_t begin, std::size_t end) {
        codec.decode_add(change, 1.0, range_of(base, begin, end), begin);
    });
}

// ---- the coordinator's side ------------------------------------------------------------------

codecs::Checked check_update(const Codec& codec, std::span<const std::uint8_t> bytes, const ArrayLayout& layout,
                             const std::string& what) {
    codecs::Checked checked;
    try {
        // The codec's own validation of the bytes; its Error is rethrown with `what` and the
        // codec's repr.
        checked = codec.check(bytes);
    } catch (const Error& e) {
        throw Error(what + " is not one that " + codec.repr() + " writes: " + e.what());
    }
    const std::uint64_t count = element_count(layout.shape);
    // A float32 array of shape (3, 4) needs a decoded dtype of float32 and a count of 12; anything
    // else throws with both descriptions.
    if (checked.dtype != layout.dtype || checked.count != count)
        throw Error(what + " holds " + num(checked.count) + " " + dtype_name(checked.dtype) + " values, but the array is " +
                    dtype_name(layout.dtype) + " " + shape_text(layout.shape) + " (" + num(count) + " values)");
    return checked;
}

void accumulate(const Codec& codec, std::span<const codecs::Checked> updates, std::span<const double> weights,
                const MutableArray& out) {
    // Each range of the aggregate takes every participant's update in turn while it is in
    // cache.
    kernels::for_ranges(out.count, [&](std::size_t begin, std::size_t end) {
        const MutableArray range = range_of(out, begin, end);
        // Each range is zeroed before summing, so whatever `out` held before is discarded.
        std::memset(range.data, 0, (end - begin) * item_size(out.dtype));
        // Updates are added in k order within every range, so the summation order does not depend
        // on how the ranges are split.
        for (std::size_t k = 0; k < updates.size(); ++k) codec.decode_add(updates[k], weights[k], range, begin);
    });
}

void rebuild(const Codec& codec, const codecs::Checked& update, ConstArray base, const MutableArray& out) {
    kernels::for_ranges(out.count, [&](std::size_t begin, std::size_t end) {
        const MutableArray range = range_of(out, begin, end);
        // Copies the range from `base` with base's item size, so `base` and `out` must share dtype
        // and count.
        std::memcpy(range.data, static_cast<const std::uint8_t*>(base.data) + begin * item_size(base.dtype),
                    (end - begin) * item_size(base.dtype));
        codec.decode_add(update, 1.0, range, begin);
    });
}

void advance(const Codec& encoder, ConstArray target, const MutableArray& reference, const MutableArray& scratch,
             std::uint64_t seed, std::size_t array, std::span<std::uint8_t> out) {
    // The change target - reference goes into scratch; neither target nor reference is altered
    // here.
    store_difference(target, {reference.dtype, reference.data, reference.count}, scratch);
    const ConstArray change{scratch.dtype, scratch.data, scratch.count};
    try {
        // No residual: the reference itself carries what the encoding leaves out.
        encoder.encode(change, update_seed(seed, array, change), nullptr, out);
    } catch (const Error& e) {
        throw Error("the change of array " + num(array) + " of the global weights cannot travel as " + encoder.repr() +
                    ": " + e.what());
    }
    // The reference moves by the decoded bytes just written, not by the exact change, matching
    // what participants apply; when encode throws, this line is never reached and the reference
    // stays as it was.
    apply(encoder, encoder.check(out), reference);
}

}  // namespace tandril::fed::compression
