/*
 * Wraps CPython C-API calls so that a failure leaves the Python exception set and throws
 * py::Error, and a new object comes back as an owning Ref. Helpers that return objects pass the
 * raw result to Ref::steal, which throws on NULL. Helpers that return int or Py_ssize_t test the
 * C-API's negative failure value themselves. call builds a vectorcall argument stack from borrowed
 * pointers.
 */
#include "core/pyobj.hpp"

#include <cstdarg>
#include <vector>

namespace tandril::py {

// PyErr_FormatV sets the exception before the throw, so whoever catches Error finds it already in
// place.
void raise(PyObject* type, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    PyErr_FormatV(type, format, ap);
    va_end(ap);
    throw Error();
}

// Stack layout: scratch slot 0, then the positionals, then the keyword values, with kwnames
// holding the names in the same order. For example, a, b and keyword x=v fill stack[1..3] with a,
// b, v, and kwnames is ("x",).
Ref call(PyObject* callable, std::initializer_list<PyObject*> args,
         std::initializer_list<Kw> kwargs) {
    // Slot 0 is scratch space so that a bound method can prepend self in place.
    PyObject* small[8];
    std::vector<PyObject*> large;
    size_t total = 1 + args.size() + kwargs.size();
    PyObject** stack = small;
    // Eight slots hold up to seven positionals and keywords together; an eighth moves the stack
    // into the vector.
    if (total > 8) {
        large.resize(total);
        stack = large.data();
    }
    size_t i = 1;
    for (PyObject* a : args) stack[i++] = a;
    Ref kwnames;
    if (kwargs.size()) {
        kwnames = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(kwargs.size())));
        Py_ssize_t k = 0;
        for (const Kw& kw : kwargs) {
            PyTuple_SET_ITEM(kwnames.get(), k++, PyUnicode_InternFromString(kw.name));
            // PyTuple_SET_ITEM stores whatever the intern returned, so a NULL name is found only
            // by reading the slot back.
            if (!PyTuple_GET_ITEM(kwnames.get(), k - 1)) throw Error();
            stack[i++] = kw.value;
        }
    }
    // The count carries positional arguments only; the callee learns the keyword count from
    // kwnames, and the offset flag lets it overwrite stack[0].
    return Ref::steal(PyObject_Vectorcall(callable, stack + 1,
                                          args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                          kwnames.get()));
}

Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs) {
    return Ref::steal(PyObject_Call(callable, args, kwargs));
}

Ref getattr(PyObject* obj, const char* name) {
    return Ref::steal(PyObject_GetAttrString(obj, name));
}

void setattr(PyObject* obj, const char* name, PyObject* value) {
    if (PyObject_SetAttrString(obj, name, value) < 0) throw Error();
}

Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args,
                std::initializer_list<Kw> kwargs) {
    Ref method = getattr(obj, name);
    return call(method.get(), args, kwargs);
}

Ref str(const char* text) { return Ref::steal(PyUnicode_FromString(text)); }
Ref str(const std::string& text) {
    return Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
Ref integer(long long value) { return Ref::steal(PyLong_FromLongLong(value)); }
Ref none() { return Ref::borrow(Py_None); }
Ref boolean(bool value) { return Ref::borrow(value ? Py_True : Py_False); }
Ref new_list() { return Ref::steal(PyList_New(0)); }
Ref new_dict() { return Ref::steal(PyDict_New()); }

Ref new_tuple(std::initializer_list<PyObject*> items) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    // The tuple steals what it stores, so each item gets its own new reference and the caller's
    // references stay untouched.
    for (PyObject* item : items) PyTuple_SET_ITEM(t.get(), i++, Py_NewRef(item));
    return t;
}

Ref import(const char* module) { return Ref::steal(PyImport_ImportModule(module)); }

Ref import_from(const char* module, const char* name) {
    // A non-empty fromlist makes the import return the named module itself, not its top-level
    // package, for a dotted name; level 0 asks for an absolute import.
    Ref from_list = new_tuple({str(name).get()});
    Ref mod = Ref::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, from_list.get(), 0));
    PyObject* value = PyObject_GetAttrString(mod.get(), name);
    if (!value) {
        // Mirror the interpreter's message for a failing `from m import n`.
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
        }
        throw Error();
    }
    return Ref::steal(value);
}

Ref get_item(PyObject* container, PyObject* key) {
    return Ref::steal(PyObject_GetItem(container, key));
}

void set_item(PyObject* container, PyObject* key, PyObject* value) {
    if (PyObject_SetItem(container, key, value) < 0) throw Error();
}

void append(PyObject* list, PyObject* item) {
    if (PyList_Append(list, item) < 0) throw Error();
}

Py_ssize_t length(PyObject* obj) {
    Py_ssize_t n = PyObject_Length(obj);
    if (n < 0) throw Error();
    return n;
}

bool truthy(PyObject* obj) {
    int r = PyObject_IsTrue(obj);
    if (r < 0) throw Error();
    return r == 1;
}

bool equal(PyObject* left, PyObject* right) {
    // RichCompareBool short-cuts on identity; `==` as the interpreter evaluates it does not.
    Ref result = Ref::steal(PyObject_RichCompare(left, right, Py_EQ));
    // The comparison result may be any object, so truthy decides it and throws when its truth
    // value cannot be computed.
    return truthy(result.get());
}

Ref add(PyObject* left, PyObject* right) { return Ref::steal(PyNumber_Add(left, right)); }
Ref multiply(PyObject* left, PyObject* right) { return Ref::steal(PyNumber_Multiply(left, right)); }
Ref true_divide(PyObject* left, PyObject* right) {
    return Ref::steal(PyNumber_TrueDivide(left, right));
}
Ref inplace_add(PyObject* left, PyObject* right) {
    return Ref::steal(PyNumber_InPlaceAdd(left, right));
}

Ref format(PyObject* value, const char* format_spec) {
    Ref s = str(format_spec);
    return Ref::steal(PyObject_Format(value, s.get()));
}

}  // namespace tandril::py
