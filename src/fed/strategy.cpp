/*
 * Aggregation rules and server optimisers for federated rounds. Strategy::step checks a
 * RoundInput, then has its Rule combine the participants' float arrays into out as a weighted
 * change relative to the global weights. Next, mean_of_others averages the non-float arrays by
 * example count, and optimise runs the chosen optimiser kernel over every float array. Optimiser
 * state lives in state_, keyed by (state name, array index), and is guarded by mutex_.
 * Strategy::apply runs only the optimiser half, for an update combined elsewhere. NormBound wraps
 * another Rule and only shrinks the scales it passes on.
 */
#include "fed/strategy.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "fed/kernels.hpp"

namespace tandril::fed {
namespace {

std::string number(double value) { return float_text(value); }

// Calls f with a value of the integer type matching dtype; Bool is treated as uint8. Any other
// dtype, including the floats, throws.
template <class F>
void with_integer(DType dtype, F&& f) {
    switch (dtype) {
        case DType::Bool:
        case DType::UInt8: f(std::uint8_t{}); break;
        case DType::Int8: f(std::int8_t{}); break;
        case DType::Int16: f(std::int16_t{}); break;
        case DType::Int32: f(std::int32_t{}); break;
        case DType::Int64: f(std::int64_t{}); break;
        case DType::UInt16: f(std::uint16_t{}); break;
        case DType::UInt32: f(std::uint32_t{}); break;
        case DType::UInt64: f(std::uint64_t{}); break;
        default: throw Error(std::string("no integer kernel for dtype ") + dtype_name(dtype));
    }
}

// Indices of the float arrays, in model order. Rules and optimisers touch only these, and
// mean_of_others handles the rest.
std::vector<std::size_t> float_arrays(const RoundInput& in) {
    std::vector<std::size_t> indices;
    for (std::size_t a = 0; a < in.global.layouts.size(); ++a)
        if (is_float(in.global.layouts[a].dtype)) indices.push_back(a);
    return indices;
}

// One pointer per participant to its array a. This relies on each result having the global layout,
// which Strategy::check ensures.
template <class T>
std::vector<const T*> participants_array(const RoundInput& in, std::size_t a) {
    std::vector<const T*> ys(in.results.size());
    for (std::size_t p = 0; p < ys.size(); ++p) ys[p] = static_cast<const T*>(in.results[p].data[a]);
    return ys;
}

// out[a] = sum_k weights[k] * (y_participants[k] - x) over every float array.
void weighted_sum(const RoundInput& in, std::span<const std::size_t> participants,
                  std::span<const double> weights, std::span<const MutableArray> out) {
    for (std::size_t a : float_arrays(in)) {
        with_float(in.global.layouts[a].dtype, [&](auto tag) {
            using T = decltype(tag);
            std::vector<const T*> ys;
            for (std::size_t p : participants) ys.push_back(static_cast<const T*>(in.results[p].data[a]));
            kernels::weighted_update_sum(span_of<T>(out[a]), std::span<const T* const>(ys),
                                         span_of<T>(in.global, a), weights);
        });
    }
}

// plural(1, "array") gives "1 array" and plural(3, "array") gives "3 arrays".
std::string plural(std::size_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

// Sums the example counts, throwing when the sum overflows or is zero. why explains in the message
// what the counts are needed for.
std::uint64_t total_examples(const RoundInput& in, const char* why) {
    std::uint64_t total = 0;
    for (std::size_t p = 0; p < in.examples.size(); ++p) {
        if (__builtin_add_overflow(total, in.examples[p], &total))
            throw Error("the example counts add up to more than 2**64; " +
                        in.participant(p) + " reports " + std::to_string(in.examples[p]));
    }
    if (total == 0)
        throw Error(std::string("the participants report 0 examples in all, and ") + why +
                    ": each participant must report how many examples it trained on");
    return total;
}

// out[a] = the participants' values of every array that is not float, averaged weighted by
// examples and rounded.
void mean_of_others(const RoundInput& in, std::span<const MutableArray> out) {
    for (std::size_t a = 0; a < in.global.layouts.size(); ++a) {
        if (is_float(in.global.layouts[a].dtype)) continue;
        with_integer(in.global.layouts[a].dtype, [&](auto tag) {
            using I = decltype(tag);
            std::vector<const I*> ys = participants_array<I>(in, a);
            kernels::rounded_weighted_mean(span_of<I>(out[a]), std::span<const I* const>(ys),
                                           std::span<const std::uint64_t>(in.examples));
        });
    }
}

}  // namespace

// Reports the first nan or inf among the float arrays, for example "array 2 of X holds nan at flat
// index 7". It returns an empty string when every value is finite.
std::string non_finite_problem(const Weights& w, const std::string& what) {
    for (std::size_t a = 0; a < w.layouts.size(); ++a) {
        if (!is_float(w.layouts[a].dtype)) continue;
        std::size_t bad = kernels::kNotFound;
        double value = 0;
        with_float(w.layouts[a].dtype, [&](auto tag) {
            using T = decltype(tag);
            std::span<const T> values = span_of<T>(w, a);
            bad = kernels::first_non_finite(values);
            if (bad != kernels::kNotFound) value = static_cast<double>(values[bad]);
        });
        if (bad != kernels::kNotFound)
            return "array " + std::to_string(a) + " of " + what + " holds " +
                   (std::isnan(value) ? "nan" : value > 0 ? "inf" : "-inf") + " at flat index " + std::to_string(bad);
    }
    return {};
}

// A layout mismatch is reported first, so the finite check only reads arrays of the expected
// shape.
std::string weights_problem(const std::vector<ArrayLayout>& model, const Weights& got, const std::string& what) {
    std::string mismatch = signature_mismatch(model, got.layouts, what);
    if (!mismatch.empty()) return mismatch;
    return non_finite_problem(got, what);
}

// Uses numbers[i] when given, and the index otherwise. With numbers {4, 9} and names {"", "b"},
// index 1 gives "participant 9 (b)".
std::string RoundInput::participant(std::size_t i) const {
    std::string text = "participant " + std::to_string(i < numbers.size() ? numbers[i] : i);
    if (i < names.size() && !names[i].empty()) text += " (" + names[i] + ")";
    return text;
}

// ---- rules ----------------------------------------------------------------------------------

std::vector<double> Mean::weights(const RoundInput& in, std::span<const double> scales) {
    // Weight p is scale_p * examples_p / total. Counts 10 and 30 with scales 1 and 0.5 give 0.25
    // and 0.375, so scales below 1 make the weights sum to less than 1.
    const double total = static_cast<double>(
        total_examples(in, "Mean() weights each update by its participant's example count"));
    std::vector<double> weights(in.examples.size());
    for (std::size_t p = 0; p < weights.size(); ++p)
        weights[p] = scales[p] * (static_cast<double>(in.examples[p]) / total);
    return weights;
}

void Mean::aggregate(const RoundInput& in, std::span<const double> scales,
                     std::span<const MutableArray> out) const {
    std::vector<std::size_t> everyone(in.results.size());
    std::iota(everyone.begin(), everyone.end(), 0);
    weighted_sum(in, everyone, weights(in, scales), out);
}

// Each coordinate is combined by the median kernel, with the participants' scales passed along.
void Median::aggregate(const RoundInput& in, std::span<const double> scales,
                       std::span<const MutableArray> out) const {
    for (std::size_t a : float_arrays(in)) {
        with_float(in.global.layouts[a].dtype, [&](auto tag) {
            using T = decltype(tag);
            std::vector<const T*> ys = participants_array<T>(in, a);
            kernels::coordinate_median(span_of<T>(out[a]), std::span<const T* const>(ys),
                                       span_of<T>(in.global, a), scales);
        });
    }
}

// The negated test also rejects NaN.
TrimmedMean::TrimmedMean(double beta) : beta_(beta) {
    if (!(beta >= 0.0 && beta < 0.5))
        throw Error("TrimmedMean needs 0 <= beta < 0.5 (the fraction dropped at each end), got " +
                    number(beta));
}

std::string TrimmedMean::repr() const { return "TrimmedMean(beta=" + number(beta_) + ")"; }

void TrimmedMean::aggregate(const RoundInput& in, std::span<const double> scales,
                            std::span<const MutableArray> out) const {
    const std::size_t n = in.results.size();
    // beta 0.1 with 25 participants drops 2 updates at each end of every coordinate.
    const auto trim = static_cast<std::size_t>(std::floor(beta_ * static_cast<double>(n)));
    // A positive beta that drops nothing is an error. The loop finds the smallest count that drops
    // one: beta 0.1 with 5 participants needs 10.
    if (beta_ > 0 && trim == 0) {
        std::size_t needed = n + 1;
        while (std::floor(beta_ * static_cast<double>(needed)) < 1.0) ++needed;
        throw Error(repr() + " drops floor(" + number(beta_) + " * n) updates at each end of " +
                    "every coordinate, which is none with " + plural(n, "participant") +
                    ": it needs at least " + std::to_string(needed) +
                    " participants (or a larger beta)");
    }
    for (std::size_t a : float_arrays(in)) {
        with_float(in.global.layouts[a].dtype, [&](auto tag) {
            using T = decltype(tag);
            std::vector<const T*> ys = participants_array<T>(in, a);
            kernels::trimmed_mean(span_of<T>(out[a]), std::span<const T* const>(ys),
                                  span_of<T>(in.global, a), scales, trim);
        });
    }
}

// Only the signs are checked here; select checks f and m against the participant count.
Krum::Krum(std::int64_t f, std::int64_t m) : f_(f), m_(m) {
    if (f < 0) throw Error("Krum needs f >= 0 (the Byzantine participants tolerated), got " + std::to_string(f));
    if (m < 1) throw Error("Krum needs m >= 1 (the updates averaged), got " + std::to_string(m));
}

std::string Krum::repr() const {
    return "Krum(f=" + std::to_string(f_) + ", m=" + std::to_string(m_) + ")";
}

// The Gram matrix built by add_gram from the scaled updates gives all pairwise squared distances.
// Each participant scores the sum of its n - f - 2 smallest distances, and the m lowest scores are
// chosen.
std::vector<std::size_t> Krum::select(const RoundInput& in, std::span<const double> scales) const {
    const std::size_t n = in.results.size();
    const auto f = static_cast<std::size_t>(f_);
    const auto m = static_cast<std::size_t>(m_);
    // With n >= 2f + 3 there are at least f + 1 neighbours, and n - f cannot wrap. For f = 1 that
    // needs 5 participants, each scoring 2 neighbours.
    if (n < 2 * f + 3)
        throw Error(repr() + " needs at least 2f + 3 = " + std::to_string(2 * f + 3) +
                    " participants to tolerate " + plural(f, "Byzantine participant") + ", got " +
                    std::to_string(n));
    if (m > n - f)
        throw Error(repr() + " averages m = " + std::to_string(m) + " updates, at most n - f = " +
                    std::to_string(n - f) + " with " + plural(n, "participant"));
    std::vector<double> gram(n * n, 0.0);
    for (std::size_t a : float_arrays(in)) {
        with_float(in.global.layouts[a].dtype, [&](auto tag) {
            using T = decltype(tag);
            std::vector<const T*> ys = participants_array<T>(in, a);
            kernels::add_gram(std::span<double>(gram), std::span<const T* const>(ys),
                              span_of<T>(in.global, a), scales);
        });
    }
    const std::size_t neighbours = n - f - 2;
    std::vector<std::pair<double, std::size_t>> scores(n);
    std::vector<double> distances;
    for (std::size_t i = 0; i < n; ++i) {
        distances.clear();
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            // |u_i - u_j|^2 through the Gram matrix; rounding may leave a tiny negative.
            double squared = gram[i * n + i] + gram[j * n + j] - 2.0 * gram[i * n + j];
            distances.push_back(std::max(squared, 0.0));
        }
        std::sort(distances.begin(), distances.end());
        double score = 0;
        // distances holds n - 1 entries, and neighbours = n - f - 2 is at most that.
        for (std::size_t k = 0; k < neighbours; ++k) score += distances[k];
        scores[i] = {score, i};
    }
    // Pairs sort by score, and equal scores go to the lower index.
    std::sort(scores.begin(), scores.end());
    std::vector<std::size_t> chosen(m);
    for (std::size_t k = 0; k < m; ++k) chosen[k] = scores[k].second;
    return chosen;
}

void Krum::aggregate(const RoundInput& in, std::span<const double> scales,
                     std::span<const MutableArray> out) const {
    std::vector<std::size_t> chosen = select(in, scales);
    // Summed in participant order, whatever order the scores gave.
    std::sort(chosen.begin(), chosen.end());
    std::vector<double> weights(chosen.size());
    // Each chosen update gets its scale divided by the number chosen. With three chosen at scale
    // 1, each weighs 1/3, and example counts play no part.
    for (std::size_t k = 0; k < chosen.size(); ++k)
        weights[k] = scales[chosen[k]] / static_cast<double>(chosen.size());
    weighted_sum(in, chosen, weights, out);
}

NormBound::NormBound(double max_norm, std::shared_ptr<const Rule> inner)
    : max_norm_(max_norm), inner_(std::move(inner)) {
    if (!(max_norm > 0.0 && std::isfinite(max_norm)))
        throw Error("NormBound needs a finite max_norm > 0, got " + number(max_norm));
}

std::string NormBound::repr() const {
    return "NormBound(max_norm=" + number(max_norm_) + ", inner=" + inner_->repr() + ")";
}

// Each participant's update norm, over all float arrays, is its scale times the distance from the
// global weights. A norm above max_norm shrinks that scale, and the inner rule then runs with the
// shrunk scales.
void NormBound::aggregate(const RoundInput& in, std::span<const double> scales,
                          std::span<const MutableArray> out) const {
    const std::vector<std::size_t> floats = float_arrays(in);
    std::vector<double> clipped(scales.begin(), scales.end());
    for (std::size_t p = 0; p < in.results.size(); ++p) {
        double squared = 0;
        for (std::size_t a : floats) {
            with_float(in.global.layouts[a].dtype, [&](auto tag) {
                using T = decltype(tag);
                squared += kernels::squared_distance(span_of<T>(in.results[p], a),
                                                     span_of<T>(in.global, a));
            });
        }
        const double norm = std::abs(scales[p]) * std::sqrt(squared);
        // With scale 1, norm 5 and max_norm 2, the scale becomes 0.4, so the update's norm becomes
        // 2.
        if (norm > max_norm_) clipped[p] = scales[p] * (max_norm_ / norm);
    }
    inner_->aggregate(in, clipped, out);
}

// ---- strategy -------------------------------------------------------------------------------

Strategy::Strategy(Optimiser kind, Hyperparameters settings, std::shared_ptr<const Rule> rule)
    : kind_(kind), settings_(settings), rule_(std::move(rule)) {
    // Each optimiser's own hyperparameters are checked, and lr is checked for all of them.
    auto require = [](bool ok, const std::string& text) {
        if (!ok) throw Error(text);
    };
    const Hyperparameters& s = settings_;
    require(std::isfinite(s.lr) && s.lr > 0, "lr must be a finite number > 0, got " + number(s.lr));
    if (kind == Optimiser::FedAvgM)
        require(s.momentum >= 0 && s.momentum < 1,
                "momentum must be in [0, 1), got " + number(s.momentum));
    if (kind == Optimiser::FedAdagrad || kind == Optimiser::FedAdam || kind == Optimiser::FedYogi) {
        require(s.beta1 >= 0 && s.beta1 < 1, "beta1 must be in [0, 1), got " + number(s.beta1));
        // tau must be positive because v starts at tau squared.
        require(std::isfinite(s.tau) && s.tau > 0,
                "tau must be a finite number > 0 (it keeps v above tau**2), got " + number(s.tau));
    }
    if (kind == Optimiser::FedProx)
        require(std::isfinite(s.mu) && s.mu >= 0, "mu must be a finite number >= 0, got " + number(s.mu));
    if (kind == Optimiser::FedAdam || kind == Optimiser::FedYogi)
        require(s.beta2 >= 0 && s.beta2 < 1, "beta2 must be in [0, 1), got " + number(s.beta2));
}

// The order matters: optimise reads state(0) and state(1) in this order, m before v.
std::vector<std::string> Strategy::state_names() const {
    switch (kind_) {
        case Optimiser::FedAvgM: return {"momentum"};
        case Optimiser::FedAdagrad:
        case Optimiser::FedAdam:
        case Optimiser::FedYogi: return {"m", "v"};
        case Optimiser::Scaffold: return {"control"};
        case Optimiser::FedAvg:
        case Optimiser::FedProx: break;
    }
    return {};
}

// All validation happens here, before any state changes. It covers counts, the model and
// stored-state layouts, scales, each participant's arrays unless results_checked is set, example
// totals and Scaffold's control changes.
void Strategy::check(const RoundInput& in) const {
    const std::size_t n = in.results.size();
    if (n == 0) throw Error("no participant's weights: a round needs at least one");
    if (in.examples.size() != n)
        throw Error(std::to_string(in.examples.size()) + " example counts for " +
                    plural(n, "participant") + "'s weights: give one count per participant");
    check_model(in.global.layouts);
    auto check_arrays = [&](const Weights& w, const std::string& what) {
        const std::string problem = weights_problem(in.global.layouts, w, what);
        if (!problem.empty()) throw Error(problem);
    };
    // An empty scales list is allowed; step then gives every participant a scale of 1.
    if (!in.scales.empty() && in.scales.size() != n)
        throw Error(std::to_string(in.scales.size()) + " scales for " + plural(n, "participant") +
                    "'s weights: give one per participant");
    for (double scale : in.scales)
        if (!(scale >= 0 && std::isfinite(scale)))
            throw Error("a participant's scale is " + number(scale) + "; scales are finite and >= 0");
    if (!in.results_checked)
        for (std::size_t p = 0; p < n; ++p) check_arrays(in.results[p], "the weights of " + in.participant(p));
    // The loop only looks for a non-float array. Example counts are checked once if one exists,
    // then the loop breaks.
    for (const ArrayLayout& layout : in.global.layouts) {
        if (is_float(layout.dtype)) continue;
        total_examples(in, "arrays that are not float (counters, integer buffers) are averaged "
                           "weighted by examples");
        break;
    }
    if (kind_ == Optimiser::Scaffold) {
        if (in.control_deltas.size() != n)
            throw Error("Scaffold needs each participant's control variate change: got " +
                        std::to_string(in.control_deltas.size()) + " for " +
                        plural(n, "participant"));
        if (!in.results_checked)
            for (std::size_t p = 0; p < n; ++p)
                check_arrays(in.control_deltas[p], "the control variate change of " + in.participant(p));
        // A total_participants of 0 means it was not given; optimise then divides by the count of
        // results instead.
        if (in.total_participants != 0 && in.total_participants < n)
            throw Error("Scaffold was told of " + std::to_string(in.total_participants) +
                        " participants in all, fewer than the " + std::to_string(n) +
                        " that sent results");
    } else if (!in.control_deltas.empty()) {
        throw Error("control variate changes are for Scaffold only");
    }
}

// Float16 arrays are refused. Every stored state array must name an existing weight array with the
// same dtype and shape.
void Strategy::check_model(const std::vector<ArrayLayout>& layouts) const {
    for (std::size_t a = 0; a < layouts.size(); ++a) {
        if (layouts[a].dtype == DType::Float16)
            throw Error("array " + std::to_string(a) + " of the weights is float16; the "
                        "strategies compute float32 and float64 arrays: convert the model");
    }
    for (const auto& [key, array] : state_.arrays) {
        const std::string where = "the optimiser's state " + key.first + "." + std::to_string(key.second);
        if (key.second >= layouts.size())
            throw Error(where + " is for array " + std::to_string(key.second) +
                        ", but the weights have " + plural(layouts.size(), "array") +
                        ": load the state of this model, or start a new strategy");
        const ArrayLayout& layout = layouts[key.second];
        if (layout.dtype != array.layout.dtype || layout.shape != array.layout.shape)
            throw Error(where + " was made for " + dtype_name(array.layout.dtype) + " " +
                        shape_text(array.layout.shape) + ", but array " + std::to_string(key.second) +
                        " of the weights is " + dtype_name(layout.dtype) + " " + shape_text(layout.shape) +
                        ": load the state of this model, or start a new strategy");
    }
}

// Returns the (name, array) state, creating it filled with initial when missing. created tells the
// caller which happened. Creating is refused once steps are counted, so an incomplete loaded state
// is not quietly zero-filled.
StateArray& Strategy::state_for(const std::string& name, std::size_t array, const ArrayLayout& layout,
                                double initial, bool& created) {
    created = !state_.arrays.contains({name, array});
    if (created && state_.steps > 0)
        throw Error("the optimiser's state has no " + name + "." + std::to_string(array) +
                    " after " + std::to_string(state_.steps) + " steps: load a complete state");
    auto it = state_.arrays.try_emplace({name, array}).first;
    if (created) {
        it->second.layout = layout;
        const std::size_t count = count_of(layout);
        it->second.bytes.resize(count * item_size(layout.dtype));
        with_float(layout.dtype, [&](auto tag) {
            using T = decltype(tag);
            std::fill_n(reinterpret_cast<T*>(it->second.bytes.data()), count, static_cast<T>(initial));
        });
    }
    return it->second;
}

// The lock is held for the whole step. Order matters: check first, then the rule's float update,
// the non-float mean, and finally the optimiser.
void Strategy::step(const RoundInput& in, std::span<const MutableArray> out) {
    std::lock_guard<std::mutex> lock(mutex_);
    check(in);
    const std::size_t n = in.results.size();
    const std::vector<double> scales = in.scales.empty() ? std::vector<double>(n, 1.0) : in.scales;
    rule_->aggregate(in, scales, out);
    mean_of_others(in, out);
    optimise(in.global, out, &in);
}

// Non-float arrays are averaged from others when they are given, and copied from global otherwise.
// Only the model and the example total are checked here.
void Strategy::apply(const Weights& global, std::span<const MutableArray> io, const RoundInput* others) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kind_ == Optimiser::Scaffold)
        throw Error("Scaffold cannot apply an update combined elsewhere: its step needs every "
                    "participant's control variate change");
    check_model(global.layouts);
    if (others) {
        total_examples(*others, "arrays that are not float (counters, integer buffers) are averaged "
                                "weighted by examples");
        mean_of_others(*others, io);
    } else {
        for (std::size_t a = 0; a < global.layouts.size(); ++a)
            if (!is_float(global.layouts[a].dtype))
                std::memcpy(io[a].data, global.data[a], io[a].count * item_size(global.layouts[a].dtype));
    }
    optimise(global, io, nullptr);
}

