// The JSON reader: exactly one value from strict UTF-8 bytes, with NaN, Infinity and -Infinity
// as numbers, the repeated-member rule, and a fixed memory budget per document.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/json_value.hpp"
#include "app/json_writer.hpp"

namespace tovik::agent {

class JsonParseError : public std::runtime_error {
 public:
  JsonParseError(const std::string& what, std::size_t offset)
      : std::runtime_error(what), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

// What parsing one document may cost in memory, whatever its size. Fixed rather than scaled
// with the text: node.json is stored compact, and a budget relative to its size could refuse
// the node object it holds. Realistic documents (objects, strings, numbers) cost about 1.3 times
// their text; a 16 MiB reply of `[0,0,...]` would cost 8 times and is refused.
inline constexpr std::size_t JSON_PARSE_BUDGET_BYTES = 64 * 1024 * 1024;

// Parses exactly one JSON value. Fails with JsonParseError, whose text names the fault and its
// byte offset, for invalid input and for a document that would cost more than `budget` bytes.
JsonValue parse_json(std::string_view bytes, std::size_t budget = JSON_PARSE_BUDGET_BYTES);

// The compact form of the JSON text `bytes` appended to `out` in one pass, with no tree: the
// same bytes as append_json(out, parse_json(bytes), non_finite), and it costs only what it
// writes (no budget applies). Returns false, with `out` as it was, when it meets a member name
// repeated in an object: the repeated-member rule needs the tree (which also finds any fault
// in the text past that name). Fails as parse_json does,
// with the same texts, and then leaves `out` as it was too.
// With `id`, it also says where in `out` the value of the top-level object's "id" member went.
struct JsonIdSpan {
  bool found = false;
  std::size_t at = 0, size = 0;
};
bool append_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite,
                         JsonIdSpan* id = nullptr);
// The same in place: `text` becomes its compact form, and is left as it stands, with nothing
// copied, when it already is that. Returns false, with `text` as it was, where
// append_compact_json does; fails as it does, `text` then as it was too.
bool make_compact_json(std::string& text, NonFinite non_finite, JsonIdSpan* id = nullptr);
// The same, falling back to the tree (within JSON_PARSE_BUDGET_BYTES) when the one pass cannot.
void write_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite);

// The bytes that parsing `bytes` charges against the budget (for tests and benchmarks).
std::size_t json_parse_cost(std::string_view bytes);

}  // namespace tovik::agent
