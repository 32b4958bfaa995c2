/*
 * Converts between Python objects and the engine's arrays and message pieces. read_weights can
 * also record each array's owning Python object in a list parallel to the data pointers.
 * payload_parts later uses that list to put the owners themselves into an outgoing payload instead
 * of copies of their bytes. array_view maps a received buffer back to shaped numpy arrays.
 * scalars_of and dict_of convert between Python dicts and lists of format::Scalar.
 */
#include "fed/bridge.hpp"

#include <cstring>

namespace tandril::fed::bridge {
namespace {

// Accepts a '@', '=' or '<' prefix and one format character, and chooses integer dtypes by
// itemsize, e.g. 'q' with itemsize 8 gives Int64.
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
            out = size == 1 ? D::Int8 : size == 2 ? D::Int16 : size == 4 ? D::Int32 : D::Int64;
            return size == 1 || size == 2 || size == 4 || size == 8;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            out = size == 1 ? D::UInt8 : size == 2 ? D::UInt16 : size == 4 ? D::UInt32 : D::UInt64;
            return size == 1 || size == 2 || size == 4 || size == 8;
        default: return false;
    }
}

// payload_parts uses this byte size to recognise arrays that contribute no bytes.
std::uint64_t array_bytes(const ArrayLayout& layout) {
    return element_count(layout.shape) * item_size(layout.dtype);
}

}  // namespace

// A torch tensor has no buffer of its own; .detach().numpy() views its memory (CPU only:
// torch's own error says what to do with another device).
Ref as_buffer_object(PyObject* obj) {
    if (PyObject_CheckBuffer(obj)) return Ref::borrow(obj);
    if (PyObject_HasAttrString(obj, "detach") && PyObject_HasAttrString(obj, "numpy"))
        return py::call_method(py::call_method(obj, "detach").get(), "numpy");
    return Ref();
}

InArray read_array(PyObject* obj, const std::string& what, Held& held, bool writable) {
    Ref source = as_buffer_object(obj);
    if (!source)
        py::raise(PyExc_TypeError, "%s is a %s; give numpy arrays or CPU torch tensors",
                  what.c_str(), Py_TYPE(obj)->tp_name);
    held.objects.push_back(source);
    const py::Buffer& buffer = held.buffers.emplace_back(
        source.get(), writable ? (PyBUF_RECORDS | PyBUF_WRITABLE) : PyBUF_RECORDS_RO);
    const Py_buffer& view = buffer.view();
    if (!PyBuffer_IsContiguous(&view, 'C'))
        py::raise(PyExc_ValueError, "%s is not C-contiguous; pass numpy.ascontiguousarray() of it",
                  what.c_str());
    // The third field records the buffer's exporter, which may be the numpy view made for a tensor
    // rather than obj itself.
    InArray array{{DType::UInt8, {}}, view.buf, source.get()};
    if (!dtype_of(view, array.layout.dtype))
        py::raise(PyExc_TypeError,
                  "%s has the element format '%s', which the engine does not compute: use bool, "
                  "(u)int8 to (u)int64, float16, float32 or float64 in native byte order",
                  what.c_str(), view.format ? view.format : "B");
    for (int d = 0; d < view.ndim; ++d) array.layout.shape.push_back(view.shape[d]);
    return array;
}

// When owners is given it receives one entry per array, in the order of weights.data, so index i
// of both refers to the same array.
Weights read_weights(PyObject* seq, const std::string& what, Held& held, std::vector<PyObject*>* owners,
                     bool writable) {
    Weights weights;
    Py_ssize_t i = 0;
    py::for_each(seq, [&](const Ref& item) {
        InArray a = read_array(item.get(), what + "[" + std::to_string(i++) + "]", held, writable);
        weights.layouts.push_back(std::move(a.layout));
        weights.data.push_back(a.data);
        if (owners) owners->push_back(a.owner);
    });
    return weights;
}

std::vector<Weights> read_weight_lists(PyObject* seq, const char* what, Held& held) {
    std::vector<Weights> lists;
    py::for_each(seq, [&](const Ref& item) {
        lists.push_back(read_weights(item.get(), std::string(what) + "[" + std::to_string(lists.size()) + "]", held));
    });
    return lists;
}

