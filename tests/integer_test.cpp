/*
 * Runs a table of texts through parse_decimal_integer and checks the status of each, then the sign
 * reported for a number too low for 64 bits.
 */
#include "app/integer.hpp"

#include <gtest/gtest.h>

namespace tovik::agent {
namespace {

using Status = ParsedInteger::Status;

TEST(DecimalInteger, FollowsTheSettingRules) {
  struct Case {
    const char* text;
    Status status;
    std::int64_t value;
  };
  // An underscore counts only singly and between two digits, in groups of any size: "1_0_0" is
  // 100, but "1__0" and "+_1" are invalid. One past either end of the 64-bit range is
  // out_of_range, not invalid.
  const Case cases[] = {
      {"30", Status::ok, 30},
      {"  30 \t\n", Status::ok, 30},
      {"+30", Status::ok, 30},
      {"-5", Status::ok, -5},
      {"1_000", Status::ok, 1000},
      {"1_0_0", Status::ok, 100},
      {"007", Status::ok, 7},
      {"9223372036854775807", Status::ok, INT64_MAX},
      {"-9223372036854775808", Status::ok, INT64_MIN},
      {"9223372036854775808", Status::out_of_range, 0},
      {"-9223372036854775809", Status::out_of_range, 0},
      {"99999999999999999999999", Status::out_of_range, 0},
      {"1__0", Status::invalid, 0},
      {"_1", Status::invalid, 0},
      {"1_", Status::invalid, 0},
      {"+_1", Status::invalid, 0},
      {"", Status::invalid, 0},
      {"+", Status::invalid, 0},
      {"--1", Status::invalid, 0},
      {"1.5", Status::invalid, 0},
      {"30s", Status::invalid, 0},
      {"3 0", Status::invalid, 0},
      {"0x10", Status::invalid, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const ParsedInteger parsed = parse_decimal_integer(c.text);
    EXPECT_EQ(parsed.status, c.status);
    // The 0 in the other rows is only filler, so it is not compared.
    if (c.status == Status::ok) {
      EXPECT_EQ(parsed.value, c.value);
    }
  }
  // The sign is still reported when the number does not fit, which tells below the range from
  // above it.
  EXPECT_TRUE(parse_decimal_integer("-99999999999999999999").negative);
}

}  // namespace
}  // namespace tovik::agent
