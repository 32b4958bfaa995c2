// The update codecs of tandril.fed as Python classes over fed/codecs.hpp. Updates come in
// through the buffer protocol and are read where they are; encoded updates go out as bytes
// and decoded ones as numpy arrays, written in place; the work runs without the GIL.
#include "fed/codecs_module.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/buffer.hpp"
#include "core/errors.hpp"
#include "fed/bridge.hpp"
#include "fed/codecs.hpp"
#include "fed/kernels.hpp"

namespace tandril::fed {
namespace {

using py::Call;
using py::FunctionDef;
using py::Ref;
using bridge::capsule;
using bridge::checked;
using bridge::float_argument;
using bridge::from_capsule;
using bridge::without_gil;

// Capsule name that set_codec() stores the Holder under and holder_of() asks for when it reads
// `_codec` back.
constexpr const char* kCapsule = "tandril.fed.codec";
// Prefix of every state_dict() key: "residual." then the array index in decimal, such as
// "residual.3". residual_index() parses the same form back.
constexpr const char* kResidualKey = "residual.";

// One array's error-feedback memory.
struct Residual {
    // Selects which of the two vectors holds the values; the other one stays empty.
    DType dtype = DType::Float32;
    std::vector<float> f32;
    std::vector<double> f64;

    // A zero residual of the given size. encode() starts an index with one of these, and
    // load_state_dict() copies loaded values into one.
    static Residual zeros(DType dtype, std::uint64_t count) {
        Residual r;
        r.dtype = dtype;
        if (dtype == DType::Float32) r.f32.assign(count, 0.0f);
        else r.f64.assign(count, 0.0);
        return r;
    }
    // Counts elements in the vector that matches dtype, so a Float64 residual reports f64.size().
    std::uint64_t count() const { return dtype == DType::Float32 ? f32.size() : f64.size(); }
    void* data() { return dtype == DType::Float32 ? static_cast<void*>(f32.data()) : f64.data(); }
    // Byte length of the values, count times the item size: what state_dict() and
    // load_state_dict() memcpy.
    std::size_t bytes() const { return count() * item_size(dtype); }
    // A view over the vector's own storage. It stays valid while the Residual lives and its vector
    // is not resized.
    MutableArray view() { return {dtype, data(), count()}; }
};

// What a codec object holds. `lock` guards the residuals (TopK with error feedback, one
// per array index); it is only ever waited for with the GIL released, and no Python runs
// while it is held.
struct Holder {
    // Each Holder starts with no residuals, so a codec object made again by __init__ also starts
    // with none.
    explicit Holder(codecs::Codec c) : codec(c) {}
    // Const: the settings never change after construction, so methods read them without taking the
    // lock.
    const codecs::Codec codec;
    // Serialises every lookup, insertion, encode-with-residual, swap and copy of `residuals`.
    std::mutex lock;
    // Keyed by the `index` that encode() receives. std::map iterates in index order, which
    // state_dict() relies on.
    std::map<std::uint64_t, Residual> residuals;
};
using HolderPtr = std::shared_ptr<Holder>;

// As without_gil(), holding the codec's lock.
template <class F>
void locked(Holder& holder, F&& f) {
    // The GIL is released first, so other Python threads keep running while this one waits for the
    // mutex.
    without_gil([&] {
        // The guard belongs to the lambda, so the lock is released as soon as f returns or throws,
        // still inside the GIL-free section.
        std::lock_guard<std::mutex> guard(holder.lock);
        f();
    });
}

// ---- arguments ------------------------------------------------------------------------------

HolderPtr holder_of(PyObject* self) {
    // Returns the HolderPtr by value. The copy keeps the Holder alive for the whole call, even
    // while the GIL is released.
    return from_capsule<HolderPtr>(self, "_codec", kCapsule,
                                   "make a codec with Float16(), BFloat16(), Int8Block(), QSGD() or TopK()");
}

void set_codec(PyObject* self, codecs::Codec codec) {
    // The Holder lives in a shared_ptr inside a capsule stored as self._codec; calling __init__
    // again replaces it.
    py::setattr(self, "_codec", capsule(std::make_shared<Holder>(codec), kCapsule).get());
}

Ref index_of(PyObject* value, const char* name) {
    // PyNumber_Index accepts ints and objects with __index__ (numpy integers, say) and refuses
    // floats. Its own error is replaced by one that names the argument.
    Ref index = Ref::steal_or_null(PyNumber_Index(value));
    if (!index) {
        PyErr_Clear();
        py::raise(PyExc_TypeError, "%s must be an int, got %R", name, value);
    }
    return index;
}

std::int64_t int_argument(PyObject* value, const char* name) {
    Ref index = index_of(value, name);
    // PyLong_AsLongLong returns -1 both for a true -1 and on overflow, so only an error that is
    // also set means overflow. Negative or too-large values that do fit go on to the Codec
    // factories.
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        py::raise(PyExc_ValueError, "%s is %R, far beyond any limit of the codecs", name, value);
    }
    return v;
}

std::uint64_t u64_argument(PyObject* value, const char* name) {
    Ref index = index_of(value, name);
    // Negative ints and ints of 2**64 or more raise OverflowError and return all ones. 2**64 - 1
    // itself returns all ones with no error set, hence the PyErr_Occurred() test.
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        py::raise(PyExc_ValueError, "%s must be an int from 0 to 2**64 - 1, got %R", name, value);
    }
    return v;
}

