// Whether a decimal is the shortest that reads back to its double, told with integer arithmetic
// alone: for the quick loop (json_plain_pass), which copies a float only when its text is what
// the writer writes, without reading the value and writing it back.
#pragma once

#include <cstdint>
#include <optional>

namespace tovik::agent::detail {

// For the decimal digits * 10^exponent (digits of 2 to 17 significant figures, the last not
// 0): whether they are the digits the writer writes for the double nearest to them (the fewest
// that read back to it, and of those the nearest to it), as std::to_chars's shortest form
// gives them. Nothing when the answer needs more than these bounds hold (an exponent beyond
// ±27, a value that is not a normal double, or a decimal exactly on a bound or halfway), for
// the caller to tell by reading and writing the value.
std::optional<bool> is_shortest_decimal(std::uint64_t digits, int exponent);

}  // namespace tovik::agent::detail
