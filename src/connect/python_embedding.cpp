#include "connect/python_embedding.hpp"

#include <sys/mman.h>

#include <atomic>
#include <cstdint>

#include "core/pyobj.hpp"

namespace tandril::connect {
namespace {

std::atomic<unsigned long> g_main_thread{0};

// A large payload is written once, right after it is allocated, into memory that the C
// library usually maps afresh for it. Faulting it in 4 KiB at a time costs more than the
// copy; with transparent huge pages allowed for it, a 256 MiB payload arrives about twice
// as fast here (the advice touches only the payload's own pages, and is a no-op where the
// kernel uses huge pages everywhere or nowhere).
constexpr std::uint64_t kHugePayload = std::uint64_t{4} << 20;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

void advise_huge_pages(char* data, std::uint64_t n) noexcept {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (begin + n) & ~(kHugePage - 1);
    if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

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
        char* data = writable ? PyByteArray_AS_STRING(o) : PyBytes_AS_STRING(o);
        if (n >= kHugePayload) advise_huge_pages(data, n);
        return {o, data};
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
