// tandril.fed's differential privacy: CentralDP, its clip policies, clip_update() for
// participants that clip themselves, and the accountant's names from tandril._accounting.
#include "fed/privacy_module.hpp"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "core/errors.hpp"
#include "fed/bridge.hpp"
#include "fed/privacy.hpp"

namespace tandril::fed {
namespace {

using namespace bridge;
using py::Call;
using py::Ref;

// Capsule name under which central_init stores the shared Mechanism, and which mechanism_of passes
// back to from_capsule when it reads `_mechanism`.
constexpr const char* kMechanismCapsule = "tandril.fed.privacy";
using MechanismPtr = std::shared_ptr<privacy::Mechanism>;

// Config key under which fit_config sends the coordinator's clip norm to participants when
// clip_on='participant'; define_privacy also binds it as DP_CLIP_KEY.
constexpr const char* kClipKey = "dp_clip";
// Metric name given in central_aggregate's error message and bound as DP_UNCLIPPED_METRIC; the
// coordinator itself takes the flags from aggregate's `unclipped` argument, not from metrics.
constexpr const char* kUnclippedMetric = "dp_unclipped";

// Becomes CentralDP.__doc__ in define_privacy.
const char kCentralDPDoc[] =
    "Participant-level differential privacy for a federated run (DP-FedAvg, McMahan et al. 2018).\n"
    "\n"
    "Each round, every participant's update y_i - x is clipped to an L2 norm of at most the clip\n"
    "norm C, measured over all its float arrays together; the clipped updates are summed with\n"
    "equal weights (example counts play no part: they would raise what one participant can\n"
    "move) and divided by the EXPECTED number of participants m (not the number that answered);\n"
    "Gaussian noise of standard deviation noise_multiplier * C / m is added to every coordinate.\n"
    "The strategy's optimiser then only post-processes the noised mean. The privacy is per\n"
    "participant: whatever one participant's data, the released model barely changes.\n"
    "\n"
    "clip: FixedClip(norm), or AdaptiveClip(...), which moves C towards a quantile of the update\n"
    "norms. delta: the delta at which epsilon is reported. max_epsilon: a round that would take\n"
    "epsilon past it is refused with PrivacyBudgetExceeded before it runs (None: no limit).\n"
    "clip_on='coordinator' clips the raw updates on the coordinator, which sees them;\n"
    "clip_on='participant' has participants clip before they send: with a Server (privacy=), each\n"
    "participant's serve() clips its update to the round's clip norm, which travels with the fit\n"
    "request; with aggregate() on its own, participants clip with clip_update() to the norm that\n"
    "fit_config() sends as 'dp_clip'. The coordinator clips again all the same.\n"
    "seed: an int below 2**256 that fixes the noise (for tests and reproductions; anyone who\n"
    "knows it can subtract the noise), None for 32 random bytes from the system. accounting:\n"
    "the method of PrivacyAccountant ('auto', 'gaussian', 'rdp' or 'pld').\n"
    "\n"
    "The noise is ChaCha20 keyed by the seed, with the round number as nonce: a checkpoint\n"
    "(state_dict()) resumes bit for bit, and holds the key, so keep checkpoints as secret as the\n"
    "updates themselves.";

// Every CentralDP method reaches its Mechanism through this. The shared_ptr it returns shares
// ownership, so the Mechanism outlives a concurrent replacement of `_mechanism` while
// central::release runs without the GIL.
MechanismPtr mechanism_of(PyObject* self) {
    return from_capsule<MechanismPtr>(self, "_mechanism", kMechanismCapsule, "make one with CentralDP()");
}

// Used for clip_on and the property names; central_init calls it only after PyUnicode_Check, so it
// sees a str there.
std::string text_of(PyObject* value) {
    const char* utf8 = PyUnicode_Check(value) ? PyUnicode_AsUTF8(value) : nullptr;
    if (!utf8) throw py::Error();
    return utf8;
}

// steal takes over the new reference that PyFloat_FromDouble returns.
Ref float_object(double value) { return Ref::steal(PyFloat_FromDouble(value)); }

// ---- clip policies --------------------------------------------------------------------------

Ref fixed_clip_init(Call& c) {
    // Validates the norm with the same privacy::check the Mechanism uses, on default Settings that
    // carry only this norm, so FixedClip(0) or FixedClip(inf) fails at construction rather than
    // later in CentralDP().
    privacy::Settings s;
    s.fixed.norm = float_argument(c[1], "norm");
    checked([&] {
        privacy::check(s);
        return 0;
    });
    // The policy keeps its settings only as Python floats, e.g. FixedClip(2) stores `_norm` = 2.0;
    // both the norm property and settings_of read this attribute back.
    py::setattr(c[0], "_norm", float_object(s.fixed.norm).get());
    return py::none();
}

Ref adaptive_clip_init(Call& c) {
    privacy::Settings s;
    s.adaptive = true;
    // count_noise starts at 0.0, the value that the settings read as "the expected count / 20";
    // only an explicit value replaces it below.
    s.adaptive_clip = {float_argument(c[1], "initial"), float_argument(c[2], "target_quantile"),
                       float_argument(c[3], "lr"), 0.0};
    if (c[4] != Py_None) {
        s.adaptive_clip.count_noise = float_argument(c[4], "count_noise");
        // The negated comparison also rejects NaN; 0 is refused because 0.0 is already the
        // sentinel for the default.
        if (!(s.adaptive_clip.count_noise > 0))
            py::raise(PyExc_ValueError,
                      "AdaptiveClip's count_noise must be a number > 0 (None: the expected count / "
                      "20); without noise the count would give away which updates were clipped; got %R", c[4]);
    }
    checked([&] {
        privacy::check(s);
        return 0;
    });
    const privacy::AdaptiveClipSettings& a = s.adaptive_clip;
    py::setattr(c[0], "_initial", float_object(a.initial).get());
    py::setattr(c[0], "_target_quantile", float_object(a.target_quantile).get());
    py::setattr(c[0], "_lr", float_object(a.lr).get());
    // Stores None rather than 0.0 for the default, so repr and the property show None and
    // settings_of turns it back into 0.0.
    py::setattr(c[0], "_count_noise", c[4] == Py_None ? c[4] : float_object(a.count_noise).get());
    return py::none();
}

// Shared getter of every ClipPolicy property: the closure holds the property's name, and the value
// comes from the underscored attribute that __init__ set, e.g. "lr" reads `_lr`.
Ref clip_attribute(Call& c) {
    return py::getattr(c[0], ("_" + text_of(c.closure())).c_str());
}

Ref clip_repr(Call& c) {
    Ref type_name = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(c[0])), "__name__");
    // An instance whose __init__ never ran has neither attribute; answering here keeps repr from
    // raising AttributeError. Having `_norm` then selects the FixedClip form, anything else the
    // AdaptiveClip form.
    if (!PyObject_HasAttrString(c[0], "_norm") && !PyObject_HasAttrString(c[0], "_initial"))
        return Ref::steal(PyUnicode_FromFormat("<%U object, not set up>", type_name.get()));
    if (PyObject_HasAttrString(c[0], "_norm"))
        return Ref::steal(PyUnicode_FromFormat("%U(norm=%R)", type_name.get(), py::getattr(c[0], "_norm").get()));
    return Ref::steal(PyUnicode_FromFormat(
        "%U(initial=%R, target_quantile=%R, lr=%R, count_noise=%R)", type_name.get(),
        py::getattr(c[0], "_initial").get(), py::getattr(c[0], "_target_quantile").get(),
        py::getattr(c[0], "_lr").get(), py::getattr(c[0], "_count_noise").get()));
}

