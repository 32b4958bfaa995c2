// The one place that picks CPU variants for the engine's hot loops: a function marked
// TANDRIL_FED_SIMD is compiled for AVX2 and for the baseline, and the loader picks one for
// this CPU. Sanitizer builds keep one variant, and so does clang, which cannot clone
// templates.
#pragma once

#if defined(__x86_64__) && defined(__linux__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TANDRIL_FED_SIMD __attribute__((target_clones("avx2", "default")))
#else
#define TANDRIL_FED_SIMD
#endif
