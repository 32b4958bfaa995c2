// splitmix64 (Steele, Lea and Flood 2014): a bijective mix of 64 bits, so that nearby inputs
// (a seed and its round, a counter) give unrelated outputs. The engine's seeded draws all
// derive from it, so that a run resumed from a checkpoint draws the same numbers.
#pragma once

#include <cstdint>

namespace tandril::fed {

inline constexpr std::uint64_t kGoldenGamma = 0x9e3779b97f4a7c15ull;

inline std::uint64_t splitmix64(std::uint64_t x) noexcept {
    x += kGoldenGamma;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

}  // namespace tandril::fed
