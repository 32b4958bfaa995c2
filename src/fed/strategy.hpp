// Aggregation rules and server optimisers: one round turns the global weights x and the
// participants' returned weights y_i into the next global weights. No Python here.
//
// A round: the rule combines the updates y_i - x of every float array into one update;
// the optimiser applies it to x. Arrays of other dtypes (counters, integer buffers) skip
// both: the next value is the participants' mean weighted by examples, rounded to the
// nearest integer (ties to even).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "fed/arrays.hpp"

namespace tandril::fed {

// A list of arrays that someone else owns: a model's weights, or a participant's.
struct Weights {
    std::vector<ArrayLayout> layouts;
    std::vector<const void*> data;
};

template <class T>
std::span<const T> span_of(const Weights& w, std::size_t a) {
    return {static_cast<const T*>(w.data[a]), count_of(w.layouts[a])};
}

// Where a float array of `w` first holds NaN or infinity ("array 1 of `what` holds nan at
// flat index 2"), or an empty string.
std::string non_finite_problem(const Weights& w, const std::string& what);

struct RoundInput {
    Weights global;
    std::vector<Weights> results;          // one per participant, in a fixed order
    std::vector<std::uint64_t> examples;   // one per participant
    std::vector<std::string> names;        // participants' names for errors; may be empty
    // The participants' numbers for errors, when the results are of some of them; empty:
    // result i is participant i's.
    std::vector<std::size_t> numbers;
    // Each result's weight in the rule (FedBuff's staleness weights); empty: all 1.
    std::vector<double> scales;
    // The caller has checked every result (and control variate change) with
    // weights_problem() already.
    bool results_checked = false;
    // Scaffold only: each participant's change of its control variate, and how many
    // participants there are in all (0: as many as sent results).
    std::vector<Weights> control_deltas;
    std::size_t total_participants = 0;

    // "participant 2" or "participant 2 (hostA:7001)".
    std::string participant(std::size_t i) const;
};

// Why `got` cannot enter a step of a model of `model`'s arrays (their count, dtypes and
// shapes, then NaN or infinity in a float array), naming them as `what`; "" when it can.
std::string weights_problem(const std::vector<ArrayLayout>& model, const Weights& got, const std::string& what);

class Rule {
public:
    virtual ~Rule() = default;
    // How the rule was made, as Python shows it: "TrimmedMean(beta=0.2)".
    virtual std::string repr() const = 0;
    // Writes the combined update of every float array a into out[a] (other arrays are left
    // alone), taking participant i's update as scales[i] * (y_i - x). The input is checked.
    virtual void aggregate(const RoundInput& in, std::span<const double> scales,
                           std::span<const MutableArray> out) const = 0;
};

// Weighted by example counts.
class Mean final : public Rule {
public:
    std::string repr() const override { return "Mean()"; }
    void aggregate(const RoundInput&, std::span<const double>,
                   std::span<const MutableArray>) const override;
    // Each participant's weight in the mean: scales[i] * its share of the examples. Reads
    // only the input's example counts and names; throws Error when the counts total 0.
    static std::vector<double> weights(const RoundInput& in, std::span<const double> scales);
};

class Median final : public Rule {
public:
    std::string repr() const override { return "Median()"; }
    void aggregate(const RoundInput&, std::span<const double>,
                   std::span<const MutableArray>) const override;
};

// Drops floor(beta * n) of the lowest and of the highest values of every coordinate.
class TrimmedMean final : public Rule {
public:
    explicit TrimmedMean(double beta);
    double beta() const { return beta_; }
    std::string repr() const override;
    void aggregate(const RoundInput&, std::span<const double>,
                   std::span<const MutableArray>) const override;

private:
    double beta_;
};

// Blanchard et al. 2017: the update with the smallest sum of squared distances to its
// n - f - 2 nearest others; with m > 1 the mean of the m best (Multi-Krum).
class Krum final : public Rule {
public:
    Krum(std::int64_t f, std::int64_t m);
    std::int64_t f() const { return f_; }
    std::int64_t m() const { return m_; }
    std::string repr() const override;
    void aggregate(const RoundInput&, std::span<const double>,
                   std::span<const MutableArray>) const override;
    // The participants that the scores pick, best first.
    std::vector<std::size_t> select(const RoundInput& in, std::span<const double> scales) const;

private:
    std::int64_t f_, m_;
};

// Scales each update whose L2 norm over all float arrays exceeds max_norm down to it, then
// lets `inner` combine them.
class NormBound final : public Rule {
public:
    NormBound(double max_norm, std::shared_ptr<const Rule> inner);
    double max_norm() const { return max_norm_; }
    const Rule& inner() const { return *inner_; }
    std::string repr() const override;
    void aggregate(const RoundInput&, std::span<const double>,
                   std::span<const MutableArray>) const override;

private:
    double max_norm_;
    std::shared_ptr<const Rule> inner_;
};

// FedProx is FedAvg on the server; its mu goes to the participants in the fit config.
enum class Optimiser { FedAvg, FedAvgM, FedAdagrad, FedAdam, FedYogi, FedProx, Scaffold };

struct Hyperparameters {
    double lr = 1.0;
    double momentum = 0.0;
    double beta1 = 0.0;
    double beta2 = 0.0;
    double tau = 0.0;
    double mu = 0.0;
};

// An array of optimiser state, shaped like one array of the model.
struct StateArray {
    ArrayLayout layout;
    std::vector<std::byte> bytes;
};

// "m.3": the state named m of the model's array 3.
using StateKey = std::pair<std::string, std::size_t>;

struct State {
    std::uint64_t steps = 0;
    std::map<StateKey, StateArray> arrays;
};

class Strategy {
public:
    Strategy(Optimiser kind, Hyperparameters settings, std::shared_ptr<const Rule> rule);

