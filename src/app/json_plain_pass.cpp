#include "app/json_plain_pass.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "app/json_error.hpp"
#include "app/json_integer_run.hpp"
#include "app/json_lexer.hpp"
#include "app/json_shortest.hpp"
#include "app/json_simd.hpp"
#include "app/json_writer.hpp"
#include "app/utf8.hpp"

namespace tovik::agent::detail {
namespace {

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

// A number's significant digits, in at most two pieces of its text, and the decimal exponent of
// the first (the value is d.ddd times ten to it), as the writer would lay them out.
struct FloatDigits {
  const char* first = nullptr;
  int first_size = 0;
  const char* second = nullptr;
  int second_size = 0;
  int exponent = 0;
  int count() const { return first_size + second_size; }
};

// The value of the eight digits in `eight`, the first in its lowest byte.
[[gnu::always_inline]] inline std::uint64_t eight_digits_value(std::uint64_t eight) {
  eight -= 0x3030303030303030;
  eight = eight * 10 + (eight >> 8);  // pairs of digits
  return ((eight & 0x000000FF000000FF) * (100 + (1000000ULL << 32)) +
          ((eight >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32))) >>
         32;
}
constexpr std::uint64_t POWERS_OF_TEN[] = {1,      10,      100,      1000,     10000,
                                           100000, 1000000, 10000000, 100000000};

// Where the digits from `p` end: eight bytes looked at a step while eight can be read before
// `end`.
[[gnu::always_inline]] inline const char* digits_end(const char* p, const char* end) {
  for (; end - p >= 8; p += 8) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, p, 8);  // the first byte lowest
    // Of each byte, the high bit when it is below '0' or above '9' (0x46 carries it past 0x7F);
    // a carry or borrow only reaches the bytes after, so the lowest one marked is the first.
    const std::uint64_t others =
        ((eight + 0x4646464646464646) | (eight - 0x3030303030303030)) & 0x8080808080808080;
    if (others != 0) return p + std::countr_zero(others) / 8;
  }
  while (is_digit(*p)) ++p;
  return p;
}

// The `n` digits at `p` (n at most nineteen) added to `v`: eight at a step while eight can be
// read before `end` (a long float's digits are sixteen or seventeen), the rest in one step more.
[[gnu::always_inline]] inline void take_digits(const char* p, const char* end, std::uint64_t& v,
                                               int n) {
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, p, 8);  // the first digit lowest
    v = v * 100000000 + eight_digits_value(eight);
  }
  if (n == 0) return;
  if (end - p >= 8) {
    std::uint64_t eight = 0;
    std::memcpy(&eight, p, 8);
    // The digits moved to the top, '0's below them.
    const int gap = 8 * (8 - n);
    eight = eight << gap | 0x3030303030303030 >> (64 - gap);
    v = v * POWERS_OF_TEN[n] + eight_digits_value(eight);
    return;
  }
  for (; n > 0; --n, ++p) v = v * 10 + static_cast<std::uint64_t>(*p - '0');
}

