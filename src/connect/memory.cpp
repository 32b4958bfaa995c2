#include "connect/memory.hpp"

#include <algorithm>
#include <atomic>
#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tandril::connect {
namespace {

std::atomic<std::uint64_t> g_limit{0};

}  // namespace

bool keep_freed_memory(std::uint64_t limit) noexcept {
#if defined(__GLIBC__)
    if (limit == 0) {
        // glibc's defaults: large blocks mapped on their own, 128 KiB trimmed, an arena per
        // thread as needed.
        mallopt(M_MMAP_MAX, 65536);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        mallopt(M_ARENA_MAX, 0);
    } else {
        // One arena: with an arena per thread, a block freed by the thread that received it
        // and allocated again by another comes from fresh pages after all.
        limit = std::min<std::uint64_t>(limit, INT_MAX);
        mallopt(M_MMAP_MAX, 0);
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(limit));
        mallopt(M_ARENA_MAX, 1);
    }
    g_limit.store(limit, std::memory_order_relaxed);
    return true;
#else
    (void)limit;
    return false;
#endif
}

std::uint64_t kept_memory_limit() noexcept { return g_limit.load(std::memory_order_relaxed); }

}  // namespace tandril::connect
