// The requesting end: SenderSide and the SentMessage handle of each request.
#include "connect/objects.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace tandril::connect {
namespace {

// ---- SentMessage -------------------------------------------------------------------------

struct SentMessageObject {
    // Handle of one request: link carries the connection, socket and label copied from the
    // SenderSide that sent it, so the handle keeps the connection alive on its own; request_id is
    // the number that open_request assigned on that channel.
    PyObject_HEAD
    Link link;
    // Key under which the channel keeps this request and its reply; get(), wait() and dealloc each
    // pass it to the channel, and nothing changes it after sender_send sets it.
    unsigned long long request_id;
};

// Turns the optional timeout into one deadline, then blocks in the channel's await_reply until the
// reply comes, the request is dropped, the connection breaks, the deadline passes or a signal
// arrives; each outcome becomes either the reply object or a Python exception naming the request
// and the peer's label.
PyObject* sent_get(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::translate_errors([&]() -> PyObject* {
        static const char* kwlist[] = {"timeout", nullptr};
        PyObject* timeout = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:get", const_cast<char**>(kwlist), &timeout)) {
            throw py::Error();
        }
        // deadline_of turns None or a number of seconds into one absolute time point, so however
        // often await_reply wakes inside, the wait ends at the same instant.
        const Clock::time_point until = deadline_of(timeout, "get()");
        auto* s = reinterpret_cast<SentMessageObject*>(self);
        void* reply = nullptr;
        std::string why;
        switch (s->link.channel().await_reply(s->request_id, reply, why, until)) {
            case Channel::Outcome::Done:
                // The reply stays with the channel and each call hands out a new reference to the
                // same object, which is why a second get() returns the same bytes.
                return Py_NewRef(static_cast<PyObject*>(reply));
            case Channel::Outcome::Dropped:
                // RequestDropped is looked up through this object's type in module state rather
                // than through a global, so each loaded module raises its own class.
                PyErr_Format(slot_of(Py_TYPE(self), kRequestDropped),
                             "request %llu to %U was dropped without a reply: the served function "
                             "raised or the request could not be decoded (see the participant's "
                             "output)",
                             s->request_id, s->link.label);
                return nullptr;
            // Both outcomes report the channel's reason from `why`; broken_error chooses the
            // exception class from the channel's state.
            case Channel::Outcome::Broken:
            case Channel::Outcome::Misconfigured:
                PyErr_Format(broken_error(self, s->link.channel()), "request %llu to %U got no reply: %s",
                             s->request_id, s->link.label, why.c_str());
                return nullptr;
            // The request stays open, so a reply that arrives later is still taken in; %S prints
            // the timeout object as given, for instance 0.5.
            case Channel::Outcome::Late:
                PyErr_Format(PyExc_TimeoutError,
                             "request %llu to %U: no reply within %S s (it may still come: get() again)",
                             s->request_id, s->link.label, timeout);
                return nullptr;
            // The interrupted wait has already left a Python exception set, a signal handler's for
            // instance, so NULL is returned without raising a new one.
            case Channel::Outcome::Interrupted:
                return nullptr;
        }
        // Reached only for a value outside the enumerators handled above.
        return nullptr;
    }, nullptr);
}

// Example: request 3 on a side built with index 2 shows as <SentMessage: request 3 to participant
// #2 at host:port>.
PyObject* sent_repr(PyObject* self) {
    auto* s = reinterpret_cast<SentMessageObject*>(self);
    return PyUnicode_FromFormat("<SentMessage: request %llu to %U>", s->request_id, s->link.label);
}

// Closing the request first tells the channel to forget it, so a reply that comes later is
// discarded. conn is null only when the link was never filled, and then there is no request to
// close. The type is decref'd last because each instance of a heap type holds a reference to it.
void sent_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<SentMessageObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    if (s->link.conn) s->link.channel().close_request(s->request_id);
    s->link.clear();
    type->tp_free(self);
    Py_DECREF(type);
}

