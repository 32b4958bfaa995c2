/*
 * Sends one encoded message to chosen participants and gathers their replies as parsed Arrivals.
 * send_each encodes the message once and shares its parts across every send. Messages of 1 MiB or
 * more lend each peer a reusable reply buffer and are sent from several worker threads. Connection
 * errors become per-participant failures, while any other error is raised at once. collect waits
 * on the pending requests against one overall deadline and turns each ready one into an Arrival
 * through take_reply and parse_reply, which raise for lost connections, unreadable bytes, error
 * replies and wrong kinds; the reply sizes it records in last_reply set the next round's buffer
 * sizes.
 */
#include "fed/plane.hpp"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "core/errors.hpp"
#include "fed/bridge.hpp"

namespace tandril::fed::plane {
namespace {

// Messages from this size up go to several participants at once.
constexpr std::uint64_t kParallelSendBytes = std::uint64_t{1} << 20;
// Caps the worker threads: with 20 recipients, worker w sends to positions w, w+8 and w+16.
constexpr std::size_t kSendThreads = 8;
// Room in a lent reply buffer beyond the weights, for the reply's header and metrics.
constexpr std::uint64_t kReplySlack = 64 * 1024;

}  // namespace

// An index past the end of peers, or a peer with an empty name, yields just "participant i".
std::string label(const std::vector<Peer>& peers, std::size_t i) {
    std::string text = "participant " + std::to_string(i);
    if (i < peers.size() && !peers[i].name.empty()) text += " (" + peers[i].name + ")";
    return text;
}

// Keeps message order and skips other groups; the data pointers reach into this Arrival's bytes,
// so they are valid only while the Arrival is kept.
Weights Arrival::arrays(format::Group group) const {
    Weights w;
    for (const format::ArrayEntry& a : message.arrays) {
        if (a.group != group) continue;
        w.layouts.push_back(a.layout);
        w.data.push_back(bytes() + a.offset);
    }
    return w;
}

std::vector<Ref> send_each(std::vector<Peer>& peers, const std::vector<std::size_t>& to,
                           const format::Outgoing& message, const std::vector<PyObject*>& owners,
                           Traffic& traffic, std::vector<Ref>& failures) {
    const format::Encoded encoded = bridge::checked([&] { return format::encode(message); });
    const Ref parts = bridge::payload_parts(encoded, message, owners);
    // The threshold is 2^20 bytes; a message of exactly 1 MiB counts as large.
    const bool large = encoded.total() >= kParallelSendBytes;
    Ref args = py::new_tuple({parts.get()});
    Ref no_options = py::new_dict();
    std::vector<Ref> options(to.size());
    for (std::size_t k = 0; k < to.size(); ++k) {
        Peer& peer = peers[to[k]];
        if (large) {
            // For a 5 MiB message after a 3 MiB reply, needed is 5 MiB plus 64 KiB; a buffer
            // already that big is reused, otherwise a new one replaces it.
            const std::uint64_t needed = std::max(encoded.total(), peer.last_reply) + kReplySlack;
            if (!peer.reply_buffer || static_cast<std::uint64_t>(PyByteArray_GET_SIZE(peer.reply_buffer.get())) < needed)
                peer.reply_buffer = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(needed)));
            options[k] = py::new_dict();
            py::set_item(options[k].get(), py::str("reply_into").get(), peer.reply_buffer.get());
        } else {
            // Every small send shares this one empty options dict.
            options[k] = no_options;
        }
    }
    std::vector<Ref> requests(to.size()), errors(to.size());
    // With the GIL held.
    auto send_one = [&](std::size_t k) {
        // A missing send attribute is recorded as that peer's error, like a failed call.
        Ref send = Ref::steal_or_null(PyObject_GetAttrString(peers[to[k]].sender.get(), "send"));
        if (send) requests[k] = Ref::steal_or_null(PyObject_Call(send.get(), args.get(), options[k].get()));
        // Each slot has either a request or the exception that was raised in its place.
        if (!requests[k]) errors[k] = py::Pending().exception();
    };
    // Threads are used only when the message is large and more than one participant gets it.
    if (large && to.size() > 1) {
        // Each write waits for its participant to read: side by side they overlap, on
        // threads that hold the GIL only between writes.
        const std::size_t workers = std::min<std::size_t>(to.size(), kSendThreads);
        // The GIL is released so the workers can take it; all threads are joined before it is
        // taken back.
        py::GilRelease released;
        std::vector<std::thread> threads;
        for (std::size_t w = 0; w < workers; ++w)
            threads.emplace_back([&, w] {
                const PyGILState_STATE gil = PyGILState_Ensure();
                for (std::size_t k = w; k < to.size(); k += workers) send_one(k);
                PyGILState_Release(gil);
            });
        for (std::thread& t : threads) t.join();
    } else {
        for (std::size_t k = 0; k < to.size(); ++k) send_one(k);
    }
    // failures lines up with to, and a null entry means that send went out.
    failures.assign(to.size(), Ref());
    for (std::size_t k = 0; k < to.size(); ++k) {
        if (!errors[k]) {
            // Traffic grows once per successful recipient: three sends of 1 MiB add 3 MiB.
            traffic.sent += encoded.total();
            continue;
        }
        // Anything but a ConnectionError is raised again here, so the remaining failures are never
        // built.
        if (!PyErr_GivenExceptionMatches(errors[k].get(), PyExc_ConnectionError)) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(errors[k].get())), errors[k].get());
            throw py::Error();
        }
        // The new ConnectionError names the message kind and the participant.
        Ref text = Ref::steal(PyUnicode_FromFormat("cannot send the %s to %s: %S", format::kind_name(message.kind),
                                                   label(peers, to[k]).c_str(), errors[k].get()));
        failures[k] = py::call(reinterpret_cast<PyObject*>(PyExc_ConnectionError), {text.get()});
        // PyException_SetContext steals a reference, hence the extra one released from a fresh
        // Ref.
        PyException_SetContext(failures[k].get(), Ref(errors[k]).release());
    }
    return requests;
}

