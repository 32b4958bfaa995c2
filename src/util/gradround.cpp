// tandril.util.gradround: federated averaging of the participants' gradients, which
// every participant's optimiser then steps with.
#include "util/rounds.hpp"

namespace {

using namespace tandril::py;
using tandril::rounds::RoundNames;

constexpr RoundNames kNames{
    .fetch = "get_gradients",
    .apply = "optimize",
    .field = "gradients",
    .summed = "get_summed_gradients",
    .distribute = "sgd_optimize",
    .step_update = "sgd_step_update",
    .step_by_keyword = true,
    .batch_by_keyword = false,
};

void exec(ModuleBuilder& m) {
    tandril::rounds::bind_imports(m, "Gradients");
    PyObject* globals = m.globals();
    PyObject* list_alias = PyDict_GetItemString(globals, "List");
    Ref clients_type = get_item(list_alias, PyDict_GetItemString(globals, "ConnClient"));
    Ref grads_type = get_item(list_alias, reinterpret_cast<PyObject*>(&PyList_Type));
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref names = tandril::rounds::names_closure(kNames);

    m.def({.name = "get_summed_gradients",
           .params = {"clients"},
           .impl = tandril::rounds::get_summed,
           .annotations = annotations({{"clients", clients_type.get()}}),
           .closure = names});
    m.def({.name = "sgd_optimize",
           .params = {"grads", "clients"},
           .impl = tandril::rounds::distribute,
           .annotations = annotations({{"grads", grads_type.get()}, {"clients", clients_type.get()}}),
           .closure = names});
    m.def({.name = "sgd_step_update",
           .params = {"clients"},
           .impl = tandril::rounds::step_update,
           .annotations = annotations({{"clients", clients_type.get()}}),
           .closure = names});
    m.def({.name = "sgd_step",
           .params = {"clients"},
           .impl = tandril::rounds::step,
           .annotations = annotations({{"clients", clients_type.get()}}),
           .closure = names});
    m.def({.name = "batch_sgd_step",
           .params = {"clients", "epoch", "epochs"},
           .impl = tandril::rounds::batch_step,
           .annotations = annotations(
               {{"clients", clients_type.get()}, {"epoch", int_type}, {"epochs", int_type}}),
           .closure = names});
}

}  // namespace

TANDRIL_MODULE(gradround, exec)
