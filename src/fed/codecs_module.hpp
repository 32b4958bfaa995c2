// tandril.fed's update codecs as Python classes over fed/codecs.hpp.
#pragma once

#include "core/module.hpp"

namespace tandril::fed {

// Defines Codec, Float16, BFloat16, Int8Block, QSGD and TopK in the module being built.
void define_codecs(py::ModuleBuilder& m);

}  // namespace tandril::fed
