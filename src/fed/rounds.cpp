// The rounds, on the link's clock. A phase sends one request to each sampled participant
// from the same buffers, then takes events one at a time (replies, failures, participants
// that come back) until its closing rule (policy::Phase) says it is done. Replies enter the
// step in participant order, so that the same replies give bit-identical weights whatever
// order they came in. A reply to a request of an earlier phase is late: it frees its
// participant and is discarded, except in fit_async, where every reply is an update of the
// version it was computed from.
#include "fed/rounds.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>

#include "core/errors.hpp"
#include "fed/bridge.hpp"
#include "fed/compression.hpp"
#include "fed/kernels.hpp"
#include "fed/privacy_module.hpp"

namespace tandril::fed::rounds {
namespace {

using namespace tandril::fed::bridge;

Ref glue(const char* name) { return py::import_from("tandril._fedtools", name); }

// The serial of the downlink's draws, which no request's is (those count from 0).
constexpr std::uint64_t kDownlinkSerial = ~std::uint64_t{0};

// ---- weights ----------------------------------------------------------------------------

struct HeldWeights {
    Held held;
    Weights weights;
    std::vector<PyObject*> owners;
};

void hold(PyObject* list, const char* what, HeldWeights& out) {
    out.weights = read_weights(list, what, out.held, &out.owners);
}

void writable(PyObject* list, std::deque<py::Buffer>& buffers, std::vector<MutableArray>& arrays,
              const std::vector<ArrayLayout>& layouts) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    for (Py_ssize_t a = 0; a < n; ++a) {
        const py::Buffer& b = buffers.emplace_back(PyList_GET_ITEM(list, a), PyBUF_WRITABLE);
        arrays.push_back({layouts[a].dtype, b.data(), static_cast<std::size_t>(b.size()) / item_size(layouts[a].dtype)});
    }
}

// ---- configs and metrics ----------------------------------------------------------------

// A copy of the user's config for this round, which the strategy and the engine add to.
Ref user_config(Core& core, std::uint64_t round) {
    const bool function = PyCallable_Check(core.config.get()) && !PyMapping_Check(core.config.get());
    Ref given = function ? py::call(core.config, {py::integer(static_cast<long long>(round)).get()}) : core.config;
    Ref copy = py::new_dict();
    if (given.get() != Py_None && PyDict_Update(copy.get(), given.get()) < 0) {
        if (!function) throw py::Error();
        PyErr_Clear();
        py::raise(PyExc_TypeError, "config(%llu) returned %R; it must return a dict of str to int, float, str or bool",
                  static_cast<unsigned long long>(round), given.get());
    }
    return copy;
}

std::vector<format::Scalar> config_values(Core& core, std::uint64_t round, bool for_fit) {
    Ref cfg = user_config(core, round);
    if (for_fit) cfg = py::call_method(core.strategy_object.get(), "fit_config", {cfg.get()});
    py::set_item(cfg.get(), py::str("round").get(), py::integer(static_cast<long long>(round)).get());
    return scalars_of(cfg.get(), "the config of round " + std::to_string(round));
}

// The example-weighted mean of each numeric metric, in the order names first appear; a
// plain mean when no participant reports an example.
Ref mean_metrics(const std::vector<const format::Message*>& replies) {
    std::vector<std::string> order;
    std::vector<std::pair<double, double>> sums;  // weighted sum, weight
    std::uint64_t total = 0;
    for (const format::Message* m : replies) total += m->examples;
    for (const format::Message* m : replies) {
        const double w = total ? static_cast<double>(m->examples) : 1.0;
        for (const format::Scalar& s : m->values) {
            double v;
            if (const auto* i = std::get_if<std::int64_t>(&s.value)) v = static_cast<double>(*i);
            else if (const auto* d = std::get_if<double>(&s.value)) v = *d;
            else if (const auto* b = std::get_if<bool>(&s.value)) v = *b ? 1.0 : 0.0;
            else continue;
            auto it = std::find(order.begin(), order.end(), s.key);
            std::size_t k = static_cast<std::size_t>(it - order.begin());
            if (it == order.end()) {
                order.push_back(s.key);
                sums.push_back({0, 0});
            }
            sums[k].first += w * v;
            sums[k].second += w;
        }
    }
    Ref out = py::new_dict();
    for (std::size_t k = 0; k < order.size(); ++k) {
        const double value = sums[k].second > 0 ? sums[k].first / sums[k].second : 0.0;
        py::set_item(out.get(), py::str(order[k]).get(), Ref::steal(PyFloat_FromDouble(value)).get());
    }
    return out;
}

// ---- who takes part ---------------------------------------------------------------------

void track(Core& core) {
    const std::size_t n = core.link->size();
    core.busy.resize(n, 0);
    core.out.resize(n, 0);
    core.back.resize(n, 0);
    core.down.holds.resize(n);
}

bool eligible(const Core& core, std::size_t i) { return core.link->connected(i) && !core.out[i]; }

std::size_t eligible_count(const Core& core) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < core.link->size(); ++i) n += eligible(core, i);
    return n;
}

std::vector<std::size_t> free_participants(const Core& core) {
    std::vector<std::size_t> free;
    for (std::size_t i = 0; i < core.link->size(); ++i)
        if (eligible(core, i) && core.busy[i] == 0) free.push_back(i);
    return free;
}

std::vector<std::string> drain_back(Core& core) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < core.back.size(); ++i) {
        if (!core.back[i]) continue;
        core.back[i] = 0;
        names.push_back(core.link->name(i));
    }
    return names;
}

std::string labels(const Core& core, const std::vector<std::size_t>& who) {
    std::string text;
    for (std::size_t i : who) text += (text.empty() ? "" : ", ") + core.link->label(i);
    return text.empty() ? "none" : text;
}

// What an event means for the phase being run.
struct Answer {
    bool ours = false;  // an answer to one of the phase's requests
    bool ok = false;    // a reply (else a failure)
    std::size_t peer = 0;
    std::uint64_t ticket = 0;
    Open request{};
    plane::Arrival arrival;
    Ref error;
};

