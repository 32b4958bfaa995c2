// tandril.fed: the engine's strategies and aggregation rules as Python classes, over the
// C++ kernels. Arrays come in through the buffer protocol (numpy arrays, or CPU torch
// tensors through .numpy()) and are computed where they are; results are new numpy arrays.
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <tuple>

#include "core/buffer.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"
#include "fed/bridge.hpp"
#include "fed/codecs_module.hpp"
#include "fed/format.hpp"
#include "fed/kernels.hpp"
#include "fed/participant.hpp"
#include "fed/privacy_module.hpp"
#include "fed/server.hpp"
#include "fed/strategy.hpp"

namespace {

using namespace tandril;
using py::Call;
using py::FunctionDef;
using py::Ref;
using namespace fed::bridge;

// The text is bound as the module's __doc__ in exec(). It describes the Python surface that the
// rule and strategy classes below implement.
const char kModuleDoc[] =
    "Federated training: the engine, its strategies (server optimisers) and aggregation rules.\n"
    "\n"
    "serve(task, listen=... or coordinator=...) runs a participant: any object with\n"
    "get_weights(), set_weights(weights), fit(config) and evaluate(config). Server(...) is the\n"
    "coordinator: fit(rounds) sends the global weights to every participant, takes their\n"
    "trained weights back and lets the strategy compute the next global weights. Weights\n"
    "travel as raw arrays in a typed format, checked on arrival; nothing on the connections\n"
    "can run code.\n"
    "\n"
    "A strategy turns the global weights x and the weights y_i that the participants return\n"
    "after training into the next global weights, in two steps: its aggregation rule\n"
    "(aggregate=, Mean() by default) combines the updates y_i - x of every float32 and\n"
    "float64 array into one update, and its optimiser applies that update to x. Arrays of\n"
    "other dtypes (counters such as BatchNorm's num_batches_tracked, integer buffers) skip\n"
    "both: their next value is the participants' mean weighted by example counts, rounded to\n"
    "the nearest integer (ties to even).\n"
    "\n"
    "Weights are lists of arrays in a fixed order: numpy arrays, or CPU torch tensors, read\n"
    "in place through the buffer protocol; the arithmetic runs in C++ without the GIL.\n"
    "Every strategy's state (optimiser moments, Scaffold's control variate) comes out of\n"
    "state_dict() as numpy arrays and plain numbers, so a checkpoint holds no code, and\n"
    "the same inputs in the same participant order give bit-identical results.";

// Each capsule name tags the shared pointer stored on a Python object: strategies under _engine,
// rules under _rule. The same constant is passed when storing (capsule) and when reading
// (from_capsule), so the two uses must stay equal.
constexpr const char* kStrategyCapsule = "tandril.fed.strategy";
constexpr const char* kRuleCapsule = "tandril.fed.rule";
using StrategyPtr = std::shared_ptr<fed::Strategy>;
using RulePtr = std::shared_ptr<const fed::Rule>;

// ---- rules ----------------------------------------------------------------------------------

RulePtr rule_of(PyObject* self) {
    // Reads the shared rule from the object's _rule attribute. The text is the hint from_capsule
    // is given for an object without a usable _rule, such as a bare Rule().
    return from_capsule<RulePtr>(self, "_rule", kRuleCapsule,
                                 "make a rule with Mean(), Median(), TrimmedMean(), Krum() or NormBound()");
}

// aggregate=None means Mean().
RulePtr rule_argument(const Call& c, PyObject* aggregate, Ref& rule_object) {
    // None builds a new instance of the module's own Mean class. The strategy's aggregate property
    // then returns a real Mean object rather than None.
    if (aggregate == Py_None) {
        rule_object = py::call(c.global("Mean"));
        return rule_of(rule_object.get());
    }
    // Only the attribute's presence is checked here. rule_of then reads the capsule inside it, so
    // an unrelated object with a _rule attribute still fails there.
    if (!PyObject_HasAttrString(aggregate, "_rule"))
        py::raise(PyExc_TypeError,
                  "aggregate must be a rule: Mean(), Median(), TrimmedMean(beta), Krum(f, m) or "
                  "NormBound(max_norm, inner); got %R", aggregate);
    // The caller's own object is kept, so the strategy's aggregate property returns exactly what
    // was passed.
    rule_object = Ref::borrow(aggregate);
    return rule_of(aggregate);
}

// Every rule's __init__ ends here. rule_of, rule_repr and rule_parameter read the capsule back
// from _rule.
void set_rule(PyObject* self, RulePtr rule) {
    py::setattr(self, "_rule", capsule(std::move(rule), kRuleCapsule).get());
}

// Mean and Median take no parameters. The parameterised rules below are built inside checked(), as
// the module does around the engine calls that may throw.
Ref mean_init(Call& c) {
    set_rule(c[0], std::make_shared<fed::Mean>());
    return py::none();
}

Ref median_init(Call& c) {
    set_rule(c[0], std::make_shared<fed::Median>());
    return py::none();
}

Ref trimmed_init(Call& c) {
    // float_argument only converts the value and names it in its error. The allowed range of beta
    // is left to TrimmedMean's constructor.
    double beta = float_argument(c[1], "beta");
    set_rule(c[0], checked([&] { return std::make_shared<fed::TrimmedMean>(beta); }));
    return py::none();
}

Ref krum_init(Call& c) {
    // f and m are read as signed 64-bit integers. Their limits against the participant count
    // depend on each round, so only the constructor's own checks run here.
    std::int64_t f = int_argument(c[1], "f"), m = int_argument(c[2], "m");
    set_rule(c[0], checked([&] { return std::make_shared<fed::Krum>(f, m); }));
    return py::none();
}

Ref norm_bound_init(Call& c) {
    // max_norm is read before inner, so a bad max_norm raises before any Mean is built for
    // inner=None.
    double max_norm = float_argument(c[1], "max_norm");
    Ref inner;
    // inner=None becomes a fresh Mean through rule_argument. The inner Python object comes back in
    // `inner`, and its C++ rule is shared with the NormBound.
    RulePtr inner_rule = rule_argument(c, c[2], inner);
    set_rule(c[0], checked([&] { return std::make_shared<fed::NormBound>(max_norm, inner_rule); }));
    // _inner is set only after the NormBound was built, so a failing constructor leaves neither
    // _rule nor _inner. The inner property returns this stored object.
    py::setattr(c[0], "_inner", inner.get());
    return py::none();
}

// A base class made directly has no engine; its repr says so instead of raising.
Ref unset_repr(PyObject* self) {
    // Uses the type's tp_name, so a subclass's repr shows that subclass's name.
    return Ref::steal(PyUnicode_FromFormat("<%s object, not set up>", Py_TYPE(self)->tp_name));
}

Ref rule_repr(Call& c) {
    // The Rule base class defines only __repr__, so Rule() never sets _rule. Checking first keeps
    // repr from raising.
    if (!PyObject_HasAttrString(c[0], "_rule")) return unset_repr(c[0]);
    return py::str(rule_of(c[0])->repr());
}

Ref rule_parameter(Call& c) {
    // One getter serves every rule property. The property's name arrives as the closure from
    // property_getter, and dynamic_cast picks the rule type. Example: for Krum(2, 3).m, the cast
    // to Krum succeeds and name "m" returns 3.
    const std::string name = PyUnicode_AsUTF8(c.closure());
    RulePtr rule = rule_of(c[0]);
    // beta is answered only for TrimmedMean. The same name on any other rule falls through to the
    // AttributeError at the end.
    if (auto* t = dynamic_cast<const fed::TrimmedMean*>(rule.get()); t && name == "beta")
        return Ref::steal(PyFloat_FromDouble(t->beta()));
    if (auto* k = dynamic_cast<const fed::Krum*>(rule.get())) {
        if (name == "f") return py::integer(k->f());
        if (name == "m") return py::integer(k->m());
    }
    if (auto* n = dynamic_cast<const fed::NormBound*>(rule.get())) {
        if (name == "max_norm") return Ref::steal(PyFloat_FromDouble(n->max_norm()));
        // inner comes from the stored Python object, not from the C++ rule, so it is the object
        // the user passed or the Mean made for None.
        if (name == "inner") return py::getattr(c[0], "_inner");
    }
    // Reached only when the closure names a parameter that this rule's type does not have.
    py::raise(PyExc_AttributeError, "%s has no parameter %s", Py_TYPE(c[0])->tp_name, name.c_str());
}

// ---- strategies -----------------------------------------------------------------------------

std::string strategy_repr_text(const fed::Strategy& s) {
    // Rebuilds a constructor-like repr from the stored hyperparameters, each number formatted by
    // float_text. Each case leaves the parenthesis open, and the shared tail appends ",
    // aggregate=" plus the rule's repr and the closing parenthesis.
    const fed::Hyperparameters& h = s.settings();
    auto f = [](double v) { return fed::float_text(v); };
    std::string text;
    switch (s.kind()) {
        case fed::Optimiser::FedAvg: text = "FedAvg(lr=" + f(h.lr); break;
        case fed::Optimiser::FedAvgM: text = "FedAvgM(lr=" + f(h.lr) + ", momentum=" + f(h.momentum); break;
        case fed::Optimiser::FedAdagrad:
            text = "FedAdagrad(lr=" + f(h.lr) + ", beta1=" + f(h.beta1) + ", tau=" + f(h.tau);
            break;
        case fed::Optimiser::FedAdam:
            text = "FedAdam(lr=" + f(h.lr) + ", beta1=" + f(h.beta1) + ", beta2=" + f(h.beta2) + ", tau=" + f(h.tau);
            break;
        case fed::Optimiser::FedYogi:
            text = "FedYogi(lr=" + f(h.lr) + ", beta1=" + f(h.beta1) + ", beta2=" + f(h.beta2) + ", tau=" + f(h.tau);
            break;
        // mu comes before lr here, in the order of FedProx's __init__ parameters.
        case fed::Optimiser::FedProx: text = "FedProx(mu=" + f(h.mu) + ", lr=" + f(h.lr); break;
        case fed::Optimiser::Scaffold: text = "Scaffold(lr=" + f(h.lr); break;
    }
    return text + ", aggregate=" + s.rule().repr() + ")";
}

// Shared body of every strategy __init__. It resolves aggregate, builds the engine strategy inside
// checked(), stores it in _engine, and stores the rule's Python object in _aggregate for the
// aggregate property. If the constructor throws, neither attribute is set.
Ref make_strategy(Call& c, fed::Optimiser kind, fed::Hyperparameters h, PyObject* aggregate) {
    Ref rule_object;
    RulePtr rule = rule_argument(c, aggregate, rule_object);
    // The rule is shared, not copied: a NormBound and the strategy that uses it hold the same
    // const rule.
    StrategyPtr strategy = checked([&] { return std::make_shared<fed::Strategy>(kind, h, rule); });
    py::setattr(c[0], "_engine", capsule(std::move(strategy), kStrategyCapsule).get());
    py::setattr(c[0], "_aggregate", rule_object.get());
    return py::none();
}

Ref fedavg_init(Call& c) {
    // The designated initialisers leave the other Hyperparameters fields at their defaults, since
    // FedAvg reads only lr. c[2] is aggregate.
    return make_strategy(c, fed::Optimiser::FedAvg, {.lr = float_argument(c[1], "lr")}, c[2]);
}

Ref fedavgm_init(Call& c) {
    // c follows the parameters self, lr, momentum, aggregate, so aggregate is c[3].
    return make_strategy(c, fed::Optimiser::FedAvgM,
                         {.lr = float_argument(c[1], "lr"), .momentum = float_argument(c[2], "momentum")},
                         c[3]);
}

Ref fedadagrad_init(Call& c) {
    return make_strategy(c, fed::Optimiser::FedAdagrad,
                         {.lr = float_argument(c[1], "lr"), .beta1 = float_argument(c[2], "beta1"),
                          .tau = float_argument(c[3], "tau")},
                         c[4]);
}

// FedAdam and FedYogi take the same parameters (lr, beta1, beta2, tau, aggregate) and differ only
// in the Optimiser kind. exec makes both classes in one loop.
Ref adaptive_init(Call& c, fed::Optimiser kind) {
    return make_strategy(c, kind,
                         {.lr = float_argument(c[1], "lr"), .beta1 = float_argument(c[2], "beta1"),
                          .beta2 = float_argument(c[3], "beta2"), .tau = float_argument(c[4], "tau")},
                         c[5]);
}
Ref fedadam_init(Call& c) { return adaptive_init(c, fed::Optimiser::FedAdam); }
Ref fedyogi_init(Call& c) { return adaptive_init(c, fed::Optimiser::FedYogi); }

Ref fedprox_init(Call& c) {
    // FedProx's parameters are (self, mu, lr, aggregate), so mu is c[1] and lr is c[2], unlike the
    // other strategies, where lr comes first.
    return make_strategy(c, fed::Optimiser::FedProx,
                         {.lr = float_argument(c[2], "lr"), .mu = float_argument(c[1], "mu")}, c[3]);
}

Ref scaffold_init(Call& c) {
    return make_strategy(c, fed::Optimiser::Scaffold, {.lr = float_argument(c[1], "lr")}, c[2]);
}

Ref strategy_repr(Call& c) {
    // Same guard as rule_repr: a bare Strategy() never sets _engine.
    if (!PyObject_HasAttrString(c[0], "_engine")) return unset_repr(c[0]);
    return py::str(strategy_repr_text(*strategy_of(c[0])));
}

Ref strategy_setting(Call& c) {
    // The property name arrives as the closure. Any name not matched above selects h.mu, so it
    // relies on exec binding only lr, momentum, beta1, beta2, tau and mu. Example:
    // FedAvgM(momentum=0.5).momentum reads h.momentum and returns 0.5.
    const std::string name = PyUnicode_AsUTF8(c.closure());
    const fed::Hyperparameters& h = strategy_of(c[0])->settings();
    double value = name == "lr" ? h.lr : name == "momentum" ? h.momentum : name == "beta1" ? h.beta1
                 : name == "beta2" ? h.beta2 : name == "tau" ? h.tau : h.mu;
    return Ref::steal(PyFloat_FromDouble(value));
}

// Returns the Python rule object that make_strategy stored, which is also the Mean made when
// aggregate was None.
Ref strategy_aggregate(Call& c) { return py::getattr(c[0], "_aggregate"); }

Ref run_step(Call& c, PyObject* control_deltas, PyObject* total) {
    // Held keeps every input buffer open until this function returns. The C++ step then reads the
    // arrays in place after the GIL is released.
    StrategyPtr strategy = strategy_of(c[0]);
    Held held;
    fed::RoundInput in;
    in.global = read_weights(c[1], "weights", held);
    in.results = read_weight_lists(c[2], "results", held);
    // examples may be any iterable. The error's index is the count of entries already accepted, so
    // a negative third count reports examples[2].
    py::for_each(c[3], [&](const Ref& count) {
        std::int64_t n = int_argument(count.get(), "an example count");
        if (n < 0)
            py::raise(PyExc_ValueError, "examples[%zu] is %lld; example counts are >= 0",
                      in.examples.size(), static_cast<long long>(n));
        in.examples.push_back(static_cast<std::uint64_t>(n));
    });
    in.names = names_argument(c[4]);
    // Only Scaffold.step passes control_deltas; the base step passes nullptr. For Scaffold, a
    // missing or None control_deltas raises before any array is allocated.
    if (control_deltas && control_deltas != Py_None)
        in.control_deltas = read_weight_lists(control_deltas, "control_deltas", held);
    else if (strategy->kind() == fed::Optimiser::Scaffold)
        py::raise(PyExc_ValueError,
                  "Scaffold.step needs control_deltas: each participant's change of its control "
                  "variate, a list of arrays like its weights");
    // A None total leaves in.total_participants at its default. Otherwise it must be at least 1,
    // because it counts all participants.
    if (total && total != Py_None) {
        std::int64_t n = int_argument(total, "total");
        if (n < 1) py::raise(PyExc_ValueError, "total is %lld; it counts all participants, >= 1", static_cast<long long>(n));
        in.total_participants = static_cast<std::size_t>(n);
    }
    // The output arrays are created with the GIL held and shaped like the global weights. step
    // then fills them without the GIL and the list is returned as is.
    OutArrays out;
    new_arrays(in.global.layouts, out);
    without_gil([&] { strategy->step(in, out.arrays); });
    return out.list;
}

// The base Strategy.step has no control_deltas or total, so both stay null and run_step skips
// them.
Ref strategy_step(Call& c) { return run_step(c, nullptr, nullptr); }
// Scaffold.step's parameters are self, weights, results, examples, names, control_deltas, total,
// so the last two are c[5] and c[6].
Ref scaffold_step(Call& c) { return run_step(c, c[5], c[6]); }

Ref scaffold_control_variate(Call& c) {
    // The weights serve only for their layouts (dtype and shape). The control variate is written
    // into new arrays, not into the inputs.
    StrategyPtr strategy = strategy_of(c[0]);
    Held held;
    fed::Weights like = read_weights(c[1], "weights", held);
    OutArrays out;
    new_arrays(like.layouts, out);
    checked([&] { strategy->control_variate(like.layouts, out.arrays); });
    return out.list;
}

Ref strategy_fit_config(Call& c) {
    StrategyPtr strategy = strategy_of(c[0]);
    // The result is a new dict, so the caller's mapping is never modified.
    Ref config = py::new_dict();
    // PyDict_Update accepts any mapping and returns -1 with a Python error set. Throwing py::Error
    // lets that error reach the caller.
    if (c[1] != Py_None && PyDict_Update(config.get(), c[1]) < 0) throw py::Error();
    // Only FedProx adds an entry. Its proximal_mu overwrites one the caller's config already had,
    // because it is set after the copy.
    if (strategy->kind() == fed::Optimiser::FedProx)
        py::set_item(config.get(), py::str("proximal_mu").get(),
                     Ref::steal(PyFloat_FromDouble(strategy->settings().mu)).get());
    return config;
}

Ref strategy_state_dict(Call& c) {
    StrategyPtr strategy = strategy_of(c[0]);
    // state() gives a snapshot. Each array is copied into a new numpy array, so later steps do not
    // change a returned state dict.
    fed::State state = strategy->state();
    Ref out = py::new_dict();
    py::set_item(out.get(), py::str("steps").get(), Ref::steal(PyLong_FromUnsignedLongLong(state.steps)).get());
    for (const auto& [key, array] : state.arrays) {
        Ref value = new_array(array.layout);
        py::Buffer buffer(value.get(), PyBUF_WRITABLE);
        std::memcpy(buffer.data(), array.bytes.data(), array.bytes.size());
        // The key joins the StateKey's name and index with a dot, e.g. {"m", 0} becomes "m.0".
        // load_state_dict splits it back at the last dot.
        py::set_item(out.get(), py::str(key.first + "." + std::to_string(key.second)).get(), value.get());
    }
    return out;
}

Ref strategy_load_state_dict(Call& c) {
    // Inverse of state_dict. Every key is parsed and every array is copied into owned bytes before
    // load_state runs once at the end, so a bad entry raises with the strategy's state unchanged.
    StrategyPtr strategy = strategy_of(c[0]);
    if (!PyDict_Check(c[1])) py::raise(PyExc_TypeError, "state must be a dict, as state_dict() gives");
    fed::State state;
    bool has_steps = false;
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(c[1], &pos, &key, &value)) {
        const char* name = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (!name) py::raise(PyExc_TypeError, "state keys are strings, got %R", key);
        const std::string text = name;
        // "steps" is the only key without an index. It is required, and it must be at least 0.
        if (text == "steps") {
            std::int64_t steps = int_argument(value, "state['steps']");
            if (steps < 0) py::raise(PyExc_ValueError, "state['steps'] is %lld, must be >= 0", static_cast<long long>(steps));
            state.steps = static_cast<std::uint64_t>(steps);
            has_steps = true;
            continue;
        }
        // Splitting at the last dot keeps dots inside the name: "a.b.3" gives name "a.b" and index
        // 3. A key without a dot has an empty index and is rejected before substr uses npos.
        const std::size_t dot = text.rfind('.');
        const std::string index_text = dot == std::string::npos ? "" : text.substr(dot + 1);
        // The index must be 1 to 9 decimal digits. That keeps std::stoul within range and rules
        // out the signs and spaces stoul itself would accept. Example: "m.x" and "m.-1" both
        // raise.
        if (index_text.empty() || index_text.size() > 9 || index_text.find_first_not_of("0123456789") != std::string::npos)
            py::raise(PyExc_ValueError,
                      "state key %R is neither 'steps' nor NAME.INDEX (such as 'm.0'), as state_dict() gives", key);
        // held is scoped to one iteration, so each value's buffer is released once its bytes are
        // copied into kept.
        Held held;
        InArray array = read_array(value, "state[" + text + "]", held);
        fed::StateArray kept{array.layout, {}};
        // The byte count comes from held's last buffer, the one just added for this value by
        // read_array.
        const std::size_t bytes = static_cast<std::size_t>(held.buffers.back().size());
        kept.bytes.resize(bytes);
        std::memcpy(kept.bytes.data(), array.data, bytes);
        // emplace keeps the first of two keys that parse to the same pair, such as "m.0" and
        // "m.00", in the dict's iteration order.
        state.arrays.emplace(fed::StateKey{text.substr(0, dot), std::stoul(index_text)}, std::move(kept));
    }
    // A dict of arrays alone is rejected, so a loaded state always sets steps.
    if (!has_steps) py::raise(PyExc_ValueError, "state has no 'steps': give what state_dict() returned");
    checked([&] {
        strategy->load_state(std::move(state));
        return 0;
    });
    return py::none();
}

