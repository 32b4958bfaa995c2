/*
 * Builds one federated-averaging module from a RoundNames table: five functions whose Python
 * names, the record field they read and the participant commands they send all come from that
 * table. Each function reaches the table through a capsule closure that only points at it, so the
 * table must outlive the module. The step and batch-step functions fan a training command out to
 * every client and then call the step-update function. That function gets per-position weight
 * totals and weighted sums from the summed function, divides them and hands the averages to the
 * distribute function. The functions find one another through the module's globals by name, so
 * rebinding a global changes which code runs.
 */
#include "util/rounds.hpp"

#include <utility>

namespace tandril::rounds {
namespace {

using namespace tandril::py;

// names_closure and names_of must use this same name; PyCapsule_GetPointer fails with an error set
// if the names differ.
constexpr const char* kNamesCapsule = "tandril.rounds.RoundNames";

// Returns the table the function was defined with; a missing or mismatched capsule surfaces as the
// pending Python error.
const RoundNames& names_of(const Call& c) {
    void* p = PyCapsule_GetPointer(c.closure(), kNamesCapsule);
    if (!p) throw Error();
    return *static_cast<const RoundNames*>(p);
}

// client.call(name).run(*args): the request leaves at once; the result is awaited later.
Ref send(PyObject* client, const char* name, std::initializer_list<PyObject*> args = {}) {
    Ref fn = call_method(client, "call", {str(name).get()});
    return call_method(fn.get(), "run", args);
}

// The reply value is discarded; only an error raised by get() reaches the caller.
void await(PyObject* result) { call_method(result, "get"); }

// Sends `name` to every client before awaiting any reply, so the participants work
// at the same time; replies are then taken in client order and dropped.
void fan_out(PyObject* clients, const char* name) {
    Ref pending = new_list();
    for_each(clients, [&](Ref& client) { append(pending.get(), send(client.get(), name).get()); });
    for_each(pending.get(), [](Ref& result) { await(result.get()); });
}

// `a, b = value`, with the interpreter's messages when the shape is wrong.
std::pair<Ref, Ref> unpack_two(PyObject* value) {
    // Only a TypeError from iter() gets the rewritten message; any other failure passes through
    // unchanged. For example, a 1-tuple yields "got 1" and a 3-tuple yields "too many values".
    PyObject* raw = PyObject_GetIter(value);
    if (!raw) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            raise(PyExc_TypeError, "cannot unpack non-iterable %s object", Py_TYPE(value)->tp_name);
        }
        throw Error();
    }
    Ref it = Ref::steal(raw);
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal_or_null(PyIter_Next(it.get()));
        if (!items[i]) {
            if (PyErr_Occurred()) throw Error();
            raise(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
    }
    // A third item means the shape is wrong; if there is none, an error raised by the iterator
    // still has to be reported.
    Ref extra = Ref::steal_or_null(PyIter_Next(it.get()));
    if (extra) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    if (PyErr_Occurred()) throw Error();
    return {std::move(items[0]), std::move(items[1])};
}

Ref call_with_clients(PyObject* fn, PyObject* clients, bool by_keyword) {
    if (by_keyword) return call(fn, {}, {{"clients", clients}});
    return call(fn, {clients});
}


// Puts these names into the module globals, where define_module and each function's c.global()
// lookups read them; only the record class differs between modules.
void bind_imports(ModuleBuilder& m, const char* record) {
    m.import_from("typing", "List");
    m.import_from("tandril.host", "ConnClient");
    m.import_from("tandril.util.artifacts", record);
    m.import_from("tandril.util.artifacts", "ZellError");
    m.import_from("tandril.util.calculations", "multiply_gradients");
    m.import_from("tandril.util.calculations", "add_gradient_weighted");
    m.import_from("tandril.util.calculations", "divide_gradients");
    m.import_from("tandril.util.general", "get_eval");
    m.import_from("pprint", "pprint");
}

// The capsule stores a non-const void* and has no destructor, so it owns nothing; the table needs
// static storage, as the constexpr kNames of the callers have.
Ref names_closure(const RoundNames& names) {
    return Ref::steal(PyCapsule_New(const_cast<RoundNames*>(&names), kNamesCapsule, nullptr));
}


// Asks each client and awaits its reply before asking the next one. The result is (weights, sums),
// one entry per record position. For example, replies of one record each, with weights 2 and 3 and
// values g1 and g2, give ([5], [[2*g1 + 3*g2]]). If every reply is the sentinel, or there are no
// clients, the result is ([], None).
Ref get_summed(Call& c) {
    const RoundNames& n = names_of(c);
    Ref weights = new_list();
    Ref sums = none();
    for_each(c[0], [&](Ref& client) {
        Ref reply = call_method(send(client.get(), n.fetch).get(), "get");
        // Read at this moment, and compared by value: the sentinel arrives as a fresh
        // str from the wire.
        Ref sentinel = getattr(c.global("ZellError").get(), "BATCH_ENDED");
        if (equal(reply.get(), sentinel.get())) return;
        if (equal(sums.get(), Py_None)) {
            // The first contributing reply fixes the number of positions.
            sums = new_list();
            Py_ssize_t idx = 0;
            // Inserting at idx on a list that grows by one each time is the same as appending.
            for_each(reply.get(), [&](Ref& record) {
                Ref weight = getattr(record.get(), "weight");
                if (PyList_Insert(weights.get(), idx, weight.get()) < 0) throw Error();
                Ref multiply = c.global("multiply_gradients");
                Ref values = getattr(record.get(), n.field);
                weight = getattr(record.get(), "weight");
                Ref scaled = call(multiply, {values.get(), weight.get()});
                if (PyList_Insert(sums.get(), idx, scaled.get()) < 0) throw Error();
                ++idx;
            });
            return;
        }
        // Positions follow the first reply's order and count. A longer reply indexes past the end
        // of weights, and a shorter one leaves the trailing positions with the earlier
        // contributions only.
        Py_ssize_t idx = 0;
        for_each(reply.get(), [&](Ref& record) {
            Ref position = integer(idx);
            Ref total = get_item(weights.get(), position.get());
            Ref weight = getattr(record.get(), "weight");
            // inplace_add lets a mutable total grow in place; the result is stored back either
            // way.
            total = inplace_add(total.get(), weight.get());
            set_item(weights.get(), position.get(), total.get());

            Ref add_weighted = c.global("add_gradient_weighted");
            Ref sum = get_item(sums.get(), position.get());
            Ref values = getattr(record.get(), n.field);
            weight = getattr(record.get(), "weight");
            sum = call(add_weighted, {sum.get(), values.get(), weight.get()});
            set_item(sums.get(), position.get(), sum.get());
            ++idx;
        });
    });
    return new_tuple({weights.get(), sums.get()});
}

// Each client gets the same averaged list and is awaited before the next is sent, so clients apply
// the update one after another, unlike fan_out.
Ref distribute(Call& c) {
    const RoundNames& n = names_of(c);
    PyObject* averaged = c[0];
    for_each(c[1], [&](Ref& client) { await(send(client.get(), n.apply, {averaged}).get()); });
    return none();
}

// Returns False when nobody contributed, which is what ends the batch_step loop.
Ref step_update(Call& c) {
    const RoundNames& n = names_of(c);
    PyObject* clients = c[0];
    auto [weights, sums] = unpack_two(call(c.global(n.summed), {clients}).get());
    if (sums.get() == Py_None) return boolean(false);

    // A zero weight sum would divide tensors into infinities and NaNs and ship them to
    // every participant's model, so the round stops here, before anything is sent.
    Ref zero = integer(0);
    Ref averaged = new_list();
    Ref weight_it = Ref::steal(PyObject_GetIter(weights.get()));
    Ref sum_it = Ref::steal(PyObject_GetIter(sums.get()));
    // Stops at the shorter iterator; get_summed gives both lists the same length. The check
    // compares by equality with int 0, so a float 0.0 total is refused too.
    for (Py_ssize_t idx = 0;; ++idx) {
        Ref w = Ref::steal_or_null(PyIter_Next(weight_it.get()));
        if (!w) break;
        Ref g = Ref::steal_or_null(PyIter_Next(sum_it.get()));
        if (!g) break;
        if (equal(w.get(), zero.get()))
            raise(PyExc_ZeroDivisionError,
                  "weights of position %zd sum to zero; cannot average it: give that "
                  "position a non-zero weight in at least one participant's records",
                  idx);
        append(averaged.get(), call(c.global("divide_gradients"), {g.get(), w.get()}).get());
    }
    // An iterator that ended with an error rather than exhaustion must not be taken for a normal
    // end.
    if (PyErr_Occurred()) throw Error();

    // Called positionally, so the averaged list binds to the distribute function's first parameter
    // whatever its name.
    call(c.global(n.distribute), {averaged.get(), clients});
    return boolean(true);
}

// The step-update result is ignored here; a round in which nobody contributed simply distributes
// nothing.
Ref step(Call& c) {
    const RoundNames& n = names_of(c);
    PyObject* clients = c[0];
    fan_out(clients, "train");
    call_with_clients(c.global(n.step_update).get(), clients, n.step_by_keyword);
    return none();
}

// Calls batch_train_start once, then repeats batch_train and an update until the update returns
// falsy. Evaluation is printed only after an update that succeeded. For example, if the third
// update returns False, batches 1 and 2 are printed.
Ref batch_step(Call& c) {
    const RoundNames& n = names_of(c);
    PyObject* clients = c[0];
    fan_out(clients, "batch_train_start");
    Ref can_continue = boolean(true);
    Ref batch_position = integer(1);
    Ref one = integer(1);
    while (truthy(can_continue.get())) {
        fan_out(clients, "batch_train");
        can_continue = call_with_clients(c.global(n.step_update).get(), clients, n.batch_by_keyword);
        if (truthy(can_continue.get())) {
            Ref evals = call(c.global("get_eval"), {clients});
            if (evals.get() != Py_None) {
                // epoch and epochs are turned into str with format() because %U needs str objects.
                Ref epoch = format(c[1]);
                Ref epochs = format(c[2]);
                Ref position = format(batch_position.get());
                Ref line = Ref::steal(PyUnicode_FromFormat("Epoch %U/%U Batch:%U", epoch.get(),
                                                           epochs.get(), position.get()));
                call(c.global("print"), {line.get()});
                call(c.global("pprint"), {evals.get()});
                call(c.global("print"));
            }
        }
        // Incremented on every pass, including the final one whose update ended the loop.
        batch_position = inplace_add(batch_position.get(), one.get());
    }
    return none();
}

}  // namespace

