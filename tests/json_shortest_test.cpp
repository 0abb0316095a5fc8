// The bounds check of a float's shortest digits, held to std::to_chars over doubles of every
// kind and the decimals next to their shortest forms.
#include "app/json_shortest.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <random>
#include <string>

namespace tovik::agent::detail {
namespace {

// The digits and exponent of a decimal text "d.ddde±x", as an integer and a power of ten.
struct Decimal {
  std::uint64_t digits = 0;
  int exponent = 0;
  int count = 0;
};
Decimal decimal_of(const std::string& text) {
  Decimal d;
  std::size_t i = 0;
  for (; i < text.size() && text[i] != 'e'; ++i) {
    if (text[i] == '.') continue;
    d.digits = d.digits * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++d.count;
  }
  int exponent = 0;
  std::from_chars(text.data() + i + (text[i + 1] == '+' ? 2 : 1), text.data() + text.size(),
                  exponent);
  d.exponent = exponent - (d.count - 1);
  return d;
}
std::string shortest(double v) {
  char buf[64];
  return std::string(buf,
                     std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific).ptr);
}
// What to_chars says: whether `d` is the shortest form of the double nearest to it.
bool is_shortest_by_writing(std::uint64_t digits, int exponent) {
  const std::string text = std::to_string(digits) + "e" + std::to_string(exponent);
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  const Decimal s = decimal_of(shortest(v));
  return s.digits == digits && s.exponent == exponent;
}

TEST(JsonShortest, AgreesWithTheWriterOnEveryKindOfDouble) {
  std::mt19937_64 random(20261218);
  std::size_t told = 0, checked = 0;  // of the values checkers compute
  bool computed = false;
  const auto check = [&](std::uint64_t digits, int exponent) {
    if (digits < 10 || digits % 10 == 0 || digits >= 100000000000000000ULL) return;
    if (computed) ++checked;
    const std::optional<bool> answer = is_shortest_decimal(digits, exponent);
    if (!answer) return;
    if (computed) ++told;
    ASSERT_EQ(*answer, is_shortest_by_writing(digits, exponent)) << digits << "e" << exponent;
  };
  for (int i = 0; i < 200000; ++i) {
    // Doubles of every bit pattern in range, values as checkers compute them (quotients,
    // rounded readings, timestamps), and their decimal neighbours.
    double v = 0;
    switch (i % 4) {
      case 0:
        v = std::bit_cast<double>(random() >> 1);
        break;
      case 1:
        v = static_cast<double>(random() % 100000) / static_cast<double>(random() % 999 + 1);
        break;
      case 2:
        v = std::pow(10.0, static_cast<double>(random() % 44) - 22) *
            (1 + static_cast<double>(random() % 1000) / 997.0);
        break;
      default:
        v = 1734500000.100701 + static_cast<double>(random() % 100000) / 1e6;
    }
    if (!std::isnormal(v)) continue;
    computed = i % 4 != 0;
    const Decimal s = decimal_of(shortest(v));
    check(s.digits, s.exponent);
    for (const std::uint64_t near :
         {s.digits - 1, s.digits + 1, s.digits * 10 + 1, s.digits * 10 - 1, s.digits * 10 + 7}) {
      check(near, near > s.digits * 5 ? s.exponent - 1 : s.exponent);
    }
  }
  // Ties and bounds: powers of two, and halfway values, are left to the caller or told right.
  for (int k = -60; k < 60; ++k) {
    const Decimal s = decimal_of(shortest(std::ldexp(1.0, k)));
    check(s.digits, s.exponent);
    check(s.digits - 1, s.exponent);
  }
  // Most of those checkers compute are told without the writer.
  EXPECT_GT(told, checked * 9 / 10) << told << " of " << checked;
}

TEST(JsonShortest, LeavesWhatItsBoundsCannotHold) {
  EXPECT_FALSE(is_shortest_decimal(17976931348623157, 292).has_value());   // exponent past 22
  EXPECT_FALSE(is_shortest_decimal(5, -324).has_value());                  // one digit
  EXPECT_FALSE(is_shortest_decimal(120, 0).has_value());                   // a trailing zero
  EXPECT_FALSE(is_shortest_decimal(123456789012345678, -17).has_value());  // eighteen digits
  EXPECT_EQ(is_shortest_decimal(30000000000000004, -17), std::optional<bool>(true));
  EXPECT_EQ(is_shortest_decimal(30000000000000001, -17), std::optional<bool>(false));
  EXPECT_FALSE(is_shortest_decimal(9007199254740993, 0).has_value());  // halfway
}

}  // namespace
}  // namespace tovik::agent::detail