// ---- participant helpers --------------------------------------------------------------------

Ref proximal_gradient(Call& c) {
    // The negated test also rejects NaN, for which every comparison is false, and rejects infinity
    // through isfinite.
    const double mu = float_argument(c[2], "mu");
    if (!(mu >= 0 && std::isfinite(mu))) py::raise(PyExc_ValueError, "mu must be a finite number >= 0, got %R", c[2]);
    // PySequence_List makes a list of any iterable, so a generator such as model.parameters() is
    // consumed once here and its length can be compared.
    Ref weights = Ref::steal(PySequence_List(c[0]));
    Ref global = Ref::steal(PySequence_List(c[1]));
    const Py_ssize_t n = PyList_GET_SIZE(weights.get());
    if (PyList_GET_SIZE(global.get()) != n)
        py::raise(PyExc_ValueError, "%zd weights but %zd global weights: give one global array per weight",
                  n, PyList_GET_SIZE(global.get()));
    // gradients stays null when the argument is None. The loop then reads each weight's .grad
    // instead.
    Ref gradients;
    if (c[3] != Py_None) {
        gradients = Ref::steal(PySequence_List(c[3]));
        if (PyList_GET_SIZE(gradients.get()) != n)
            py::raise(PyExc_ValueError, "%zd weights but %zd gradients: give one gradient per weight",
                      n, PyList_GET_SIZE(gradients.get()));
    }
    Held held;
    // Each job is validated and its buffers are opened with the GIL held before any arithmetic
    // runs. An error in a later array therefore leaves every gradient unchanged.
    struct Job {
        InArray g, w, x;
    };
    std::vector<Job> jobs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* w = PyList_GET_ITEM(weights.get(), i);
        Ref g;
        if (gradients) {
            g = Ref::borrow(PyList_GET_ITEM(gradients.get(), i));
        } else {
            // A torch parameter: its gradient is .grad, None where backward() left none.
            g = Ref::steal_or_null(PyObject_GetAttrString(w, "grad"));
            if (!g) {
                PyErr_Clear();
                py::raise(PyExc_TypeError,
                          "weights[%zd] has no .grad: for numpy arrays give gradients=, a list of "
                          "arrays to add the term to", i);
            }
            // A parameter whose .grad is None is skipped whole: its weight and global arrays are
            // not even read or checked. The global list is still indexed by i, so the two lists
            // stay aligned.
            if (g.get() == Py_None) continue;
        }
        const std::string at = "[" + std::to_string(i) + "]";
        // The gradient is the only one of the three arrays that the kernel writes; the weight and
        // the global weight are only read.
        Job job{read_array(g.get(), "gradients" + at, held, true), read_array(w, "weights" + at, held),
                read_array(PyList_GET_ITEM(global.get(), i), "global_weights" + at, held)};
        // w and x must match the gradient exactly in dtype and in shape. There is no broadcasting
        // and no conversion.
        for (const InArray* other : {&job.w, &job.x}) {
            if (other->layout.dtype != job.g.layout.dtype || other->layout.shape != job.g.layout.shape)
                py::raise(PyExc_ValueError, "%s is %s %s, but its gradient is %s %s",
                          (other == &job.w ? "weights" + at : "global_weights" + at).c_str(),
                          fed::dtype_name(other->layout.dtype), fed::shape_text(other->layout.shape).c_str(),
                          fed::dtype_name(job.g.layout.dtype), fed::shape_text(job.g.layout.shape).c_str());
        }
        // Integer and other dtypes raise here, before any gradient has been changed.
        if (!fed::is_float(job.g.layout.dtype))
            py::raise(PyExc_TypeError, "gradients%s is %s; the proximal term is computed for float32 "
                      "and float64", at.c_str(), fed::dtype_name(job.g.layout.dtype));
        jobs.push_back(std::move(job));
    }
    // The arithmetic runs without the GIL on buffers that held keeps open. Each gradient gains mu
    // * (w - x) elementwise, as proximal_gradient's docstring states.
    without_gil([&] {
        for (Job& job : jobs) {
            const std::size_t count = static_cast<std::size_t>(fed::element_count(job.g.layout.shape));
            // The dtype was checked to be float32 or float64 above, so the else branch handles
            // only float64.
            if (job.g.layout.dtype == fed::DType::Float32)
                fed::kernels::accumulate_update<float>({static_cast<float*>(job.g.data), count},
                                                       {static_cast<const float*>(job.w.data), count},
                                                       {static_cast<const float*>(job.x.data), count}, mu);
            else
                fed::kernels::accumulate_update<double>({static_cast<double*>(job.g.data), count},
                                                        {static_cast<const double*>(job.w.data), count},
                                                        {static_cast<const double*>(job.x.data), count}, mu);
        }
    });
    return py::none();
}

