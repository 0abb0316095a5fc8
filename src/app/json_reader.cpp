#include "app/json_reader.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "app/json_lexer.hpp"

namespace tovik::agent {

// Items separated by commas up to `close`, white space around each; an empty list is allowed,
// a trailing comma is not (the item parser then fails on the closing bracket).
template <class ParseItem>
void detail::Lexer::parse_items(char close, ParseItem parse_item) {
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

namespace {

using detail::Lexer;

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
  void charge_name(const std::string& name);
  // What a value parsed here was charged, given back when a repeated name replaces it.
  static std::size_t value_cost(const JsonValue& value);
  void refund(const JsonValue& replaced);

  // Objects up to this many members find a repeated name by a search in a line.
  static constexpr std::size_t LINEAR_MEMBERS = 16;
  std::vector<JsonValue> item_scratch_;
  std::vector<JsonObject::Member> member_scratch_;
};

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

JsonValue Reader::parse_document() {
  check_document();
  skip_space();
  JsonValue value = parse_value();
  skip_space();
  if (pos_ != in_.size()) fail("Extra data", pos_);
  return value;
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
  // A repeated name keeps its first position and takes the last value, as the members come:
  // a text that repeats names costs what it keeps, not what it says. The first few members are
  // searched in a line on the scratch stack; an object that grows past them is built in place,
  // its own index finding the names.
  JsonObject large;
  std::size_t large_charged = 0;
  // Room for `members`, charged before it is made: the new block while the old one exists.
  const auto grow_large = [&](std::size_t members) {
    const std::size_t bytes = JsonObject::heap_bytes(members);
    charge(bytes);
    large.reserve(members);
    used_ -= large_charged;
    large_charged = bytes;
  };
  parse_items('}', [&] {
    if (peek() != '"') fail("Expecting property name enclosed in double quotes", pos_);
    std::string name(parse_string());
    skip_space();
    if (peek() != ':') fail("Expecting ':' delimiter", pos_);
    ++pos_;
    skip_space();
    JsonValue value = parse_value();
    if (large_charged > 0) {
      if (const JsonValue* old = large.find(name)) {
        refund(*old);
      } else {
        charge_name(name);
        if (large.size() == large.capacity()) grow_large(2 * large.capacity());
      }
      large.set(std::move(name), std::move(value));
      return;
    }
    for (std::size_t i = first; i < member_scratch_.size(); ++i) {
      if (member_scratch_[i].first == name) {
        refund(member_scratch_[i].second);
        member_scratch_[i].second = std::move(value);
        return;
      }
    }
    charge_name(name);
    push(member_scratch_, JsonObject::Member(std::move(name), std::move(value)));
    if (member_scratch_.size() - first == LINEAR_MEMBERS) {
      grow_large(2 * LINEAR_MEMBERS);
      for (std::size_t i = first; i < member_scratch_.size(); ++i) {
        large.set(std::move(member_scratch_[i].first), std::move(member_scratch_[i].second));
      }
      member_scratch_.resize(first);
    }
  });
  if (large_charged > 0) return JsonValue(std::move(large));
  const std::size_t count = member_scratch_.size() - first;
  charge(JsonObject::heap_bytes(count));
  JsonObject object;
  object.reserve(count);
  for (std::size_t i = first; i < member_scratch_.size(); ++i) {
    object.set(std::move(member_scratch_[i].first), std::move(member_scratch_[i].second));
  }
  member_scratch_.resize(first);
  return JsonValue(std::move(object));
}

void Reader::charge_name(const std::string& name) {
  if (name.capacity() > std::string().capacity()) charge(name.capacity() + 1);
}

std::size_t Reader::value_cost(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::string:
      return JsonValue::text_heap_bytes(value.as_string().size());
    case JsonValue::Type::big_integer:
      return JsonValue::text_heap_bytes(value.as_big_integer().digits.size());
    case JsonValue::Type::array: {
      const JsonArray& items = value.as_array();
      std::size_t cost = sizeof(JsonArray) + items.capacity() * sizeof(JsonValue);
      for (const JsonValue& item : items) cost += value_cost(item);
      return cost;
    }
    case JsonValue::Type::object: {
      const JsonObject& object = value.as_object();
      std::size_t cost = JsonObject::heap_bytes(object.capacity());
      for (const auto& [name, member] : object) {
        if (name.capacity() > std::string().capacity()) cost += name.capacity() + 1;
        cost += value_cost(member);
      }
      return cost;
    }
    default:
      return 0;
  }
}

void Reader::refund(const JsonValue& replaced) { used_ -= std::min(used_, value_cost(replaced)); }

}  // namespace

JsonValue parse_json(std::string_view bytes, std::size_t budget) {
  return Reader(bytes, budget).parse_document();
}

std::size_t json_parse_cost(std::string_view bytes) {
  Reader reader(bytes, std::numeric_limits<std::size_t>::max());
  reader.parse_document();
  return reader.charged();
}

}  // namespace tovik::agent
