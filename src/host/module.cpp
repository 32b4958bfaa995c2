// tandril.host: the TCP endpoints, the participant's function server and the
// coordinator's function client, over the message channel of tandril.connect.
//
// Every name the bodies use (socket, Thread, ThreadPoolExecutor, ReceiverSide,
// SenderSide, cloudpickle, ClientFn, ClientResult, print) is looked up in the module
// namespace when the body runs, so rebinding a module attribute changes what is called.
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <unordered_map>
#include <vector>

#include "core/errors.hpp"
#include "core/module.hpp"

namespace {

using namespace tandril::py;

// ---------------------------------------------------------------------------------
// The interpreter's own semantics for the two statements the server relies on:
// `a, b, c = value` and `fn(*args, **kwargs)`, with the interpreter's error texts,
// so that a participant prints what a Python implementation would print.

// `x1, ..., xn = value`
std::vector<Ref> unpack(PyObject* value, Py_ssize_t n) {
    std::vector<Ref> items;
    items.reserve(static_cast<size_t>(n));
    if ((PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) == n) ||
        (PyList_CheckExact(value) && PyList_GET_SIZE(value) == n)) {
        for (Py_ssize_t i = 0; i < n; ++i)
            items.push_back(Ref::borrow(PySequence_Fast_GET_ITEM(value, i)));
        return items;
    }
    PyObject* it = PyObject_GetIter(value);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value)->tp_iter == nullptr &&
            !PySequence_Check(value)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                  Py_TYPE(value)->tp_name);
        }
        throw Error();
    }
    Ref iter = Ref::steal(it);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = Ref::steal_or_null(PyIter_Next(iter.get()));
        if (!item) {
            if (!PyErr_Occurred())
                raise(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                      n, i);
            throw Error();
        }
        items.push_back(std::move(item));
    }
    Ref extra = Ref::steal_or_null(PyIter_Next(iter.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected %zd)", n);
    if (PyErr_Occurred()) throw Error();
    return items;
}

// "module.qualname()" as the interpreter names a callee in star-argument errors.
Ref function_str(PyObject* fn) {
    Ref qualname = Ref::steal_or_null(PyObject_GetAttrString(fn, "__qualname__"));
    if (!qualname) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error();
        PyErr_Clear();
        return Ref::steal(PyObject_Str(fn));
    }
    Ref module = Ref::steal_or_null(PyObject_GetAttrString(fn, "__module__"));
    if (!module) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw Error();
        PyErr_Clear();
    } else if (module.get() != Py_None) {
        Ref builtins = str("builtins");
        int ne = PyObject_RichCompareBool(module.get(), builtins.get(), Py_NE);
        if (ne < 0) throw Error();
        if (ne) return Ref::steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
    }
    return Ref::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

// Merges the `**` operand into a new dict, refusing a key seen twice.
bool merge_keywords(PyObject* target, PyObject* mapping) {
    if (PyDict_Check(mapping) && Py_TYPE(mapping)->tp_iter == PyDict_Type.tp_iter)
        return PyDict_Update(target, mapping) == 0;
    Ref keys = Ref::steal_or_null(PyMapping_Keys(mapping));
    if (!keys) return false;
    Ref it = Ref::steal_or_null(PyObject_GetIter(keys.get()));
    if (!it) return false;
    while (Ref key = Ref::steal_or_null(PyIter_Next(it.get()))) {
        int seen = PyDict_Contains(target, key.get());
        if (seen < 0) return false;
        if (seen) {
            PyErr_SetObject(PyExc_KeyError, Ref::steal(PyTuple_Pack(1, key.get())).get());
            return false;
        }
        Ref value = Ref::steal_or_null(PyObject_GetItem(mapping, key.get()));
        if (!value || PyDict_SetItem(target, key.get(), value.get()) < 0) return false;
    }
    return !PyErr_Occurred();
}

