// The coordinator (Server) and the participant loop (serve) of tandril.fed.
#pragma once

#include "core/module.hpp"

namespace tandril::fed::server {
// Binds Server.
void define(py::ModuleBuilder& m);
}  // namespace tandril::fed::server

namespace tandril::fed::participant {
// Binds serve() and scaffold_correction().
void define(py::ModuleBuilder& m);
}  // namespace tandril::fed::participant