// The mechanism's settings from a clip policy object.
privacy::Settings settings_of(const Call& c, double noise_multiplier, PyObject* clip) {
    // Rebuilds the Mechanism's Settings from the policy's stored attributes. Because these are
    // ordinary, writable Python attributes, every value is converted and passed through
    // privacy::check again here rather than trusted from the policy's own __init__.
    privacy::Settings s;
    s.noise_multiplier = noise_multiplier;
    // isinstance accepts subclasses of FixedClip and AdaptiveClip; a policy that is neither ends
    // in TypeError.
    if (PyObject_IsInstance(clip, c.global("FixedClip").get()) == 1) {
        s.fixed.norm = float_argument(py::getattr(clip, "_norm").get(), "FixedClip's norm");
    } else if (PyObject_IsInstance(clip, c.global("AdaptiveClip").get()) == 1) {
        s.adaptive = true;
        // A stored None becomes 0.0, the sentinel for "expected count / 20".
        Ref count = py::getattr(clip, "_count_noise");
        s.adaptive_clip = {float_argument(py::getattr(clip, "_initial").get(), "initial"),
                           float_argument(py::getattr(clip, "_target_quantile").get(), "target_quantile"),
                           float_argument(py::getattr(clip, "_lr").get(), "lr"),
                           count.get() == Py_None ? 0.0 : float_argument(count.get(), "count_noise")};
    } else {
        py::raise(PyExc_TypeError, "clip must be FixedClip(norm) or AdaptiveClip(...), got %R", clip);
    }
    checked([&] {
        privacy::check(s);
        return 0;
    });
    return s;
}

