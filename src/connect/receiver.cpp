// The serving end: ReceiverSide and the Message of each request.
#include "connect/objects.hpp"

namespace tandril::connect {
namespace {

// ---- Message -----------------------------------------------------------------------------

struct MessageObject {
    // One request handed out by ReceiverSide.recv(); every field is zeroed by tp_alloc before
    // recv() fills it.
    PyObject_HEAD
    Link link;
    // The payload object that next_request() produced; the message owns this reference.
    PyObject* data;
    // The id from next_request(); it is sent back in the reply frame or with send_dropped().
    unsigned long long request_id;
    // False until a reply is attempted; message_dealloc sends DROPPED for a message still false
    // when released.
    bool replied;
};

// Parses `data`, gathers it into a Payload, and writes one Reply frame on the shared channel under
// this message's request_id. Errors from the write become Python exceptions.
PyObject* message_reply(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::translate_errors([&]() -> PyObject* {
        static const char* kwlist[] = {"data", nullptr};
        PyObject* data = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:reply", const_cast<char**>(kwlist), &data)) {
            throw py::Error();
        }
        auto* m = reinterpret_cast<MessageObject*>(self);
        if (m->replied) {
            py::raise(PyExc_RuntimeError,
                      "request %llu from %U has been replied to already; a message takes one reply",
                      m->request_id, m->link.label);
        }
        // The Payload keeps the buffer views until this call returns, so the bytes stay valid
        // while write_frame sends them. A payload over the frame limit raises here, before
        // `replied` is set, so the message can still be replied to or dropped.
        Payload payload(data);
        payload.check_limit("reply payload");
        // Set before the GIL is released, so that a second reply from another thread is refused.
        m->replied = true;
        std::string why;
        Channel::Outcome o = m->link.channel().write_frame(wire::Kind::Reply, m->request_id, payload.parts(),
                                                             payload.count(), why);
        // A signal handler raised during the write, so the exception is already set. Clearing
        // `replied` lets the caller try again, or lets dealloc tell the requester that no reply
        // will come.
        if (o == Channel::Outcome::Interrupted) {
            m->replied = false;
            throw py::Error();
        }
        // `replied` stays true on a broken channel, so message_dealloc does not try to send
        // DROPPED over it as well.
        if (o == Channel::Outcome::Broken) {
            py::raise(broken_error(self, m->link.channel()), "cannot reply to request %llu from %U: %s",
                      m->request_id, m->link.label, why.c_str());
        }
        return Py_NewRef(Py_None);
    }, nullptr);
}

PyObject* message_repr(PyObject* self) {
    auto* m = reinterpret_cast<MessageObject*>(self);
    return PyUnicode_FromFormat("<Message: request %llu from %U>", m->request_id, m->link.label);
}

// Releasing an unreplied message sends DROPPED so the requester's get() raises RequestDropped. A
// null `link.conn` means the message was never linked to a connection, so there is nothing to
// tell.
void message_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<MessageObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(m->data);
    if (m->link.conn && !m->replied) {
        // The requester is waiting for this reply: tell it at once that none will come.
        PyObject *et, *ev, *tb;
        // The message may be released while an exception is being raised (for instance the served
        // function's). The pending error is saved and restored so it survives send_dropped().
        PyErr_Fetch(&et, &ev, &tb);
        m->link.channel().send_dropped(m->request_id);
        PyErr_Restore(et, ev, tb);
    }
    // The link is cleared only after send_dropped(), because the channel is reached through
    // link.conn.
    m->link.clear();
    type->tp_free(self);
    // Instances of a heap type hold a reference to their type; it is dropped after the memory is
    // freed.
    Py_DECREF(type);
}

