/*
 * Runs a module's exec slot. run_exec first creates the module's function type and stores it in
 * the module state. It then hands a ModuleBuilder to the module's own exec function, which binds
 * imports, functions and classes into the module dict. The GC hooks visit and release the function
 * type and the state slots, and free_state reuses clear_state.
 */
#include "core/module.hpp"

#include <string>

#include "core/errors.hpp"

namespace tandril::py {

ModuleState& module_state(PyObject* module) {
    return *static_cast<ModuleState*>(PyModule_GetState(module));
}

// The builder copies the function type out of the state, so run_exec must create the type before
// the builder exists.
ModuleBuilder::ModuleBuilder(PyObject* module)
    : module_(module),
      globals_(PyModule_GetDict(module)),
      function_type_(module_state(module).function_type) {}

void ModuleBuilder::bind(const char* name, PyObject* value) {
    if (PyDict_SetItemString(globals_, name, value) < 0) throw Error();
}

Ref ModuleBuilder::import_module(const char* module, const char* as_name) {
    Ref m = import(module);
    bind(as_name ? as_name : module, m.get());
    return m;
}

Ref ModuleBuilder::import_from(const char* module, const char* name) {
    Ref value = py::import_from(module, name);
    bind(name, value.get());
    return value;
}

Ref ModuleBuilder::function(FunctionDef def, const char* qualname) {
    def.qualname = qualname;
    return make_function(function_type_, globals_, def);
}

Ref ModuleBuilder::def(FunctionDef def) {
    Ref f = make_function(function_type_, globals_, def);
    bind(def.name, f.get());
    return f;
}

Ref ModuleBuilder::make_class(const char* name, std::initializer_list<FunctionDef> methods,
                              std::initializer_list<std::pair<const char*, PyObject*>> attributes,
                              PyObject* base) {
    Ref ns = new_dict();
    PyObject* module_name = PyDict_GetItemString(globals_, "__name__");
    set_item(ns.get(), str("__module__").get(), module_name);
    set_item(ns.get(), str("__qualname__").get(), str(name).get());
    // Attributes go in before methods, so a method with the same name replaces an attribute.
    for (const auto& [attr, value] : attributes) set_item(ns.get(), str(attr).get(), value);
    for (const FunctionDef& m : methods) {
        std::string qualname = std::string(name) + "." + m.name;
        Ref f = function(m, qualname.c_str());
        set_item(ns.get(), str(m.name).get(), f.get());
    }
    Ref bases = new_tuple({base ? base : reinterpret_cast<PyObject*>(&PyBaseObject_Type)});
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), {str(name).get(), bases.get(), ns.get()});
    bind(name, cls.get());
    return cls;
}

int run_exec(PyObject* module, ExecFn exec) {
    return translate_errors(
        [&] {
            ModuleState& state = module_state(module);
            // This is null, with an exception set, if the type cannot be created, and -1 then
            // reports it. If exec throws later, the type stays in the state for clear_state to
            // release.
            state.function_type = create_function_type(module);
            if (!state.function_type) return -1;
            ModuleBuilder builder(module);
            exec(builder);
            return 0;
        },
        -1);
}

int traverse_state(PyObject* module, visitproc visit, void* arg) {
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    // With no state allocated yet, there is nothing to visit.
    if (!state) return 0;
    Py_VISIT(state->function_type);
    for (PyObject* o : state->slots) Py_VISIT(o);
    return 0;
}

int clear_state(PyObject* module) {
    ModuleState* state = static_cast<ModuleState*>(PyModule_GetState(module));
    if (!state) return 0;
    Py_CLEAR(state->function_type);
    for (PyObject*& o : state->slots) Py_CLEAR(o);
    return 0;
}

void free_state(void* module) { clear_state(static_cast<PyObject*>(module)); }

}  // namespace tandril::py