// The cast goes through a plain function pointer because a METH_KEYWORDS function takes three
// arguments and does not match PyCFunction's signature.
PyMethodDef sent_methods[] = {
    {"get", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sent_get)), METH_VARARGS | METH_KEYWORDS,
     "get($self, /, timeout=None)\n--\n\n"
     "Wait for the reply to this request and return its bytes.\n"
     "\n"
     "`timeout`: seconds, or None for no limit; when it passes, TimeoutError is raised and\n"
     "nothing is lost (get() may be called again). Several threads may wait at once, for the\n"
     "same or for different requests; a waiting thread reads replies for the others too.\n"
     "Calling get() again returns the same bytes. Raises RequestDropped when the peer released\n"
     "the request without replying, ConnectionError when the connection closed or broke before\n"
     "the reply came."},
    {nullptr, nullptr, 0, nullptr},
};

// T_ULONGLONG matches the unsigned long long field; READONLY keeps Python code from pointing the
// handle at another request.
PyMemberDef sent_members[] = {
    {"request_id", T_ULONGLONG, offsetof(SentMessageObject, request_id), READONLY,
     "Number of this request on its connection (1, 2, 3, ...)."},
    {nullptr, 0, 0, 0, nullptr},
};

// not_constructible as tp_new means handles come only from SenderSide.send(), which fills link and
// request_id.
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

}  // namespace

// Outside the anonymous namespace, so the spec has external linkage; the size of SentMessageObject
// tells the allocator how much each handle needs.
PyType_Spec sent_spec = {"tandril.connect.SentMessage", sizeof(SentMessageObject), 0, kTypeFlags,
                         sent_slots};