PyMethodDef message_methods[] = {
    {"reply", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(message_reply)),
     METH_VARARGS | METH_KEYWORDS,
     "reply($self, /, data)\n--\n\n"
     "Send `data` (bytes or any bytes-like object) as the reply to this request.\n"
     "\n"
     "At most once per message (RuntimeError otherwise); any thread may reply, in any order.\n"
     "Raises ValueError when the payload is over frame_limit(), and ConnectionError when the\n"
     "connection is closed or broken."},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT_EX raises AttributeError instead of returning None if `data` is ever null.
PyMemberDef message_members[] = {
    {"data", T_OBJECT_EX, offsetof(MessageObject, data), READONLY,
     "The request's payload: exactly the bytes the peer gave to send()."},
    {"request_id", T_ULONGLONG, offsetof(MessageObject, request_id), READONLY,
     "Number of this request on its connection, as the requester counts it."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot message_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(message_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(not_constructible)},
    {Py_tp_repr, reinterpret_cast<void*>(message_repr)},
    {Py_tp_methods, message_methods},
    {Py_tp_members, message_members},
    {Py_tp_doc, const_cast<char*>(
                    "One received request, returned by ReceiverSide.recv().\n"
                    "\n"
                    "When the message is released without a reply (for instance because the\n"
                    "served function raised), the requester is told at once: its get() raises\n"
                    "RequestDropped.")},
    {0, nullptr},
};

}  // namespace

// Not static: objects.hpp declares it extern, and module.cpp passes it to add_type.
PyType_Spec message_spec = {"tandril.connect.Message", sizeof(MessageObject), 0, kTypeFlags,
                            message_slots};

namespace {

// ---- ReceiverSide ------------------------------------------------------------------------

struct ReceiverSideObject {
    PyObject_HEAD
    Link link;
    // Compared with ch.generation() to detect that the server has switched connections and the
    // label is stale.
    std::uint64_t generation;  // of the connection that link.label names
};

Ref coordinator_label(Channel& ch) {
    return Ref::steal(PyUnicode_FromFormat("coordinator at %s", ch.peer().c_str()));
}

// A server may have taken a new connection in place of a failed one.
void refresh_label(ReceiverSideObject* r) {
    Channel& ch = r->link.channel();
    std::uint64_t now = ch.generation();
    if (now == r->generation) return;
    Ref label = coordinator_label(ch);
    Py_SETREF(r->link.label, label.release());
    r->generation = now;
}

// The first side built over a socket decides the role, so a ReceiverSide over a socket that
// already has a SenderSide joins that connection. `writable` is applied to the channel, which
// every side over the socket shares.
PyObject* receiver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::translate_errors([&]() -> PyObject* {
        static const char* kwlist[] = {"sock", "writable", nullptr};
        PyObject* sock = nullptr;
        int writable = 0;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$p:ReceiverSide", const_cast<char**>(kwlist), &sock,
                                         &writable)) {
            throw py::Error();
        }
        Ref conn = connection_for(PyType_GetModule(type), sock, "ReceiverSide", wire::Role::Server);
        if (writable) channel_of(conn.get()).make_payloads_writable();
        Ref label = coordinator_label(channel_of(conn.get()));
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        auto* r = reinterpret_cast<ReceiverSideObject*>(self.get());
        // The references move from the Refs into the link. The ReceiverSide holds the socket
        // itself, which keeps the descriptor open.
        r->link.conn = conn.release();
        r->link.sock = Py_NewRef(sock);
        r->link.label = label.release();
        r->generation = channel_of(r->link.conn).generation();
        return self.release();
    }, nullptr);
}

