// Owning references to Python objects and the few call helpers every module uses.
//
// Convention: a C-API failure sets the Python error indicator and throws py::Error;
// the function wrapper (function.cpp) turns that back into a NULL return, so the
// interpreter sees the original exception unchanged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <string>
#include <utility>

namespace tandril::py {

// A Python exception is set; unwinding carries it to the interpreter.
struct Error : std::exception {
    const char* what() const noexcept override { return "Python error set"; }
};

// Sets a Python exception and throws.
[[noreturn]] void raise(PyObject* type, const char* format, ...);
[[noreturn]] inline void throw_if_set() { throw Error(); }

// An owned reference. A daemon thread that the interpreter ends at exit is unwound from
// where it would have taken the GIL back, so without the GIL; a Ref destroyed during that
// unwind leaves its object to the end of the process rather than touch it unlocked.
class Ref {
public:
    Ref() noexcept = default;
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() {
        if (ptr_ && PyGILState_Check()) Py_DECREF(ptr_);
    }

    // Takes over a new reference; throws when the call that made it failed.
    static Ref steal(PyObject* p) {
        if (!p) throw Error();
        return Ref(p);
    }
    // Takes over a reference that may legitimately be NULL.
    static Ref steal_or_null(PyObject* p) noexcept { return Ref(p); }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}
    PyObject* ptr_ = nullptr;
};

// Keyword argument for call(): the value is borrowed for the duration of the call.
struct Kw {
    const char* name;
    PyObject* value;
};

Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {},
         std::initializer_list<Kw> kwargs = {});
inline Ref call(const Ref& callable, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Kw> kwargs = {}) {
    return call(callable.get(), args, kwargs);
}
// Calls with a tuple of positional arguments and an optional dict of keyword ones.
Ref call_tuple(PyObject* callable, PyObject* args, PyObject* kwargs);

Ref getattr(PyObject* obj, const char* name);
void setattr(PyObject* obj, const char* name, PyObject* value);
// obj.name(*args, **kwargs)
Ref call_method(PyObject* obj, const char* name, std::initializer_list<PyObject*> args = {},
                std::initializer_list<Kw> kwargs = {});

Ref str(const char* text);
Ref str(const std::string& text);
Ref integer(long long value);
Ref none();
Ref boolean(bool value);
Ref new_list();
Ref new_dict();
Ref new_tuple(std::initializer_list<PyObject*> items);
Ref import(const char* module);
// from module import name
Ref import_from(const char* module, const char* name);

Ref get_item(PyObject* container, PyObject* key);
void set_item(PyObject* container, PyObject* key, PyObject* value);
void append(PyObject* list, PyObject* item);
Py_ssize_t length(PyObject* obj);

bool truthy(PyObject* obj);
bool equal(PyObject* left, PyObject* right);

Ref add(PyObject* left, PyObject* right);
Ref multiply(PyObject* left, PyObject* right);
Ref true_divide(PyObject* left, PyObject* right);
Ref inplace_add(PyObject* left, PyObject* right);

Ref format(PyObject* value, const char* format_spec = "");

// Calls `f(item)` for every item of `iterable`, with a new reference.
template <typename F>
void for_each(PyObject* iterable, F&& f) {
    Ref it = Ref::steal(PyObject_GetIter(iterable));
    while (true) {
        Ref item = Ref::steal_or_null(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) throw Error();
            return;
        }
        f(item);
    }
}

// Releases the GIL for its lifetime and lends it back for short calls.
//
// The destructor may not be noexcept: when the interpreter shuts down while a daemon
// thread waits for the GIL, taking it ends the thread with a forced unwind that must
// travel through this frame. It never takes the GIL twice.
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;
    ~GilRelease() noexcept(false) {
        if (state_) PyEval_RestoreThread(state_);
    }

    // Runs f() with the GIL held, then releases it again.
    template <typename F>
    auto with_gil(F&& f) {
        PyEval_RestoreThread(std::exchange(state_, nullptr));
        struct Again {
            GilRelease& g;
            // f() may lose the GIL to a forced unwind; there is nothing to release then.
            ~Again() {
                if (PyGILState_Check()) g.state_ = PyEval_SaveThread();
            }
        } again{*this};
        return f();
    }

    // True when a signal handler raised; the exception is then set for this thread.
    bool signalled() {
        return with_gil([] { return PyErr_CheckSignals() < 0; });
    }

private:
    PyThreadState* state_;
};

}  // namespace tandril::py

// Version shims: nothing newer than 3.9 is used without one of these.
#if PY_VERSION_HEX < 0x030A0000
static inline PyObject* Py_NewRef(PyObject* o) {
    Py_INCREF(o);
    return o;
}
static inline int PyModule_AddObjectRef(PyObject* m, const char* name, PyObject* value) {
    Py_INCREF(value);
    int rc = PyModule_AddObject(m, name, value);
    if (rc < 0) Py_DECREF(value);
    return rc;
}
#endif

namespace tandril::py {
inline bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}
}  // namespace tandril::py
