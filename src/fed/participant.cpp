// tandril.fed.serve: a participant. It answers the server's requests by running its task's
// four methods and nothing else: every message is parsed and checked before anything of it
// reaches the task, and what the task returns is checked before it is sent. Weights arrive
// as numpy arrays over the received message, which is the participant's own (a fresh
// bytearray per message), and leave from the buffers the task returns.
//
// The loop runs on the caller's thread, so several serve() calls in one process run side by
// side on threads of their own; the channel's waits release the GIL.
#include <cmath>
#include <cstring>
#include <optional>

#include "core/errors.hpp"
#include "core/module.hpp"
#include "fed/bridge.hpp"
#include "fed/compression.hpp"
#include "fed/kernels.hpp"
#include "fed/net.hpp"
#include "fed/participant.hpp"
#include "fed/plane.hpp"
#include "fed/privacy.hpp"

namespace tandril::fed::participant {
namespace {

using namespace tandril::fed::bridge;
using py::Call;
using py::FunctionDef;

// ---- SCAFFOLD on the participant's side ---------------------------------------------------

// One Scaffold round's correction c - c_i, for scaffold_correction() while fit() runs.
struct ScaffoldRound {
    std::vector<Ref> correction;  // per array of the weights; null for arrays that are not float
    double lr_sum = 0;            // sum of the local learning rates of the corrected steps
};
thread_local ScaffoldRound* g_scaffold = nullptr;

struct InScaffoldRound {
    explicit InScaffoldRound(ScaffoldRound& round) { g_scaffold = &round; }
    ~InScaffoldRound() { g_scaffold = nullptr; }
};

template <class T>
std::span<T> span_of(const py::Buffer& b) {
    return {static_cast<T*>(b.data()), static_cast<std::size_t>(b.size()) / sizeof(T)};
}

Ref scaffold_correction(Call& c) {
    // Outside a Scaffold round's fit() there is nothing to correct: a task written for
    // Scaffold runs under every strategy.
    if (!g_scaffold) return py::none();
    ScaffoldRound& round = *g_scaffold;
    const double lr = float_argument(c[1], "lr");
    if (!(lr > 0 && std::isfinite(lr))) py::raise(PyExc_ValueError, "lr must be a finite number > 0, got %R", c[1]);
    Ref params = Ref::steal(PySequence_List(c[0]));
    const Py_ssize_t n = PyList_GET_SIZE(params.get());
    if (static_cast<std::size_t>(n) != round.correction.size())
        py::raise(PyExc_ValueError,
                  "%zd parameters for a model of %zu arrays: give them in the order and number of the task's "
                  "get_weights()", n, round.correction.size());
    Ref gradients;
    if (c[2] != Py_None) {
        gradients = Ref::steal(PySequence_List(c[2]));
        if (PyList_GET_SIZE(gradients.get()) != n)
            py::raise(PyExc_ValueError, "%zd parameters but %zd gradients: give one gradient per parameter", n,
                      PyList_GET_SIZE(gradients.get()));
    }
    Held held;
    struct Job {
        InArray grad;
        const void* correction;
    };
    std::vector<Job> jobs;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!round.correction[i]) continue;
        Ref g;
        if (gradients) {
            g = Ref::borrow(PyList_GET_ITEM(gradients.get(), i));
        } else {
            g = Ref::steal_or_null(PyObject_GetAttrString(PyList_GET_ITEM(params.get(), i), "grad"));
            if (!g) {
                PyErr_Clear();
                py::raise(PyExc_TypeError, "parameters[%zd] has no .grad: for numpy arrays give gradients=, the "
                          "arrays to add the correction to", i);
            }
        }
        if (g.get() == Py_None) continue;
        InArray grad = read_array(g.get(), "gradients[" + std::to_string(i) + "]", held, true);
        InArray corr = read_array(round.correction[i].get(), "correction", held);
        if (grad.layout.dtype != corr.layout.dtype || grad.layout.shape != corr.layout.shape)
            py::raise(PyExc_ValueError, "gradients[%zd] is %s %s, but array %zd of the weights is %s %s", i,
                      dtype_name(grad.layout.dtype), shape_text(grad.layout.shape).c_str(), i,
                      dtype_name(corr.layout.dtype), shape_text(corr.layout.shape).c_str());
        jobs.push_back({grad, corr.data});
    }
    without_gil([&] {
        for (const Job& job : jobs) {
            const std::size_t count = static_cast<std::size_t>(element_count(job.grad.layout.shape));
            const void* corr = job.correction;
            with_float(job.grad.layout.dtype, [&](auto tag) {
                using T = decltype(tag);
                kernels::add_scaled<T>({static_cast<T*>(job.grad.data), count}, {static_cast<const T*>(corr), count}, 1.0);
            });
        }
    });
    round.lr_sum += lr;
    return py::none();
}

// ---- the task ---------------------------------------------------------------------------

