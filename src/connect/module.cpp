// tandril.connect: the message channel under tandril.host.
#include "connect/channel.hpp"
#include "core/module.hpp"

#include <structmember.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

using namespace tandril;
using connect::Channel;
using py::Ref;

const char kModuleDoc[] =
    "Message channel: byte payloads as requests one way over a connected stream socket,\n"
    "one reply per request the other way.\n"
    "\n"
    "A SenderSide sends requests and gets a SentMessage for each; SentMessage.get() waits\n"
    "for the reply. A ReceiverSide hands out the requests as Message objects; Message.reply()\n"
    "answers one. Replies may be made from any thread, in any order. A Message released\n"
    "without a reply makes get() of its request raise RequestDropped.\n"
    "\n"
    "Every SenderSide and ReceiverSide built over the same socket object shares one\n"
    "connection. The channel never closes the socket, which stays the caller's; it must stay\n"
    "open while the channel is used. A timeout set on the socket does not limit the channel's\n"
    "waits. When the connection closes or a malformed frame arrives, every waiting and later\n"
    "get(), recv(), send() and reply() raises ConnectionError naming the peer.\n"
    "\n"
    "Peers are authenticated when the first side is built over a socket. With a key\n"
    "(set_key(), or the environment variable TANDRIL_KEY), both ends prove with HMAC-SHA256\n"
    "over fresh challenges that they hold the same key before anything is received; without\n"
    "a key, only peers on the same host (loopback addresses, local sockets) are accepted. A\n"
    "refused connection raises AuthenticationError on both ends.";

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
};

PyObject* slot_of(PyTypeObject* type, StateSlot slot) {
    return py::module_state(PyType_GetModule(type)).slots[slot];
}

// The exception for a connection that broke: a refusal is an AuthenticationError.
PyObject* broken_error(PyObject* self, Channel& ch) {
    return ch.refused() ? slot_of(Py_TYPE(self), kAuthenticationError) : PyExc_ConnectionError;
}

// The key this process proves; empty for none.
std::string current_key(PyObject* module) {
    PyObject* set = py::module_state(module).slots[kKey];
    if (set) return std::string(PyBytes_AS_STRING(set), static_cast<std::size_t>(PyBytes_GET_SIZE(set)));
    const char* env = std::getenv("TANDRIL_KEY");
    return env ? std::string(env) : std::string();
}

// Turns C++ failures into a Python exception and a NULL result. A forced unwind (daemon
// thread at interpreter exit) passes through untouched.
template <typename F>
PyObject* guarded(F&& f) {
    try {
        return f();
    } catch (const py::Error&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return nullptr;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return nullptr;
    }
}

PyObject* not_constructible(PyTypeObject* type, PyObject*, PyObject*) {
    PyErr_Format(PyExc_TypeError,
                 "cannot create '%s' objects directly; SenderSide.send() and "
                 "ReceiverSide.recv() make them",
                 type->tp_name);
    return nullptr;
}

// A bytes-like payload, held (and so kept alive) while it is written from its own buffer.
class Payload {
public:
    explicit Payload(PyObject* obj) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) throw py::Error();
    }
    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;
    // Without the GIL this frame is being unwound at interpreter exit; leave the buffer be.
    ~Payload() {
        if (PyGILState_Check()) PyBuffer_Release(&view_);
    }
    const void* data() const { return view_.buf; }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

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
    Py_buffer view_;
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

Channel& channel_of(PyObject* conn) { return *reinterpret_cast<ConnectionObject*>(conn)->channel; }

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

Ref open_connection(PyObject* module, int fd, const char* who) {
    py::ModuleState& st = py::module_state(module);
    std::string error;
    int err = 0;
    std::unique_ptr<Channel> channel = Channel::open(fd, error, err);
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

// The connection over `sock`. The first side built over it decides this end's role. A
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
        Ref fresh = open_connection(module, static_cast<int>(fd), who);
        conn = py::call_method(registry, "setdefault", {sock, fresh.get()});
    }
    Channel& ch = channel_of(conn.get());
    ch.claim(role, current_key(module));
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