// Where a float at `start` ends, with its digits in `d`, when its text is laid out as the writer
// lays out some digits and exponent: "0.0", "d.ddde-07" or "de+16" (one digit before the point,
// the fraction without a trailing zero, the exponent signed, of two digits or more, and below -4
// or from 16), "0.000ddd" (from 1e-4), "ddd.ddd" or "ddd000.0" (below 1e16). Nothing for any
// other text. Whether those digits are the value's shortest is for the caller.
[[gnu::noinline]] const char* laid_out_float_end(const char* start, const char* end,
                                                 FloatDigits& d) {
  const char* p = *start == '-' ? start + 1 : start;
  const char* const whole = p;
  p = digits_end(p, end);
  const auto whole_size = static_cast<int>(p - whole);
  d.first = whole;
  d.first_size = whole_size;
  if (*p == '.') {
    const char* const fraction = ++p;
    p = digits_end(p, end);
    const auto fraction_size = static_cast<int>(p - fraction);
    if (fraction_size == 0) return nullptr;
    if (p[-1] == '0') {  // only in "ddd.0" and "0.0": the whole number's digits
      if (fraction_size != 1 || (*p | 0x20) == 'e' || whole_size > 16) return nullptr;
      while (d.first_size > 1 && whole[d.first_size - 1] == '0') --d.first_size;
      d.exponent = whole_size - 1;
      return p;
    }
    if (*whole == '0') {  // "0.000ddd"
      const char* digits = fraction;
      while (*digits == '0') ++digits;
      d.first = digits;
      d.first_size = static_cast<int>(p - digits);
      d.exponent = -static_cast<int>(digits - fraction) - 1;
      return d.exponent >= -4 && (*p | 0x20) != 'e' ? p : nullptr;
    }
    d.second = fraction;
    d.second_size = fraction_size;
    d.exponent = whole_size - 1;
    if (*p != 'e') return (*p | 0x20) != 'e' && d.exponent < 16 ? p : nullptr;
  } else if (*p != 'e') {
    return nullptr;
  }
  // "d.ddde-07" or "de+16"
  if (whole_size != 1 || *whole == '0') return nullptr;
  ++p;
  if (*p != '+' && *p != '-') return nullptr;
  const bool negative = *p++ == '-';
  if (!is_digit(p[0]) || !is_digit(p[1])) return nullptr;
  int magnitude = (p[0] - '0') * 10 + (p[1] - '0');
  p += 2;
  if (is_digit(*p)) {
    if (magnitude < 10) return nullptr;  // "e+012"
    magnitude = magnitude * 10 + (*p++ - '0');
    if (is_digit(*p)) return nullptr;
  }
  d.exponent = negative ? -magnitude : magnitude;
  return d.exponent < -4 || d.exponent >= 16 ? p : nullptr;
}

// Where a float at `start` ends, when its text is what the writer writes for its value, else
// nothing. Of fifteen significant digits or fewer, within the range where doubles keep all
// their precision, the text's digits are its value's shortest: another decimal as short would
// lie ten to the fifteenth part away, farther than the neighbouring doubles. A longer one is
// held to the bounds of its double (is_shortest_decimal), or, where those cannot tell, read as
// the reader reads it and its shortest digits compared with the text's.
[[gnu::noinline]] const char* written_float_end(const char* start, const char* end) {
  FloatDigits d;
  const char* const p = laid_out_float_end(start, end, d);
  if (p == nullptr) return nullptr;
  const int count = d.count();
  if (count <= 15 && d.exponent >= -307 && d.exponent <= 307) return p;
  if (count > 17) return nullptr;  // never the shortest
  std::uint64_t digits = 0;
  take_digits(d.first, end, digits, d.first_size);
  take_digits(d.second, end, digits, d.second_size);
  const int last = d.exponent - (count - 1);  // the exponent of the last digit
  if (const std::optional<bool> shortest = is_shortest_decimal(digits, last)) {
    return *shortest ? p : nullptr;
  }
  double value = 0;
  const auto read = std::from_chars(start, p, value);
  if (read.ec != std::errc() || read.ptr != p || !std::isfinite(value)) return nullptr;
  // "d.dddddddddddddddde-308", the value's shortest digits and exponent.
  char buf[32];
  const char* const written =
      std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific).ptr;
  std::uint64_t shortest_digits = buf[0] - '0';
  const char* w = buf + 1;
  if (*w == '.') {
    const char* const fraction = w + 1;
    for (w = fraction; is_digit(*w); ++w) {
    }
    take_digits(fraction, written, shortest_digits, static_cast<int>(w - fraction));
  }
  int exponent = 0;
  std::from_chars(w + (w[1] == '+' ? 2 : 1), written, exponent);
  return shortest_digits == digits && exponent == d.exponent ? p : nullptr;
}
[[gnu::always_inline]] inline const char* plain_number_end(const char* p, const char* end) {
  const char* const start = p;
  if (*p == '-') ++p;
  if (!is_digit(*p)) return nullptr;
  if (*p == '0') {
    ++p;
  } else {
    do ++p;
    while (is_digit(*p));
  }
  if (*p == '.' || (*p | 0x20) == 'e') return written_float_end(start, end);
  if (*start == '-' && p - start == 2 && start[1] == '0') return nullptr;  // "-0" is 0
  return p;
}

}  // namespace