// `fn(*args, **kwargs)`: the `**` operand is merged first, then `*` is checked.
Ref call_star(PyObject* fn, PyObject* args, PyObject* kwargs) {
    Ref merged = new_dict();
    if (!merge_keywords(merged.get(), kwargs)) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s",
                  function_str(fn).get(), Py_TYPE(kwargs)->tp_name);
        }
        if (PyErr_ExceptionMatches(PyExc_KeyError)) {
            Pending pending;
            if (PyObject* key = pending.single_key())
                raise(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                      function_str(fn).get(), key);
            pending.restore();
        }
        throw Error();
    }
    Ref positional = Ref::borrow(args);
    if (!PyTuple_CheckExact(args)) {
        if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "%U argument after * must be an iterable, not %.200s",
                  function_str(fn).get(), Py_TYPE(args)->tp_name);
        }
        positional = Ref::steal(PySequence_Tuple(args));
    }
    return call_tuple(fn, positional.get(), merged.get());
}

// ---------------------------------------------------------------------------------
// Socket endpoints

Ref new_stream_socket(Call& c) {
    Ref factory = getattr(c.global("socket").get(), "socket");
    Ref family = getattr(c.global("socket").get(), "AF_INET");
    Ref kind = getattr(c.global("socket").get(), "SOCK_STREAM");
    return call(factory, {family.get(), kind.get()});
}

Ref socket_init(Call& c) {
    Ref sock = new_stream_socket(c);
    Ref address = new_tuple({c[1], c[2]});
    call_method(sock.get(), "bind", {address.get()});
    Ref backlog = integer(0);
    call_method(sock.get(), "listen", {backlog.get()});
    setattr(c[0], "sock", sock.get());
    return none();
}

// The connection is returned as soon as it is accepted. The channel learns which listener
// it came from, so that a server over it also opens the listener's further connections and
// serves the first coordinator among them (the others are port scanners, health checks,
// peers without the key).
Ref socket_get_incoming(Call& c) {
    Ref listener = getattr(c[0], "sock");
    // The key is derived while nobody waits for it, and a setting that cannot work fails
    // here, before a coordinator connects.
    call(tandril::py::import_from("tandril.connect", "_prepare"));
    Ref accepted = call_method(listener.get(), "accept");
    std::vector<Ref> pair = unpack(accepted.get(), 2);
    call(tandril::py::import_from("tandril.connect", "_note_listener"), {pair[0].get(), listener.get()});
    return pair[0];
}

Ref connect_to(Call& c) {
    // The key is derived before connecting, so that the handshake starts at once.
    call(tandril::py::import_from("tandril.connect", "_prepare"));
    Ref sock = new_stream_socket(c);
    Ref address = new_tuple({c[0], c[1]});
    call_method(sock.get(), "connect", {address.get()});
    return sock;
}

// ---------------------------------------------------------------------------------
// Function server

Ref server_setup_add(Call& c) {
    setattr(c[0], "_processors", new_dict().get());
    setattr(c[0], "_pool", call(c.global("ThreadPoolExecutor")).get());
    return none();
}

// ---------------------------------------------------------------------------------
// Where idle pool workers wait. Waking a thread whose CPU went idle costs 40-90 us on a
// virtual machine; a worker that waits on the CPU where requests arrive is woken by the
// receiving thread right there, and runs as soon as that thread goes back to reading.
// The worker gets its own CPUs back before it touches the next request, so decoding and
// the served function never run pinned. tandril.connect.nearby_workers() switches it.

// For each server whose receiving thread runs, that thread and the CPU on which it last got
// a request. Each server has its own: a process may serve several connections at once, each
// with a receiving thread of its own. Read and written under the GIL only, and never
// destroyed: daemon receiving threads may still end their loops while the process exits.
struct ReceivingThread {
    pid_t tid;
    int cpu;
};
std::unordered_map<const PyObject*, ReceivingThread>& g_receiving_threads =
    *new std::unordered_map<const PyObject*, ReceivingThread>();

