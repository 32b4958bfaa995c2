// The callable type behind every function and method that our modules define.
//
// Objects of this type behave like functions written in Python: arguments bind by
// position or keyword with the interpreter's own TypeError texts, `__get__` binds them
// as methods, and `__dict__` carries `__name__`, `__qualname__`, `__module__`,
// `__doc__`, `__annotations__`, `__defaults__` and `__kwdefaults__`; `__signature__` is derived from
// those on demand, so `inspect.signature` reports what the user sees in the stub.
// Names that the body needs are looked up in the module namespace at call time.
#pragma once

#include <vector>

#include "core/pyobj.hpp"

namespace tandril::py {

struct Call;
using Impl = Ref (*)(Call&);

struct FunctionDef {
    const char* name = nullptr;
    std::vector<const char*> params{};  // positional-or-keyword, in order
    Impl impl = nullptr;
    std::vector<const char*> kwonly{};  // keyword-only, after a bare `*`; bound after params
    const char* varargs = nullptr;    // name of a `*args` parameter
    const char* varkw = nullptr;      // name of a `**kwargs` parameter
    Ref defaults{};                   // tuple for the last parameters, or empty
    Ref kwdefaults{};                 // dict for keyword-only parameters, or empty
    Ref annotations{};                // dict, or empty for none
    Ref closure{};                    // any object the body reads through Call::closure()
    const char* doc = nullptr;
    const char* qualname = nullptr;   // defaults to `name`
};

// The arguments of one call, bound to the parameters in declaration order.
struct Call {
    PyObject* function;
    PyObject* const* args;  // borrowed, one per parameter: params, then kwonly
    PyObject* varargs;      // tuple, or NULL when the function takes no *args
    PyObject* varkw;        // dict, or NULL when the function takes no **kwargs

    PyObject* operator[](size_t i) const { return args[i]; }
    // The module attribute `name` as it is bound now, else the builtin of that name.
    Ref global(const char* name) const;
    PyObject* closure() const;
    // A new function of the same module, e.g. an inner function that closes over state.
    Ref make_function(const FunctionDef& def) const;
};

// Creates the callable type for one module; the module state keeps it.
PyObject* create_function_type(PyObject* module);

Ref make_function(PyObject* function_type, PyObject* globals, const FunctionDef& def);

// {"name": annotation, ...}; values are borrowed.
Ref annotations(std::initializer_list<std::pair<const char*, PyObject*>> items);
// A tuple of defaults; values are borrowed.
Ref defaults(std::initializer_list<PyObject*> values);
// {"name": default, ...} of keyword-only parameters; values are borrowed.
Ref keyword_defaults(std::initializer_list<std::pair<const char*, PyObject*>> items);

}  // namespace tandril::py