std::vector<Ref> send_all(std::vector<Peer>& peers, const std::vector<std::size_t>& to,
                          const format::Outgoing& message, const std::vector<PyObject*>& owners,
                          Traffic& traffic) {
    // Raises the first failure in the order of to; otherwise it returns the same requests as
    // send_each.
    std::vector<Ref> failures;
    std::vector<Ref> requests = send_each(peers, to, message, owners, traffic, failures);
    for (const Ref& failure : failures) {
        if (!failure) continue;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(failure.get())), failure.get());
        throw py::Error();
    }
    return requests;
}

format::Kind reply_kind(format::Kind request) {
    switch (request) {
        case format::Kind::FitRequest: return format::Kind::FitReply;
        case format::Kind::EvaluateRequest: return format::Kind::EvaluateReply;
        case format::Kind::GetWeightsRequest: return format::Kind::GetWeightsReply;
        // Kinds other than the three requests map to themselves.
        default: return request;
    }
}

const char* method_of(format::Kind request) {
    switch (request) {
        case format::Kind::FitRequest: return "fit";
        case format::Kind::EvaluateRequest: return "evaluate";
        case format::Kind::GetWeightsRequest: return "get_weights";
        case format::Kind::Hello: return "hello";
        // Every kind not listed here, including replies, is named "finish".
        default: return "finish";
    }
}

void check_signature(const std::vector<ArrayLayout>& model, const Weights& got, const std::string& what) {
    const std::string mismatch = signature_mismatch(model, got.layouts, what);
    // An empty mismatch text means the layouts agree.
    if (!mismatch.empty()) py::raise(PyExc_ValueError, "%s", mismatch.c_str());
}

Arrival take_reply(const std::vector<Peer>& peers, std::size_t i, PyObject* request, format::Kind expected,
                   const char* method, bool* lost) {
    Ref payload = Ref::steal_or_null(PyObject_CallMethod(request, "get", nullptr));
    if (!payload) {
        // A reply dropped by the channel or a connection that broke: the participant is gone.
        if (!PyErr_ExceptionMatches(PyExc_ConnectionError) && !PyErr_ExceptionMatches(PyExc_RuntimeError))
            throw py::Error();
        // lost may be null; it becomes true only for a ConnectionError, not for a RuntimeError.
        if (lost) *lost = PyErr_ExceptionMatches(PyExc_ConnectionError);
        py::Pending pending;
        Ref cause = pending.exception();
        py::Handling handling(cause.get());
        py::raise(PyExc_ConnectionError, "%s did not answer the %s request: %S", label(peers, i).c_str(), method,
                  cause.get());
    }
    return parse_reply(peers, i, payload, expected, method);
}

