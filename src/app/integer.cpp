/*
 * Reads the sign first, since it picks the limit, then folds the digits into an unsigned magnitude
 * and negates it at the end; each early return leaves the status at its default, invalid.
 */
#include "app/integer.hpp"

#include <limits>

#include "app/ascii.hpp"

namespace tovik::agent {

ParsedInteger parse_decimal_integer(std::string_view text) {
  ParsedInteger result;
  text = trim_spaces(text);
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    result.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Magnitude accumulated as unsigned so that INT64_MIN is reachable.
  const std::uint64_t limit =
      result.negative ? std::uint64_t{1} << 63
                      : static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  bool overflow = false;
  bool previous_was_digit = false;
  for (char c : text) {
    if (c == '_') {
      if (!previous_was_digit) return result;  // leading or doubled underscore
      previous_was_digit = false;
      continue;
    }
    if (c < '0' || c > '9') return result;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that the sum can't wrap: under the positive limit,
    // 922337203685477580 takes a further 7 but not an 8. The loop goes on after an overflow so
    // that a later bad character still gives invalid.
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
    previous_was_digit = true;
  }
  if (!previous_was_digit) return result;  // empty, sign only, or trailing underscore
  if (overflow) {
    result.status = ParsedInteger::Status::out_of_range;
    return result;
  }
  result.status = ParsedInteger::Status::ok;
  // For a magnitude of 2^63 the unsigned negation gives 2^63 again, which converts to INT64_MIN.
  result.value = result.negative ? static_cast<std::int64_t>(0 - magnitude)
                                 : static_cast<std::int64_t>(magnitude);
  return result;
}

}  // namespace tovik::agent