// Imports numpy on each call; an absent name raises ImportError through import_from.
Ref numpy_attr(const char* name) { return py::import_from("numpy", name); }

Ref shape_tuple(const Shape& shape) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(shape.size())));
    for (std::size_t d = 0; d < shape.size(); ++d)
        PyTuple_SET_ITEM(t.get(), static_cast<Py_ssize_t>(d), py::integer(shape[d]).release());
    return t;
}

Ref new_array(const ArrayLayout& layout) {
    return py::call(numpy_attr("empty"), {shape_tuple(layout.shape).get()},
                    {{"dtype", py::str(dtype_name(layout.dtype)).get()}});
}

void new_arrays(const std::vector<ArrayLayout>& layouts, OutArrays& out) {
    out.list = py::new_list();
    for (const ArrayLayout& layout : layouts) {
        Ref array = new_array(layout);
        py::append(out.list.get(), array.get());
        const py::Buffer& b = out.buffers.emplace_back(array.get(), PyBUF_WRITABLE);
        out.arrays.push_back({layout.dtype, b.data(), static_cast<std::size_t>(b.size()) / item_size(layout.dtype)});
    }
}

// numpy.frombuffer reads count elements starting offset bytes into the buffer and shares its
// memory; reshape then restores the shape. For a float32 (2, 3) entry at offset 64, count is 6,
// and bytes 64 to 88 become a 2-by-3 array.
Ref array_view(PyObject* buffer_object, const format::ArrayEntry& entry) {
    const std::uint64_t count = element_count(entry.layout.shape);
    Ref flat = py::call(numpy_attr("frombuffer"), {buffer_object},
                        {{"dtype", py::str(dtype_name(entry.layout.dtype)).get()},
                         {"count", Ref::steal(PyLong_FromUnsignedLongLong(count)).get()},
                         {"offset", Ref::steal(PyLong_FromUnsignedLongLong(entry.offset)).get()}});
    return py::call_method(flat.get(), "reshape", {shape_tuple(entry.layout.shape).get()});
}

double float_argument(PyObject* value, const char* name) {
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        py::raise(PyExc_TypeError, "%s must be a number, got %R", name, value);
    }
    return v;
}

std::int64_t int_argument(PyObject* value, const char* name) {
    // PyNumber_Index rejects floats; an int beyond 64 bits keeps its OverflowError.
    Ref index = Ref::steal_or_null(PyNumber_Index(value));
    if (!index) {
        PyErr_Clear();
        py::raise(PyExc_TypeError, "%s must be an int, got %R", name, value);
    }
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw py::Error();
    return v;
}

std::vector<format::Scalar> scalars_of(PyObject* mapping, const std::string& what) {
    std::vector<format::Scalar> out;
    if (mapping == Py_None) return out;
    // Lists pass PyMapping_Check too, so any sequence is excluded, while dicts, which are not
    // sequences, pass.
    if (!PyMapping_Check(mapping) || PySequence_Check(mapping))
        py::raise(PyExc_TypeError, "%s must be a dict of str to int, float, str or bool, got %R",
                  what.c_str(), mapping);
    Ref items = Ref::steal(PyMapping_Items(mapping));
    py::for_each(items.get(), [&](const Ref& item) {
        PyObject* key = PyTuple_GET_ITEM(item.get(), 0);
        PyObject* value = PyTuple_GET_ITEM(item.get(), 1);
        // A non-str key, or one whose UTF-8 conversion fails, is a TypeError.
        const char* k = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
        if (!k) py::raise(PyExc_TypeError, "%s has the key %R; keys are str", what.c_str(), key);
        format::Scalar s{k, std::int64_t{0}};
        // bool is tested before int because True is also an int and would otherwise be stored as
        // 1.
        if (PyBool_Check(value)) {
            s.value = value == Py_True;
        } else if (PyLong_Check(value)) {
            long long v = PyLong_AsLongLong(value);
            if (v == -1 && PyErr_Occurred()) throw py::Error();
            s.value = static_cast<std::int64_t>(v);
        } else if (PyFloat_Check(value)) {
            s.value = PyFloat_AS_DOUBLE(value);
        } else if (PyUnicode_Check(value)) {
            Py_ssize_t size;
            const char* text = PyUnicode_AsUTF8AndSize(value, &size);
            if (!text) throw py::Error();
            s.value = std::string(text, static_cast<std::size_t>(size));
        } else if (PyIndex_Check(value)) {
            s.value = int_argument(value, k);
        } else if (Ref f = Ref::steal_or_null(PyNumber_Float(value))) {
            // numpy's float32, a 0-d tensor's item: numbers that are not Python floats.
            s.value = PyFloat_AS_DOUBLE(f.get());
        } else {
            // A failed float conversion leaves its error set; it is cleared here before the
            // TypeError replaces it.
            PyErr_Clear();
            py::raise(PyExc_TypeError, "%s[%R] is %R; values are int, float, str or bool",
                      what.c_str(), key, value);
        }
        out.push_back(std::move(s));
    });
    return out;
}

