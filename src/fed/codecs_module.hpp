// tandril.fed's update codecs as Python classes over fed/codecs.hpp.
#pragma once

#include "core/module.hpp"
#include "fed/codecs.hpp"

namespace tandril::fed {

// Defines Codec, Float16, BFloat16, Int8Block, QSGD and TopK in the module being built.
void define_codecs(py::ModuleBuilder& m);

// The settings of a codec object (Float16(), TopK(...), ...); TypeError naming `what` for
// any other object.
codecs::Codec codec_of(PyObject* codec, const char* what);

}  // namespace tandril::fed