const char* const kMethods[] = {"get_weights", "set_weights", "fit", "evaluate"};

Ref method_of(PyObject* task, const char* name) {
    Ref m = Ref::steal_or_null(PyObject_GetAttrString(task, name));
    if (!m || !PyCallable_Check(m.get())) {
        PyErr_Clear();
        py::raise(PyExc_TypeError,
                  "the task %R has no %s() method; a task has get_weights(), set_weights(weights), fit(config) and "
                  "evaluate(config)", task, name);
    }
    return m;
}

// (examples, metrics) as fit() and evaluate() return them.
std::pair<std::uint64_t, std::vector<format::Scalar>> examples_and_metrics(PyObject* result, const char* method) {
    if (!PyTuple_Check(result) && !PyList_Check(result))
        py::raise(PyExc_TypeError, "%s() returned %R; it must return (examples, metrics): an int and a dict", method, result);
    Ref items = Ref::steal(PySequence_Tuple(result));
    if (PyTuple_GET_SIZE(items.get()) != 2)
        py::raise(PyExc_TypeError, "%s() returned %zd values; it must return (examples, metrics): an int and a dict",
                  method, PyTuple_GET_SIZE(items.get()));
    const std::string what = std::string("the examples that ") + method + "() returned";
    const std::int64_t examples = int_argument(PyTuple_GET_ITEM(items.get(), 0), what.c_str());
    if (examples < 0) py::raise(PyExc_ValueError, "%s() returned %lld examples; a count is 0 or more", method,
                                static_cast<long long>(examples));
    return {static_cast<std::uint64_t>(examples),
            scalars_of(PyTuple_GET_ITEM(items.get(), 1), std::string("the metrics that ") + method + "() returned")};
}

// The task's weights as arrays whose buffers go out as they are (a non-contiguous one is
// copied first).
Ref weights_of(PyObject* task) {
    Ref got = py::call(method_of(task, "get_weights"));
    if (!PySequence_Check(got.get()) || PyUnicode_Check(got.get()))
        py::raise(PyExc_TypeError, "get_weights() returned %R; it must return a list of numpy arrays or CPU torch tensors",
                  got.get());
    Ref out = py::new_list();
    Py_ssize_t i = 0;
    py::for_each(got.get(), [&](const Ref& item) {
        Ref array = as_buffer_object(item.get());
        if (!array)
            py::raise(PyExc_TypeError, "get_weights()[%zd] is a %s; give numpy arrays or CPU torch tensors", i,
                      Py_TYPE(item.get())->tp_name);
        {
            py::Buffer view(array.get(), PyBUF_RECORDS_RO);
            if (!PyBuffer_IsContiguous(&view.view(), 'C')) array = Ref();
        }
        if (!array) array = py::call_method(as_buffer_object(item.get()).get(), "copy");
        py::append(out.get(), array.get());
        ++i;
    });
    return out;
}

struct Reply {
    format::Outgoing message;
    Held held;
    std::vector<PyObject*> owners;

    void add(PyObject* list, format::Group group, const char* what) {
        Weights w = read_weights(list, what, held, &owners);
        for (std::size_t a = 0; a < w.layouts.size(); ++a) message.arrays.push_back({group, w.layouts[a], w.data[a]});
    }
};

}  // namespace

// ---- one participant --------------------------------------------------------------------

struct Participant {
    Ref task;
    std::string name;
    // The server's last hello said that it admits participants again (once its run has
    // started): after a lost connection, this one reconnects.
    bool come_back = false;
    // A hello came on the current connection: a server is at its other end.
    bool greeted = false;
    Ref control;  // Scaffold: c_i, a list like the weights (None for arrays that are not float)
    // The downlink: the last global weights this participant had (numpy arrays of its own,
    // which only a change from the server alters), and their version; null when it has none.
    Ref held;
    std::optional<std::uint64_t> held_version;
    // The uplink: its scratch space and TopK's residuals, from round to round.
    compression::Uplink uplink;

    // Numpy arrays over the message's arrays of `group`: views into the participant's own buffer.
    static Ref arrays(PyObject* data, const format::Message& m, format::Group group) {
        Ref list = py::new_list();
        for (const format::ArrayEntry& a : m.arrays)
            if (a.group == group) py::append(list.get(), array_view(data, a).get());
        return list;
    }

    static Ref copies(PyObject* list) {
        Ref out = py::new_list();
        for (Py_ssize_t a = 0; a < PyList_GET_SIZE(list); ++a)
            py::append(out.get(), py::call_method(PyList_GET_ITEM(list, a), "copy").get());
        return out;
    }

    Ref config(const format::Message& m) { return dict_of(m.values); }

