// The Python objects of tandril.connect and what they share: the module's state, the
// connection that every side and message over one socket links to, and payload buffers.
// The types themselves live in sender.cpp (SenderSide, SentMessage) and receiver.cpp
// (ReceiverSide, Message); the settings in settings.cpp.
#pragma once

#include "connect/channel.hpp"
#include "connect/python_embedding.hpp"
#include "core/errors.hpp"
#include "core/module.hpp"

#include <structmember.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tandril::connect {

using py::Ref;

enum StateSlot : std::size_t {
    kConnectionType,
    kSenderSideType,
    kReceiverSideType,
    kMessageType,
    kSentMessageType,
    kRequestDropped,
    kRegistry,  // weakref.WeakKeyDictionary: socket -> its connection
    kAuthenticationError,
    kKey,  // bytes set by set_key(), or null: then TANDRIL_KEY is read when it is needed
    kListeners,  // weakref.WeakKeyDictionary: accepted socket -> the listening socket
    kCertificates,  // (CA, certificate, private key) files set by set_certificates(), or null
};

inline PyObject* slot_of(PyTypeObject* type, StateSlot slot) {
    return py::module_state(PyType_GetModule(type)).slots[slot];
}

// The exception for a connection that broke: a refusal is an AuthenticationError.
inline PyObject* broken_error(PyObject* self, Channel& ch) {
    return ch.refused() ? slot_of(Py_TYPE(self), kAuthenticationError) : PyExc_ConnectionError;
}

// How this process authenticates (settings.cpp); raises ValueError when both a key and
// certificates are set, or only some of the certificate variables.
tls::Credentials current_credentials(PyObject* module);

// A wait's deadline from a `timeout` argument: None (no limit) or seconds, 0 or more.
inline Clock::time_point deadline_of(PyObject* timeout, const char* who) {
    if (timeout == Py_None) return Clock::time_point::max();
    const double seconds = PyFloat_AsDouble(timeout);
    if (seconds == -1.0 && PyErr_Occurred()) throw py::Error();
    if (!(seconds >= 0)) {
        py::raise(PyExc_ValueError, "%s: the timeout must be None or 0 or more seconds, not %R", who, timeout);
    }
    return deadline_after(seconds);
}

// tp_new of the types that only the channel makes.
PyObject* not_constructible(PyTypeObject* type, PyObject*, PyObject*);

// A payload held (and so kept alive) while it is written from its own buffers: one
// bytes-like object, or a list or tuple of them that goes out as one payload, gathered.
class Payload {
public:
    explicit Payload(PyObject* obj) {
        if (PyObject_CheckBuffer(obj) || !(PyList_Check(obj) || PyTuple_Check(obj))) {
            add(obj);
            return;
        }
        Ref parts = Ref::steal(PySequence_Fast(obj, "a payload's parts"));
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(parts.get());
        views_.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) add(PySequence_Fast_GET_ITEM(parts.get(), i));
    }
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    // Without the GIL this frame is being unwound at interpreter exit; leave the buffers be.
    ~Payload() {
        if (!PyGILState_Check()) return;
        for (Py_buffer& view : views_) PyBuffer_Release(&view);
    }
    const iovec* parts() const { return pieces_.data(); }
    int count() const { return static_cast<int>(pieces_.size()); }
    std::size_t size() const { return size_; }

    void check_limit(const char* what) const {
        std::uint64_t limit = connect::frame_limit();
        if (size() > limit) {
            py::raise(PyExc_ValueError,
                      "%s of %zu bytes is over the frame limit of %llu bytes; raise the limit "
                      "with tandril.connect.set_frame_limit() in both processes",
                      what, size(), static_cast<unsigned long long>(limit));
        }
    }

private:
    void add(PyObject* part) {
        Py_buffer view;
        if (PyObject_GetBuffer(part, &view, PyBUF_C_CONTIGUOUS) < 0) throw py::Error();
        views_.push_back(view);
        pieces_.push_back({view.buf, static_cast<std::size_t>(view.len)});
        size_ += static_cast<std::size_t>(view.len);
    }

    std::vector<Py_buffer> views_;
    std::vector<iovec> pieces_;
    std::size_t size_ = 0;
};

// ---- connection: one per socket object ----------------------------------------------------
//
// The registry maps each socket object weakly to its connection, so the connection lives
// exactly as long as the socket: request numbering and bytes already read ahead carry over
// from one side to the next one built over the same socket. The connection therefore does
// not hold the socket; every side and message holds it instead, which keeps the descriptor
// open while the connection uses it.

struct ConnectionObject {
    PyObject_HEAD
    Channel* channel;
};

inline Channel& channel_of(PyObject* conn) { return *reinterpret_cast<ConnectionObject*>(conn)->channel; }

// What every side and message holds.
struct Link {
    PyObject* conn;
    PyObject* sock;
    PyObject* label;  // the peer as errors name it

    Channel& channel() const { return channel_of(conn); }
    void copy_from(const Link& other) {
        conn = Py_NewRef(other.conn);
        sock = Py_NewRef(other.sock);
        label = Py_NewRef(other.label);
    }
    void clear() {
        Py_CLEAR(label);
        Py_CLEAR(sock);
        Py_CLEAR(conn);
    }
};

// The connection over `sock`, made by the first side built over it, which decides this
// end's role (connection.cpp).
Ref connection_for(PyObject* module, PyObject* sock, const char* who, wire::Role role);

#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT;
#endif


extern PyType_Spec connection_spec;
extern PyType_Spec sent_spec;
extern PyType_Spec sender_spec;
extern PyType_Spec message_spec;
extern PyType_Spec receiver_spec;

// The module's functions: the settings (settings.cpp) and the listener note
// (connection.cpp).
void define_settings(py::ModuleBuilder& m);
void define_listener_note(py::ModuleBuilder& m);
void define_wait(py::ModuleBuilder& m);

}  // namespace tandril::connect