// The dtype and element count of a C-contiguous float32 or float64 buffer.
std::pair<DType, std::uint64_t> float_layout(const py::Buffer& buffer, const char* what) {
    const Py_buffer& view = buffer.view();
    // A buffer with no format means unsigned bytes, per the buffer protocol, and is refused below.
    const char* format = view.format ? view.format : "B";
    // Drops one native or little-endian prefix, so "<f" and "=f" read as "f". Formats with '>' or
    // '!' keep their prefix and fail the comparisons.
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    DType dtype;
    // Format and item size must agree: "f" with 4 bytes, "d" with 8.
    if (std::strcmp(format, "f") == 0 && view.itemsize == 4) dtype = DType::Float32;
    else if (std::strcmp(format, "d") == 0 && view.itemsize == 8) dtype = DType::Float64;
    else
        py::raise(PyExc_TypeError,
                  "%s has the element format '%s'; the codecs take float32 and float64 arrays in native byte "
                  "order (numpy: .astype(numpy.float32))",
                  what, view.format ? view.format : "B");
    if (!PyBuffer_IsContiguous(&view, 'C'))
        py::raise(PyExc_ValueError, "%s is not C-contiguous; pass numpy.ascontiguousarray() of it", what);
    // Counts elements over the whole buffer, whatever its shape: a C-contiguous (3, 4) float32
    // array has len 48 and itemsize 4, so 12 elements.
    return {dtype, static_cast<std::uint64_t>(view.len / view.itemsize)};
}

void require_buffer(PyObject* obj, const char* what, const char* expected) {
    // Tested before a py::Buffer is made, so the error names the argument and its Python type.
    if (!PyObject_CheckBuffer(obj))
        py::raise(PyExc_TypeError, "%s is a %s; give %s", what, Py_TYPE(obj)->tp_name, expected);
}

std::span<const std::uint8_t> bytes_of(const py::Buffer& buffer) {
    return {static_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(buffer.size())};
}

Ref new_array(const Call& c, DType dtype, std::uint64_t count) {
    // numpy.empty(count, dtype=...) through the closure, which is the numpy module; the array is
    // 1-D. Its contents start undefined and are fully overwritten by decode() or state_dict()'s
    // memcpy.
    return py::call(py::getattr(c.closure(), "empty"), {Ref::steal(PyLong_FromUnsignedLongLong(count)).get()},
                    {{"dtype", py::str(dtype_name(dtype)).get()}});
}

// ---- the codec methods ----------------------------------------------------------------------

