// tandril.fed.Server: the coordinator. It reaches its participants through a link (the
// network, or a simulation on a virtual clock), runs synchronous rounds or FedBuff's
// asynchronous versions over it (rounds.cpp, with the policies of policy.cpp), and keeps
// the history and the checkpoints. The global weights live in two sets of arrays of its
// own that take turns, so a synchronous round allocates nothing the size of the model on
// this side but the replies themselves.
#include "fed/server.hpp"

#include <cmath>
#include <cstring>

#include "core/errors.hpp"
#include "core/module.hpp"
#include "fed/bridge.hpp"
#include "fed/codecs_module.hpp"
#include "fed/compression.hpp"
#include "fed/link.hpp"
#include "fed/net.hpp"
#include "fed/privacy_module.hpp"
#include "fed/rounds.hpp"

namespace tandril::fed::server {
namespace {

using namespace tandril::fed::bridge;
using py::Call;
using rounds::Core;

// The capsule's name. PyCapsule_GetPointer returns null for a capsule made under any other name,
// so core_of casts only a pointer that finish_setup stored.
constexpr const char* kCoreCapsule = "tandril.fed.server";

// Finds the Core behind a Server object through its "_core" capsule. A Server made by __new__
// alone, or whose __init__ raised before finish_setup attached the capsule, has no "_core", and
// gets a TypeError. The reference it returns points into the capsule's heap Core and stays valid
// while the Server holds the capsule.
Core& core_of(PyObject* self) {
    Ref cap = Ref::steal_or_null(PyObject_GetAttrString(self, "_core"));
    if (!cap) {
        // The AttributeError that the lookup left pending is cleared, so that only the TypeError
        // below is raised.
        PyErr_Clear();
        py::raise(PyExc_TypeError, "this Server is not set up: make one with tandril.fed.Server(...)");
    }
    void* p = PyCapsule_GetPointer(cap.get(), kCoreCapsule);
    // PyCapsule_GetPointer has already set a Python error here, so the exception is thrown bare to
    // carry that error.
    if (!p) throw py::Error();
    return *static_cast<Core*>(p);
}

// Used by the methods that talk to participants (fit, fit_async, evaluate). The accessors,
// state_dict, load_state_dict, export and close use core_of instead, so they keep working after
// close().
Core& open_core(PyObject* self) {
    Core& core = core_of(self);
    if (core.closed)
        py::raise(PyExc_RuntimeError, "the server is closed: its participants have finished; make a new Server");
    return core;
}

// Imports `name` from tandril._fedtools at every call. It raises if the module or the name is
// missing.
Ref glue(const char* name) { return py::import_from("tandril._fedtools", name); }

// ---- set-up -----------------------------------------------------------------------------

// The policy's settings from a tandril.fed.Participation, which checked them when it was made.
policy::Settings settings_of(PyObject* participation) {
    // The type is checked before any attribute is read, so each getattr below reads a field that a
    // Participation holds.
    Ref type = glue("Participation");
    const int is = PyObject_IsInstance(participation, type.get());
    if (is < 0) throw py::Error();
    if (!is) py::raise(PyExc_TypeError, "participation must be a tandril.fed.Participation(...), got %R", participation);
    auto attribute = [&](const char* name) { return py::getattr(participation, name); };
    policy::Settings s;
    s.fraction = float_argument(attribute("fraction").get(), "fraction");
    s.min_participants = static_cast<std::size_t>(int_argument(attribute("min_participants").get(), "min_participants"));
    // A float quorum is a share of the participants, and any other value is read as a count. Only
    // one of quorum_share and quorum_count is set, and the other keeps Settings' default. For
    // example, quorum=0.5 sets quorum_share to 0.5, and quorum=3 sets quorum_count to 3.
    Ref quorum = attribute("quorum");
    if (PyFloat_Check(quorum.get()))
        s.quorum_share = PyFloat_AsDouble(quorum.get());
    else
        s.quorum_count = static_cast<std::size_t>(int_argument(quorum.get(), "quorum"));
    Ref deadline = attribute("deadline");
    // A deadline of None becomes policy::kNever, so the round waits without a time limit.
    s.deadline = deadline.get() == Py_None ? policy::kNever : float_argument(deadline.get(), "deadline");
    s.grace = float_argument(attribute("grace").get(), "grace");
    // Only the string "drop" turns drop on. Any other on_failure value leaves it off, which is the
    // abort behaviour.
    s.drop = std::string(PyUnicode_AsUTF8(attribute("on_failure").get())) == "drop";
    s.rejoin = py::truthy(attribute("rejoin").get());
    // The Mask variant takes the seed modulo 2^64 instead of raising. A negative seed therefore
    // wraps: -1 becomes 2^64 - 1.
    s.seed = PyLong_AsUnsignedLongLongMask(attribute("seed").get());
    // "poisson" selects Poisson sampling, and every other string selects Uniform.
    s.sampling = std::string(PyUnicode_AsUTF8(attribute("sampling").get())) == "poisson" ? policy::Sampling::Poisson
                                                                                          : policy::Sampling::Uniform;
    return s;
}

// The settings every server has, however it reaches its participants.
std::unique_ptr<Core> new_core(PyObject* wait, PyObject* strategy, PyObject* config, PyObject* seed,
                               PyObject* participation) {
    // Builds the part of Core that server_init and simulate share. The link, layouts, weights and
    // history are filled in later by the caller and finish_setup. The order matters: the strategy
    // is resolved before participation, and the settings are read before the sampler is seeded
    // from them.
    auto core = std::make_unique<Core>();
    core->wait = float_argument(wait, "wait");
    // Written as !(wait >= 0) so that NaN is refused too, since every comparison with NaN is
    // false.
    if (!(core->wait >= 0)) py::raise(PyExc_ValueError, "wait must be 0 or more seconds, got %R", wait);
    core->seed = int_argument(seed, "seed");
    core->config = Ref::borrow(config);
    // The config is only checked for its kind here (None, a mapping, or a callable). Its contents
    // are used as they come.
    if (config != Py_None && !PyMapping_Check(config) && !PyCallable_Check(config))
        py::raise(PyExc_TypeError, "config must be a dict or a function of the round number that returns one, got %R", config);
    // When strategy is None, a default FedAvg() is built. The "_engine" attribute is the test for
    // one of tandril.fed's strategies, and it is checked before strategy_of reads it.
    core->strategy_object = strategy == Py_None ? py::call(py::import_from("tandril.fed", "FedAvg")) : Ref::borrow(strategy);
    if (!PyObject_HasAttrString(core->strategy_object.get(), "_engine"))
        py::raise(PyExc_TypeError,
                  "strategy must be one of tandril.fed's strategies (FedAvg(), FedAdam(), ...), got %R", strategy);
    core->strategy = strategy_of(core->strategy_object.get());
    core->participation = participation == Py_None ? py::call(glue("Participation")) : Ref::borrow(participation);
    core->settings = settings_of(core->participation.get());
    // The sampler is seeded from the Participation's seed, not from the Server's seed argument.
    // core->seed is only kept in the state.
    core->sampler = policy::Sampler(core->settings.seed);
    return core;
}

// Takes `privacy` (None or a CentralDP) for a server of `participants` participants (the
// minimum, when more may dial in), before anything connects: refuses what would break the
// privacy's calibration, and tells the CentralDP how participants are sampled.
void setup_privacy(Core& core, PyObject* privacy, std::size_t participants) {
    // The privacy object is stored even when it is None. Later code tells a private run from the
    // others by comparing core.privacy with Py_None.
    core.privacy = Ref::borrow(privacy);
    if (privacy == Py_None) return;
    const int is = PyObject_IsInstance(privacy, py::import_from("tandril.fed", "CentralDP").get());
    if (is < 0) throw py::Error();
    if (!is) py::raise(PyExc_TypeError, "privacy must be a tandril.fed.CentralDP(...) or None, got %R", privacy);
    // The strategy's repr is taken once, for either error message below.
    Ref strategy = Ref::steal(PyObject_Repr(core.strategy_object.get()));
    if (core.strategy->kind() == Optimiser::Scaffold)
        py::raise(PyExc_ValueError,
                  "privacy= does not work with %U: its control variates would reach the model without clipping or "
                  "noise. Use FedAvg, FedProx, FedAvgM, FedAdagrad, FedAdam or FedYogi", strategy.get());
    // The dynamic_cast succeeds only for Mean or a type derived from it. Any other aggregation
    // rule is refused.
    if (!dynamic_cast<const Mean*>(&core.strategy->rule()))
        py::raise(PyExc_ValueError,
                  "privacy= needs the strategy's aggregate to be Mean(), got %s in %U: the private mean clips every "
                  "update, so one participant moves it by at most clip / expected count, which is what the noise is "
                  "calibrated to; a robust rule has another sensitivity. Drop aggregate=",
                  core.strategy->rule().repr().c_str(), strategy.get());
    const policy::Settings& s = core.settings;
    // Under Poisson sampling, the CentralDP gets the sampling rate and "poisson". Otherwise it
    // gets a rate of 1.0 and "other". For example, fraction 0.1 with Poisson sampling sends (0.1,
    // "poisson"), while fraction 0.1 with uniform sampling sends (1.0, "other").
    const bool poisson = s.sampling == policy::Sampling::Poisson;
    py::call_method(privacy, "set_sampling",
                    {Ref::steal(PyFloat_FromDouble(poisson ? s.fraction : 1.0)).get(),
                     py::str(poisson ? "poisson" : "other").get()});
    // The noise multiplier is updated only when the expected count is positive. A zero expectation
    // leaves the CentralDP's multiplier as it was.
    const double expected = rounds::expected_participants(s, participants);
    if (expected > 0)
        py::call_method(privacy, "update_multiplier", {Ref::steal(PyFloat_FromDouble(expected)).get()});
}

// Takes the update codecs (None or a codec each), before anything connects: refuses a codec
// that cannot carry its direction's updates under the strategy (compression.cpp's table).
void setup_compression(Core& core, PyObject* uplink, PyObject* downlink) {
    // One loop body serves both directions. `up` picks which argument to read and which Core
    // fields to set.
    for (const auto direction : {compression::Direction::Uplink, compression::Direction::Downlink}) {
        const bool up = direction == compression::Direction::Uplink;
        PyObject* given = up ? uplink : downlink;
        (up ? core.uplink_object : core.downlink_object) = Ref::borrow(given);
        if (given == Py_None) continue;
        const codecs::Codec codec = codec_of(given, compression::direction_name(direction));
        // compression::refusal returns an empty string when the codec can carry this direction's
        // updates under the strategy. Any other string is the message raised.
        const std::string refusal = compression::refusal(direction, codec, *core.strategy);
        if (!refusal.empty()) py::raise(PyExc_ValueError, "%s", refusal.c_str());
        (up ? core.uplink : core.downlink) = codec;
    }
}

// Gets the initial weights (`initial`, else the first participant's) and makes the server.
void finish_setup(PyObject* self, std::unique_ptr<Core> core, PyObject* initial) {
    // These are declared before the branches so they live until the copies below. The Weights hold
    // data pointers into memory kept by `got` or `held`.
    Weights weights;
    Held held;
    plane::Arrival got;
    if (initial == Py_None) {
        format::Outgoing ask;
        ask.kind = format::Kind::GetWeightsRequest;
        // With no `initial`, participant 0 is asked for its weights. This needs core->link to be
        // set already, which both callers do before calling here.
        got = rounds::ask(*core, 0, ask);
        weights = got.arrays(format::Group::Weights);
    } else {
        weights = read_weights(initial, "initial", held);
    }
    // A model needs at least one array. An empty list is refused before the layouts are fixed.
    if (weights.layouts.empty())
        py::raise(PyExc_ValueError, "the initial weights are an empty list; a model has at least one array");
    // The layouts recorded here are what later weights are checked against (check_signature in
    // load_state_dict).
    core->layouts = weights.layouts;
    core->weights = rounds::copy_weights(weights);
    // The spare buffer gets its own copy of the same arrays, so both alternating buffers start
    // with the model's layouts.
    core->spare = rounds::copy_weights(weights);
    core->history = py::call(glue("History"));
    // The link is told the run has started only once the weights are in hand. Up to here, a
    // failure leaves it unstarted.
    core->link->started();
    // From here on, the capsule owns the Core. Its destructor deletes the Core when the Server
    // drops the capsule.
    Core* raw = core.release();
    Ref cap = Ref::steal_or_null(PyCapsule_New(raw, kCoreCapsule, [](PyObject* capsule) {
        delete static_cast<Core*>(PyCapsule_GetPointer(capsule, kCoreCapsule));
    }));
    // If the capsule could not be made, nothing owns the released pointer, so it is deleted here
    // before the Python error is thrown.
    if (!cap) {
        delete raw;
        throw py::Error();
    }
    // Once the attribute is set, core_of finds the Core. Before this line, a failure leaves the
    // Server without "_core".
    py::setattr(self, "_core", cap.get());
}

// ---- methods ----------------------------------------------------------------------------

Ref server_init(Call& c) {
    // The arguments arrive in the order of __init__'s declaration: self, participants, listen,
    // min_participants, wait, strategy, initial, config, seed, participation, privacy, uplink,
    // downlink. So c[4] is wait and c[9] is participation.
    PyObject* self = c[0];
    PyObject* participants = c[1];
    PyObject* listen = c[2];
    std::unique_ptr<Core> core = new_core(c[4], c[5], c[7], c[8], c[9]);

    std::vector<net::Address> dial_list;
    // Each entry is parsed as an address, and a malformed one raises naming "a participant".
    py::for_each(participants, [&](const Ref& p) { dial_list.push_back(net::parse_address(p.get(), "a participant")); });
    // Compares two booleans, so it raises when both or neither of the two ways are given. An empty
    // list with listen=None gets the first message. Both given gets the second.
    if (dial_list.empty() == (listen == Py_None))
        py::raise(PyExc_ValueError,
                  dial_list.empty()
                      ? "give the participants to dial (participants=[\"host:port\", ...]) or an address to listen on for "
                        "participants that dial in (listen=(host, port))"
                      : "give participants to dial or an address to listen on (listen=), not both");
    // When dialling, the count needed is the number of addresses. With listen=, it must come from
    // min_participants.
    std::size_t needed = dial_list.size();
    if (c[3] != Py_None) {
        const std::int64_t n = int_argument(c[3], "min_participants");
        if (n < 1) py::raise(PyExc_ValueError, "min_participants must be 1 or more, got %lld", static_cast<long long>(n));
        // When dialling, min_participants is accepted only if it equals the number of addresses.
        // For example, three addresses with min_participants=3 pass, and with 2 they raise.
        if (!dial_list.empty() && static_cast<std::size_t>(n) != dial_list.size())
            py::raise(PyExc_ValueError, "min_participants is for listen=; when the server dials, it needs every participant given");
        needed = static_cast<std::size_t>(n);
    } else if (listen != Py_None) {
        py::raise(PyExc_ValueError, "with listen=, say how many participants to wait for: min_participants=N");
    }
    // Privacy and compression are validated before any connection is opened. A refusal therefore
    // reaches no participant.
    setup_privacy(*core, c[10], needed);
    setup_compression(*core, c[11], c[12]);
    py::call(py::import_from("tandril.connect", "_prepare"));
    // The wait becomes an absolute point on the monotonic clock. For example, monotonic() = 100.0
    // and wait = 30 give a deadline of 130.0 for all connecting.
    const double deadline = net::monotonic() + core->wait;
    // Participants that were reached see their connection close when the set-up fails:
    // their serve() raises ConnectionError, since this run never started.
    core->link = listen != Py_None ? link::listen(listen, needed, deadline, core->wait, core->settings.rejoin)
                                   : link::dial(dial_list, deadline, core->wait, core->settings.rejoin);
    // core is moved into finish_setup. If that raises before the capsule takes the Core, the
    // unique_ptr deletes it.
    finish_setup(self, std::move(core), c[6]);
    return py::none();
}

// The arguments are tasks, duration and names, then wait, strategy, initial, config, seed,
// participation, privacy, uplink and downlink. So the indices are shifted by one compared with
// server_init.
Ref simulate(Call& c) {
    Ref server_type = c.global("Server");
    // Makes the Server with object.__new__, which skips Server.__init__ and the network.
    // finish_setup then attaches the capsule to this object.
    Ref self = py::call_method(reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__new__", {server_type.get()});
    std::unique_ptr<Core> core = new_core(c[3], c[4], c[6], c[7], c[8]);
    // The number of tasks is the number of participants, and privacy's expected count is
    // calibrated to it.
    const Py_ssize_t tasks = PyObject_Length(c[0]);
    if (tasks < 0) throw py::Error();
    setup_privacy(*core, c[9], static_cast<std::size_t>(tasks));
    setup_compression(*core, c[10], c[11]);
    // link::simulate takes tasks, names and duration in that order, which is why c[2] comes before
    // c[1].
    core->link = link::simulate(c[0], c[2], c[1]);
    // The network links receive rejoin when they are made. The simulated link is given it through
    // admit() instead.
    core->link->admit(core->settings.rejoin);
    finish_setup(self.get(), std::move(core), c[5]);
    return self;
}

// Runs `step(record)`'s loop with the report (progress, log) and checkpoints around it.
template <class F>
Ref with_report(PyObject* self, Core& core, std::uint64_t expected, PyObject* progress, PyObject* log_dir,
                PyObject* checkpoint, F&& loop) {
    // The Report gets the History, the expected number of records (rounds for fit, versions for
    // fit_async), and the progress and log_dir arguments.
    Ref report = py::call(glue("Report"), {core.history.get(), Ref::steal(PyLong_FromUnsignedLongLong(expected)).get(),
                                           progress, log_dir});
    // For each record, the steps run in this order: append to the history, write the checkpoint,
    // then update the report. The checkpoint's state_dict therefore already includes this record.
    auto after = [&](Ref record) {
        py::call_method(core.history.get(), "append", {record.get()});
        if (checkpoint != Py_None) {
            // The state is taken through the Server's Python state_dict method, so a checkpoint
            // holds exactly what state_dict returns.
            Ref state = py::call_method(self, "state_dict");
            py::call(glue("save_checkpoint"), {checkpoint, state.get()});
        }
        py::call_method(report.get(), "update", {record.get()});
    };
    try {
        loop(after);
    } catch (const py::Error&) {
        // If the loop failed, the pending error is saved while the report is closed. An error from
        // close() is discarded and the original error is restored and rethrown. Records appended
        // before the failure stay in the history.
        py::Pending pending;
        Ref closed = Ref::steal_or_null(PyObject_CallMethod(report.get(), "close", nullptr));
        if (!closed) PyErr_Clear();
        pending.restore();
        throw;
    }
    py::call_method(report.get(), "close");
    // Returns the Server's own History object, the same one that the history property gives.
    return core.history;
}

Ref server_fit(Call& c) {
    Core& core = open_core(c[0]);
    // rounds = 0 runs no round, but still opens and closes the report and returns the history.
    const std::int64_t rounds = int_argument(c[1], "rounds");
    if (rounds < 0) py::raise(PyExc_ValueError, "rounds must be 0 or more, got %lld", static_cast<long long>(rounds));
    // evaluate_every=None maps to 0, and 0 means never evaluate.
    std::int64_t every = c[2] == Py_None ? 0 : int_argument(c[2], "evaluate_every");
    if (every < 0) py::raise(PyExc_ValueError, "evaluate_every must be 0 (never) or more, got %lld", static_cast<long long>(every));
    return with_report(c[0], core, static_cast<std::uint64_t>(rounds), c[3], c[4], c[5], [&](auto& after) {
        for (std::int64_t k = 0; k < rounds; ++k) {
            // The round number is read from core.round afresh on each pass, so it follows whatever
            // run_round leaves there. Numbering goes on from earlier calls and from a loaded
            // state.
            const std::uint64_t round = core.round + 1;
            // The round is evaluated when its number is a multiple of `every`. With every = 3,
            // rounds 3 and 6 are evaluated and round 7 is not. With every = 0, no round is.
            const bool evaluate = every > 0 && round % static_cast<std::uint64_t>(every) == 0;
            after(rounds::run_round(core, round, evaluate));
        }
    });
}

Ref server_fit_async(Call& c) {
    Core& core = open_core(c[0]);
    // A run with privacy is refused before any option is read.
    if (core.privacy.get() != Py_None)
        py::raise(PyExc_ValueError,
                  "fit_async() cannot run with privacy=: FedBuff weights updates by their staleness and applies them "
                  "as they come, which the noise's calibration (equal weights, a fixed expected count per round) does "
                  "not cover. Train a private run with fit()");
    rounds::AsyncOptions options;
    const std::int64_t updates = int_argument(c[1], "updates");
    if (updates < 0) py::raise(PyExc_ValueError, "updates must be 0 or more, got %lld", static_cast<long long>(updates));
    options.updates = static_cast<std::uint64_t>(updates);
    const std::int64_t buffer_size = int_argument(c[2], "buffer_size");
    if (buffer_size < 1) py::raise(PyExc_ValueError, "buffer_size must be 1 or more, got %lld", static_cast<long long>(buffer_size));
    options.buffer_size = static_cast<std::size_t>(buffer_size);
    if (c[3] != Py_None) {
        const std::int64_t concurrency = int_argument(c[3], "concurrency");
        if (concurrency < 1)
            py::raise(PyExc_ValueError, "concurrency must be 1 or more (None: every participant), got %lld",
                      static_cast<long long>(concurrency));
        options.concurrency = static_cast<std::size_t>(concurrency);
    }
    PyObject* staleness = c[4];
    // Two strings are accepted by name: "sqrt" and "constant". Any other string raises, as does a
    // value that is neither a string nor callable. Any callable passes and is stored as given.
    const bool named = PyUnicode_Check(staleness) && (std::string(PyUnicode_AsUTF8(staleness)) == "sqrt" ||
                                                      std::string(PyUnicode_AsUTF8(staleness)) == "constant");
    if (!named && (PyUnicode_Check(staleness) || !PyCallable_Check(staleness)))
        py::raise(PyExc_ValueError, "staleness must be 'sqrt' (1/sqrt(1 + s)), 'constant' (1) or a function of the "
                  "staleness s giving a weight, got %R", staleness);
    options.staleness = Ref::borrow(staleness);
    if (c[5] != Py_None) {
        const std::int64_t most = int_argument(c[5], "max_staleness");
        if (most < 0)
            py::raise(PyExc_ValueError, "max_staleness must be 0 or more (None: no limit), got %lld", static_cast<long long>(most));
        options.max_staleness = static_cast<std::uint64_t>(most);
    }
    // The number of versions is a ceiling division. updates = 25 with buffer_size = 10 gives (25 +
    // 9) / 10 = 3 versions, and updates = 0 gives 0. buffer_size was checked to be at least 1, so
    // the division is defined.
    const std::uint64_t versions = (options.updates + options.buffer_size - 1) / options.buffer_size;
    return with_report(c[0], core, versions, c[6], c[7], c[8],
                       [&](auto& after) { rounds::run_async(core, options, after); });
}

Ref server_evaluate(Call& c) {
    Core& core = open_core(c[0]);
    // The evaluation uses the current round's number, which is 0 before the first round, to build
    // its config.
    return rounds::run_evaluation(core, core.round);
}

Ref server_weights(Call& c) {
    // Uses core_of rather than open_core, so the weights stay readable after close(). The arrays
    // are copied, so changing the returned arrays leaves the global weights as they are.
    Core& core = core_of(c[0]);
    Held held;
    return rounds::copy_weights(read_weights(core.weights.get(), "weights", held));
}

// Uses core_of, so a closed Server can still be saved.
Ref server_state_dict(Call& c) {
    Core& core = core_of(c[0]);
    Ref state = py::new_dict();
    auto put = [&](const char* key, PyObject* value) { py::set_item(state.get(), py::str(key).get(), value); };
    put("round", Ref::steal(PyLong_FromUnsignedLongLong(core.round)).get());
    put("seed", py::integer(core.seed).get());
    // server_weights reads only c[0], which is self here too, so it can be reused for the copies.
    put("weights", server_weights(c).get());
    put("strategy", py::call_method(core.strategy_object.get(), "state_dict").get());
    put("history", py::call_method(core.history.get(), "to_records").get());
    Ref sampler = py::new_dict();
    // The seed and the number of draws are both kept. The Sampler rebuilt from them in
    // load_state_dict then samples as an uninterrupted run would.
    py::set_item(sampler.get(), py::str("seed").get(), Ref::steal(PyLong_FromUnsignedLongLong(core.sampler.seed())).get());
    py::set_item(sampler.get(), py::str("draws").get(), Ref::steal(PyLong_FromUnsignedLongLong(core.sampler.draws())).get());
    put("sampler", sampler.get());
    // "privacy" is written only when the Server has a CentralDP. load_state_dict requires the same
    // presence on both sides.
    if (core.privacy.get() != Py_None) put("privacy", py::call_method(core.privacy.get(), "state_dict").get());
    // The downlink reference is written only when one exists, together with its version.
    if (core.down.reference) {
        Held held;
        put("downlink", rounds::copy_weights(read_weights(core.down.reference.get(), "the downlink's reference", held)).get());
        put("downlink_version", Ref::steal(PyLong_FromUnsignedLongLong(core.down.version)).get());
    }
    return state;
}

// PyDict_GetItemString returns a borrowed reference, or null without raising when the key is
// missing. Ref::borrow then takes a reference of its own.
Ref required(PyObject* state, const char* key) {
    PyObject* value = PyDict_GetItemString(state, key);
    if (!value)
        py::raise(PyExc_ValueError, "the state has no '%s': give what Server.state_dict() or "
                  "tandril.fed.load_checkpoint() returned", key);
    return Ref::borrow(value);
}

// Accepts only values of 0 or more. For example, -1 raises ValueError naming `what`.
std::uint64_t unsigned_argument(PyObject* value, const char* what) {
    const std::int64_t n = int_argument(value, what);
    if (n < 0) py::raise(PyExc_ValueError, "%s is %lld; it is 0 or more", what, static_cast<long long>(n));
    return static_cast<std::uint64_t>(n);
}

// Checks the whole state before it changes the server: the required keys, the round, the sampler,
// the privacy match, the weights' signature and the downlink reference. The calls into privacy,
// History and the strategy follow, then the in-place copy of the weights, and the Core fields are
// assigned last.
Ref server_load_state_dict(Call& c) {
    Core& core = core_of(c[0]);
    PyObject* state = c[1];
    if (!PyDict_Check(state)) py::raise(PyExc_TypeError, "state must be a dict, as Server.state_dict() gives, got %R", state);
    Ref round = required(state, "round"), seed = required(state, "seed"), weights = required(state, "weights"),
        strategy = required(state, "strategy"), history = required(state, "history");
    const std::uint64_t r = unsigned_argument(round.get(), "state['round']");
    // Checkpoints from before sampling existed have no sampler: it starts afresh.
    policy::Sampler sampler(core.settings.seed);
    if (PyObject* s = PyDict_GetItemString(state, "sampler")) {
        if (!PyDict_Check(s)) py::raise(PyExc_TypeError, "state['sampler'] must be a dict {'seed', 'draws'}, got %R", s);
        sampler = policy::Sampler(unsigned_argument(required(s, "seed").get(), "state['sampler']['seed']"),
                                  unsigned_argument(required(s, "draws").get(), "state['sampler']['draws']"));
    }
    PyObject* privacy = PyDict_GetItemString(state, "privacy");
    // Raises when exactly one side has privacy. Both absent or both present pass.
    if (!privacy != (core.privacy.get() == Py_None))
        py::raise(PyExc_ValueError,
                  privacy ? "the state is of a run with privacy=, and this Server has none: make it with the same "
                            "CentralDP settings, so that the privacy spent counts on"
                          : "the state is of a run without privacy=, and this Server has a CentralDP: its rounds "
                            "were not accounted; resume it without privacy=, or start afresh");
    Held held;
    Weights given = read_weights(weights.get(), "state['weights']", held);
    // The given arrays must match the layouts recorded at set-up in count, dtype and shape.
    plane::check_signature(core.layouts, given, "the state's weights");
    // The downlink's reference, which participants held: without it (or without a downlink)
    // every participant gets the weights whole next time.
    Ref reference;
    // Without a kept reference, the version defaults to the state's round.
    std::uint64_t reference_version = r;
    // The kept reference is used only when this Server also has a downlink codec. Otherwise it is
    // ignored, and reference stays empty.
    if (PyObject* kept = PyDict_GetItemString(state, "downlink"); kept && core.downlink) {
        Weights downlink = read_weights(kept, "state['downlink']", held);
        plane::check_signature(core.layouts, downlink, "the state's downlink reference");
        reference_version = unsigned_argument(required(state, "downlink_version").get(), "state['downlink_version']");
        reference = rounds::copy_weights(downlink);
    }
    if (privacy) py::call_method(core.privacy.get(), "load_state_dict", {privacy});
    // The History is rebuilt from the records here, but it replaces core.history only after the
    // weights are copied.
    Ref records = py::call(py::getattr(glue("History").get(), "from_records"), {history.get()});
    py::call_method(core.strategy_object.get(), "load_state_dict", {strategy.get()});
    Held ours;
    Weights current = read_weights(core.weights.get(), "weights", ours, nullptr, true);
    // The given arrays are copied byte for byte into the server's current arrays, in place, so
    // core.weights keeps its own arrays. Each array takes element count × item size bytes; a
    // float32 array of shape (3, 4) copies 12 × 4 = 48 bytes. The signature check above makes the
    // sizes agree.
    for (std::size_t a = 0; a < current.layouts.size(); ++a)
        std::memcpy(const_cast<void*>(current.data[a]), given.data[a],
                    element_count(core.layouts[a].shape) * item_size(core.layouts[a].dtype));
    core.round = r;
    core.seed = int_argument(seed.get(), "state['seed']");
    core.sampler = sampler;
    core.history = records;
    // Passes the reference, which may be empty, and its version. An empty reference follows the
    // path described above, where every participant gets the weights whole.
    rounds::reset_downlink(core, reference, reference_version);
    return py::none();
}

Ref server_close(Call& c) {
    Core& core = core_of(c[0]);
    if (core.closed) return py::none();
    // closed is set before the participants are told. Even if finish() raises, the server counts
    // as closed, and a second close() returns at once.
    core.closed = true;
    // Every participant is told; one that is gone already is left to its fate.
    core.link->finish(core.wait);
    return py::none();
}

Ref server_export(Call& c) {
    Core& core = core_of(c[0]);
    // The path, the current global weights and the names (None by default) are passed to
    // _fedtools' export, and its result is returned.
    return py::call(glue("export"), {c[1], core.weights.get(), c[2]});
}

// __enter__ returns the Server itself, for `with Server(...) as s`.
Ref server_enter(Call& c) { return Ref::borrow(c[0]); }

Ref server_exit(Call& c) {
    // __exit__ closes through the Python method. It returns False, so an exception from the
    // with-body still propagates.
    py::call_method(c[0], "close");
    return py::boolean(false);
}

Ref server_repr(Call& c) {
    // Checks for the capsule itself, so repr works on a Server that is not set up instead of
    // raising as core_of would.
    Ref cap = Ref::steal_or_null(PyObject_GetAttrString(c[0], "_core"));
    if (!cap) {
        PyErr_Clear();
        return py::str("<tandril.fed.Server, not set up>");
    }
    Core& core = core_of(c[0]);
    Ref strategy = Ref::steal(PyObject_Repr(core.strategy_object.get()));
    if (core.closed)
        return Ref::steal(PyUnicode_FromFormat("<tandril.fed.Server: closed after round %llu, %U>",
                                               static_cast<unsigned long long>(core.round), strategy.get()));
    // The participant count is the link's current size, which for a listening server is the number
    // that dialled in.
    return Ref::steal(PyUnicode_FromFormat("<tandril.fed.Server: %zu participants, %U, round %llu>", core.link->size(),
                                           strategy.get(), static_cast<unsigned long long>(core.round)));
}

Ref server_participants(Call& c) {
    Core& core = core_of(c[0]);
    Ref names = py::new_list();
    // Names are listed in the link's index order, the same indices the rounds use.
    for (std::size_t i = 0; i < core.link->size(); ++i) py::append(names.get(), py::str(core.link->name(i)).get());
    return names;
}

Ref server_privacy_spent(Call& c) {
    Core& core = core_of(c[0]);
    if (core.privacy.get() == Py_None)
        py::raise(PyExc_RuntimeError, "this Server has no privacy=tandril.fed.CentralDP(...): its rounds give no "
                  "differential privacy to account");
    return py::call_method(core.privacy.get(), "spent");
}

// These accessors return the objects stored in the Core, not copies, except the round, which is a
// fresh int. They all use core_of, so they work after close().
Ref server_round(Call& c) { return Ref::steal(PyLong_FromUnsignedLongLong(core_of(c[0]).round)); }
Ref server_strategy(Call& c) { return core_of(c[0]).strategy_object; }
Ref server_history(Call& c) { return core_of(c[0]).history; }
Ref server_participation(Call& c) { return core_of(c[0]).participation; }
Ref server_privacy(Call& c) { return core_of(c[0]).privacy; }
Ref server_uplink(Call& c) { return core_of(c[0]).uplink_object; }
Ref server_downlink(Call& c) { return core_of(c[0]).downlink_object; }

// Builds the getter as a module function whose qualname is "Server.<name>", then wraps it in the
// builtin property with the same doc.
Ref property(py::ModuleBuilder& m, const char* name, py::Impl impl, const char* doc) {
    std::string qualname = std::string("Server.") + name;
    Ref fget = m.function({.name = name, .params = {"self"}, .impl = impl, .doc = doc}, qualname.c_str());
    return py::call(reinterpret_cast<PyObject*>(&PyProperty_Type), {fget.get()}, {{"doc", py::str(doc).get()}});
}

}  // namespace

// These default values are made once and shared by every signature below.
void define(py::ModuleBuilder& m) {
    Ref none = py::none();
    Ref thirty = Ref::steal(PyFloat_FromDouble(30.0));
    Ref zero = py::integer(0);
    Ref one = py::integer(1);
    Ref ten = py::integer(10);
    // The method table is followed by the class attributes: the docstring and the read-only
    // properties. The only positional default is an empty tuple for participants.
    m.make_class(
        "Server",
        {{.name = "__init__",
          .params = {"self", "participants"},
          .impl = server_init,
          .kwonly = {"listen", "min_participants", "wait", "strategy", "initial", "config", "seed", "participation",
                     "privacy", "uplink", "downlink"},
          .defaults = py::defaults({py::new_tuple({}).get()}),
          .kwdefaults = py::keyword_defaults({{"listen", none.get()}, {"min_participants", none.get()},
                                              {"wait", thirty.get()}, {"strategy", none.get()},
                                              {"initial", none.get()}, {"config", none.get()}, {"seed", zero.get()},
                                              {"participation", none.get()}, {"privacy", none.get()},
                                              {"uplink", none.get()}, {"downlink", none.get()}}),
          .doc = "Connect to the participants and get the initial weights; see the class docstring."},
         {.name = "fit",
          .params = {"self", "rounds"},
          .impl = server_fit,
          .kwonly = {"evaluate_every", "progress", "log_dir", "checkpoint"},
          .kwdefaults = py::keyword_defaults({{"evaluate_every", one.get()}, {"progress", none.get()},
                                              {"log_dir", none.get()}, {"checkpoint", none.get()}}),
          .doc = "Train for `rounds` more rounds and return the run's History.\n"
                 "\n"
                 "A round: the global weights and the config go to the participants sampled (every\n"
                 "participant by default; see Participation), which run set_weights() and fit(); their\n"
                 "weights come back with example counts and metrics, and once the round closes the\n"
                 "strategy turns them into the next global weights. Replies that come after their round\n"
                 "closed are discarded. Every `evaluate_every` rounds (by round number; 0 or None: never)\n"
                 "the new weights are evaluated on every free participant and the metrics averaged\n"
                 "weighted by example counts. Rounds are numbered from 1 and the count goes on across\n"
                 "fit() and fit_async() calls and after load_state_dict().\n"
                 "\n"
                 "progress: None shows a progress bar (tqdm) with the latest metrics when standard\n"
                 "error is a terminal, True always, False never. log_dir: writes history.csv after\n"
                 "every round and learning_curve.png at the end (matplotlib). checkpoint: a folder\n"
                 "where the whole server state is written after every round, atomically, as\n"
                 "checkpoint.npz (read it with tandril.fed.load_checkpoint()).\n"
                 "\n"
                 "A participant that fails (on_failure='abort', the default) fails the round with an error\n"
                 "naming it and what went wrong: ParticipantError when its task raised, ValueError when\n"
                 "its weights do not fit the model (count, dtype, shape) or hold NaN or infinity,\n"
                 "ConnectionError when it is lost. With on_failure='drop' the round goes on without it\n"
                 "while the quorum holds. A round that misses its quorum by the deadline raises\n"
                 "TimeoutError naming who did not answer. The weights then stay those of the last\n"
                 "complete round."},
         {.name = "fit_async",
          .params = {"self", "updates"},
          .impl = server_fit_async,
          .kwonly = {"buffer_size", "concurrency", "staleness", "max_staleness", "progress", "log_dir", "checkpoint"},
          .kwdefaults = py::keyword_defaults({{"buffer_size", ten.get()}, {"concurrency", none.get()},
                                              {"staleness", py::str("sqrt").get()}, {"max_staleness", none.get()},
                                              {"progress", none.get()}, {"log_dir", none.get()},
                                              {"checkpoint", none.get()}}),
          .doc = "Train asynchronously (FedBuff, Nguyen et al. 2022) until `updates` participants'\n"
                 "updates are in; return the run's History, one record per version.\n"
                 "\n"
                 "`concurrency` participants (None: every one) train at once. Each reply is an update\n"
                 "computed from the version its request carried; s versions later it enters a buffer\n"
                 "weighted by 1/sqrt(1 + s) (staleness='sqrt'; 'constant': 1; or a function of s giving\n"
                 "the weight), or is dropped when s > max_staleness (None: never). Every `buffer_size`\n"
                 "updates the strategy makes the next version from the buffer, combined as a\n"
                 "synchronous round combines replies (example counts for Mean(), any rule and\n"
                 "optimiser), each update also scaled by its weight; the last version of a call may\n"
                 "take fewer. A participant that replies gets the newest weights at once. The\n"
                 "Participation's deadline bounds how long a request holds its place in the\n"
                 "concurrency (its update still counts when it comes), on_failure and rejoin apply as\n"
                 "in fit(), and sampling picks which free participant trains next. Versions count on\n"
                 "from the last round: config['round'] is the version being made.\n"
                 "\n"
                 "progress, log_dir and checkpoint as in fit(), per version. Versions are not\n"
                 "evaluated; call evaluate() between calls."},
         {.name = "evaluate",
          .params = {"self"},
          .impl = server_evaluate,
          .doc = "Evaluate the current global weights on every free participant; the metrics averaged\n"
                 "weighted by example counts. The config is that of the current round (0 before the first).\n"
                 "The quorum, grace and deadline of the Participation apply."},
         {.name = "state_dict",
          .params = {"self"},
          .impl = server_state_dict,
          .doc = "The whole server state: {'round', 'seed', 'weights' (copies), 'strategy' (its\n"
                 "state_dict()), 'history' (a list of dicts), 'sampler' ({'seed', 'draws'}, so that a\n"
                 "resumed run samples as the uninterrupted one)}; with privacy=, 'privacy'; with downlink=,\n"
                 "'downlink' and 'downlink_version' (the weights participants hold, and their version,\n"
                 "which new participants then get whole): arrays, numbers and strings only."},
         {.name = "load_state_dict",
          .params = {"self", "state"},
          .impl = server_load_state_dict,
          .doc = "Restore a state from state_dict() or tandril.fed.load_checkpoint(): weights, optimiser\n"
                 "state, round count, sampler and history. fit() then goes on from that round; with participants\n"
                 "that train deterministically it gives the same weights, bit for bit, as a run that was\n"
                 "never interrupted. Raises ValueError when the weights do not fit this server's model."},
         {.name = "close",
          .params = {"self"},
          .impl = server_close,
          .doc = "Tell every participant that the run is finished (their serve() returns), then close\n"
                 "the connections. Waits up to `wait` seconds for each participant to acknowledge.\n"
                 "Calling it again does nothing."},
         {.name = "export",
          .params = {"self", "path", "names"},
          .impl = server_export,
          .defaults = py::defaults({none.get()}),
          .doc = "Write the global weights to `path`: safetensors for a .safetensors suffix (needs the\n"
                 "safetensors package), else numpy's .npz. names: one key per array, e.g.\n"
                 "list(model.state_dict()) when the task's get_weights() returns the state dict's\n"
                 "values in order; None: '0', '1', ... Then, in torch:\n"
                 "    model.load_state_dict(safetensors.torch.load_file(path))\n"
                 "Returns the path."},
         {.name = "privacy_spent",
          .params = {"self"},
          .impl = server_privacy_spent,
          .doc = "(epsilon, delta): the participant-level privacy that the rounds so far have spent, as the\n"
                 "CentralDP's accountant computes it (see CentralDP and docs/fed.md). RuntimeError for a\n"
                 "Server without privacy=."},
         {.name = "__enter__", .params = {"self"}, .impl = server_enter},
         {.name = "__exit__", .params = {"self", "exc_type", "exc", "traceback"}, .impl = server_exit},
         {.name = "__repr__", .params = {"self"}, .impl = server_repr}},
        {{"__doc__",
          py::str("Server(participants=(), *, listen=None, min_participants=None, wait=30.0, strategy=None,\n"
                  "       initial=None, config=None, seed=0, participation=None, privacy=None, uplink=None,\n"
                  "       downlink=None)\n"
                  "\n"
                  "The coordinator of a federated training run over tandril.fed.serve() participants.\n"
                  "\n"
                  "participants: \"host:port\" strings or (host, port) pairs of participants that listen;\n"
                  "each is dialled, retried for up to `wait` seconds while it is still starting. Or\n"
                  "listen=(host, port) (or a listening socket): participants dial in, and the server\n"
                  "waits up to `wait` seconds for min_participants of them; named participants are put\n"
                  "in the order of their names, so that a run is reproducible. Keys, certificates and\n"
                  "keyless-on-loopback work as for every connection of tandril.\n"
                  "\n"
                  "strategy: FedAvg() unless given. initial: the initial weights (a list of numpy arrays\n"
                  "or CPU torch tensors), else the first participant's get_weights(). config: a dict, or\n"
                  "a function of the round number returning one, sent with each fit and evaluate\n"
                  "(the engine adds 'round'; the strategy may add more, FedProx 'proximal_mu'). seed:\n"
                  "kept in the state for the rounds' random choices. participation: who takes part in a\n"
                  "round and when it closes, what a failure does, whether participants are admitted\n"
                  "again (Participation(); the default takes every participant and waits for all).\n"
                  "privacy: a tandril.fed.CentralDP for participant-level differential privacy: every\n"
                  "round's updates are clipped, averaged over the expected number of participants and\n"
                  "noised before the strategy's optimiser; epsilon is in each round's record and in\n"
                  "privacy_spent(). It needs the strategy's default Mean() aggregate, no Scaffold, and\n"
                  "fit() (not fit_async()); the sampling of `participation` sets the accounting\n"
                  "(Poisson sampling gives amplification, and needs pip install 'tandril[dp]').\n"
                  "uplink, downlink: update codecs (Float16(), BFloat16(), Int8Block(), QSGD(), TopK()) or\n"
                  "None. uplink encodes each participant's update (its weights after fit() minus those it\n"
                  "started from); downlink the change of the global weights since the version each\n"
                  "participant holds: participants keep the last global weights they had, and one that\n"
                  "has none (new, rejoined, not asked last time) gets them whole. A codec that cannot\n"
                  "work with the strategy (TopK with Median(), TrimmedMean() or Krum(), say) raises\n"
                  "ValueError here, before anything connects. See docs/fed.md, \"Compression\".\n"
                  "\n"
                  "Use it as a context manager, or call close(): either tells every participant that\n"
                  "the run is finished.").get()},
         {"weights", property(m, "weights", server_weights, "Copies of the current global weights (numpy arrays).").get()},
         {"round", property(m, "round", server_round, "The last complete round (0 before the first).").get()},
         {"participants", property(m, "participants", server_participants,
                                   "The participants' names (their own, else their addresses), in the order the rounds use.").get()},
         {"strategy", property(m, "strategy", server_strategy, "The strategy.").get()},
         {"history", property(m, "history", server_history, "The run's History: one record per round.").get()},
         {"participation", property(m, "participation", server_participation, "The Participation.").get()},
         {"privacy", property(m, "privacy", server_privacy, "The CentralDP given as privacy=, or None.").get()},
         {"uplink", property(m, "uplink", server_uplink, "The codec given as uplink=, or None.").get()},
         {"downlink", property(m, "downlink", server_downlink, "The codec given as downlink=, or None.").get()}});
    // _simulate is a module-level function that returns a Server. Its `names` argument defaults to
    // None, and its keyword defaults mirror Server's apart from listen and min_participants.
    m.def({.name = "_simulate",
           .params = {"tasks", "duration", "names"},
           .impl = simulate,
           .kwonly = {"wait", "strategy", "initial", "config", "seed", "participation", "privacy", "uplink", "downlink"},
           .defaults = py::defaults({none.get()}),
           .kwdefaults = py::keyword_defaults({{"wait", thirty.get()}, {"strategy", none.get()},
                                               {"initial", none.get()}, {"config", none.get()}, {"seed", zero.get()},
                                               {"participation", none.get()}, {"privacy", none.get()},
                                               {"uplink", none.get()}, {"downlink", none.get()}}),
           .doc = "A Server over `tasks` in this process on a virtual clock, for tests and benchmarks of\n"
                  "the participation policies: each request is answered at once by the code serve()\n"
                  "runs, and delivered when duration(index, kind, number) virtual seconds have passed\n"
                  "(math.inf: never; (seconds, 'lost') or (seconds, 'lost', back): the connection breaks\n"
                  "then, and comes back `back` seconds later). The other arguments are the Server's."});
}

}  // namespace tandril::fed::server