Ref set_threads(Call& c) {
    // Accepted values are 1 to 1024. The setting is passed to fed::kernels, which applies it to
    // later arithmetic on large arrays.
    std::int64_t n = int_argument(c[0], "threads");
    if (n < 1 || n > 1024) py::raise(PyExc_ValueError, "threads must be 1 to 1024, got %lld", static_cast<long long>(n));
    fed::kernels::set_threads(static_cast<unsigned>(n));
    return py::none();
}

Ref get_threads(Call&) { return py::integer(fed::kernels::threads()); }

// ---- messages (for tests and the data plane) ------------------------------------------------

fed::format::Kind kind_argument(PyObject* kind) {
    // A non-string kind skips the loop and raises. The loop compares against kind_name for each
    // kind from 1 to kLastKind, so kind 0 never matches.
    const char* text = PyUnicode_Check(kind) ? PyUnicode_AsUTF8(kind) : nullptr;
    if (text) {
        for (std::uint8_t k = 1; k <= fed::format::kLastKind; ++k)
            if (std::string(text) == fed::format::kind_name(static_cast<fed::format::Kind>(k)))
                return static_cast<fed::format::Kind>(k);
    }
    py::raise(PyExc_ValueError, "unknown message kind %R", kind);
}

Ref encode_message(Call& c) {
    fed::format::Outgoing message;
    message.kind = kind_argument(c[0]);
    // round and examples are read as signed integers and stored as unsigned 64-bit fields of the
    // message.
    message.round = static_cast<std::uint64_t>(int_argument(c[1], "round"));
    message.examples = static_cast<std::uint64_t>(int_argument(c[2], "examples"));
    message.fields = scalars_of(c[3], "fields");
    message.values = scalars_of(c[4], "values");
    // keep_weights is c[7], between control and update in the parameter list, so update is c[8].
    if (py::truthy(c[7])) message.flags |= fed::format::kKeepWeights;
    Held held;
    // The three groups are added in the order weights, control, update. Each entry holds its
    // array's data pointer, so held must keep every buffer open until encode has run.
    for (auto [seq, group, what] : {std::tuple{c[5], fed::format::Group::Weights, "weights"},
                                    std::tuple{c[6], fed::format::Group::Control, "control"},
                                    std::tuple{c[8], fed::format::Group::Update, "update"}}) {
        fed::Weights w = read_weights(seq, what, held);
        for (std::size_t i = 0; i < w.layouts.size(); ++i) message.arrays.push_back({group, w.layouts[i], w.data[i]});
    }
    // encode gives pieces whose sizes sum to total(). The bytes object is allocated once and the
    // pieces are copied in order.
    fed::format::Encoded encoded = checked([&] { return fed::format::encode(message); });
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(encoded.total())));
    char* at = PyBytes_AS_STRING(out.get());
    for (const fed::format::Piece& piece : encoded.pieces()) {
        std::memcpy(at, piece.data, piece.size);
        at += piece.size;
    }
    return out;
}

