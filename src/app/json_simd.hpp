// The byte test that the JSON reader and writer share for the runs a string carries as they
// are, sixteen bytes at a time (SSE2, which every x86-64 has).
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tovik::agent {

namespace detail {
// Whether a string carries the byte `c` as it is: printable ASCII but the quote and the
// backslash.
constexpr bool is_plain_byte(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}
// The same eight bytes at a time, in a word, where no vector instructions serve: whether any
// byte of `word` is `byte`, and whether any is not plain.
constexpr std::uint64_t BYTE_ONES = 0x0101010101010101ULL, BYTE_HIGHS = 0x8080808080808080ULL;
constexpr std::uint64_t zero_byte_highs(std::uint64_t v) {
  return (v - BYTE_ONES) & ~v & BYTE_HIGHS;
}
constexpr bool has_byte(std::uint64_t word, unsigned char byte) {
  return zero_byte_highs(word ^ (byte * BYTE_ONES)) != 0;
}
constexpr bool has_special_byte(std::uint64_t word) {
  const std::uint64_t below_space_or_high = ((word - 0x20 * BYTE_ONES) & ~word) | word;
  return ((below_space_or_high & BYTE_HIGHS) | zero_byte_highs(word ^ (0x7F * BYTE_ONES)) |
          zero_byte_highs(word ^ ('"' * BYTE_ONES)) | zero_byte_highs(word ^ ('\\' * BYTE_ONES))) !=
         0;
}
#if defined(__SSE2__)
// Of the sixteen bytes at `at`, those a JSON string does not carry as they are, as a bit mask:
// below 0x20, DEL and beyond ASCII (the bytes that, plus one and taken as signed, are below
// 0x21), the quote and the backslash.
inline unsigned json_special_mask16(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i special = _mm_or_si128(
      _mm_cmplt_epi8(_mm_add_epi8(v, _mm_set1_epi8(1)), _mm_set1_epi8(0x21)),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif
}  // namespace detail

}  // namespace tovik::agent
