// The byte test that the JSON reader and writer share for the runs a string carries as they
// are, sixteen bytes at a time (SSE2, which every x86-64 has).
#pragma once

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