Ref codec_encode(Call& c) {
    HolderPtr holder = holder_of(c[0]);
    const codecs::Codec& codec = holder->codec;
    require_buffer(c[1], "update", "a numpy float32 or float64 array");
    // RECORDS_RO requests the format and strides as well, so float_layout() can check the dtype
    // and contiguity; the update is read in place.
    py::Buffer update(c[1], PyBUF_RECORDS_RO);
    const auto [dtype, count] = float_layout(update, "update");
    // Computed up front, while the GIL is still held, for the messages below.
    const std::string name = codec.repr();
    // Codecs that draw nothing ignore the seed, so None stands for 0. A drawing codec refuses None
    // rather than choosing a seed for the caller.
    std::uint64_t seed = 0;
    if (c[2] != Py_None) seed = u64_argument(c[2], "seed");
    else if (codec.draws())
        py::raise(PyExc_TypeError,
                  "%s.encode() needs seed=: an int from 0 to 2**64 - 1 that differs for every update (derive it "
                  "from the round, the participant and the array); a resumed run that passes the same seeds "
                  "encodes the same bytes",
                  name.c_str());
    // Index 0 is only a placeholder for codecs without residuals; those never read it.
    std::uint64_t index = 0;
    if (c[3] != Py_None) index = u64_argument(c[3], "index");
    else if (codec.keeps_residual())
        py::raise(PyExc_TypeError,
                  "%s.encode() needs index=: which of the model's arrays this update is (0, 1, ...), so that "
                  "each array keeps its own error-feedback residual",
                  name.c_str());
    // encoded_size() throws Error for an unsupported dtype or a size beyond 64 bits; checked()
    // turns that into a Python exception before any bytes object is made.
    const std::uint64_t size = checked([&] { return codec.encoded_size(dtype, count); });
    // A bytes object with no initial contents. It is filled in place by encode() before it is
    // returned, so no Python code ever sees it unfilled.
    Ref out = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    const std::span<std::uint8_t> encoded(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(out.get())), size);
    const ConstArray in{dtype, update.data(), count};
    // Without residuals the const codec is only read, so concurrent encodes need no lock.
    if (!codec.keeps_residual()) {
        without_gil([&] { codec.encode(in, seed, nullptr, encoded); });
        return out;
    }
    // The lookup and the encode run under one lock, so two threads encoding the same index take
    // turns on its residual.
    locked(*holder, [&] {
        auto found = holder->residuals.find(index);
        if (found == holder->residuals.end()) {
            // Kept only when the encoding succeeds: a refused update leaves no state behind.
            Residual fresh = Residual::zeros(dtype, count);
            const MutableArray residual = fresh.view();
            codec.encode(in, seed, &residual, encoded);
            holder->residuals.emplace(index, std::move(fresh));
            return;
        }
        Residual& kept = found->second;
        // A loaded or earlier residual must match the update: for example, a residual of 1000
        // float32 values and an update of 1200 values, or of float64 values, is refused before
        // encode() runs.
        if (kept.dtype != dtype || kept.count() != count)
            throw Error("TopK keeps a residual of " + std::to_string(kept.count()) + " " + dtype_name(kept.dtype) +
                        " values for index " + std::to_string(index) + ", but this update has " +
                        std::to_string(count) + " " + dtype_name(dtype) +
                        " values: give each array of the model its own index, or reset() the residuals");
        const MutableArray residual = kept.view();
        // encode() updates the stored residual in place: it adds it to the update and leaves the
        // unsent part in it.
        codec.encode(in, seed, &residual, encoded);
    });
    return out;
}

Ref codec_decode(Call& c) {
    HolderPtr holder = holder_of(c[0]);
    require_buffer(c[1], "encoded", "the bytes that encode() returned");
    // SIMPLE asks only for contiguous bytes, so bytes, bytearray and memoryview all pass. The
    // buffer stays held until return, which keeps Checked's span valid.
    py::Buffer encoded(c[1], PyBUF_SIMPLE);
    codecs::Checked update{};
    // check() runs without the GIL, since for Float16 and BFloat16 it reads the whole payload.
    without_gil([&] { update = holder->codec.check(bytes_of(encoded)); });
    // The array is made only once the buffer has passed check(), because making it calls into
    // numpy, which needs the GIL.
    Ref array = new_array(c, update.dtype, update.count);
    py::Buffer out(array.get(), PyBUF_WRITABLE);
    // Decodes the whole update, from element 0, into the new array.
    without_gil([&] { holder->codec.decode(update, {update.dtype, out.data(), update.count}); });
    return array;
}

