// tandril.fed.Server: the round loop. The server dials its participants (or lets them dial
// in), sends every round's global weights to all of them from the same buffers, reads their
// weights where they land, and lets the strategy compute the next global weights, which it
// writes into a second set of arrays of its own: the two sets take turns, so a round
// allocates nothing the size of the model on this side but the replies themselves.
//
// A round is built so that issue-sized policies can slot in: it picks the participants
// (`selected`, all of them today), sends, collects (the first failure ends it, naming the
// participant), then steps in participant order so that results are bit-reproducible.
#include "fed/server.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/errors.hpp"
#include "core/module.hpp"
#include "fed/bridge.hpp"
#include "fed/net.hpp"
#include "fed/plane.hpp"

namespace tandril::fed::server {
namespace {

using namespace tandril::fed::bridge;
using py::Call;
using py::FunctionDef;
using plane::Peer;

constexpr const char* kCoreCapsule = "tandril.fed.server";
// A connection to the listening port that shows no handshake byte within this time is not
// a participant (a port scanner, a health check): it is dropped.
constexpr double kSilentPeerSeconds = 3.0;

struct Core {
    std::vector<Peer> peers;
    Ref listener;            // ours to close, or null
    Ref strategy_object;
    std::shared_ptr<Strategy> strategy;
    Ref config;              // None, a mapping, or a function of the round
    double wait = 30.0;
    std::int64_t seed = 0;
    std::uint64_t round = 0;
    std::vector<ArrayLayout> layouts;
    Ref weights;             // list of numpy arrays: the global weights, ours
    Ref spare;               // list of numpy arrays: where the next step writes
    Ref history;
    bool closed = false;
};

Core& core_of(PyObject* self) {
    Ref cap = Ref::steal_or_null(PyObject_GetAttrString(self, "_core"));
    if (!cap) {
        PyErr_Clear();
        py::raise(PyExc_TypeError, "this Server is not set up: make one with tandril.fed.Server(...)");
    }
    void* p = PyCapsule_GetPointer(cap.get(), kCoreCapsule);
    if (!p) throw py::Error();
    return *static_cast<Core*>(p);
}

Core& open_core(PyObject* self) {
    Core& core = core_of(self);
    if (core.closed)
        py::raise(PyExc_RuntimeError, "the server is closed: its participants have finished; make a new Server");
    return core;
}

Ref glue(const char* name) { return py::import_from("tandril._fedtools", name); }

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- connections -----------------------------------------------------------------------

void close_peers(Core& core) {
    for (Peer& p : core.peers) net::close_quietly(p.sock);
    core.peers.clear();
    net::close_quietly(core.listener);
    core.listener = Ref();
}

// The hello exchange: the participant answers with its name (empty: none given).
std::string greet(std::vector<Peer>& peers, std::size_t i, double timeout) {
    format::Outgoing hello;
    hello.kind = format::Kind::Hello;
    hello.fields.push_back({"name", std::string()});
    plane::Traffic traffic;
    std::vector<std::size_t> to{i};
    std::vector<Ref> requests = plane::send_all(peers, to, hello, {}, traffic);
    std::vector<plane::Arrival> got = plane::collect(peers, to, requests, format::Kind::Hello, "hello", traffic, timeout);
    return std::get<std::string>(got[0].message.fields[0].value);
}

// Participants that dial in, until `needed` have said hello or the deadline passes.
void accept_participants(Core& core, PyObject* listener, std::size_t needed, double deadline, const std::string& where) {
    Ref sender_type = py::import_from("tandril.connect", "SenderSide");
    Ref select = py::import_from("select", "select");
    while (core.peers.size() < needed) {
        const double left = deadline - net::monotonic();
        if (left <= 0)
            py::raise(PyExc_TimeoutError,
                      "%zu of %zu participants dialled in to %s within the wait of %s s; start the others with "
                      "tandril.fed.serve(task, coordinator=...) or give the server more time with wait=",
                      core.peers.size(), needed, where.c_str(), float_text(core.wait).c_str());
        py::call_method(listener, "settimeout", {Ref::steal(PyFloat_FromDouble(left)).get()});
        Ref accepted = Ref::steal_or_null(PyObject_CallMethod(listener, "accept", nullptr));
        if (!accepted) {
            if (PyErr_ExceptionMatches(PyExc_TimeoutError)) {
                PyErr_Clear();
                continue;
            }
            throw py::Error();
        }
        Ref sock = Ref::borrow(PyTuple_GET_ITEM(accepted.get(), 0));
        PyObject* from = PyTuple_GET_ITEM(accepted.get(), 1);
        const std::string peer = net::Address{PyUnicode_AsUTF8(PyTuple_GET_ITEM(from, 0)),
                                         PyLong_AsLong(PyTuple_GET_ITEM(from, 1))}.text();
        py::call_method(sock.get(), "settimeout", {Py_None});
        // A participant speaks first (its handshake, or READY without a key); silence is a stray.
        Ref readable = py::call(select, {py::new_tuple({sock.get()}).get(), py::new_tuple({}).get(),
                                         py::new_tuple({}).get(),
                                         Ref::steal(PyFloat_FromDouble(std::min(kSilentPeerSeconds, std::max(left, 0.0)))).get()});
        if (PyList_GET_SIZE(PyTuple_GET_ITEM(readable.get(), 0)) == 0) {
            net::close_quietly(sock);
            continue;
        }
        const std::size_t index = core.peers.size();
        Ref sender = Ref::steal_or_null(PyObject_CallFunction(sender_type.get(), "OK", sock.get(), (unsigned long long)index));
        if (sender) {
            core.peers.push_back({sock, sender, peer});
            try {
                std::string name = greet(core.peers, index, std::max(1.0, deadline - net::monotonic()));
                if (!name.empty()) core.peers.back().name = name;
                continue;
            } catch (const py::Error&) {
                core.peers.pop_back();
            }
        }
        if (!PyErr_ExceptionMatches(PyExc_ConnectionError) && !PyErr_ExceptionMatches(PyExc_ValueError) &&
            !PyErr_ExceptionMatches(PyExc_TimeoutError) && !PyErr_ExceptionMatches(PyExc_RuntimeError))
            throw py::Error();
        py::Pending pending;
        Ref cause = pending.exception();
        net::report(Ref::steal(PyUnicode_FromFormat("tandril.fed: refused a connection from %s: %S; waiting for the "
                                                    "next one", peer.c_str(), cause.get())).get());
        net::close_quietly(sock);
    }
}

// ---- weights ----------------------------------------------------------------------------

// New numpy arrays holding a copy of `w`.
Ref copy_weights(const Weights& w) {
    OutArrays out;
    new_arrays(w.layouts, out);
    for (std::size_t a = 0; a < w.layouts.size(); ++a)
        std::memcpy(out.arrays[a].data, w.data[a], out.arrays[a].count * item_size(w.layouts[a].dtype));
    return out.list;
}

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

// ---- a round ----------------------------------------------------------------------------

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
Ref mean_metrics(const std::vector<plane::Arrival>& arrivals) {
    std::vector<std::string> order;
    std::vector<std::pair<double, double>> sums;  // weighted sum, weight
    std::uint64_t total = 0;
    for (const plane::Arrival& a : arrivals) total += a.message.examples;
    for (const plane::Arrival& a : arrivals) {
        const double w = total ? static_cast<double>(a.message.examples) : 1.0;
        for (const format::Scalar& s : a.message.values) {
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

std::vector<std::size_t> everyone(const Core& core) {
    std::vector<std::size_t> to(core.peers.size());
    for (std::size_t i = 0; i < to.size(); ++i) to[i] = i;
    return to;
}

// Sends the weights in `weights` (a list of our arrays) with an evaluate request; the
// example-weighted mean of the metrics.
Ref run_evaluation(Core& core, std::uint64_t round, plane::Traffic& traffic) {
    HeldWeights x;
    hold(core.weights.get(), "weights", x);
    format::Outgoing request;
    request.kind = format::Kind::EvaluateRequest;
    request.round = round;
    request.values = config_values(core, round, false);
    for (std::size_t a = 0; a < x.weights.layouts.size(); ++a)
        request.arrays.push_back({format::Group::Weights, x.weights.layouts[a], x.weights.data[a]});
    const std::vector<std::size_t> to = everyone(core);
    std::vector<Ref> requests = plane::send_all(core.peers, to, request, x.owners, traffic);
    std::vector<plane::Arrival> replies =
        plane::collect(core.peers, to, requests, format::Kind::EvaluateReply, "evaluate", traffic);
    return mean_metrics(replies);
}

Ref run_round(Core& core, std::uint64_t round, bool evaluate) {
    const auto start = std::chrono::steady_clock::now();
    plane::Traffic traffic;
    const bool scaffold = core.strategy->kind() == Optimiser::Scaffold;
    HeldWeights x, c;
    hold(core.weights.get(), "weights", x);
    format::Outgoing request;
    request.kind = format::Kind::FitRequest;
    request.round = round;
    request.values = config_values(core, round, true);
    std::vector<PyObject*> owners = x.owners;
    for (std::size_t a = 0; a < x.weights.layouts.size(); ++a)
        request.arrays.push_back({format::Group::Weights, x.weights.layouts[a], x.weights.data[a]});
    Ref control;
    if (scaffold) {
        control = py::call_method(core.strategy_object.get(), "control_variate", {core.weights.get()});
        hold(control.get(), "control variate", c);
        for (std::size_t a = 0; a < c.weights.layouts.size(); ++a)
            request.arrays.push_back({format::Group::Control, c.weights.layouts[a], c.weights.data[a]});
        owners.insert(owners.end(), c.owners.begin(), c.owners.end());
    }

    const std::vector<std::size_t> selected = everyone(core);
    std::vector<Ref> requests = plane::send_all(core.peers, selected, request, owners, traffic);
    std::vector<plane::Arrival> replies =
        plane::collect(core.peers, selected, requests, format::Kind::FitReply, "fit", traffic);

    RoundInput in;
    in.global = x.weights;
    std::uint64_t examples = 0;
    for (std::size_t k = 0; k < selected.size(); ++k) {
        const std::string who = plane::label(core.peers, selected[k]);
        Weights y = replies[k].arrays(format::Group::Weights);
        plane::check_signature(core.layouts, y, "the weights of " + who);
        in.results.push_back(std::move(y));
        if (scaffold) {
            Weights dc = replies[k].arrays(format::Group::Control);
            plane::check_signature(core.layouts, dc, "the control variate change of " + who);
            in.control_deltas.push_back(std::move(dc));
        }
        in.examples.push_back(replies[k].message.examples);
        in.names.push_back(core.peers[selected[k]].name);
        examples += replies[k].message.examples;
    }
    in.total_participants = core.peers.size();
    {
        std::deque<py::Buffer> buffers;
        std::vector<MutableArray> out;
        writable(core.spare.get(), buffers, out, core.layouts);
        without_gil([&] { core.strategy->step(in, out); });
    }
    std::swap(core.weights, core.spare);
    core.round = round;
    Ref train = mean_metrics(replies);
    replies.clear();
    Ref evaluation = evaluate ? run_evaluation(core, round, traffic) : py::new_dict();
    const double seconds = seconds_since(start);
    return py::call(glue("RoundRecord"), {},
                    {{"round", py::integer(static_cast<long long>(round)).get()},
                     {"seconds", Ref::steal(PyFloat_FromDouble(seconds)).get()},
                     {"participants", py::integer(static_cast<long long>(selected.size())).get()},
                     {"examples", Ref::steal(PyLong_FromUnsignedLongLong(examples)).get()},
                     {"train", train.get()},
                     {"evaluation", evaluation.get()},
                     {"bytes_sent", Ref::steal(PyLong_FromUnsignedLongLong(traffic.sent)).get()},
                     {"bytes_received", Ref::steal(PyLong_FromUnsignedLongLong(traffic.received)).get()}});
}

// ---- methods ----------------------------------------------------------------------------

Ref server_init(Call& c) {
    PyObject* self = c[0];
    PyObject* participants = c[1];
    PyObject* listen = c[2];
    auto core = std::make_unique<Core>();
    core->wait = float_argument(c[4], "wait");
    if (!(core->wait >= 0)) py::raise(PyExc_ValueError, "wait must be 0 or more seconds, got %R", c[4]);
    core->seed = int_argument(c[8], "seed");
    core->config = Ref::borrow(c[7]);
    if (c[7] != Py_None && !PyMapping_Check(c[7]) && !PyCallable_Check(c[7]))
        py::raise(PyExc_TypeError, "config must be a dict or a function of the round number that returns one, got %R", c[7]);
    core->strategy_object = c[5] == Py_None ? py::call(py::import_from("tandril.fed", "FedAvg")) : Ref::borrow(c[5]);
    if (!PyObject_HasAttrString(core->strategy_object.get(), "_engine"))
        py::raise(PyExc_TypeError,
                  "strategy must be one of tandril.fed's strategies (FedAvg(), FedAdam(), ...), got %R", c[5]);
    core->strategy = strategy_of(core->strategy_object.get());

    std::vector<net::Address> dial_list;
    py::for_each(participants, [&](const Ref& p) { dial_list.push_back(net::parse_address(p.get(), "a participant")); });
    if (dial_list.empty() == (listen == Py_None))
        py::raise(PyExc_ValueError,
                  dial_list.empty()
                      ? "give the participants to dial (participants=[\"host:port\", ...]) or an address to listen on for "
                        "participants that dial in (listen=(host, port))"
                      : "give participants to dial or an address to listen on (listen=), not both");
    std::size_t needed = dial_list.size();
    if (c[3] != Py_None) {
        const std::int64_t n = int_argument(c[3], "min_participants");
        if (n < 1) py::raise(PyExc_ValueError, "min_participants must be 1 or more, got %lld", static_cast<long long>(n));
        if (!dial_list.empty() && static_cast<std::size_t>(n) != dial_list.size())
            py::raise(PyExc_ValueError, "min_participants is for listen=; when the server dials, it needs every participant given");
        needed = static_cast<std::size_t>(n);
    } else if (listen != Py_None) {
        py::raise(PyExc_ValueError, "with listen=, say how many participants to wait for: min_participants=N");
    }
    py::call(py::import_from("tandril.connect", "_prepare"));
    const double deadline = net::monotonic() + core->wait;
    try {
        if (listen != Py_None) {
            std::string where;
            if (PyObject_HasAttrString(listen, "accept")) {
                Ref name = py::call_method(listen, "getsockname");
                where = PyUnicode_AsUTF8(Ref::steal(PyObject_Str(name.get())).get());
                accept_participants(*core, listen, needed, deadline, where);
            } else {
                const net::Address address = net::parse_address(listen, "listen");
                core->listener = net::listen_at(address);
                accept_participants(*core, core->listener.get(), needed, deadline, address.text());
            }
            // Arrival order is chance: named participants are put in the order of their names.
            std::stable_sort(core->peers.begin(), core->peers.end(),
                             [](const Peer& a, const Peer& b) { return a.name < b.name; });
        } else {
            Ref sender_type = py::import_from("tandril.connect", "SenderSide");
            for (std::size_t i = 0; i < dial_list.size(); ++i) {
                Ref sock = net::dial(dial_list[i], std::max(0.0, deadline - net::monotonic()), "the participant",
                                     "start its tandril.fed.serve(task, listen=...) first, or give the server more "
                                     "time with wait=");
                core->peers.push_back({sock, Ref(), dial_list[i].text()});
                core->peers.back().sender = py::call(sender_type, {sock.get(), py::integer(static_cast<long long>(i)).get()});
                std::string name = greet(core->peers, i, std::max(1.0, deadline - net::monotonic()));
                if (!name.empty()) core->peers.back().name = name;
            }
        }
        HeldWeights initial;
        std::vector<plane::Arrival> got;
        if (c[6] == Py_None) {
            plane::Traffic traffic;
            format::Outgoing ask;
            ask.kind = format::Kind::GetWeightsRequest;
            std::vector<std::size_t> first{0};
            std::vector<Ref> requests = plane::send_all(core->peers, first, ask, {}, traffic);
            got = plane::collect(core->peers, first, requests, format::Kind::GetWeightsReply, "get_weights", traffic);
            initial.weights = got[0].arrays(format::Group::Weights);
        } else {
            hold(c[6], "initial", initial);
        }
        if (initial.weights.layouts.empty())
            py::raise(PyExc_ValueError, "the initial weights are an empty list; a model has at least one array");
        core->layouts = initial.weights.layouts;
        core->weights = copy_weights(initial.weights);
        core->spare = copy_weights(initial.weights);
    } catch (const py::Error&) {
        // Participants that were reached see the connection close: their serve() raises
        // ConnectionError, since this run never started.
        py::Pending pending;
        close_peers(*core);
        pending.restore();
        throw;
    }
    core->history = py::call(glue("History"));
    Core* raw = core.release();
    Ref cap = Ref::steal_or_null(PyCapsule_New(raw, kCoreCapsule, [](PyObject* capsule) {
        delete static_cast<Core*>(PyCapsule_GetPointer(capsule, kCoreCapsule));
    }));
    if (!cap) {
        delete raw;
        throw py::Error();
    }
    py::setattr(self, "_core", cap.get());
    return py::none();
}

Ref server_fit(Call& c) {
    Core& core = open_core(c[0]);
    const std::int64_t rounds = int_argument(c[1], "rounds");
    if (rounds < 0) py::raise(PyExc_ValueError, "rounds must be 0 or more, got %lld", static_cast<long long>(rounds));
    std::int64_t every = c[2] == Py_None ? 0 : int_argument(c[2], "evaluate_every");
    if (every < 0) py::raise(PyExc_ValueError, "evaluate_every must be 0 (never) or more, got %lld", static_cast<long long>(every));
    Ref report = py::call(glue("Report"), {core.history.get(), py::integer(rounds).get(), c[3], c[4]});
    PyObject* checkpoint = c[5];
    auto finish = [&] { py::call_method(report.get(), "close"); };
    try {
        for (std::int64_t k = 0; k < rounds; ++k) {
            const std::uint64_t round = core.round + 1;
            const bool evaluate = every > 0 && round % static_cast<std::uint64_t>(every) == 0;
            Ref record = run_round(core, round, evaluate);
            py::call_method(core.history.get(), "append", {record.get()});
            if (checkpoint != Py_None) {
                Ref state = py::call_method(c[0], "state_dict");
                py::call(glue("save_checkpoint"), {checkpoint, state.get()});
            }
            py::call_method(report.get(), "update", {record.get()});
        }
    } catch (const py::Error&) {
        py::Pending pending;
        Ref closed = Ref::steal_or_null(PyObject_CallMethod(report.get(), "close", nullptr));
        if (!closed) PyErr_Clear();
        pending.restore();
        throw;
    }
    finish();
    return core.history;
}

Ref server_evaluate(Call& c) {
    Core& core = open_core(c[0]);
    plane::Traffic traffic;
    return run_evaluation(core, core.round, traffic);
}

Ref server_weights(Call& c) {
    Core& core = core_of(c[0]);
    HeldWeights x;
    hold(core.weights.get(), "weights", x);
    return copy_weights(x.weights);
}

Ref server_state_dict(Call& c) {
    Core& core = core_of(c[0]);
    Ref state = py::new_dict();
    auto put = [&](const char* key, PyObject* value) { py::set_item(state.get(), py::str(key).get(), value); };
    put("round", Ref::steal(PyLong_FromUnsignedLongLong(core.round)).get());
    put("seed", py::integer(core.seed).get());
    put("weights", server_weights(c).get());
    put("strategy", py::call_method(core.strategy_object.get(), "state_dict").get());
    put("history", py::call_method(core.history.get(), "to_records").get());
    return state;
}

Ref required(PyObject* state, const char* key) {
    PyObject* value = PyDict_GetItemString(state, key);
    if (!value)
        py::raise(PyExc_ValueError, "the state has no '%s': give what Server.state_dict() or "
                  "tandril.fed.load_checkpoint() returned", key);
    return Ref::borrow(value);
}

Ref server_load_state_dict(Call& c) {
    Core& core = core_of(c[0]);
    PyObject* state = c[1];
    if (!PyDict_Check(state)) py::raise(PyExc_TypeError, "state must be a dict, as Server.state_dict() gives, got %R", state);
    Ref round = required(state, "round"), seed = required(state, "seed"), weights = required(state, "weights"),
        strategy = required(state, "strategy"), history = required(state, "history");
    const std::int64_t r = int_argument(round.get(), "state['round']");
    if (r < 0) py::raise(PyExc_ValueError, "state['round'] is %lld; rounds count from 0", static_cast<long long>(r));
    HeldWeights given;
    hold(weights.get(), "state['weights']", given);
    plane::check_signature(core.layouts, given.weights, "the state's weights");
    Ref records = py::call(py::getattr(glue("History").get(), "from_records"), {history.get()});
    py::call_method(core.strategy_object.get(), "load_state_dict", {strategy.get()});
    std::deque<py::Buffer> buffers;
    std::vector<MutableArray> out;
    writable(core.weights.get(), buffers, out, core.layouts);
    for (std::size_t a = 0; a < out.size(); ++a)
        std::memcpy(out[a].data, given.weights.data[a], out[a].count * item_size(core.layouts[a].dtype));
    core.round = static_cast<std::uint64_t>(r);
    core.seed = int_argument(seed.get(), "state['seed']");
    core.history = records;
    return py::none();
}

Ref server_close(Call& c) {
    Core& core = core_of(c[0]);
    if (core.closed) return py::none();
    core.closed = true;
    // Every participant is told; one that is gone already is left to its fate.
    format::Outgoing finish;
    finish.kind = format::Kind::Finish;
    std::vector<Ref> requests;
    std::vector<std::size_t> told;
    for (std::size_t i = 0; i < core.peers.size(); ++i) {
        plane::Traffic traffic;
        std::vector<std::size_t> one{i};
        try {
            std::vector<Ref> r = plane::send_all(core.peers, one, finish, {}, traffic);
            requests.push_back(r[0]);
            told.push_back(i);
        } catch (const py::Error&) {
            PyErr_Clear();
        }
    }
    // Its reply says that the participant read everything before it: closing now loses nothing.
    for (const Ref& r : requests) {
        Ref got = Ref::steal_or_null(PyObject_CallMethod(r.get(), "get", "d", core.wait));
        if (!got) PyErr_Clear();
    }
    close_peers(core);
    return py::none();
}

Ref server_export(Call& c) {
    Core& core = core_of(c[0]);
    return py::call(glue("export"), {c[1], core.weights.get(), c[2]});
}

Ref server_enter(Call& c) { return Ref::borrow(c[0]); }

Ref server_exit(Call& c) {
    py::call_method(c[0], "close");
    return py::boolean(false);
}

Ref server_repr(Call& c) {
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
    return Ref::steal(PyUnicode_FromFormat("<tandril.fed.Server: %zu participants, %U, round %llu>", core.peers.size(),
                                           strategy.get(), static_cast<unsigned long long>(core.round)));
}

Ref server_participants(Call& c) {
    Core& core = core_of(c[0]);
    Ref names = py::new_list();
    for (const Peer& p : core.peers) py::append(names.get(), py::str(p.name).get());
    return names;
}

Ref server_round(Call& c) { return Ref::steal(PyLong_FromUnsignedLongLong(core_of(c[0]).round)); }
Ref server_strategy(Call& c) { return core_of(c[0]).strategy_object; }
Ref server_history(Call& c) { return core_of(c[0]).history; }

Ref property(py::ModuleBuilder& m, const char* name, py::Impl impl, const char* doc) {
    std::string qualname = std::string("Server.") + name;
    Ref fget = m.function({.name = name, .params = {"self"}, .impl = impl, .doc = doc}, qualname.c_str());
    return py::call(reinterpret_cast<PyObject*>(&PyProperty_Type), {fget.get()}, {{"doc", py::str(doc).get()}});
}

}  // namespace

void define(py::ModuleBuilder& m) {
    Ref none = py::none();
    Ref thirty = Ref::steal(PyFloat_FromDouble(30.0));
    Ref zero = py::integer(0);
    Ref one = py::integer(1);
    m.make_class(
        "Server",
        {{.name = "__init__",
          .params = {"self", "participants"},
          .impl = server_init,
          .kwonly = {"listen", "min_participants", "wait", "strategy", "initial", "config", "seed"},
          .defaults = py::defaults({py::new_tuple({}).get()}),
          .kwdefaults = py::keyword_defaults({{"listen", none.get()}, {"min_participants", none.get()},
                                              {"wait", thirty.get()}, {"strategy", none.get()},
                                              {"initial", none.get()}, {"config", none.get()}, {"seed", zero.get()}}),
          .doc = "Connect to the participants and get the initial weights; see the class docstring."},
         {.name = "fit",
          .params = {"self", "rounds"},
          .impl = server_fit,
          .kwonly = {"evaluate_every", "progress", "log_dir", "checkpoint"},
          .kwdefaults = py::keyword_defaults({{"evaluate_every", one.get()}, {"progress", none.get()},
                                              {"log_dir", none.get()}, {"checkpoint", none.get()}}),
          .doc = "Train for `rounds` more rounds and return the run's History.\n"
                 "\n"
                 "A round: the global weights and the config go to every participant, which runs\n"
                 "set_weights() and fit(); their weights come back with example counts and metrics,\n"
                 "and the strategy turns them into the next global weights. Every `evaluate_every`\n"
                 "rounds (by round number; 0 or None: never) the new weights are evaluated on every\n"
                 "participant and the metrics averaged weighted by example counts. Rounds are numbered\n"
                 "from 1 and the count goes on across fit() calls and after load_state_dict().\n"
                 "\n"
                 "progress: None shows a progress bar (tqdm) with the latest metrics when standard\n"
                 "error is a terminal, True always, False never. log_dir: writes history.csv after\n"
                 "every round and learning_curve.png at the end (matplotlib). checkpoint: a folder\n"
                 "where the whole server state is written after every round, atomically, as\n"
                 "checkpoint.npz (read it with tandril.fed.load_checkpoint()).\n"
                 "\n"
                 "A round fails with an error naming the participant and what went wrong: ParticipantError\n"
                 "when its task raised, ValueError when its weights do not fit the model (count, dtype,\n"
                 "shape) or hold NaN or infinity, ConnectionError when it is lost. The weights then stay\n"
                 "those of the last complete round."},
         {.name = "evaluate",
          .params = {"self"},
          .impl = server_evaluate,
          .doc = "Evaluate the current global weights on every participant; the metrics averaged\n"
                 "weighted by example counts. The config is that of the current round (0 before the first)."},
         {.name = "state_dict",
          .params = {"self"},
          .impl = server_state_dict,
          .doc = "The whole server state: {'round', 'seed', 'weights' (copies), 'strategy' (its\n"
                 "state_dict()), 'history' (a list of dicts)}: arrays, numbers and strings only."},
         {.name = "load_state_dict",
          .params = {"self", "state"},
          .impl = server_load_state_dict,
          .doc = "Restore a state from state_dict() or tandril.fed.load_checkpoint(): weights, optimiser\n"
                 "state, round count and history. fit() then goes on from that round; with participants\n"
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
         {.name = "__enter__", .params = {"self"}, .impl = server_enter},
         {.name = "__exit__", .params = {"self", "exc_type", "exc", "traceback"}, .impl = server_exit},
         {.name = "__repr__", .params = {"self"}, .impl = server_repr}},
        {{"__doc__",
          py::str("Server(participants=(), *, listen=None, min_participants=None, wait=30.0, strategy=None,\n"
                  "       initial=None, config=None, seed=0)\n"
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
                  "kept in the state for the rounds' random choices.\n"
                  "\n"
                  "Use it as a context manager, or call close(): either tells every participant that\n"
                  "the run is finished.").get()},
         {"weights", property(m, "weights", server_weights, "Copies of the current global weights (numpy arrays).").get()},
         {"round", property(m, "round", server_round, "The last complete round (0 before the first).").get()},
         {"participants", property(m, "participants", server_participants,
                                   "The participants' names (their own, else their addresses), in the order the rounds use.").get()},
         {"strategy", property(m, "strategy", server_strategy, "The strategy.").get()},
         {"history", property(m, "history", server_history, "The run's History: one record per round.").get()}});
}

}  // namespace tandril::fed::server
