// Reuse of freed large blocks, for the whole process.
//
// Every round makes buffers of tens to hundreds of MB (encoded requests, received payloads,
// decoded arrays, the arithmetic's results). The C library maps each of them fresh and
// unmaps it when freed, so every round pays first-touch page faults again, which run at
// 0.3-1.5 GB/s here: more than the copying itself. Keeping freed blocks on the heap (no
// separate mappings, one arena, trimming only beyond a limit) lets the next round reuse
// pages that are already there. The cost is memory: up to the limit stays with the process
// after a round.
#pragma once

#include <cstdint>

namespace tandril::connect {

// Keeps up to `limit` bytes (at most 2 GiB - 1) of freed memory for reuse; 0 gives the C
// library's own behaviour back. False where the C library offers no such tuning (not glibc).
bool keep_freed_memory(std::uint64_t limit) noexcept;
// The limit in force; 0 when off.
std::uint64_t kept_memory_limit() noexcept;

}  // namespace tandril::connect