#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
#else
constexpr unsigned long kTypeFlags = Py_TPFLAGS_DEFAULT;
#endif

PyType_Spec connection_spec = {"tandril.connect._Connection", sizeof(ConnectionObject), 0,
                               kTypeFlags, connection_slots};

// ---- SentMessage -------------------------------------------------------------------------

struct SentMessageObject {
    PyObject_HEAD
    Link link;
    unsigned long long request_id;
};

PyObject* sent_get(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto* s = reinterpret_cast<SentMessageObject*>(self);
        PyObject* data = nullptr;
        std::string why;
        switch (s->link.channel().await_reply(s->request_id, data, why)) {
            case Channel::Outcome::Done:
                return data;
            case Channel::Outcome::Dropped:
                PyErr_Format(slot_of(Py_TYPE(self), kRequestDropped),
                             "request %llu to %U was dropped without a reply: the served function "
                             "raised or the request could not be decoded (see the participant's "
                             "output)",
                             s->request_id, s->link.label);
                return nullptr;
            case Channel::Outcome::Broken:
                PyErr_Format(broken_error(self, s->link.channel()), "request %llu to %U got no reply: %s",
                             s->request_id, s->link.label, why.c_str());
                return nullptr;
            case Channel::Outcome::Interrupted:
                return nullptr;
        }
        return nullptr;
    });
}

PyObject* sent_repr(PyObject* self) {
    auto* s = reinterpret_cast<SentMessageObject*>(self);
    return PyUnicode_FromFormat("<SentMessage: request %llu to %U>", s->request_id, s->link.label);
}

void sent_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<SentMessageObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (s->link.conn) s->link.channel().close_request(s->request_id);
    s->link.clear();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef sent_methods[] = {
    {"get", sent_get, METH_NOARGS,
     "get($self, /)\n--\n\n"
     "Wait for the reply to this request and return its bytes.\n"
     "\n"
     "There is no time limit. Several threads may wait at once, for the same or for\n"
     "different requests; a waiting thread reads replies for the others too. Calling get()\n"
     "again returns the same bytes. Raises RequestDropped when the peer released the request\n"
     "without replying, ConnectionError when the connection closed or broke before the\n"
     "reply came."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef sent_members[] = {
    {"request_id", T_ULONGLONG, offsetof(SentMessageObject, request_id), READONLY,
     "Number of this request on its connection (1, 2, 3, ...)."},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot sent_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sent_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(not_constructible)},
    {Py_tp_repr, reinterpret_cast<void*>(sent_repr)},
    {Py_tp_methods, sent_methods},
    {Py_tp_members, sent_members},
    {Py_tp_doc, const_cast<char*>(
                    "Handle on one sent request, returned by SenderSide.send().\n"
                    "\n"
                    "Keeps the reply once it has come; releasing the handle forgets it, and a\n"
                    "reply that comes later is discarded.")},
    {0, nullptr},
};

PyType_Spec sent_spec = {"tandril.connect.SentMessage", sizeof(SentMessageObject), 0, kTypeFlags,
                         sent_slots};

// ---- SenderSide --------------------------------------------------------------------------

struct SenderSideObject {
    PyObject_HEAD
    Link link;
    PyObject* index;
};

PyObject* sender_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"sock", "index", nullptr};
        PyObject* sock = nullptr;
        PyObject* index = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:SenderSide", const_cast<char**>(kwlist),
                                         &sock, &index)) {
            throw py::Error();
        }
        Ref idx = index ? Ref::borrow(index) : py::integer(0);
        Ref conn = connection_for(PyType_GetModule(type), sock, "SenderSide", wire::Role::Requester);
        Ref label = Ref::steal(PyUnicode_FromFormat("participant #%S at %s", idx.get(),
                                                    channel_of(conn.get()).peer().c_str()));
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        auto* s = reinterpret_cast<SenderSideObject*>(self.get());
        s->link.conn = conn.release();
        s->link.sock = Py_NewRef(sock);
        s->link.label = label.release();
        s->index = idx.release();
        return self.release();
    });
}

