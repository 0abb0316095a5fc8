#include "app/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif
#include <string>

#include "app/json_simd.hpp"
#include "app/utf8.hpp"

namespace tovik::agent {

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

// Whether a byte goes out as it is: printable ASCII but the quote and the backslash.
constexpr auto PLAIN = [] {
  std::array<bool, 256> plain{};
  for (int c = 0; c < 256; ++c) plain[c] = detail::is_plain_byte(static_cast<unsigned char>(c));
  return plain;
}();
bool is_plain(unsigned char c) { return PLAIN[c]; }

// The two-character escapes, the reader's parse_escape table read backwards ("\/" is never
// written): the character in MEANING at k is written as a backslash and LETTER[k].
constexpr std::string_view MEANING = "\"\\\b\f\n\r\t";
constexpr std::string_view LETTER = "\"\\bfnrt";

void write_string(std::string_view s, std::string& out) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t run = json_plain_run_end(s, i);
    out.append(s.data() + i, run - i);  // the plain run in one piece
    if (run == s.size()) break;
    i = run;
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = c;
    std::size_t len = 1;
    if (const auto k = MEANING.find(static_cast<char>(c)); k != std::string_view::npos) {
      out += '\\';
      out += LETTER[k];
    } else if (c < 0x80) {  // other control characters and DEL
      append_u_escape(out, c);
    } else if ((len = utf8::sequence_at(s, i, true, &cp)) == 0) {
      append_u_escape(out, 0xFFFD);  // not UTF-8 at all: only values built in code hold such bytes
      len = 1;
    } else if (cp >= 0x10000) {  // a surrogate pair
      const char32_t v = cp - 0x10000;
      append_u_escape(out, 0xD800 + static_cast<unsigned>(v >> 10));
      append_u_escape(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      append_u_escape(out, static_cast<unsigned>(cp));
    }
    i += len;
  }
  out += '"';
}

// Shortest digits that read back to the same double; exponent form below 1e-4 and from 1e16.
void write_double(double d, std::string& out, NonFinite non_finite) {
  if (!std::isfinite(d)) {
    if (non_finite == NonFinite::as_null) {
      out += "null";
    } else {
      out += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
    }
    return;
  }
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "e-" : "e+";
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_digits);
    out += '.';
    out.append(digits, int_digits);
  }
}

// Writes into `out`; with a sink, hands `out` over whenever it has grown past a piece's size,
// so that a large document is never held as one string.
struct Writer {
  std::string& out;
  NonFinite non_finite;
  const JsonSink* sink = nullptr;

  void hand_over_if_full() {
    if (sink != nullptr && out.size() >= JSON_PIECE_BYTES) {
      (*sink)(out);
      out.clear();
    }
  }
  void value(const JsonValue& value);
};

