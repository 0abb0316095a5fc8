// The JSON value used for every byte exchanged with health checkers, the master and node.json:
// ordered objects with the repeated-member rule, exact integers of any size, non-finite number
// tokens, lone surrogate escapes kept; a strict UTF-8 reader and the compact ASCII writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app/utf8.hpp"

namespace tovik::agent {

class JsonParseError : public std::runtime_error {
 public:
  JsonParseError(const std::string& what, std::size_t offset)
      : std::runtime_error(what), offset_(offset) {}
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_;
};

class JsonValue;

// An integer beyond 64 bits, kept as its decimal text ("-" and digits, no leading zeros).
struct JsonBigInteger {
  std::string digits;
  bool operator==(const JsonBigInteger&) const = default;
};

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
  // Defined below, once JsonValue is complete.
  std::size_t size() const;
  bool empty() const;
  void reserve(std::size_t n);
  void shrink_to_fit();
  std::vector<Member>::const_iterator begin() const;
  std::vector<Member>::const_iterator end() const;

  bool operator==(const JsonObject& other) const;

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

using JsonArray = std::vector<JsonValue>;

class JsonValue {
 public:
  enum class Type { null, boolean, integer, big_integer, number, string, array, object };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : data_(b) {}
  JsonValue(int i) : data_(static_cast<std::int64_t>(i)) {}
  JsonValue(long i) : data_(static_cast<std::int64_t>(i)) {}
  JsonValue(long long i) : data_(static_cast<std::int64_t>(i)) {}
  JsonValue(double d) : data_(d) {}
  JsonValue(JsonBigInteger b) : data_(std::move(b)) {}
  JsonValue(std::string s) : data_(std::move(s)) {}
  JsonValue(std::string_view s) : data_(std::string(s)) {}
  JsonValue(const char* s) : data_(std::string(s)) {}
  JsonValue(JsonArray a) : data_(std::move(a)) {}
  JsonValue(JsonObject o) : data_(std::move(o)) {}

  Type type() const { return static_cast<Type>(data_.index()); }
  bool is_null() const { return type() == Type::null; }
  bool is_bool() const { return type() == Type::boolean; }
  bool is_integer() const { return type() == Type::integer; }
  bool is_number() const { return type() == Type::number; }
  bool is_string() const { return type() == Type::string; }
  bool is_array() const { return type() == Type::array; }
  bool is_object() const { return type() == Type::object; }

  // Each accessor requires the matching type (std::bad_variant_access otherwise).
  bool as_bool() const { return std::get<bool>(data_); }
  std::int64_t as_integer() const { return std::get<std::int64_t>(data_); }
  double as_number() const { return std::get<double>(data_); }
  const JsonBigInteger& as_big_integer() const { return std::get<JsonBigInteger>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(data_); }
  JsonArray& as_array() { return std::get<JsonArray>(data_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(data_); }
  JsonObject& as_object() { return std::get<JsonObject>(data_); }

  // Structural equality; doubles compare by bit pattern so that NaN equals NaN and -0.0 != 0.0.
  bool operator==(const JsonValue& other) const;

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, JsonBigInteger, double, std::string, JsonArray,
               JsonObject>
      data_;
};

inline std::size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline void JsonObject::reserve(std::size_t n) { members_.reserve(n); }
inline void JsonObject::shrink_to_fit() { members_.shrink_to_fit(); }
inline std::vector<JsonObject::Member>::const_iterator JsonObject::begin() const {
  return members_.begin();
}
inline std::vector<JsonObject::Member>::const_iterator JsonObject::end() const {
  return members_.end();
}

// Nesting deeper than this is rejected by the reader: real documents stay far below it, and it
// bounds the recursion of the reader, the writer and the destructor well inside a thread's stack.
inline constexpr std::size_t JSON_MAX_DEPTH = 512;

// Parses exactly one JSON value from UTF-8 bytes (NaN, Infinity and -Infinity allowed).
JsonValue parse_json(std::string_view bytes);

enum class NonFinite { as_tokens, as_null };
// Compact ASCII form. as_null writes NaN and the infinities as null, for request bodies that
// must be valid JSON for any peer.
std::string write_json(const JsonValue& value, NonFinite non_finite = NonFinite::as_tokens);
// The same text handed to `sink` in pieces of about JSON_PIECE_BYTES, for documents too large
// to be worth holding as one string.
using JsonSink = std::function<void(std::string_view piece)>;
inline constexpr std::size_t JSON_PIECE_BYTES = 64 * 1024;
void write_json(const JsonValue& value, const JsonSink& sink,
                NonFinite non_finite = NonFinite::as_tokens);

}  // namespace tovik::agent
