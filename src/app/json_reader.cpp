#include "app/json_reader.hpp"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_set>
#include <vector>

#include "app/json_writer.hpp"
#include "app/utf8.hpp"

namespace tovik::agent {
namespace {

// What reading and transcoding share: the input, the position and nesting depth, the budget,
// and the grammar of every token, with its failure texts.
class Lexer {
 public:
  Lexer(std::string_view in, std::size_t budget) : in_(in), budget_(budget) {}
  std::size_t charged() const { return used_; }

 protected:
  // Counts one level of nesting for as long as it lives.
  class DepthGuard {
   public:
    explicit DepthGuard(Lexer& lexer);
    ~DepthGuard() { --lexer_.depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

   private:
    Lexer& lexer_;
  };

  [[noreturn]] static void fail(const std::string& what, std::size_t at);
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
  bool consume_literal(std::string_view word);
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

// A recursive-descent reader. Arrays and objects collect their items on two scratch stacks that
// live for the whole document, and each container is allocated once, at its final size, when it
// closes. Every allocation is charged against the budget before it is made.
class Reader : public Lexer {
 public:
  using Lexer::Lexer;
  JsonValue parse_document();

 private:
  template <class T>
  void push(std::vector<T>& stack, T item);
  JsonValue parse_value();
  JsonValue parse_array();
  JsonValue parse_object();

