// What the one pass's two loops share of the compact form: which numbers are written as they
// stand, how runs of the input are copied, where a plain string ends, and the table a large
// object's names are found through. For json_transcode (the full pass) and json_plain_pass (the
// quick loop) only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "app/json_simd.hpp"
#include "app/json_writer.hpp"

namespace tovik::agent {

// Where in a compact form the value of the top-level object's "id" member went.
struct JsonIdSpan {
  bool found = false;
  std::size_t at = 0, size = 0;
};

namespace detail {

// The bytes [from, to) of the input copied to `w`, and where the copy ends: a run of up to
// sixteen bytes in one store, where sixteen can be read. The output a run is copied into has
// RUN_SLACK bytes to spare past the longest it can be.
constexpr std::size_t RUN_SLACK = 16;
[[gnu::always_inline]] inline char* copy_run(char* w, const char* from, const char* to,
                                             const char* in_end) {
  const auto n = static_cast<std::size_t>(to - from);
#if defined(__SSE2__)
  if (n <= 16 && in_end - from >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    return w + n;
  }
#else
  (void)in_end;
#endif
  std::memcpy(w, from, n);
  return w + n;
}

// The table a large object's names are found through, for the repeated-name rule: open
// addressing over each name's place among the names plus one (0 for an empty slot), kept at most
// half full. `text_of(i)` is the i-th name's compact form. Where `text` goes, or nothing when a
// name of the table already has it.
template <class TextOf>
std::optional<std::size_t> name_slot(const std::vector<std::uint32_t>& table, std::string_view text,
                                     const TextOf& text_of) {
  const std::size_t mask = table.size() - 1;
  std::size_t slot = std::hash<std::string_view>()(text) & mask;
  for (; table[slot] != 0; slot = (slot + 1) & mask) {
    if (text_of(table[slot] - 1) == text) return std::nullopt;
  }
  return slot;
}
// The table filled anew with `slots` slots (a power of two) from the names [first, end).
template <class TextOf>
void rebuild_name_table(std::vector<std::uint32_t>& table, std::size_t slots, std::size_t first,
                        std::size_t end, const TextOf& text_of) {
  table.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = first; i < end; ++i) {
    std::size_t slot = std::hash<std::string_view>()(text_of(i)) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// Whether a number's text is what the writer writes for its value, so that it can be copied as
// it stands: an integer but "-0" (which is written 0); or a decimal without exponent whose value
// is not zero, from 1e-4 up, of at most 15 significant digits (so that the shortest digits that
// read back to the same double are its own), its fraction without a trailing zero unless it is
// ".0" after a whole number.
inline bool is_decimal_written_as_it_stands(std::string_view whole, std::string_view fraction);
inline bool is_written_as_it_stands(std::string_view text, bool has_fraction, bool has_exponent) {
  if (has_exponent) return false;
  if (text.front() == '-') text.remove_prefix(1);
  if (!has_fraction) return true;
  const std::size_t point = text.find('.');
  return is_decimal_written_as_it_stands(text.substr(0, point), text.substr(point + 1));
}
// The same for a decimal's digits before and after its point, its sign left out.
inline bool is_decimal_written_as_it_stands(std::string_view whole, std::string_view fraction) {
  std::size_t significant = 0;
  if (whole == "0") {
    const std::size_t leading = fraction.find_first_not_of('0');
    if (leading == std::string_view::npos || leading > 3) return false;  // zero, or below 1e-4
    significant = fraction.size() - leading;
  } else {
    significant = whole.size() + fraction.size();
    if (fraction == "0") return significant <= 16;  // "12.0": the digits of 12
  }
  return significant <= 15 && fraction.back() != '0';
}

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the plain run that starts at `from` (at most the text's size) ends, as
// json_plain_run_end says: a string that ends within sixteen bytes, as names and short values
// do, found without a call.
[[gnu::always_inline]] inline std::size_t plain_run_end(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  if (text.size() - from >= 16) {
    if (const unsigned mask = detail::json_special_mask16(text.data() + from); mask != 0) {
      return from + __builtin_ctz(mask);
    }
  }
#endif
  return json_plain_run_end(text, from);
}

}  // namespace detail
}  // namespace tovik::agent