// Keeps a server's entry for as long as its receiving loop runs. A daemon thread that the
// exiting interpreter stops unwinds without the GIL; it leaves the entry alone then, since
// the pool's workers have finished by that time.
class ReceivingRecord {
public:
    // Through syscall(): the C library's gettid() came only with glibc 2.30.
    explicit ReceivingRecord(const PyObject* server)
        : server_(server), tid_(static_cast<pid_t>(syscall(SYS_gettid))) {}
    ~ReceivingRecord() {
        if (PyGILState_Check()) g_receiving_threads.erase(server_);
    }
    ReceivingRecord(const ReceivingRecord&) = delete;
    ReceivingRecord& operator=(const ReceivingRecord&) = delete;

    void note_cpu() { g_receiving_threads[server_] = {tid_, sched_getcpu()}; }

private:
    const PyObject* server_;
    const pid_t tid_;
};
// tandril.connect.nearby_workers, looked up once; the module lives as long as the process.
PyObject* g_nearby_workers = nullptr;
// threading.current_thread, looked up once for the same reason.
PyObject* g_current_thread = nullptr;

class WorkerPlacement {
public:
    // Gives the worker back the CPUs it had before it last waited pinned, and decides
    // whether it waits pinned after this request: only the server's own pool threads do,
    // never a thread that calls _process_single for some other reason.
    explicit WorkerPlacement(PyObject* server) : server_(server) {
        if (pinned_cpu_ >= 0) {
            unpin();
            pinned_cpu_ = -1;
        }
        pin_after_ = nearby_wanted() && on_pool_thread(server);
        PyErr_Clear();
    }
    // Pins the worker to the receiving thread's CPU while it waits for the next request.
    ~WorkerPlacement() {
        if (!pin_after_) return;
        const auto record = g_receiving_threads.find(server_);
        if (record == g_receiving_threads.end()) return;
        const int cpu = record->second.cpu;
        if (cpu < 0 || cpu >= CPU_SETSIZE) return;
        if (sched_getaffinity(0, sizeof own_cpus_, &own_cpus_) != 0 || !CPU_ISSET(cpu, &own_cpus_)) return;
        const cpu_set_t one = only(cpu);
        if (sched_setaffinity(0, sizeof one, &one) != 0) return;
        pinned_cpu_ = cpu;
        pinned_near_ = record->second.tid;
    }
    WorkerPlacement(const WorkerPlacement&) = delete;
    WorkerPlacement& operator=(const WorkerPlacement&) = delete;

private:
    static cpu_set_t only(int cpu) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return one;
    }

    // The process may have been confined meanwhile (`taskset -a -p`, a cpuset): a worker
    // whose CPUs someone set while it waited keeps them, and one still on its pin gets its
    // own CPUs back only as far as the receiving thread may use them now. A worker never
    // widens what its process was confined to.
    static void unpin() {
        cpu_set_t now;
        const cpu_set_t pin = only(pinned_cpu_);
        if (sched_getaffinity(0, sizeof now, &now) != 0 || !CPU_EQUAL(&now, &pin)) return;
        cpu_set_t allowed;
        // Once the receiving thread has ended, the main thread stands for the process.
        if (sched_getaffinity(pinned_near_, sizeof allowed, &allowed) != 0 &&
            sched_getaffinity(getpid(), sizeof allowed, &allowed) != 0)
            return;
        cpu_set_t back;
        CPU_AND(&back, &own_cpus_, &allowed);
        if (CPU_COUNT(&back) > 0) sched_setaffinity(0, sizeof back, &back);
    }

    static bool nearby_wanted() {
        if (!g_nearby_workers) return false;
        PyObject* answer = PyObject_CallNoArgs(g_nearby_workers);
        const bool on = answer == Py_True;
        Py_XDECREF(answer);
        return on;
    }

    // The executor keeps its threads in `_threads`; a pool without one is left alone. A
    // thread stays in its pool for life, so once found it is not looked up again.
    static bool on_pool_thread(PyObject* server) {
        if (known_pool_thread_) return true;
        Ref pool = Ref::steal_or_null(PyObject_GetAttrString(server, "_pool"));
        if (!pool) return false;
        Ref threads = Ref::steal_or_null(PyObject_GetAttrString(pool.get(), "_threads"));
        if (!threads) return false;
        Ref current = Ref::steal_or_null(PyObject_CallNoArgs(g_current_thread));
        if (!current) return false;
        known_pool_thread_ = PySequence_Contains(threads.get(), current.get()) == 1;
        return known_pool_thread_;
    }

    const PyObject* server_;
    bool pin_after_ = false;
    // The CPU the worker pinned itself to, or -1, and the receiving thread it waits near.
    static thread_local int pinned_cpu_;
    static thread_local pid_t pinned_near_;
    static thread_local bool known_pool_thread_;
    static thread_local cpu_set_t own_cpus_;
};