Ref decode_message(Call& c) {
    // data stays referenced for the whole call, because array_view later makes each array from it.
    Ref data = Ref::borrow(c[0]);
    fed::format::Parsed parsed;
    {
        py::Buffer buffer(data.get(), PyBUF_SIMPLE);
        std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(buffer.data()),
                                            static_cast<std::size_t>(buffer.size()));
        parsed = fed::format::parse(bytes);
    }
    // A parse error raises ValueError with the parser's own text.
    if (!parsed.ok()) py::raise(PyExc_ValueError, "%s", parsed.error.c_str());
    const fed::format::Message& m = parsed.message;
    Ref out = py::new_dict();
    auto put = [&](const char* key, PyObject* value) { py::set_item(out.get(), py::str(key).get(), value); };
    put("kind", py::str(fed::format::kind_name(m.kind)).get());
    put("round", Ref::steal(PyLong_FromUnsignedLongLong(m.round)).get());
    put("examples", Ref::steal(PyLong_FromUnsignedLongLong(m.examples)).get());
    put("keep_weights", py::boolean(m.flags & fed::format::kKeepWeights).get());
    put("fields", dict_of(m.fields).get());
    put("values", dict_of(m.values).get());
    // The lists are indexed by each entry's group value, and the puts below read index 0 as
    // weights, 1 as control and 2 as update. This relies on Group's values being 0, 1 and 2 in
    // that order.
    Ref groups[] = {py::new_list(), py::new_list(), py::new_list()};
    for (const fed::format::ArrayEntry& a : m.arrays)
        py::append(groups[static_cast<std::size_t>(a.group)].get(), array_view(data.get(), a).get());
    put("weights", groups[0].get());
    put("control", groups[1].get());
    put("update", groups[2].get());
    return out;
}

