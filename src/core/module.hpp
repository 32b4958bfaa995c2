// Multi-phase module initialisation with per-module state, and the builder that
// populates a module namespace: imported names, functions and plain classes.
#pragma once

#include <array>
#include <initializer_list>
#include <utility>

#include "core/function.hpp"

namespace tandril::py {

// Per-module state: the module's function type and a few module-specific objects.
struct ModuleState {
    PyObject* function_type;
    std::array<PyObject*, 12> slots;
};

ModuleState& module_state(PyObject* module);

// Builds the namespace of one module, in the order in which its methods are called.
class ModuleBuilder {
public:
    explicit ModuleBuilder(PyObject* module);

    PyObject* module() const { return module_; }
    PyObject* globals() const { return globals_; }

    void bind(const char* name, PyObject* value);
    // `import module` bound under the module's own name (or `as_name`).
    Ref import_module(const char* module, const char* as_name = nullptr);
    // `from module import name`.
    Ref import_from(const char* module, const char* name);
    // A module-level function, bound under its name.
    Ref def(FunctionDef def);
    // A function that is not bound anywhere, e.g. a method before its class exists.
    Ref function(FunctionDef def, const char* qualname);
    // `type(name, (base,), namespace)` with the methods given, bound under its name; the
    // base is `object` unless given. Methods get the qualified name "Class.method".
    Ref make_class(const char* name, std::initializer_list<FunctionDef> methods,
                   std::initializer_list<std::pair<const char*, PyObject*>> attributes = {},
                   PyObject* base = nullptr);

private:
    PyObject* module_;
    PyObject* globals_;
    PyObject* function_type_;
};

using ExecFn = void (*)(ModuleBuilder&);
int run_exec(PyObject* module, ExecFn exec);
int traverse_state(PyObject* module, visitproc visit, void* arg);
int clear_state(PyObject* module);
void free_state(void* module);

}  // namespace tandril::py

// Defines PyInit_<name> for a module whose namespace `exec` builds.
#define TANDRIL_MODULE(name, exec)                                                      \
    namespace {                                                                         \
    int name##_exec(PyObject* m) { return ::tandril::py::run_exec(m, exec); }           \
    PyModuleDef_Slot name##_slots[] = {                                                 \
        {Py_mod_exec, reinterpret_cast<void*>(name##_exec)},                            \
        {0, nullptr},                                                                   \
    };                                                                                  \
    PyModuleDef name##_def = {                                                          \
        PyModuleDef_HEAD_INIT, #name, nullptr, sizeof(::tandril::py::ModuleState),      \
        nullptr, name##_slots, ::tandril::py::traverse_state,                           \
        ::tandril::py::clear_state, ::tandril::py::free_state,                          \
    };                                                                                  \
    }                                                                                   \
    PyMODINIT_FUNC PyInit_##name(void) { return PyModuleDef_Init(&name##_def); }
