#include "app/json_transcode.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "app/json_lexer.hpp"
#include "app/json_simd.hpp"
#include "app/json_writer.hpp"
#include "app/utf8.hpp"

namespace tovik::agent {
namespace {

using detail::Lexer;

// The table a large object's names are found through, for the repeated-name rule: open
// addressing over each name's place among the names plus one (0 for an empty slot), kept at most
// half full. `text_of(i)` is the i-th name's compact form. Where `text` goes, or nothing when a
// name of the table already has it.
template <class TextOf>
std::optional<std::size_t> name_slot(const std::vector<std::size_t>& table, std::string_view text,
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
void rebuild_name_table(std::vector<std::size_t>& table, std::size_t slots, std::size_t first,
                        std::size_t end, const TextOf& text_of) {
  table.assign(slots, 0);
  const std::size_t mask = slots - 1;
  for (std::size_t i = first; i < end; ++i) {
    std::size_t slot = std::hash<std::string_view>()(text_of(i)) & mask;
    while (table[slot] != 0) slot = (slot + 1) & mask;
    table[slot] = i + 1;
  }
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
    const std::size_t n = pos_ - copied_;
    if (raw_) {
      copy_run(out_.data() + w_, n);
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
  static constexpr std::size_t RAW_SLACK = 16;  // a short run is copied sixteen bytes at once
  void begin_raw() {
    w_ = out_.size();
    out_.resize(w_ + in_.size() + RAW_SLACK);
    raw_ = true;
  }
  void end_raw() {
    if (!raw_) return;
    out_.resize(w_);
    raw_ = false;
  }
  void copy_run(char* to, std::size_t n) const {
    const char* from = in_.data() + copied_;
#if defined(__SSE2__)
    if (n <= 16 && copied_ + 16 <= in_.size()) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
      return;
    }
#endif
    std::memcpy(to, from, n);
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
  end_raw();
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
  const auto text_of_name = [this](std::size_t i) { return text_of(names_[i]); };
  const std::optional<std::size_t> slot = name_slot(table, text_of(name), text_of_name);
  if (!slot) throw NeedsTree{};
  names_.push_back(name);
  table[*slot] = names_.size();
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
  std::vector<std::size_t> table;
  // What an ordinary document needs is kept; what a huge one needed is given back.
  void trim() {
    constexpr std::size_t KEPT = 1024;
    if (names.capacity() > KEPT) std::vector<PlainName>().swap(names);
    if (table.capacity() > KEPT) std::vector<std::size_t>().swap(table);
  }
};

// The usual health file in one tight loop, before the transcoder: a text whose strings are
// plain (printable ASCII without escapes), whose numbers are written as they stand, nested at
// most MAX_DEPTH deep, with at most one large object (over LINEAR_NAMES members) open at a time.
// Its compact form is the text without the white space between tokens, copied in runs through a
// pointer. Anything else, a fault included, is refused with `out` as it was, and the transcoder
// reads the text from its start: it alone re-formats, fails with the reader's texts, or needs the
// tree. Every text this pass takes, the transcoder would write the same bytes for.
class PlainPass {
 public:
  enum class Outcome { refused, written, left_as_it_stands };
  // With `may_leave`, a text that is its own compact form is not copied (left_as_it_stands).
  // With `id`, it also says where the top-level object's "id" member's value went.
  PlainPass(std::string_view in, std::string& out, bool may_leave, JsonIdSpan* id,
            PlainScratch& scratch)
      : begin_(in.data()),
        end_(in.data() + in.size()),
        in_(in),
        out_(out),
        mark_(out.size()),
        may_leave_(may_leave),
        id_(id),
        names_store_(scratch.names),
        names_(scratch.names.data()),
        names_room_(scratch.names.size()),
        table_(scratch.table) {}

  Outcome run() {
    p_ = run_ = begin_;
    if (!may_leave_) begin_output();
    if (!document()) {
      out_.resize(mark_);
      if (id_ != nullptr) *id_ = {};
      return Outcome::refused;
    }
    if (w_ == nullptr) return Outcome::left_as_it_stands;  // nothing was left out
    flush();
    out_.resize(static_cast<std::size_t>(w_ - out_.data()));
    return Outcome::written;
  }

 private:
  static constexpr std::size_t MAX_DEPTH = 64;  // a bit each in objects_
  // Objects up to this many members are searched in a line, a larger one through a table kept
  // at most half full.
  static constexpr std::size_t LINEAR_NAMES = 16;
  static constexpr std::size_t RAW_SLACK = 16;
  using Name = PlainName;

  // The output sized once for the whole input (it is never longer), and cut to what was written
  // at the end.
  void begin_output() {
    out_.resize(mark_ + in_.size() + RAW_SLACK);
    w_ = out_.data() + mark_;
  }
  // Where the byte at p_ lands in out_.
  std::size_t out_position() const {
    const std::size_t written =
        w_ == nullptr ? 0 : static_cast<std::size_t>(w_ - out_.data()) - mark_;
    return mark_ + written + static_cast<std::size_t>(p_ - run_);
  }
  // The input from run_ up to p_ goes out as it stands.
  void flush() {
    if (w_ == nullptr) begin_output();
    const std::size_t n = static_cast<std::size_t>(p_ - run_);
#if defined(__SSE2__)
    if (n <= 16 && end_ - run_ >= 16) {  // the output has RAW_SLACK bytes to spare
      _mm_storeu_si128(reinterpret_cast<__m128i*>(w_),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(run_)));
      w_ += n;
      return;
    }
#endif
    std::memcpy(w_, run_, n);
    w_ += n;
  }
  // White space is left out of the copy; a control character stays for the token test to refuse.
  void skip_space() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) > ' ') return;
    flush();
    if (*p_ == ' ' && end_ - p_ > 1 && static_cast<unsigned char>(p_[1]) > ' ') {
      ++p_;  // a spaced text's one space, without a call
    } else {
      p_ = begin_ + detail::white_space_end(in_, static_cast<std::size_t>(p_ - begin_));
    }
    run_ = p_;
  }
  bool document();
  bool scalar();
  bool string() {
    const std::size_t from = static_cast<std::size_t>(p_ - begin_) + 1;
    const std::optional<std::size_t> short_end = short_plain_run_end(in_, from);
    const std::size_t end = short_end ? *short_end : json_plain_run_end(in_, from);
    if (end == in_.size() || in_[end] != '"') return false;
    p_ = begin_ + end + 1;
    return true;
  }
  bool number();
  // Numbers one after another in an array ("1, 2, 3"), p_ at the first, in a loop of their own:
  // it ends after a number that no ',' follows, or after a ',' that no number follows.
  enum class Next { refused, after_value, value };
  Next numbers();
  static bool starts_number(char c) { return is_digit(c) || c == '-'; }
  // A member's name and its ':', the white space after it skipped.
  bool name();
  // Whether `name` is new to the innermost object; it is then noted.
  [[gnu::always_inline]] bool note_name(Name name);
  [[gnu::noinline]] bool note_name_in_table(Name name);
  // Fills the table anew with `slots` slots (a power of two) from the innermost object's names.
  [[gnu::noinline]] void rebuild_table(std::size_t slots);
  void add_name(Name name) {
    if (names_used_ == names_room_) grow_names();
    names_[names_used_++] = name;
  }
  [[gnu::noinline]] void grow_names();
  static std::string_view text_of(Name name) { return std::string_view(name.at, name.size); }
  auto text_of_name() const {
    return [this](std::size_t i) { return text_of(names_[i]); };
  }
  bool object_at(std::size_t depth) const { return (objects_ >> depth & 1) != 0; }