Answer take(Core& core, link::Event event, std::uint64_t phase) {
    track(core);
    Answer a;
    if (event.kind == link::Event::Kind::Joined) {
        if (event.again) core.back[event.peer] = 1;
        core.down.holds[event.peer].reset();
        return a;
    }
    auto it = core.open.find(event.ticket);
    if (it == core.open.end()) return a;
    const Open request = it->second;
    core.open.erase(it);
    if (core.busy[request.peer] == event.ticket) core.busy[request.peer] = 0;
    const bool failed = event.kind == link::Event::Kind::Failure;
    // A reply says that the participant holds the weights its request brought; after a
    // failure nobody knows.
    if (request.carries && !failed) core.down.holds[request.peer] = request.carries;
    if (failed && !core.settings.rejoin) core.out[request.peer] = 1;
    if (request.phase != phase) return a;
    a.ours = true;
    a.ok = !failed;
    a.peer = request.peer;
    a.ticket = event.ticket;
    a.request = request;
    a.arrival = std::move(event.arrival);
    a.error = std::move(event.error);
    return a;
}

bool private_round(const Core& core) { return core.privacy && core.privacy.get() != Py_None; }

bool participant_clips(const Core& core) { return private_round(core) && central::participant_clips(core.privacy.get()); }

// The name under which participants report the epsilon of their own record-level privacy.
std::string record_epsilon_metric() {
    Ref name = py::import_from("tandril._accounting", "DP_EPSILON_METRIC");
    return PyUnicode_AsUTF8(name.get());
}

// A participant's reported record-level epsilon: false when it reports none; raises
// ValueError naming it for a value that is no number >= 0.
bool record_epsilon_of(const Core& core, std::size_t peer, const format::Message& m, const std::string& metric,
                       double& epsilon) {
    for (const format::Scalar& s : m.values) {
        if (s.key != metric) continue;
        if (const auto* i = std::get_if<std::int64_t>(&s.value)) epsilon = static_cast<double>(*i);
        else if (const auto* d = std::get_if<double>(&s.value)) epsilon = *d;
        else epsilon = std::nan("");
        if (!(epsilon >= 0))
            py::raise(PyExc_ValueError,
                      "%s reports %s = %s in its fit metrics; a record-level epsilon is a number >= 0 (inf for no "
                      "guarantee)", core.link->label(peer).c_str(), metric.c_str(),
                      std::holds_alternative<std::string>(s.value) ? ("'" + std::get<std::string>(s.value) + "'").c_str()
                      : std::holds_alternative<bool>(s.value) ? "a bool" : float_text(epsilon).c_str());
        return true;
    }
    return false;
}

// A fit reply's encoded updates (with an uplink codec), checked against the model: one per
// float array, in order, beside the other arrays whole.
std::vector<codecs::Checked> encoded_updates(const Core& core, const std::string& who, const plane::Arrival& arrival) {
    std::vector<ArrayLayout> others;
    std::vector<std::size_t> floats;
    for (std::size_t a = 0; a < core.layouts.size(); ++a) {
        if (is_float(core.layouts[a].dtype)) floats.push_back(a);
        else others.push_back(core.layouts[a]);
    }
    const std::string problem =
        signature_mismatch(others, arrival.arrays(format::Group::Weights).layouts, "the arrays that are not float of " + who);
    if (!problem.empty()) py::raise(PyExc_ValueError, "%s", problem.c_str());
    std::vector<const format::ArrayEntry*> encoded;
    for (const format::ArrayEntry& e : arrival.message.arrays)
        if (e.group == format::Group::Update) encoded.push_back(&e);
    if (encoded.size() != floats.size())
        py::raise(PyExc_ValueError,
                  "%s sent %zu encoded updates for a model of %zu float arrays: run the same tandril version on the "
                  "server and every participant", who.c_str(), encoded.size(), floats.size());
    std::vector<codecs::Checked> updates;
    without_gil([&] {
        for (std::size_t k = 0; k < floats.size(); ++k)
            updates.push_back(compression::check_update(
                *core.uplink, {arrival.bytes() + encoded[k]->offset, static_cast<std::size_t>(encoded[k]->length)},
                core.layouts[floats[k]], "the update of array " + std::to_string(floats[k]) + " from " + who));
    });
    return updates;
}

// Raises ValueError naming the participant when its fit reply cannot enter a step; returns
// its encoded updates, checked (with an uplink codec).
std::vector<codecs::Checked> check_fit_reply(Core& core, std::size_t peer, const plane::Arrival& arrival) {
    const std::string who = core.link->label(peer);
    std::vector<codecs::Checked> updates;
    std::string problem;
    if (core.uplink) updates = encoded_updates(core, who, arrival);
    else problem = weights_problem(core.layouts, arrival.arrays(format::Group::Weights), "the weights of " + who);
    if (problem.empty() && core.strategy->kind() == Optimiser::Scaffold)
        problem = weights_problem(core.layouts, arrival.arrays(format::Group::Control),
                                  "the control variate change of " + who);
    if (!problem.empty()) py::raise(PyExc_ValueError, "%s", problem.c_str());
    const bool reports_clip = std::any_of(arrival.message.fields.begin(), arrival.message.fields.end(),
                                          [](const format::Scalar& f) { return f.key == format::kUnclippedField; });
    if (reports_clip != participant_clips(core))
        py::raise(PyExc_ValueError,
                  reports_clip ? "%s says whether it clipped its update, though it was not asked to clip"
                               : "%s did not clip its update, though the request asked it to (clip_on='participant'): "
                                 "run the same tandril version on the server and every participant",
                  who.c_str());
    double epsilon = 0;
    record_epsilon_of(core, peer, arrival.message, record_epsilon_metric(), epsilon);
    return updates;
}

bool anyone_busy(const Core& core) {
    return std::any_of(core.busy.begin(), core.busy.end(), [](std::uint64_t t) { return t != 0; });
}

