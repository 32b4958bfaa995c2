#include "connect/python_embedding.hpp"

#include <atomic>

#include "core/pyobj.hpp"

namespace tandril::connect {
namespace {

std::atomic<unsigned long> g_main_thread{0};

class PythonEmbedding final : public Embedding {
public:
    Buffer new_payload(std::uint64_t n, bool writable) override {
        // The frame limit keeps n within Py_ssize_t.
        const auto size = static_cast<Py_ssize_t>(n);
        PyObject* o = writable ? PyByteArray_FromStringAndSize(nullptr, size) : PyBytes_FromStringAndSize(nullptr, size);
        if (!o) {
            PyErr_Clear();
            return {};
        }
        return {o, writable ? PyByteArray_AS_STRING(o) : PyBytes_AS_STRING(o)};
    }
    void free_payload(void* handle) noexcept override { Py_DECREF(static_cast<PyObject*>(handle)); }
    // `lent` is a memoryview of bytes; its slice shares the memory.
    void* lent_payload(void* lent, std::uint64_t n) override {
        PyObject* o = PySequence_GetSlice(static_cast<PyObject*>(lent), 0, static_cast<Py_ssize_t>(n));
        if (!o) PyErr_Clear();
        return o;
    }

    void* unlock() noexcept override { return PyEval_SaveThread(); }
    void relock(void* token) override { PyEval_RestoreThread(static_cast<PyThreadState*>(token)); }
    bool holds_lock() const noexcept override { return PyGILState_Check(); }
    bool finalizing() const noexcept override { return py::interpreter_finalizing(); }

    bool is_main_thread() const noexcept override {
        return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed);
    }
    bool signal_raised() override { return PyErr_CheckSignals() < 0; }

    void report(const std::string& line) override { PySys_FormatStderr("%s\n", line.c_str()); }
};

}  // namespace

Embedding& python_embedding() {
    static PythonEmbedding embedding;
    return embedding;
}

void set_main_thread(unsigned long ident) noexcept { g_main_thread.store(ident, std::memory_order_relaxed); }

}  // namespace tandril::connect
