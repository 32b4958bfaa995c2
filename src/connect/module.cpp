// tandril.connect: the message channel under tandril.host.
#include "connect/objects.hpp"

namespace {

using namespace tandril;
using namespace tandril::connect;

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
    "waits. When the connection closes, a malformed frame arrives or the owner closes the\n"
    "socket, every waiting and later get(), recv(), send() and reply() raises\n"
    "ConnectionError naming the peer (within about a second of a close), and the peer is\n"
    "told: an end that gives up on a connection shuts it down.\n"
    "\n"
    "Peers are authenticated when a connection opens: at once for a SenderSide, at the first\n"
    "recv() for a ReceiverSide, whose constructor never waits for the peer. With a key\n"
    "(set_key(), or the environment variable TANDRIL_KEY) or certificates (set_certificates()),\n"
    "the connection runs TLS 1.3: both ends authenticate before anything is received, and\n"
    "every byte after that is encrypted and integrity-protected. Without either, only peers\n"
    "on the same host (loopback addresses, local sockets) are accepted, the traffic stays in\n"
    "the clear, and the server confirms the connection, which the requester's first get()\n"
    "expects within handshake_timeout(). A refused connection raises AuthenticationError on\n"
    "both ends.";

// Builds a heap type tied to the module, so that slot_of() can reach the module state from any
// instance's type. The state slot keeps the new reference. A null `name` leaves the type out of
// the module's namespace.
void add_type(py::ModuleBuilder& m, StateSlot slot, PyType_Spec* type_spec, const char* name) {
    PyObject* type = PyType_FromModuleAndSpec(m.module(), type_spec, nullptr);
    if (!type) throw py::Error();
    py::module_state(m.module()).slots[slot] = type;
    if (name) m.bind(name, type);
}

// Any failure throws py::Error, leaving the slots filled so far in the module state.
void exec(py::ModuleBuilder& m) {
    py::ModuleState& st = py::module_state(m.module());
    m.bind("__doc__", py::str(kModuleDoc).get());
    // The weak dictionary's reference moves into the state slot, which owns it from then on.
    st.slots[kRegistry] = py::call(py::import_from("weakref", "WeakKeyDictionary")).release();
    st.slots[kListeners] = py::call(py::import_from("weakref", "WeakKeyDictionary")).release();
    // The interpreter's main thread is recorded so that the embedding's is_main_thread() can
    // compare thread idents against it later.
    Ref main_thread = py::call(py::import_from("threading", "main_thread"));
    Ref ident = py::getattr(main_thread.get(), "ident");
    // PyLong_AsUnsignedLong signals failure with (unsigned long)-1 plus a set error, so only
    // PyErr_Occurred() tells a real failure from a large ident.
    connect::set_main_thread(PyLong_AsUnsignedLong(ident.get()));
    if (PyErr_Occurred()) throw py::Error();

    // The connection type gets no public name: its objects are made only by connection_for(), one
    // per socket.
    add_type(m, kConnectionType, &connection_spec, nullptr);
    add_type(m, kSenderSideType, &sender_spec, "SenderSide");
    add_type(m, kReceiverSideType, &receiver_spec, "ReceiverSide");
    add_type(m, kMessageType, &message_spec, "Message");
    add_type(m, kSentMessageType, &sent_spec, "SentMessage");

    // RequestDropped subclasses RuntimeError. The slot keeps it so that the types can raise it
    // through slot_of().
    st.slots[kRequestDropped] = PyErr_NewExceptionWithDoc(
        "tandril.connect.RequestDropped",
        "The peer released a request without replying to it: the served function raised, or\n"
        "the request could not be decoded. The peer's output says why.",
        PyExc_RuntimeError, nullptr);
    if (!st.slots[kRequestDropped]) throw py::Error();
    m.bind("RequestDropped", st.slots[kRequestDropped]);

    // Subclassing ConnectionError means callers that catch ConnectionError also catch refusals.
    // broken_error() picks this class from the slot when the channel reports a refusal.
    st.slots[kAuthenticationError] = PyErr_NewExceptionWithDoc(
        "tandril.connect.AuthenticationError",
        "The connection was refused: the peer failed the handshake (another key, an unknown or\n"
        "expired certificate, no TLS), refused this process, or is not on this host while no key\n"
        "or certificates are set. The message says which, and what to do.",
        PyExc_ConnectionError, nullptr);
    if (!st.slots[kAuthenticationError]) throw py::Error();
    m.bind("AuthenticationError", st.slots[kAuthenticationError]);

    // These module functions are defined last, after every type and exception slot is in place.
    define_settings(m);
    define_listener_note(m);
    define_wait(m);
}

}  // namespace

TANDRIL_MODULE(connect, exec)
