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

// Every one of the 256 seed bits counts: seeds that differ in any one word (the last included)
// draw differently.
TEST(KernelSeededEngine, EverySeedWordCounts) {
  const std::array<std::uint32_t, 8> base{1, 2, 3, 4, 5, 6, 7, 8};
  const std::uint64_t first = detail::seeded_engine(base)();
  for (std::size_t word = 0; word < base.size(); ++word) {
    std::array<std::uint32_t, 8> other = base;
    other[word] ^= 0x80000000u;
    EXPECT_NE(detail::seeded_engine(other)(), first) << "word " << word;
  }
}

}  // namespace
}  // namespace tovik::agent