PyObject* sender_send(PyObject* self, PyObject* data) {
    return guarded([&]() -> PyObject* {
        auto* s = reinterpret_cast<SenderSideObject*>(self);
        Channel& ch = s->link.channel();
        Payload payload(data);
        payload.check_limit("request payload");
        std::uint64_t id = 0;
        std::string why;
        if (ch.open_request(id, why) == Channel::Outcome::Broken) {
            py::raise(broken_error(self, ch), "cannot send to %U: %s", s->link.label, why.c_str());
        }
        // The handle is made after the write, so that nothing of ours is decref'd while a
        // daemon thread is unwound out of the write at interpreter exit.
        Channel::Outcome o = ch.write_frame(wire::Kind::Request, id, payload.data(), payload.size(), why);
        if (o != Channel::Outcome::Done) {
            ch.close_request(id);
            if (o == Channel::Outcome::Interrupted) throw py::Error();
            py::raise(broken_error(self, ch), "sending request %llu to %U failed: %s",
                      static_cast<unsigned long long>(id), s->link.label, why.c_str());
        }
        auto* type = reinterpret_cast<PyTypeObject*>(slot_of(Py_TYPE(self), kSentMessageType));
        PyObject* sent = type->tp_alloc(type, 0);
        if (!sent) {
            ch.close_request(id);
            throw py::Error();
        }
        auto* m = reinterpret_cast<SentMessageObject*>(sent);
        m->link.copy_from(s->link);
        m->request_id = id;
        return sent;
    });
}

PyObject* sender_repr(PyObject* self) {
    return PyUnicode_FromFormat("<SenderSide to %U>", reinterpret_cast<SenderSideObject*>(self)->link.label);
}

PyObject* sender_peer(PyObject* self, void*) {
    auto* s = reinterpret_cast<SenderSideObject*>(self);
    return PyUnicode_FromString(s->link.channel().peer().c_str());
}

