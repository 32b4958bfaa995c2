// The connection object: one per socket object, kept in a weak registry.
#include "connect/objects.hpp"

#include <cstring>
#include <memory>

namespace tandril::connect {

PyObject* not_constructible(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError,
                 "cannot create '%s' objects directly; SenderSide.send() and "
                 "ReceiverSide.recv() make them",
                 type->tp_name);
    return nullptr;
}

namespace {

Ref open_connection(PyObject* module, int fd, const char* who, wire::Role role) {
    py::ModuleState& st = py::module_state(module);
    std::string error;
    int err = 0;
    // A server's connection may have been reset already: that is found when it opens.
    std::unique_ptr<Channel> channel = Channel::open(fd, python_embedding(), role, error, err);
    if (!channel) {
        if (!err) py::raise(PyExc_ValueError, "%s: %s", who, error.c_str());
        Ref text = Ref::steal(PyUnicode_FromFormat("%s: %s: %s", who, error.c_str(), std::strerror(err)));
        Ref args = Ref::steal(Py_BuildValue("(iO)", err, text.get()));
        PyErr_SetObject(PyExc_OSError, args.get());
        throw py::Error();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(st.slots[kConnectionType]);
    Ref conn = Ref::steal(type->tp_alloc(type, 0));
    reinterpret_cast<ConnectionObject*>(conn.get())->channel = channel.release();
    return conn;
}

// Makes the TLS context for `credentials` now (the key's derivation, about 0.4 s, with the
// GIL released), so that a broken setting is a ValueError where it is made, not a failure
// when the peer connects. Without authentication there is nothing to prepare.
void prepare(const tls::Credentials& credentials, const char* who) {
    if (credentials.kind == tls::Credentials::Kind::None) return;
    std::string error;
    bool ok;
    {
        py::GilRelease nogil;
        ok = tls::context_for(credentials, error) != nullptr;
    }
    if (!ok) py::raise(PyExc_ValueError, "%s: %s", who, error.c_str());
}

}  // namespace

// The first side built over it decides this end's role. A
// requester opens it at once (see Channel::establish); a server opens it when it first
// waits for a request, so that building it never waits for the peer.
Ref connection_for(PyObject* module, PyObject* sock, const char* who, wire::Role role) {
    py::ModuleState& st = py::module_state(module);
    PyObject* registry = st.slots[kRegistry];
    Ref fileno = py::call_method(sock, "fileno");
    long fd = PyLong_AsLong(fileno.get());
    if (fd == -1 && PyErr_Occurred()) throw py::Error();
    if (fd < 0) py::raise(PyExc_ValueError, "%s needs a connected socket, this one is closed", who);
    Ref conn = py::call_method(registry, "get", {sock});
    if (conn.get() == Py_None) {
        // One dict operation: of two threads racing here, both get the first one's
        // connection, and establish() lets only one of them talk to the peer.
        Ref fresh = open_connection(module, static_cast<int>(fd), who, role);
        conn = py::call_method(registry, "setdefault", {sock, fresh.get()});
    }
    Channel& ch = channel_of(conn.get());
    tls::Credentials credentials = current_credentials(module);
    prepare(credentials, who);
    ch.claim(role, std::move(credentials));
    if (role == wire::Role::Server) {
        ch.serve();
        PyObject* listener = PyObject_GetItem(st.slots[kListeners], sock);
        if (listener) {
            Ref held = Ref::steal(listener);
            Ref listener_fd = py::call_method(listener, "fileno");
            long lfd = PyLong_AsLong(listener_fd.get());
            if (lfd == -1 && PyErr_Occurred()) throw py::Error();
            if (lfd >= 0) ch.accepted_on(static_cast<int>(lfd));
        } else if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
        } else {
            throw py::Error();
        }
        return conn;
    }
    std::string why;
    switch (ch.establish(why)) {
        case Channel::Outcome::Done:
            return conn;
        case Channel::Outcome::Interrupted:
            throw py::Error();
        case Channel::Outcome::Misconfigured:
            py::raise(PyExc_ValueError, "%s: %s", who, why.c_str());
        default:
            py::raise(st.slots[kAuthenticationError], "%s: connection with %s refused: %s", who,
                      ch.peer().c_str(), why.c_str());
    }
}

void connection_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<ConnectionObject*>(self)->channel;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot connection_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(not_constructible)},
    {Py_tp_doc, const_cast<char*>("The state of one socket's connection, shared by its sides.")},
    {0, nullptr},
};

PyType_Spec connection_spec = {"tandril.connect._Connection", sizeof(ConnectionObject), 0,
                               kTypeFlags, connection_slots};

Ref note_listener_impl(py::Call& c) {
    PyObject* module = PyType_GetModule(Py_TYPE(c.function));
    if (PyObject_SetItem(py::module_state(module).slots[kListeners], c[0], c[1]) < 0) {
        // Not a socket (it cannot be referred to weakly): no channel can be built over it.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::Error();
        PyErr_Clear();
    }
    return py::none();
}

Ref prepare_impl(py::Call& c) {
    prepare(current_credentials(PyType_GetModule(Py_TYPE(c.function))), "tandril.connect");
    return py::none();
}

void define_listener_note(py::ModuleBuilder& m) {
    m.def({.name = "_prepare",
           .params = {},
           .impl = prepare_impl,
           .doc = "Check this process's authentication settings and derive the key now, before a\n"
                  "connection needs it (tandril.host calls it before it accepts or connects).\n"
                  "Raises ValueError when the settings cannot work."});
    m.def({.name = "_note_listener",
           .params = {"sock", "listener"},
           .impl = note_listener_impl,
           .doc = "Record that `sock` was accepted on `listener`: a ReceiverSide over `sock`\n"
                  "then replaces a connection that fails before its first request (a port\n"
                  "scanner, a health check, a peer without the key) with the listener's next\n"
                  "one, reporting each on stderr."});
}

}  // namespace tandril::connect
