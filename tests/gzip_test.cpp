/*
 * Checks that gzip_pieces turns a list of strings into size-bounded pieces which, joined in order,
 * form one gzip stream that gunzip restores to the inputs' concatenation.
 */
#include "app/gzip.hpp"

#include <gtest/gtest.h>

#include <random>

namespace tovik::agent {
namespace {

TEST(Gzip, PiecesCompressToOneStreamOfTheirConcatenation) {
  std::mt19937 random(7);
  std::string noise(700 * 1024, '\0');  // incompressible: the output spans several pieces
  for (char& c : noise) c = static_cast<char>(random());
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"", "{\"a\":1}", ""},
      {std::string(100000, 'x'), "{\"health\":{}}"},
      {noise, "tail"},
  };
  for (const auto& pieces : cases) {
    std::string joined;
    for (const auto& p : pieces) joined += p;
    const std::vector<std::string> out = gzip_pieces(pieces);
    std::string stream;
    for (const auto& p : out) {
      // 700 KiB of noise cannot shrink to fit two 256 KiB pieces, so that case needs at least
      // three.
      EXPECT_LE(p.size(), 256u * 1024);
      stream += p;
    }
    // Ten header bytes plus eight trailer bytes, even for no input; ASSERT stops before the
    // indexing below.
    ASSERT_GE(stream.size(), 18u);  // header and trailer
    EXPECT_EQ(static_cast<unsigned char>(stream[0]), 0x1F);
    EXPECT_EQ(static_cast<unsigned char>(stream[1]), 0x8B);
    EXPECT_EQ(gunzip(stream), joined);
  }
  EXPECT_LT(gzip_pieces({std::string(100000, 'x')}).front().size(), 1000u);
  EXPECT_THROW(gunzip("not gzip"), std::runtime_error);
}

}  // namespace
}  // namespace tovik::agent
