// The bindings of tandril.fed's differential privacy, defined into the module by its exec.
#pragma once

#include "core/module.hpp"

namespace tandril::fed {

// Binds CentralDP, FixedClip, AdaptiveClip, clip_update() and the accountant's names from
// tandril._accounting.
void define_privacy(py::ModuleBuilder& m);

}  // namespace tandril::fed
