#include "connect/python_embedding.hpp"

#include <atomic>
#include <cstring>

#include "core/pyobj.hpp"

namespace tandril::connect {
namespace {

std::atomic<unsigned long> g_main_thread{0};

py::Ref bytes(const std::string& s) {
    return py::Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

class PythonEmbedding final : public Embedding {
public:
    Buffer new_payload(std::uint64_t n) override {
        // The frame limit keeps n within Py_ssize_t.
        PyObject* o = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        if (!o) {
            PyErr_Clear();
            return {};
        }
        return {o, PyBytes_AS_STRING(o)};
    }
    void free_payload(void* handle) noexcept override { Py_DECREF(static_cast<PyObject*>(handle)); }

    void* unlock() noexcept override { return PyEval_SaveThread(); }
    void relock(void* token) override { PyEval_RestoreThread(static_cast<PyThreadState*>(token)); }
    bool holds_lock() const noexcept override { return PyGILState_Check(); }
    bool finalizing() const noexcept override { return py::interpreter_finalizing(); }

    bool is_main_thread() const noexcept override {
        return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed);
    }
    bool signal_raised() override { return PyErr_CheckSignals() < 0; }

    void random_bytes(std::uint8_t* out, std::size_t n) override {
        py::Ref token = py::call(py::import_from("secrets", "token_bytes"),
                                 {py::integer(static_cast<long long>(n)).get()});
        if (!PyBytes_Check(token.get()) || static_cast<std::size_t>(PyBytes_GET_SIZE(token.get())) != n) {
            py::raise(PyExc_RuntimeError, "secrets.token_bytes() did not return %zu bytes", n);
        }
        std::memcpy(out, PyBytes_AS_STRING(token.get()), n);
    }
    std::string hmac_sha256(const std::string& key, const std::string& message) override {
        py::Ref digest = py::call(py::import_from("hmac", "digest"),
                                  {bytes(key).get(), bytes(message).get(), py::str("sha256").get()});
        if (!PyBytes_Check(digest.get())) py::raise(PyExc_RuntimeError, "hmac.digest() did not return bytes");
        return std::string(PyBytes_AS_STRING(digest.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(digest.get())));
    }
    bool equal_in_constant_time(const std::string& a, const std::string& b) override {
        py::Ref same = py::call(py::import_from("hmac", "compare_digest"), {bytes(a).get(), bytes(b).get()});
        return py::truthy(same.get());
    }

    void report(const std::string& line) override { PySys_FormatStderr("%s\n", line.c_str()); }
};

}  // namespace

Embedding& python_embedding() {
    static PythonEmbedding embedding;
    return embedding;
}

void set_main_thread(unsigned long ident) noexcept { g_main_thread.store(ident, std::memory_order_relaxed); }

}  // namespace tandril::connect