Ref codec_decode_add(Call& c) {
    HolderPtr holder = holder_of(c[0]);
    require_buffer(c[1], "encoded", "the bytes that encode() returned");
    const double weight = float_argument(c[2], "weight");
    // A NaN or infinite weight would spread through every sum, so it is refused before anything is
    // read.
    if (!std::isfinite(weight)) py::raise(PyExc_ValueError, "weight must be a finite number, got %R", c[2]);
    require_buffer(c[3], "out", "a writable numpy float32 or float64 array");
    py::Buffer encoded(c[1], PyBUF_SIMPLE);
    std::unique_ptr<py::Buffer> target;
    try {
        // RECORDS asks for a writable buffer with format and strides. A read-only array fails here
        // with BufferError or ValueError, depending on the exporter; any other error is rethrown
        // as it was.
        target = std::make_unique<py::Buffer>(c[3], PyBUF_RECORDS);
    } catch (const py::Error&) {
        if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError)) throw;
        PyErr_Clear();
        py::raise(PyExc_ValueError, "out is read-only; decode_add() adds into it in place: give a writable array");
    }
    // out may have any shape; only its dtype, contiguity and total element count matter.
    const auto [dtype, count] = float_layout(*target, "out");
    without_gil([&] {
        // check() and the count comparison both run before decode_add(), so refused bytes or a
        // mis-sized out leave out untouched. A dtype mismatch is left to decode_add(), which also
        // throws before it writes anything.
        const codecs::Checked update = holder->codec.check(bytes_of(encoded));
        if (update.count != count)
            throw Error("out has " + std::to_string(count) + " elements and the update " +
                        std::to_string(update.count) + ": decode_add() adds a whole update into an array of its size");
        holder->codec.decode_add(update, weight, {dtype, target->data(), count});
    });
    return py::none();
}

Ref codec_encoded_size(Call& c) {
    HolderPtr holder = holder_of(c[0]);
    const std::uint64_t n = u64_argument(c[1], "n");
    // numpy.dtype(arg) accepts "float32", numpy.float64, a dtype object and the like, and the
    // result is matched by its name.
    Ref dtype = py::call(py::getattr(c.closure(), "dtype"), {c[2]});
    Ref name = py::getattr(dtype.get(), "name");
    const char* text = PyUnicode_AsUTF8(name.get());
    // PyUnicode_AsUTF8 returns null with an exception set; py::Error carries that exception out.
    if (!text) throw py::Error();
    DType kind;
    if (std::strcmp(text, "float32") == 0) kind = DType::Float32;
    else if (std::strcmp(text, "float64") == 0) kind = DType::Float64;
    else py::raise(PyExc_TypeError, "dtype must be float32 or float64, got %s", text);
    return Ref::steal(PyLong_FromUnsignedLongLong(checked([&] { return holder->codec.encoded_size(kind, n); })));
}

Ref codec_repr(Call& c) {
    // An object whose __init__ did not run, or failed, still prints as a placeholder instead of
    // raising.
    if (!PyObject_HasAttrString(c[0], "_codec"))
        return Ref::steal(PyUnicode_FromFormat("<%s object, not set up>", Py_TYPE(c[0])->tp_name));
    return py::str(holder_of(c[0])->codec.repr());
}

Ref codec_setting(Call& c) {
    // The closure is the property's name, set by property_of(). Every name not matched below is
    // read as error_feedback.
    const std::string name = PyUnicode_AsUTF8(c.closure());
    const codecs::Codec& codec = holder_of(c[0])->codec;
    // Settings a codec does not use read as 0 or False, the defaults of the Codec members.
    if (name == "block") return py::integer(static_cast<long long>(codec.block()));
    if (name == "stochastic") return py::boolean(codec.stochastic());
    if (name == "levels") return py::integer(static_cast<long long>(codec.levels()));
    if (name == "bucket") return py::integer(static_cast<long long>(codec.bucket()));
    if (name == "ratio") return Ref::steal(PyFloat_FromDouble(codec.ratio()));
    return py::boolean(codec.error_feedback());
}

// ---- constructors ---------------------------------------------------------------------------

Ref float16_init(Call& c) {
    set_codec(c[0], codecs::Codec::float16());
    return py::none();
}

Ref bfloat16_init(Call& c) {
    set_codec(c[0], codecs::Codec::bfloat16());
    return py::none();
}