    // The weights of a request that carries the downlink's fields, which this participant
    // then holds: the whole weights it brings (kept where they arrived, in the participant's
    // own buffer), or the change from the version held, applied to it. A change that cannot
    // apply leaves no weights held, so that the server's next request brings them whole.
    Ref receive(PyObject* data, const format::Message& m) {
        const std::uint64_t version = *compression::version_field(m.fields, format::kVersionField);
        const std::optional<std::uint64_t> base = compression::version_field(m.fields, format::kBaseField);
        if (!base) {
            held = arrays(data, m, format::Group::Weights);
            held_version = version;
            return held;
        }
        if (!held || held_version != *base)
            py::raise(PyExc_ValueError,
                      "the server sent the change of the weights from version %llu, but this participant holds %s: "
                      "the server lost track of it; its next request brings the weights whole",
                      static_cast<unsigned long long>(*base),
                      held_version ? ("version " + std::to_string(*held_version)).c_str() : "none");
        held_version.reset();
        if (*base != version) apply_change(data, m);
        held_version = version;
        return held;
    }

    // The held weights moved by a change: one encoded update per float array, in order, and
    // the other arrays whole. Everything is checked before anything changes.
    void apply_change(PyObject* data, const format::Message& m) {
        const std::optional<compression::Named> downlink =
            compression::codec_from_fields(m.fields, compression::Direction::Downlink);
        if (!downlink) throw Error("the server sent a change of the weights without naming its downlink codec");
        Held kept;
        const Weights ours = read_weights(held.get(), "the weights held", kept, nullptr, true);
        const py::Buffer buffer(data, PyBUF_SIMPLE);
        const auto* bytes = static_cast<const std::uint8_t*>(buffer.data());
        std::vector<const format::ArrayEntry*> changes, whole;
        for (const format::ArrayEntry& e : m.arrays) {
            if (e.group == format::Group::Update) changes.push_back(&e);
            else if (e.group == format::Group::Weights) whole.push_back(&e);
        }
        std::vector<codecs::Checked> checked;
        std::vector<ArrayLayout> others_held;
        for (std::size_t a = 0; a < ours.layouts.size(); ++a) {
            const ArrayLayout& layout = ours.layouts[a];
            if (!is_float(layout.dtype)) {
                others_held.push_back(layout);
                continue;
            }
            const std::size_t k = checked.size();
            if (k >= changes.size())
                throw Error("the server's change of the weights has " + std::to_string(changes.size()) +
                            " encoded arrays; the weights held have more float arrays");
            checked.push_back(compression::check_update(downlink->codec, {bytes + changes[k]->offset, changes[k]->length},
                                                        layout, "the server's change of array " + std::to_string(a)));
        }
        if (checked.size() != changes.size())
            throw Error("the server's change of the weights has " + std::to_string(changes.size()) +
                        " encoded arrays for the " + std::to_string(checked.size()) + " float arrays held");
        std::vector<ArrayLayout> sent;
        for (const format::ArrayEntry* e : whole) sent.push_back(e->layout);
        const std::string mismatch = signature_mismatch(others_held, sent, "the server's arrays that are not float");
        if (!mismatch.empty()) throw Error(mismatch);
        without_gil([&] {
            for (std::size_t a = 0, c = 0, w = 0; a < ours.layouts.size(); ++a) {
                const ArrayLayout& layout = ours.layouts[a];
                void* into = const_cast<void*>(ours.data[a]);
                const auto count = static_cast<std::size_t>(element_count(layout.shape));
                if (is_float(layout.dtype))
                    compression::apply(downlink->codec, checked[c++], {layout.dtype, into, count});
                else
                    std::memcpy(into, bytes + whole[w++]->offset, count * item_size(layout.dtype));
            }
        });
    }

    void fit(PyObject* data, const format::Message& m, Reply& reply) {
        Ref c = arrays(data, m, format::Group::Control);
        const bool scaffold = PyList_GET_SIZE(c.get()) > 0;
        std::optional<double> clip;
        for (const format::Scalar& f : m.fields)
            if (f.key == format::kClipField) clip = std::get<double>(f.value);
        const std::optional<compression::Named> encoder =
            compression::codec_from_fields(m.fields, compression::Direction::Uplink);
        ScaffoldRound round;
        // x goes to the task, which may train in the arrays it is given; x_kept is x as it
        // came, for the update.
        Ref x, x_kept;
        if (compression::version_field(m.fields, format::kVersionField)) {
            x_kept = receive(data, m);
            x = copies(x_kept.get());
        } else {
            x = arrays(data, m, format::Group::Weights);
            if (scaffold || clip || encoder) x_kept = copies(x.get());
        }
        if (scaffold) start_scaffold(c.get(), round);
        py::call(method_of(task.get(), "set_weights"), {x.get()});
        Ref result;
        if (scaffold) {
            InScaffoldRound active(round);
            result = py::call(method_of(task.get(), "fit"), {config(m).get()});
        } else {
            result = py::call(method_of(task.get(), "fit"), {config(m).get()});
        }
        auto [examples, metrics] = examples_and_metrics(result.get(), "fit");
        Ref y = weights_of(task.get());
        reply.message.kind = format::Kind::FitReply;
        reply.message.examples = examples;
        reply.message.values = std::move(metrics);
        Ref encoded;
        if (encoder) {
            encoded = encode_update(x_kept.get(), y.get(), *encoder, clip, reply);
        } else if (clip) {
            // The clipped weights go into a copy of x: held weights stay as the server sent them.
            if (x_kept.get() == held.get()) x_kept = copies(x_kept.get());
            const bool unclipped = clip_update(x_kept.get(), y.get(), *clip);
            reply.message.fields.push_back({format::kUnclippedField, unclipped});
            if (!unclipped) {
                // The clipped float arrays went into the copy of x; the others go as trained.
                Held held;
                Weights trained = read_weights(y.get(), "get_weights()", held);
                for (std::size_t a = 0; a < trained.layouts.size(); ++a)
                    if (!is_float(trained.layouts[a].dtype))
                        py::set_item(x_kept.get(), py::integer(static_cast<long long>(a)).get(),
                                     PyList_GET_ITEM(y.get(), static_cast<Py_ssize_t>(a)));
                y = x_kept;
            }
        }
        if (!encoder) reply.add(y.get(), format::Group::Weights, "get_weights()");
        if (scaffold) {
            Ref dc = finish_scaffold(x_kept.get(), y.get(), c.get(), round);
            reply.add(dc.get(), format::Group::Control, "the control variate change");
        }
        if (encoder) reply.add(encoded.get(), format::Group::Update, "the encoded update");
    }

