// Any bytes as JSON: what parses writes and reads back to the same value, and writing that
// again gives the same bytes, in both writing modes.
#include "app/json.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

TOVIK_FUZZ_TARGET(json) {
  const std::string_view input = fuzz::text_of(data, size);
  JsonValue value;
  try {
    value = parse_json(input);
  } catch (const JsonParseError&) {
    return 0;
  }
  const std::string written = write_json(value);
  const JsonValue again = parse_json(written);
  fuzz::check(again == value, "a written value reads back to itself");
  fuzz::check(write_json(again) == written, "a value read back writes the same bytes");
  // Strict output holds no non-finite number, so both writing modes agree on it.
  const std::string strict = write_json(value, NonFinite::as_null);
  fuzz::check(write_json(parse_json(strict)) == strict, "strict output is a fixed point");
  return 0;
}