void Writer::value(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::null:
      out += "null";
      return;
    case JsonValue::Type::boolean:
      out += value.as_bool() ? "true" : "false";
      return;
    case JsonValue::Type::integer: {
      char buf[24];
      const auto r = std::to_chars(buf, buf + sizeof buf, value.as_integer());
      out.append(buf, r.ptr);
      return;
    }
    case JsonValue::Type::big_integer:
      out += value.as_big_integer().digits;
      return;
    case JsonValue::Type::number:
      write_double(value.as_number(), out, non_finite);
      return;
    case JsonValue::Type::string:
      write_string(value.as_string(), out);
      return;
    case JsonValue::Type::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value.as_array()) {
        if (!first) out += ',';
        first = false;
        this->value(item);
        hand_over_if_full();
      }
      out += ']';
      return;
    }
    case JsonValue::Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, member] : value.as_object()) {
        if (!first) out += ',';
        first = false;
        write_string(name, out);
        out += ':';
        this->value(member);
        hand_over_if_full();
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

namespace {
#if defined(__x86_64__)
// The bytes of the 32 at `at` that are not plain, as bytes of all ones: below 0x20, DEL and
// beyond ASCII (the bytes that, plus one and taken as signed, are below `limit`, 0x21), the quote
// and the backslash. Those two are found in one shuffle of the byte plus one: a table by its low
// four bits holds 0x23 ('"' + 1) and 0x5D ('\\' + 1) at their places and, elsewhere, 0x80, which
// no byte below 0x80 equals (a byte from 0x80 up shuffles to zero, which it is not).
__attribute__((target("avx2"), always_inline)) inline __m256i special_avx2(__m256i bytes,
                                                                           __m256i limit) {
  const __m256i quote_or_backslash =
      _mm256_setr_epi8(-128, -128, -128, 0x23, -128, -128, -128, -128, -128, -128, -128, -128, -128,
                       0x5D, -128, -128, -128, -128, -128, 0x23, -128, -128, -128, -128, -128, -128,
                       -128, -128, -128, 0x5D, -128, -128);
  const __m256i next = _mm256_add_epi8(bytes, _mm256_set1_epi8(1));
  return _mm256_or_si256(_mm256_cmpgt_epi8(limit, next),
                         _mm256_cmpeq_epi8(_mm256_shuffle_epi8(quote_or_backslash, next), next));
}
__attribute__((target("avx2"), always_inline)) inline unsigned mask_of(__m256i special) {
  return static_cast<unsigned>(_mm256_movemask_epi8(special));
}

// Thirty-two bytes at a time, on the machines that have AVX2 (most do), sixty-four while the
// text lasts, for a text of thirty-two bytes or more: the same test as below. With COPY, each
// step's bytes are stored at `w` (for the byte at `i`, with thirty-two or more from there on) as
// they are read.
template <bool COPY>
__attribute__((target("avx2"))) std::size_t plain_run_end_avx2(std::string_view text, std::size_t i,
                                                               char* w) {
  __m256i limit = _mm256_set1_epi8(0x21);
  // Known to the compiler, the limit would be tested as a minimum and an equality, two steps
  // where one compare does.
  asm("" : "+x"(limit));
  const char* const begin = text.data();
  const std::size_t first = i;  // the byte `w` is for
  const auto load =
      [ begin, w, first ](std::size_t at) __attribute__((target("avx2"), always_inline)) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + at));
    if (COPY) _mm256_storeu_si256(reinterpret_cast<__m256i*>(w + (at - first)), bytes);
    return bytes;
  };
  if (text.size() - i >= 64) {
    for (const std::size_t last = text.size() - 64; i <= last; i += 64) {
      const __m256i low = special_avx2(load(i), limit);
      const __m256i high = special_avx2(load(i + 32), limit);
      const __m256i either = _mm256_or_si256(low, high);
      if (_mm256_testz_si256(either, either) != 0) continue;
      const unsigned low_mask = mask_of(low);
      return low_mask != 0 ? i + __builtin_ctz(low_mask) : i + 32 + __builtin_ctz(mask_of(high));
    }
  }
  for (; i + 32 <= text.size(); i += 32) {
    if (const unsigned mask = mask_of(special_avx2(load(i), limit)); mask != 0) {
      return i + __builtin_ctz(mask);
    }
  }
  if (i == text.size()) return i;
  // The last few in one look at the last thirty-two, those before `i` left out.
  const std::size_t last = text.size() - 32;
  const unsigned mask = mask_of(special_avx2(load(last), limit)) >> (i - last);
  return mask != 0 ? i + __builtin_ctz(mask) : text.size();
}
const bool HAS_AVX2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
#endif
}  // namespace

std::size_t json_plain_run_end(std::string_view text, std::size_t from) {
  return detail::json_plain_run_end_on(text, from, detail::VectorPath::widest);
}