namespace {

// wait(messages, timeout=None, count=1): the messages whose get() would not wait.
Ref wait_impl(py::Call& c) {
    // The SentMessage type comes from this module's own state, so the exact-type check below
    // compares against the class this module created.
    PyObject* module = PyType_GetModule(Py_TYPE(c.function));
    auto* type = reinterpret_cast<PyTypeObject*>(py::module_state(module).slots[kSentMessageType]);
    // PySequence_List copies any iterable into a new list. That list holds a reference to every
    // handle, which keeps them all alive while the GIL is released below, even if the caller drops
    // its own references.
    Ref messages = Ref::steal(PySequence_List(c[0]));
    const Py_ssize_t n = PyList_GET_SIZE(messages.get());
    const Clock::time_point until = deadline_of(c[1], "wait()");
    // PyLong_AsSsize_t returns -1 both for the value -1 and on error, so PyErr_Occurred tells the
    // two apart; a real -1 then falls to the ValueError below.
    const Py_ssize_t count = PyLong_AsSsize_t(c[2]);
    if (count == -1 && PyErr_Occurred()) throw py::Error();
    if (count < 0) py::raise(PyExc_ValueError, "wait(): count must be 0 or more, not %zd", count);
    // Clamped to the number of handles. With count=5 over 3 handles, wait() waits for all 3; with
    // count=0 it returns after the first read pass, whatever is settled.
    const Py_ssize_t needed = std::min(count, n);

    std::vector<SentMessageObject*> items;
    // Several handles on one connection share a Channel. The linear find keeps each Channel once,
    // so each connection is read and polled once per round.
    std::vector<Channel*> channels;  // each once
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(messages.get(), i);
        if (Py_TYPE(item) != type) {
            py::raise(PyExc_TypeError, "wait() takes SentMessage objects, not %.100s", Py_TYPE(item)->tp_name);
        }
        auto* m = reinterpret_cast<SentMessageObject*>(item);
        items.push_back(m);
        Channel* ch = &m->link.channel();
        if (std::find(channels.begin(), channels.end(), ch) == channels.end()) channels.push_back(ch);
    }
    // Builds a fresh list, in the order given, of the handles for which reply_settled holds; it is
    // called once per round, after the reads.
    auto settled = [&] {
        Ref ready = Ref::steal(PyList_New(0));
        for (SentMessageObject* m : items) {
            if (m->link.channel().reply_settled(m->request_id) &&
                PyList_Append(ready.get(), reinterpret_cast<PyObject*>(m)) < 0) {
                throw py::Error();
            }
        }
        return ready;
    };
    // The first pass reads every connection, because replies may already be waiting before any
    // poll.
    std::vector<Channel*> to_read = channels;
    // The first pass, and every pass after a poll slice that ended without events, runs these
    // checks; a pass after a readable wakeup skips them.
    bool checks = true;  // whether the owner closed a socket, or a peer's host vanished
    std::vector<pollfd> fds;
    std::vector<Channel*> polled;
    while (true) {
        {
            // The GIL is released only for the reads. An Interrupted read has left a Python
            // exception set, and py::Error carries it out.
            Unlocked nogil(python_embedding());
            for (Channel* ch : to_read) {
                if (ch->read_arrived(nogil, checks) == Channel::Outcome::Interrupted) throw py::Error();
            }
        }
        Ref ready = settled();
        // When the deadline has passed, whatever is settled is returned, possibly an empty list:
        // wait() itself raises no TimeoutError.
        if (PyList_GET_SIZE(ready.get()) >= needed || Clock::now() >= until) return ready;
        fds.clear();
        polled.clear();
        for (Channel* ch : channels) {
            // A negative fd leaves this connection out of the poll; polled then has fewer entries
            // than channels, which shortens the slice below.
            const int fd = ch->idle_fd();
            if (fd < 0) continue;
            fds.push_back({fd, POLLIN, 0});
            polled.push_back(ch);
        }
        // A connection that another thread reads is looked at again soon.
        const auto slice = std::chrono::milliseconds(polled.size() == channels.size() ? 200 : 5);
        // Example: with 1 s left and every connection polled, the poll lasts at most 200 ms; with
        // one connection left out, it lasts at most 5 ms, and then every connection is read again.
        const auto wake = std::min(until, Clock::now() + slice);
        Wake woke;
        int err = 0;
        {
            Unlocked nogil(python_embedding());
            // The GIL is released only around the poll itself, so other threads can run Python
            // code while this one sleeps.
            woke = wait_for(fds.data(), fds.size(), WaitRules{&nogil, true, wake, nullptr}, err);
        }
        if (woke == Wake::Interrupted) throw py::Error();
        if (woke == Wake::Failed) py::raise(PyExc_OSError, "wait(): poll failed: %s", std::strerror(err));
        to_read.clear();
        // After a readable wakeup only the connections with events are read. After a slice that
        // ended without events, every connection is read, including those left out of the poll.
        if (woke == Wake::Ready) {
            for (std::size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents) to_read.push_back(polled[i]);
            }
        } else {
            to_read = channels;
        }
        checks = woke != Wake::Ready;
    }
}

}  // namespace

// Registers wait(messages, timeout=None, count=1). The two defaults fill the last two parameters,
// and `one` stays referenced until m.def has taken it. The annotations only document the types;
// deadline_of and PyLong_AsSsize_t do the checking in wait_impl.
void define_wait(py::ModuleBuilder& m) {
    PyObject* float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref one = py::integer(1);
    m.def({.name = "wait",
           .params = {"messages", "timeout", "count"},
           .impl = wait_impl,
           .defaults = py::defaults({Py_None, one.get()}),
           .annotations = py::annotations({{"timeout", float_type}, {"count", int_type}}),
           .doc = "Wait until `count` of the SentMessages in `messages` (all of them, when fewer) have\n"
                  "their outcome, or `timeout` seconds (None: no limit) have passed; return those\n"
                  "that have it, in the order given: their get() returns or raises without waiting.\n"
                  "\n"
                  "One thread waits over many connections at once: replies are read as they arrive,\n"
                  "whichever connection they come on. A connection that another thread reads at the\n"
                  "same time is looked at every few milliseconds."});
}