  const char* const begin_;
  const char* const end_;
  std::string_view in_;
  std::string& out_;
  const std::size_t mark_;
  const bool may_leave_;
  JsonIdSpan* const id_;
  std::size_t id_at_ = NONE;  // where the value of the top-level "id" member began
  static constexpr std::size_t NONE = std::numeric_limits<std::size_t>::max();
  char* w_ = nullptr;  // none until something is left out, when the text may be left as it stands
  const char* p_ = nullptr;
  const char* run_ = nullptr;
  std::uint64_t objects_ = 0;  // bit d set: the container at depth d + 1 is an object
  std::size_t depth_ = 0;
  // The names of every object still open, innermost last: the first names_used_ of names_room_,
  // in names_store_ (whose data, not whose size, the loop looks at).
  std::vector<Name>& names_store_;
  Name* names_;
  std::size_t names_room_;
  std::size_t names_used_ = 0;
  std::vector<std::size_t>& table_;        // of the large object at large_depth_
  std::size_t large_depth_ = 0;            // where the large object is open, or 0
  std::size_t first_name_[MAX_DEPTH + 1];  // where each open object's names begin
};

bool PlainPass::document() {
  skip_space();
  for (;;) {
    // A value at p_, the white space before it skipped.
    const char c = p_ == end_ ? '\0' : *p_;
    if (c == '{' || c == '[') {
      if (depth_ == MAX_DEPTH) return false;
      ++p_;
      const bool object = c == '{';
      objects_ =
          object ? objects_ | std::uint64_t{1} << depth_ : objects_ & ~(std::uint64_t{1} << depth_);
      first_name_[++depth_] = names_used_;
      skip_space();
      if (p_ != end_ && *p_ == (object ? '}' : ']')) {
        ++p_;
        --depth_;
      } else {
        if (object && !name()) return false;
        continue;
      }
    } else if (depth_ > 0 && !object_at(depth_ - 1) && starts_number(c)) {
      const Next next = numbers();
      if (next == Next::refused) return false;
      if (next == Next::value) continue;
    } else if (!scalar()) {
      return false;
    }
    // After a value: the next item, or the end of as many containers as end here.
    for (;;) {
      if (depth_ == 1 && id_at_ != NONE) {
        *id_ = {true, id_at_, out_position() - id_at_};
        id_at_ = NONE;
      }
      skip_space();
      if (depth_ == 0) return p_ == end_;
      const bool object = object_at(depth_ - 1);
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        if (object && !name()) return false;
        break;
      }
      if (*p_ != (object ? '}' : ']')) return false;
      ++p_;
      names_used_ = first_name_[depth_];
      if (large_depth_ == depth_) large_depth_ = 0;
      --depth_;
    }
  }
}

