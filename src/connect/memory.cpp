#include "connect/memory.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#endif

namespace tandril::connect {
namespace {

std::atomic<std::uint64_t> g_limit{0};

#if defined(__GLIBC__)

// glibc's starting mmap and trim thresholds (DEFAULT_MMAP_THRESHOLD_MIN, DEFAULT_TRIM_THRESHOLD).
constexpr int kGlibcThreshold = 128 * 1024;
// How often the warden looks at malloc's free memory. Each look is one mallinfo2(), a walk
// over every free chunk with its arena locked: about 160 us in a process that has done a
// few rounds (7600 free chunks), during which its other threads wait to allocate.
constexpr auto kCheckInterval = std::chrono::seconds(1);

// What malloc's statistics say of the heap; unchanged between two looks means that nothing
// was allocated or freed in between.
struct HeapState {
    std::size_t arena = 0, ordblks = 0, hblkhd = 0, uordblks = 0, fordblks = 0;
    bool operator==(const HeapState&) const = default;
};

HeapState heap_state() {
#if __GLIBC_PREREQ(2, 33)
    struct mallinfo2 m = mallinfo2();
#else
    // Its counts are ints: beyond 2 GiB they wrap, and a negative one errs towards a trim.
    struct mallinfo m = mallinfo();
#endif
    return {static_cast<std::size_t>(m.arena), static_cast<std::size_t>(m.ordblks),
            static_cast<std::size_t>(m.hblkhd), static_cast<std::size_t>(m.uordblks),
            static_cast<std::size_t>(m.fordblks)};
}

// Gives back everything free when malloc holds more than `limit` bytes free. malloc_trim
// cannot give back only the excess; and the free memory it counts includes what an earlier
// trim gave back already, so a heap that did not change since is left alone.
void enforce(std::uint64_t limit, HeapState& after_last_trim) {
    HeapState now = heap_state();
    if (now.fordblks <= limit || now == after_last_trim) return;
    malloc_trim(0);
    after_last_trim = heap_state();
}

std::atomic<bool> g_warden_running{false};

void warden() {
    HeapState after_last_trim;
    while (true) {
        std::this_thread::sleep_for(kCheckInterval);
        std::uint64_t limit = g_limit.load(std::memory_order_relaxed);
        if (limit != 0) {
            enforce(limit, after_last_trim);
            continue;
        }
        // Off: this thread ends, unless the setting came back on before it could say so.
        g_warden_running.store(false);
        if (g_limit.load() == 0 || g_warden_running.exchange(true)) return;
    }
}

void start_warden() noexcept {
    if (g_warden_running.exchange(true)) return;
    try {
        std::thread(warden).detach();
    } catch (...) {
        // No thread: the thresholds still bound the top of the heap; nothing else to do.
        g_warden_running.store(false);
    }
}

// A forked child has no warden thread, but the tuning that it inherits needs one.
void after_fork_in_child() {
    g_warden_running.store(false);
    if (g_limit.load() != 0) start_warden();
}

#endif

}  // namespace

bool keep_freed_memory(std::uint64_t limit) noexcept {
#if defined(__GLIBC__)
    static std::once_flag fork_handler;
    limit = std::min<std::uint64_t>(limit, INT_MAX);
    if (limit == 0) {
        if (g_limit.exchange(0) != 0) {
            mallopt(M_MMAP_THRESHOLD, kGlibcThreshold);
            mallopt(M_TRIM_THRESHOLD, kGlibcThreshold);
            malloc_trim(0);
        }
        return true;
    }
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(limit));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(limit));
    g_limit.store(limit);
    std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, after_fork_in_child); });
    HeapState never_trimmed;
    enforce(limit, never_trimmed);
    start_warden();
    return true;
#else
    (void)limit;
    return false;
#endif
}

std::uint64_t kept_memory_limit() noexcept { return g_limit.load(std::memory_order_relaxed); }

void release_free_memory() noexcept {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace tandril::connect
