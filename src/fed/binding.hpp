// What the bindings of tandril.fed share: arrays borrowed from Python through the buffer
// protocol, new numpy arrays written without the GIL, engine objects kept in capsules, and
// argument conversion with the engine's errors raised as ValueError.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/function.hpp"
#include "core/module.hpp"
#include "fed/arrays.hpp"
#include "fed/strategy.hpp"

namespace tandril::fed::binding {

// Runs `f` without the GIL; an engine error comes back as ValueError.
template <class F>
void without_gil(F&& f) {
    std::string error;
    {
        py::GilRelease released;
        try {
            f();
        } catch (const Error& e) {
            error = e.what();
        }
    }
    if (!error.empty()) py::raise(PyExc_ValueError, "%s", error.c_str());
}

// The engine's checks outside kernels (constructors, settings) raise ValueError too.
template <class F>
auto checked(F&& f) {
    try {
        return f();
    } catch (const Error& e) {
        py::raise(PyExc_ValueError, "%s", e.what());
    }
}

// Arrays borrowed from Python for the length of one call.
struct Held {
    std::deque<py::Ref> objects;
    std::deque<py::Buffer> buffers;
};

struct InArray {
    ArrayLayout layout;
    void* data;
};

// A C-contiguous numpy array or CPU torch tensor; `what` names it in errors.
InArray read_array(PyObject* obj, const std::string& what, Held& held, bool writable = false);
// A list of arrays, e.g. one participant's weights.
Weights read_weights(PyObject* seq, const std::string& what, Held& held, bool writable = false);
std::vector<Weights> read_weight_lists(PyObject* seq, const char* what, Held& held);

// New numpy arrays of the given layouts, to be written without the GIL. Needs the module
// global _numpy_empty.
struct OutArrays {
    py::Ref list;
    std::deque<py::Buffer> buffers;
    std::vector<MutableArray> arrays;
};
py::Ref new_array(const py::Call& c, const ArrayLayout& layout);
void new_arrays(const py::Call& c, const std::vector<ArrayLayout>& layouts, OutArrays& out);

// An engine object that a Python object keeps in an attribute.
template <class P>
py::Ref capsule(P pointer, const char* name) {
    auto* heap = new P(std::move(pointer));
    PyObject* cap = PyCapsule_New(heap, name, [](PyObject* self) {
        delete static_cast<P*>(PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
    });
    if (!cap) {
        delete heap;
        throw py::Error();
    }
    return py::Ref::steal(cap);
}

// The object behind `self.attribute`; TypeError saying `what` when the object was not set up.
template <class P>
P from_capsule(PyObject* self, const char* attribute, const char* name, const char* what) {
    py::Ref cap = py::Ref::steal_or_null(PyObject_GetAttrString(self, attribute));
    if (!cap) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::Error();
        PyErr_Clear();
        py::raise(PyExc_TypeError, "%s object is not set up: %s", Py_TYPE(self)->tp_name, what);
    }
    void* p = PyCapsule_GetPointer(cap.get(), name);
    if (!p) throw py::Error();
    return *static_cast<P*>(p);
}

double float_argument(PyObject* value, const char* name);
std::int64_t int_argument(PyObject* value, const char* name);
// Names of participants for error messages; None gives none.
std::vector<std::string> names_argument(PyObject* names);

// A read-only property whose getter receives the property's name as its closure.
py::FunctionDef property_getter(const char* name, py::Impl impl);
py::Ref property_of(py::ModuleBuilder& m, const char* cls, py::FunctionDef getter, const char* doc);

}  // namespace tandril::fed::binding
