/*
 * Decodes and encodes single UTF-8 sequences, and builds whole-text validation and repair on top
 * of the decoder. sequence_at alone decides which non-ASCII bytes are valid; first_invalid_utf8
 * skips ASCII in bulk and asks it about the rest. is_valid_utf8 and to_valid_utf8 both start from
 * that scan, so they agree on what is malformed.
 */
#include "app/utf8.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovik::agent {

namespace utf8 {

// The caller must pass i < s.size(), as the lead byte is read without a check. On a result of 0,
// `code_point` is left unwritten.
std::size_t sequence_at(std::string_view s, std::size_t i, bool allow_surrogates,
                        char32_t* code_point) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bound is tested before the byte is read, so a sequence cut short by the end of the text
  // counts as invalid.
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
    // E0 9F BF would give 0x7FF, which fits in two bytes.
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

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: its top 4 bits, then two groups of 6.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace utf8

std::size_t first_invalid_utf8(std::string_view s) {
  if (s.size() >= 8 && s.size() <= 64) {
    // A short text (a file name, a key) in a few words: ASCII throughout is the usual answer.
    std::uint64_t any = 0, word = 0;
    for (std::size_t at = 0; at + sizeof word <= s.size(); at += sizeof word) {
      std::memcpy(&word, s.data() + at, sizeof word);
      any |= word;
    }
    // The last eight bytes, overlapping the loop's words, cover the tail: for 13 bytes the loop
    // reads 0 to 7 and this reads 5 to 12. It needs the minimum size of 8 tested above.
    std::memcpy(&word, s.data() + s.size() - sizeof word, sizeof word);
    // A high bit may still belong to valid text, so the scan below decides and finds the offset.
    if (((any | word) & 0x8080808080808080ULL) == 0) return std::string_view::npos;
  }
  std::size_t i = 0;
  while (i < s.size()) {
#if defined(__SSE2__)
    // Sixteen, then eight ASCII bytes at a time: most of what the agent reads is ASCII.
    if (i + 16 <= s.size() &&
        _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i))) == 0) {
      i += 16;
      continue;
    }
#endif
    std::uint64_t word = 0;
    if (i + sizeof word <= s.size() &&
        (std::memcpy(&word, s.data() + i, sizeof word), (word & 0x8080808080808080ULL) == 0)) {
      i += sizeof word;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8::sequence_at(s, i, false);
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) {
  return first_invalid_utf8(bytes) == std::string_view::npos;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::size_t bad = first_invalid_utf8(bytes);
  if (bad == std::string_view::npos) return std::string(bytes);
  std::string out(bytes.substr(0, bad));
  for (std::size_t i = bad; i < bytes.size();) {
    const std::size_t len = utf8::sequence_at(bytes, i, false);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is passed over, so that a valid character right after a broken sequence
      // survives: E2 82 41 gives two U+FFFD, then "A".
      ++i;
    } else {
      out.append(bytes.substr(i, len));
      i += len;
    }
  }
  return out;
}

}  // namespace tovik::agent
