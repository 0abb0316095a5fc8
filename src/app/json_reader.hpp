// The JSON tree reader: exactly one value from strict UTF-8 bytes, with NaN, Infinity and
// -Infinity as numbers, the repeated-member rule, and a fixed memory budget per document. (The
// one pass that writes a text's compact form without a tree is json_transcode.)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/json_error.hpp"
#include "app/json_value.hpp"

namespace tovik::agent {

// What parsing one document may cost in memory, whatever its size: replies and node.json. Fixed
// rather than scaled with the text, so that one bound holds for any input. Realistic documents
// (objects, strings, numbers) cost about 1.3 times their text; a 16 MiB reply of `[0,0,...]`
// would cost 8 times and is refused. A repeated member name costs nothing more: the member keeps
// its first place and the last value, and the values it replaced are given back as they go.
inline constexpr std::size_t JSON_PARSE_BUDGET_BYTES = 64 * 1024 * 1024;

// Parses exactly one JSON value. Fails with JsonParseError, whose text names the fault and its
// byte offset, for invalid input, and with JsonBudgetExceeded for a document that would cost
// more than `budget` bytes.
JsonValue parse_json(std::string_view bytes, std::size_t budget = JSON_PARSE_BUDGET_BYTES);

// The bytes that parsing `bytes` charges against the budget (for tests and benchmarks).
std::size_t json_parse_cost(std::string_view bytes);

}  // namespace tovik::agent