namespace detail {

bool has_vector_path(VectorPath path) {
  switch (path) {
    case VectorPath::widest:
#if defined(__x86_64__)
      return HAS_AVX2;
#else
      return false;
#endif
    case VectorPath::sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case VectorPath::scalar:
      return true;
  }
  return false;
}

std::size_t json_plain_run_end_on(std::string_view text, std::size_t from, VectorPath path) {
  std::size_t i = from;
  // A few bytes (a file's stem, a short name) are looked at one by one: setting up the wider
  // steps would cost more than they save.
  if (text.size() - i < 16) {
    while (i < text.size() && is_plain(static_cast<unsigned char>(text[i]))) ++i;
    return i;
  }
#if defined(__x86_64__)
  if (path == VectorPath::widest && HAS_AVX2 && text.size() >= 32) {
    return plain_run_end_avx2<false>(text, i, nullptr);
  }
#endif
#if defined(__SSE2__)
  // Sixteen bytes at a time where every x86-64 can; the last few in one look at the last
  // sixteen, those before `i` left out.
  for (; path != VectorPath::scalar && i + 16 <= text.size(); i += 16) {
    if (const unsigned mask = detail::json_special_mask16(text.data() + i); mask != 0) {
      return i + __builtin_ctz(mask);
    }
  }
  if (path != VectorPath::scalar && i < text.size() && text.size() >= 16) {
    const std::size_t last = text.size() - 16;
    const unsigned mask = detail::json_special_mask16(text.data() + last) >> (i - last);
    return mask != 0 ? i + __builtin_ctz(mask) : text.size();
  }
#endif
  // Eight bytes at a time while none is a control character, DEL or beyond ASCII, a quote or
  // a backslash: most strings the agent carries are long runs of plain text.
  for (std::uint64_t w; i + sizeof w <= text.size(); i += sizeof w) {
    std::memcpy(&w, text.data() + i, sizeof w);
    if (has_special_byte(w)) break;
  }
  while (i < text.size() && is_plain(static_cast<unsigned char>(text[i]))) ++i;
  return i;
}

std::size_t json_plain_run_copy_on(std::string_view text, std::size_t from, char* w,
                                   VectorPath path) {
#if defined(__x86_64__)
  if (path == VectorPath::widest && HAS_AVX2 && text.size() - from >= 32) {
    return plain_run_end_avx2<true>(text, from, w);
  }
#endif
  const std::size_t end = json_plain_run_end_on(text, from, path);
  std::memcpy(w, text.data() + from, end - from);
  return end;
}

}  // namespace detail

std::size_t json_plain_run_copy(std::string_view text, std::size_t from, char* w) {
  return detail::json_plain_run_copy_on(text, from, w, detail::VectorPath::widest);
}

void write_json(const JsonValue& value, const JsonSink& sink, NonFinite non_finite) {
  std::string piece;
  piece.reserve(JSON_PIECE_BYTES * 2);
  Writer{piece, non_finite, &sink}.value(value);
  if (!piece.empty()) sink(piece);
}

std::string write_json(const JsonValue& value, NonFinite non_finite) {
  std::string out;
  Writer{out, non_finite}.value(value);
  return out;
}

void append_json(std::string& out, const JsonValue& value, NonFinite non_finite) {
  Writer{out, non_finite}.value(value);
}

void append_json_string(std::string& out, std::string_view text) { write_string(text, out); }

JsonPieces JsonPieces::of(const JsonValue& value) {
  JsonPieces out;
  write_json(
      value, [&out](std::string_view piece) { out.pieces_.emplace_back(piece); },
      NonFinite::as_null);
  return out;
}

std::string& JsonPieces::new_tail() {
  pieces_.emplace_back().reserve(JSON_PIECE_BYTES + JSON_PIECE_BYTES / 4);
  return pieces_.back();
}

void JsonPieces::append(JsonPieces&& later) {
  pieces_.insert(pieces_.end(), std::make_move_iterator(later.pieces_.begin()),
                 std::make_move_iterator(later.pieces_.end()));
  later.pieces_.clear();
}

std::size_t JsonPieces::size() const {
  std::size_t n = 0;
  for (const auto& piece : pieces_) n += piece.size();
  return n;
}

std::string JsonPieces::joined() const {
  std::string out;
  out.reserve(size());
  for (const auto& piece : pieces_) out += piece;
  return out;
}

}  // namespace tovik::agent
