// The update codecs in the engine's rounds: which codec may carry which strategy's updates,
// how a request names the codecs, and the arithmetic of the two directions over whole
// arrays. No Python here.
//
// Uplink, participant to coordinator. A fit request names the uplink codec in its fields
// (add_codec_fields) with the round's seed for the encoders' random draws. The participant
// takes its update, its weights after fit() minus the weights it started from, for every
// float array (Uplink::difference), and encodes each (Uplink::encode); TopK with error
// feedback adds the array's residual first, which the participant keeps from round to round
// and across reconnections, in the Uplink it keeps with its other state. The fit reply
// carries the encoded updates in the group Update, one 1-D uint8 array per float array of the
// model, in the model's order, and the arrays that are not float whole, as weights. The
// coordinator checks each encoded update against its array of the model (check_update), then
// either adds it, weighted, straight into the aggregate (rules that are a weighted mean:
// accumulate), or makes the participant's weights from it (the other rules, and privacy,
// which clips each update on its own: rebuild).
//
// Downlink, coordinator to participants. The coordinator keeps one reference: the global
// weights as the downlink carried them, which every participant that is up to date holds,
// bit for bit. When weights of a new version go out, the change from the reference to them
// is encoded once (advance) for every participant that holds the reference, and the
// reference moves by that change as decoded, in the same arithmetic (apply) that those
// participants use on theirs. What the codec leaves out stays in the difference between the
// weights and the reference and goes out with the next change: the downlink feeds its
// errors back by itself, whatever the codec. A request carries the version of the weights
// it brings (format::kVersionField) and, when it brings a change, the version that change
// starts from (format::kBaseField); a participant that holds no weights, or other ones (it
// was not asked last time, it rejoined, its request failed), gets the reference whole, and
// keeps it. Participants evaluate the weights they hold, so that the evaluation, too, costs
// only the change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "fed/codecs.hpp"
#include "fed/format.hpp"
#include "fed/strategy.hpp"

namespace tandril::fed::compression {

enum class Direction { Uplink, Downlink };

// "uplink" or "downlink", as the Server's arguments are named.
const char* direction_name(Direction direction) noexcept;

// Why `codec` cannot carry the updates of `direction` under `strategy` (its optimiser and
// rule), or "" when it can. The table, and why, is in compression.cpp.
std::string refusal(Direction direction, const codecs::Codec& codec, const Strategy& strategy);

// The codec that encodes the downlink's changes for a `given` one: TopK's error feedback is
// the reference's own, so its encoder keeps no residual.
codecs::Codec downlink_encoder(const codecs::Codec& given);

// ---- requests ----------------------------------------------------------------------------

// The fields that name `codec` for `direction`: "uplink" (its class name) and its settings
// ("uplink_ratio", ...), and for the uplink the seed of the participant's draws.
void add_codec_fields(std::vector<format::Scalar>& fields, Direction direction, const codecs::Codec& codec,
                      std::uint64_t seed = 0);

// The codec that a request's fields name for `direction`, and the uplink's seed; none when
// they name none. Throws Error saying which field is missing or wrong.
struct Named {
    codecs::Codec codec;
    std::uint64_t seed;
};
std::optional<Named> codec_from_fields(const std::vector<format::Scalar>& fields, Direction direction);

// An integer field of a request (format::kVersionField, ...), or none.
std::optional<std::uint64_t> version_field(const std::vector<format::Scalar>& fields, const char* name);

// The seed of the uplink's draws in one round, from the run's seed (`serial` tells apart
// the requests of one version in fit_async); the request carries it. One message goes to
// every participant of a round, so each participant keys its draws by that seed, the array
// and a digest of the array's update (update_seed): participants draw apart, and the same
// update in the same round of a resumed run encodes to the same bytes.
std::uint64_t round_seed(std::int64_t run_seed, std::uint64_t round, std::uint64_t serial = 0);
std::uint64_t update_seed(std::uint64_t round_seed, std::size_t array, ConstArray update);

// ---- the participant's side ----------------------------------------------------------------

// What a participant keeps for its uplink: scratch space for its update, and TopK's
// residuals, one per float array, from round to round.
class Uplink {
public:
    // The update after - before of every float array of the model, in scratch space that
    // the next call reuses: one span per array (empty for arrays that are not float), for
    // the caller to change (privacy clips it) before it encodes them. `after` has been
    // checked against `before`'s layouts.
    std::vector<MutableArray> difference(const Weights& after, const Weights& before);

    // Encodes array `array`'s update (from difference()) into `out`, which holds
    // codec.encoded_size() bytes, its draws keyed by update_seed() of the request's `seed`. TopK with error feedback uses and updates the array's
    // residual, which starts at zeros and starts over when the codec's settings or the
    // array's layout change. Throws Error naming the array when the codec cannot carry the
    // update; the residual is left as it was.
    void encode(const codecs::Codec& codec, std::size_t array, std::uint64_t seed, std::span<std::uint8_t> out);

private:
    std::vector<ArrayLayout> layouts_;
    std::vector<std::vector<double>> scratch_;  // double: aligned for either dtype
    struct Residual {
        ArrayLayout layout;
        std::vector<double> values;
    };
    std::map<std::size_t, Residual> residuals_;
    std::string residual_codec_;  // the repr of the codec the residuals are for
};

// base += the decoded change, each element computed in double and rounded once. The
// coordinator moves its reference with this and participants their weights, so both stay
// equal bit for bit.
void apply(const codecs::Codec& codec, const codecs::Checked& change, const MutableArray& base);

// ---- the coordinator's side ----------------------------------------------------------------

// Checks an encoded update (or change) of one array of the model, of layout `layout`:
// the codec's own checks, then its dtype and element count. Throws Error that names `what`
// ("the update of array 3 from participant 2 (hostA:7001)").
codecs::Checked check_update(const codecs::Codec& codec, std::span<const std::uint8_t> bytes,
                             const ArrayLayout& layout, const std::string& what);

// out = sum_k weights[k] * decoded(updates[k]), added in k order, each sum rounded to the
// array's type: bit for bit what the weighted mean of a rule computes from updates that
// arrive whole.
void accumulate(const codecs::Codec& codec, std::span<const codecs::Checked> updates, std::span<const double> weights,
                const MutableArray& out);

// out = base + decoded(update): the weights that a participant's update makes.
void rebuild(const codecs::Codec& codec, const codecs::Checked& update, ConstArray base, const MutableArray& out);

// The downlink's step for array `array`: the change from `reference` to `target`, encoded
// into `out` (encoder.encoded_size() bytes) with `encoder` (downlink_encoder()), its draws
// keyed by update_seed() of `seed`, and the reference moved by it as participants will move
// theirs. `scratch` holds the change on the way (the array's dtype and size). Throws Error
// naming the array when the codec cannot carry the change; the reference is then as it was.
void advance(const codecs::Codec& encoder, ConstArray target, const MutableArray& reference, const MutableArray& scratch,
             std::uint64_t seed, std::size_t array, std::span<std::uint8_t> out);

}  // namespace tandril::fed::compression
