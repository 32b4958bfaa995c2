// The channel embedded in the interpreter: payloads are bytes objects, the lock is the GIL,
// and signals are the interpreter's.
#pragma once

#include "connect/embedding.hpp"

namespace tandril::connect {

// The one embedding of this process; its main thread is set when the module loads.
Embedding& python_embedding();
void set_main_thread(unsigned long ident) noexcept;

}  // namespace tandril::connect
