#include "app/utf8.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovik::agent {

namespace utf8 {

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
