// Runs of plain integers in a JSON array ("0, 1, 2", however the text is laid out), checked
// against the grammar and copied without their white space sixty-four bytes at a step:
// what the one pass's quick loop uses for arrays of numbers, which checkers write often.
#pragma once

#include "app/json_simd.hpp"
#include "app/json_writer.hpp"

namespace tovik::agent::detail {

struct IntegerRun {
  const char* p;  // after what was taken
  char* w;        // after what was written
  // Whether a run that took something took the array's last number, `p` then at its ']' (else
  // just after a ',').
  bool took_last() const { return p[-1] != ','; }
};

// From `p`, at the first digit of a number in an array or just past a ',' there, windows of
// sixty-four bytes, one after another for as long as each takes through its last ',' (the text's
// last window ends at `in_end`, and so may start before `p`). A window takes the numbers through
// its last ',', or through the array's last number when it reaches the array's ']'. What is
// taken is written to `w` without its white space; with no `w`, nothing is written and white
// space ends the run.
//
// A window takes nothing, and the run ends, when it meets anything but digits, commas and white
// space before its first ',' (a '-', a fraction, a string), or when what it would take breaks the
// grammar or is not written as it stands: "1 2", "1,,2", "1, ]", "01". A text shorter than a
// window is read in one step of sixteen or thirty-two bytes from `p`.
// It reads only from `begin`, the text's start, below `in_end`, and writes at most sixteen bytes
// past what it copies.
IntegerRun integer_run(const char* begin, const char* p, const char* in_end, char* w);
// Whether a run is worth its setting up at `p`: the array does not end within the next sixteen
// bytes, and there are more to read.
inline bool integer_run_ahead(const char* p, const char* in_end) {
#if defined(__SSE2__)
  if (in_end - p < 32) return false;
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(']'))) == 0;
#else
  (void)p;
  (void)in_end;
  return false;
#endif
}
// The same on one path, so that tests run each that the machine has: the widest the machine has,
// SSE2, or none (nothing is ever taken).
IntegerRun integer_run_on(const char* begin, const char* p, const char* in_end, char* w,
                          VectorPath path);

}  // namespace tovik::agent::detail
