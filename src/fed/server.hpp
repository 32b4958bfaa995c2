// The coordinator of tandril.fed: Server.
#pragma once

#include "core/module.hpp"

namespace tandril::fed::server {
// Binds Server.
void define(py::ModuleBuilder& m);
}  // namespace tandril::fed::server