[[noreturn]] void raise_too_few(const Core& core, std::size_t needed, const std::string& what) {
    std::vector<std::size_t> free = free_participants(core), occupied, lost, out;
    for (std::size_t i = 0; i < core.link->size(); ++i) {
        if (core.out[i]) out.push_back(i);
        else if (!core.link->connected(i)) lost.push_back(i);
        else if (core.busy[i]) occupied.push_back(i);
    }
    py::raise(PyExc_TimeoutError,
              "%s needs %zu free participants, and %zu %s free within the wait of %s s (%s); busy with an earlier "
              "request: %s; connection lost: %s; left out after failing: %s. Give the server more time with wait=, or "
              "ask for fewer with Participation(min_participants=...)",
              what.c_str(), needed, free.size(), free.size() == 1 ? "was" : "were", float_text(core.wait).c_str(),
              labels(core, free).c_str(), labels(core, occupied).c_str(), labels(core, lost).c_str(),
              labels(core, out).c_str());
}

// Waits (up to the server's wait) until `needed` participants are free; replies that come
// meanwhile are late and discarded. Returns the free ones.
std::vector<std::size_t> wait_for_free(Core& core, std::size_t needed, const std::string& what,
                                       plane::Traffic& traffic) {
    const double until = core.link->now() + core.wait;
    while (true) {
        while (std::optional<link::Event> e = core.link->next(core.link->now(), traffic)) take(core, std::move(*e), 0);
        std::vector<std::size_t> free = free_participants(core);
        if (free.size() >= needed) return free;
        if ((!anyone_busy(core) && !core.link->admitting()) || core.link->now() >= until)
            raise_too_few(core, needed, what);
        if (std::optional<link::Event> e = core.link->next(until, traffic)) take(core, std::move(*e), 0);
    }
}

std::vector<std::size_t> sample(Core& core, const std::string& what, plane::Traffic& traffic) {
    const std::vector<std::size_t> free = wait_for_free(core, core.settings.min_participants, what, traffic);
    if (core.settings.sampling == policy::Sampling::Poisson) return core.sampler.poisson(free, core.settings.fraction);
    return core.sampler.choose(free, policy::sample_size(core.settings, eligible_count(core)));
}

// ---- requests ---------------------------------------------------------------------------

// The reference at the current version (core.round): made from the weights the first time,
// then moved by the change since the version that last went out, which is encoded once for
// every participant that holds that version. When the codec cannot carry the change, the
// downlink starts over (the weights go whole) and the error is raised.
void prepare_downlink(Core& core) {
    Downlink& d = core.down;
    if (d.reference && d.version == core.round) return;
    HeldWeights x;
    hold(core.weights.get(), "weights", x);
    if (!d.reference) {
        reset_downlink(core, copy_weights(x.weights), core.round);
        return;
    }
    const codecs::Codec encoder = compression::downlink_encoder(*core.downlink);
    std::deque<py::Buffer> buffers;
    std::vector<MutableArray> reference;
    writable(d.reference.get(), buffers, reference, core.layouts);
    Ref change = py::new_list();
    std::vector<std::span<std::uint8_t>> out(core.layouts.size());
    std::size_t largest = 0;
    for (std::size_t a = 0; a < core.layouts.size(); ++a) {
        const DType dtype = core.layouts[a].dtype;
        if (!is_float(dtype)) continue;
        const std::uint64_t size = checked([&] { return encoder.encoded_size(dtype, reference[a].count); });
        Ref bytes = new_array({DType::UInt8, {static_cast<std::int64_t>(size)}});
        py::append(change.get(), bytes.get());
        out[a] = {static_cast<std::uint8_t*>(buffers.emplace_back(bytes.get(), PyBUF_WRITABLE).data()), size};
        largest = std::max(largest, reference[a].count * item_size(dtype));
    }
    d.scratch.resize((largest + sizeof(double) - 1) / sizeof(double));
    const std::uint64_t seed = compression::round_seed(core.seed, core.round, kDownlinkSerial);
    try {
        without_gil([&] {
            for (std::size_t a = 0; a < core.layouts.size(); ++a) {
                const DType dtype = core.layouts[a].dtype;
                const std::size_t count = reference[a].count;
                if (!is_float(dtype)) {
                    std::memcpy(reference[a].data, x.weights.data[a], count * item_size(dtype));
                    continue;
                }
                compression::advance(encoder, {dtype, x.weights.data[a], count}, reference[a],
                                     {dtype, d.scratch.data(), count}, seed, a, out[a]);
            }
        });
    } catch (const py::Error&) {
        py::Pending pending;
        reset_downlink(core, Ref(), core.round);
        pending.restore();
        throw;
    }
    d.change = change;
    d.base = d.version;
    d.version = core.round;
}

// One message and the participants it goes to.
struct Batch {
    std::vector<std::size_t> to;
    format::Outgoing message;
    std::vector<PyObject*> owners;
    std::optional<std::uint64_t> carries;  // the downlink's version of the weights it brings
};

// The requests that bring the current weights to some participants, by message, and what
// their arrays view.
struct Requests {
    std::vector<Batch> batches;
    HeldWeights weights, change, control;
    Ref control_list;
};

