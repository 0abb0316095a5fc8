// The one decimal-integer reader shared by the settings and the system probes (surrounding
// white space, one leading sign, single underscores between digits, 64-bit range), and the
// small ASCII text helpers they and the other modules share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::agent {

struct ParsedInteger {
  enum class Status { ok, invalid, out_of_range };
  Status status = Status::invalid;
  std::int64_t value = 0;
  bool negative = false;  // set for out_of_range too, so callers can tell which end was passed
};

ParsedInteger parse_decimal_integer(std::string_view text);

// Space, tab, line feed, vertical tab, form feed, carriage return.
bool is_space(char c);
std::string_view trim_spaces(std::string_view text);
// `text` with A-Z as a-z and every other byte unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace tovik::agent