Ref int8_block_init(Call& c) {
    // Arguments are converted first, so a non-int raises TypeError here. The range checks happen
    // inside the factory, under checked().
    const std::int64_t block = int_argument(c[1], "block");
    const bool stochastic = py::truthy(c[2]);
    // The factory runs before set_codec(), so a refused setting leaves self without a new
    // `_codec`.
    set_codec(c[0], checked([&] { return codecs::Codec::int8_block(block, stochastic); }));
    return py::none();
}

Ref qsgd_init(Call& c) {
    const std::int64_t levels = int_argument(c[1], "levels"), bucket = int_argument(c[2], "bucket");
    set_codec(c[0], checked([&] { return codecs::Codec::qsgd(levels, bucket); }));
    return py::none();
}

Ref top_k_init(Call& c) {
    const double ratio = float_argument(c[1], "ratio");
    const bool error_feedback = py::truthy(c[2]);
    set_codec(c[0], checked([&] { return codecs::Codec::top_k(ratio, error_feedback); }));
    return py::none();
}

// ---- TopK's residuals -----------------------------------------------------------------------

Ref top_k_state_dict(Call& c) {
    HolderPtr holder = holder_of(c[0]);
    // The arrays are made with the GIL and without the lock, then filled with the lock and
    // without the GIL; should an encode() add a residual in between, this starts over.
    using Layout = std::vector<std::tuple<std::uint64_t, DType, std::uint64_t>>;
    // Reads `residuals`, so it is only called under the lock.
    auto layout_now = [&] {
        Layout layout;
        for (const auto& [index, residual] : holder->residuals) layout.emplace_back(index, residual.dtype, residual.count());
        return layout;
    };
    // The loop repeats only when the set of residuals, or their dtypes or sizes, changed between
    // the two locked sections.
    while (true) {
        Layout layout;
        locked(*holder, [&] { layout = layout_now(); });
        // Python objects can only be made with the GIL, and nothing Python runs under the lock, so
        // the arrays are built between the two locked sections.
        Ref state = py::new_dict();
        // A deque keeps each Buffer where it was built as more are added, and each one holds its
        // array writable until the copy is done.
        std::deque<py::Buffer> buffers;
        for (const auto& [index, dtype, count] : layout) {
            Ref array = new_array(c, dtype, count);
            buffers.emplace_back(array.get(), PyBUF_WRITABLE);
            py::set_item(state.get(), py::str(kResidualKey + std::to_string(index)).get(), array.get());
        }
        bool unchanged = false;
        locked(*holder, [&] {
            // With the same layout, map order matches the order of `buffers`, so each memcpy lands
            // in the array made for that index and size.
            if (layout_now() != layout) return;
            auto buffer = buffers.begin();
            // The values are copied under the lock, so each array is the residual as it stood at
            // one moment, not half of one encode.
            for (auto& [index, residual] : holder->residuals) std::memcpy((buffer++)->data(), residual.data(), residual.bytes());
            unchanged = true;
        });
        if (unchanged) return state;
    }
}

std::uint64_t residual_index(PyObject* key) {
    // Non-string keys are refused without being converted.
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (!text) py::raise(PyExc_TypeError, "state keys are strings such as 'residual.0', got %R", key);
    const std::size_t prefix = std::strlen(kResidualKey);
    // A key without the prefix leaves the digits empty, and the test below refuses it.
    const std::string_view digits = std::strncmp(text, kResidualKey, prefix) == 0 ? std::string_view(text + prefix) : "";
    std::uint64_t index = 0;
    // from_chars parses only decimal digits: "+1", " 1" and an index beyond 2**64 - 1 fail, and so
    // does trailing text, as in "residual.1x". Leading zeros pass, so "residual.007" gives 7.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        py::raise(PyExc_ValueError, "state key %R is not 'residual.INDEX' (such as 'residual.0'), as state_dict() gives",
                  key);
    return index;
}

