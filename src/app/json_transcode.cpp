#include "app/json_transcode.hpp"

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "app/json_compact_form.hpp"
#include "app/json_integer_run.hpp"
#include "app/json_lexer.hpp"
#include "app/json_plain_pass.hpp"
#include "app/json_simd.hpp"
#include "app/json_writer.hpp"
#include "app/utf8.hpp"

namespace tovik::agent {
namespace {

using detail::copy_run;
using detail::is_digit;
using detail::is_written_as_it_stands;
using detail::Lexer;
using detail::name_slot;
using detail::plain_run_end;
using detail::rebuild_name_table;
using detail::RUN_SLACK;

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
// One pass over `bytes` into `out`: whether it was done (false when the tree is needed, `out`
// then as it was, as after a failure), and whether the text was left as it stands, because
// `may_leave` allowed it and it is its own compact form.
struct PassResult {
  bool done = false, left_as_it_stands = false;
};
PassResult run_transcoder(std::string_view bytes, std::string& out, NonFinite non_finite,
                          JsonIdSpan* id, bool may_leave) {
  thread_local detail::PlainScratch plain_scratch;
  const detail::PlainOutcome plain =
      detail::plain_pass(bytes, out, non_finite, may_leave, id, plain_scratch);
  plain_scratch.trim();
  switch (plain) {
    case detail::PlainOutcome::written:
      return {true, false};
    case detail::PlainOutcome::left_as_it_stands:
      return {true, true};
    case detail::PlainOutcome::refused:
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