namespace {

// Of each byte, as a lower-case hex digit: its value, or 16.
constexpr auto LOWER_HEX = [] {
  std::array<std::uint8_t, 256> value{};
  for (int c = 0; c < 256; ++c) {
    value[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
  }
  return value;
}();

// The length of the escape at `p` (a backslash) when it is in the form the writer writes: a
// quote, a backslash, b, f, n, r or t after the backslash; or u and four lower-case hex digits
// for a control character without a two-character form, DEL, or any code point from U+0080 (a
// surrogate too: the writer writes one as it stands, and a pair as the pair). 0 for any other
// (a solidus after the backslash, say, is written without one), which is written anew.
std::size_t written_escape_length(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      break;
    default:
      return 0;  // "\/" is written "/"
  }
  if (end - p < 6) return 0;
  const auto hex = [p](int k) { return unsigned{LOWER_HEX[static_cast<unsigned char>(p[k])]}; };
  const unsigned a = hex(2), b = hex(3), c = hex(4), d = hex(5);
  if ((a | b | c | d) >= 16) return 0;
  if ((a | b) != 0) return 6;  // from U+0100
  const unsigned value = c << 4 | d;
  const bool two_character =
      value == '\b' || value == '\f' || value == '\n' || value == '\r' || value == '\t';
  return (value < 0x20 && !two_character) || value >= 0x7F ? 6 : 0;
}

// The closing quote of a string whose plain run stopped at the backslash at `p`: its escapes in
// the writer's form, the rest plain. Nothing for any other string.
[[gnu::noinline]] const char* escaped_string_end(std::string_view in, const char* p,
                                                 const char* end) {
  const char* const begin = in.data();
  for (;;) {
    const std::size_t n = written_escape_length(p, end);
    if (n == 0) return nullptr;
    p = begin + plain_run_end(in, static_cast<std::size_t>(p + n - begin));
    if (p >= end) return nullptr;
    if (*p == '"') return p;
    if (*p != '\\') return nullptr;
  }
}

// What the quick loop writes: `out` from `mark` on, through `w` (none until something is left
// out or written anew), the input from `run` up to where the loop reads going out as it stands.
// Once begun, the output has room past `w` for the rest of the input from `run` and RUN_SLACK,
// so that a run is copied without a test; only an escape longer than what it stands for makes
// more.
// The loop keeps `w` and `run` in its own variables, and hands them over in one of these to the
// steps out of its way.
struct PlainOutput {
  std::string& out;
  std::size_t mark;
  char* w;
  const char* run;