Ref top_k_load_state_dict(Call& c) {
    HolderPtr holder = holder_of(c[0]);
    if (!PyDict_Check(c[1])) py::raise(PyExc_TypeError, "state must be a dict, as state_dict() gives");
    // A TopK without error feedback accepts only {}, the same as its state_dict() returns.
    if (!holder->codec.keeps_residual() && PyDict_GET_SIZE(c[1]) != 0)
        py::raise(PyExc_ValueError, "%s keeps no residuals; its state is {}", holder->codec.repr().c_str());
    // Built apart from the holder, so an entry that fails any check leaves the current residuals
    // as they were.
    std::map<std::uint64_t, Residual> residuals;
    PyObject *key, *value;
    Py_ssize_t position = 0;
    while (PyDict_Next(c[1], &position, &key, &value)) {
        const std::uint64_t index = residual_index(key);
        const std::string what = "state['" + std::string(kResidualKey) + std::to_string(index) + "']";
        require_buffer(value, what.c_str(), "a numpy float32 or float64 array, as state_dict() gives");
        // Read-only access is enough, and any shape is taken: the values are copied in C order
        // into a flat residual.
        py::Buffer buffer(value, PyBUF_RECORDS_RO);
        const auto [dtype, count] = float_layout(buffer, what.c_str());
        Residual residual = Residual::zeros(dtype, count);
        without_gil([&] {
            // The copy is owned, so later writes to the caller's array do not reach the codec.
            std::memcpy(residual.data(), buffer.data(), residual.bytes());
            const std::size_t bad = dtype == DType::Float32
                                        ? kernels::first_non_finite<float>(residual.f32)
                                        : kernels::first_non_finite<double>(residual.f64);
            if (bad != kernels::kNotFound)
                throw Error(what + " holds NaN or infinity at element " + std::to_string(bad) +
                            "; a residual is finite: load what state_dict() gave");
        });
        // emplace does not replace: if two keys name the same index ("residual.1" and
        // "residual.01"), the first one reached is kept.
        residuals.emplace(index, std::move(residual));
    }
    // Swap under the lock. The old residuals end up in the local map and are freed after the lock
    // is released.
    locked(*holder, [&] { holder->residuals.swap(residuals); });
    return py::none();
}

Ref top_k_reset(Call& c) {
    HolderPtr holder = holder_of(c[0]);
    std::map<std::uint64_t, Residual> dropped;
    // The swap empties the holder under the lock; the dropped residuals are freed outside it.
    locked(*holder, [&] { holder->residuals.swap(dropped); });
    return py::none();
}

// ---- the classes ----------------------------------------------------------------------------

Ref property_of(py::ModuleBuilder& m, const char* cls, const char* name, const char* doc) {
    const std::string qualname = std::string(cls) + "." + name;
    // The getter's qualname is "Class.name", and its closure carries the name that codec_setting()
    // switches on.
    Ref getter = m.function({.name = name, .params = {"self"}, .impl = codec_setting, .closure = py::str(name), .doc = doc},
                            qualname.c_str());
    // builtins.property(getter, doc=doc), with no setter, so each setting is read-only from
    // Python.
    return py::call(reinterpret_cast<PyObject*>(&PyProperty_Type), {getter.get()}, {{"doc", py::str(doc).get()}});
}

const char kCodecDoc[] =
    "Base class of the update codecs: how an update (the weights a participant trained minus\n"
    "the weights it started from) of float32 or float64 values travels.\n"
    "\n"
    "encode() turns one array into bytes that name the codec, the dtype, the element count\n"
    "and the settings; decode() and decode_add() check all of it, and every scale, norm and\n"
    "index inside, before they use any of it, and refuse with ValueError what this codec\n"
    "with these settings would not have written. Two ends must use the same settings.";

const char kEncodeDoc[] =
    "Encode one update and return the bytes.\n"
    "\n"
    "update: a numpy float32 or float64 array, any shape, C-contiguous (read in place).\n"
    "seed: an int from 0 to 2**64 - 1 that keys the random rounding of Int8Block(stochastic=True)\n"
    "and QSGD, which require it (the others ignore it): the same update and seed give the same\n"
    "bytes on every machine, so derive a seed per update (round, participant, array) and a\n"
    "resumed run encodes what it encoded before.\n"
    "index: which of the model's arrays this is (0, 1, ...); TopK with error feedback requires\n"
    "it and keeps one residual per index (the others ignore it).\n"
    "Raises ValueError for NaN or infinity in the update, or a value the codec cannot carry\n"
    "(Float16 beyond 65504, say); TopK's residual is then left as it was.";