bool PlainPass::scalar() {
  const char c = p_ == end_ ? '\0' : *p_;
  if (is_digit(c) || c == '-') return number();
  if (c == '"') return string();
  const std::string_view literal = c == 't' ? "true" : c == 'f' ? "false" : c == 'n' ? "null" : "";
  if (literal.empty() || static_cast<std::size_t>(end_ - p_) < literal.size() ||
      std::memcmp(p_, literal.data(), literal.size()) != 0) {
    return false;
  }
  p_ += literal.size();
  return true;
}

bool PlainPass::number() {
  const char* const start = p_;
  if (*p_ == '-') ++p_;
  if (p_ == end_ || !is_digit(*p_)) return false;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  bool fraction = false;
  if (p_ != end_ && *p_ == '.') {
    const char* const digits = ++p_;
    while (p_ != end_ && is_digit(*p_)) ++p_;
    if (p_ == digits) return false;
    fraction = true;
  }
  if (p_ != end_ && (*p_ | 0x20) == 'e') return false;
  if (!fraction) return !(*start == '-' && p_ - start == 2 && start[1] == '0');  // "-0" is 0
  return is_written_as_it_stands(std::string_view(start, static_cast<std::size_t>(p_ - start)),
                                 true, false);
}

PlainPass::Next PlainPass::numbers() {
  for (;;) {
    if (!number()) return Next::refused;
    if (p_ == end_ || *p_ != ',') return Next::after_value;
    ++p_;
    skip_space();
    if (p_ == end_ || !starts_number(*p_)) return Next::value;
  }
}

bool PlainPass::name() {
  if (p_ == end_ || *p_ != '"') return false;
  const char* const at = p_;
  if (!string()) return false;
  const Name name{at, static_cast<std::size_t>(p_ - at)};
  if (!note_name(name)) return false;
  skip_space();
  if (p_ == end_ || *p_ != ':') return false;
  ++p_;
  skip_space();
  if (id_ != nullptr && depth_ == 1 && name.size == 4 && std::memcmp(name.at, "\"id\"", 4) == 0) {
    id_at_ = out_position();
  }
  return true;
}

inline bool PlainPass::note_name(Name name) {
  if (large_depth_ == depth_) return note_name_in_table(name);
  const std::size_t first = first_name_[depth_];
  for (std::size_t i = first; i < names_used_; ++i) {
    // The byte after the quote tells most names of one size apart without a call.
    if (names_[i].size == name.size && names_[i].at[1] == name.at[1] &&
        std::memcmp(names_[i].at, name.at, name.size) == 0) {
      return false;
    }
  }
  add_name(name);
  if (names_used_ - first > LINEAR_NAMES) {
    if (large_depth_ != 0) return false;  // a large object in a large object: the transcoder's
    large_depth_ = depth_;
    rebuild_table(4 * LINEAR_NAMES);
  }
  return true;
}

void PlainPass::grow_names() {
  names_store_.resize(std::max<std::size_t>(64, 2 * names_room_));
  names_ = names_store_.data();
  names_room_ = names_store_.size();
}

bool PlainPass::note_name_in_table(Name name) {
  const std::optional<std::size_t> slot = name_slot(table_, text_of(name), text_of_name());
  if (!slot) return false;
  add_name(name);
  table_[*slot] = names_used_;
  if (2 * (names_used_ - first_name_[depth_]) > table_.size()) rebuild_table(2 * table_.size());
  return true;
}

void PlainPass::rebuild_table(std::size_t slots) {
  rebuild_name_table(table_, slots, first_name_[depth_], names_used_, text_of_name());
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
  const PlainPass::Outcome plain = PlainPass(bytes, out, may_leave, id, plain_scratch).run();
  plain_scratch.trim();
  switch (plain) {
    case PlainPass::Outcome::written:
      return {true, false};
    case PlainPass::Outcome::left_as_it_stands:
      return {true, true};
    case PlainPass::Outcome::refused:
      break;  // the transcoder reads it from the start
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

void write_compact_json(std::string_view bytes, std::string& out, NonFinite non_finite) {
  if (!append_compact_json(bytes, out, non_finite)) {
    append_json(out, parse_json(bytes, json_budget_for(bytes.size())), non_finite);
  }
}

}  // namespace tovik::agent
