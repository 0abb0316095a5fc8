/*
 * Turns JSON text into a tree of values and back. Reading checks the whole input's encoding first,
 * then descends recursively with one shared position and depth count; an error throws with its
 * byte offset and abandons the parse. Objects keep their members in insertion order in a vector,
 * and large ones add a hash table of positions into it. Writing walks the tree, appending ASCII
 * text to one buffer that is either returned whole or passed to a sink in pieces. Doubles are laid
 * out so that they read back as doubles, not as integers.
 */
#include "app/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "app/utf8.hpp"

namespace tovik::agent {

// ---------------------------------------------------------------------------------------------
// Object

struct JsonObject::Index {
  // Open-addressing table over the member vector. It holds positions, not names or pointers, so it
  // survives a reallocation or copy of the members, but not a removal or reordering.
  std::vector<std::uint32_t> slots;  // member position + 1; 0 marks an empty slot
  std::size_t used = 0;

  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

  // The slot holding `name`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view name, const std::vector<Member>& members) const {
    // The mask stands in for a modulo, so the slot count must be a power of two. The probe ends
    // because the table is at most half full and an empty slot is met sooner or later.
    const std::size_t mask = slots.size() - 1;
    for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      if (slots[i] == 0 || members[slots[i] - 1].first == name) return i;
    }
  }
  void rebuild(const std::vector<Member>& members, std::size_t capacity) {
    // Doubling from 32 keeps the size a power of two: a capacity of 20 needs 40 slots and gets 64.
    std::size_t size = 32;
    while (size < capacity * 2) size *= 2;  // at most half full
    slots.assign(size, 0);
    used = 0;
    for (std::size_t pos = 0; pos < members.size(); ++pos) add(pos, members);
  }
  // `pos` is a member not yet in the table.
  void add(std::size_t pos, const std::vector<Member>& members) {
    // A rebuild adds the member at `pos` as well, since it is already in `members`, so nothing is
    // left to do after it. With 32 slots, the seventeenth entry takes this path and the table
    // grows to 64.
    if ((used + 1) * 2 > slots.size()) return rebuild(members, used + 1);
    slots[slot_of(members[pos].first, members)] = static_cast<std::uint32_t>(pos + 1);
    ++used;
  }
};

JsonObject::JsonObject(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Going through set() means that a repeated name keeps its first place and takes its last value.
  for (const auto& m : members) set(m.first, m.second);
}

JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  // The copied table fits the copied members because both hold the same positions.
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    // The copy is made in full before anything is replaced, so an exception while copying leaves
    // this object as it was.
    JsonObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// Defaulted here rather than in the class because Index is complete only from its definition
// above.
JsonObject::JsonObject() = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

// Gives members_.size() for an absent name. Small objects are scanned in order; once an index
// exists it alone is consulted, so every added member has to be entered in it.
std::size_t JsonObject::position_of(std::string_view name) const {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == name) return i;
    }
    return members_.size();
  }
  const std::uint32_t entry = index_->slots[index_->slot_of(name, members_)];
  return entry == 0 ? members_.size() : entry - 1;
}

void JsonObject::build_index() {
  index_ = std::make_unique<Index>();
  // Sized for the vector's capacity, not just its present size, so that filling the spare room
  // needs no second rebuild.
  index_->rebuild(members_, std::max(members_.size(), members_.capacity()));
}

// Replaces the value in place when the name exists, so the order of members is that of first
// insertion.
void JsonObject::set(std::string name, JsonValue value) {
  const std::size_t pos = position_of(name);
  if (pos < members_.size()) {
    members_[pos].second = std::move(value);
    return;
  }
  members_.emplace_back(std::move(name), std::move(value));
  if (index_) {
    // Must follow the emplace_back, since add() reads the name out of `members_`.
    index_->add(members_.size() - 1, members_);
  } else if (members_.size() >= INDEX_FROM) {
    build_index();
  }
}