Arrival parse_reply(const std::vector<Peer>& peers, std::size_t i, Ref payload, format::Kind expected,
                    const char* method) {
    Arrival arrival;
    arrival.payload = payload;
    // The Arrival keeps the payload alongside its buffer, so the parsed message's bytes stay
    // reachable.
    arrival.buffer = std::make_unique<py::Buffer>(payload.get(), PyBUF_SIMPLE);
    const format::Parsed parsed = format::parse(
        {static_cast<const std::uint8_t*>(arrival.buffer->data()), static_cast<std::size_t>(arrival.buffer->size())});
    if (!parsed.ok())
        py::raise(PyExc_ValueError, "%s sent a reply to %s that this server cannot read: %s", label(peers, i).c_str(),
                  method, parsed.error.c_str());
    arrival.message = parsed.message;
    const format::Message& m = arrival.message;
    if (m.kind == format::Kind::ErrorReply) {
        std::string type, text;
        for (const format::Scalar& f : m.fields) {
            (f.key == "error_type" ? type : text) = std::get<std::string>(f.value);
        }
        Ref error_class = py::import_from("tandril.fed", "ParticipantError");
        py::raise(error_class.get(), "%s raised in %s: %s: %s", label(peers, i).c_str(), method, type.c_str(),
                  text.c_str());
    }
    // This check comes after the error check, so an error reply raises ParticipantError rather
    // than a kind mismatch.
    if (m.kind != expected)
        py::raise(PyExc_ValueError, "%s answered the %s request with a %s message where a %s was due",
                  label(peers, i).c_str(), method, format::kind_name(m.kind), format::kind_name(expected));
    return arrival;
}

std::vector<Arrival> collect(std::vector<Peer>& peers, const std::vector<std::size_t>& to,
                             std::vector<Ref>& requests, format::Kind expected, const char* method,
                             Traffic& traffic, double timeout) {
    std::vector<Arrival> arrivals(to.size());
    std::unordered_map<PyObject*, std::size_t> position;
    // Maps each request object back to its position in to and arrivals.
    for (std::size_t k = 0; k < requests.size(); ++k) position[requests[k].get()] = k;
    Ref wait = py::import_from("tandril.connect", "wait");
    // A negative timeout means waiting with no limit, passed as None.
    Ref until = timeout < 0 ? py::none() : Ref::steal(PyFloat_FromDouble(timeout));
    Ref time_module = py::import("time");
    const double start = PyFloat_AsDouble(py::call_method(time_module.get(), "monotonic").get());
    Ref pending = Ref::steal(PyList_New(0));
    for (const Ref& r : requests) py::append(pending.get(), r.get());
    while (PyList_GET_SIZE(pending.get()) > 0) {
        if (timeout >= 0) {
            const double now = PyFloat_AsDouble(py::call_method(time_module.get(), "monotonic").get());
            // The remaining time shrinks each pass: with a timeout of 30 and 12 s gone, 18 is
            // left, and it never drops below 0.
            until = Ref::steal(PyFloat_FromDouble(std::max(0.0, timeout - (now - start))));
        }
        Ref ready = py::call(wait, {pending.get(), until.get()});
        // An empty ready list means the deadline passed; the error lists every participant still
        // owed a reply.
        if (PyList_GET_SIZE(ready.get()) == 0) {
            std::string waiting;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pending.get()); ++k)
                waiting += (k ? ", " : "") + label(peers, to[position[PyList_GET_ITEM(pending.get(), k)]]);
            py::raise(PyExc_TimeoutError, "no reply to the %s request within %s s from %s", method,
                      float_text(timeout).c_str(), waiting.c_str());
        }
        Ref still = Ref::steal(PyList_New(0));
        std::unordered_map<PyObject*, bool> done;
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(ready.get()); ++k) {
            PyObject* request = PyList_GET_ITEM(ready.get(), k);
            const std::size_t at = position[request];
            // A raise from take_reply ends the whole collect, and the arrivals already taken are
            // dropped.
            arrivals[at] = take_reply(peers, to[at], request, expected, method);
            traffic.received += static_cast<std::uint64_t>(arrivals[at].buffer->size());
            // The size recorded here sets the buffer size for this peer's next large send.
            peers[to[at]].last_reply = static_cast<std::uint64_t>(arrivals[at].buffer->size());
            done[request] = true;
        }
        // Rebuilds pending in order, without the requests answered on this pass.
        for (Py_ssize_t k = 0; k < PyList_GET_SIZE(pending.get()); ++k) {
            PyObject* request = PyList_GET_ITEM(pending.get(), k);
            if (!done.count(request)) py::append(still.get(), request);
        }
        pending = still;
    }
    return arrivals;
}

}  // namespace tandril::fed::plane