    // The update y - x of every float array, clipped to an L2 norm of `clip` over all of them
    // when there is one, encoded with the request's uplink codec: a list of uint8 arrays for
    // the reply's encoded update. The arrays that are not float go into the reply whole, as
    // weights.
    Ref encode_update(PyObject* x, PyObject* y, const compression::Named& encoder, std::optional<double> clip,
                      Reply& reply) {
        Held held_arrays;
        const Weights before = read_weights(x, "the weights received", held_arrays);
        const Weights after = read_weights(y, "get_weights()", held_arrays);
        plane::check_signature(before.layouts, after, "the weights that get_weights() returned after fit()");
        std::optional<bool> unclipped;
        without_gil([&] {
            const std::vector<MutableArray> updates = uplink.difference(after, before);
            if (!clip) return;
            privacy::check_weights(before, after, "the weights that get_weights() returned after fit()");
            const double norm = std::sqrt(privacy::squared_update_norm(after, before));
            unclipped = norm <= *clip;
            if (*unclipped) return;
            for (const MutableArray& u : updates)
                if (u.data)
                    with_float(u.dtype, [&](auto tag) {
                        using T = decltype(tag);
                        kernels::scale<T>({static_cast<T*>(u.data), u.count}, *clip / norm);
                    });
        });
        if (unclipped) reply.message.fields.push_back({format::kUnclippedField, *unclipped});
        Ref encoded = py::new_list(), whole = py::new_list();
        for (std::size_t a = 0; a < before.layouts.size(); ++a) {
            const ArrayLayout& layout = before.layouts[a];
            if (!is_float(layout.dtype)) {
                py::append(whole.get(), PyList_GET_ITEM(y, static_cast<Py_ssize_t>(a)));
                continue;
            }
            const std::uint64_t size = checked([&] { return encoder.codec.encoded_size(layout.dtype, element_count(layout.shape)); });
            Ref bytes = new_array({DType::UInt8, {static_cast<std::int64_t>(size)}});
            py::Buffer out(bytes.get(), PyBUF_WRITABLE);
            without_gil([&] {
                uplink.encode(encoder.codec, a, encoder.seed, {static_cast<std::uint8_t*>(out.data()), size});
            });
            py::append(encoded.get(), bytes.get());
        }
        reply.add(whole.get(), format::Group::Weights, "get_weights()");
        return encoded;
    }

    // Clips the update y - x to an L2 norm of `clip` over all float arrays, into the arrays of
    // `x` (the participant's copy), leaving the task's own arrays as they are. Returns whether
    // the update was within the clip; raises ValueError when y does not fit x or holds NaN.
    static bool clip_update(PyObject* x, PyObject* y, double clip) {
        Held held;
        Weights global = read_weights(x, "the weights received", held, nullptr, true);
        Weights trained = read_weights(y, "get_weights()", held);
        std::vector<MutableArray> out;
        for (std::size_t a = 0; a < global.layouts.size(); ++a)
            out.push_back({global.layouts[a].dtype, const_cast<void*>(global.data[a]),
                           static_cast<std::size_t>(element_count(global.layouts[a].shape))});
        bool unclipped = false;
        without_gil([&] { unclipped = privacy::clip_update(global, trained, out, clip); });
        return unclipped;
    }

