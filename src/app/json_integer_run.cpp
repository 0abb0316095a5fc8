#include "app/json_integer_run.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tovik::agent::detail {
namespace {

constexpr std::uint64_t ALL = ~std::uint64_t{0};
constexpr std::uint64_t below(unsigned bit) {
  return bit >= 64 ? ALL : (std::uint64_t{1} << bit) - 1;
}

// Of up to sixty-four bytes, one bit each.
struct Masks {
  std::uint64_t digits = 0, commas = 0, space = 0, zeros = 0;
};

// How much of the `loaded` bytes at `p` a step takes (0 for nothing), and which of them are
// written (all but the white space).
struct Take {
  unsigned taken = 0;
  std::uint64_t kept = 0;
};
[[gnu::always_inline]] inline Take take(const Masks& m, unsigned loaded, const char* p,
                                        bool writes) {
  const std::uint64_t in_load = below(loaded);
  // The step stops at the first byte that is not a digit, a ',' or white space (with no output,
  // at white space too). Where that is the array's ']', it takes the last number as well.
  const std::uint64_t stops = (~(m.digits | m.commas | m.space) | (writes ? 0 : m.space)) & in_load;
  const unsigned stop = stops == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(stops));
  const bool through_end = stop < loaded && p[stop] == ']';
  unsigned taken = stop;
  if (!through_end) {
    const std::uint64_t commas = m.commas & below(stop) & in_load;
    if (commas == 0) return {};
    taken = 64 - static_cast<unsigned>(__builtin_clzll(commas));  // just past the last ','
  }
  const std::uint64_t in = below(taken);
  const std::uint64_t digits = m.digits & in, commas = m.commas & in, space = m.space & in;
  // Numbers and commas take turns, a number first and (through the end) last: past the white
  // space after each ',', and after the white space the window may start with, comes a number's
  // first digit, and before each number a ',' or the window's start. Adding a bit to a run of
  // white space carries it to the run's end.
  const std::uint64_t firsts = digits & ~(digits << 1);
  const std::uint64_t after_commas = ((commas << 1 | 1) + space) & ~space & in;
  if (after_commas != firsts) return {};
  // "1, ]": the last byte taken but white space is a ',' (or, in a window that starts past one,
  // there is none).
  if (through_end &&
      (digits == 0 || (digits >> (63 - __builtin_clzll(digits | commas)) & 1) == 0)) {
    return {};
  }
  if ((firsts & m.zeros & (digits >> 1)) != 0) return {};  // "01" is not written as it stands
  return {taken, digits | commas};
}

#if defined(__SSE2__)
std::uint64_t mask16(__m128i bytes) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(bytes)));
}
template <unsigned BLOCKS>
Masks masks_sse2(const char* p) {
  Masks m;
  for (unsigned b = 0; b < BLOCKS; ++b) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * b));
    const __m128i digit = _mm_cmpeq_epi8(
        _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8('0')), _mm_set1_epi8(9)), _mm_setzero_si128());
    // Tab and carriage return are the two bytes that are 0x0D with bit 2 set.
    const __m128i space = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
        _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('\r')));
    const unsigned shift = 16 * b;
    m.digits |= mask16(digit) << shift;
    m.commas |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8(','))) << shift;
    m.space |= mask16(space) << shift;
    m.zeros |= mask16(_mm_cmpeq_epi8(v, _mm_set1_epi8('0'))) << shift;
  }
  return m;
}

// The kept bytes' runs (between the white space), each in one store of sixteen bytes where
// sixteen can be read.
char* write_runs(const char* p, std::uint64_t kept, const char* in_end, char* w) {
  while (kept != 0) {
    const std::uint64_t lowest = kept & (~kept + 1);
    const std::uint64_t past = kept + lowest;  // the run's bits carried past its end
    const auto at = static_cast<unsigned>(__builtin_ctzll(lowest));
    const unsigned size = (past == 0 ? 64 : static_cast<unsigned>(__builtin_ctzll(past))) - at;
    const char* const from = p + at;
    if (size <= 16 && in_end - from >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    } else {
      std::memcpy(w, from, size);
    }
    w += size;
    kept &= past;
  }
  return w;
}

// A text shorter than a window: one step of sixteen or thirty-two bytes at `p`.
[[gnu::noinline]] IntegerRun run_short(const char* p, const char* in_end, char* w) {
  const auto readable = static_cast<std::size_t>(in_end - p);
  unsigned loaded = 32;
  Masks m;
  if (readable >= 32) {
    m = masks_sse2<2>(p);
  } else if (readable >= 16) {
    m = masks_sse2<1>(p);
    loaded = 16;
  } else {
    return {p, w};
  }
  const Take t = take(m, loaded, p, w != nullptr);
  if (t.taken == 0) return {p, w};
  if (w != nullptr) w = write_runs(p, t.kept, in_end, w);
  return {p + t.taken, w};
}

struct Sse2 {
  template <unsigned BYTES>
  static Masks masks(const char* at) {
    return masks_sse2<BYTES / 16>(at);
  }
  static char* write(const char* at, std::uint64_t kept, unsigned, unsigned, const char* in_end,
                     char* w) {
    return write_runs(at, kept, in_end, w);
  }
};
#endif

#if defined(__x86_64__)
// AVX2 and the population count, which every machine with AVX2 has.
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0 &&
                                                 __builtin_cpu_supports("popcnt") != 0);

// For each mask of eight bytes, the places of the bytes it keeps, in order (0x80, which the
// shuffle makes zero, past them), for the low eight bytes of sixteen and for the high eight.
constexpr std::array<std::uint64_t, 256> kept_places(unsigned first) {
  std::array<std::uint64_t, 256> places{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t word = 0;
    unsigned n = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) != 0) word |= std::uint64_t{first + bit} << (8 * n++);
    }
    for (; n < 8; ++n) word |= std::uint64_t{0x80} << (8 * n);
    places[mask] = word;
  }
  return places;
}
constexpr std::array<std::uint64_t, 256> KEPT_LOW = kept_places(0), KEPT_HIGH = kept_places(8);

