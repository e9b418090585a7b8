#pragma once
// The process's fast non-cryptographic random source: xoshiro256** per thread, each seeded
// once from the system's random source. For choices that must look random but need not be
// secret (ids, padding lengths, picks from a list), where a system call per draw would cost
// more than the work it serves.
#include <cstdint>

namespace torvane::utils {

uint64_t FastRandom64();
// Uniform in [0, n); 0 when n is 0.
uint64_t FastRandomN(uint64_t n);

}  // namespace torvane::utils