    // c - c_i for each float array, with c_i made (zeros) on the first Scaffold round.
    void start_scaffold(PyObject* c, ScaffoldRound& round) {
        const Py_ssize_t n = PyList_GET_SIZE(c);
        if (!control || PyList_GET_SIZE(control.get()) != n) {
            control = py::new_list();
            for (Py_ssize_t a = 0; a < n; ++a)
                py::append(control.get(), py::call(numpy_attr("zeros_like"), {PyList_GET_ITEM(c, a)}).get());
        }
        Held held;
        for (Py_ssize_t a = 0; a < n; ++a) {
            InArray server = read_array(PyList_GET_ITEM(c, a), "c", held);
            InArray own = read_array(PyList_GET_ITEM(control.get(), a), "c_i", held);
            if (server.layout.dtype != own.layout.dtype || server.layout.shape != own.layout.shape)
                py::raise(PyExc_ValueError, "the server's control variate of array %zd is %s %s, but this participant's "
                          "is %s %s: the model changed during the run", a, dtype_name(server.layout.dtype),
                          shape_text(server.layout.shape).c_str(), dtype_name(own.layout.dtype),
                          shape_text(own.layout.shape).c_str());
            if (!is_float(server.layout.dtype)) {
                round.correction.push_back(Ref());
                continue;
            }
            Ref corr = py::call(numpy_attr("zeros_like"), {PyList_GET_ITEM(c, a)});
            py::Buffer out(corr.get(), PyBUF_WRITABLE);
            const std::size_t count = static_cast<std::size_t>(element_count(server.layout.shape));
            with_float(server.layout.dtype, [&](auto tag) {
                using T = decltype(tag);
                kernels::add_scaled<T>(span_of<T>(out), {static_cast<const T*>(server.data), count}, 1.0);
                kernels::add_scaled<T>(span_of<T>(out), {static_cast<const T*>(own.data), count}, -1.0);
            });
            round.correction.push_back(corr);
        }
    }

    // Option II: c_i+ = c_i - c + (x - y) / (sum of local learning rates); returns dc_i = c_i+ - c_i
    // and keeps c_i+.
    Ref finish_scaffold(PyObject* x, PyObject* y, PyObject* c, const ScaffoldRound& round) {
        if (!(round.lr_sum > 0))
            py::raise(PyExc_RuntimeError,
                      "this is a Scaffold round, but fit() made no corrected step: call "
                      "tandril.fed.scaffold_correction(model.parameters(), lr) after each backward()");
        Held held;
        Weights xs = read_weights(x, "x", held), ys = read_weights(y, "get_weights()", held),
                cs = read_weights(c, "c", held), own = read_weights(control.get(), "c_i", held);
        plane::check_signature(xs.layouts, ys, "the weights that get_weights() returned after fit()");
        Ref dc = py::new_list();
        for (std::size_t a = 0; a < xs.layouts.size(); ++a) {
            Ref d = py::call(numpy_attr("zeros_like"), {PyList_GET_ITEM(c, static_cast<Py_ssize_t>(a))});
            py::append(dc.get(), d.get());
            if (!is_float(xs.layouts[a].dtype)) continue;
            py::Buffer out(d.get(), PyBUF_WRITABLE);
            const std::size_t count = static_cast<std::size_t>(element_count(xs.layouts[a].shape));
            py::Buffer mine(PyList_GET_ITEM(control.get(), static_cast<Py_ssize_t>(a)), PyBUF_WRITABLE);
            with_float(xs.layouts[a].dtype, [&](auto tag) {
                using T = decltype(tag);
                std::span<T> delta = span_of<T>(out);
                kernels::accumulate_update<T>(delta, {static_cast<const T*>(xs.data[a]), count},
                                              {static_cast<const T*>(ys.data[a]), count}, 1.0 / round.lr_sum);
                kernels::add_scaled<T>(delta, {static_cast<const T*>(cs.data[a]), count}, -1.0);
                kernels::add_scaled<T>(span_of<T>(mine), std::span<const T>(delta), 1.0);
            });
        }
        return dc;
    }

    void evaluate(PyObject* data, const format::Message& m, Reply& reply) {
        if (compression::version_field(m.fields, format::kVersionField))
            py::call(method_of(task.get(), "set_weights"), {copies(receive(data, m).get()).get()});
        else if (!(m.flags & format::kKeepWeights))
            py::call(method_of(task.get(), "set_weights"), {arrays(data, m, format::Group::Weights).get()});
        Ref result = py::call(method_of(task.get(), "evaluate"), {config(m).get()});
        auto [examples, metrics] = examples_and_metrics(result.get(), "evaluate");
        reply.message.kind = format::Kind::EvaluateReply;
        reply.message.examples = examples;
        reply.message.values = std::move(metrics);
    }

    void get_weights(Reply& reply) {
        Ref w = weights_of(task.get());
        reply.message.kind = format::Kind::GetWeightsReply;
        reply.add(w.get(), format::Group::Weights, "get_weights()");
    }
};