// The pointer goes into the member vector, so a later set() of a new name may leave it dangling.
const JsonValue* JsonObject::find(std::string_view name) const {
  const std::size_t pos = position_of(name);
  return pos < members_.size() ? &members_[pos].second : nullptr;
}

// The order of members counts: the same pairs inserted in another order compare unequal. The index
// is derived data and is left out.
bool JsonObject::operator==(const JsonObject& other) const { return members_ == other.members_; }

bool JsonValue::operator==(const JsonValue& other) const {
  if (type() != other.type()) return false;
  // Compares bit patterns, so a NaN equals a NaN with the same bits, while 0.0 and -0.0 differ. An
  // integer 1 and a number 1.0 have already differed by type.
  if (is_number()) {
    return std::bit_cast<std::uint64_t>(as_number()) ==
           std::bit_cast<std::uint64_t>(other.as_number());
  }
  return data_ == other.data_;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// Good for one document, as the position and depth are not reset. Each parse function starts with
// `pos_` on the first byte of its construct and leaves it just past the last.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  JsonValue parse_document() {
    if (in_.substr(0, 3) == "\xEF\xBB\xBF") fail("Unexpected byte-order mark", 0);
    // Checking the encoding once up front lets parse_string copy runs of bytes without looking at
    // sequences.
    if (const auto bad = first_invalid_utf8(in_); bad != std::string_view::npos) {
      fail("Invalid UTF-8", bad);
    }
    skip_space();
    JsonValue value = parse_value();
    skip_space();
    if (pos_ != in_.size()) fail("Extra data", pos_);
    return value;
  }

 private:
  [[noreturn]] static void fail(const std::string& what, std::size_t at) {
    throw JsonParseError(what + " at byte " + std::to_string(at), at);
  }

  bool at_end() const { return pos_ >= in_.size(); }
  // The end reads as a NUL, which matches no token, so callers can test a character without a
  // bounds check of their own.
  char peek() const { return at_end() ? '\0' : in_[pos_]; }

  void skip_space() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Compares just the word's length: "nullx" passes here and its 'x' is then rejected by the
  // caller as extra data or a missing delimiter.
  bool consume_literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  JsonValue parse_value() {
    switch (peek()) {
      case '{':
        return parse_object();
      case '[':
        return parse_array();
      case '"':
        return JsonValue(parse_string());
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
        // Tried before the number, as both start with '-'. A partial word such as "-Inf" falls
        // through to parse_number, which fails at the sign.
        if (consume_literal("-Infinity")) {
          return JsonValue(-std::numeric_limits<double>::infinity());
        }
        return parse_number();
      default:
        if (peek() >= '0' && peek() <= '9') return parse_number();
        break;
    }
    fail("Expecting value", pos_);
  }

  // Counts open containers and so bounds the recursion. Each successful way out of parse_array and
  // parse_object must lower `depth_` again; a failure needn't, since it ends the parse.
  void enter() {
    if (++depth_ > JSON_MAX_DEPTH) {
      fail("Nesting deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels", pos_);
    }
  }

  JsonValue parse_array() {
    enter();
    ++pos_;  // '['
    JsonArray items;
    skip_space();
    // The empty array is settled before the loop, so inside it a value must follow each ',' and
    // "[1,]" fails with "Expecting value".
    if (peek() == ']') {
      ++pos_;
      --depth_;
      return JsonValue(std::move(items));
    }
    for (;;) {
      skip_space();
      items.push_back(parse_value());
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        break;
      }
      fail("Expecting ',' delimiter or ']'", pos_);
    }
    --depth_;
    items.shrink_to_fit();  // parsed documents are kept whole for a cycle: no spare capacity
    return JsonValue(std::move(items));
  }

  JsonValue parse_object() {
    enter();
    ++pos_;  // '{'
    JsonObject object;
    skip_space();
    if (peek() == '}') {
      ++pos_;
      --depth_;
      return JsonValue(std::move(object));
    }
    for (;;) {
      skip_space();
      // Also turns away a trailing comma, since '}' is not a quote.
      if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
      std::string name = parse_string();
      skip_space();
      if (peek() != ':') fail("Expecting ':' delimiter", pos_);
      ++pos_;
      skip_space();
      // A repeated name overwrites: {"a":1,"a":2} gives one member with the value 2.
      object.set(std::move(name), parse_value());
      skip_space();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        break;
      }
      fail("Expecting ',' delimiter or '}'", pos_);
    }
    --depth_;
    object.shrink_to_fit();
    return JsonValue(std::move(object));
  }

  // Reads four digits at `at` without moving `pos_`, so that a possible second surrogate can be
  // looked at before it is consumed. For "00e9" the value grows 0, 0, 0xE, 0xE9.
  unsigned read_hex4(std::size_t at) {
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

  std::string parse_string() {
    const std::size_t start = pos_;
    ++pos_;  // opening quote
    std::string out;
    for (;;) {
      // Copy the plain run in one piece.
      std::size_t run = pos_;
      while (run < in_.size()) {
        // Unsigned, so that the bytes of multi-byte characters, from 0x80 up, count as plain text
        // and not as control characters.
        const auto c = static_cast<unsigned char>(in_[run]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++run;
      }
      out.append(in_.data() + pos_, run - pos_);
      pos_ = run;
      if (at_end()) fail("Unterminated string starting", start);
      const char c = in_[pos_];
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c != '\\') fail("Invalid control character", pos_);
      parse_escape(out);
    }
  }

  void parse_escape(std::string& out) {
    const std::size_t at = pos_;
    if (pos_ + 1 >= in_.size()) fail("Unterminated string starting", at);
    const char e = in_[pos_ + 1];
    // Steps past the backslash and the letter, which leaves `pos_` on the first hex digit in the
    // 'u' case.
    pos_ += 2;
    switch (e) {
      case '"':
        out += '"';
        return;
      case '\\':
        out += '\\';
        return;
      case '/':
        out += '/';
        return;
      case 'b':
        out += '\b';
        return;
      case 'f':
        out += '\f';
        return;
      case 'n':
        out += '\n';
        return;
      case 'r':
        out += '\r';
        return;
      case 't':
        out += '\t';
        return;
      case 'u':
        break;
      default:
        fail("Invalid \\escape", at);
    }
    char32_t cp = read_hex4(pos_);
    pos_ += 4;
    if (cp >= 0xD800 && cp <= 0xDBFF && in_.substr(pos_, 2) == "\\u") {
      const char32_t low = read_hex4(pos_ + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        pos_ += 6;
      }
    }
    utf8::append(out, cp);  // a lone surrogate stays in its generalised three-byte form
  }

  JsonValue parse_number() {
    const std::size_t start = pos_;
    if (peek() == '-') ++pos_;
    // A leading zero stands alone: "01" ends after the 0, and the 1 is left for the caller to
    // reject.
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      fail("Expecting value", start);
    }
    // The spelling decides the type, not the value: "1" is an integer, "1.0" and "1e2" are
    // numbers.
    bool is_integer = true;
    if (peek() == '.') {
      ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("Expecting digits after '.'", pos_);
      while (peek() >= '0' && peek() <= '9') ++pos_;
      is_integer = false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!(peek() >= '0' && peek() <= '9')) fail("Expecting exponent digits", pos_);
      while (peek() >= '0' && peek() <= '9') ++pos_;
      is_integer = false;
    }
    const std::string_view text = in_.substr(start, pos_ - start);
    if (is_integer) return make_integer(text);
    return JsonValue(make_double(text));
  }

  static JsonValue make_integer(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The grammar has been checked, so a failure here means the value doesn't fit 64 bits.
    // 9223372036854775808 is therefore kept as its digits and loses no precision.
    if (ec == std::errc() && end == text.data() + text.size()) return JsonValue(value);
    return JsonValue(JsonBigInteger{std::string(text)});
  }

  static double make_double(std::string_view text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars leaves `value` untouched when the result is out of range, so the 0 it started
    // with can't be taken for the answer.
    if (ec == std::errc()) return value;
    // Out of range: strtod gives the correctly signed infinity or zero (the agent never
    // changes the C locale, so the decimal point is '.').
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
};

}  // namespace