// ---- CentralDP ------------------------------------------------------------------------------

privacy::Key key_from_bytes(PyObject* bytes) {
    // Reads 32 bytes as eight little-endian 32-bit words: byte 4w + b lands in bits 8b to 8b + 7
    // of word w, so a seed of 2**32 gives key[1] = 1 and all other words 0. Both callers pass
    // exactly 32 bytes.
    const auto* data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(bytes));
    privacy::Key key{};
    for (std::size_t w = 0; w < key.size(); ++w)
        for (std::size_t b = 0; b < 4; ++b) key[w] |= static_cast<std::uint32_t>(data[4 * w + b]) << (8 * b);
    return key;
}

privacy::Key key_argument(PyObject* seed) {
    // With no seed, the key comes from os.urandom, so each run's noise differs and can be
    // reproduced only through state_dict().
    if (seed == Py_None) {
        Ref bytes = py::call(py::import_from("os", "urandom"), {py::integer(32).get()});
        return key_from_bytes(bytes.get());
    }
    // PyNumber_Index accepts int and objects with __index__ but rejects float; its error is
    // cleared so that the TypeError below is the one raised.
    Ref index = Ref::steal_or_null(PyNumber_Index(seed));
    if (!index) {
        PyErr_Clear();
        py::raise(PyExc_TypeError, "seed must be an int or None, got %R", seed);
    }
    // int.to_bytes(32, "little") raises OverflowError for negative values and for values of 2**256
    // or more, so every seed from 0 to 2**256 - 1 maps to exactly one key.
    Ref bytes = Ref::steal_or_null(PyObject_CallMethod(index.get(), "to_bytes", "is", 32, "little"));
    if (!bytes) {
        // Only the overflow is translated; any other exception propagates as it was raised.
        if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw py::Error();
        PyErr_Clear();
        py::raise(PyExc_ValueError, "seed must be an int from 0 to 2**256 - 1 (or None), got %R", seed);
    }
    return key_from_bytes(bytes.get());
}

// The accountant is given the stated noise_multiplier z, not the raised z_u of AdaptiveClip:
// plan() raises z_u exactly so that the update and the count released together are as private as
// z.
Ref make_accountant(const Call& c, double noise_multiplier, PyObject* delta, PyObject* sample_rate,
                    PyObject* sampling, PyObject* method) {
    return py::call(c.global("PrivacyAccountant"), {float_object(noise_multiplier).get(), delta},
                    {{"sample_rate", sample_rate}, {"sampling", sampling}, {"method", method}});
}

Ref central_init(Call& c) {
    PyObject* self = c[0];
    // Every argument is validated and the Mechanism built before the first setattr, so a failing
    // __init__ leaves no `_mechanism`, and repr then reports the object as not set up.
    const double noise_multiplier = float_argument(c[1], "noise_multiplier");
    privacy::Settings settings = settings_of(c, noise_multiplier, c[2]);
    PyObject* max_epsilon = c[4];
    if (max_epsilon != Py_None) {
        double limit = float_argument(max_epsilon, "max_epsilon");
        if (!(limit > 0)) py::raise(PyExc_ValueError, "max_epsilon must be a number > 0 or None, got %R", max_epsilon);
    }
    // PyUnicode_Check comes first so that text_of only ever sees a str.
    if (!PyUnicode_Check(c[5]) || (text_of(c[5]) != "coordinator" && text_of(c[5]) != "participant"))
        py::raise(PyExc_ValueError, "clip_on must be 'coordinator' or 'participant', got %R", c[5]);
    const privacy::Key key = key_argument(c[6]);
    // The accountant starts at sample_rate 1.0 with 'poisson', which claims no amplification until
    // set_sampling() says otherwise.
    Ref accountant = make_accountant(c, noise_multiplier, c[3], float_object(1.0).get(),
                                     py::str("poisson").get(), c[7]);
    auto mechanism = checked([&] { return std::make_shared<privacy::Mechanism>(settings, key); });
    py::setattr(self, "_mechanism", capsule(MechanismPtr(std::move(mechanism)), kMechanismCapsule).get());
    // The policy object is kept for repr and the clip property. The Mechanism took its own copy of
    // the Settings, so later changes to the policy's attributes do not reach it.
    py::setattr(self, "_clip", c[2]);
    py::setattr(self, "_max_epsilon", max_epsilon == Py_None ? max_epsilon : float_object(float_argument(max_epsilon, "max_epsilon")).get());
    py::setattr(self, "_clip_on", c[5]);
    py::setattr(self, "_accounting", c[7]);
    py::setattr(self, "_accountant", accountant.get());
    return py::none();
}

