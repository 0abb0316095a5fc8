// The agent's randomness (start splay, jitter, temporary file names): generators seeded from
// the kernel, so that no two agents started together draw alike.
#pragma once

#include <array>
#include <cstdint>
#include <random>

namespace tovik::agent {

// A generator seeded with 256 bits from the kernel (getrandom). For one thread; each caller
// keeps its own.
std::mt19937_64 kernel_seeded_engine();

// A uniformly random whole number in [0, n] (n >= 0), from one kernel-seeded generator of the
// main thread's.
std::int64_t random_draw(std::int64_t n);

namespace detail {
// The generator of 256 seed bits (all of them count), for kernel_seeded_engine and tests.
std::mt19937_64 seeded_engine(const std::array<std::uint32_t, 8>& seed);
}  // namespace detail

}  // namespace tovik::agent
