// tandril.util.general: one-shot commands to participants and the weighted evaluation
// summary. Everything runs on the caller's thread; the participants work in parallel only
// where a request goes to all of them before the first reply is awaited.
#include "core/errors.hpp"
#include "core/module.hpp"

namespace {

using namespace tandril::py;

Ref remote(PyObject* client, const char* name) {
    return call_method(client, "call", {str(name).get()});
}

Ref init_parameters(Call& c) {
    Ref fn = remote(c[0], "init_parameters");
    return call_method(fn.get(), "run", {}, {{"parameters", c[1]}});
}

// The record's name comes from a participant; it must not pick a place outside the
// coordinator's working directory (`../`, an absolute path, a symlink leading out).
void require_inside_cwd(PyObject* path) {
    Ref os = import("os");
    Ref os_path = getattr(os.get(), "path");
    Ref cwd = call_method(os_path.get(), "realpath", {call_method(os.get(), "getcwd").get()});
    Ref target = call_method(os_path.get(), "realpath", {path});
    Ref prefix = call_method(os_path.get(), "join", {cwd.get(), str("").get()});
    bool inside = truthy(call_method(target.get(), "startswith", {prefix.get()}).get()) &&
                  !equal(target.get(), cwd.get());
    if (!inside)
        raise(PyExc_ValueError,
              "refusing to save the model to %R: it resolves to %R, outside the working "
              "directory %R; give the Model record a name that stays inside it",
              path, target.get(), cwd.get());
}

void save_state_dict(PyObject* model) {
    Ref torch = Ref::steal(PyImport_ImportModule("torch"));
    Ref save = getattr(torch.get(), "save");
    Ref state = call_method(getattr(model, "model").get(), "state_dict");
    Ref stem = format(getattr(model, "name").get(), "");
    Ref path = Ref::steal(PyUnicode_Concat(stem.get(), str(".pth").get()));
    require_inside_cwd(path.get());
    call(save, {state.get(), path.get()});
}

// The model's own save() writes wherever the name points, so the name is checked first;
// the fallback checks the file it writes itself.
Ref save_model(Call& c) {
    PyObject* model = c[0];
    Ref save, name;
    try {
        save = getattr(getattr(model, "model").get(), "save");
        name = getattr(model, "name");
    } catch (const Error&) {
        // An interrupt or an exit request is not a failed save: let it through.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    }
    if (name) {
        require_inside_cwd(format(name.get()).get());
        try {
            call(save, {name.get()});
            return none();
        } catch (const Error&) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        }
    }
    Ref first_failure = take_exception();
    Handling handling(first_failure.get());
    save_state_dict(model);
    return none();
}

Ref return_models(Call& c) {
    Ref first = get_item(c[0], integer(0).get());
    Ref pending = call_method(remote(first.get(), "return_models").get(), "run");
    Ref models = call_method(pending.get(), "get");
    if (models.get() == Py_None) return none();
    for_each(models.get(), [&](const Ref& m) { call(c.global("save_model"), {m.get()}); });
    return none();
}

Ref finish_clients(Call& c) {
    // The results stay referenced until every request has gone out; none is awaited.
    Ref r = new_list();
    for_each(c[0], [&](const Ref& client) {
        append(r.get(), call_method(remote(client.get(), "finish").get(), "run").get());
    });
    return none();
}

// values[name] = values[name] + value * weight, in place where the value type allows it.
// Only a name not seen before starts afresh; any other failure is the caller's to see,
// since swallowing it would overwrite the sums of every earlier participant.
void accumulate(PyObject* values, PyObject* weights, PyObject* e) {
    Ref name = getattr(e, "name");
    PyObject* sum = PyDict_GetItemWithError(values, name.get());
    if (!sum) {
        if (PyErr_Occurred()) throw Error();
        Ref product = multiply(getattr(e, "value").get(), getattr(e, "weight").get());
        set_item(values, getattr(e, "name").get(), product.get());
        Ref weight = getattr(e, "weight");
        set_item(weights, getattr(e, "name").get(), weight.get());
        return;
    }
    Ref held = Ref::borrow(sum);
    Ref product = multiply(getattr(e, "value").get(), getattr(e, "weight").get());
    set_item(values, name.get(), inplace_add(held.get(), product.get()).get());
    Ref weight_name = getattr(e, "name");
    Ref weight_sum = get_item(weights, weight_name.get());
    set_item(weights, weight_name.get(),
             inplace_add(weight_sum.get(), getattr(e, "weight").get()).get());
}

Ref compute_eval(Call& c) {
    Ref values = new_dict();
    Ref weights = new_dict();
    for_each(c[0], [&](const Ref& reply) {
        if (reply.get() == Py_None) return;
        for_each(reply.get(), [&](const Ref& e) { accumulate(values.get(), weights.get(), e.get()); });
    });
    if (PyDict_GET_SIZE(values.get()) == 0) return none();
    Ref keys = Ref::steal(PyDict_Keys(values.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
        PyObject* k = PyList_GET_ITEM(keys.get(), i);
        Ref sum = get_item(values.get(), k);
        Ref weight = get_item(weights.get(), k);
        set_item(values.get(), k, true_divide(sum.get(), weight.get()).get());
    }
    return values;
}

Ref get_eval(Call& c) {
    Ref pending = new_list();
    for_each(c[0], [&](const Ref& client) {
        append(pending.get(), call_method(remote(client.get(), "evaluate").get(), "run").get());
    });
    Ref evals = new_list();
    for_each(pending.get(), [&](const Ref& result) {
        append(evals.get(), call_method(result.get(), "get").get());
    });
    return call(c.global("compute_eval"), {}, {{"evals", evals.get()}});
}

void exec(ModuleBuilder& m) {
    Ref list_of = m.import_from("typing", "List");
    Ref conn_client = m.import_from("tandril.host", "ConnClient");
    Ref model = m.import_from("tandril.util.artifacts", "Model");
    Ref metric = m.import_from("tandril.util.artifacts", "Metric");
    auto of = [&](PyObject* item) { return get_item(list_of.get(), item); };
    PyObject* list_type = reinterpret_cast<PyObject*>(&PyList_Type);

    m.def({.name = "init_parameters",
           .params = {"client", "parameters"},
           .impl = init_parameters,
           .annotations = annotations({{"client", conn_client.get()},
                                       {"parameters", of(list_type).get()}})});
    m.def({.name = "save_model",
           .params = {"model"},
           .impl = save_model,
           .annotations = annotations({{"model", model.get()}})});
    m.def({.name = "return_models",
           .params = {"clients"},
           .impl = return_models,
           .annotations = annotations({{"clients", of(conn_client.get()).get()}})});
    m.def({.name = "finish_clients",
           .params = {"clients"},
           .impl = finish_clients,
           .annotations = annotations({{"clients", of(conn_client.get()).get()}})});
    m.def({.name = "compute_eval",
           .params = {"evals"},
           .impl = compute_eval,
           .annotations = annotations({{"evals", of(of(metric.get()).get()).get()}})});
    m.def({.name = "get_eval",
           .params = {"clients"},
           .impl = get_eval,
           .annotations = annotations({{"clients", of(conn_client.get()).get()}})});
}

}  // namespace

TANDRIL_MODULE(general, exec)
