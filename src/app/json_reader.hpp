// The JSON tree reader: exactly one value from strict UTF-8 bytes, with NaN, Infinity and
// -Infinity as numbers, the repeated-member rule, and a fixed memory budget per document. (The
// one pass that writes a text's compact form without a tree is json_transcode.)
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/json_value.hpp"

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

// No text costs the tree more than this many bytes of memory per byte of it (the worst, a run of
// empty members such as {"":{},"":{},...}, costs about 26).
inline constexpr std::size_t JSON_TREE_BYTES_PER_TEXT_BYTE = 32;
// A budget that no text of `size` bytes can exceed, and never less than JSON_PARSE_BUDGET_BYTES:
// for the texts that must never be refused for their cost within their own size limit (a health
// file that repeats a member name, node.json as it was saved).
inline std::size_t json_budget_for(std::size_t size) {
  return size > JSON_PARSE_BUDGET_BYTES / JSON_TREE_BYTES_PER_TEXT_BYTE
             ? size * JSON_TREE_BYTES_PER_TEXT_BYTE
             : JSON_PARSE_BUDGET_BYTES;
}

// Parses exactly one JSON value. Fails with JsonParseError, whose text names the fault and its
// byte offset, for invalid input and for a document that would cost more than `budget` bytes.
JsonValue parse_json(std::string_view bytes, std::size_t budget = JSON_PARSE_BUDGET_BYTES);

// The bytes that parsing `bytes` charges against the budget (for tests and benchmarks).
std::size_t json_parse_cost(std::string_view bytes);

}  // namespace tovik::agent