thread_local int WorkerPlacement::pinned_cpu_ = -1;
thread_local pid_t WorkerPlacement::pinned_near_ = 0;
thread_local bool WorkerPlacement::known_pool_thread_ = false;
thread_local cpu_set_t WorkerPlacement::own_cpus_;

Ref server_process_single(Call& c) {
    PyObject* self = c[0];
    WorkerPlacement placement(self);
    PyObject* message = c[1];
    Ref loads = getattr(c.global("cloudpickle").get(), "loads");
    Ref decoded = call(loads, {getattr(message, "data").get()});
    std::vector<Ref> request = unpack(decoded.get(), 3);
    decoded = Ref();
    const Ref& fn_id = request[0];
    try {
        Ref reply = getattr(message, "reply");
        Ref fn = get_item(getattr(self, "_processors").get(), fn_id.get());
        Ref result = call_star(fn.get(), request[1].get(), request[2].get());
        Ref dumps = getattr(c.global("cloudpickle").get(), "dumps");
        Ref data = call(dumps, {result.get()});
        call(reply, {}, {{"data", data.get()}});
    } catch (const Error&) {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        Ref e = take_exception();
        Handling handling(e.get());
        call(c.global("print"), {fn_id.get()});
        call(c.global("print"), {e.get()});
    }
    return none();
}

Ref server_processing(Call& c) {
    PyObject* self = c[0];
    ReceivingRecord record(self);
    while (true) {
        Ref submit = getattr(getattr(self, "_pool").get(), "submit");
        Ref process = getattr(self, "_process_single");
        Ref message = call_method(getattr(self, "_receiver").get(), "recv");
        record.note_cpu();
        // The future is dropped and the message let go at once, so that a request that
        // the worker releases unreplied is reported to its sender without delay.
        call(submit, {process.get(), message.get()});
    }
}

Ref server_init(Call& c) {
    PyObject* self = c[0];
    call_method(self, "__setup_add__");
    setattr(self, "_receiver", call(c.global("ReceiverSide"), {}, {{"sock", c[1]}}).get());
    Ref thread = call(c.global("Thread"), {},
                      {{"target", getattr(self, "_processing").get()}, {"daemon", Py_True}});
    call_method(thread.get(), "start");
    return none();
}

Ref server_register(Call& c) {
    PyObject* closure = c.closure();
    PyObject* server = PyTuple_GET_ITEM(closure, 0);
    PyObject* name = PyTuple_GET_ITEM(closure, 1);
    set_item(getattr(server, "_processors").get(), name, c[0]);
    return none();
}

Ref server_add(Call& c) {
    return c.make_function({.name = "__wrapper__",
                            .params = {"fn"},
                            .impl = server_register,
                            .closure = new_tuple({c[0], c[1]}),
                            .qualname = "ConnServer.add.<locals>.__wrapper__"});
}

// ---------------------------------------------------------------------------------
// Function client

Ref result_init(Call& c) {
    setattr(c[0], "_sent_message", c[1]);
    return none();
}

Ref result_get(Call& c) {
    Ref loads = getattr(c.global("cloudpickle").get(), "loads");
    Ref reply = call_method(getattr(c[0], "_sent_message").get(), "get");
    return call(loads, {reply.get()});
}

Ref fn_init(Call& c) {
    setattr(c[0], "name", c[1]);
    setattr(c[0], "_sender", c[2]);
    return none();
}