// Requests of `kind` for round `round` to `to`: the config, the fields of privacy and the
// codecs, Scaffold's control variate, and the weights: themselves, or with a downlink codec
// what each participant needs of the reference (nothing, the change, or the whole), one
// message for each of those. `serial` tells apart the requests of one round in fit_async.
void make_requests(Core& core, format::Kind kind, std::uint64_t round, const std::vector<std::size_t>& to,
                   std::uint64_t serial, Requests& r) {
    const bool fit = kind == format::Kind::FitRequest;
    format::Outgoing common;
    common.kind = kind;
    common.round = round;
    common.values = config_values(core, round, fit);
    if (fit && participant_clips(core))
        common.fields.push_back({format::kClipField, central::mechanism(core.privacy.get())->state().clip});
    if (fit && core.uplink)
        compression::add_codec_fields(common.fields, compression::Direction::Uplink, *core.uplink,
                                      compression::round_seed(core.seed, round, serial));
    if (fit && core.strategy->kind() == Optimiser::Scaffold) {
        r.control_list = py::call_method(core.strategy_object.get(), "control_variate", {core.weights.get()});
        hold(r.control_list.get(), "control variate", r.control);
    }
    // Each batch's arrays: `weights` (those of the arrays in `which`), the control variate,
    // then `updates`.
    auto add_batch = [&](std::vector<std::size_t> who, format::Outgoing message, const HeldWeights* weights,
                         bool (*which)(DType), const HeldWeights* updates, std::optional<std::uint64_t> carries) {
        if (who.empty()) return;
        Batch b{std::move(who), std::move(message), {}, carries};
        auto add = [&](format::Group group, const HeldWeights& w, bool (*pick)(DType)) {
            for (std::size_t a = 0; a < w.weights.layouts.size(); ++a) {
                if (pick && !pick(w.weights.layouts[a].dtype)) continue;
                b.message.arrays.push_back({group, w.weights.layouts[a], w.weights.data[a]});
                b.owners.push_back(w.owners[a]);
            }
        };
        if (weights) add(format::Group::Weights, *weights, which);
        add(format::Group::Control, r.control, nullptr);
        if (updates) add(format::Group::Update, *updates, nullptr);
        r.batches.push_back(std::move(b));
    };
    if (!core.downlink) {
        hold(core.weights.get(), "weights", r.weights);
        add_batch(to, std::move(common), &r.weights, nullptr, nullptr, std::nullopt);
        return;
    }
    prepare_downlink(core);
    const Downlink& d = core.down;
    hold(d.reference.get(), "the downlink's reference", r.weights);
    if (d.change) hold(d.change.get(), "the downlink's change", r.change);
    std::vector<std::size_t> holding, changing, whole;
    for (std::size_t p : to) {
        const std::optional<std::uint64_t>& held = core.down.holds[p];
        if (held == d.version) holding.push_back(p);
        else if (d.change && held == d.base) changing.push_back(p);
        else whole.push_back(p);
    }
    common.fields.push_back({format::kVersionField, static_cast<std::int64_t>(d.version)});
    format::Outgoing whole_message = common;
    auto based = [&](std::uint64_t base) {
        format::Outgoing m = common;
        m.fields.push_back({format::kBaseField, static_cast<std::int64_t>(base)});
        return m;
    };
    // Small messages first: a large one goes out only when every participant has read it.
    add_batch(std::move(holding), based(d.version), nullptr, nullptr, nullptr, d.version);
    format::Outgoing change_message = based(d.base);
    compression::add_codec_fields(change_message.fields, compression::Direction::Downlink, *core.downlink);
    add_batch(std::move(changing), std::move(change_message), &r.weights, [](DType t) { return !is_float(t); },
              &r.change, d.version);
    add_batch(std::move(whole), std::move(whole_message), &r.weights, nullptr, nullptr, d.version);
}

// Sends every batch of `r` and opens its requests under `phase` (`number`: see Open);
// returns each participant's ticket.
std::unordered_map<std::size_t, std::uint64_t> send_requests(Core& core, const Requests& r, std::uint64_t phase,
                                                             std::uint64_t number, plane::Traffic& traffic) {
    std::unordered_map<std::size_t, std::uint64_t> tickets;
    const double now = core.link->now();
    for (const Batch& b : r.batches) {
        const std::vector<std::uint64_t> sent = core.link->send(b.to, b.message, b.owners, traffic);
        for (std::size_t k = 0; k < b.to.size(); ++k) {
            core.open[sent[k]] = {b.to[k], phase, number, now, b.carries};
            core.busy[b.to[k]] = sent[k];
            // What it holds is unknown until it answers.
            if (b.carries) core.down.holds[b.to[k]].reset();
            tickets[b.to[k]] = sent[k];
        }
    }
    return tickets;
}

// ---- a phase ----------------------------------------------------------------------------

struct Gathered {
    std::vector<std::size_t> replied;  // ascending
    std::vector<plane::Arrival> arrivals;
    std::vector<std::vector<codecs::Checked>> updates;  // each arrival's encoded updates (uplink)
    std::vector<double> durations;
    std::vector<std::size_t> failed, late;

    std::vector<const format::Message*> messages() const {
        std::vector<const format::Message*> m;
        for (const plane::Arrival& a : arrivals) m.push_back(&a.message);
        return m;
    }
};

[[noreturn]] void fail_short(const Core& core, const policy::Phase& state, const std::vector<std::size_t>& to,
                             const std::vector<std::optional<plane::Arrival>>& got, const std::vector<char>& failed,
                             const Ref& last_failure, const std::string& what) {
    std::vector<std::size_t> waiting, failures;
    for (std::size_t k = 0; k < to.size(); ++k) {
        if (failed[k]) failures.push_back(to[k]);
        else if (!got[k]) waiting.push_back(to[k]);
    }
    if (state.replies() + state.waiting() < state.quorum()) {
        // Failures left too few to meet the quorum: the last one is the error, with why.
        py::Handling handling(last_failure.get());
        py::raise(reinterpret_cast<PyObject*>(Py_TYPE(last_failure.get())),
                  "%S; %s cannot reach its quorum of %zu of %zu sampled participants (failed: %s)",
                  last_failure.get(), what.c_str(), state.quorum(), state.sampled(), labels(core, failures).c_str());
    }
    py::raise(PyExc_TimeoutError,
              "%s: %zu of %zu sampled participants replied within the deadline of %s s, fewer than the quorum of %zu; "
              "no reply from %s",
              what.c_str(), state.replies(), state.sampled(), float_text(state.deadline()).c_str(), state.quorum(),
              labels(core, waiting).c_str());
}