Ref central_set_sampling(Call& c) {
    PyObject* self = c[0];
    Ref old = py::getattr(self, "_accountant");
    Ref fresh = make_accountant(c, mechanism_of(self)->settings().noise_multiplier,
                                py::getattr(old.get(), "delta").get(), c[1], c[2],
                                py::getattr(self, "_accounting").get());
    // The number of rounds already accounted at the old rate.
    const long long spent = PyLong_AsLongLong(py::getattr(old.get(), "rounds").get());
    if (spent > 0) {
        // Compares the rate as each accountant records it in its state_dict, so a new sampling
        // that accounts at the same rate passes. The fresh accountant then inherits the old one's
        // history through load_state_dict.
        Ref before = py::call_method(old.get(), "state_dict");
        Ref after = py::call_method(fresh.get(), "state_dict");
        Ref key = py::str("sample_rate");
        if (!py::equal(py::get_item(before.get(), key.get()).get(), py::get_item(after.get(), key.get()).get()))
            py::raise(PyExc_ValueError,
                      "the sampling cannot change after %lld round(s) were accounted at another rate: "
                      "set it before the first round", spent);
        py::call_method(fresh.get(), "load_state_dict", {before.get()});
    }
    py::setattr(self, "_accountant", fresh.get());
    return py::none();
}

// With max_epsilon None nothing is checked; otherwise the accountant decides whether `rounds` more
// rounds would go past the limit, and it raises when they would.
void check_budget(PyObject* self, long long rounds) {
    Ref limit = py::getattr(self, "_max_epsilon");
    if (limit.get() == Py_None) return;
    py::call_method(py::getattr(self, "_accountant").get(), "check_budget",
                    {limit.get(), py::integer(rounds).get()});
}

Ref central_check_budget(Call& c) {
    const std::int64_t rounds = int_argument(c[1], "rounds");
    // Rejects zero and negative counts, which would check nothing.
    if (rounds < 1) py::raise(PyExc_ValueError, "rounds must be >= 1, got %lld", static_cast<long long>(rounds));
    check_budget(c[0], rounds);
    return py::none();
}

// expected must be finite and > 0 before plan(). Example with AdaptiveClip, z = 1 and the default
// count noise m / 20: for m = 30, sigma_b = 1.5 and z_u = (1 - 1/9)^(-1/2) ≈ 1.061; for m = 10, 2
// sigma_b = 1 = z, so plan() throws. With FixedClip the result is z.
Ref central_update_multiplier(Call& c) {
    MechanismPtr mechanism = mechanism_of(c[0]);
    const double expected = float_argument(c[1], "expected");
    if (!(expected > 0 && std::isfinite(expected)))
        py::raise(PyExc_ValueError, "expected must be a finite number > 0, got %R", c[1]);
    return float_object(checked([&] { return privacy::plan(mechanism->settings(), expected); }).update_multiplier);
}

// Decided by the stored `_clip_on`, which central_init restricted to 'coordinator' or
// 'participant'.
bool participant_clips(PyObject* self) { return text_of(py::getattr(self, "_clip_on").get()) == "participant"; }

Ref central_aggregate(Call& c) {
    PyObject* self = c[0];
    MechanismPtr mechanism = mechanism_of(self);
    const double expected = float_argument(c[3], "expected");
    // `held` stays in scope until after central::release, so the views read into `in` remain valid
    // while the Mechanism works on them without the GIL.
    Held held;
    RoundInput in;
    in.global = read_weights(c[1], "weights", held);
    in.results = read_weight_lists(c[2], "results", held);
    in.names = names_argument(c[5]);
    std::vector<std::uint8_t> reported;
    // Reports are accepted only with participant clipping. Each item becomes 1 or 0 by its
    // truthiness, in the order of `results`.
    if (c[4] != Py_None) {
        if (!participant_clips(self))
            py::raise(PyExc_ValueError,
                      "unclipped is for clip_on='participant', where participants clip their own "
                      "updates; with clip_on='coordinator' the coordinator tells from the updates");
        py::for_each(c[4], [&](const Ref& flag) { reported.push_back(py::truthy(flag.get()) ? 1 : 0); });
    } else if (participant_clips(self) && mechanism->settings().adaptive) {
        py::raise(PyExc_ValueError,
                  "AdaptiveClip with clip_on='participant' needs unclipped=: for each participant, "
                  "whether its update was within the clip (what clip_update() returned, reported "
                  "as the metric '%s')", kUnclippedMetric);
    }
    // Fresh arrays shaped like the global weights; release writes every one of them, with zeros
    // for arrays that are not float.
    OutArrays out;
    new_arrays(in.global.layouts, out);
    // Budget check, release and spend all happen in central::release, in that order.
    const privacy::Release release = central::release(self, in, expected, reported, out.arrays);
    // Returns (list of update arrays, clip norm of the next round).
    return py::new_tuple({out.list.get(), float_object(release.next_clip).get()});
}

