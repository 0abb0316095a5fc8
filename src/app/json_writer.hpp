// The JSON writer: the compact ASCII form of node.json and of request bodies, whole or in
// pieces for documents too large to be worth holding as one string.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/json_value.hpp"

namespace tovik::agent {

// How NaN and the infinities are written: as those tokens (node.json keeps them), or as null
// for request bodies, which must be valid JSON for any peer.
enum class NonFinite { as_tokens, as_null };

// No white space; every character outside printable ASCII escaped (\u with lower-case hex,
// surrogate pairs beyond the basic plane); integers in full; other numbers in the shortest form
// that reads back the same, with ".0" for whole values and an exponent below 1e-4 and from 1e16.
std::string write_json(const JsonValue& value, NonFinite non_finite = NonFinite::as_tokens);

// The same text handed to `sink` in pieces of about JSON_PIECE_BYTES.
using JsonSink = std::function<void(std::string_view piece)>;
inline constexpr std::size_t JSON_PIECE_BYTES = 64 * 1024;
void write_json(const JsonValue& value, const JsonSink& sink,
                NonFinite non_finite = NonFinite::as_tokens);

}  // namespace tovik::agent