JsonValue parse_json(std::string_view bytes) { return Parser(bytes).parse_document(); }

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

// Puts out ASCII only, whatever the input: printable runs are copied in one piece and everything
// else is escaped. Each branch must advance `i`, or the loop would not end.
void write_string(std::string_view s, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      std::size_t run = i + 1;
      while (run < s.size()) {
        const auto r = static_cast<unsigned char>(s[run]);
        if (r < 0x20 || r >= 0x7F || r == '"' || r == '\\') break;
        ++run;
      }
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\b':
        out += "\\b";
        ++i;
        continue;
      case '\f':
        out += "\\f";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x80) {  // other control characters and DEL
      append_u_escape(out, c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8::sequence_at(s, i, true, &cp);
    if (len == 0) {  // not UTF-8 at all: only values built in code can hold such bytes
      append_u_escape(out, 0xFFFD);
      // Skips a single byte, so that a valid character right after the bad one is still found.
      ++i;
      continue;
    }
    // The reverse of the reader's pairing: 0x1F600 less 0x10000 is 0xF600, whose top bits give
    // 0xD83D and whose low ten give 0xDE00.
    if (cp >= 0x10000) {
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
  // With no precision given, to_chars writes the shortest form that reads back the same. It is
  // then split into sign, digits and exponent: 1500 comes as "1.5e+03", giving "15" and 3.
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  // The sign is taken from the text rather than by comparing with zero, so -0.0 keeps it and is
  // written "-0.0".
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
  // from_chars takes a '-' but not a '+', so a plus sign is stepped over.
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
    // The exponent has at least two digits: 1.5e-5 is written "1.5e-05".
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return;
  }
  if (exponent < 0) {
    out += "0.";
    // For 0.00123 the digits are "123" and the exponent -3, so two zeros go between the point and
    // the digits.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // How many digits stand before the point. 1500 needs four and has "15", so two zeros fill it up;
  // 12.5 has "125" and needs two, so it is split into "12" and "5".
  const auto int_digits = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_digits) {
    out += digits;
    out.append(int_digits - digits.size(), '0');
    // Without the ".0" a whole number would read back as an integer, which compares unequal to it.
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
  // Null when the caller wants the whole text in `out`.
  const JsonSink* sink = nullptr;

  void hand_over_if_full() {
    // Called after a complete element, so a piece can be longer than JSON_PIECE_BYTES, as when one
    // string is very long. The buffer is reused, so the text passed to the sink has to be used or
    // copied during the call.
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
      // Enough for the longest 64-bit integer, which takes twenty characters with its sign.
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
        // Written with this-> because the parameter hides the method of the same name.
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
        // Nested containers also check after their own elements, so a large inner value is passed
        // on while it is being written, not just once it is finished.
        hand_over_if_full();
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

void write_json(const JsonValue& value, const JsonSink& sink, NonFinite non_finite) {
  std::string piece;
  // The spare half takes what an element adds beyond a piece's size, so the buffer seldom has to
  // grow.
  piece.reserve(JSON_PIECE_BYTES * 2);
  Writer{piece, non_finite, &sink}.value(value);
  // The checks run before a closing bracket is added, so the tail of the text, or the whole of a
  // short one, is still waiting here.
  if (!piece.empty()) sink(piece);
}

std::string write_json(const JsonValue& value, NonFinite non_finite) {
  std::string out;
  Writer{out, non_finite}.value(value);
  return out;
}

}  // namespace tovik::agent
