// The settings of tandril.connect: the key, the frame limit and the handshake timeout.
#include "connect/objects.hpp"

#include <cmath>
#include <cstdlib>

namespace tandril::connect {
namespace {

Ref set_frame_limit_impl(py::Call& c) {
    Ref n = Ref::steal(PyNumber_Index(c[0]));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::Error();
    if (overflow || v < 0 || v > PY_SSIZE_T_MAX) {
        py::raise(PyExc_ValueError, "the frame limit must be between 0 and %zd bytes, not %S",
                  PY_SSIZE_T_MAX, n.get());
    }
    connect::set_frame_limit(static_cast<std::uint64_t>(v));
    return py::none();
}

Ref set_key_impl(py::Call& c) {
    PyObject* module = PyType_GetModule(Py_TYPE(c.function));
    PyObject* given = c[0];
    Ref key;
    if (given == Py_None) {
        key = Ref();
    } else if (PyUnicode_Check(given)) {
        key = Ref::steal_or_null(PyUnicode_AsUTF8String(given));
        if (!key) {
            // The codec's message would quote the offending character of the key.
            PyErr_Clear();
            py::raise(PyExc_ValueError, "the key cannot be encoded as UTF-8; pass it as bytes");
        }
    } else if (PyObject_CheckBuffer(given)) {
        key = Ref::steal(PyBytes_FromObject(given));
    } else {
        py::raise(PyExc_TypeError, "the key must be str, bytes or None, not %s", Py_TYPE(given)->tp_name);
    }
    if (key && PyBytes_GET_SIZE(key.get()) == 0) {
        py::raise(PyExc_ValueError, "the key is empty; pass None to fall back to TANDRIL_KEY");
    }
    PyObject*& slot = py::module_state(module).slots[kKey];
    PyObject* old = slot;
    slot = key.release();
    Py_XDECREF(old);
    return py::none();
}

Ref set_handshake_timeout_impl(py::Call& c) {
    double seconds = PyFloat_AsDouble(c[0]);
    if (seconds == -1.0 && PyErr_Occurred()) throw py::Error();
    if (!(seconds > 0) || !std::isfinite(seconds)) {
        py::raise(PyExc_ValueError, "the handshake timeout must be a positive number of seconds, not %R",
                  c[0]);
    }
    connect::set_handshake_timeout(seconds);
    return py::none();
}

Ref handshake_timeout_impl(py::Call&) { return Ref::steal(PyFloat_FromDouble(connect::handshake_timeout())); }

Ref frame_limit_impl(py::Call&) {
    return Ref::steal(PyLong_FromUnsignedLongLong(connect::frame_limit()));
}

}  // namespace

std::string current_key(PyObject* module) {
    PyObject* set = py::module_state(module).slots[kKey];
    if (set) return std::string(PyBytes_AS_STRING(set), static_cast<std::size_t>(PyBytes_GET_SIZE(set)));
    const char* env = std::getenv("TANDRIL_KEY");
    return env ? std::string(env) : std::string();
}

void define_settings(py::ModuleBuilder& m) {
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    m.def({.name = "set_frame_limit",
           .params = {"nbytes"},
           .impl = set_frame_limit_impl,
           .annotations = py::annotations({{"nbytes", int_type}, {"return", Py_None}}),
           .doc = "Set the largest payload, in bytes, that this process sends or accepts.\n"
                  "\n"
                  "One setting for every connection of the process; default 16 GiB. A longer\n"
                  "frame from a peer breaks its connection before anything is allocated for it."});
    PyObject* float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
    Ref key_types = py::new_tuple({reinterpret_cast<PyObject*>(&PyUnicode_Type),
                                   reinterpret_cast<PyObject*>(&PyBytes_Type), Py_None});
    Ref key_type = Ref::steal(PyObject_GetItem(py::import_from("typing", "Union").get(), key_types.get()));
    m.def({.name = "set_key",
           .params = {"key"},
           .impl = set_key_impl,
           .annotations = py::annotations({{"key", key_type.get()},
                                           {"return", Py_None}}),
           .doc = "Set the key with which this process authenticates its connections.\n"
                  "\n"
                  "`key` is str (used as UTF-8) or bytes; None clears it, and the environment\n"
                  "variable TANDRIL_KEY is then read when a connection opens. Every participant\n"
                  "and the coordinator must hold the same key. With a key, both ends of every\n"
                  "connection prove that they hold it before anything is received; without one,\n"
                  "only peers on this host are accepted. The key is never shown."});
    m.def({.name = "set_handshake_timeout",
           .params = {"seconds"},
           .impl = set_handshake_timeout_impl,
           .annotations = py::annotations({{"seconds", float_type}, {"return", Py_None}}),
           .doc = "Set how long opening a connection may wait for the peer's handshake.\n"
                  "\n"
                  "One setting for the whole process; default 10 seconds. A peer that does not\n"
                  "answer in time is refused with AuthenticationError. A timeout longer than\n"
                  "the clock can count means no deadline."});
    m.def({.name = "handshake_timeout",
           .params = {},
           .impl = handshake_timeout_impl,
           .annotations = py::annotations({{"return", float_type}}),
           .doc = "Return how long, in seconds, opening a connection waits for the handshake."});
    m.def({.name = "frame_limit",
           .params = {},
           .impl = frame_limit_impl,
           .annotations = py::annotations({{"return", int_type}}),
           .doc = "Return the largest payload, in bytes, that this process sends or accepts."});
}

}  // namespace tandril::connect
