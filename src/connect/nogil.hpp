// The GIL released around the channel's blocking calls, and lent back for short ones.
#pragma once

#include <utility>

#include "core/pyobj.hpp"

namespace tandril::connect {

// Releases the GIL for its lifetime and lends it back for short calls. When the interpreter
// exits while a daemon thread waits for the GIL, taking it ends the thread with a forced
// unwind; the destructor therefore may not be noexcept, and it never takes the GIL twice.
class NoGil {
public:
    NoGil() noexcept : ts_(PyEval_SaveThread()) {}
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;
    ~NoGil() noexcept(false) {
        if (ts_) PyEval_RestoreThread(ts_);
    }

    template <typename F>
    auto with_gil(F&& f) {
        PyEval_RestoreThread(std::exchange(ts_, nullptr));
        struct Again {
            NoGil& g;
            ~Again() { g.ts_ = PyEval_SaveThread(); }
        } again{*this};
        return f();
    }

    // True when a signal handler raised; the exception is then set for this thread.
    bool signalled() {
        return with_gil([] { return PyErr_CheckSignals() < 0; });
    }

private:
    PyThreadState* ts_;
};

}  // namespace tandril::connect