  static char* begin(std::string& out, std::size_t mark, std::size_t input_size) {
    out.resize(mark + input_size + RUN_SLACK);
    return out.data() + mark;
  }
  // Room for `written` bytes that stand for the input's [from, from + read), the rest of the
  // input after them and RUN_SLACK.
  void make_room(std::size_t written, const char* from, std::size_t read, const char* in_end) {
    const auto at = static_cast<std::size_t>(w - out.data());
    const std::size_t need =
        at + written + static_cast<std::size_t>(in_end - from) - read + RUN_SLACK;
    if (need <= out.size()) return;
    out.resize(need);  // its capacity grows as an append's does
    w = out.data() + at;
  }
};

// "\u" and the four lower-case hex digits of `unit`, at w.
inline char* put_u_escape(char* w, unsigned unit) {
  constexpr char HEX[] = "0123456789abcdef";
  w[0] = '\\';
  w[1] = 'u';
  w[2] = HEX[unit >> 12 & 15];
  w[3] = HEX[unit >> 8 & 15];
  w[4] = HEX[unit >> 4 & 15];
  w[5] = HEX[unit & 15];
  return w + 6;
}

// The reader's own grammar for one token, for what the quick loop writes anew: the writer then
// writes what it reads, as the full pass does.
class TokenReader : public Lexer {
 public:
  explicit TokenReader(std::string_view in) : Lexer(in, std::numeric_limits<std::size_t>::max()) {}
  // The number or literal at `at`, and where it ends. Fails as the reader fails.
  JsonValue scalar(std::size_t at, std::size_t& stop) {
    pos_ = at;
    JsonValue value = parse_scalar();
    stop = pos_;
    return value;
  }
  // The text of the string whose opening quote is at `at`, and where it ends (past its closing
  // quote). Fails as the reader fails.
  std::string_view string(std::size_t at, std::size_t& stop) {
    pos_ = at;
    const std::string_view text = parse_string();
    stop = pos_;
    return text;
  }
};

// The input's [from, to) given in the output as `text`: what comes before it copied, room made.
void put_instead(PlainOutput& o, const char* from, const char* to, std::string_view text,
                 const char* in_end) {
  o.w = copy_run(o.w, o.run, from, in_end);
  o.make_room(text.size(), from, static_cast<std::size_t>(to - from), in_end);
  std::memcpy(o.w, text.data(), text.size());
  o.w += text.size();
  o.run = to;
}

// Where the number or literal at `p` that the loop does not copy ends (NaN, 1E5, 1e-7, -0): read
// by the reader, written anew by the writer in `non_finite`'s way. Nothing when the reader fails.
[[gnu::noinline]] const char* rewritten_scalar_end(std::string_view in, const char* p,
                                                   PlainOutput& o, NonFinite non_finite) {
  const char* const begin = in.data();
  // What sensors checkers write for a reading that failed, told without the reader: as it
  // stands in tokens, else null.
  const auto left = static_cast<std::size_t>(begin + in.size() - p);
  for (const std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
    if (left < word.size() || std::memcmp(p, word.data(), word.size()) != 0) continue;
    if (non_finite == NonFinite::as_tokens) return p + word.size();
    if (o.w == nullptr) o.w = PlainOutput::begin(o.out, o.mark, in.size());
    put_instead(o, p, p + word.size(), "null", begin + in.size());
    return p + word.size();
  }
  std::string written;  // a double's or a literal's few bytes
  std::size_t stop = 0;
  try {
    const JsonValue value = TokenReader(in).scalar(static_cast<std::size_t>(p - begin), stop);
    written.clear();
    append_json(written, value, non_finite);
  } catch (const JsonParseError&) {
    return nullptr;
  }
  if (o.w == nullptr) o.w = PlainOutput::begin(o.out, o.mark, in.size());
  put_instead(o, p, begin + stop, written, begin + in.size());
  return begin + stop;
}

// The longest string the quick loop writes anew through a copy of its own: a longer one goes to
// the full pass, which writes it straight into the output, so that no text costs more memory
// here than there but for this much.
constexpr std::size_t MOST_REWRITTEN_STRING = 64 * 1024;

// The closing quote of the string value at `open`, read by the reader and written anew by the
// writer from where it opens (`open_at` in the output); nothing when the reader fails, the text
// is not UTF-8 or is longer than MOST_REWRITTEN_STRING.
[[gnu::noinline]] const char* rewritten_string_end(std::string_view in, const char* open,
                                                   std::size_t open_at, PlainOutput& o) {
  const char* const begin = in.data();
  const char* const in_end = begin + in.size();
  std::string written;
  std::size_t stop = 0;
  try {
    TokenReader reader(in);
    const std::string_view text = reader.string(static_cast<std::size_t>(open - begin), stop);
    const std::string_view raw(open, stop - static_cast<std::size_t>(open - begin));
    if (raw.size() > MOST_REWRITTEN_STRING) return nullptr;
    if (first_invalid_utf8(raw) != std::string_view::npos) return nullptr;
    append_json_string(written, text);
  } catch (const JsonParseError&) {
    return nullptr;
  }
  if (o.w == nullptr) o.w = PlainOutput::begin(o.out, o.mark, in.size());
  if (o.run > open) {  // what this string has put out so far is taken back
    o.w = o.out.data() + open_at;
    o.run = open;
  }
  put_instead(o, open, begin + stop, written, in_end);
  return begin + stop - 1;
}

// The closing quote of the string value at `open` whose plain run stopped at `q`, a backslash,
// DEL or a byte beyond ASCII: escapes in the writer's form kept, DEL and every character beyond
// ASCII written as the writer writes them (\u and four lower-case hex digits, a surrogate pair
// beyond the basic plane), the rest plain. A string with anything else (an escape in another
// form, say) is read by the reader and written anew; nothing for a string the reader refuses.
[[gnu::noinline]] const char* written_string_end(std::string_view in, const char* open,
                                                 const char* q, const char* end, PlainOutput& o) {
  const char* const begin = in.data();
  const char* const in_end = begin + in.size();
  // Where the opening quote is in the output: what lies between it and `run` goes out as it is.
  const std::size_t open_at = o.w == nullptr
                                  ? o.mark + static_cast<std::size_t>(open - begin)
                                  : static_cast<std::size_t>(o.w - o.out.data() + (open - o.run));
  for (;;) {
    if (*q == '\\') {
      const std::size_t n = written_escape_length(q, end);
      if (n == 0) return rewritten_string_end(in, open, open_at, o);
      q += n;  // copied later, from `run`
    } else {
      if (static_cast<unsigned char>(*q) < 0x7F) return nullptr;  // a control character
      if (o.w == nullptr) o.w = PlainOutput::begin(o.out, o.mark, in.size());
      o.w = copy_run(o.w, o.run, q, in_end);
      do {  // a run of text beyond ASCII, as in most words of other scripts
        char32_t code_point = 0x7F;
        const std::size_t n =
            *q == 0x7F
                ? 1
                : utf8::sequence_at(in, static_cast<std::size_t>(q - begin), false, &code_point);
        if (n == 0) return nullptr;  // not UTF-8
        o.make_room(code_point >= 0x10000 ? 12 : 6, q, n, in_end);
        if (code_point >= 0x10000) {
          const char32_t v = code_point - 0x10000;
          o.w = put_u_escape(o.w, 0xD800 + static_cast<unsigned>(v >> 10));
          o.w = put_u_escape(o.w, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
          o.w = put_u_escape(o.w, static_cast<unsigned>(code_point));
        }
        q += n;
      } while (static_cast<unsigned char>(*q) >= 0x7F);
      o.run = q;
    }
    q = begin + plain_run_end(in, static_cast<std::size_t>(q - begin));
    if (q >= end) return nullptr;
    if (*q == '"') return q;
  }
}

// The quick loop's steps that are not its state machine: where the document ends, a long string
// copied as it is read, and the output completed.

// The document's last byte but white space, which must close it; nothing when it does not.
// Every scan of the loop stops at it, so the loop reads a byte without a bound test, and only a
// closing bracket brings it to the end.
const char* document_end(std::string_view in) {
  const char* const begin = in.data();
  const char* end = begin + in.size();
  while (end != begin && detail::is_white_space(end[-1])) --end;
  if (end == begin || (end[-1] != '}' && end[-1] != ']')) return nullptr;
  return end;
}

// The string value at `open` whose plain run stopped at `q`, not a closing quote
// (written_string_end): where its closing quote is, or nothing.
[[gnu::always_inline]] inline const char* special_string_end(std::string_view in, const char* open,
                                                             const char* q, const char* end,
                                                             std::string& out, std::size_t mark,
                                                             char*& w, const char*& run) {
  PlainOutput o{out, mark, w, run};
  q = written_string_end(in, open, q, end, o);
  w = o.w;
  run = o.run;
  return q;
}
// The number or literal at `p` that the loop does not copy (rewritten_scalar_end): where it
// ends, or nothing.
[[gnu::always_inline]] inline const char* other_scalar_end(std::string_view in, const char* p,
                                                           NonFinite non_finite, std::string& out,
                                                           std::size_t mark, char*& w,
                                                           const char*& run) {
  PlainOutput o{out, mark, w, run};
  p = rewritten_scalar_end(in, p, o, non_finite);
  w = o.w;
  run = o.run;
  return p;
}

// A long plain string at p, once the output has begun: copied as it is read, not read twice.
// False when it is not a string the quick loop takes.
[[gnu::always_inline]] inline bool copy_long_string(std::string_view in, const char* end,
                                                    const char*& p, std::string& out,
                                                    std::size_t mark, char*& w, const char*& run) {
  const char* const begin = in.data();
  w = copy_run(w, run, p + 1, begin + in.size());
  const char* quote = begin + json_plain_run_copy(in, static_cast<std::size_t>(p + 1 - begin), w);
  if (quote >= end) return false;
  w += quote - (p + 1);
  run = quote;
  if (*quote != '"') quote = special_string_end(in, p, quote, end, out, mark, w, run);
  if (quote == nullptr) return false;
  p = quote + 1;
  return true;
}

// The output once the document's closing bracket is read: the last run copied, or the text
// taken whole when nothing was left out (left as it stands, when allowed and nothing follows).
PlainOutcome finish_output(std::string_view in, const char* end, const char* run, char* w,
                           std::string& out, bool may_leave) {
  const char* const begin = in.data();
  const char* const in_end = begin + in.size();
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
}

}  // namespace

PlainOutcome plain_pass(std::string_view in, std::string& out, NonFinite non_finite, bool may_leave,
                        JsonIdSpan* id, PlainScratch& scratch) {
  const char* const begin = in.data();
  const char* const in_end = begin + in.size();
  const char* const end = document_end(in);
  if (end == nullptr) return PlainOutcome::refused;

  const std::size_t mark = out.size();
  char* w = nullptr;  // none until something is left out, when the text may be left as it stands
  const char* run = begin;  // the input from run up to p goes out as it stands
  const char* p = begin;
  const auto start_output = [&out, mark, size = in.size()] {
    return PlainOutput::begin(out, mark, size);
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
  // The string whose opening quote is at p: where its closing quote is, or nothing. A name is
  // compared with the others by its text, so only one of plain bytes and escapes in the writer's
  // form is taken; a value may hold any text the writer writes anew as it goes.
  const auto closing_quote = [&](bool name) __attribute__((always_inline))->const char* {
    const char* const quote = begin + plain_run_end(in, static_cast<std::size_t>(p + 1 - begin));
    if (quote >= end) return nullptr;
    if (*quote == '"') return quote;
    if (name) return *quote == '\\' ? escaped_string_end(in, quote, end) : nullptr;
    return special_string_end(in, p, quote, end, out, mark, w, run);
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
        if (!copy_long_string(in, end, p, out, mark, w, run)) goto refused;
        goto after_value;
      }
      const char* const quote = closing_quote(false);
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
      if (const char* const number_end = plain_number_end(p, end); number_end != nullptr) {
        p = number_end;
        goto after_value;
      }
      goto other_scalar;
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
      goto other_scalar;
  }

other_scalar:  // p at a number or literal that is written anew, or a fault
  p = other_scalar_end(in, p, non_finite, out, mark, w, run);
  if (p == nullptr) goto refused;
  goto after_value;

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
  if (const char* const number_end = plain_number_end(p, end); number_end != nullptr) {
    p = number_end;
  } else {
    p = other_scalar_end(in, p, non_finite, out, mark, w, run);
    if (p == nullptr) goto refused;
  }
  if (*p != ',') goto after_value;
  ++p;
  leave_space();
  if (is_digit(*p) || *p == '-') goto numbers;
  goto value;

member:  // p at a member's name
  if (*p != '"') goto refused;
  {
    const char* const quote = closing_quote(true);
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
  return finish_output(in, end, run, w, out, may_leave);

refused:
  out.resize(mark);
  if (id != nullptr) *id = {};
  return PlainOutcome::refused;
}

}  // namespace tovik::agent::detail