    Optimiser kind() const { return kind_; }
    const Hyperparameters& settings() const { return settings_; }
    const Rule& rule() const { return *rule_; }
    // The names of the state arrays this optimiser keeps per float array ("m", "v", ...).
    std::vector<std::string> state_names() const;

    // Checks the input (participants, signatures, finite values, example counts, the
    // rule's minimum) and writes the next global weights into `out`, arrays shaped and
    // typed like the global ones. Throws fed::Error naming what is wrong.
    void step(const RoundInput& in, std::span<const MutableArray> out);

    // The optimiser alone, for an update combined elsewhere (private aggregation, which the
    // optimiser then only post-processes; encoded updates decoded into their mean): `io`
    // holds the combined update of every float array of `global` and gets the next global
    // weights. The other arrays get the global values, or with `others` the mean of its
    // results' arrays weighted by examples, as step() gives them (its results need only
    // those arrays). Throws fed::Error for Scaffold, whose step needs the participants'
    // control variates, and for state that does not fit the model.
    void apply(const Weights& global, std::span<const MutableArray> io, const RoundInput* others = nullptr);

    // A copy, for checkpoints; and its replacement, checked against the optimiser's names.
    State state() const;
    void load_state(State state);

    // Scaffold: the server's control variate for the model `like`, zeros before the first
    // step (and for arrays that are not float32/float64).
    void control_variate(const std::vector<ArrayLayout>& like, std::span<const MutableArray> out) const;

private:
    void check(const RoundInput& in) const;
    void check_model(const std::vector<ArrayLayout>& layouts) const;
    // The optimiser's part of a step, under the lock: io[a] holds the combined update of each
    // float array and gets its next weights. `in`: Scaffold's control variate changes.
    void optimise(const Weights& global, std::span<const MutableArray> io, const RoundInput* in);
    StateArray& state_for(const std::string& name, std::size_t array, const ArrayLayout& layout,
                          double initial, bool& created);

    Optimiser kind_;
    Hyperparameters settings_;
    std::shared_ptr<const Rule> rule_;
    mutable std::mutex mutex_;  // one step at a time; state() sees no half-made step
    State state_;
};

}  // namespace tandril::fed