Ref central_fit_config(Call& c) {
    Ref config = py::new_dict();
    // PyDict_Update copies any mapping, so the caller's config is never modified.
    if (c[1] != Py_None && PyDict_Update(config.get(), c[1]) < 0) throw py::Error();
    // The Mechanism's current clip is the norm that the next release will use, so participants
    // clip to the same norm that the coordinator then applies again.
    if (participant_clips(c[0]))
        py::set_item(config.get(), py::str(kClipKey).get(), float_object(mechanism_of(c[0])->state().clip).get());
    return config;
}

Ref central_spent(Call& c) { return py::call_method(py::getattr(c[0], "_accountant").get(), "spent"); }

Ref central_state_dict(Call& c) {
    const privacy::MechanismState state = mechanism_of(c[0])->state();
    // The accountant's state_dict supplies 'rounds'. central::release calls spend() once per
    // successful release, so its count matches the Mechanism's release number, which
    // load_state_dict restores from it.
    Ref out = py::call_method(py::getattr(c[0], "_accountant").get(), "state_dict");
    py::set_item(out.get(), py::str("clip").get(), float_object(state.clip).get());
    // The key is copied word for word in host byte order; load_state_dict copies it back the same
    // way.
    Ref key = new_array({DType::UInt32, {static_cast<std::int64_t>(state.key.size())}});
    {
        // The buffer is released at the end of this block, before the dict is returned.
        py::Buffer buffer(key.get(), PyBUF_WRITABLE);
        std::memcpy(buffer.data(), state.key.data(), sizeof state.key);
    }
    py::set_item(out.get(), py::str("key").get(), key.get());
    return out;
}

// The whole state is validated into a local MechanismState first. The accountant loads next, and
// it may refuse a state accounted with other settings; the Mechanism loads last. When the
// Mechanism refuses, the accountant's previous state is put back, so neither part moves without
// the other.
Ref central_load_state_dict(Call& c) {
    PyObject* self = c[0];
    MechanismPtr mechanism = mechanism_of(self);
    if (!PyDict_Check(c[1])) py::raise(PyExc_TypeError, "state must be a dict, as state_dict() gives");
    auto item = [&](const char* name) {
        // Borrowed reference and no exception on a missing key, so the ValueError below is the
        // only error raised for it.
        PyObject* value = PyDict_GetItemString(c[1], name);
        if (!value) py::raise(PyExc_ValueError, "state has no '%s': give what state_dict() returned", name);
        return value;
    };
    privacy::MechanismState state;
    state.clip = float_argument(item("clip"), "state['clip']");
    const std::int64_t rounds = int_argument(item("rounds"), "state['rounds']");
    // Negative counts are refused before the cast, which would otherwise turn -1 into 2**64 - 1.
    if (rounds < 0) py::raise(PyExc_ValueError, "state['rounds'] is %lld, must be >= 0", static_cast<long long>(rounds));
    state.releases = static_cast<std::uint64_t>(rounds);
    {
        Held held;
        InArray key = read_array(item("key"), "state['key']", held);
        // Only uint32 with shape exactly (8,) fills the 32-byte key; anything else is refused
        // before the memcpy.
        if (key.layout.dtype != DType::UInt32 || key.layout.shape != Shape{8})
            py::raise(PyExc_ValueError, "state['key'] is %s %s; it is uint32 (8,), as state_dict() gives",
                      dtype_name(key.layout.dtype), shape_text(key.layout.shape).c_str());
        std::memcpy(state.key.data(), key.data, sizeof state.key);
    }
    Ref accountant = py::getattr(self, "_accountant");
    Ref previous = py::call_method(accountant.get(), "state_dict");
    py::call_method(accountant.get(), "load_state_dict", {c[1]});
    try {
        checked([&] {
            mechanism->load_state(state);
            return 0;
        });
    } catch (const py::Error&) {
        // Pending saves the Mechanism's exception while the rollback calls into Python, then sets
        // it again before rethrowing.
        py::Pending pending;
        py::call_method(accountant.get(), "load_state_dict", {previous.get()});
        pending.restore();
        throw;
    }
    return py::none();
}

