// UTF-8: strict validation, decoding and encoding of one sequence, and the U+FFFD replacement
// that turns any bytes into valid text for error messages and log records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::agent {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// The offset of the first byte that does not start a valid sequence, or npos.
std::size_t first_invalid_utf8(std::string_view bytes);
// `bytes` with every byte that is not part of a valid sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

namespace utf8 {

// The length of the valid sequence at bytes[i] (1 to 4), or 0 when none starts there; its code
// point goes to `code_point`. `allow_surrogates` accepts the generalised three-byte form of
// U+D800..U+DFFF, which is how the JSON value holds a lone surrogate escape.
std::size_t sequence_at(std::string_view bytes, std::size_t i, bool allow_surrogates,
                        char32_t* code_point = nullptr);
// Appends the (generalised) UTF-8 form of a code point up to U+10FFFF.
void append(std::string& out, char32_t code_point);

}  // namespace utf8
}  // namespace tovik::agent
