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
// Inline: the quick JSON loop decodes each character of other scripts through it.
[[gnu::always_inline]] inline std::size_t sequence_at(std::string_view s, std::size_t i,
                                                      bool allow_surrogates,
                                                      char32_t* code_point = nullptr) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  char32_t cp = 0;
  std::size_t len = 0;
  if (c < 0x80) {
    cp = c;
    len = 1;
  } else if (c >= 0xC2 && c <= 0xDF) {  // C0 and C1 could only start overlong forms
    if (!cont(1)) return 0;
    cp = (c & 0x1Fu) << 6 | (b(1) & 0x3Fu);
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    cp = (c & 0x0Fu) << 12 | (b(1) & 0x3Fu) << 6 | (b(2) & 0x3Fu);
    if (cp < 0x800) return 0;  // overlong
    if (cp >= 0xD800 && cp <= 0xDFFF && !allow_surrogates) return 0;
    len = 3;
  } else if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    cp = (c & 0x07u) << 18 | (b(1) & 0x3Fu) << 12 | (b(2) & 0x3Fu) << 6 | (b(3) & 0x3Fu);
    if (cp < 0x10000 || cp > 0x10FFFF) return 0;  // overlong, or beyond Unicode
    len = 4;
  } else {
    return 0;  // a continuation byte, or F5..FF
  }
  if (code_point != nullptr) *code_point = cp;
  return len;
}

// Appends the (generalised) UTF-8 form of a code point up to U+10FFFF.
void append(std::string& out, char32_t code_point);

}  // namespace utf8
}  // namespace tovik::agent
