// Parses arbitrary bytes; for accepted input, writing and reading back must give the same value
// and writing that again the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik::agent;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  JsonValue value;
  try {
    value = parse_json(input);
  } catch (const JsonParseError&) {
    return 0;
  }
  const std::string written = write_json(value);
  const JsonValue again = parse_json(written);
  if (!(again == value)) std::abort();
  if (write_json(again) != written) std::abort();
  // Strict output holds no non-finite number, so both writing modes agree on it.
  const std::string strict = write_json(value, NonFinite::as_null);
  if (write_json(parse_json(strict)) != strict) std::abort();
  return 0;
}