  std::vector<JsonValue> item_scratch_;
  std::vector<JsonObject::Member> member_scratch_;
};

Lexer::DepthGuard::DepthGuard(Lexer& lexer) : lexer_(lexer) {
  if (++lexer_.depth_ > JSON_MAX_DEPTH) {
    --lexer_.depth_;
    fail("Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels", lexer_.pos_);
  }
}

void Lexer::fail(const std::string& what, std::size_t at) {
  throw JsonParseError(what + " at byte " + std::to_string(at), at);
}

void Lexer::charge(std::size_t bytes) {
  if (bytes > budget_ - used_) {
    fail("Document needs more than " + std::to_string(budget_) + " bytes of memory", pos_);
  }
  used_ += bytes;
}

// Grows a scratch stack by doubling, charging the new block in full while the old one still
// exists, and keeping the larger block charged from then on.
template <class T>
void Reader::push(std::vector<T>& stack, T item) {
  if (stack.size() == stack.capacity()) {
    const std::size_t old_bytes = stack.capacity() * sizeof(T);
    const std::size_t new_capacity = std::max<std::size_t>(16, stack.capacity() * 2);
    charge(new_capacity * sizeof(T));
    stack.reserve(new_capacity);
    used_ -= old_bytes;
  }
  stack.push_back(std::move(item));
}

void Lexer::check_document() {
  if (in_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected byte-order mark", 0);
  if (const auto bad = first_invalid_utf8(in_); bad != std::string_view::npos) {
    fail("Invalid UTF-8", bad);
  }
}

JsonValue Reader::parse_document() {
  check_document();
  skip_space();
  JsonValue value = parse_value();
  skip_space();
  if (pos_ != in_.size()) fail("Extra data", pos_);
  return value;
}

void Lexer::skip_white_space() {
  while (pos_ < in_.size()) {
    const char c = in_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool Lexer::consume_literal(std::string_view word) {
  if (in_.substr(pos_, word.size()) != word) return false;
  pos_ += word.size();
  return true;
}

JsonValue Reader::parse_value() {
  switch (peek()) {
    case '{':
      return parse_object();
    case '[':
      return parse_array();
    case '"': {
      const std::string_view text = parse_string();
      charge(JsonValue::text_heap_bytes(text.size()));
      return JsonValue(text);
    }
    default:
      return parse_scalar();
  }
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

// Items separated by commas up to `close`, white space around each; an empty list is allowed,
// a trailing comma is not (the item parser then fails on the closing bracket).
template <class ParseItem>
void Lexer::parse_items(char close, ParseItem parse_item) {
  skip_space();
  if (peek() == close) {
    ++pos_;
    return;
  }
  for (;;) {
    skip_space();
    parse_item();
    skip_space();
    if (peek() == ',') {
      ++pos_;
      continue;
    }
    if (peek() == close) {
      ++pos_;
      return;
    }
    fail(std::string("Expecting ',' delimiter or '") + close + "'", pos_);
  }
}

JsonValue Reader::parse_array() {
  const DepthGuard guard(*this);
  ++pos_;  // '['
  const std::size_t first = item_scratch_.size();
  parse_items(']', [&] { push(item_scratch_, parse_value()); });
  const std::size_t count = item_scratch_.size() - first;
  charge(sizeof(JsonArray) + count * sizeof(JsonValue));
  const auto begin = item_scratch_.begin() + static_cast<std::ptrdiff_t>(first);
  JsonArray items(std::make_move_iterator(begin), std::make_move_iterator(item_scratch_.end()));
  item_scratch_.erase(begin, item_scratch_.end());
  return JsonValue(std::move(items));
}

JsonValue Reader::parse_object() {
  const DepthGuard guard(*this);
  ++pos_;  // '{'
  const std::size_t first = member_scratch_.size();
  parse_items('}', [&] {
    if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
    std::string name(parse_string());
    if (name.capacity() > std::string().capacity()) charge(name.capacity() + 1);
    skip_space();
    if (peek() != ':') fail("Expecting ':' delimiter", pos_);
    ++pos_;
    skip_space();
    JsonValue value = parse_value();
    push(member_scratch_, JsonObject::Member(std::move(name), std::move(value)));
  });
  const std::size_t count = member_scratch_.size() - first;
  charge(JsonObject::heap_bytes(count));
  JsonObject object;
  object.reserve(count);
  // A repeated name keeps its first position and takes the last value.
  for (std::size_t i = first; i < member_scratch_.size(); ++i) {
    object.set(std::move(member_scratch_[i].first), std::move(member_scratch_[i].second));
  }
  member_scratch_.resize(first);
  return JsonValue(std::move(object));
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

// Reads a text by the reader's grammar and writes its compact form as it goes, with no tree:
// the same bytes as writing what the reader builds. Strings, numbers and literals take the
// reader's and the writer's own paths. An object that repeats a member name needs the tree
// (the last value at the first one's place): that ends the pass with NeedsTree.
class Transcoder : public Lexer {
 public:
  struct NeedsTree {};

  Transcoder(std::string_view in, std::string& out, NonFinite non_finite, JsonIdSpan* id)
      : Lexer(in, std::numeric_limits<std::size_t>::max()),
        out_(out),
        non_finite_(non_finite),
        id_(id) {}
  void transcode_document();

 private:
  // A member name as written into out_: its compact form is canonical, so two names are the
  // same exactly when their written forms are.
  struct Span {
    std::size_t at, size;
  };
  struct SpanHash {
    const std::string* out;
    std::size_t operator()(const Span& s) const {
      return std::hash<std::string_view>()(std::string_view(out->data() + s.at, s.size));
    }
  };
  struct SpanEqual {
    const std::string* out;
    bool operator()(const Span& a, const Span& b) const {
      return std::string_view(out->data() + a.at, a.size) ==
             std::string_view(out->data() + b.at, b.size);
    }
  };
  using SpanSet = std::unordered_set<Span, SpanHash, SpanEqual>;
  // Objects up to this many members are searched in a line, larger ones through a set.
  static constexpr std::size_t LINEAR_NAMES = 16;

  void transcode_value();
  void transcode_string();
  void transcode_array();
  void transcode_object();
  void note_name(std::size_t first, Span name, std::unique_ptr<SpanSet>& set);

  std::string& out_;
  NonFinite non_finite_;
  JsonIdSpan* id_;
  std::vector<Span> names_;  // of every object still open, innermost last
};

// The text is validated as UTF-8 on the way, not in a pass of its own before: every byte
// outside a string is ASCII by the grammar, a plain run is ASCII, and every other string is
// checked as it is read. A failure is judged as the reader judges the text (an invalid byte
// anywhere comes first), so both fail alike.
void Transcoder::transcode_document() {
  if (in_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected byte-order mark", 0);
  try {
    skip_space();
    transcode_value();
    skip_space();
    if (pos_ != in_.size()) fail("Extra data", pos_);
  } catch (const JsonParseError&) {
    check_document();
    throw;
  }
}

namespace {
// Whether a number's text is what the writer writes for its value, so that it can be copied as
// it stands: an integer but "-0" (which is written 0); or a decimal without exponent whose value
// is not zero, from 1e-4 up, of at most 15 significant digits (so that the shortest digits that
// read back to the same double are its own), its fraction without a trailing zero unless it is
// ".0" after a whole number.
bool is_written_as_it_stands(std::string_view text, bool has_fraction, bool has_exponent) {
  if (has_exponent) return false;
  if (text.front() == '-') text.remove_prefix(1);
  if (!has_fraction) return true;
  const std::size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point), fraction = text.substr(point + 1);
  std::size_t significant = 0;
  if (whole == "0") {
    const std::size_t leading = fraction.find_first_not_of('0');
    if (leading == std::string_view::npos || leading > 3) return false;  // zero, or below 1e-4
    significant = fraction.size() - leading;
  } else {
    significant = whole.size() + fraction.size();
    if (fraction == "0") return significant <= 16;  // "12.0": the digits of 12
  }
  return significant <= 15 && fraction.back() != '0';
}
}  // namespace

void Transcoder::transcode_value() {
  const char next = peek();
  if (next == '{') return transcode_object();
  if (next == '[') return transcode_array();
  if (next == '"') return transcode_string();
  if (next == '-' ? pos_ + 1 < in_.size() && in_[pos_ + 1] >= '0' && in_[pos_ + 1] <= '9'
                  : next >= '0' && next <= '9') {
    const std::size_t start = pos_;
    const NumberText number = scan_number();
    if (number.text == "-0") {
      out_ += '0';
    } else if (is_written_as_it_stands(number.text, number.has_fraction, number.has_exponent)) {
      out_.append(number.text);
    } else {
      pos_ = start;  // the reader's value and the writer's form
      append_json(out_, parse_number(), non_finite_);
    }
    return;
  }
  for (const std::string_view literal : {"true", "false", "null"}) {
    if (consume_literal(literal)) {
      out_.append(literal);
      return;
    }
  }
  // NaN and the infinities take the reader's and the writer's own paths: they come out as the
  // writer writes them in this mode.
  append_json(out_, parse_scalar(), non_finite_);
}

// A string of printable ASCII without escapes is written as it stands, in one pass; any other
// goes through the reader's decoding (its bytes checked as UTF-8) and the writer's escaping.
void Transcoder::transcode_string() {
  const std::size_t end = json_plain_run_end(in_, pos_ + 1);
  if (end < in_.size() && in_[end] == '"') {
    out_.append(in_.data() + pos_, end + 1 - pos_);
    pos_ = end + 1;
    return;
  }
  const std::size_t start = pos_;
  const std::string_view text = parse_string();
  const std::string_view raw = in_.substr(start, pos_ - start);
  if (const auto bad = first_invalid_utf8(raw); bad != std::string_view::npos) {
    fail("Invalid UTF-8", start + bad);
  }
  append_json_string(out_, text);
}

void Transcoder::transcode_array() {
  const DepthGuard guard(*this);
  ++pos_;  // '['
  out_ += '[';
  bool first = true;
  parse_items(']', [&] {
    if (!first) out_ += ',';
    first = false;
    transcode_value();
  });
  out_ += ']';
}

void Transcoder::note_name(std::size_t first, Span name, std::unique_ptr<SpanSet>& set) {
  const std::size_t count = names_.size() - first;
  if (set) {
    if (!set->insert(name).second) throw NeedsTree{};
    return;
  }
  const SpanEqual equal{&out_};
  for (std::size_t i = first; i < names_.size(); ++i) {
    if (equal(names_[i], name)) throw NeedsTree{};
  }
  names_.push_back(name);
  if (count + 1 > LINEAR_NAMES) {
    set = std::make_unique<SpanSet>(names_.begin() + static_cast<std::ptrdiff_t>(first),
                                    names_.end(), 0, SpanHash{&out_}, SpanEqual{&out_});
    names_.resize(first);
  }
}

void Transcoder::transcode_object() {
  const DepthGuard guard(*this);
  ++pos_;  // '{'
  out_ += '{';
  const std::size_t first = names_.size();
  std::unique_ptr<SpanSet> set;  // for a large object
  bool first_member = true;
  parse_items('}', [&] {
    if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
    if (!first_member) out_ += ',';
    first_member = false;
    const std::size_t at = out_.size();
    transcode_string();
    note_name(first, {at, out_.size() - at}, set);
    skip_space();
    if (peek() != ':') fail("Expecting ':' delimiter", pos_);
    ++pos_;
    skip_space();
    out_ += ':';
    const bool is_id = id_ != nullptr && depth_ == 1 &&
                       std::string_view(out_.data() + at, out_.size() - 1 - at) == "\"id\"";
    const std::size_t value_at = out_.size();
    transcode_value();
    if (is_id) *id_ = {true, value_at, out_.size() - value_at};
  });
  names_.resize(first);
  out_ += '}';
}

}  // namespace

bool append_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite,
                         JsonIdSpan* id) {
  const std::size_t mark = out.size();
  try {
    Transcoder(bytes, out, non_finite, id).transcode_document();
    return true;
  } catch (const Transcoder::NeedsTree&) {
    out.resize(mark);
    return false;
  } catch (...) {
    out.resize(mark);
    throw;
  }
}

void write_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite) {
  if (!append_compact_json(bytes, out, non_finite)) {
    append_json(out, parse_json(bytes), non_finite);
  }
}

JsonValue parse_json(std::string_view bytes, std::size_t budget) {
  return Reader(bytes, budget).parse_document();
}

std::size_t json_parse_cost(std::string_view bytes) {
  Reader reader(bytes, std::numeric_limits<std::size_t>::max());
  reader.parse_document();
  return reader.charged();
}

}  // namespace tovik::agent
