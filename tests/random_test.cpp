#include "app/random.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tovik::agent {
namespace {

// Agents started together must not draw alike: every engine gets a seed of its own, and its
// draws are not stuck.
TEST(KernelSeededEngine, EachEngineDrawsItsOwnNumbers) {
  std::set<std::uint64_t> firsts;
  for (int i = 0; i < 8; ++i) firsts.insert(kernel_seeded_engine()());
  EXPECT_EQ(firsts.size(), 8u);
  std::mt19937_64 engine = kernel_seeded_engine();
  EXPECT_NE(engine(), engine());
}

}  // namespace
}  // namespace tovik::agent
