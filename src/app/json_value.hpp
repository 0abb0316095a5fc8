// The JSON value used for every byte exchanged with health checkers, the master and node.json:
// ordered objects with the repeated-member rule, exact integers of any size, non-finite numbers
// and lone surrogate escapes kept. A value is 16 bytes: scalars and strings of up to 14 bytes
// are held inline, everything else in one exactly sized heap block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovik::agent {

class JsonValue;
class JsonObject;
using JsonArray = std::vector<JsonValue>;

// An integer beyond 64 bits, kept as its decimal text ("-" and digits, no leading zeros).
struct JsonBigInteger {
  std::string digits;
  bool operator==(const JsonBigInteger&) const = default;
};

class JsonValue {
 public:
  enum class Type : std::uint8_t {
    null,
    boolean,
    integer,
    big_integer,
    number,
    string,
    array,
    object
  };

  JsonValue() noexcept { clear_bytes(); }
  JsonValue(std::nullptr_t) noexcept : JsonValue() {}
  JsonValue(bool b) noexcept;
  JsonValue(int i) noexcept : JsonValue(static_cast<std::int64_t>(i), Tag{}) {}
  JsonValue(long i) noexcept : JsonValue(static_cast<std::int64_t>(i), Tag{}) {}
  JsonValue(long long i) noexcept : JsonValue(static_cast<std::int64_t>(i), Tag{}) {}
  JsonValue(double d) noexcept;
  JsonValue(const JsonBigInteger& b);
  JsonValue(std::string_view s);
  JsonValue(const std::string& s) : JsonValue(std::string_view(s)) {}
  JsonValue(const char* s) : JsonValue(std::string_view(s)) {}
  JsonValue(JsonArray a);
  JsonValue(JsonObject o);

  JsonValue(const JsonValue& other);
  JsonValue& operator=(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue() { release(); }

  Type type() const { return static_cast<Type>(bytes_[TAG] & TYPE_MASK); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_integer() const { return type() == Type::integer; }
  bool is_number() const { return type() == Type::number; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Each accessor requires the matching type (std::logic_error otherwise).
  bool as_bool() const;
  std::int64_t as_integer() const;
  double as_number() const;
  JsonBigInteger as_big_integer() const;
  std::string_view as_string() const;
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Structural equality; doubles compare by bit pattern so that NaN equals NaN and -0.0 != 0.0.
  bool operator==(const JsonValue& other) const;

  // Heap bytes this value holds beyond its own 16 (the reader's memory budget counts these).
  static std::size_t text_heap_bytes(std::size_t length);
  static constexpr std::size_t INLINE_TEXT_BYTES = 14;

 private:
  struct Tag {};
  JsonValue(std::int64_t i, Tag) noexcept;
  // Text (string or big-integer digits): inline up to INLINE_TEXT_BYTES, else a heap block.
  JsonValue(std::string_view text, Type type);
  std::string_view text() const;

  void clear_bytes() noexcept;
  void release() noexcept;
  void* pointer() const;
  void set_pointer(void* p, Type type, bool heap);

  // Bytes 0..13 hold the payload (8 bytes, or inline text), byte 14 the inline text's length,
  // byte 15 the type and whether the payload is a heap block.
  static constexpr std::size_t LENGTH = 14, TAG = 15;
  static constexpr unsigned char TYPE_MASK = 0x0F, HEAP_BIT = 0x10;
  alignas(8) unsigned char bytes_[16];
};
static_assert(sizeof(JsonValue) == 16);

// Members in insertion order. Setting a name that exists keeps its position and replaces
// its value. Large objects keep a hash index so that look-up stays constant-time.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;

  JsonObject();
  JsonObject(std::initializer_list<Member> members);
  JsonObject(const JsonObject& other);
  JsonObject& operator=(const JsonObject& other);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  void set(std::string name, JsonValue value);
  const JsonValue* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::size_t size() const { return members_.size(); }
  bool empty() const { return members_.empty(); }
  void reserve(std::size_t n) { members_.reserve(n); }
  std::size_t capacity() const { return members_.capacity(); }
  std::vector<Member>::const_iterator begin() const { return members_.begin(); }
  std::vector<Member>::const_iterator end() const { return members_.end(); }

  // Heap bytes of an object of `members` members (the reader's budget counts these).
  static std::size_t heap_bytes(std::size_t members);

  bool operator==(const JsonObject& other) const { return members_ == other.members_; }

 private:
  static constexpr std::size_t INDEX_FROM = 16;
  std::size_t position_of(std::string_view name) const;
  void build_index();

  // Open addressing over member positions, compared against the members themselves: about
  // 8 bytes per member and no copy of the names.
  struct Index;
  std::vector<Member> members_;
  // Only for objects of INDEX_FROM members or more; small objects (nearly all of them) stay
  // two pointers wide.
  std::unique_ptr<Index> index_;
};

// Nesting deeper than this is rejected by the reader: real documents stay far below it, and it
// bounds the recursion of the reader, the writer and the destructor well inside a thread's stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

}  // namespace tovik::agent