__attribute__((target("avx2,popcnt"))) std::uint64_t mask32(__m256i bytes) {
  return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(bytes)));
}
template <unsigned BYTES>
__attribute__((target("avx2,popcnt"))) Masks masks_avx2(const char* p) {
  // White space by a shuffle: a table by the low four bits holds each of the four bytes at its
  // place and, elsewhere, 0x80, which no byte below 0x80 equals (a byte from 0x80 up shuffles to
  // zero, which it is not).
  const __m256i white =
      _mm256_setr_epi8(' ', -128, -128, -128, -128, -128, -128, -128, -128, '\t', '\n', -128, -128,
                       '\r', -128, -128, ' ', -128, -128, -128, -128, -128, -128, -128, -128, '\t',
                       '\n', -128, -128, '\r', -128, -128);
  const auto masks_of = [&white](__m256i v, Masks & m, unsigned shift)
      __attribute__((target("avx2,popcnt"), always_inline)) {
    const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(v, _mm256_set1_epi8('0' - 1)),
                                           _mm256_cmpgt_epi8(_mm256_set1_epi8('9' + 1), v));
    m.digits |= mask32(digit) << shift;
    m.commas |= mask32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8(','))) << shift;
    m.space |= mask32(_mm256_cmpeq_epi8(_mm256_shuffle_epi8(white, v), v)) << shift;
    m.zeros |= mask32(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('0'))) << shift;
  };
  Masks m;
  masks_of(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), m, 0);
  if (BYTES == 64) masks_of(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), m, 32);
  return m;
}

// The kept bytes packed sixteen at a time, eight to a store, by a shuffle.
__attribute__((target("avx2,popcnt"))) char* write_packed(const char* p, std::uint64_t kept,
                                                          unsigned from, unsigned to, char* w) {
  for (unsigned at = from & ~15u; at < to; at += 16) {
    const auto bits = static_cast<unsigned>(kept >> at & 0xFFFF);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    if (bits == 0xFFFF) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
      w += 16;
      continue;
    }
    const __m128i places = _mm_set_epi64x(static_cast<long long>(KEPT_HIGH[bits >> 8]),
                                          static_cast<long long>(KEPT_LOW[bits & 0xFF]));
    const __m128i packed = _mm_shuffle_epi8(v, places);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), packed);
    w += __builtin_popcount(bits & 0xFF);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(w), _mm_unpackhi_epi64(packed, packed));
    w += __builtin_popcount(bits >> 8);
  }
  return w;
}

struct Avx2 {
  template <unsigned BYTES>
  __attribute__((target("avx2,popcnt"))) static Masks masks(const char* at) {
    return masks_avx2<BYTES>(at);
  }
  __attribute__((target("avx2,popcnt"))) static char* write(const char* at, std::uint64_t kept,
                                                            unsigned from, unsigned to, const char*,
                                                            char* w) {
    return write_packed(at, kept, from, to, w);
  }
};
#endif

// Windows of sixty-four bytes from `p`, one after another for as long as each takes through
// its last ',': the last window of a text ends at the text's end, and so starts before `p`, and
// is of thirty-two bytes where no more are left.
template <class Path>
[[gnu::always_inline]] inline IntegerRun run_windows(const char* p, const char* in_end, char* w) {
  for (;;) {
    const auto readable = static_cast<std::size_t>(in_end - p);
    const unsigned width = readable > 32 ? 64 : 32;
    const char* const at = readable >= 64 ? p : in_end - width;
    const auto skipped = static_cast<unsigned>(p - at);  // the window's bytes before p
    Masks m = width == 64 ? Path::template masks<64>(at) : Path::template masks<32>(at);
    m.digits >>= skipped;
    m.commas >>= skipped;
    m.space >>= skipped;
    m.zeros >>= skipped;
    const Take t = take(m, width - skipped, p, w != nullptr);
    if (t.taken == 0) break;
    if (w != nullptr) w = Path::write(at, t.kept << skipped, skipped, skipped + t.taken, in_end, w);
    p += t.taken;
    if (skipped != 0 || p[-1] != ',') break;  // the text's last window, or the array's end
  }
  return {p, w};
}

#if defined(__SSE2__)
[[gnu::noinline]] IntegerRun run_sse2(const char* p, const char* in_end, char* w) {
  return run_windows<Sse2>(p, in_end, w);
}
#endif
#if defined(__x86_64__)
__attribute__((target("avx2,popcnt"), noinline)) IntegerRun run_avx2(const char* p,
                                                                     const char* in_end, char* w) {
  return run_windows<Avx2>(p, in_end, w);
}
#endif

}  // namespace

IntegerRun integer_run_on(const char* begin, const char* p, const char* in_end, char* w,
                          VectorPath path) {
  if (path == VectorPath::scalar) return {p, w};
#if defined(__SSE2__)
  if (in_end - begin < 64) return run_short(p, in_end, w);
#if defined(__x86_64__)
  // Sixty-four bytes in two loads and packed by a shuffle.
  if (path == VectorPath::widest && HAS_AVX2) return run_avx2(p, in_end, w);
#endif
  return run_sse2(p, in_end, w);
#else
  (void)begin;
  (void)in_end;
  return {p, w};
#endif
}

IntegerRun integer_run(const char* begin, const char* p, const char* in_end, char* w) {
  return integer_run_on(begin, p, in_end, w, VectorPath::widest);
}

}  // namespace tovik::agent::detail