const char kDecodeDoc[] =
    "The update as a new 1-D numpy array of its dtype. Raises ValueError, saying what is\n"
    "wrong, for bytes that this codec with these settings would not have written.";

const char kDecodeAddDoc[] =
    "out += weight * decode(encoded), in place, without a temporary array.\n"
    "\n"
    "out: a writable C-contiguous array (any shape) of the update's dtype and element count.\n"
    "Each element is computed in double and rounded once, so the result is bit for bit the\n"
    "same as adding weight * decode(encoded) in double and rounding. Raises ValueError, with\n"
    "out unchanged, for bytes that decode() refuses or an out that does not fit.";

const char kEncodedSizeDoc[] =
    "The length of the bytes that encode() returns for an array of n elements of dtype\n"
    "(float32 or float64).";

}  // namespace

// Returns a copy of the Codec without its Holder. Encoding through the copy therefore uses none of
// this object's TopK residuals.
codecs::Codec codec_of(PyObject* codec, const char* what) {
    if (!PyObject_HasAttrString(codec, "_codec"))
        py::raise(PyExc_TypeError, "%s must be a tandril.fed codec (Float16(), BFloat16(), Int8Block(), QSGD(), TopK()) "
                  "or None, got %R", what, codec);
    return holder_of(codec)->codec;
}

