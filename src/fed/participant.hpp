// The participant's side of the engine: serve() over a connection, and the same answers to
// a simulation's requests in this process.
#pragma once

#include <memory>
#include <string>

#include "core/module.hpp"

namespace tandril::fed::participant {

using py::Ref;

// Binds serve() and scaffold_correction().
void define(py::ModuleBuilder& m);

struct Participant;

// Answers requests as serve() does for `task` under `name`, keeping the participant's state
// (SCAFFOLD's control variate) from request to request.
class Responder {
public:
    Responder(PyObject* task, std::string name);
    Responder(Responder&&) noexcept;
    ~Responder();

    // The reply to the request in `data` (a bytearray of the participant's own), as the
    // bytes that would travel; what the task raises becomes an error reply, as in serve().
    Ref answer(PyObject* data);

private:
    std::unique_ptr<Participant> participant_;
};

}  // namespace tandril::fed::participant
