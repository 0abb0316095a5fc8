// Health file names, and any text the check tool prints: a name is a health file exactly when
// it is "<prefix>-<rest>.json"; printed, it is one line of valid UTF-8 without a control
// character, a bidirectional override or a line separator.
#include "app/check.hpp"
#include "app/health_reader.hpp"
#include "app/utf8.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

namespace {
bool breaks_a_line(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}
}  // namespace

TOVIK_FUZZ_TARGET(names) {
  const std::string_view name = fuzz::text_of(data, size);
  const bool json = name.size() >= 5 && name.ends_with(".json");
  const bool prefixed = json && name.substr(0, name.size() - 5).find('-') != name.npos;
  fuzz::check(is_health_file_name(name) == prefixed, "a health file is <prefix>-<rest>.json");
  const std::string shown = printable(name);
  fuzz::check(is_valid_utf8(shown), "printed text is valid UTF-8");
  for (std::size_t i = 0; i < shown.size();) {
    char32_t c = 0;
    const std::size_t n = utf8::sequence_at(shown, i, false, &c);
    fuzz::check(n > 0 && !breaks_a_line(c), "printed text holds no control character");
    i += n;
  }
  return 0;
}
