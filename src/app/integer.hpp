// The one decimal-integer reader shared by the settings and the system probes (surrounding
// white space, one leading sign, single underscores between digits, 64-bit range).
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

[[nodiscard]] ParsedInteger parse_decimal_integer(std::string_view text);

}  // namespace tovik::agent
