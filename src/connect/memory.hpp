// Reuse of freed large blocks, for the whole process, when the user asks for it.
//
// Every round makes buffers of tens to hundreds of MB (encoded requests, received payloads,
// decoded arrays, the arithmetic's results). The C library maps each block over its mmap
// threshold fresh and unmaps it when freed, so every round pays first-touch page faults
// again, which run at 0.3-1.5 GB/s here: more than the copying itself. Keeping freed blocks
// on the heap lets the next round reuse pages that are already there. The cost is memory:
// up to the limit stays with the process after a round.
//
// Off unless asked for: the tuning changes how every allocation of the process behaves
// (numpy's, torch's), and glibc cannot undo all of it (see keep_freed_memory()).
#pragma once

#include <cstdint>

namespace tandril::connect {

// Keeps up to `limit` bytes (at most 2 GiB - 1) of freed memory for reuse; 0 turns it off
// and gives the kept memory back to the system. False where the C library offers no such
// tuning (not glibc).
//
// How, with glibc: blocks under the limit come from the heap (mmap threshold = limit), the
// top of the heap is trimmed only beyond the limit (trim threshold = limit), and a thread
// checks the free memory that malloc holds once a second and gives it all back when it
// exceeds the limit (freed blocks below a live one are never trimmed otherwise).
// Turning it off puts both thresholds back at glibc's starting values (128 KiB). What
// stays for the life of the process once it was on: glibc no longer raises those
// thresholds by itself as large blocks are freed (any mallopt() of them switches that
// off for good), so every block over 128 KiB is then mapped on its own.
bool keep_freed_memory(std::uint64_t limit) noexcept;
// The limit in force; 0 when off.
std::uint64_t kept_memory_limit() noexcept;
// Gives the free memory that malloc holds back to the system, for after a one-off large
// allocation (the key derivation's 128 MiB), whatever the setting.
void release_free_memory() noexcept;

}  // namespace tandril::connect
