#include "app/json_lexer.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "app/json_simd.hpp"
#include "app/utf8.hpp"

namespace tovik::agent::detail {

void Lexer::too_deep() {
  --depth_;
  fail("Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels", pos_);
}

void Lexer::fail(const std::string& what, std::size_t at) {
  throw JsonParseError(what + " at byte " + std::to_string(at), at);
}

void Lexer::charge(std::size_t bytes) {
  if (bytes > budget_ - used_) {
    throw JsonBudgetExceeded("Document needs more than " + std::to_string(budget_) +
                                 " bytes of memory at byte " + std::to_string(pos_),
                             pos_);
  }
  used_ += bytes;
}

void Lexer::check_document() {
  if (in_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected byte-order mark", 0);
  if (const auto bad = first_invalid_utf8(in_); bad != std::string_view::npos) {
    fail("Invalid UTF-8", bad);
  }
}

void Lexer::skip_white_space() {
  // A spaced text's one space costs a byte's test.
  if (pos_ + 1 < in_.size() && in_[pos_] == ' ' &&
      static_cast<unsigned char>(in_[pos_ + 1]) > ' ') {
    ++pos_;
    return;
  }
  pos_ = white_space_end(in_, pos_);
}

JsonValue Lexer::parse_scalar() {
  switch (peek()) {
    case 'n':
      if (consume_literal("null")) return JsonValue(nullptr);
      break;
    case 't':
      if (consume_literal("true")) return JsonValue(true);
      break;
    case 'f':
      if (consume_literal("false")) return JsonValue(false);
      break;
    case 'N':
      if (consume_literal("NaN")) return JsonValue(std::numeric_limits<double>::quiet_NaN());
      break;
    case 'I':
      if (consume_literal("Infinity")) return JsonValue(std::numeric_limits<double>::infinity());
      break;
    case '-':
      if (consume_literal("-Infinity")) return JsonValue(-std::numeric_limits<double>::infinity());
      return parse_number();
    default:
      if (peek() >= '0' && peek() <= '9') return parse_number();
      break;
  }
  fail("Expecting value", pos_);
}

std::string_view Lexer::parse_string() {
  const std::size_t start = pos_;
  ++pos_;  // opening quote
  bool escaped = false;
  for (;;) {
    // Take the plain run in one piece.
    std::size_t run = pos_;
    while (run < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[run]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++run;
    }
    if (escaped) text_scratch_.append(in_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= in_.size()) fail("Unterminated string starting", start);
    const char c = in_[pos_];
    if (c == '"') {
      ++pos_;
      if (!escaped) return in_.substr(start + 1, pos_ - start - 2);
      return text_scratch_;
    }
    if (c != '\\') fail("Invalid control character", pos_);
    if (!escaped) {
      escaped = true;
      text_scratch_.assign(in_.data() + start + 1, pos_ - start - 1);
    }
    parse_escape();
  }
}

void Lexer::parse_escape() {
  const std::size_t at = pos_;
  if (pos_ + 1 >= in_.size()) fail("Unterminated string starting", at);
  const char e = in_[pos_ + 1];
  pos_ += 2;
  static constexpr std::string_view SIMPLE = "\"\\/bfnrt";
  static constexpr std::string_view MEANING = "\"\\/\b\f\n\r\t";
  if (const auto k = SIMPLE.find(e); k != std::string_view::npos) {
    text_scratch_ += MEANING[k];
    return;
  }
  if (e != 'u') fail("Invalid \\escape", at);
  char32_t cp = read_hex4(pos_);
  pos_ += 4;
  // Surrogates, case by case:
  // - a high surrogate (D800..DBFF) directly followed by an escaped low one (DC00..DFFF) is one
  //   character beyond the basic plane: \ud83d\ude00 is U+1F600;
  // - a high surrogate followed by anything else, including an escape that is not a low
  //   surrogate (\ud800\ue000, \ud800\ud800), stays a lone surrogate, and the escape after it
  //   is read on its own;
  // - a low surrogate that no high one precedes (\udc00\ud800 starts with one) stays lone.
  // A lone surrogate is held in its generalised three-byte UTF-8 form, so that writing gives
  // back the same escape.
  if (cp >= 0xD800 && cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
    const char32_t low = read_hex4(pos_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos_ += 6;
    }
  }
  utf8::append(text_scratch_, cp);
}

unsigned Lexer::read_hex4(std::size_t at) const {
  if (at + 4 > in_.size()) fail("Invalid \\uXXXX escape", at);
  unsigned value = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const char c = in_[at + k];
    value <<= 4;
    if (c >= '0' && c <= '9') {
      value |= static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value |= static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      value |= static_cast<unsigned>(c - 'A' + 10);
    } else {
      fail("Invalid \\uXXXX escape", at);
    }
  }
  return value;
}

Lexer::NumberText Lexer::scan_number() {
  const std::size_t start = pos_;
  const auto digits = [&] {
    while (peek() >= '0' && peek() <= '9') ++pos_;
  };
  if (peek() == '-') ++pos_;
  if (peek() == '0') {
    ++pos_;
  } else if (peek() >= '1' && peek() <= '9') {
    digits();
  } else {
    fail("Expecting value", start);
  }
  NumberText number;
  if (peek() == '.') {
    ++pos_;
    if (!(peek() >= '0' && peek() <= '9')) fail("Expecting digits after '.'", pos_);
    digits();
    number.has_fraction = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (!(peek() >= '0' && peek() <= '9')) fail("Expecting exponent digits", pos_);
    digits();
    number.has_exponent = true;
  }
  number.text = in_.substr(start, pos_ - start);
  return number;
}

JsonValue Lexer::parse_number() {
  const NumberText number = scan_number();
  const bool is_integer = !number.has_fraction && !number.has_exponent;
  const std::string_view text = number.text;
  const char* const end = text.data() + text.size();
  if (is_integer) {
    std::int64_t value = 0;
    const auto [stop, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc() && stop == end) return JsonValue(static_cast<long long>(value));
    charge(JsonValue::text_heap_bytes(text.size()));
    return JsonValue(JsonBigInteger{std::string(text)});
  }
  double value = 0;
  if (std::from_chars(text.data(), end, value).ec == std::errc()) return JsonValue(value);
  // Out of range: strtod gives the correctly signed infinity or zero (the agent never changes
  // the C locale, so the decimal point is '.').
  return JsonValue(std::strtod(std::string(text).c_str(), nullptr));
}

}  // namespace tovik::agent::detail
