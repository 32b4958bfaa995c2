// The server's state and its rounds: synchronous rounds (sampling, quorum, grace, deadline,
// failures dropped or fatal, late replies discarded) and FedBuff's buffered asynchronous
// versions, over a link (the network, or a simulation) and its clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "fed/codecs.hpp"
#include "fed/link.hpp"
#include "fed/policy.hpp"
#include "fed/strategy.hpp"

namespace tandril::fed::rounds {

using py::Ref;

// A request out to a participant.
struct Open {
    std::size_t peer;
    std::uint64_t phase;   // the phase that sent it: a reply to another phase's request is late
    std::uint64_t number;  // its round; in fit_async the version of the weights it carried
    double sent;
    std::optional<std::uint64_t> carries;  // the downlink's version of the weights it brought
};

// The downlink's side on the coordinator (compression.hpp): the reference, its last change,
// and which version each participant holds, as far as the coordinator knows.
struct Downlink {
    Ref reference;  // list of numpy arrays; null until weights first go out
    std::uint64_t version = 0;
    Ref change;  // list of 1-D uint8 numpy arrays: the change from `base` to `version`; null: none
    std::uint64_t base = 0;
    std::vector<std::optional<std::uint64_t>> holds;  // one per participant
    std::vector<double> scratch;                      // the change on its way (double: aligned for either dtype)
};

struct Core {
    std::unique_ptr<link::Link> link;
    Ref strategy_object;
    std::shared_ptr<Strategy> strategy;
    Ref config;         // None, a mapping, or a function of the round
    Ref participation;  // the tandril.fed.Participation given
    Ref privacy;        // None, or the tandril.fed.CentralDP that every round goes through
    // The update codecs of each direction (as given, and their settings), and the downlink's state.
    Ref uplink_object, downlink_object;
    std::optional<codecs::Codec> uplink, downlink;
    Downlink down;
    policy::Settings settings;
    policy::Sampler sampler;
    double wait = 30.0;
    std::int64_t seed = 0;
    std::uint64_t round = 0;
    std::vector<ArrayLayout> layouts;
    Ref weights;  // list of numpy arrays: the global weights, ours
    Ref spare;    // list of numpy arrays: where the next step writes
    Ref history;
    bool closed = false;

    // One entry per participant of the link.
    std::vector<std::uint64_t> busy;  // the ticket of its open request; 0: free
    std::vector<char> out;            // failed while rejoin is off: never asked again
    std::vector<char> back;           // admitted again since the last round began
    std::unordered_map<std::uint64_t, Open> open;
    std::uint64_t last_phase = 0;
};

// One synchronous round: the record for the history. Raises, leaving the weights of the
// last complete round, when the round fails. With privacy, a round that would exceed the
// budget is refused before anything is sent.
Ref run_round(Core& core, std::uint64_t round, bool evaluate);

// The number of participants that a private round expects: each connected participant's
// chance times their number for Poisson sampling, else the sample size. It divides the
// clipped sum, whoever replies.
double expected_participants(const policy::Settings& settings, std::size_t connected);

// The current weights evaluated on the free participants: the metrics' example-weighted
// means.
Ref run_evaluation(Core& core, std::uint64_t round);

struct AsyncOptions {
    std::uint64_t updates = 0;
    std::size_t buffer_size = 10;
    std::size_t concurrency = 0;  // 0: every participant
    Ref staleness;                // "sqrt", "constant", or a function of the staleness
    std::uint64_t max_staleness = UINT64_MAX;
};

// Forgets who holds what of the downlink (a state was loaded, or the codec failed): every
// participant gets the weights whole next time. `reference` (a list of arrays, or null: made
// from the weights when they next go out) becomes the reference, of version `version`.
void reset_downlink(Core& core, Ref reference, std::uint64_t version);

// FedBuff until `updates` updates are in; `after_version` gets each version's record.
void run_async(Core& core, const AsyncOptions& options, const std::function<void(Ref)>& after_version);

// The reply of one participant to one request, waited for without a time limit; its
// failure raises. For the exchanges of setting up (the initial weights).
plane::Arrival ask(Core& core, std::size_t peer, const format::Outgoing& request);

// New numpy arrays holding a copy of `w`.
Ref copy_weights(const Weights& w);

}  // namespace tandril::fed::rounds