namespace {

Reply error_reply(PyObject* exception) {
    Reply reply;
    reply.message.kind = format::Kind::ErrorReply;
    Ref type_name = py::getattr(reinterpret_cast<PyObject*>(Py_TYPE(exception)), "__name__");
    Ref text = Ref::steal(PyObject_Str(exception));
    reply.message.fields.push_back({"error_type", std::string(PyUnicode_AsUTF8(type_name.get()))});
    reply.message.fields.push_back({"error", std::string(PyUnicode_AsUTF8(text.get()))});
    return reply;
}

// Shows on this participant's standard error what its task raised, which the server is told.
void show_task_error(PyObject* exception, const char* method, std::uint64_t round) {
    net::report(Ref::steal(round ? PyUnicode_FromFormat("tandril.fed: the task raised in %s() of round %llu; the "
                                                        "server is told:", method, static_cast<unsigned long long>(round))
                                 : PyUnicode_FromFormat("tandril.fed: the task raised in %s(); the server is told:", method))
                    .get());
    Ref tb = Ref::steal_or_null(PyException_GetTraceback(exception));
    py::call(py::import_from("traceback", "print_exception"),
             {reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception, tb ? tb.get() : Py_None});
}

// The reply to one request of a kind that the participant takes (Finish aside). What the
// task raises, or a reply that breaks the format, becomes an error reply for the server and
// is shown here on standard error.
Reply respond(Participant& p, PyObject* data, const format::Message& m) {
    Reply reply;
    if (m.kind == format::Kind::Hello) {
        p.come_back = (m.flags & format::kRejoin) != 0;
        p.greeted = true;
    }
    try {
        switch (m.kind) {
            case format::Kind::Hello:
                reply.message.kind = format::Kind::Hello;
                reply.message.fields.push_back({"name", p.name});
                break;
            case format::Kind::FitRequest: p.fit(data, m, reply); break;
            case format::Kind::EvaluateRequest: p.evaluate(data, m, reply); break;
            default: p.get_weights(reply); break;
        }
        // The reply is checked here, so that what the task returned is its error.
        format::encode(reply.message);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        py::Pending pending;
        Ref exception = pending.exception();
        show_task_error(exception.get(), plane::method_of(m.kind), m.round);
        reply = error_reply(exception.get());
    } catch (const Error& e) {
        Ref exception = py::call(reinterpret_cast<PyObject*>(PyExc_ValueError), {py::str(e.what()).get()});
        show_task_error(exception.get(), plane::method_of(m.kind), m.round);
        reply = error_reply(exception.get());
    }
    return reply;
}

void send_reply(PyObject* message, Reply& reply) {
    const format::Encoded encoded = checked([&] { return format::encode(reply.message); });
    Ref parts = payload_parts(encoded, reply.message, reply.owners);
    Ref done = Ref::steal_or_null(PyObject_CallMethod(message, "reply", "O", parts.get()));
    if (done) return;
    if (!PyErr_ExceptionMatches(PyExc_ConnectionError)) throw py::Error();
    // The coordinator hung up: the next recv() says whether it finished the run first.
    PyErr_Clear();
}

// Serves one connection until the server finishes the run (true) or the connection is lost
// (false, with `lost` the error that says how).
// `searching`: the participant looks for its coordinator again. Then a connection whose
// opening fails (one dialled into the backlog of a coordinator going down resets in the
// handshake, which the channel reports as a refusal) is one more that is not it yet; the
// search goes on, and ends with the last such failure when it times out.
bool serve_connection(Participant& p, PyObject* sock, bool searching, Ref& lost) {
    Ref auth_error = py::import_from("tandril.connect", "AuthenticationError");
    auto broken = [&] {
        const bool refused = PyErr_ExceptionMatches(auth_error.get()) && !(searching && !p.greeted);
        if (!PyErr_ExceptionMatches(PyExc_ConnectionError) || refused) throw py::Error();
        lost = py::take_exception();
        return false;
    };
    Ref receiver;
    try {
        receiver = py::call(py::import_from("tandril.connect", "ReceiverSide"), {sock}, {{"writable", Py_True}});
    } catch (const py::Error&) {
        return broken();
    }
    while (true) {
        Ref message = Ref::steal_or_null(PyObject_CallMethod(receiver.get(), "recv", nullptr));
        if (!message) return broken();
        Ref data = py::getattr(message.get(), "data");
        format::Parsed parsed;
        {
            py::Buffer bytes(data.get(), PyBUF_SIMPLE);
            parsed = format::parse({static_cast<const std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size())});
        }
        const format::Message& m = parsed.message;
        const bool takes = m.kind == format::Kind::Hello || m.kind == format::Kind::FitRequest ||
                           m.kind == format::Kind::EvaluateRequest || m.kind == format::Kind::GetWeightsRequest ||
                           m.kind == format::Kind::Finish;
        if (!parsed.ok() || !takes) {
            // Not the server this participant expects: it is told, and serving ends.
            Ref bad = Ref::steal(
                parsed.ok() ? PyUnicode_FromFormat("the coordinator sent a %s message, which a participant does "
                                                   "not take", format::kind_name(m.kind))
                            : PyUnicode_FromFormat("the coordinator sent a message that this participant cannot "
                                                   "read: %s", parsed.error.c_str()));
            Ref exception = py::call(reinterpret_cast<PyObject*>(PyExc_ValueError), {bad.get()});
            Reply reply = error_reply(exception.get());
            send_reply(message.get(), reply);
            PyErr_SetObject(PyExc_ValueError, bad.get());
            throw py::Error();
        }
        if (m.kind == format::Kind::Finish) {
            Reply reply;
            reply.message.kind = format::Kind::Finish;
            send_reply(message.get(), reply);
            return true;
        }
        Reply reply = respond(p, data.get(), m);
        send_reply(message.get(), reply);
    }
}

