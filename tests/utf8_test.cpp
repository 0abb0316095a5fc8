#include "app/utf8.hpp"

#include <gtest/gtest.h>

namespace tovik::agent {
namespace {

TEST(Utf8, FirstInvalidByteAcrossTheAsciiFastPath) {
  const std::string ascii(37, 'a');  // longer than a few eight-byte words
  const std::pair<std::string, std::size_t> cases[] = {
      {ascii, std::string::npos},
      {ascii + "\xC3\xA9" + ascii, std::string::npos},
      {ascii + "\xFF", 37},
      {std::string(8, 'a') + "\x80" + ascii, 8},
      {"abcdefg\xE2\x82", 7},            // cut inside the last word
      {ascii + "\xED\xA0\x80", 37},      // a surrogate is not UTF-8
      {ascii + "\xF4\x90\x80\x80", 37},  // beyond U+10FFFF
      {ascii + "\xC0\xAF", 37},          // overlong
  };
  for (const auto& [bytes, at] : cases) EXPECT_EQ(first_invalid_utf8(bytes), at) << bytes;
  EXPECT_EQ(to_valid_utf8("ok\xFFok\xC3"), "ok\xEF\xBF\xBDok\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tovik::agent
