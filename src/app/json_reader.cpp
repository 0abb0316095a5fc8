#include "app/json_reader.hpp"

#include <charconv>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

#include "app/json_simd.hpp"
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

void Lexer::too_deep() {
  --depth_;
  fail("Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels", pos_);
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

// A member name in its compact form, quotes included: a piece of the input when that is its
// form, else of the output. The compact form is canonical, so two names are the same exactly
// when their forms are.
struct NameSpan {
  std::size_t at, size;
  bool written;  // in the output rather than in the input
};

// An array or object the transcoder is inside of.
struct OpenContainer {
  bool object;
  std::size_t first_name;  // where its names begin on the stack of names (objects)
  std::size_t table;       // its table of names on the stack of tables (large objects), or NONE
  std::size_t id_at;       // where the value of the top-level "id" member began, or NONE
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
};
// What a transcoder keeps from one document to the next, so that a cycle of many files
// allocates it once.
struct TranscodeScratch {
  std::vector<NameSpan> names;  // of every object still open, innermost last
  std::vector<OpenContainer> open;
  // Of the large objects still open, innermost last: open addressing, each slot a name's place
  // on the stack of names plus one, or 0. Only as many as the transcoder has in use count.
  std::vector<std::vector<std::size_t>> tables;

  // Keeps what an ordinary document needs; what a huge one needed is given back, so that one
  // such file or reply does not stay resident for the agent's whole life.
  void trim() {
    constexpr std::size_t KEPT_NAMES = 1024, KEPT_TABLES = 4, KEPT_SLOTS = 1024;
    if (names.capacity() > KEPT_NAMES) std::vector<NameSpan>().swap(names);
    if (tables.size() > KEPT_TABLES) tables.resize(KEPT_TABLES);
    for (auto& table : tables) {
      if (table.capacity() > KEPT_SLOTS) std::vector<std::size_t>().swap(table);
    }
  }
};

// Reads a text by the reader's grammar and writes its compact form as it goes, with no tree:
// the same bytes as writing what the reader builds. Most of a text is usually already in that
// form, so nothing is written token by token: the input is copied in runs, up to each token
// that is written otherwise (white space left out, a number or string re-formatted). Strings,
// numbers and literals that change take the reader's and the writer's own paths. An object that
// repeats a member name needs the tree (the last value at the first one's place): that ends the
// pass with NeedsTree.
class Transcoder : public Lexer {
 public:
  struct NeedsTree {};

  Transcoder(std::string_view in, std::string& out, NonFinite non_finite, JsonIdSpan* id,
             TranscodeScratch& scratch)
      : Lexer(in, std::numeric_limits<std::size_t>::max()),
        out_(out),
        non_finite_(non_finite),
        id_(id),
        names_(scratch.names),
        open_(scratch.open),
        tables_(scratch.tables) {}
  void transcode_document();
  // Whether the whole input was its own compact form, and so left out of the output.
  bool left_as_it_stands() const { return left_as_it_stands_; }
  // An input that is its own compact form is not copied to the output at the end.
  void leave_as_it_stands() { may_leave_ = true; }

 private:
  using Span = NameSpan;
  std::string_view text_of(const Span& s) const {
    return std::string_view((s.written ? out_.data() : in_.data()) + s.at, s.size);
  }
  // Objects up to this many members are searched in a line, larger ones through a table that
  // is kept at most half full.
  static constexpr std::size_t LINEAR_NAMES = 16;

  // The input from copied_ up to pos_ is in its compact form and not yet in out_.
  void flush() {
    out_.append(in_.data() + copied_, pos_ - copied_);
    copied_ = pos_;
  }
  // Where the byte at pos_ lands in out_.
  std::size_t out_position() const { return out_.size() + (pos_ - copied_); }
  // White space is left out of the copy.
  void skip_space_between() {
    if (pos_ == in_.size() || static_cast<unsigned char>(in_[pos_]) > ' ') return;
    flush();
    skip_white_space();
    copied_ = pos_;
  }
  // The document's value and everything inside it, in one loop over a stack of the open arrays
  // and objects rather than a call per value.
  void transcode_value();
  // A string, number or literal.
  void transcode_scalar();
  // An integer, the usual number, is its own compact form but for "-0": taken without a scan.
  // Whether it was one.
  bool take_integer();
  // The other paths, out of line, so that the loop stays small.
  [[gnu::noinline]] void transcode_number();
  [[gnu::noinline]] void transcode_other_scalar();
  Span transcode_string();
  [[gnu::noinline]] Span transcode_other_string();
  // Enters the array or object at pos_; whether it is empty (and so already left).
  bool open_container(bool object);
  void close_container();
  // The name of the next member of the innermost object, up to its value.
  void transcode_name();
  void note_name(OpenContainer& object, Span name);
  void note_name_in_table(const OpenContainer& object, Span name);
  // Fills the object's table anew with `slots` slots (a power of two) from its names.
  void rebuild_table(const OpenContainer& object, std::size_t slots);

  std::string& out_;
  NonFinite non_finite_;
  JsonIdSpan* id_;
  std::size_t copied_ = 0;
  bool may_leave_ = false, left_as_it_stands_ = false;
  std::vector<Span>& names_;
  std::vector<OpenContainer>& open_;
  std::vector<std::vector<std::size_t>>& tables_;
  std::size_t tables_used_ = 0;
};

// The text is validated as UTF-8 on the way, not in a pass of its own before: every byte
// outside a string is ASCII by the grammar, a plain run is ASCII, and every other string is
// checked as it is read. A failure is judged as the reader judges the text (an invalid byte
// anywhere comes first), so both fail alike.
void Transcoder::transcode_document() {
  if (in_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected byte-order mark", 0);
  try {
    skip_space_between();
    transcode_value();
    skip_space_between();
    if (pos_ != in_.size()) fail("Extra data", pos_);
    if (may_leave_ && copied_ == 0 && out_.empty()) {
      left_as_it_stands_ = true;
      return;
    }
    flush();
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

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the plain run that starts at `from` ends (as json_plain_run_end), for the strings that
// end within sixteen bytes, as names and short values do, without a call: nothing when the
// run goes on past them or the text ends sooner.
std::optional<std::size_t> short_plain_run_end(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  if (from + 16 > text.size()) return std::nullopt;
  if (const unsigned mask = detail::json_special_mask16(text.data() + from); mask != 0) {
    return from + __builtin_ctz(mask);
  }
#else
  (void)text;
  (void)from;
#endif
  return std::nullopt;
}
}  // namespace

// The reader's grammar, item by item as its parse_items reads them: white space (left out of
// the copy) around every item, no trailing comma, and the same failures at the same bytes.
void Transcoder::transcode_value() {
  for (;;) {
    // A value.
    const char next = peek();
    if ((next == '{' || next == '[') && !open_container(next == '{')) {
      if (next == '{') {
        transcode_name();
      } else {
        skip_space_between();
      }
      continue;
    }
    if (next != '{' && next != '[') transcode_scalar();
    // After a value: the next item, or the end of as many containers as end here.
    for (;;) {
      if (open_.empty()) return;  // the document's value has ended
      OpenContainer& inner = open_.back();
      if (inner.id_at != OpenContainer::NONE) {
        *id_ = {true, inner.id_at, out_position() - inner.id_at};
        inner.id_at = OpenContainer::NONE;
      }
      skip_space_between();
      const char close = inner.object ? '}' : ']';
      if (peek() == ',') {
        ++pos_;
        if (inner.object) {
          transcode_name();
        } else {
          skip_space_between();
        }
        break;
      }
      if (peek() != close) fail(std::string("Expecting ',' delimiter or '") + close + "'", pos_);
      ++pos_;
      close_container();
    }
  }
}

bool Transcoder::open_container(bool object) {
  enter_level();
  ++pos_;  // '{' or '['
  open_.push_back({object, names_.size(), OpenContainer::NONE, OpenContainer::NONE});
  skip_space_between();
  if (peek() != (object ? '}' : ']')) return false;
  ++pos_;
  close_container();
  return true;
}

void Transcoder::close_container() {
  const OpenContainer& inner = open_.back();
  names_.resize(inner.first_name);
  if (inner.table != OpenContainer::NONE) --tables_used_;
  open_.pop_back();
  leave_level();
}

void Transcoder::transcode_name() {
  skip_space_between();
  if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
  const Span name = transcode_string();
  OpenContainer& object = open_.back();
  note_name(object, name);
  skip_space_between();
  if (peek() != ':') fail("Expecting ':' delimiter", pos_);
  ++pos_;
  skip_space_between();
  if (id_ != nullptr && depth_ == 1 && text_of(name) == "\"id\"") object.id_at = out_position();
}

void Transcoder::transcode_scalar() {
  const char next = peek();
  if (next == '"') {
    transcode_string();
    return;
  }
  if (is_digit(next) || (next == '-' && pos_ + 1 < in_.size() && is_digit(in_[pos_ + 1]))) {
    if (!take_integer()) transcode_number();
    return;
  }
  const std::string_view literal = next == 't'   ? "true"
                                   : next == 'f' ? "false"
                                   : next == 'n' ? "null"
                                                 : "";
  if (!literal.empty() && consume_literal(literal)) return;
  transcode_other_scalar();
}

// NaN and the infinities take the reader's and the writer's own paths: they come out as the
// writer writes them in this mode. Anything else fails there as the reader fails.
void Transcoder::transcode_other_scalar() {
  flush();
  append_json(out_, parse_scalar(), non_finite_);
  copied_ = pos_;
}

bool Transcoder::take_integer() {
  std::size_t end = pos_ + (in_[pos_] == '-' ? 1 : 0);
  if (in_[end] == '0') {
    ++end;
  } else {
    while (end < in_.size() && is_digit(in_[end])) ++end;
  }
  const bool is_integer = end == in_.size() || (in_[end] != '.' && (in_[end] | 0x20) != 'e');
  if (!is_integer || in_.substr(pos_, end - pos_) == "-0") return false;
  pos_ = end;
  return true;
}

void Transcoder::transcode_number() {
  const std::size_t start = pos_;
  const NumberText number = scan_number();
  if (is_written_as_it_stands(number.text, number.has_fraction, number.has_exponent) &&
      number.text != "-0") {
    return;
  }
  pos_ = start;
  flush();
  if (number.text == "-0") {
    out_ += '0';
    pos_ += 2;
  } else {  // the reader's value and the writer's form
    append_json(out_, parse_number(), non_finite_);
  }
  copied_ = pos_;
}

// A string of printable ASCII without escapes is its own compact form; any other goes through
// the reader's decoding (its bytes checked as UTF-8) and the writer's escaping.
Transcoder::Span Transcoder::transcode_string() {
  const std::size_t start = pos_;
  const std::optional<std::size_t> short_end = short_plain_run_end(in_, start + 1);
  const std::size_t end = short_end ? *short_end : json_plain_run_end(in_, start + 1);
  if (end < in_.size() && in_[end] == '"') {
    pos_ = end + 1;
    return {start, pos_ - start, false};
  }
  return transcode_other_string();
}

Transcoder::Span Transcoder::transcode_other_string() {
  const std::size_t start = pos_;
  flush();
  const std::string_view text = parse_string();
  const std::string_view raw = in_.substr(start, pos_ - start);
  if (const auto bad = first_invalid_utf8(raw); bad != std::string_view::npos) {
    fail("Invalid UTF-8", start + bad);
  }
  const std::size_t at = out_.size();
  append_json_string(out_, text);
  copied_ = pos_;
  return {at, out_.size() - at, true};
}

void Transcoder::note_name(OpenContainer& object, Span name) {
  if (object.table != OpenContainer::NONE) return note_name_in_table(object, name);
  const std::string_view text = text_of(name);
  for (std::size_t i = object.first_name; i < names_.size(); ++i) {
    if (names_[i].size == name.size && text_of(names_[i]) == text) throw NeedsTree{};
  }
  names_.push_back(name);
  if (names_.size() - object.first_name > LINEAR_NAMES) {
    if (tables_used_ == tables_.size()) tables_.emplace_back();
    object.table = tables_used_++;
    rebuild_table(object, 4 * LINEAR_NAMES);
  }
}

void Transcoder::note_name_in_table(const OpenContainer& object, Span name) {
  std::vector<std::size_t>& table = tables_[object.table];
  const std::size_t mask = table.size() - 1;
  const std::string_view text = text_of(name);
  std::size_t slot = std::hash<std::string_view>()(text) & mask;
  for (; table[slot] != 0; slot = (slot + 1) & mask) {
    const Span& other = names_[table[slot] - 1];
    if (other.size == name.size && text_of(other) == text) throw NeedsTree{};
  }
  names_.push_back(name);
  table[slot] = names_.size();
  if (2 * (names_.size() - object.first_name) > table.size()) {
    rebuild_table(object, 2 * table.size());
  }
}

void Transcoder::rebuild_table(const OpenContainer& object, std::size_t slots) {
  std::vector<std::size_t>& table = tables_[object.table];
  table.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = object.first_name; i < names_.size(); ++i) {
    std::size_t slot = std::hash<std::string_view>()(text_of(names_[i])) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = i + 1;
  }
}

}  // namespace

namespace {
// One pass over `bytes` into `out`: whether it was done (false when the tree is needed, `out`
// then as it was, as after a failure), and whether the text was left as it stands, because
// `may_leave` allowed it and it is its own compact form.
struct PassResult {
  bool done = false, left_as_it_stands = false;
};
PassResult run_transcoder(std::string_view bytes, std::string& out, NonFinite non_finite,
                          JsonIdSpan* id, bool may_leave) {
  const std::size_t mark = out.size();
  // Kept from call to call, so that a cycle of many files allocates it once.
  thread_local TranscodeScratch scratch;
  scratch.names.clear();
  scratch.open.clear();
  struct Trim {
    TranscodeScratch& scratch;
    ~Trim() { scratch.trim(); }
  } trim_after{scratch};
  try {
    Transcoder transcoder(bytes, out, non_finite, id, scratch);
    if (may_leave) transcoder.leave_as_it_stands();
    transcoder.transcode_document();
    return {true, transcoder.left_as_it_stands()};
  } catch (const Transcoder::NeedsTree&) {
    out.resize(mark);
    return {};
  } catch (...) {
    out.resize(mark);
    throw;
  }
}
}  // namespace

bool append_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite,
                         JsonIdSpan* id) {
  return run_transcoder(bytes, out, non_finite, id, false).done;
}

bool make_compact_json(std::string& text, NonFinite non_finite, JsonIdSpan* id) {
  std::string out;
  const PassResult result = run_transcoder(text, out, non_finite, id, true);
  if (result.done && !result.left_as_it_stands) text = std::move(out);
  return result.done;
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
