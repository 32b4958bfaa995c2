// tandril.util.meanround: federated averaging of the participants' parameters.
#include "util/rounds.hpp"

namespace {

using namespace tandril::py;
using tandril::rounds::RoundNames;

constexpr RoundNames kNames{
    .fetch = "get_params",
    .apply = "update_params",
    .field = "params",
    .summed = "get_summed_params",
    .distribute = "avg_update_params",
    .step_update = "avg_step_update",
    .step_by_keyword = false,
    .batch_by_keyword = true,
};

void exec(ModuleBuilder& m) {
    tandril::rounds::bind_imports(m, "Params");
    PyObject* globals = m.globals();
    Ref clients_type = get_item(PyDict_GetItemString(globals, "List"),
                                PyDict_GetItemString(globals, "ConnClient"));
    PyObject* int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
    Ref names = tandril::rounds::names_closure(kNames);

    m.def({.name = "get_summed_params",
           .params = {"clients"},
           .impl = tandril::rounds::get_summed,
           .annotations = annotations({{"clients", clients_type.get()}}),
           .closure = names});
    m.def({.name = "avg_update_params",
           .params = {"params", "clients"},
           .impl = tandril::rounds::distribute,
           .annotations = annotations({{"clients", clients_type.get()}}),
           .closure = names});
    m.def({.name = "avg_step_update",
           .params = {"clients"},
           .impl = tandril::rounds::step_update,
           .annotations = annotations({{"clients", clients_type.get()}}),
           .closure = names});
    m.def({.name = "avg_step",
           .params = {"clients"},
           .impl = tandril::rounds::step,
           .annotations = annotations({{"clients", clients_type.get()}}),
           .closure = names});
    m.def({.name = "batch_avg_step",
           .params = {"clients", "epoch", "epochs"},
           .impl = tandril::rounds::batch_step,
           .annotations = annotations(
               {{"clients", clients_type.get()}, {"epoch", int_type}, {"epochs", int_type}}),
           .closure = names});
}

}  // namespace

TANDRIL_MODULE(meanround, exec)
