#include "app/json_transcode.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "app/json_integer_run.hpp"
#include "app/json_lexer.hpp"
#include "app/json_simd.hpp"
#include "app/json_writer.hpp"
#include "app/utf8.hpp"

namespace tovik::agent {
namespace {

using detail::Lexer;

// The bytes [from, to) of the input copied to `w`, and where the copy ends: a run of up to
// sixteen bytes in one store, where sixteen can be read. The output a run is copied into has
// RUN_SLACK bytes to spare past the longest it can be.
constexpr std::size_t RUN_SLACK = 16;
[[gnu::always_inline]] inline char* copy_run(char* w, const char* from, const char* to,
                                             const char* in_end) {
  const auto n = static_cast<std::size_t>(to - from);
#if defined(__SSE2__)
  if (n <= 16 && in_end - from >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    return w + n;
  }
#else
  (void)in_end;
#endif
  std::memcpy(w, from, n);
  return w + n;
}

// The table a large object's names are found through, for the repeated-name rule: open
// addressing over each name's place among the names plus one (0 for an empty slot), kept at most
// half full. `text_of(i)` is the i-th name's compact form. Where `text` goes, or nothing when a
// name of the table already has it.
template <class TextOf>
std::optional<std::size_t> name_slot(const std::vector<std::uint32_t>& table, std::string_view text,
                                     const TextOf& text_of) {
  const std::size_t mask = table.size() - 1;
  std::size_t slot = std::hash<std::string_view>()(text) & mask;
  for (; table[slot] != 0; slot = (slot + 1) & mask) {
    if (text_of(table[slot] - 1) == text) return std::nullopt;
  }
  return slot;
}
// The table filled anew with `slots` slots (a power of two) from the names [first, end).
template <class TextOf>
void rebuild_name_table(std::vector<std::uint32_t>& table, std::size_t slots, std::size_t first,
                        std::size_t end, const TextOf& text_of) {
  table.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = first; i < end; ++i) {
    std::size_t slot = std::hash<std::string_view>()(text_of(i)) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = static_cast<std::uint32_t>(i + 1);
  }
}

// A member name in its compact form, quotes included: a piece of the input when that is its
// form, else of the output. The compact form is canonical, so two names are the same exactly
// when their forms are.
// Twelve bytes: an object of millions of short names costs its text about twice, not four
// times (the pass takes no text whose places do not fit, see run_transcoder).
struct NameSpan {
  std::uint32_t at, size;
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
  std::vector<std::vector<std::uint32_t>> tables;

