// Python exceptions on their way through C++: taking out the one that is set, handling
// one as an `except` block does, and turning a C++ failure into a set exception for the
// interpreter.
#pragma once

#include <exception>
#include <new>
#include <type_traits>

#include "core/pyobj.hpp"

namespace tandril::py {

// The exception that is set, taken out of the error indicator.
class Pending {
public:
    Pending();
    // The exception's sole argument (the key of a KeyError), borrowed; NULL unless it has
    // exactly one.
    PyObject* single_key() const;
    // Sets it again, as it was taken.
    void restore();
    // The normalised exception object, with its traceback.
    Ref exception();

private:
#if PY_VERSION_HEX >= 0x030C0000
    Ref exc_;
#else
    Ref type_, value_, tb_;
#endif
};

// The exception that is set, normalised, with its traceback; the indicator is cleared.
inline Ref take_exception() { return Pending().exception(); }

// While alive, makes `handled` the exception being handled, as inside an `except` block:
// sys.exc_info() sees it and whatever is raised meanwhile gets it as `__context__`.
class Handling {
public:
    explicit Handling(PyObject* handled);
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling();

private:
    PyObject* saved_type_ = nullptr;
    PyObject* saved_value_ = nullptr;
    PyObject* saved_tb_ = nullptr;
};

// Returns f()'s result. A C++ failure instead sets the matching Python exception (a
// py::Error has set it already) and returns `failure`, the value by which the caller tells
// the interpreter that an exception is set. The forced unwind that ends a daemon thread at
// interpreter exit matches none of these handlers and passes through; catching it by name
// to rethrow would bind a reference to an object that it does not have.
template <typename F, typename R = std::invoke_result_t<F&>>
R translate_errors(F&& f, std::type_identity_t<R> failure) {
    try {
        return f();
    } catch (const Error&) {
        return failure;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return failure;
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
        return failure;
    }
}

}  // namespace tandril::py