// Sends the requests to `to` and takes the answers until the phase closes.
Gathered gather(Core& core, const std::vector<std::size_t>& to, const Requests& requests, const std::string& what,
                plane::Traffic& traffic) {
    const format::Outgoing& request = requests.batches.front().message;
    const bool fit = request.kind == format::Kind::FitRequest;
    const std::uint64_t phase = ++core.last_phase;
    const double start = core.link->now();
    send_requests(core, requests, phase, request.round, traffic);
    std::unordered_map<std::size_t, std::size_t> position;
    for (std::size_t k = 0; k < to.size(); ++k) position[to[k]] = k;
    policy::Phase state(to.size(), policy::quorum_of(core.settings, to.size()), core.settings.grace,
                        core.settings.deadline, start);
    std::vector<std::optional<plane::Arrival>> got(to.size());
    std::vector<std::vector<codecs::Checked>> updates(to.size());
    std::vector<double> took(to.size(), 0.0);
    std::vector<char> failed(to.size(), 0);
    Ref last_failure;
    while (true) {
        const policy::Phase::State now = state.state(core.link->now());
        if (now == policy::Phase::State::Closed) break;
        if (now == policy::Phase::State::Short) fail_short(core, state, to, got, failed, last_failure, what);
        std::optional<link::Event> event = core.link->next(state.wakeup(), traffic);
        if (!event) continue;
        Answer a = take(core, std::move(*event), phase);
        if (!a.ours) continue;
        const std::size_t k = position.at(a.peer);
        if (a.ok && fit) {
            try {
                updates[k] = check_fit_reply(core, a.peer, a.arrival);
            } catch (const py::Error&) {
                a.ok = false;
                a.error = py::take_exception();
            }
        }
        if (a.ok) {
            took[k] = core.link->now() - start;
            got[k] = std::move(a.arrival);
            state.replied(core.link->now());
            continue;
        }
        if (!core.settings.drop) link::raise_again(a.error);
        failed[k] = 1;
        state.failed();
        last_failure = a.error;
        if (core.settings.rejoin && core.link->connected(a.peer)) core.back[a.peer] = 1;
    }
    Gathered g;
    for (std::size_t k = 0; k < to.size(); ++k) {
        if (got[k]) {
            g.replied.push_back(to[k]);
            g.arrivals.push_back(std::move(*got[k]));
            g.updates.push_back(std::move(updates[k]));
            g.durations.push_back(took[k]);
        } else {
            (failed[k] ? g.failed : g.late).push_back(to[k]);
        }
    }
    return g;
}

// ---- the step ---------------------------------------------------------------------------

// Replies that enter a step, in participant order.
struct Replies {
    std::vector<std::size_t> peers;
    std::vector<const plane::Arrival*> arrivals;
    std::vector<const std::vector<codecs::Checked>*> updates;  // their encoded updates (uplink)
    std::vector<double> scales;                                // empty: all 1

    void add(std::size_t peer, const plane::Arrival& arrival, const std::vector<codecs::Checked>& encoded) {
        peers.push_back(peer);
        arrivals.push_back(&arrival);
        updates.push_back(&encoded);
    }
};

Replies replies_of(const Gathered& g) {
    Replies r;
    for (std::size_t k = 0; k < g.replied.size(); ++k) r.add(g.replied[k], g.arrivals[k], g.updates[k]);
    return r;
}

// The step's input: `x` and the replies, scaled by their scales. With an uplink codec the
// replies carry only the arrays that are not float whole: the results point at those and
// at nothing for the float arrays, which the caller fills in (rebuild()) or decodes into the
// aggregate itself.
RoundInput step_input(const Core& core, const Weights& x, const Replies& replies) {
    const bool scaffold = core.strategy->kind() == Optimiser::Scaffold;
    RoundInput in;
    in.global = x;
    for (std::size_t k = 0; k < replies.peers.size(); ++k) {
        const plane::Arrival& reply = *replies.arrivals[k];
        Weights sent = reply.arrays(format::Group::Weights);
        if (core.uplink) {
            Weights all{core.layouts, std::vector<const void*>(core.layouts.size(), nullptr)};
            for (std::size_t a = 0, w = 0; a < core.layouts.size(); ++a)
                if (!is_float(core.layouts[a].dtype)) all.data[a] = sent.data[w++];
            sent = std::move(all);
        }
        in.results.push_back(std::move(sent));
        if (scaffold) in.control_deltas.push_back(reply.arrays(format::Group::Control));
        in.examples.push_back(reply.message.examples);
        in.names.push_back(core.link->name(replies.peers[k]));
        in.numbers.push_back(replies.peers[k]);
    }
    in.scales = replies.scales;
    in.results_checked = true;
    in.total_participants = core.link->size();
    return in;
}

// With an uplink codec: each participant's weights, x plus its decoded update, made into
// arrays of `made` and put into the input's results. The strategy checks them again: a sum
// may overflow where neither part did.
void rebuild(const Core& core, const Replies& replies, RoundInput& in, std::deque<OutArrays>& made) {
    std::vector<std::size_t> floats;
    std::vector<ArrayLayout> layouts;
    for (std::size_t a = 0; a < core.layouts.size(); ++a)
        if (is_float(core.layouts[a].dtype)) {
            floats.push_back(a);
            layouts.push_back(core.layouts[a]);
        }
    for (std::size_t k = 0; k < in.results.size(); ++k) {
        OutArrays& out = made.emplace_back();
        new_arrays(layouts, out);
        for (std::size_t f = 0; f < floats.size(); ++f) in.results[k].data[floats[f]] = out.arrays[f].data;
    }
    without_gil([&] {
        for (std::size_t k = 0; k < in.results.size(); ++k) {
            const std::vector<codecs::Checked>& updates = *replies.updates[k];
            for (std::size_t f = 0; f < floats.size(); ++f) {
                const std::size_t a = floats[f];
                compression::rebuild(*core.uplink, updates[f], {core.layouts[a].dtype, in.global.data[a], made[k].arrays[f].count},
                                     made[k].arrays[f]);
            }
        }
    });
    in.results_checked = false;
}

void step_into(Core& core, const RoundInput& in, PyObject* out_weights) {
    std::deque<py::Buffer> buffers;
    std::vector<MutableArray> out;
    writable(out_weights, buffers, out, core.layouts);
    without_gil([&] { core.strategy->step(in, out); });
}

// Whether the encoded updates go straight into the aggregate: the rule is a weighted mean
// and the optimiser needs nothing but the mean (privacy clips each update first, SCAFFOLD
// needs its control variates).
bool accumulates(const Core& core) {
    return core.uplink && !private_round(core) && core.strategy->kind() != Optimiser::Scaffold &&
           dynamic_cast<const Mean*>(&core.strategy->rule());
}

