#include "core/errors.hpp"

namespace tandril::py {

#if PY_VERSION_HEX >= 0x030C0000
Pending::Pending() : exc_(Ref::steal_or_null(PyErr_GetRaisedException())) {}

PyObject* Pending::single_key() const {
    Ref args = Ref::steal_or_null(PyObject_GetAttrString(exc_.get(), "args"));
    if (!args) {
        PyErr_Clear();
        return nullptr;
    }
    return PyTuple_Check(args.get()) && PyTuple_GET_SIZE(args.get()) == 1
               ? PyTuple_GET_ITEM(args.get(), 0)
               : nullptr;
}

void Pending::restore() { PyErr_SetRaisedException(exc_.release()); }

Ref Pending::exception() { return std::move(exc_); }
#else
Pending::Pending() {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    type_ = Ref::steal_or_null(type);
    value_ = Ref::steal_or_null(value);
    tb_ = Ref::steal_or_null(tb);
}

// Before 3.12 the interpreter looks at the raw value, which is the argument tuple only
// when the error was set from one.
PyObject* Pending::single_key() const {
    PyObject* v = value_.get();
    return v && PyTuple_Check(v) && PyTuple_GET_SIZE(v) == 1 ? PyTuple_GET_ITEM(v, 0) : nullptr;
}

void Pending::restore() { PyErr_Restore(type_.release(), value_.release(), tb_.release()); }

Ref Pending::exception() {
    PyObject* type = type_.release();
    PyObject* value = value_.release();
    PyObject* tb = tb_.release();
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Ref::steal_or_null(value);
}
#endif

Handling::Handling(PyObject* handled) {
    PyErr_GetExcInfo(&saved_type_, &saved_value_, &saved_tb_);
    PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(handled))),
                     Py_NewRef(handled), PyException_GetTraceback(handled));
}

// A thread ended at interpreter exit is unwound without the GIL: nothing to put back then.
Handling::~Handling() {
    if (PyGILState_Check()) PyErr_SetExcInfo(saved_type_, saved_value_, saved_tb_);
}

}  // namespace tandril::py