// A connection accepted on `listener`, within `seconds` (< 0: however long it takes).
Ref accept_on(PyObject* listener, double seconds) {
    py::call_method(listener, "settimeout", {seconds < 0 ? Py_None : Ref::steal(PyFloat_FromDouble(seconds)).get()});
    Ref accepted = py::call_method(listener, "accept");
    Ref sock = Ref::borrow(PyTuple_GET_ITEM(accepted.get(), 0));
    py::call_method(sock.get(), "settimeout", {Py_None});
    py::call(py::import_from("tandril.connect", "_note_listener"), {sock.get(), listener});
    return sock;
}

Ref serve(Call& c) {
    Participant p;
    p.task = Ref::borrow(c[0]);
    PyObject* listen = c[1];
    PyObject* coordinator = c[2];
    for (const char* m : kMethods) method_of(c[0], m);
    if (c[3] != Py_None) {
        if (!PyUnicode_Check(c[3])) py::raise(PyExc_TypeError, "name must be a str, got %R", c[3]);
        p.name = PyUnicode_AsUTF8(c[3]);
    }
    const double retry_for = float_argument(c[4], "retry_for");
    if (!(retry_for >= 0)) py::raise(PyExc_ValueError, "retry_for must be 0 or more seconds, got %R", c[4]);
    if ((listen == Py_None) == (coordinator == Py_None))
        py::raise(PyExc_ValueError,
                  "give exactly one of listen=(host, port), to wait for the server to dial in, and "
                  "coordinator=(host, port), to dial the server");
    // Key and certificate settings that cannot work fail here, before anything listens or dials.
    py::call(py::import_from("tandril.connect", "_prepare"));

    Ref listener, sock;
    bool own_listener = false;
    auto close_all = [&] {
        net::close_quietly(sock);
        if (own_listener) net::close_quietly(listener);
    };
    try {
        std::optional<net::Address> server_address;
        if (listen != Py_None) {
            if (PyObject_HasAttrString(listen, "accept")) {
                listener = Ref::borrow(listen);
            } else {
                const net::Address address = net::parse_address(listen, "listen");
                listener = net::listen_at(address);
                own_listener = true;
                // With port 0 the line says which port it got.
                Ref bound = py::call_method(listener.get(), "getsockname");
                const net::Address at{address.host, PyLong_AsLong(PyTuple_GET_ITEM(bound.get(), 1))};
                net::report(Ref::steal(PyUnicode_FromFormat("tandril.fed: participant %s%slistening on %s", p.name.c_str(),
                                                            p.name.empty() ? "" : " ", at.text().c_str()))
                                .get());
            }
            sock = accept_on(listener.get(), -1);
        } else {
            server_address = net::parse_address(coordinator, "coordinator");
            sock = net::dial(*server_address, retry_for, "the coordinator",
                             "start its tandril.fed.Server(listen=...) first, or retry for longer with retry_for=");
        }
        Ref lost;
        // While the participant looks for its coordinator again: until when it may.
        double retry_until = -1;
        while (true) {
            p.greeted = false;
            if (serve_connection(p, sock.get(), retry_until >= 0, lost)) break;
            net::close_quietly(sock);
            sock = Ref();
            if (p.greeted) retry_until = -1;
            // A connection on which no hello came was no coordinator yet (one that is still
            // going down, say): the search goes on.
            if (retry_until < 0) {
                if (!p.come_back) {
                    py::Handling handling(lost.get());
                    py::raise(PyExc_ConnectionError,
                              "tandril.fed.serve: lost the coordinator before it finished the run: %S", lost.get());
                }
                // The server admits participants again: a coordinator that restarts (from a
                // checkpoint, say) finds this one, with its state, within retry_for.
                const std::string who = p.name.empty() ? std::string() : p.name + " ";
                net::report(Ref::steal(PyUnicode_FromFormat("tandril.fed: participant %slost the coordinator (%S); "
                                                            "%s it again for up to %s s", who.c_str(), lost.get(),
                                                            server_address ? "dialling" : "waiting for",
                                                            float_text(retry_for).c_str())).get());
                retry_until = net::monotonic() + retry_for;
            }
            const double left = std::max(0.0, retry_until - net::monotonic());
            try {
                sock = server_address ? net::dial(*server_address, left, "the coordinator",
                                                  "start its tandril.fed.Server(listen=...) again")
                                      : accept_on(listener.get(), left);
            } catch (const py::Error&) {
                // ConnectionError from dialling, TimeoutError from waiting: both say it is gone.
                if (!PyErr_ExceptionMatches(PyExc_OSError)) throw;
                py::Pending pending;
                Ref cause = pending.exception();
                py::Handling handling(cause.get());
                py::raise(PyExc_ConnectionError,
                          "tandril.fed.serve: lost the coordinator before it finished the run (%S), and it did not "
                          "come back within %s s",
                          lost.get(), float_text(retry_for).c_str());
            }
        }
    } catch (const py::Error&) {
        py::Pending pending;
        close_all();
        pending.restore();
        throw;
    }
    close_all();
    return py::none();
}

}  // namespace