// The step from the replies into `out_weights`: with encoded updates that the rule takes as
// a mean, each one decoded and added into the mean, weighted as Mean() weights it, then the
// optimiser; else the strategy's step on the participants' weights.
void combined_step(Core& core, const Weights& x, const Replies& replies, PyObject* out_weights) {
    RoundInput in = step_input(core, x, replies);
    if (!accumulates(core)) {
        std::deque<OutArrays> made;
        if (core.uplink) rebuild(core, replies, in, made);
        step_into(core, in, out_weights);
        return;
    }
    std::deque<py::Buffer> buffers;
    std::vector<MutableArray> out;
    writable(out_weights, buffers, out, core.layouts);
    without_gil([&] {
        const std::vector<double> scales = in.scales.empty() ? std::vector<double>(in.results.size(), 1.0) : in.scales;
        const std::vector<double> weights = Mean::weights(in, scales);
        std::vector<codecs::Checked> updates(replies.updates.size());
        for (std::size_t a = 0, f = 0; a < core.layouts.size(); ++a) {
            if (!is_float(core.layouts[a].dtype)) continue;
            for (std::size_t k = 0; k < updates.size(); ++k) updates[k] = (*replies.updates[k])[f];
            compression::accumulate(*core.uplink, updates, weights, out[a]);
            ++f;
        }
        core.strategy->apply(x, out, &in);
    });
}

// ---- records ----------------------------------------------------------------------------

// Who took part in a round or version, for its record.
struct Tally {
    std::vector<std::string> sampled, replied, late, failed, rejoined;
    std::vector<double> durations;
    std::vector<std::uint64_t> staleness;

    void names(const Core& core, const std::vector<std::size_t>& who, std::vector<std::string>& into) {
        for (std::size_t i : who) into.push_back(core.link->name(i));
    }
};

Ref names_tuple(const std::vector<std::string>& names) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    for (std::size_t i = 0; i < names.size(); ++i) PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(i), py::str(names[i]).release());
    return t;
}

// The largest record-level epsilon that the replies report (checked already), or None.
Ref largest_record_epsilon(const Core& core, const std::vector<std::size_t>& peers,
                           const std::vector<const format::Message*>& replies) {
    const std::string metric = record_epsilon_metric();
    std::optional<double> largest;
    for (std::size_t k = 0; k < replies.size(); ++k) {
        double epsilon = 0;
        if (record_epsilon_of(core, peers[k], *replies[k], metric, epsilon)) largest = std::max(largest.value_or(0.0), epsilon);
    }
    return largest ? Ref::steal(PyFloat_FromDouble(*largest)) : py::none();
}

// After each round of the records: the privacy spent so far and the largest record-level
// epsilon reported in it (None when unknown).
struct Privacy {
    Ref epsilon = py::none();
    Ref record_epsilon = py::none();
};

Ref record(std::uint64_t round, double seconds, std::size_t participants, std::uint64_t examples, const Ref& train,
           const Ref& evaluation, const plane::Traffic& traffic, const Tally& tally, const Privacy& privacy) {
    Ref staleness = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(tally.staleness.size())));
    for (std::size_t i = 0; i < tally.staleness.size(); ++i)
        PyTuple_SET_ITEM(staleness.get(), static_cast<Py_ssize_t>(i), PyLong_FromUnsignedLongLong(tally.staleness[i]));
    const double longest = tally.durations.empty() ? 0.0 : *std::max_element(tally.durations.begin(), tally.durations.end());
    auto number = [](double v) { return Ref::steal(PyFloat_FromDouble(v)); };
    return py::call(glue("RoundRecord"), {},
                    {{"round", Ref::steal(PyLong_FromUnsignedLongLong(round)).get()},
                     {"seconds", number(seconds).get()},
                     {"participants", py::integer(static_cast<long long>(participants)).get()},
                     {"examples", Ref::steal(PyLong_FromUnsignedLongLong(examples)).get()},
                     {"train", train.get()},
                     {"evaluation", evaluation.get()},
                     {"bytes_sent", Ref::steal(PyLong_FromUnsignedLongLong(traffic.sent)).get()},
                     {"bytes_received", Ref::steal(PyLong_FromUnsignedLongLong(traffic.received)).get()},
                     {"sampled", names_tuple(tally.sampled).get()},
                     {"replied", names_tuple(tally.replied).get()},
                     {"late", names_tuple(tally.late).get()},
                     {"failed", names_tuple(tally.failed).get()},
                     {"rejoined", names_tuple(tally.rejoined).get()},
                     {"fit_p50", number(policy::median(tally.durations)).get()},
                     {"fit_max", number(longest).get()},
                     {"staleness", staleness.get()},
                     {"epsilon", privacy.epsilon.get()},
                     {"record_epsilon", privacy.record_epsilon.get()}});
}

Ref evaluation_phase(Core& core, std::uint64_t round, const std::string& what, plane::Traffic& traffic) {
    const std::vector<std::size_t> to = wait_for_free(core, core.settings.min_participants, what, traffic);
    Requests request;
    make_requests(core, format::Kind::EvaluateRequest, round, to, 0, request);
    Gathered g = gather(core, to, request, what, traffic);
    return mean_metrics(g.messages());
}

// ---- FedBuff ----------------------------------------------------------------------------

// An update in the buffer.
struct Update {
    std::size_t peer;
    std::uint64_t ticket;
    plane::Arrival arrival;
    std::vector<codecs::Checked> updates;  // its encoded updates (uplink), in the arrival
    Ref lent;  // the reply buffer it lies in, given back to the link after the step
    std::uint64_t staleness;
    double weight;
    double took;
};

double staleness_weight(const AsyncOptions& options, std::uint64_t staleness) {
    PyObject* rule = options.staleness.get();
    if (PyUnicode_Check(rule))
        return std::string(PyUnicode_AsUTF8(rule)) == "sqrt" ? policy::sqrt_staleness(staleness) : 1.0;
    Ref s = Ref::steal(PyLong_FromUnsignedLongLong(staleness));
    Ref got = py::call(options.staleness, {s.get()});
    const double w = float_argument(got.get(), "the staleness weight");
    if (!(w >= 0 && std::isfinite(w)))
        py::raise(PyExc_ValueError, "staleness(%llu) returned %R; a weight is a finite number >= 0",
                  static_cast<unsigned long long>(staleness), got.get());
    return w;
}

