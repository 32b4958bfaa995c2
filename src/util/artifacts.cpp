// tandril.util.artifacts: the records that participants return to the coordinator.
#include "core/module.hpp"

namespace {

using namespace tandril::py;


// Assigns c[1], c[2], ... to the attributes of c[0] named in the list, in order. The list must
// match the declared parameters after self. Returns None, as __init__ must.
Ref store(Call& c, std::initializer_list<const char*> names) {
    size_t i = 1;
    for (const char* name : names) setattr(c[0], name, c[i++]);
    return none();
}

Ref metric_init(Call& c) { return store(c, {"name", "value", "weight"}); }
Ref params_init(Call& c) { return store(c, {"params", "weight"}); }
Ref gradients_init(Call& c) { return store(c, {"gradients", "weight"}); }
Ref model_init(Call& c) { return store(c, {"model", "name"}); }

// These classes carry no behaviour beyond storing their arguments. Participants build them, and
// the coordinator modules read the stored attributes by name.
void exec(ModuleBuilder& m) {
    PyObject* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    PyObject* float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);
    // One float object serves as the weight default of Metric, Params and Gradients.
    Ref one = Ref::steal(PyFloat_FromDouble(1.0));

    // ZellError gets no methods, only a class attribute BATCH_ENDED, which the round code compares
    // replies against by value.
    m.make_class("ZellError", {}, {{"BATCH_ENDED", str("BATCHENDEDBATCHENDED").get()}});
    // Only name and weight are annotated; value takes any type.
    m.make_class("Metric", {{.name = "__init__",
                             .params = {"self", "name", "value", "weight"},
                             .impl = metric_init,
                             .defaults = defaults({one.get()}),
                             .annotations = annotations({{"name", str_type},
                                                         {"weight", float_type},
                                                         {"return", Py_None}})}});
    m.make_class("Params", {{.name = "__init__",
                             .params = {"self", "params", "weight"},
                             .impl = params_init,
                             .defaults = defaults({one.get()}),
                             .annotations = annotations({{"weight", float_type},
                                                         {"return", Py_None}})}});
    m.make_class("Gradients", {{.name = "__init__",
                                .params = {"self", "gradients", "weight"},
                                .impl = gradients_init,
                                .defaults = defaults({one.get()}),
                                .annotations = annotations({{"weight", float_type},
                                                            {"return", Py_None}})}});
    // Model has no defaults, so both the model and its name must be given.
    m.make_class("Model", {{.name = "__init__",
                            .params = {"self", "model", "name"},
                            .impl = model_init,
                            .annotations = annotations({{"name", str_type},
                                                        {"return", Py_None}})}});
}

}  // namespace

TANDRIL_MODULE(artifacts, exec)
