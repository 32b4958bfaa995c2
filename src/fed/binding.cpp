/*
 * Turns Python objects into engine arrays and back. read_array acquires a C-contiguous buffer from
 * a numpy array or CPU torch tensor and stores both the object and the buffer in Held, so the
 * returned data pointers stay valid while Held lives. read_weights and read_weight_lists name each
 * element by its index for errors. new_arrays allocates numpy arrays through the module global
 * _numpy_empty and exposes writable pointers into them.
 */
#include "fed/binding.hpp"

namespace tandril::fed::binding {
namespace {

using py::Ref;

// Only a '@', '=' or '<' prefix and exactly one format character are accepted; a NULL format means
// unsigned bytes. Integer letters map by itemsize rather than by letter, because 'l' is 4 or 8
// bytes depending on platform; 'l' with itemsize 8 gives Int64.
bool dtype_of(const Py_buffer& view, DType& out) {
    const char* f = view.format ? view.format : "B";
    if (*f == '@' || *f == '=' || *f == '<') ++f;
    if (f[0] == '\0' || f[1] != '\0') return false;
    const Py_ssize_t size = view.itemsize;
    using D = DType;
    switch (f[0]) {
        case '?': out = D::Bool; return size == 1;
        case 'e': out = D::Float16; return size == 2;
        case 'f': out = D::Float32; return size == 4;
        case 'd': out = D::Float64; return size == 8;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            // out is written before the size check; a false return tells the caller to ignore it.
            out = size == 1 ? D::Int8 : size == 2 ? D::Int16 : size == 4 ? D::Int32 : D::Int64;
            return size == 1 || size == 2 || size == 4 || size == 8;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            out = size == 1 ? D::UInt8 : size == 2 ? D::UInt16 : size == 4 ? D::UInt32 : D::UInt64;
            return size == 1 || size == 2 || size == 4 || size == 8;
        default: return false;
    }
}

// A torch tensor has no buffer of its own; .detach().numpy() views its memory (CPU only:
// torch's own error says what to do with another device).
Ref as_buffer_object(PyObject* obj) {
    if (PyObject_CheckBuffer(obj)) return Ref::borrow(obj);
    if (PyObject_HasAttrString(obj, "detach") && PyObject_HasAttrString(obj, "numpy"))
        return py::call_method(py::call_method(obj, "detach").get(), "numpy");
    return Ref();
}

Ref shape_tuple(const Shape& shape) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    for (std::size_t d = 0; d < shape.size(); ++d)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(d), py::integer(shape[d]).release());
    return t;
}

}  // namespace

InArray read_array(PyObject* obj, const std::string& what, Held& held, bool writable) {
    Ref source = as_buffer_object(obj);
    if (!source)
        py::raise(PyExc_TypeError, "%s is a %s; give numpy arrays or CPU torch tensors",
                  what.c_str(), Py_TYPE(obj)->tp_name);
    // Keeping the object keeps a tensor's numpy view alive as long as the buffer into it; deque
    // growth never moves earlier elements, so held references stay valid.
    held.objects.push_back(source);
    // PyBUF_RECORDS asks for shape, strides and format; with PyBUF_WRITABLE, a read-only array
    // fails at acquisition.
    const py::Buffer& buffer = held.buffers.emplace_back(
        source.get(), writable ? (PyBUF_RECORDS | PyBUF_WRITABLE) : PyBUF_RECORDS_RO);
    const Py_buffer& view = buffer.view();
    if (!PyBuffer_IsContiguous(&view, 'C'))
        py::raise(PyExc_ValueError, "%s is not C-contiguous; pass numpy.ascontiguousarray() of it",
                  what.c_str());
    InArray array{{DType::UInt8, {}}, view.buf};
    if (!dtype_of(view, array.layout.dtype))
        py::raise(PyExc_TypeError,
                  "%s has the element format '%s', which the engine does not compute: use bool, "
                  "(u)int8 to (u)int64, float16, float32 or float64 in native byte order",
                  what.c_str(), view.format ? view.format : "B");
    // A 0-d array has ndim 0 and yields an empty shape, i.e. one element.
    for (int d = 0; d < view.ndim; ++d) array.layout.shape.push_back(view.shape[d]);
    return array;
}

