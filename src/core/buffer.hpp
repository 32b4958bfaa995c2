// A held buffer of another object (the buffer protocol): its memory stays valid, and its
// exporter unresizable, for as long as this lives.
#pragma once

#include "core/pyobj.hpp"

namespace tandril::py {

class Buffer {
public:
    // `flags` as for PyObject_GetBuffer, e.g. PyBUF_RECORDS_RO or PyBUF_WRITABLE.
    Buffer(PyObject* obj, int flags) {
        if (PyObject_GetBuffer(obj, &view_, flags) < 0) throw Error();
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    // Without the GIL this frame is being unwound at interpreter exit; leave the buffer be.
    ~Buffer() {
        if (PyGILState_Check()) PyBuffer_Release(&view_);
    }

    const Py_buffer& view() const { return view_; }
    void* data() const { return view_.buf; }
    Py_ssize_t size() const { return view_.len; }

private:
    Py_buffer view_;
};

}  // namespace tandril::py