  // Keeps what an ordinary document needs; what a huge one needed is given back, so that one
  // such file or reply does not stay resident for the agent's whole life.
  void trim() {
    constexpr std::size_t KEPT_NAMES = 1024, KEPT_TABLES = 4, KEPT_SLOTS = 1024;
    if (names.capacity() > KEPT_NAMES) std::vector<NameSpan>().swap(names);
    if (tables.size() > KEPT_TABLES) tables.resize(KEPT_TABLES);
    for (auto& table : tables) {
      if (table.capacity() > KEPT_SLOTS) std::vector<std::uint32_t>().swap(table);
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
    const std::size_t n = pos_ - copied_;
    if (raw_) {
      const char* const in = in_.data();
      copy_run(out_.data() + w_, in + copied_, in + pos_, in + in_.size());
      w_ += n;
    } else {
      out_.append(in_.data() + copied_, n);
    }
    copied_ = pos_;
  }
  // The runs go into out_ through a pointer while no token is rewritten: out_ is sized once for
  // the whole input (a run is never longer than what it copies) and cut to what was written at
  // the end, or at the first token that is rewritten, from which on runs are appended. A white
  // space between tokens then costs a short copy, not an append.
  void begin_raw() {
    w_ = out_.size();
    out_.resize(w_ + in_.size() + RUN_SLACK);
    raw_ = true;
  }
  void end_raw() {
    if (!raw_) return;
    out_.resize(w_);
    raw_ = false;
  }
  std::size_t out_size() const { return raw_ ? w_ : out_.size(); }
  // Where the byte at pos_ lands in out_.
  std::size_t out_position() const { return out_size() + (pos_ - copied_); }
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
  std::size_t w_ = 0;  // how much of out_ is written, while raw_
  bool raw_ = false;
  NonFinite non_finite_;
  JsonIdSpan* id_;
  std::size_t copied_ = 0;
  bool may_leave_ = false, left_as_it_stands_ = false;
  std::vector<Span>& names_;
  std::vector<OpenContainer>& open_;
  std::vector<std::vector<std::uint32_t>>& tables_;
  std::size_t tables_used_ = 0;
};

// The text is validated as UTF-8 on the way, not in a pass of its own before: every byte
// outside a string is ASCII by the grammar, a plain run is ASCII, and every other string is
// checked as it is read. A failure is judged as the reader judges the text (an invalid byte
// anywhere comes first), so both fail alike.
void Transcoder::transcode_document() {
  if (in_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected byte-order mark", 0);
  try {
    // An input that may be left as it stands (a reply, usually compact) gets no output sized for
    // it in advance.
    if (!may_leave_) begin_raw();
    skip_space_between();
    transcode_value();
    skip_space_between();
    if (pos_ != in_.size()) fail("Extra data", pos_);
    if (may_leave_ && copied_ == 0 && out_.empty()) {
      left_as_it_stands_ = true;
      return;
    }
    flush();
    end_raw();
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
bool is_decimal_written_as_it_stands(std::string_view whole, std::string_view fraction);
bool is_written_as_it_stands(std::string_view text, bool has_fraction, bool has_exponent) {
  if (has_exponent) return false;
  if (text.front() == '-') text.remove_prefix(1);
  if (!has_fraction) return true;
  const std::size_t point = text.find('.');
  return is_decimal_written_as_it_stands(text.substr(0, point), text.substr(point + 1));
}
// The same for a decimal's digits before and after its point, its sign left out.
bool is_decimal_written_as_it_stands(std::string_view whole, std::string_view fraction) {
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

// Where the plain run that starts at `from` (at most the text's size) ends, as
// json_plain_run_end says: a string that ends within sixteen bytes, as names and short values
// do, found without a call.
[[gnu::always_inline]] inline std::size_t plain_run_end(std::string_view text, std::size_t from) {
#if defined(__SSE2__)
  if (text.size() - from >= 16) {
    if (const unsigned mask = detail::json_special_mask16(text.data() + from); mask != 0) {
      return from + __builtin_ctz(mask);
    }
  }
#endif
  return json_plain_run_end(text, from);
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
  end_raw();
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
  end_raw();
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
  const std::size_t end = plain_run_end(in_, start + 1);
  if (end < in_.size() && in_[end] == '"') {
    pos_ = end + 1;
    return {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(pos_ - start), false};
  }
  return transcode_other_string();
}

Transcoder::Span Transcoder::transcode_other_string() {
  const std::size_t start = pos_;
  flush();
  end_raw();
  const std::string_view text = parse_string();
  const std::string_view raw = in_.substr(start, pos_ - start);
  if (const auto bad = first_invalid_utf8(raw); bad != std::string_view::npos) {
    fail("Invalid UTF-8", start + bad);
  }
  const std::size_t at = out_.size();
  append_json_string(out_, text);
  copied_ = pos_;
  return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(out_.size() - at), true};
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
  std::vector<std::uint32_t>& table = tables_[object.table];
  const auto text_of_name = [this](std::size_t i) { return text_of(names_[i]); };
  const std::optional<std::size_t> slot = name_slot(table, text_of(name), text_of_name);
  if (!slot) throw NeedsTree{};
  names_.push_back(name);
  table[*slot] = static_cast<std::uint32_t>(names_.size());
  if (2 * (names_.size() - object.first_name) > table.size()) {
    rebuild_table(object, 2 * table.size());
  }
}

void Transcoder::rebuild_table(const OpenContainer& object, std::size_t slots) {
  rebuild_name_table(tables_[object.table], slots, object.first_name, names_.size(),
                     [this](std::size_t i) { return text_of(names_[i]); });
}

}  // namespace

namespace {
struct PlainName {
  const char* at;  // in the input, quotes included
  std::size_t size;
};
// What the quick loop keeps from one text to the next, so that a cycle of many files allocates
// it once: the names of the objects still open, and the table of the one large object it takes
// at a time (open addressing: a name's place among the names plus one, or 0).
struct PlainScratch {
  std::vector<PlainName> names;
  std::vector<std::uint32_t> table;
  bool grown = false;  // since the last trim
  // What an ordinary document needs is kept; what a huge one needed is given back.
  void trim() {
    if (!grown) return;
    grown = false;
    constexpr std::size_t KEPT = 1024;
    if (names.capacity() > KEPT) std::vector<PlainName>().swap(names);
    if (table.capacity() > KEPT) std::vector<std::uint32_t>().swap(table);
  }
};

constexpr std::size_t PLAIN_MAX_DEPTH = 64;  // a bit each in the quick loop's stack of containers

// The names of the objects the quick loop has open, for the repeated-name rule: an object of up
// to LINEAR_NAMES members is searched in a line, the one large object it takes at a time through
// the table, kept at most half full.
class PlainNames {
 public:
  static constexpr std::size_t LINEAR_NAMES = 16;
  explicit PlainNames(PlainScratch& scratch)
      : store_(scratch.names),
        names_(scratch.names.data()),
        room_(scratch.names.size()),
        table_(scratch.table),
        grown_(scratch.grown) {}

  // A container opens at `depth` (1 for the document's own), or closes there.
  void open(std::size_t depth) {
    first_[depth] = used_;
    seen_[depth] = 0;
  }
  void close(std::size_t depth) {
    used_ = first_[depth];
    if (large_depth_ == depth) large_depth_ = 0;
  }
  // Whether `name` is new to the object at `depth`, the innermost; it is then noted. False too
  // for a large object inside the large one, which is the transcoder's.
  [[gnu::always_inline]] bool note(PlainName name, std::size_t depth) {
    if (large_depth_ == depth) return note_in_table(name, depth);
    const std::size_t first = first_[depth];
    // A name whose size and first byte no name before it in the object has is new, and is not
    // searched for.
    const std::uint64_t mark = std::uint64_t{1}
                               << ((name.size * 7 + static_cast<unsigned char>(name.at[1])) & 63);
    if ((seen_[depth] & mark) != 0 && among(name, first)) return false;
    seen_[depth] |= mark;
    add(name);
    if (used_ - first > LINEAR_NAMES) {
      if (large_depth_ != 0) return false;
      large_depth_ = depth;
      rebuild_table(4 * LINEAR_NAMES, depth);
    }
    return true;
  }

 private:
  // Whether `name` is among the names from `first` on, searched in a line. Out of the loop's
  // way, so that its registers stay the loop's.
  [[gnu::noinline]] bool among(PlainName name, std::size_t first) const {
    for (std::size_t i = first; i < used_; ++i) {
      // The byte after the quote tells most names of one size apart without a call.
      if (names_[i].size == name.size && names_[i].at[1] == name.at[1] &&
          std::memcmp(names_[i].at, name.at, name.size) == 0) {
        return true;
      }
    }
    return false;
  }
  static std::string_view text_of(PlainName name) { return std::string_view(name.at, name.size); }
  auto text_of_name() const {
    return [this](std::size_t i) { return text_of(names_[i]); };
  }
  void add(PlainName name) {
    if (used_ == room_) grow();
    names_[used_++] = name;
  }
  [[gnu::noinline]] void grow() {
    grown_ = true;
    store_.resize(std::max<std::size_t>(64, 2 * room_));
    names_ = store_.data();
    room_ = store_.size();
  }
  [[gnu::noinline]] bool note_in_table(PlainName name, std::size_t depth) {
    const std::optional<std::size_t> slot = name_slot(table_, text_of(name), text_of_name());
    if (!slot) return false;
    add(name);
    table_[*slot] = static_cast<std::uint32_t>(used_);
    if (2 * (used_ - first_[depth]) > table_.size()) rebuild_table(2 * table_.size(), depth);
    return true;
  }
  // The table filled anew with `slots` slots (a power of two) from the names at `depth`.
  [[gnu::noinline]] void rebuild_table(std::size_t slots, std::size_t depth) {
    grown_ = true;
    rebuild_name_table(table_, slots, first_[depth], used_, text_of_name());
  }

  // The names of every object still open, innermost last: the first used_ of room_, in store_
  // (whose data, not whose size, the loop looks at).
  std::vector<PlainName>& store_;
  PlainName* names_;
  std::size_t room_;
  std::size_t used_ = 0;
  std::vector<std::uint32_t>& table_;  // of the large object at large_depth_
  bool& grown_;
  std::size_t large_depth_ = 0;  // where the large object is open, or 0
  std::size_t first_[PLAIN_MAX_DEPTH + 1];
  std::uint64_t seen_[PLAIN_MAX_DEPTH + 1];  // of each object, a bit for each name's mark
};

// Where the number at `p` ends, when the writer writes it as it stands, else nothing. The text's
// last byte is not a digit, so the digits are read without a bound test.
[[gnu::noinline]] const char* plain_fraction_end(const char* start, const char* dot) {
  const char* p = dot + 1;
  while (is_digit(*p)) ++p;
  if (p == dot + 1 || (*p | 0x20) == 'e') return nullptr;
  const char* const whole = *start == '-' ? start + 1 : start;
  return is_decimal_written_as_it_stands(
             std::string_view(whole, static_cast<std::size_t>(dot - whole)),
             std::string_view(dot + 1, static_cast<std::size_t>(p - dot - 1)))
             ? p
             : nullptr;
}
[[gnu::always_inline]] inline const char* plain_number_end(const char* p) {
  const char* const start = p;
  if (*p == '-') ++p;
  if (!is_digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    do ++p;
    while (is_digit(*p));
  }
  if (*p == '.') return plain_fraction_end(start, p);
  if ((*p | 0x20) == 'e') return nullptr;
  if (*start == '-' && p - start == 2 && start[1] == '0') return nullptr;  // "-0" is 0
  return p;
}

enum class PlainOutcome { refused, written, left_as_it_stands };

// The usual health file in one tight loop, before the transcoder: a text whose strings are
// plain (printable ASCII without escapes), whose numbers are written as they stand, that is an
// object or an array nested at most PLAIN_MAX_DEPTH deep, with at most one large object (over
// LINEAR_NAMES members) open at a time. Its compact form is the text without the white space
// between tokens, copied in runs. Anything else, a fault included, is refused with `out` as it
// was, and the transcoder reads the text from its start: it alone re-formats, fails with the
// reader's texts, or needs the tree. Every text this loop takes, the transcoder would write the
// same bytes for.
// With `may_leave`, a text that is its own compact form is not copied (left_as_it_stands). With
// `id`, it also says where the top-level object's "id" member's value went.
PlainOutcome plain_pass(std::string_view in, std::string& out, bool may_leave, JsonIdSpan* id,
                        PlainScratch& scratch) {
  const char* const begin = in.data();
  const char* const in_end = begin + in.size();
  // The last byte but white space must close the document. Every scan below stops at it, so the
  // loop reads a byte without a bound test, and only a closing bracket brings it to `end`.
  const char* end = in_end;
  while (end != begin && detail::is_white_space(end[-1])) --end;
  if (end == begin || (end[-1] != '}' && end[-1] != ']')) return PlainOutcome::refused;

  const std::size_t mark = out.size();
  char* w = nullptr;  // none until something is left out, when the text may be left as it stands
  const char* run = begin;  // the input from run up to p goes out as it stands
  const char* p = begin;
  const auto start_output = [&out, mark, size = in.size()] {
    out.resize(mark + size + RUN_SLACK);  // never longer than the input
    return out.data() + mark;
  };
  // Where the byte at p lands in the output.
  const auto out_position = [&] {
    const auto written = w == nullptr ? 0 : static_cast<std::size_t>(w - out.data()) - mark;
    return mark + written + static_cast<std::size_t>(p - run);
  };
  // White space at p is left out of the copy; a control character stays for the grammar to
  // refuse.
  const auto leave_space = [&]() __attribute__((always_inline)) {
    if (static_cast<unsigned char>(*p) > ' ') return;
    if (w == nullptr) w = start_output();
    w = copy_run(w, run, p, in_end);
    // A spaced text's one space needs no more than a byte's test: the text's last byte is not
    // white space.
    p = p[0] == ' ' && static_cast<unsigned char>(p[1]) > ' ' ? p + 1
                                                              : detail::white_space_end(p, in_end);
    run = p;
  };
  // The plain string whose opening quote is at p: where its closing quote is, or nothing.
  const auto closing_quote = [&]() __attribute__((always_inline))->const char* {
    const char* const quote = begin + plain_run_end(in, static_cast<std::size_t>(p + 1 - begin));
    return quote < end && *quote == '"' ? quote : nullptr;
  };

  PlainNames names(scratch);
  std::size_t depth = 0;
  std::uint64_t objects = 0;  // bit k: the container k levels out from the innermost is an object
  constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  std::size_t id_at = NONE;  // where the value of the top-level "id" member began
  bool integer_runs = true;  // until a run over an array's numbers takes none
  leave_space();
  if (*p != '{' && *p != '[') goto refused;

value:  // p at a value
  switch (*p) {
    case '{':
    case '[': {
      const bool object = *p == '{';
      if (depth == PLAIN_MAX_DEPTH) goto refused;
      ++depth;
      objects = objects << 1 | static_cast<std::uint64_t>(object);
      names.open(depth);
      ++p;
      leave_space();
      if (*p == (object ? '}' : ']')) goto close;
      if (object) goto member;
      goto value;
    }
    case '"': {
      if (w != nullptr && end - p > 32 && detail::json_special_mask16(p + 1) == 0) {
        // A long string once the output has begun: copied as it is read, not read twice.
        w = copy_run(w, run, p + 1, in_end);
        const char* const quote =
            begin + json_plain_run_copy(in, static_cast<std::size_t>(p + 1 - begin), w);
        if (quote >= end || *quote != '"') goto refused;
        w += quote - (p + 1);
        run = quote;
        p = quote + 1;
        goto after_value;
      }
      const char* const quote = closing_quote();
      if (quote == nullptr) goto refused;
      p = quote + 1;
      goto after_value;
    }
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      if ((objects & 1) == 0) goto number_in_array;
      p = plain_number_end(p);
      if (p == nullptr) goto refused;
      goto after_value;
    case 't':
      if (end - p < 4 || std::memcmp(p, "true", 4) != 0) goto refused;
      p += 4;
      goto after_value;
    case 'f':
      if (end - p < 5 || std::memcmp(p, "false", 5) != 0) goto refused;
      p += 5;
      goto after_value;
    case 'n':
      if (end - p < 4 || std::memcmp(p, "null", 4) != 0) goto refused;
      p += 4;
      goto after_value;
    default:
      goto refused;
  }

number_in_array:  // p at a number in an array: numbers one after another in loops of their own
  if (!integer_runs || !is_digit(*p) || !detail::integer_run_ahead(p, in_end)) goto numbers;
integer_run:  // a long run of integers ahead, sixty-four bytes at a step
  if (w != nullptr) {
    w = copy_run(w, run, p, in_end);
    run = p;
  }
  {
    const detail::IntegerRun step = detail::integer_run(begin, p, in_end, w);
    if (step.p == p) {
      integer_runs = false;  // not an array of plain integers: the rest go one by one
      goto numbers;
    }
    p = step.p;
    if (w != nullptr) {
      w = step.w;
      run = p;
    }
    if (step.took_last()) goto after_value;
  }
  leave_space();
  if (is_digit(*p) && detail::integer_run_ahead(p, in_end)) goto integer_run;
  if (!is_digit(*p) && *p != '-') goto value;
numbers:  // one by one
  p = plain_number_end(p);
  if (p == nullptr) goto refused;
  if (*p != ',') goto after_value;
  ++p;
  leave_space();
  if (is_digit(*p) || *p == '-') goto numbers;
  goto value;

member:  // p at a member's name
  if (*p != '"') goto refused;
  {
    const char* const quote = closing_quote();
    if (quote == nullptr) goto refused;
    const PlainName name{p, static_cast<std::size_t>(quote + 1 - p)};
    if (!names.note(name, depth)) goto refused;
    p = quote + 1;
    leave_space();
    if (*p != ':') goto refused;
    ++p;
    leave_space();
    if (id != nullptr && depth == 1 && name.size == 4 && std::memcmp(name.at, "\"id\"", 4) == 0) {
      id_at = out_position();
    }
  }
  goto value;

after_value:  // p after a value, before the end
  if (id_at != NONE && depth == 1) {
    *id = {true, id_at, out_position() - id_at};
    id_at = NONE;
  }
  leave_space();
  if (*p == ',') {
    ++p;
    leave_space();
    if ((objects & 1) != 0) goto member;
    goto value;
  }
  if (*p != ((objects & 1) != 0 ? '}' : ']')) goto refused;

close:  // p at the innermost container's closing bracket
  ++p;
  names.close(depth);
  --depth;
  objects >>= 1;
  if (p != end) {
    if (depth == 0) goto refused;  // more after the document's value
    goto after_value;
  }
  if (depth != 0) goto refused;
  if (w == nullptr) {  // nothing left out but what follows the document's value, if anything
    if (may_leave && end == in_end) return PlainOutcome::left_as_it_stands;
    out.append(begin, end);
    return PlainOutcome::written;
  }
  if (end - run == 1) {
    *w++ = *run;  // the usual last run, the document's closing bracket, with no call
  } else {
    w = copy_run(w, run, end, in_end);
  }
  out.resize(static_cast<std::size_t>(w - out.data()));
  return PlainOutcome::written;

refused:
  out.resize(mark);
  if (id != nullptr) *id = {};
  return PlainOutcome::refused;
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
  thread_local PlainScratch plain_scratch;
  const PlainOutcome plain = plain_pass(bytes, out, may_leave, id, plain_scratch);
  plain_scratch.trim();
  switch (plain) {
    case PlainOutcome::written:
      return {true, false};
    case PlainOutcome::left_as_it_stands:
      return {true, true};
    case PlainOutcome::refused:
      break;  // the transcoder reads it from the start
  }
  // A name's place is kept in 32 bits: a text whose output could pass them (far past every
  // limit the agent sets) takes the tree, with its budget.
  if (out.size() + 6 * bytes.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return {false, false};
  }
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

namespace {
// Out of the one pass's way, so that its call costs no more than the call.
[[gnu::noinline]] void write_through_tree(std::string_view bytes, std::string& out,
                                          NonFinite non_finite, std::size_t budget) {
  append_json(out, parse_json(bytes, budget), non_finite);
}
}  // namespace

void write_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite,
                        std::size_t tree_budget) {
  if (!append_compact_json(bytes, out, non_finite)) {
    write_through_tree(bytes, out, non_finite, tree_budget);
  }
}

}  // namespace tovik::agent