void sender_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<SenderSideObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    s->link.clear();
    Py_XDECREF(s->index);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef sender_methods[] = {
    {"send", sender_send, METH_O,
     "send($self, data, /)\n--\n\n"
     "Send `data` (bytes or any bytes-like object) as one request; return its SentMessage.\n"
     "\n"
     "The payload is written straight from the object's buffer; safe to call from several\n"
     "threads at once. Raises ValueError when the payload is over frame_limit(), and\n"
     "ConnectionError when the connection is closed or broken."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef sender_members[] = {
    {"index", T_OBJECT_EX, offsetof(SenderSideObject, index), READONLY,
     "The peer's label, quoted in every error message of the channel."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef sender_getset[] = {
    {"peer", sender_peer, nullptr, "The peer's address, \"host:port\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot sender_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(sender_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(sender_new)},
    {Py_tp_repr, reinterpret_cast<void*>(sender_repr)},
    {Py_tp_methods, sender_methods},
    {Py_tp_members, sender_members},
    {Py_tp_getset, sender_getset},
    {Py_tp_doc, const_cast<char*>(
                    "SenderSide(sock, index=0)\n--\n\n"
                    "Requesting end of the channel over `sock`, a connected stream socket.\n"
                    "\n"
                    "`index` is the peer's label: errors of this side and of its requests name\n"
                    "the peer as \"participant #<index> at <host>:<port>\". It selects nothing;\n"
                    "every SenderSide and ReceiverSide over the same socket object shares one\n"
                    "connection, whatever their index.\n"
                    "\n"
                    "The first side built over a socket opens the connection (as its requester\n"
                    "when it is a SenderSide) and raises AuthenticationError when the connection\n"
                    "is refused, within handshake_timeout().")},
    {0, nullptr},
};

PyType_Spec sender_spec = {"tandril.connect.SenderSide", sizeof(SenderSideObject), 0, kTypeFlags,
                           sender_slots};

// ---- Message -----------------------------------------------------------------------------

struct MessageObject {
    PyObject_HEAD
    Link link;
    PyObject* data;
    unsigned long long request_id;
    bool replied;
};

PyObject* message_reply(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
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
        Payload payload(data);
        payload.check_limit("reply payload");
        // Set before the GIL is released, so that a second reply from another thread is refused.
        m->replied = true;
        std::string why;
        Channel::Outcome o = m->link.channel().write_frame(wire::Kind::Reply, m->request_id,
                                                             payload.data(), payload.size(), why);
        if (o == Channel::Outcome::Interrupted) {
            m->replied = false;
            throw py::Error();
        }
        if (o == Channel::Outcome::Broken) {
            py::raise(broken_error(self, m->link.channel()), "cannot reply to request %llu from %U: %s",
                      m->request_id, m->link.label, why.c_str());
        }
        return Py_NewRef(Py_None);
    });
}

PyObject* message_repr(PyObject* self) {
    auto* m = reinterpret_cast<MessageObject*>(self);
    return PyUnicode_FromFormat("<Message: request %llu from %U>", m->request_id, m->link.label);
}

void message_dealloc(PyObject* self) {
    auto* m = reinterpret_cast<MessageObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(m->data);
    if (m->link.conn && !m->replied) {
        // The requester is waiting for this reply: tell it at once that none will come.
        PyObject *et, *ev, *tb;
        PyErr_Fetch(&et, &ev, &tb);
        m->link.channel().send_dropped(m->request_id);
        PyErr_Restore(et, ev, tb);
    }
    m->link.clear();
    type->tp_free(self);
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

PyType_Spec message_spec = {"tandril.connect.Message", sizeof(MessageObject), 0, kTypeFlags,
                            message_slots};

// ---- ReceiverSide ------------------------------------------------------------------------

struct ReceiverSideObject {
    PyObject_HEAD
    Link link;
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

PyObject* receiver_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* kwlist[] = {"sock", nullptr};
        PyObject* sock = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:ReceiverSide", const_cast<char**>(kwlist),
                                         &sock)) {
            throw py::Error();
        }
        Ref conn = connection_for(PyType_GetModule(type), sock, "ReceiverSide", wire::Role::Server);
        Ref label = coordinator_label(channel_of(conn.get()));
        Ref self = Ref::steal(type->tp_alloc(type, 0));
        auto* r = reinterpret_cast<ReceiverSideObject*>(self.get());
        r->link.conn = conn.release();
        r->link.sock = Py_NewRef(sock);
        r->link.label = label.release();
        r->generation = channel_of(r->link.conn).generation();
        return self.release();
    });
}

PyObject* receiver_recv(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        auto* r = reinterpret_cast<ReceiverSideObject*>(self);
        Channel& ch = r->link.channel();
        std::uint64_t id = 0;
        PyObject* data = nullptr;
        std::string why;
        switch (ch.next_request(id, data, why)) {
            case Channel::Outcome::Done:
                break;
            case Channel::Outcome::Interrupted:
                return nullptr;
            default:
                refresh_label(r);
                PyErr_Format(broken_error(self, ch), "no more requests from %U: %s", r->link.label,
                             why.c_str());
                return nullptr;
        }
        refresh_label(r);
        auto* type = reinterpret_cast<PyTypeObject*>(slot_of(Py_TYPE(self), kMessageType));
        PyObject* msg = type->tp_alloc(type, 0);
        if (!msg) {
            Py_DECREF(data);
            ch.send_dropped(id);
            return nullptr;
        }
        auto* m = reinterpret_cast<MessageObject*>(msg);
        m->link.copy_from(r->link);
        m->data = data;
        m->request_id = id;
        return msg;
    });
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
     "(requests that arrived before are handed out first)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot receiver_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(receiver_dealloc)},
    {Py_tp_new, reinterpret_cast<void*>(receiver_new)},
    {Py_tp_repr, reinterpret_cast<void*>(receiver_repr)},
    {Py_tp_methods, receiver_methods},
    {Py_tp_doc, const_cast<char*>(
                    "ReceiverSide(sock)\n--\n\n"
                    "Serving end of the channel over `sock`, a connected stream socket.\n"
                    "\n"
                    "Errors name the peer as \"coordinator at <host>:<port>\".\n"
                    "\n"
                    "The first side built over a socket opens the connection (as its server\n"
                    "when it is a ReceiverSide) and raises AuthenticationError when the\n"
                    "connection is refused, within handshake_timeout().")},
    {0, nullptr},
};