Ref central_attribute(Call& c) {
    // noise_multiplier, clip_norm and rounds come from the Mechanism, delta from the accountant;
    // every other name reads its underscored attribute, e.g. "accountant" reads `_accountant`.
    const std::string name = text_of(c.closure());
    if (name == "noise_multiplier") return float_object(mechanism_of(c[0])->settings().noise_multiplier);
    if (name == "clip_norm") return float_object(mechanism_of(c[0])->state().clip);
    if (name == "rounds") return Ref::steal(PyLong_FromUnsignedLongLong(mechanism_of(c[0])->state().releases));
    if (name == "delta") return py::getattr(py::getattr(c[0], "_accountant").get(), "delta");
    return py::getattr(c[0], ("_" + name).c_str());
}

Ref central_repr(Call& c) {
    // Same guard as clip_repr: without `_mechanism`, __init__ never completed.
    if (!PyObject_HasAttrString(c[0], "_mechanism"))
        return Ref::steal(PyUnicode_FromFormat("<%s object, not set up>", Py_TYPE(c[0])->tp_name));
    Ref delta = py::getattr(py::getattr(c[0], "_accountant").get(), "delta");
    return Ref::steal(PyUnicode_FromFormat(
        "CentralDP(noise_multiplier=%R, clip=%R, delta=%R, max_epsilon=%R, clip_on=%R)",
        float_object(mechanism_of(c[0])->settings().noise_multiplier).get(), py::getattr(c[0], "_clip").get(),
        delta.get(), py::getattr(c[0], "_max_epsilon").get(), py::getattr(c[0], "_clip_on").get()));
}

// ---- participants ---------------------------------------------------------------------------

Ref clip_update_function(Call& c) {
    // The clip is converted first, so a bad clip fails before any weights are read.
    const double clip = float_argument(c[2], "clip");
    Held held;
    Weights weights = read_weights(c[0], "weights", held, nullptr, true);
    Weights global = read_weights(c[1], "global_weights", held);
    // Mutable views over the very memory of `weights`, so clip_update() scales the trained weights
    // in place. Non-float arrays are included, but clip_update() writes only float arrays.
    std::vector<MutableArray> writable;
    for (std::size_t a = 0; a < weights.layouts.size(); ++a)
        writable.push_back({weights.layouts[a].dtype, const_cast<void*>(weights.data[a]),
                            static_cast<std::size_t>(element_count(weights.layouts[a].shape))});
    bool unclipped = false;
    // The GIL is dropped only for the arithmetic; `held` keeps the views valid throughout.
    without_gil([&] { unclipped = privacy::clip_update(global, weights, writable, clip); });
    return py::boolean(unclipped);
}

}  // namespace