Ref scalar_object(const format::Value& value) {
    // Variant indices run in the order int64, double, string, bool; the default branch serves
    // index 3.
    switch (value.index()) {
        case 0: return py::integer(std::get<std::int64_t>(value));
        case 1: return Ref::steal(PyFloat_FromDouble(std::get<double>(value)));
        case 2: return py::str(std::get<std::string>(value));
        default: return py::boolean(std::get<bool>(value));
    }
}

Ref dict_of(const std::vector<format::Scalar>& scalars) {
    Ref d = py::new_dict();
    for (const format::Scalar& s : scalars) py::set_item(d.get(), py::str(s.key).get(), scalar_object(s.value).get());
    return d;
}

// The encoded pieces mix copied bytes (header, padding) with array data that still points into the
// caller's arrays. Each piece is compared with the next array's data pointer: a match appends that
// array's owner, otherwise the bytes are copied. For arrays A (0 bytes), B and C with pieces
// header, B, padding, C, the result is [bytes, owners[1], bytes, owners[2]]. owners must be
// parallel to message.arrays.
Ref payload_parts(const format::Encoded& encoded, const format::Outgoing& message,
                  const std::vector<PyObject*>& owners) {
    const std::vector<format::Piece>& pieces = encoded.pieces();
    Ref parts = Ref::steal(PyList_New(0));
    std::size_t next = 0;  // the next array of the message that has bytes
    // Arrays of zero bytes are skipped, so the comparison always looks at the next array that has
    // bytes.
    auto skip_empty = [&] {
        while (next < message.arrays.size() && array_bytes(message.arrays[next].layout) == 0) ++next;
    };
    skip_empty();
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const format::Piece& piece = pieces[p];
        // The first piece is always copied as bytes; later ones match by pointer identity alone.
        if (p > 0 && next < message.arrays.size() && piece.data == message.arrays[next].data) {
            py::append(parts.get(), owners[next]);
            ++next;
            skip_empty();
            continue;
        }
        // The header, or zeros between two arrays: a few bytes each.
        Ref bytes = Ref::steal(PyBytes_FromStringAndSize(static_cast<const char*>(piece.data),
                                                         static_cast<Py_ssize_t>(piece.size)));
        py::append(parts.get(), bytes.get());
    }
    return parts;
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
    // The closure carries the name, so one impl can serve several properties.
    return {.name = name, .params = {"self"}, .impl = impl, .closure = py::str(name)};
}

Ref property_of(py::ModuleBuilder& m, const char* cls, py::FunctionDef getter, const char* doc) {
    std::string qualname = std::string(cls) + "." + getter.name;
    getter.doc = doc;
    Ref fget = m.function(getter, qualname.c_str());
    // Only fget is given to property, so the attribute is read-only; the getter's qualname is
    // "cls.name".
    return py::call(reinterpret_cast<PyObject*>(&PyProperty_Type), {fget.get()}, {{"doc", py::str(doc).get()}});
}

}  // namespace tandril::fed::bridge
