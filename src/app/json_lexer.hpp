// The token grammar that the tree reader (json_reader) and the one pass (json_transcode) share:
// the input, the position, the nesting depth, the memory budget, every token's reading and every
// failure text, so that both read alike and fail alike at the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/json_error.hpp"
#include "app/json_simd.hpp"
#include "app/json_value.hpp"

namespace tovik::agent::detail {

// Whether `c` is JSON white space: space, tab, line feed or carriage return.
inline bool is_white_space(char c) {
  constexpr std::uint64_t WHITE = std::uint64_t{1} << ' ' | std::uint64_t{1} << '\t' |
                                  std::uint64_t{1} << '\n' | std::uint64_t{1} << '\r';
  const auto byte = static_cast<unsigned char>(c);
  return byte <= ' ' && (WHITE >> byte & 1) != 0;
}

#if defined(__SSE2__)
// Of the sixteen bytes at `at`, the spaces, as a bit mask.
inline unsigned spaces_mask16(const char* at) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(' '))));
}
#endif

// Where the run of white space at `p` ends, at `end` at most: an indented text's line break and
// indentation in one look at sixteen bytes, a deeper indentation sixteen bytes a look.
inline const char* white_space_end(const char* p, const char* end) {
#if defined(__SSE2__)
  if (end - p > 16 && *p == '\n') {
    // Sixteen spaces after the line break take p to the end at most.
    p += 1 + __builtin_ctz(~spaces_mask16(p + 1));
    if (p != end && static_cast<unsigned char>(*p) > ' ') return p;
  }
#endif
  if (p != end && *p == '\n') ++p;
#if defined(__SSE2__)
  for (; end - p >= 16; p += 16) {
    if (const unsigned spaces = spaces_mask16(p); spaces != 0xFFFFu) {
      p += __builtin_ctz(~spaces);
      if (static_cast<unsigned char>(*p) > ' ') return p;
      break;
    }
  }
#endif
  while (p != end && is_white_space(*p)) ++p;
  return p;
}
inline std::size_t white_space_end(std::string_view text, std::size_t pos) {
  return static_cast<std::size_t>(white_space_end(text.data() + pos, text.data() + text.size()) -
                                  text.data());
}

// What reading and transcoding share: the input, the position and nesting depth, the budget,
// and the grammar of every token, with its failure texts.
class Lexer {
 public:
  Lexer(std::string_view in, std::size_t budget) : in_(in), budget_(budget) {}
  std::size_t charged() const { return used_; }

 protected:
  // One level of nesting more, failing past JSON_MAX_DEPTH, and one less.
  void enter_level() {
    if (++depth_ > JSON_MAX_DEPTH) too_deep();
  }
  void leave_level() { --depth_; }
  // Counts one level of nesting for as long as it lives.
  class DepthGuard {
   public:
    explicit DepthGuard(Lexer& lexer) : lexer_(lexer) { lexer_.enter_level(); }
    ~DepthGuard() { lexer_.leave_level(); }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Lexer& lexer_;
  };

  [[noreturn]] static void fail(const std::string& what, std::size_t at);
  [[noreturn]] void too_deep();
  void charge(std::size_t bytes);

  // The checks of the whole text that come before its first token.
  void check_document();
  char peek() const { return pos_ < in_.size() ? in_[pos_] : '\0'; }
  // Most tokens of a compact text follow each other with no white space at all.
  void skip_space() {
    if (pos_ < in_.size() && static_cast<unsigned char>(in_[pos_]) > ' ') return;
    skip_white_space();
  }
  void skip_white_space();
  bool consume_literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  template <class ParseItem>
  void parse_items(char close, ParseItem parse_item);
  // The string's content: a view of the input when it has no escapes, else of text_scratch_.
  std::string_view parse_string();
  void parse_escape();
  unsigned read_hex4(std::size_t at) const;
  // The number at pos_ by the JSON grammar, pos_ moved past it.
  struct NumberText {
    std::string_view text;
    bool has_fraction = false, has_exponent = false;
  };
  NumberText scan_number();
  JsonValue parse_number();
  // A literal (null, true, false, NaN, Infinity, -Infinity) or a number; fails with "Expecting
  // value" for anything else but a string, an array or an object, which are the caller's.
  JsonValue parse_scalar();

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::size_t budget_;
  std::size_t used_ = 0;
  std::string text_scratch_;
};

}  // namespace tovik::agent::detail