Weights read_weights(PyObject* seq, const std::string& what, Held& held, bool writable) {
    Weights weights;
    Py_ssize_t i = 0;
    py::for_each(seq, [&](const Ref& item) {
        InArray a = read_array(item.get(), what + "[" + std::to_string(i++) + "]", held, writable);
        weights.layouts.push_back(std::move(a.layout));
        weights.data.push_back(a.data);
    });
    return weights;
}

std::vector<Weights> read_weight_lists(PyObject* seq, const char* what, Held& held) {
    std::vector<Weights> lists;
    py::for_each(seq, [&](const Ref& item) {
        // Each list is named by its index, so an error names an array as what[2][0].
        lists.push_back(read_weights(item.get(), std::string(what) + "[" + std::to_string(lists.size()) + "]", held));
    });
    return lists;
}

Ref new_array(const py::Call& c, const ArrayLayout& layout) {
    return py::call(c.global("_numpy_empty"), {shape_tuple(layout.shape).get()},
                    {{"dtype", py::str(dtype_name(layout.dtype)).get()}});
}

void new_arrays(const py::Call& c, const std::vector<ArrayLayout>& layouts, OutArrays& out) {
    out.list = py::new_list();
    for (const ArrayLayout& layout : layouts) {
        Ref array = new_array(c, layout);
        py::append(out.list.get(), array.get());
        // The buffer stays in out.buffers so the pointer lasts as long as OutArrays. The count is
        // bytes over item size, e.g. a float32 (3, 4) array gives 48 / 4 = 12.
        const py::Buffer& b = out.buffers.emplace_back(array.get(), PyBUF_WRITABLE);
        out.arrays.push_back({layout.dtype, b.data(),
                              static_cast<std::size_t>(b.size()) / item_size(layout.dtype)});
    }
}

double float_argument(PyObject* value, const char* name) {
    double v = PyFloat_AsDouble(value);
    // -1.0 is also a valid result, so only a set error marks failure; it is replaced by a
    // TypeError naming the argument.
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        py::raise(PyExc_TypeError, "%s must be a number, got %R", name, value);
    }
    return v;
}

std::int64_t int_argument(PyObject* value, const char* name) {
    // PyNumber_Index accepts ints and objects with __index__ but rejects floats.
    Ref index = Ref::steal_or_null(PyNumber_Index(value));
    if (!index) {
        PyErr_Clear();
        py::raise(PyExc_TypeError, "%s must be an int, got %R", name, value);
    }
    long long v = PyLong_AsLongLong(index.get());
    // An int too large for 64 bits keeps its OverflowError rather than becoming a TypeError.
    if (v == -1 && PyErr_Occurred()) throw py::Error();
    return v;
}

std::vector<std::string> names_argument(PyObject* names) {
    std::vector<std::string> out;
    if (names == Py_None) return out;
    py::for_each(names, [&](const Ref& name) {
        Ref text = Ref::steal(PyObject_Str(name.get()));
        const char* utf8 = PyUnicode_AsUTF8(text.get());
        if (!utf8) throw py::Error();
        out.emplace_back(utf8);
    });
    return out;
}

py::FunctionDef property_getter(const char* name, py::Impl impl) {
    return {.name = name, .params = {"self"}, .impl = impl, .closure = py::str(name)};
}

Ref property_of(py::ModuleBuilder& m, const char* cls, py::FunctionDef getter, const char* doc) {
    std::string qualname = std::string(cls) + "." + getter.name;
    getter.doc = doc;
    Ref fget = m.function(getter, qualname.c_str());
    return py::call(reinterpret_cast<PyObject*>(&PyProperty_Type), {fget.get()}, {{"doc", py::str(doc).get()}});
}

}  // namespace tandril::fed::binding
