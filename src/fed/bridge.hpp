// Between Python objects and the engine's arrays, scalars and messages: what the strategy
// classes, the server and the participant loop share. Arrays come in through the buffer
// protocol (numpy arrays, or CPU torch tensors through .numpy()) and are used where they
// are; new arrays are numpy arrays.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/function.hpp"
#include "core/module.hpp"
#include "core/pyobj.hpp"
#include "fed/format.hpp"
#include "fed/strategy.hpp"

namespace tandril::fed::bridge {

using py::Ref;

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

// The engine's checks outside kernels (constructors, format) raise ValueError too.
template <class F>
auto checked(F&& f) {
    try {
        return f();
    } catch (const Error& e) {
        py::raise(PyExc_ValueError, "%s", e.what());
    }
}

// Arrays borrowed from Python for as long as this lives.
struct Held {
    std::deque<Ref> objects;
    std::deque<py::Buffer> buffers;
};

struct InArray {
    ArrayLayout layout;
    void* data;
    PyObject* owner;  // the object whose buffer `data` is (held in the Held)
};

// The object whose buffer holds `obj`'s values: itself, or a torch tensor's .numpy() view;
// null when it has none.
Ref as_buffer_object(PyObject* obj);
// `what` names the array in errors ("weights[2]").
InArray read_array(PyObject* obj, const std::string& what, Held& held, bool writable = false);
// A list of arrays, e.g. one participant's weights; `owners` (if given) gets each array's
// buffer object. `writable`: the caller changes them in place.
Weights read_weights(PyObject* seq, const std::string& what, Held& held,
                     std::vector<PyObject*>* owners = nullptr, bool writable = false);
std::vector<Weights> read_weight_lists(PyObject* seq, const char* what, Held& held);

Ref numpy_attr(const char* name);
Ref shape_tuple(const Shape& shape);
Ref new_array(const ArrayLayout& layout);

// New numpy arrays of the given layouts, to be written without the GIL.
struct OutArrays {
    Ref list;
    std::deque<py::Buffer> buffers;
    std::vector<MutableArray> arrays;
};
void new_arrays(const std::vector<ArrayLayout>& layouts, OutArrays& out);
// A numpy array over `count` elements of `data` at `offset` in `buffer`'s object, shaped.
Ref array_view(PyObject* buffer_object, const format::ArrayEntry& entry);

double float_argument(PyObject* value, const char* name);
std::int64_t int_argument(PyObject* value, const char* name);
// Names of participants for error messages; None gives none.
std::vector<std::string> names_argument(PyObject* names);

// An engine object that a Python object keeps in an attribute.
template <class P>
Ref capsule(P pointer, const char* name) {
    auto* heap = new P(std::move(pointer));
    PyObject* cap = PyCapsule_New(heap, name, [](PyObject* self) {
        delete static_cast<P*>(PyCapsule_GetPointer(self, PyCapsule_GetName(self)));
    });
    if (!cap) {
        delete heap;
        throw py::Error();
    }
    return Ref::steal(cap);
}

// The object behind `self.attribute`; TypeError saying `what` when the object was not set up.
template <class P>
P from_capsule(PyObject* self, const char* attribute, const char* name, const char* what) {
    Ref cap = Ref::steal_or_null(PyObject_GetAttrString(self, attribute));
    if (!cap) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::Error();
        PyErr_Clear();
        py::raise(PyExc_TypeError, "%s object is not set up: %s", Py_TYPE(self)->tp_name, what);
    }
    void* p = PyCapsule_GetPointer(cap.get(), name);
    if (!p) throw py::Error();
    return *static_cast<P*>(p);
}

// A read-only property whose getter receives the property's name as its closure.
py::FunctionDef property_getter(const char* name, py::Impl impl);
Ref property_of(py::ModuleBuilder& m, const char* cls, py::FunctionDef getter, const char* doc);

// A mapping of str to int, float, str or bool, as the messages carry it. Numbers of other
// types (numpy scalars, 0-d tensors) become int or float. `what` names it in errors.
std::vector<format::Scalar> scalars_of(PyObject* mapping, const std::string& what);
Ref scalar_object(const format::Value& value);
Ref dict_of(const std::vector<format::Scalar>& scalars);

// The message's pieces as payload parts for the channel's send() or reply(): its header
// (and padding) as small bytes objects, each array as the object that owns its buffer
// (`owners[i]` for array i of the message), so that array bytes go out from where they
// are.
Ref payload_parts(const format::Encoded& encoded, const format::Outgoing& message,
                  const std::vector<PyObject*>& owners);

// The engine of a strategy object (FedAvg(), ...); TypeError when it is none.
std::shared_ptr<Strategy> strategy_of(PyObject* strategy);

}  // namespace tandril::fed::bridge