// y += x_now - x_sent over the float arrays, in the reply's own memory: the update y - x_sent
// moved onto the current weights, so that the rule, which takes y - x_now, sees it as it
// was computed.
void rebase(Core& core, Update& u, PyObject* now_weights, PyObject* sent_weights) {
    Ref payload = u.arrival.payload;
    Py_buffer probe;
    if (PyObject_GetBuffer(payload.get(), &probe, PyBUF_WRITABLE) == 0) {
        PyBuffer_Release(&probe);
    } else {
        PyErr_Clear();
        payload = Ref::steal(PyByteArray_FromObject(payload.get()));
        u.arrival = plane::parse_reply(core.link->peers(), u.peer, payload, format::Kind::FitReply, "fit");
    }
    py::Buffer reply(payload.get(), PyBUF_WRITABLE);
    HeldWeights now, sent;
    hold(now_weights, "weights", now);
    hold(sent_weights, "weights", sent);
    std::vector<std::pair<std::size_t, std::uint64_t>> floats;  // array, offset in the reply
    std::size_t a = 0;
    for (const format::ArrayEntry& e : u.arrival.message.arrays) {
        if (e.group != format::Group::Weights) continue;
        if (is_float(e.layout.dtype)) floats.push_back({a, e.offset});
        ++a;
    }
    auto* bytes = static_cast<std::uint8_t*>(reply.data());
    without_gil([&] {
        for (const auto& [array, offset] : floats) {
            const std::size_t count = static_cast<std::size_t>(element_count(core.layouts[array].shape));
            with_float(core.layouts[array].dtype, [&](auto tag) {
                using T = decltype(tag);
                kernels::accumulate_update<T>({reinterpret_cast<T*>(bytes + offset), count},
                                              {static_cast<const T*>(now.weights.data[array]), count},
                                              {static_cast<const T*>(sent.weights.data[array]), count}, 1.0);
            });
        }
    });
}

}  // namespace

void reset_downlink(Core& core, Ref reference, std::uint64_t version) {
    track(core);
    core.down.reference = std::move(reference);
    core.down.version = version;
    core.down.change = Ref();
    for (std::optional<std::uint64_t>& held : core.down.holds) held.reset();
}

Ref copy_weights(const Weights& w) {
    OutArrays out;
    new_arrays(w.layouts, out);
    for (std::size_t a = 0; a < w.layouts.size(); ++a)
        std::memcpy(out.arrays[a].data, w.data[a], out.arrays[a].count * item_size(w.layouts[a].dtype));
    return out.list;
}

double expected_participants(const policy::Settings& settings, std::size_t connected) {
    if (settings.sampling == policy::Sampling::Poisson) return settings.fraction * static_cast<double>(connected);
    return static_cast<double>(policy::sample_size(settings, connected));
}

// The private step: the participants' updates clipped, summed with equal weights over the
// expected count and noised (into the spare arrays), then the optimiser on that mean. A
// round that nobody answered releases noise all the same: skipping it would tell whether
// anyone took part.
void private_step(Core& core, const Weights& x, const Gathered& fit, double expected) {
    std::vector<std::uint8_t> reported;
    for (const plane::Arrival& a : fit.arrivals) {
        for (const format::Scalar& f : a.message.fields)
            if (f.key == format::kUnclippedField) reported.push_back(std::get<bool>(f.value) ? 1 : 0);
    }
    const Replies replies = replies_of(fit);
    RoundInput in = step_input(core, x, replies);
    std::deque<OutArrays> made;
    if (core.uplink) rebuild(core, replies, in, made);
    std::deque<py::Buffer> buffers;
    std::vector<MutableArray> out;
    writable(core.spare.get(), buffers, out, core.layouts);
    central::release(core.privacy.get(), in, expected, reported, out);
    without_gil([&] { core.strategy->apply(x, out); });
}

Ref run_round(Core& core, std::uint64_t round, bool evaluate) {
    track(core);
    const double start = core.link->now();
    plane::Traffic traffic;
    const std::string what = "round " + std::to_string(round);
    const bool dp = private_round(core);
    if (dp) central::check_budget(core.privacy.get(), 1);
    const double expected = expected_participants(core.settings, eligible_count(core));
    const std::vector<std::size_t> sampled = sample(core, what, traffic);
    Tally tally;
    tally.rejoined = drain_back(core);
    HeldWeights x;
    hold(core.weights.get(), "weights", x);
    Requests request;
    make_requests(core, format::Kind::FitRequest, round, sampled, 0, request);
    Gathered fit = gather(core, sampled, request, what, traffic);

    std::uint64_t examples = 0;
    for (const plane::Arrival& a : fit.arrivals) examples += a.message.examples;
    Privacy privacy;
    privacy.record_epsilon = largest_record_epsilon(core, fit.replied, fit.messages());
    if (dp) {
        private_step(core, x.weights, fit, expected);
        std::swap(core.weights, core.spare);
        privacy.epsilon = py::get_item(py::call_method(core.privacy.get(), "spent").get(), py::integer(0).get());
    } else if (!fit.replied.empty()) {
        combined_step(core, x.weights, replies_of(fit), core.spare.get());
        std::swap(core.weights, core.spare);
    }
    core.round = round;
    Ref train = mean_metrics(fit.messages());
    const std::size_t participants = fit.replied.size();
    tally.names(core, sampled, tally.sampled);
    tally.names(core, fit.replied, tally.replied);
    tally.names(core, fit.late, tally.late);
    tally.names(core, fit.failed, tally.failed);
    tally.durations = fit.durations;
    fit.arrivals.clear();
    Ref evaluation = evaluate ? evaluation_phase(core, round, "the evaluation of " + what, traffic) : py::new_dict();
    return record(round, core.link->now() - start, participants, examples, train, evaluation, traffic, tally, privacy);
}

Ref run_evaluation(Core& core, std::uint64_t round) {
    track(core);
    plane::Traffic traffic;
    return evaluation_phase(core, round, "the evaluation after round " + std::to_string(round), traffic);
}

plane::Arrival ask(Core& core, std::size_t peer, const format::Outgoing& request) {
    track(core);
    plane::Traffic traffic;
    const std::uint64_t phase = ++core.last_phase;
    const std::uint64_t ticket = core.link->send({peer}, request, {}, traffic)[0];
    core.open[ticket] = {peer, phase, request.round, core.link->now(), std::nullopt};
    core.busy[peer] = ticket;
    while (true) {
        std::optional<link::Event> e = core.link->next(policy::kNever, traffic);
        if (!e) continue;
        Answer a = take(core, std::move(*e), phase);
        if (!a.ours) continue;
        if (!a.ok) link::raise_again(a.error);
        return std::move(a.arrival);
    }
}