namespace {

// ---- SenderSide --------------------------------------------------------------------------

struct SenderSideObject {
    PyObject_HEAD
    Link link;
    // The label given as index: any object, the int 0 by default. It is only formatted into the
    // label with %S and exposed read-only.
    PyObject* index;
};

// Parses sock and an optional index, gets the socket's shared connection in the requester role
// from connection_for, and formats the label once, for example participant #2 at host:port. The
// Refs own everything until the object is filled, so a failure before that frees what was made.
PyObject* sender_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::translate_errors([&]() -> PyObject* {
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
        // Nothing past this point can fail, so ownership moves from the Refs into the fields and
        // no object is left half filled.
        s->link.conn = conn.release();
        s->link.sock = Py_NewRef(sock);
        s->link.label = label.release();
        s->index = idx.release();
        return self.release();
    }, nullptr);
}

// The buffer that `reply_into` lends for the reply, as a memoryview of its bytes.
Embedding::Buffer lent_buffer(PyObject* reply_into, std::uint64_t& size) {
    // The memoryview keeps the buffer exported for as long as the returned Buffer holds it, so a
    // bytearray cannot be resized while the channel may write into it.
    Ref view = Ref::steal(PyMemoryView_FromObject(reply_into));
    const Py_buffer* b = PyMemoryView_GET_BUFFER(view.get());
    if (b->readonly) {
        py::raise(PyExc_TypeError, "send(): reply_into must be a writable buffer (a bytearray, say), not %.100s",
                  Py_TYPE(reply_into)->tp_name);
    }
    if (!PyBuffer_IsContiguous(b, 'C')) py::raise(PyExc_ValueError, "send(): reply_into must be C-contiguous");
    // A non-byte or multi-dimensional view is recast to flat unsigned bytes, and the recast view
    // replaces the first one. For example, an array('i') of 4 items becomes 16 bytes, and a
    // C-contiguous 2x8 byte buffer becomes 16.
    if (b->itemsize != 1 || b->ndim != 1) view = py::call_method(view.get(), "cast", {py::str("B").get()});
    const Py_buffer* bytes = PyMemoryView_GET_BUFFER(view.get());
    // size counts the bytes of the final flat view. It is returned together with the data pointer,
    // and the Buffer takes ownership of the view.
    size = static_cast<std::uint64_t>(bytes->len);
    char* data = static_cast<char*>(bytes->buf);
    return {view.release(), data};
}

// data is positional-only (its keyword name is empty) and reply_into is keyword-only ($). The
// steps run in this order: check the payload against the limit, borrow the reply buffer, open the
// request, write the frame, and only then make the handle. Each failure after open_request closes
// the request again.
PyObject* sender_send(PyObject* self, PyObject* args, PyObject* kwargs) {
    return py::translate_errors([&]() -> PyObject* {
        static const char* kwlist[] = {"", "reply_into", nullptr};
        PyObject* data = nullptr;
        PyObject* reply_into = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$O:send", const_cast<char**>(kwlist), &data,
                                         &reply_into)) {
            throw py::Error();
        }
        auto* s = reinterpret_cast<SenderSideObject*>(self);
        Channel& ch = s->link.channel();
        // Payload wraps data's buffer so the frame is written from it directly; check_limit raises
        // when the payload is over frame_limit().
        Payload payload(data);
        payload.check_limit("request payload");
        std::uint64_t lent_size = 0;
        Embedding::Buffer lent = reply_into == Py_None ? Embedding::Buffer{} : lent_buffer(reply_into, lent_size);
        std::uint64_t id = 0;
        std::string why;
        // Only Broken counts as a refusal here; open_request fills id with the new request's
        // number.
        if (ch.open_request(id, why, lent, lent_size) == Channel::Outcome::Broken) {
            py::raise(broken_error(self, ch), "cannot send to %U: %s", s->link.label, why.c_str());
        }
        // The handle is made after the write, so that nothing of ours is decref'd while a
        // daemon thread is unwound out of the write at interpreter exit.
        Channel::Outcome o = ch.write_frame(wire::Kind::Request, id, payload.parts(), payload.count(), why);
        // The request is closed before raising, so the channel does not keep it, or its lent
        // buffer, with no handle left to close it.
        if (o != Channel::Outcome::Done) {
            ch.close_request(id);
            if (o == Channel::Outcome::Interrupted) throw py::Error();
            py::raise(broken_error(self, ch), "sending request %llu to %U failed: %s",
                      static_cast<unsigned long long>(id), s->link.label, why.c_str());
        }
        // The handle type is found through this object's type in module state, not through a
        // global.
        auto* type = reinterpret_cast<PyTypeObject*>(slot_of(Py_TYPE(self), kSentMessageType));
        PyObject* sent = type->tp_alloc(type, 0);
        // Without a handle nothing would ever close the request, so it is closed here before the
        // allocation error propagates.
        if (!sent) {
            ch.close_request(id);
            throw py::Error();
        }
        auto* m = reinterpret_cast<SentMessageObject*>(sent);
        // The handle shares conn, sock and label with the SenderSide, so the connection and the
        // label outlive the side if the handle does.
        m->link.copy_from(s->link);
        m->request_id = id;
        return sent;
    }, nullptr);
}