// Waits in next_request() for the next request and maps each outcome to a return value or a Python
// exception. Done leaves a new payload reference in `payload`, which becomes the Message's data.
PyObject* receiver_recv(PyObject* self, PyObject*) {
    return py::translate_errors([&]() -> PyObject* {
        auto* r = reinterpret_cast<ReceiverSideObject*>(self);
        Channel& ch = r->link.channel();
        std::uint64_t id = 0;
        void* payload = nullptr;
        std::string why;
        switch (ch.next_request(id, payload, why)) {
            case Channel::Receive::Done:
                break;
            case Channel::Receive::Interrupted:
                // The exception was already set while waiting, as by a signal handler, so it is
                // returned as it is.
                return nullptr;
            case Channel::Receive::Busy:
                PyErr_Format(PyExc_RuntimeError, "recv() on %U: %s", r->link.label, why.c_str());
                return nullptr;
            case Channel::Receive::Misconfigured:
                PyErr_Format(PyExc_ValueError, "cannot serve %U: %s", r->link.label, why.c_str());
                return nullptr;
            case Channel::Receive::Broken:
                // The label is refreshed first so the error names the peer of the connection that
                // broke.
                refresh_label(r);
                PyErr_Format(broken_error(self, ch), "no more requests from %U: %s", r->link.label,
                             why.c_str());
                return nullptr;
        }
        refresh_label(r);
        auto* data = static_cast<PyObject*>(payload);
        auto* type = reinterpret_cast<PyTypeObject*>(slot_of(Py_TYPE(self), kMessageType));
        PyObject* msg = type->tp_alloc(type, 0);
        // Without a Message, nothing could ever reply, so the payload is released and the
        // requester is told at once instead of waiting.
        if (!msg) {
            Py_DECREF(data);
            ch.send_dropped(id);
            return nullptr;
        }
        auto* m = reinterpret_cast<MessageObject*>(msg);
        // The message takes its own references to connection, socket and label, so it can be
        // replied to after the ReceiverSide is gone.
        m->link.copy_from(r->link);
        m->data = data;
        m->request_id = id;
        return msg;
    }, nullptr);
}

PyObject* receiver_repr(PyObject* self) {
    return PyUnicode_FromFormat("<ReceiverSide from %U>",
                                reinterpret_cast<ReceiverSideObject*>(self)->link.label);
}

void receiver_dealloc(PyObject* self) {
    auto* r = reinterpret_cast<ReceiverSideObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    r->link.clear();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef receiver_methods[] = {
    {"recv", receiver_recv, METH_NOARGS,
     "recv($self, /)\n--\n\n"
     "Wait for the next request and return it as a Message.\n"
     "\n"
     "There is no time limit. Raises ConnectionError when the connection closed or broke\n"
     "(requests that arrived before are handed out first), AuthenticationError when the\n"
     "connection was refused."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot receiver_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(receiver_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(receiver_new)},
    {Py_tp_repr, reinterpret_cast<void*>(receiver_repr)},
    {Py_tp_methods, receiver_methods},
    {Py_tp_doc, const_cast<char*>(
                    "ReceiverSide(sock, *, writable=False)\n--\n\n"
                    "Serving end of the channel over `sock`, a connected stream socket.\n"
                    "\n"
                    "Errors name the peer as \"coordinator at <host>:<port>\". With `writable`, each\n"
                    "request's data is a bytearray of the receiver's own instead of bytes.\n"
                    "\n"
                    "Building it never waits for the peer, and raises ValueError when this process's\n"
                    "key or certificate settings cannot work. The first recv() opens the connection\n"
                    "(as its server, when a ReceiverSide is the first side over the socket) and\n"
                    "raises AuthenticationError when it is refused, within handshake_timeout(). One\n"
                    "thread at a time may wait in recv(); another gets RuntimeError. Over a socket\n"
                    "from tandril.host.Socket.get_incoming(), the listening socket's further\n"
                    "connections are opened side by side with it, and the first that shows a\n"
                    "coordinator at its other end is served; the others (port scanners, health\n"
                    "checks, peers without the key) are reported on stderr and closed.")},
    {0, nullptr},
};

}  // namespace

// Not static: module.cpp builds the ReceiverSide type from this spec through the extern in
// objects.hpp.
PyType_Spec receiver_spec = {"tandril.connect.ReceiverSide", sizeof(ReceiverSideObject), 0,
                             kTypeFlags, receiver_slots};

}  // namespace tandril::connect