void define_privacy(py::ModuleBuilder& m) {
    // Re-exports the accountant's names; types get __module__ 'tandril.fed' so that they present
    // as this module's.
    for (const char* name : {"PrivacyAccountant", "PrivacyBudgetExceeded", "record_level_epsilon", "DP_EPSILON_METRIC"}) {
        Ref value = py::import_from("tandril._accounting", name);
        if (PyType_Check(value.get())) py::setattr(value.get(), "__module__", py::str("tandril.fed").get());
        m.bind(name, value.get());
    }
    m.bind("DP_CLIP_KEY", py::str(kClipKey).get());
    m.bind("DP_UNCLIPPED_METRIC", py::str(kUnclippedMetric).get());
    auto f = [](double v) { return float_object(v); };
    Ref none = py::none();

    // Base class giving FixedClip and AdaptiveClip a shared repr.
    Ref clip_base = m.make_class(
        "ClipPolicy", {{.name = "__repr__", .params = {"self"}, .impl = clip_repr}},
        {{"__doc__", py::str("Base class of the clip policies of CentralDP: FixedClip and AdaptiveClip.").get()}});
    // Builds a property of `cls` that reads `_name` through clip_attribute.
    auto attribute = [&](const char* cls, const char* name, const char* doc) {
        return std::pair<const char*, Ref>{name, property_of(m, cls, property_getter(name, clip_attribute), doc)};
    };
    auto norm = attribute("FixedClip", "norm", "The clip norm of every round.");
    Ref fixed = m.make_class(
        "FixedClip",
        {{.name = "__init__", .params = {"self", "norm"}, .impl = fixed_clip_init, .defaults = py::defaults({f(1.0).get()})}},
        {{"__doc__", py::str("Clip every update to the same L2 norm. Raises ValueError unless norm is\n"
                             "finite and > 0.").get()},
         {norm.first, norm.second.get()}},
        clip_base.get());
    auto initial = attribute("AdaptiveClip", "initial", "The clip norm of the first round.");
    auto quantile = attribute("AdaptiveClip", "target_quantile", "The fraction of updates to leave unclipped.");
    auto lr = attribute("AdaptiveClip", "lr", "The step of the geometric update.");
    auto count = attribute("AdaptiveClip", "count_noise",
                           "The standard deviation of the noise on the count, or None for the expected count / 20.");
    m.make_class(
        "AdaptiveClip",
        {{.name = "__init__", .params = {"self", "initial", "target_quantile", "lr", "count_noise"},
          .impl = adaptive_clip_init, .defaults = py::defaults({f(0.1).get(), f(0.5).get(), f(0.2).get(), none.get()})}},
        {{"__doc__", py::str(
              "Adaptive clipping (Andrew et al. 2021): the clip norm C follows the target_quantile of\n"
              "the participants' update norms. Each round counts the updates that C left UNCLIPPED,\n"
              "b = (sum_i (b_i - 1/2) + N(0, count_noise**2)) / m + 1/2 with m the expected count, and\n"
              "sets C = C * exp(-lr * (b - target_quantile)) for the next round. To keep the stated\n"
              "noise_multiplier z for updates and count together, the updates' noise is raised to\n"
              "z_u = (z**-2 - (2 * count_noise)**-2)**-0.5; that needs z < 2 * count_noise, and a round\n"
              "where it fails raises ValueError (with the default count_noise, m / 20, it needs more\n"
              "than 10 * z expected participants). CentralDP.update_multiplier(m) tells z_u ahead.").get()},
         {initial.first, initial.second.get()}, {quantile.first, quantile.second.get()},
         {lr.first, lr.second.get()}, {count.first, count.second.get()}},
        clip_base.get());

    auto property = [&](const char* name, const char* doc) {
        return std::pair<const char*, Ref>{name, property_of(m, "CentralDP", property_getter(name, central_attribute), doc)};
    };
    auto p_noise = property("noise_multiplier", "z: the noise's standard deviation over the clip norm.");
    auto p_clip = property("clip", "The clip policy.");
    auto p_delta = property("delta", "The delta at which epsilon is reported.");
    auto p_max = property("max_epsilon", "The privacy budget, or None.");
    auto p_on = property("clip_on", "'coordinator' or 'participant'.");
    auto p_accountant = property("accountant", "The PrivacyAccountant of this run.");
    auto p_norm = property("clip_norm", "The clip norm of the next round.");
    auto p_rounds = property("rounds", "The rounds released so far.");
    // Built once, so every CentralDP created without a clip shares this FixedClip(1.0);
    // settings_of only reads it.
    Ref default_clip = py::call(fixed, {f(1.0).get()});
    m.make_class(
        "CentralDP",
        {{.name = "__init__",
          .params = {"self", "noise_multiplier", "clip", "delta", "max_epsilon", "clip_on", "seed", "accounting"},
          .impl = central_init,
          .defaults = py::defaults({f(1.0).get(), default_clip.get(), f(1e-5).get(), none.get(),
                                    py::str("coordinator").get(), none.get(), py::str("auto").get()})},
         {.name = "set_sampling", .params = {"self", "sample_rate", "sampling"}, .impl = central_set_sampling,
          .defaults = py::defaults({py::str("poisson").get()}),
          .doc = "Account the rounds at this sampling: sample_rate q with sampling='poisson' (every\n"
                 "participant joins each round independently with probability q: amplification), or\n"
                 "sampling='other' (no amplification claimed: accounted as q = 1). See\n"
                 "PrivacyAccountant. Before the first round; later only to the same accounted rate."},
         {.name = "check_budget", .params = {"self", "rounds"}, .impl = central_check_budget,
          .defaults = py::defaults({py::integer(1).get()}),
          .doc = "Raise PrivacyBudgetExceeded when `rounds` more rounds would take epsilon past\n"
                 "max_epsilon (nothing when max_epsilon is None). Call it before a round starts."},
         {.name = "update_multiplier", .params = {"self", "expected"}, .impl = central_update_multiplier,
          .doc = "The multiplier of the updates' noise for `expected` participants per round:\n"
                 "noise_multiplier, raised for AdaptiveClip. ValueError when AdaptiveClip cannot keep\n"
                 "noise_multiplier at that count, saying what to change."},
         {.name = "aggregate", .params = {"self", "weights", "results", "expected", "unclipped", "names"},
          .impl = central_aggregate, .defaults = py::defaults({none.get(), none.get()}),
          .doc = "One private round: (the noised mean update, the clip norm of the next round).\n"
                 "\n"
                 "weights: the global weights x; results: the weights y_i the participants returned\n"
                 "(the update is y_i - x); expected: the expected number of participants per round\n"
                 "(sample_rate * population with sampling), which divides the clipped sum whatever\n"
                 "the number of results. The update is new numpy arrays shaped like `weights`;\n"
                 "arrays that are not float32 or float64 get zeros (their values would otherwise pass\n"
                 "un-noised). unclipped: with clip_on='participant' and AdaptiveClip, each\n"
                 "participant's report whether its update was within the clip. names: participant\n"
                 "names for errors. Refuses with PrivacyBudgetExceeded before anything when the\n"
                 "round would exceed max_epsilon; raises ValueError naming the participant and array\n"
                 "for weights that differ from the model's or hold NaN or infinity, and for float16\n"
                 "arrays. The round counts once it returns."},
         {.name = "fit_config", .params = {"self", "config"}, .impl = central_fit_config,
          .defaults = py::defaults({none.get()}),
          .doc = "A copy of `config` (a mapping, or None) with, for clip_on='participant', the clip\n"
                 "norm of this round as 'dp_clip' (DP_CLIP_KEY)."},
         {.name = "spent", .params = {"self"}, .impl = central_spent,
          .doc = "(epsilon, delta) after the rounds released so far."},
         {.name = "state_dict", .params = {"self"}, .impl = central_state_dict,
          .doc = "{'rounds': int, 'clip': float, 'key': uint32 array (8,), 'noise_multiplier',\n"
                 "'sample_rate', 'delta': float}: numbers and a numpy array only. The key is the noise's:\n"
                 "with it the noise of every round can be subtracted, so keep the state secret."},
         {.name = "load_state_dict", .params = {"self", "state"}, .impl = central_load_state_dict,
          .doc = "Resume from state_dict(): the next round's noise is the one the saved run would\n"
                 "have drawn. ValueError when the state was accounted with other settings."},
         {.name = "__repr__", .params = {"self"}, .impl = central_repr}},
        {{"__doc__", py::str(kCentralDPDoc).get()},
         {p_noise.first, p_noise.second.get()}, {p_clip.first, p_clip.second.get()},
         {p_delta.first, p_delta.second.get()}, {p_max.first, p_max.second.get()},
         {p_on.first, p_on.second.get()}, {p_accountant.first, p_accountant.second.get()},
         {p_norm.first, p_norm.second.get()}, {p_rounds.first, p_rounds.second.get()}});

    // Participant-side clipping; the coordinator clips again in release regardless.
    m.def({.name = "clip_update", .params = {"weights", "global_weights", "clip"}, .impl = clip_update_function,
           .doc = "Clip a participant's update in place, for CentralDP(clip_on='participant').\n"
                  "\n"
                  "weights: the trained weights (numpy arrays or CPU torch tensors, written in place);\n"
                  "global_weights: those the round began with, in the same order; clip: the round's\n"
                  "config['dp_clip']. Scales the update weights - global_weights down to an L2 norm of\n"
                  "`clip` over all float arrays when it is longer. Returns True when it was within\n"
                  "the clip: report it as metrics['dp_unclipped'] for AdaptiveClip."});
}

namespace central {

// Accessors for other parts of tandril.fed, such as the Server, that drive CentralDP from C++.
std::shared_ptr<privacy::Mechanism> mechanism(PyObject* dp) { return mechanism_of(dp); }

bool participant_clips(PyObject* dp) { return fed::participant_clips(dp); }

void check_budget(PyObject* dp, long long rounds) { fed::check_budget(dp, rounds); }

privacy::Release release(PyObject* dp, const RoundInput& in, double expected,
                         std::span<const std::uint8_t> reported_unclipped, std::span<const MutableArray> out) {
    MechanismPtr mechanism = mechanism_of(dp);
    // Order matters. The budget is checked first, so a refused round leaves everything untouched.
    // spend() runs only after the release succeeded; a release that throws advances neither the
    // release number nor the accountant, which keeps the two counts equal for state_dict().
    fed::check_budget(dp, 1);
    privacy::Release done;
    // The GIL is released for the clipping and noise; the MechanismPtr keeps the Mechanism alive
    // throughout.
    without_gil([&] { done = mechanism->release(in, expected, reported_unclipped, out); });
    py::call_method(py::getattr(dp, "_accountant").get(), "spend");
    return done;
}

}  // namespace central
}  // namespace tandril::fed