Ref fn_run(Call& c) {
    Ref request = new_tuple({getattr(c[0], "name").get(), c.varargs, c.varkw});
    Ref data = call(getattr(c.global("cloudpickle").get(), "dumps"), {request.get()});
    request = Ref();
    Ref sent = call_method(getattr(c[0], "_sender").get(), "send", {data.get()});
    data = Ref();
    return call(c.global("ClientResult"), {}, {{"sent_message", sent.get()}});
}

Ref client_init(Call& c) {
    Ref sender = call(c.global("SenderSide"), {}, {{"sock", c[1]}, {"index", c[2]}});
    setattr(c[0], "_sender", sender.get());
    return none();
}

Ref client_call(Call& c) {
    return call(c.global("ClientFn"), {},
                {{"name", c[1]}, {"sender", getattr(c[0], "_sender").get()}});
}

// ---------------------------------------------------------------------------------

void exec(ModuleBuilder& m) {
    Ref receiver_side = m.import_from("tandril.connect", "ReceiverSide");
    Ref sender_side = m.import_from("tandril.connect", "SenderSide");
    Ref message = m.import_from("tandril.connect", "Message");
    Ref sent_message = m.import_from("tandril.connect", "SentMessage");
    Ref socket = m.import_module("socket");
    m.import_from("concurrent.futures", "ThreadPoolExecutor");
    m.import_from("threading", "Thread");
    m.import_module("cloudpickle");
    g_nearby_workers = tandril::py::import_from("tandril.connect", "nearby_workers").release();
    g_current_thread = tandril::py::import_from("threading", "current_thread").release();

    PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref socket_type = getattr(socket.get(), "socket");

    m.make_class("Socket",
                 {{.name = "__init__",
                   .params = {"self", "address", "port"},
                   .impl = socket_init,
                   .annotations = annotations(
                       {{"address", str_type}, {"port", int_type}, {"return", Py_None}})},
                  {.name = "get_incoming", .params = {"self"}, .impl = socket_get_incoming}});
    m.def({.name = "connect_to",
           .params = {"address", "port"},
           .impl = connect_to,
           .annotations = annotations({{"address", str_type}, {"port", int_type}})});
    m.make_class("ConnServer",
                 {{.name = "__setup_add__", .params = {"self"}, .impl = server_setup_add},
                  {.name = "_process_single",
                   .params = {"self", "message"},
                   .impl = server_process_single,
                   .annotations = annotations({{"message", message.get()}})},
                  {.name = "_processing", .params = {"self"}, .impl = server_processing},
                  {.name = "__init__",
                   .params = {"self", "sock"},
                   .impl = server_init,
                   .annotations =
                       annotations({{"sock", socket_type.get()}, {"return", Py_None}})},
                  {.name = "add",
                   .params = {"self", "name"},
                   .impl = server_add,
                   .annotations = annotations({{"name", str_type}})}});
    m.make_class("ClientResult",
                 {{.name = "__init__",
                   .params = {"self", "sent_message"},
                   .impl = result_init,
                   .annotations = annotations(
                       {{"sent_message", sent_message.get()}, {"return", Py_None}})},
                  {.name = "get", .params = {"self"}, .impl = result_get}});
    m.make_class("ClientFn",
                 {{.name = "__init__",
                   .params = {"self", "name", "sender"},
                   .impl = fn_init,
                   .annotations = annotations({{"name", str_type},
                                               {"sender", sender_side.get()},
                                               {"return", Py_None}})},
                  {.name = "run",
                   .params = {"self"},
                   .impl = fn_run,
                   .varargs = "args",
                   .varkw = "kwargs"}});
    Ref zero = integer(0);
    m.make_class("ConnClient",
                 {{.name = "__init__",
                   .params = {"self", "sock", "index"},
                   .impl = client_init,
                   .defaults = defaults({zero.get()}),
                   .annotations =
                       annotations({{"sock", socket_type.get()}, {"return", Py_None}})},
                  {.name = "call",
                   .params = {"self", "name"},
                   .impl = client_call,
                   .annotations = annotations({{"name", str_type}})}});
}

}  // namespace

TANDRIL_MODULE(host, exec)