// State arrays are fetched or created for every float array before any kernel runs. steps is
// counted once after all of them.
void Strategy::optimise(const Weights& global, std::span<const MutableArray> out, const RoundInput* in) {
    std::vector<std::size_t> floats;
    for (std::size_t a = 0; a < global.layouts.size(); ++a)
        if (is_float(global.layouts[a].dtype)) floats.push_back(a);
    // The state changes only from here on, where no check is left: state arrays are made
    // (or refused when missing, with nothing made) before any is changed.
    const std::vector<std::string> names = state_names();
    std::vector<std::vector<StateArray*>> kept(floats.size());
    std::vector<bool> fresh(floats.size(), false);
    for (std::size_t k = 0; k < floats.size(); ++k) {
        for (const std::string& name : names) {
            bool created = false;
            // v starts at tau squared and every other state array at 0: tau 0.001 gives v = 1e-6.
            double initial = name == "v" ? settings_.tau * settings_.tau : 0.0;
            kept[k].push_back(&state_for(name, floats[k], global.layouts[floats[k]], initial, created));
            // Only FedAvgM reads fresh, and it keeps one state array, so fresh holds that array's
            // created flag.
            fresh[k] = created;
        }
    }

    const Hyperparameters& s = settings_;
    for (std::size_t k = 0; k < floats.size(); ++k) {
        const std::size_t a = floats[k];
        with_float(global.layouts[a].dtype, [&](auto tag) {
            using T = decltype(tag);
            std::span<T> io = span_of<T>(out[a]);
            std::span<const T> x = span_of<T>(global, a);
            // Views the i-th state array of this weight array as T, with the same element count as
            // the output.
            auto state = [&](std::size_t i) {
                return std::span<T>(reinterpret_cast<T*>(kept[k][i]->bytes.data()), io.size());
            };
            switch (kind_) {
                case Optimiser::FedAvg:
                case Optimiser::FedProx: kernels::apply_sgd(io, x, s.lr); break;
                case Optimiser::FedAvgM:
                    kernels::apply_momentum(io, x, state(0), s.lr, s.momentum, fresh[k]);
                    break;
                case Optimiser::FedAdagrad:
                    kernels::apply_adaptive(kernels::Adaptive::Adagrad, io, x, state(0), state(1),
                                            s.lr, s.beta1, s.beta2, s.tau);
                    break;
                case Optimiser::FedAdam:
                    kernels::apply_adaptive(kernels::Adaptive::Adam, io, x, state(0), state(1), s.lr,
                                            s.beta1, s.beta2, s.tau);
                    break;
                case Optimiser::FedYogi:
                    kernels::apply_adaptive(kernels::Adaptive::Yogi, io, x, state(0), state(1), s.lr,
                                            s.beta1, s.beta2, s.tau);
                    break;
                // in is non-null here, since apply refuses Scaffold. With N = 10, each
                // participant's change is added at a factor of 0.1.
                case Optimiser::Scaffold: {
                    kernels::apply_sgd(io, x, s.lr);
                    // c += (|S| / N) * mean_i dc_i = (1 / N) * sum_i dc_i
                    const std::size_t n = in->results.size();
                    const double total = static_cast<double>(
                        in->total_participants ? in->total_participants : n);
                    std::span<T> c = state(0);
                    for (std::size_t p = 0; p < n; ++p) {
                        std::span<const T> dc = span_of<T>(in->control_deltas[p], a);
                        kernels::add_scaled(c, dc, 1.0 / total);
                    }
                    break;
                }
            }
        });
    }

    // Once steps is above zero, state_for refuses to create missing state arrays.
    state_.steps += 1;
}