// ---- the module -----------------------------------------------------------------------------

void exec(py::ModuleBuilder& m) {
    // exec runs once when the module is imported. It binds the docstring, the classes and the
    // functions.
    m.bind("__doc__", py::str(kModuleDoc).get());
    // numpy is a dependency: a missing one is an ImportError of this module, not of a call.
    py::import("numpy");
    // f and i wrap numbers for the default lists, and `none` is one None shared by every defaults
    // list.
    auto f = [](double v) { return Ref::steal(PyFloat_FromDouble(v)); };
    auto i = [](long long v) { return py::integer(v); };
    Ref none = py::none();

    // Rules.
    Ref rule = m.make_class(
        "Rule",
        {{.name = "__repr__", .params = {"self"}, .impl = rule_repr}},
        {{"__doc__", py::str("Base class of the aggregation rules: how a strategy combines the\n"
                             "participants' updates y_i - x into one update.").get()}});
    m.make_class("Mean", {{.name = "__init__", .params = {"self"}, .impl = mean_init}},
                 {{"__doc__", py::str("The mean of the updates weighted by the participants' example counts:\n"
                                      "sum_i n_i (y_i - x) / sum_i n_i.").get()}},
                 rule.get());
    m.make_class("Median", {{.name = "__init__", .params = {"self"}, .impl = median_init}},
                 {{"__doc__", py::str("The coordinate-wise median of the updates (for an even count, the mean\n"
                                      "of the two middle values). Ignores example counts, which a Byzantine\n"
                                      "participant could inflate; tolerates fewer than half of the\n"
                                      "participants sending anything at all.").get()}},
                 rule.get());
    // beta defaults to 0.2.
    m.make_class("TrimmedMean",
                 {{.name = "__init__", .params = {"self", "beta"}, .impl = trimmed_init, .defaults = py::defaults({f(0.2).get()})}},
                 {{"__doc__", py::str("Coordinate-wise trimmed mean (Yin et al. 2018): drops the floor(beta * n)\n"
                                      "lowest and highest values of every coordinate and averages the rest,\n"
                                      "ignoring example counts. 0 <= beta < 0.5; tolerates up to floor(beta * n)\n"
                                      "Byzantine participants. A round with too few participants for one value\n"
                                      "to be dropped at each end raises ValueError saying how many it needs.").get()},
                  {"beta", property_of(m, "TrimmedMean", property_getter("beta", rule_parameter),
                                       "The fraction dropped at each end.").get()}},
                 rule.get());
    // f and m both default to 1, so Krum() averages only the single best update.
    m.make_class("Krum",
                 {{.name = "__init__", .params = {"self", "f", "m"}, .impl = krum_init,
                   .defaults = py::defaults({i(1).get(), i(1).get()})}},
                 {{"__doc__", py::str("Krum (Blanchard et al. 2017): scores each update by the sum of its squared\n"
                                      "distances to its n - f - 2 nearest others and takes the best; with m > 1\n"
                                      "the unweighted mean of the m best (Multi-Krum). Distances come from the\n"
                                      "Gram matrix of the updates. Needs n >= 2f + 3 participants and\n"
                                      "m <= n - f, else the round raises ValueError saying so.").get()},
                  {"f", property_of(m, "Krum", property_getter("f", rule_parameter),
                                    "The Byzantine participants tolerated.").get()},
                  {"m", property_of(m, "Krum", property_getter("m", rule_parameter),
                                    "The best updates averaged.").get()}},
                 rule.get());
    // inner defaults to None, which norm_bound_init turns into a new Mean.
    m.make_class("NormBound",
                 {{.name = "__init__", .params = {"self", "max_norm", "inner"}, .impl = norm_bound_init,
                   .defaults = py::defaults({none.get()})}},
                 {{"__doc__", py::str("Clips each participant's update to an L2 norm of at most max_norm,\n"
                                      "measured over all its float arrays together (y_i - x scaled by\n"
                                      "min(1, max_norm / |y_i - x|)), then combines the clipped updates with\n"
                                      "`inner` (None: Mean()).").get()},
                  {"max_norm", property_of(m, "NormBound", property_getter("max_norm", rule_parameter),
                                           "The largest L2 norm an update keeps.").get()},
                  {"inner", property_of(m, "NormBound", property_getter("inner", rule_parameter),
                                        "The rule that combines the clipped updates.").get()}},
                 rule.get());

    // Strategies.
    const char* step_doc =
        "Return the next global weights, new numpy arrays shaped like `weights`.\n"
        "\n"
        "weights: the current global weights; results: one list of arrays per participant,\n"
        "in a fixed order (the same order gives bit-identical results); examples: their\n"
        "example counts; names: optional participant names for error messages. The rule\n"
        "combines the updates y_i - x of the float arrays, then the optimiser applies the\n"
        "combined update; other arrays get the example-weighted mean, rounded. Raises\n"
        "ValueError naming the participant and the array when weights differ from the\n"
        "model's (count, dtype, shape) or hold NaN or infinity, and when the rule has too few\n"
        "participants. The optimiser's state changes only when the step succeeds.";
    const char* state_doc =
        "The optimiser's state: {'steps': int, 'NAME.INDEX': numpy array, ...}, copies of\n"
        "its arrays (m.i and v.i of the adaptive optimisers, momentum.i of FedAvgM,\n"
        "control.i of Scaffold, for each float array i). Plain arrays and numbers only: store\n"
        "it with numpy.savez and load it with numpy.load as it is (no objects).";
    const char* load_doc =
        "Replace the state with one from state_dict() (arrays copied). The next step checks\n"
        "that its arrays fit the weights, and raises ValueError naming the array if not.";
    const char* fit_config_doc =
        "The config to send with every fit request: a copy of `config` (a mapping, or None)\n"
        "with this strategy's entries added (FedProx: 'proximal_mu').";
    // The base class holds step, state_dict, load_state_dict, fit_config and __repr__, plus the
    // aggregate and lr properties. Each subclass adds its own __init__ and its own hyperparameter
    // properties.
    Ref strategy = m.make_class(
        "Strategy",
        {{.name = "step", .params = {"self", "weights", "results", "examples", "names"}, .impl = strategy_step,
          .defaults = py::defaults({none.get()}), .doc = step_doc},
         {.name = "state_dict", .params = {"self"}, .impl = strategy_state_dict, .doc = state_doc},
         {.name = "load_state_dict", .params = {"self", "state"}, .impl = strategy_load_state_dict, .doc = load_doc},
         {.name = "fit_config", .params = {"self", "config"}, .impl = strategy_fit_config,
          .defaults = py::defaults({none.get()}), .doc = fit_config_doc},
         {.name = "__repr__", .params = {"self"}, .impl = strategy_repr}},
        {{"__doc__", py::str("Base class of the strategies: an aggregation rule and a server optimiser.").get()},
         {"aggregate", property_of(m, "Strategy", property_getter("aggregate", strategy_aggregate),
                                   "The aggregation rule.").get()},
         {"lr", property_of(m, "Strategy", property_getter("lr", strategy_setting),
                            "The server learning rate.").get()}});

    // Makes one (name, property) pair for a class's attribute dict. The getter is
    // strategy_setting, with the name as its closure.
    auto setting = [&](const char* cls, const char* name, const char* doc) {
        return std::pair<const char*, Ref>{name, property_of(m, cls, property_getter(name, strategy_setting), doc)};
    };
    m.make_class("FedAvg",
                 {{.name = "__init__", .params = {"self", "lr", "aggregate"}, .impl = fedavg_init,
                   .defaults = py::defaults({f(1.0).get(), none.get()})}},
                 {{"__doc__", py::str("Federated averaging with a server learning rate: x + lr * update.").get()}},
                 strategy.get());
    // FedAvgM's defaults are lr 1.0 and momentum 0.9. aggregate defaults to None, i.e. Mean().
    auto m_momentum = setting("FedAvgM", "momentum", "The momentum factor.");
    m.make_class("FedAvgM",
                 {{.name = "__init__", .params = {"self", "lr", "momentum", "aggregate"}, .impl = fedavgm_init,
                   .defaults = py::defaults({f(1.0).get(), f(0.9).get(), none.get()})}},
                 {{"__doc__", py::str("Server momentum (Hsu et al. 2019) in PyTorch SGD's convention on\n"
                                      "g = -update: m = g in the first step, then m = momentum * m + g;\n"
                                      "x - lr * m. With momentum 0 and lr 1 it is FedAvg, bit for bit.").get()},
                  {m_momentum.first, m_momentum.second.get()}},
                 strategy.get());
    // The note holds one %s, where each class's own rule for v goes.
    const char* adaptive_note =
        "\n\nReddi et al. 2021, Algorithm 2, as the paper states it: m = 0 and v = tau**2 before\n"
        "the first round, and no bias correction:\n"
        "  m = beta1 * m + (1 - beta1) * update\n"
        "%s\n"
        "  x + lr * m / (sqrt(v) + tau)\n"
        "Other packages differ: some start v at 0 (a first step of about lr * sign(update)\n"
        "for small tau) or scale lr by Adam's bias correction; their FedAdagrad often drops\n"
        "the momentum beta1.";
    // The replacement is plain text, not printf, so no other characters in the note are read as
    // format codes.
    auto adaptive_doc = [&](const char* head, const char* v_rule) {
        std::string text = std::string(head) + adaptive_note;
        return py::str(text.replace(text.find("%s"), 2, v_rule));
    };
    auto a_beta1 = setting("FedAdagrad", "beta1", "The momentum of m.");
    auto a_tau = setting("FedAdagrad", "tau", "The adaptivity: larger is less adaptive.");
    // FedAdagrad's defaults are lr 0.1, beta1 0.0 and tau 1e-3. It has no beta2 property.
    m.make_class("FedAdagrad",
                 {{.name = "__init__", .params = {"self", "lr", "beta1", "tau", "aggregate"}, .impl = fedadagrad_init,
                   .defaults = py::defaults({f(0.1).get(), f(0.0).get(), f(1e-3).get(), none.get()})}},
                 {{"__doc__", adaptive_doc("Adaptive server optimiser FedAdagrad, with momentum beta1 (0 by default).",
                                           "  v = v + update**2").get()},
                  {a_beta1.first, a_beta1.second.get()}, {a_tau.first, a_tau.second.get()}},
                 strategy.get());
    // FedAdam and FedYogi are made in one loop and differ in their init, their default lr (0.1 and
    // 0.01) and their rule for v. Both default to beta1 0.9, beta2 0.99 and tau 1e-3.
    for (auto [name, impl, lr, v_rule] :
         {std::tuple{"FedAdam", &fedadam_init, 0.1, "  v = beta2 * v + (1 - beta2) * update**2"},
          std::tuple{"FedYogi", &fedyogi_init, 0.01, "  v = v - (1 - beta2) * update**2 * sign(v - update**2)"}}) {
        auto b1 = setting(name, "beta1", "The momentum of m.");
        auto b2 = setting(name, "beta2", "The decay of v.");
        auto tau = setting(name, "tau", "The adaptivity: larger is less adaptive.");
        std::string head = std::string("Adaptive server optimiser ") + name + ".";
        m.make_class(name,
                     {{.name = "__init__", .params = {"self", "lr", "beta1", "beta2", "tau", "aggregate"}, .impl = impl,
                       .defaults = py::defaults({f(lr).get(), f(0.9).get(), f(0.99).get(), f(1e-3).get(), none.get()})}},
                     {{"__doc__", adaptive_doc(head.c_str(), v_rule).get()},
                      {b1.first, b1.second.get()}, {b2.first, b2.second.get()}, {tau.first, tau.second.get()}},
                     strategy.get());
    }
    // As in the other definitions, the defaults fill the trailing parameters: lr 1.0 and aggregate
    // None. mu has no default here.
    auto mu = setting("FedProx", "mu", "The proximal term's weight, sent as 'proximal_mu'.");
    m.make_class("FedProx",
                 {{.name = "__init__", .params = {"self", "mu", "lr", "aggregate"}, .impl = fedprox_init,
                   .defaults = py::defaults({f(1.0).get(), none.get()})}},
                 {{"__doc__", py::str("FedProx (Li et al. 2020): FedAvg on the server; fit_config() adds\n"
                                      "'proximal_mu' = mu, and each participant adds mu * (w - w_global) to its\n"
                                      "gradients (proximal_gradient()), which keeps its local model near the\n"
                                      "global one. With mu = 0 it is FedAvg.").get()},
                  {mu.first, mu.second.get()}},
                 strategy.get());
    // Scaffold replaces step with a version that also takes control_deltas and total, defaulting
    // with names to None, and adds control_variate.
    m.make_class("Scaffold",
                 {{.name = "__init__", .params = {"self", "lr", "aggregate"}, .impl = scaffold_init,
                   .defaults = py::defaults({f(1.0).get(), none.get()})},
                  {.name = "step",
                   .params = {"self", "weights", "results", "examples", "names", "control_deltas", "total"},
                   .impl = scaffold_step,
                   .defaults = py::defaults({none.get(), none.get(), none.get()}),
                   .doc = "As Strategy.step, and also updates the server's control variate c from\n"
                          "control_deltas, each participant's change dc_i of its own control variate\n"
                          "(a list of arrays like its weights): c += (1 / total) * sum_i dc_i, where total\n"
                          "counts all participants, sampled or not (None: as many as sent results)."},
                  {.name = "control_variate", .params = {"self", "weights"}, .impl = scaffold_control_variate,
                   .doc = "The server's control variate c, new arrays shaped like `weights`: zeros\n"
                          "before the first step and for arrays that are not float32 or float64."}},
                 {{"__doc__", py::str("SCAFFOLD (Karimireddy et al. 2020), option II. The server keeps a control\n"
                                      "variate c (control_variate()) and sends it with the weights; participant i\n"
                                      "keeps its own c_i (zeros at first), corrects each local step\n"
                                      "y <- y - lr_local * (g(y) - c_i + c), and after K steps sets\n"
                                      "c_i+ = c_i - c + (x - y) / (K * lr_local), returning y and dc_i = c_i+ - c_i.\n"
                                      "The server: x + lr * rule(y_i - x) and c += sum_i dc_i / total.").get()}},
                 strategy.get());

    // gradients defaults to None, which makes proximal_gradient read each weight's .grad.
    m.def({.name = "proximal_gradient",
           .params = {"weights", "global_weights", "mu", "gradients"},
           .impl = proximal_gradient,
           .defaults = py::defaults({none.get()}),
           .doc = "Add FedProx's term mu * (w - w_global) to each gradient, in place.\n"
                  "\n"
                  "torch, after loss.backward():\n"
                  "    proximal_gradient(model.parameters(), global_weights, mu)\n"
                  "adds it to each parameter's .grad (parameters without one are skipped).\n"
                  "numpy: proximal_gradient(weights, global_weights, mu, gradients=grads) adds it to\n"
                  "the arrays in `grads`. global_weights are the weights the round began with, in\n"
                  "the same order; float32 and float64 only."});
    // The engine over the network.
    Ref participant_error = Ref::steal(PyErr_NewExceptionWithDoc(
        "tandril.fed.ParticipantError",
        "A participant's task raised: the message names the participant, the method (fit,\n"
        "evaluate or get_weights) and the participant's exception, which its own standard error\n"
        "shows with the traceback.",
        PyExc_RuntimeError, nullptr));
    m.bind("ParticipantError", participant_error.get());
    // These helpers come from tandril._fedtools and are bound into this module's namespace.
    m.import_from("tandril._fedtools", "Task");
    m.import_from("tandril._fedtools", "History");
    m.import_from("tandril._fedtools", "RoundRecord");
    m.import_from("tandril._fedtools", "Participation");
    m.import_from("tandril._fedtools", "load_checkpoint");
    // The server and participant parts are defined after ParticipantError and the _fedtools names
    // are bound.
    fed::server::define(m);
    fed::participant::define(m);

    // threads must be 1 to 1024, as set_threads checks.
    m.def({.name = "set_threads", .params = {"threads"}, .impl = set_threads,
           .doc = "Let the arithmetic on large arrays (a million elements and up) use this many\n"
                  "threads, 1 to keep it on the calling thread. Results do not depend on it.\n"
                  "The default is the number of CPUs, at most 4."});
    m.def({.name = "threads", .params = {}, .impl = get_threads,
           .doc = "How many threads the arithmetic on large arrays may use (set_threads())."});
    // The eight defaults fill every parameter but kind: round and examples 0, no fields or values,
    // empty weight, control and update groups, and keep_weights False.
    m.def({.name = "_encode_message",
           .params = {"kind", "round", "examples", "fields", "values", "weights", "control", "keep_weights",
                      "update"},
           .impl = encode_message,
           .defaults = py::defaults({i(0).get(), i(0).get(), none.get(), none.get(), py::new_tuple({}).get(),
                                     py::new_tuple({}).get(), Py_False, py::new_tuple({}).get()})});
    // Inverse of _encode_message. It returns a dict whose arrays are views made from the given
    // bytes.
    m.def({.name = "_decode_message", .params = {"data"}, .impl = decode_message});
    // The privacy and codec parts are defined last.
    fed::define_privacy(m);
    fed::define_codecs(m);
}

}  // namespace

namespace tandril::fed::bridge {

// Defined outside the anonymous namespace so that other files can read a strategy from a Python
// object. It uses the capsule name and _engine attribute that make_strategy writes.
std::shared_ptr<Strategy> strategy_of(PyObject* self) {
    return from_capsule<std::shared_ptr<Strategy>>(
        self, "_engine", kStrategyCapsule,
        "make a strategy with FedAvg(), FedAvgM(), FedAdagrad(), FedAdam(), FedYogi(), FedProx() or Scaffold()");
}

}  // namespace tandril::fed::bridge

// Registers exec as the initialiser of the fed extension module.
TANDRIL_MODULE(fed, exec)