Responder::Responder(PyObject* task, std::string name) : participant_(std::make_unique<Participant>()) {
    for (const char* m : kMethods) method_of(task, m);
    participant_->task = Ref::borrow(task);
    participant_->name = std::move(name);
}

Responder::Responder(Responder&&) noexcept = default;
Responder::~Responder() = default;

Ref Responder::answer(PyObject* data) {
    format::Parsed parsed;
    {
        py::Buffer bytes(data, PyBUF_SIMPLE);
        parsed = format::parse({static_cast<const std::uint8_t*>(bytes.data()), static_cast<std::size_t>(bytes.size())});
    }
    if (!parsed.ok()) py::raise(PyExc_ValueError, "a simulated participant got a message it cannot read: %s", parsed.error.c_str());
    Reply reply = respond(*participant_, data, parsed.message);
    const format::Encoded encoded = checked([&] { return format::encode(reply.message); });
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(encoded.total())));
    char* at = PyBytes_AS_STRING(out.get());
    for (const format::Piece& piece : encoded.pieces()) {
        std::memcpy(at, piece.data, piece.size);
        at += piece.size;
    }
    return out;
}

void define(py::ModuleBuilder& m) {
    Ref none = py::none();
    m.def({.name = "serve",
           .params = {"task"},
           .impl = serve,
           .kwonly = {"listen", "coordinator", "name", "retry_for"},
           .kwdefaults = py::keyword_defaults({{"listen", none.get()}, {"coordinator", none.get()},
                                               {"name", none.get()},
                                               {"retry_for", Ref::steal(PyFloat_FromDouble(30.0)).get()}}),
           .doc = "Serve `task` to a tandril.fed.Server until it finishes the run.\n"
                  "\n"
                  "task: any object with get_weights() -> list of arrays (numpy or CPU torch, in a fixed\n"
                  "order), set_weights(weights), fit(config) -> (examples, metrics) and\n"
                  "evaluate(config) -> (examples, metrics). Only these four run, and only with what the\n"
                  "server's messages hold: weights as numpy arrays of this participant's own, configs\n"
                  "as dicts of int, float, str and bool (with 'round').\n"
                  "\n"
                  "Exactly one of listen=(host, port) (or a listening socket), to wait for the server\n"
                  "to dial in, and coordinator=(host, port), to dial the server, retrying for\n"
                  "`retry_for` seconds (for participants behind a firewall or NAT). name: how the\n"
                  "server names this participant in errors and orders named participants that dial in.\n"
                  "Keys, certificates and keyless-on-loopback work as for every tandril connection;\n"
                  "settings that cannot work raise ValueError before anything listens or dials.\n"
                  "\n"
                  "Returns None when the server finishes the run (Server.close()); raises\n"
                  "ConnectionError when the coordinator is lost first. When the task raises, the\n"
                  "error is shown here on standard error, the server's round fails naming this\n"
                  "participant and the method, and serving goes on."});
    m.def({.name = "scaffold_correction",
           .params = {"parameters", "lr", "gradients"},
           .impl = scaffold_correction,
           .defaults = py::defaults({none.get()}),
           .doc = "Add SCAFFOLD's correction c - c_i to each gradient, in place: one line per local step.\n"
                  "\n"
                  "torch, in the task's fit(), between loss.backward() and optimizer.step():\n"
                  "    tandril.fed.scaffold_correction(model.parameters(), lr)\n"
                  "numpy: scaffold_correction(weights, lr, gradients=grads). parameters are in the order\n"
                  "and number of the task's get_weights(); lr is the local learning rate of this step.\n"
                  "serve() keeps the participant's control variate c_i across rounds and, after fit(),\n"
                  "updates it by option II: c_i += (x - y) / (sum of lr over the steps) - c. Plain SGD\n"
                  "steps keep that identity; local momentum or weight decay bend it. Outside a Scaffold\n"
                  "round's fit() (another strategy, another thread) it does nothing."});
}

}  // namespace tandril::fed::participant