// PyDict_GetItemString returns borrowed references and sets no error on a miss, so List and
// ConnClient must already be in globals from bind_imports.
void define_module(ModuleBuilder& m, const RoundNames& names) {
    bind_imports(m, names.record);
    PyObject* globals = m.globals();
    PyObject* list_alias = PyDict_GetItemString(globals, "List");
    Ref clients_type = get_item(list_alias, PyDict_GetItemString(globals, "ConnClient"));
    Ref list_of_lists = get_item(list_alias, reinterpret_cast<PyObject*>(&PyList_Type));
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref closure = names_closure(names);
    Ref clients_only = annotations({{"clients", clients_type.get()}});
    // The averaged parameter is annotated only when annotate_averaged is set; this dict is used by
    // one function only, so it needs no copy.
    Ref distribute_annotations =
        names.annotate_averaged
            ? annotations({{names.averaged, list_of_lists.get()}, {"clients", clients_type.get()}})
            : annotations({{"clients", clients_type.get()}});

    // Each function gets its own annotations dict, as a def statement would give it.
    auto copy = [](const Ref& d) { return Ref::steal(PyDict_Copy(d.get())); };
    m.def({.name = names.summed,
           .params = {"clients"},
           .impl = get_summed,
           .annotations = copy(clients_only),
           .closure = closure});
    m.def({.name = names.distribute,
           .params = {names.averaged, "clients"},
           .impl = distribute,
           .annotations = distribute_annotations,
           .closure = closure});
    m.def({.name = names.step_update,
           .params = {"clients"},
           .impl = step_update,
           .annotations = copy(clients_only),
           .closure = closure});
    m.def({.name = names.step,
           .params = {"clients"},
           .impl = step,
           .annotations = copy(clients_only),
           .closure = closure});
    // batch_step builds its own dict, since its parameters differ from the clients-only set.
    m.def({.name = names.batch_step,
           .params = {"clients", "epoch", "epochs"},
           .impl = batch_step,
           .annotations = annotations(
               {{"clients", clients_type.get()}, {"epoch", int_type}, {"epochs", int_type}}),
           .closure = closure});
}

}  // namespace tandril::rounds