PyObject* sender_repr(PyObject* self) {
    return PyUnicode_FromFormat("<SenderSide to %U>", reinterpret_cast<SenderSideObject*>(self)->link.label);
}

// The address is fetched from the channel on each access, and the attribute has no setter.
PyObject* sender_peer(PyObject* self, void*) {
    auto* s = reinterpret_cast<SenderSideObject*>(self);
    return PyUnicode_FromString(s->link.channel().peer().c_str());
}

// link.clear() drops the references that sender_new moved in. Py_XDECREF accepts a null index, and
// the heap type's reference is dropped last.
void sender_dealloc(PyObject* self) {
    auto* s = reinterpret_cast<SenderSideObject*>(self);
    PyTypeObject* type = Py_TYPE(self);
    s->link.clear();
    Py_XDECREF(s->index);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef sender_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(sender_send)), METH_VARARGS | METH_KEYWORDS,
     "send($self, data, /, *, reply_into=None)\n--\n\n"
     "Send `data` (bytes or any bytes-like object) as one request; return its SentMessage.\n"
     "\n"
     "The payload is written straight from the object's buffer; safe to call from several\n"
     "threads at once. `reply_into`: a writable buffer (a bytearray, say) that the reply is\n"
     "read into when it fits; get() then returns a memoryview of its first bytes instead of\n"
     "new bytes, so that a caller that sends the same size every round reuses its memory.\n"
     "Until the request's handle is released, the buffer is the channel's to write. Raises\n"
     "ValueError when the payload is over frame_limit(), and ConnectionError when the\n"
     "connection is closed or broken."},
    {nullptr, nullptr, 0, nullptr},
};

// T_OBJECT_EX raises AttributeError instead of returning None when the field is null.
PyMemberDef sender_members[] = {
    {"index", T_OBJECT_EX, offsetof(SenderSideObject, index), READONLY,
     "The peer's label, quoted in every error message of the channel."},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef sender_getset[] = {
    {"peer", sender_peer, nullptr, "The peer's address, \"host:port\".", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike SentMessage, this type sets tp_new, so SenderSide(sock, index) can be called directly.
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
                    "is refused, within handshake_timeout(). Without a key or certificates it\n"
                    "does not wait: the first get() raises ConnectionError when the peer has not\n"
                    "confirmed the connection by then (it may serve another coordinator, not\n"
                    "listen yet, or not be a tandril participant).")},
    {0, nullptr},
};

}  // namespace

// Same layout as sent_spec: the dotted type name, the instance size, and the flags shared through
// kTypeFlags.
PyType_Spec sender_spec = {"tandril.connect.SenderSide", sizeof(SenderSideObject), 0, kTypeFlags,
                           sender_slots};

}  // namespace tandril::connect