void run_async(Core& core, const AsyncOptions& options, const std::function<void(Ref)>& after_version) {
    track(core);
    const std::size_t concurrency = options.concurrency ? options.concurrency : std::max<std::size_t>(1, eligible_count(core));
    policy::Buffered buf(options.updates, options.buffer_size, concurrency, options.max_staleness,
                         core.settings.deadline, core.round);
    const std::uint64_t phase = ++core.last_phase;
    // The weights of every version that a request still out carried, and how many carried it.
    std::map<std::uint64_t, Ref> versions{{core.round, core.weights}};
    std::map<std::uint64_t, std::size_t> users;
    std::vector<Update> buffer;
    Tally tally;
    plane::Traffic traffic;
    double record_start = core.link->now();
    double starved_since = -1;

    // A version that no request out carries any more, and that is not the current one: its
    // arrays become the spare set, where a step can write.
    auto retire = [&](std::uint64_t version) {
        users.erase(version);
        if (!core.spare) core.spare = versions[version];
        versions.erase(version);
    };
    auto release = [&](std::uint64_t version) {
        if (--users[version] == 0 && version != buf.version()) retire(version);
    };

    auto flush = [&] {
        std::sort(buffer.begin(), buffer.end(),
                  [](const Update& a, const Update& b) { return a.peer != b.peer ? a.peer < b.peer : a.ticket < b.ticket; });
        HeldWeights x;
        hold(core.weights.get(), "weights", x);
        Replies replies;
        std::vector<const format::Message*> messages;
        std::uint64_t examples = 0;
        for (const Update& u : buffer) {
            replies.add(u.peer, u.arrival, u.updates);
            replies.scales.push_back(u.weight);
            messages.push_back(&u.arrival.message);
            examples += u.arrival.message.examples;
            tally.replied.push_back(core.link->name(u.peer));
            tally.durations.push_back(u.took);
            tally.staleness.push_back(u.staleness);
        }
        Ref target = core.spare;
        if (target) {
            core.spare = Ref();
        } else {
            target = copy_weights(x.weights);
        }
        combined_step(core, x.weights, replies, target.get());
        const std::uint64_t old = buf.version();
        buf.flushed();
        versions[buf.version()] = target;
        core.weights = target;
        core.round = buf.version();
        if (users[old] == 0) retire(old);
        Ref train = mean_metrics(messages);
        tally.rejoined = drain_back(core);
        Privacy privacy;
        privacy.record_epsilon = largest_record_epsilon(core, replies.peers, messages);
        Ref rec = record(core.round, core.link->now() - record_start, buffer.size(), examples, train, py::new_dict(),
                         traffic, tally, privacy);
        for (Update& u : buffer) core.link->give_back(std::move(u.lent));
        buffer.clear();
        tally = Tally();
        traffic = plane::Traffic();
        record_start = core.link->now();
        after_version(rec);
    };

    std::uint64_t sends = 0;  // batches of requests sent, for the uplink's seeds
    while (!buf.done()) {
        std::vector<std::size_t> idle = free_participants(core);
        if (const std::size_t n = buf.to_send(idle.size())) {
            std::vector<std::size_t> to;
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t p = core.sampler.pick(idle);
                idle.erase(std::find(idle.begin(), idle.end(), p));
                to.push_back(p);
            }
            std::sort(to.begin(), to.end());
            Requests request;
            make_requests(core, format::Kind::FitRequest, buf.version() + 1, to, sends++, request);
            const double now = core.link->now();
            const std::unordered_map<std::size_t, std::uint64_t> tickets =
                send_requests(core, request, phase, buf.version(), traffic);
            for (std::size_t p : to) {
                buf.sent(tickets.at(p), now);
                ++users[buf.version()];
                tally.sampled.push_back(core.link->name(p));
            }
        }
        double until = buf.wakeup();
        if (buf.counted() == 0) {
            // Nobody trains for this run and nobody is free: wait (up to the server's wait)
            // for a participant to come free or back.
            if (starved_since < 0) starved_since = core.link->now();
            if ((!anyone_busy(core) && !core.link->admitting()) || core.link->now() >= starved_since + core.wait)
                raise_too_few(core, 1, "fit_async");
            until = starved_since + core.wait;
        } else {
            starved_since = -1;
        }
        std::optional<link::Event> event = core.link->next(until, traffic);
        if (!event) {
            buf.expire(core.link->now());
            continue;
        }
        Answer a = take(core, std::move(*event), phase);
        if (!a.ours) continue;
        const std::uint64_t sent_version = a.request.number;
        std::vector<codecs::Checked> updates;
        if (a.ok) {
            try {
                updates = check_fit_reply(core, a.peer, a.arrival);
            } catch (const py::Error&) {
                a.ok = false;
                a.error = py::take_exception();
            }
        }
        if (!a.ok) {
            buf.failed(a.ticket);
            release(sent_version);
            if (!core.settings.drop) link::raise_again(a.error);
            tally.failed.push_back(core.link->name(a.peer));
            if (core.settings.rejoin && core.link->connected(a.peer)) core.back[a.peer] = 1;
            continue;
        }
        const policy::Buffered::Verdict verdict = buf.arrived(a.ticket, sent_version);
        if (!verdict.use) {
            tally.late.push_back(core.link->name(a.peer));
            release(sent_version);
            continue;
        }
        Update u{a.peer,           a.ticket, std::move(a.arrival), std::move(updates),
                 Ref(),            verdict.staleness, 0.0, core.link->now() - a.request.sent};
        u.weight = staleness_weight(options, verdict.staleness);
        u.lent = core.link->keep(u.peer, u.arrival);
        // An encoded update is one already: it needs no moving onto the current weights.
        if (verdict.staleness > 0 && !core.uplink) rebase(core, u, core.weights.get(), versions.at(sent_version).get());
        release(sent_version);
        buffer.push_back(std::move(u));
        if (buf.buffer_full()) flush();
    }
    if (buf.buffered() > 0) flush();
    if (!core.spare) {
        HeldWeights x;
        hold(core.weights.get(), "weights", x);
        core.spare = copy_weights(x.weights);
    }
}

}  // namespace tandril::fed::rounds