// The copy is taken under the lock, so it never shows a half-finished step.
State Strategy::state() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

// Names, dtypes and byte sizes are checked before the lock is taken and the state replaced. A
// float32 (3, 4) array must hold 48 bytes. Shapes against the model are checked at the next step
// or apply.
void Strategy::load_state(State state) {
    const std::vector<std::string> names = state_names();
    for (const auto& [key, array] : state.arrays) {
        if (std::find(names.begin(), names.end(), key.first) == names.end()) {
            std::string known;
            for (const std::string& name : names) known += (known.empty() ? "" : ", ") + name;
            throw Error("state array " + key.first + "." + std::to_string(key.second) +
                        " is not kept by this optimiser (it keeps " +
                        (known.empty() ? std::string("none") : known) + ")");
        }
        if (!is_float(array.layout.dtype))
            throw Error("state array " + key.first + "." + std::to_string(key.second) + " is " +
                        dtype_name(array.layout.dtype) + "; the state is float32 or float64");
        if (array.bytes.size() != count_of(array.layout) * item_size(array.layout.dtype))
            throw Error("state array " + key.first + "." + std::to_string(key.second) +
                        " holds " + std::to_string(array.bytes.size()) + " bytes for its shape " +
                        shape_text(array.layout.shape));
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = std::move(state);
}

// Each output array is zeroed first, so arrays without a stored control value, as before any
// Scaffold step, stay zero. Stored ones are copied in after their layout is checked.
void Strategy::control_variate(const std::vector<ArrayLayout>& like,
                               std::span<const MutableArray> out) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::size_t a = 0; a < like.size(); ++a) {
        std::memset(out[a].data, 0, out[a].count * item_size(out[a].dtype));
        auto it = state_.arrays.find({"control", a});
        if (it == state_.arrays.end()) continue;
        if (it->second.layout.dtype != like[a].dtype || it->second.layout.shape != like[a].shape)
            throw Error("the control variate of array " + std::to_string(a) + " is " +
                        dtype_name(it->second.layout.dtype) + " " + shape_text(it->second.layout.shape) +
                        ", but array " + std::to_string(a) + " of the weights is " +
                        dtype_name(like[a].dtype) + " " + shape_text(like[a].shape));
        std::memcpy(out[a].data, it->second.bytes.data(), it->second.bytes.size());
    }
}

}  // namespace tandril::fed
