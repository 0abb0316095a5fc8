// The agent's randomness (start splay, jitter, temporary file names): generators seeded from
// the kernel, so that no two agents started together draw alike.
#pragma once

#include <random>

namespace tovik::agent {

// A generator seeded with 256 bits from the kernel (getrandom). For one thread; each caller
// keeps its own.
std::mt19937_64 kernel_seeded_engine();

}  // namespace tovik::agent