void define_codecs(py::ModuleBuilder& m) {
    // Imported once and passed as the closure to decode, encoded_size and state_dict, for
    // numpy.empty and numpy.dtype.
    Ref numpy = py::import("numpy");
    Ref none = py::none();
    // Every method shared by all the codecs lives on this base class; the subclasses add only
    // __init__, their settings and, for TopK, the residual methods.
    Ref base = m.make_class(
        "Codec",
        {{.name = "encode", .params = {"self", "update", "seed", "index"}, .impl = codec_encode,
          .defaults = py::defaults({none.get(), none.get()}), .doc = kEncodeDoc},
         {.name = "decode", .params = {"self", "encoded"}, .impl = codec_decode, .closure = numpy, .doc = kDecodeDoc},
         {.name = "decode_add", .params = {"self", "encoded", "weight", "out"}, .impl = codec_decode_add,
          .doc = kDecodeAddDoc},
         {.name = "encoded_size", .params = {"self", "n", "dtype"}, .impl = codec_encoded_size,
          .defaults = py::defaults({py::str("float32").get()}), .closure = numpy, .doc = kEncodedSizeDoc},
         {.name = "__repr__", .params = {"self"}, .impl = codec_repr}},
        {{"__doc__", py::str(kCodecDoc).get()}});

    // Float16 and BFloat16 take no settings, so their __init__ has self alone.
    m.make_class("Float16", {{.name = "__init__", .params = {"self"}, .impl = float16_init}},
                 {{"__doc__", py::str("IEEE half precision: each value rounded to float16 (to nearest, ties to even),\n"
                                      "2 bytes, half of float32. Exact for values that float16 holds; refuses\n"
                                      "values beyond +-65504.").get()}},
                 base.get());
    m.make_class("BFloat16", {{.name = "__init__", .params = {"self"}, .impl = bfloat16_init}},
                 {{"__doc__", py::str("bfloat16: each value rounded to float32's 8 exponent bits and 7 mantissa\n"
                                      "bits (to nearest, ties to even), 2 bytes, half of float32: float32's range\n"
                                      "at about 3 significant digits.").get()}},
                 base.get());
    // Defaults: block=256, stochastic=True.
    m.make_class(
        "Int8Block",
        {{.name = "__init__", .params = {"self", "block", "stochastic"}, .impl = int8_block_init,
          .defaults = py::defaults({py::integer(256).get(), Py_True})}},
        {{"__doc__", py::str("Blocks of `block` values (1 to 2**24), each sent as its minimum and its step\n"
                             "(two values of the update's dtype) and one byte q per value: the value decodes\n"
                             "as minimum + q * step, the step being (max - min) / 255. With stochastic=True\n"
                             "each value rounds to one of its two nearest steps at random, with the odds\n"
                             "that make the decoded value's expectation the value itself (unbiased), and\n"
                             "encode() needs a seed; else to the nearest step. float32 with block=256:\n"
                             "1 + 8/256 bytes per value, 3.88x smaller than float32.").get()},
         {"block", property_of(m, "Int8Block", "block", "The values that share a minimum and a step.").get()},
         {"stochastic", property_of(m, "Int8Block", "stochastic", "Whether values round at random (unbiased).").get()}},
        base.get());
    // Defaults: levels=16 and bucket=512, which gives 5 bits per value.
    m.make_class(
        "QSGD",
        {{.name = "__init__", .params = {"self", "levels", "bucket"}, .impl = qsgd_init,
          .defaults = py::defaults({py::integer(16).get(), py::integer(512).get()})}},
        {{"__doc__", py::str("QSGD (Alistarh et al. 2017): each bucket of `bucket` values (1 to 2**32) is\n"
                             "sent as its L2 norm and, per value, a sign and a level l from 0 to levels - 1:\n"
                             "the value decodes as sign * norm * l / (levels - 1), l being one of the two\n"
                             "levels nearest to |value| / norm * (levels - 1), drawn with the odds that make\n"
                             "the decoded value's expectation the value itself (unbiased). encode() needs a\n"
                             "seed. levels, a power of two from 2 to 128, sets the bits per value,\n"
                             "log2(levels) + 1: with levels=16 and bucket=512, 5 bits and a 32-bit norm per\n"
                             "512 values, 6.32x smaller than float32. The variance per bucket of b values is\n"
                             "at most min(b / s**2, sqrt(b) / s) * norm**2 (s = levels - 1): smaller buckets\n"
                             "cost more norms and add less noise.").get()},
         {"levels", property_of(m, "QSGD", "levels", "The magnitudes a value can take, zero included.").get()},
         {"bucket", property_of(m, "QSGD", "bucket", "The values that share one norm.").get()}},
        base.get());
    // Defaults: ratio=0.01 and error_feedback=True. Only TopK adds state_dict, load_state_dict and
    // reset, since only it keeps residuals.
    m.make_class(
        "TopK",
        {{.name = "__init__", .params = {"self", "ratio", "error_feedback"}, .impl = top_k_init,
          .defaults = py::defaults({Ref::steal(PyFloat_FromDouble(0.01)).get(), Py_True})},
         {.name = "state_dict", .params = {"self"}, .impl = top_k_state_dict, .closure = numpy,
          .doc = "The residuals, {'residual.INDEX': numpy array, ...}: copies, 1-D, one per array index\n"
                 "that encode() has seen ({} without error feedback). Plain arrays only: store them\n"
                 "with numpy.savez and load them without pickle."},
         {.name = "load_state_dict", .params = {"self", "state"}, .impl = top_k_load_state_dict,
          .doc = "Replace the residuals with those of a state_dict() (copied). The next encode() of an\n"
                 "index checks that its update has the residual's dtype and size."},
         {.name = "reset", .params = {"self"}, .impl = top_k_reset,
          .doc = "Drop every residual: the next update of each array is sent as if it were the first."}},
        {{"__doc__", py::str("The k = round(ratio * n) values of largest magnitude of n (at least one; ties\n"
                             "go to the lower index), sent as their indices (2 bytes each for arrays of up\n"
                             "to 65536 values, 4 up to 2**32, else 8) and their values in the update's own\n"
                             "dtype, so that ratio=1 is lossless; the others decode as zero. 0 < ratio <= 1.\n"
                             "ratio=0.01 on float32: 8 bytes per value sent, 50x smaller than float32 (66x for\n"
                             "arrays of up to 65536 values).\n"
                             "\n"
                             "With error_feedback=True (Stich et al. 2018), what is not sent is kept, not\n"
                             "lost: each array has a residual that is added to its next update before the\n"
                             "selection, so that what was sent plus the residual adds up to the updates.\n"
                             "The residuals live in this object, one per array index (encode(..., index=i));\n"
                             "state_dict() and load_state_dict() carry them across a restart.").get()},
         {"ratio", property_of(m, "TopK", "ratio", "The fraction of the values sent.").get()},
         {"error_feedback", property_of(m, "TopK", "error_feedback",
                                        "Whether what is not sent is kept for the next update.").get()}},
        base.get());
}

}  // namespace tandril::fed