PyType_Spec receiver_spec = {"tandril.connect.ReceiverSide", sizeof(ReceiverSideObject), 0,
                             kTypeFlags, receiver_slots};

// ---- module functions ----------------------------------------------------------------------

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

Ref note_listener_impl(py::Call& c) {
    PyObject* module = PyType_GetModule(Py_TYPE(c.function));
    if (PyObject_SetItem(py::module_state(module).slots[kListeners], c[0], c[1]) < 0) {
        // Not a socket (it cannot be referred to weakly): no channel can be built over it.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::Error();
        PyErr_Clear();
    }
    return py::none();
}

Ref handshake_timeout_impl(py::Call&) { return Ref::steal(PyFloat_FromDouble(connect::handshake_timeout())); }

Ref frame_limit_impl(py::Call&) {
    return Ref::steal(PyLong_FromUnsignedLongLong(connect::frame_limit()));
}

void add_type(py::ModuleBuilder& m, StateSlot slot, PyType_Spec* type_spec, const char* name) {
    PyObject* type = PyType_FromModuleAndSpec(m.module(), type_spec, nullptr);
    if (!type) throw py::Error();
    py::module_state(m.module()).slots[slot] = type;
    if (name) m.bind(name, type);
}

void exec(py::ModuleBuilder& m) {
    py::ModuleState& st = py::module_state(m.module());
    m.bind("__doc__", py::str(kModuleDoc).get());
    st.slots[kRegistry] = py::call(py::import_from("weakref", "WeakKeyDictionary")).release();
    st.slots[kListeners] = py::call(py::import_from("weakref", "WeakKeyDictionary")).release();
    Ref main_thread = py::call(py::import_from("threading", "main_thread"));
    Ref ident = py::getattr(main_thread.get(), "ident");
    connect::set_main_thread(PyLong_AsUnsignedLong(ident.get()));
    if (PyErr_Occurred()) throw py::Error();

    add_type(m, kConnectionType, &connection_spec, nullptr);
    add_type(m, kSenderSideType, &sender_spec, "SenderSide");
    add_type(m, kReceiverSideType, &receiver_spec, "ReceiverSide");
    add_type(m, kMessageType, &message_spec, "Message");
    add_type(m, kSentMessageType, &sent_spec, "SentMessage");

    st.slots[kRequestDropped] = PyErr_NewExceptionWithDoc(
        "tandril.connect.RequestDropped",
        "The peer released a request without replying to it: the served function raised, or\n"
        "the request could not be decoded. The peer's output says why.",
        PyExc_RuntimeError, nullptr);
    if (!st.slots[kRequestDropped]) throw py::Error();
    m.bind("RequestDropped", st.slots[kRequestDropped]);

    st.slots[kAuthenticationError] = PyErr_NewExceptionWithDoc(
        "tandril.connect.AuthenticationError",
        "The connection was refused: the peer failed the handshake, refused this process, or\n"
        "is not on this host while no key is set. The message says which, and what to do.",
        PyExc_ConnectionError, nullptr);
    if (!st.slots[kAuthenticationError]) throw py::Error();
    m.bind("AuthenticationError", st.slots[kAuthenticationError]);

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
                  "answer in time is refused with AuthenticationError."});
    m.def({.name = "_note_listener",
           .params = {"sock", "listener"},
           .impl = note_listener_impl,
           .doc = "Record that `sock` was accepted on `listener`: a ReceiverSide over `sock`\n"
                  "then replaces a connection that fails before its first request (a port\n"
                  "scanner, a health check, a peer without the key) with the listener's next\n"
                  "one, reporting each on stderr."});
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

}  // namespace

TANDRIL_MODULE(connect, exec)
