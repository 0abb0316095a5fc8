/*
 * Holds a JSON value in sixteen raw bytes, and an object's members in one vector. The tag byte
 * governs a value: its type bits say how the payload is read, and its heap bit whether the payload
 * is a pointer to a block that this value owns and must free. Copies duplicate that block and
 * moves hand it over, leaving null behind. An object looks names up by a plain scan while small;
 * from sixteen members it adds a hash table of positions, which must be updated after the vector
 * so that it can read the names there.
 */
#include "app/json_value.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>

namespace tovik::agent {

// ---------------------------------------------------------------------------------------------
// Value

namespace {

// A heap text block: its length, then the bytes (no terminator).
struct TextBlock {
  std::size_t size;
  char* data() { return reinterpret_cast<char*>(this + 1); }
};

// A raw allocation, so the block is freed with ::operator delete and not with a delete expression.
// Callers pass only text too long to be held inline.
TextBlock* new_text_block(std::string_view text) {
  auto* block = static_cast<TextBlock*>(::operator new(sizeof(TextBlock) + text.size()));
  block->size = text.size();
  std::memcpy(block->data(), text.data(), text.size());
  return block;
}

[[noreturn]] void wrong_type(const char* wanted) {
  throw std::logic_error(std::string("JSON value is not ") + wanted);
}

}  // namespace

// Sixteen zero bytes are a null value, since Type::null is 0 and the heap bit is off; destroying
// it frees nothing.
void JsonValue::clear_bytes() noexcept { std::memset(bytes_, 0, sizeof bytes_); }

// Meaningful only while the heap bit is set; otherwise these bytes are a scalar or inline text.
void* JsonValue::pointer() const {
  void* p = nullptr;
  std::memcpy(&p, bytes_, sizeof p);
  return p;
}

// Overwrites the payload without freeing it, so the value must own no block at this point. A heap
// string, type 5, gets the tag 0x15.
void JsonValue::set_pointer(void* p, Type type, bool heap) {
  clear_bytes();
  std::memcpy(bytes_, &p, sizeof p);
  bytes_[TAG] =
      static_cast<unsigned char>(static_cast<unsigned char>(type) | (heap ? HEAP_BIT : 0));
}

// Deleting an array or object destroys its values in turn, so this recurses with the nesting. The
// value is null afterwards, and a second call does nothing.
void JsonValue::release() noexcept {
  if ((bytes_[TAG] & HEAP_BIT) == 0) return;
  switch (type()) {
    case Type::array:
      delete static_cast<JsonArray*>(pointer());
      break;
    case Type::object:
      delete static_cast<JsonObject*>(pointer());
      break;
    default:  // string or big integer text
      ::operator delete(pointer());
      break;
  }
  clear_bytes();
}

JsonValue::JsonValue(bool b) noexcept {
  clear_bytes();
  bytes_[0] = b ? 1 : 0;
  bytes_[TAG] = static_cast<unsigned char>(Type::boolean);
}

// The Tag parameter sets this apart from the public long and long long constructors, one of which
// takes the very type std::int64_t names.
JsonValue::JsonValue(std::int64_t i, Tag) noexcept {
  clear_bytes();
  std::memcpy(bytes_, &i, sizeof i);
  bytes_[TAG] = static_cast<unsigned char>(Type::integer);
}

JsonValue::JsonValue(double d) noexcept {
  clear_bytes();
  std::memcpy(bytes_, &d, sizeof d);
  bytes_[TAG] = static_cast<unsigned char>(Type::number);
}

// Fourteen bytes of text fill bytes 0 to 13 and stay inline; a fifteenth sends the whole text to
// the heap.
JsonValue::JsonValue(std::string_view text, Type type) {
  if (text.size() <= INLINE_TEXT_BYTES) {
    clear_bytes();
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!text.empty()) std::memcpy(bytes_, text.data(), text.size());
    bytes_[LENGTH] = static_cast<unsigned char>(text.size());
    bytes_[TAG] = static_cast<unsigned char>(type);
  } else {
    set_pointer(new_text_block(text), type, true);
  }
}

JsonValue::JsonValue(const JsonBigInteger& b) : JsonValue(b.digits, Type::big_integer) {}
JsonValue::JsonValue(std::string_view s) : JsonValue(s, Type::string) {}

JsonValue::JsonValue(JsonArray a) { set_pointer(new JsonArray(std::move(a)), Type::array, true); }

JsonValue::JsonValue(JsonObject o) {
  set_pointer(new JsonObject(std::move(o)), Type::object, true);
}

JsonValue::JsonValue(const JsonValue& other) {
  // Without a heap block the sixteen bytes are the whole value.
  if ((other.bytes_[TAG] & HEAP_BIT) == 0) {
    std::memcpy(bytes_, other.bytes_, sizeof bytes_);
    return;
  }
  switch (other.type()) {
    case Type::array:
      set_pointer(new JsonArray(other.as_array()), Type::array, true);
      break;
    case Type::object:
      set_pointer(new JsonObject(other.as_object()), Type::object, true);
      break;
    default:
      set_pointer(new_text_block(other.text()), other.type(), true);
      break;
  }
}

// The copy is complete before anything here is freed: if it throws, this value is unchanged, and
// `other` may be a part of this value.
JsonValue& JsonValue::operator=(const JsonValue& other) {
  if (this != &other) {
    JsonValue copy(other);
    *this = std::move(copy);
  }
  return *this;
}

JsonValue::JsonValue(JsonValue&& other) noexcept {
  std::memcpy(bytes_, other.bytes_, sizeof bytes_);
  other.clear_bytes();
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this value (v = std::move(v.as_array()[0])): detach it first.
    unsigned char taken[sizeof bytes_];
    std::memcpy(taken, other.bytes_, sizeof taken);
    other.clear_bytes();
    // Runs once `other` is null and its bytes are in `taken`: it may destroy the container `other`
    // sits in.
    release();
    std::memcpy(bytes_, taken, sizeof bytes_);
  }
  return *this;
}

// Inline text is viewed inside this very object, so the view ends when the value is moved from,
// assigned or destroyed.
std::string_view JsonValue::text() const {
  if ((bytes_[TAG] & HEAP_BIT) == 0) {
    return {reinterpret_cast<const char*>(bytes_), bytes_[LENGTH]};
  }
  auto* block = static_cast<TextBlock*>(pointer());
  return {block->data(), block->size};
}

// Must agree with the text constructor on where the heap begins: 0 for 14 bytes, the header plus
// 15 for 15.
std::size_t JsonValue::text_heap_bytes(std::size_t length) {
  return length <= INLINE_TEXT_BYTES ? 0 : sizeof(TextBlock) + length;
}

bool JsonValue::as_bool() const {
  if (!is_bool()) wrong_type("a boolean");
  return bytes_[0] != 0;
}

std::int64_t JsonValue::as_integer() const {
  if (!is_integer()) wrong_type("an integer");
  std::int64_t i = 0;
  std::memcpy(&i, bytes_, sizeof i);
  return i;
}

// Integers are not converted: a value holding the integer 5 throws here.
double JsonValue::as_number() const {
  if (!is_number()) wrong_type("a number");
  double d = 0;
  std::memcpy(&d, bytes_, sizeof d);
  return d;
}

JsonBigInteger JsonValue::as_big_integer() const {
  if (type() != Type::big_integer) wrong_type("a big integer");
  return {std::string(text())};
}

std::string_view JsonValue::as_string() const {
  if (!is_string()) wrong_type("a string");
  return text();
}

const JsonArray& JsonValue::as_array() const {
  if (!is_array()) wrong_type("an array");
  return *static_cast<const JsonArray*>(pointer());
}

JsonArray& JsonValue::as_array() {
  if (!is_array()) wrong_type("an array");
  return *static_cast<JsonArray*>(pointer());
}

const JsonObject& JsonValue::as_object() const {
  if (!is_object()) wrong_type("an object");
  return *static_cast<const JsonObject*>(pointer());
}

JsonObject& JsonValue::as_object() {
  if (!is_object()) wrong_type("an object");
  return *static_cast<JsonObject*>(pointer());
}

bool JsonValue::operator==(const JsonValue& other) const {
  // The integer 1 and the number 1.0 therefore differ.
  if (type() != other.type()) return false;
  switch (type()) {
    case Type::null:
      return true;
    case Type::boolean:
      return as_bool() == other.as_bool();
    case Type::integer:
      return as_integer() == other.as_integer();
    case Type::number:
      return std::bit_cast<std::uint64_t>(as_number()) ==
             std::bit_cast<std::uint64_t>(other.as_number());
    case Type::big_integer:
    case Type::string:
      return text() == other.text();
    case Type::array:
      return as_array() == other.as_array();
    case Type::object:
      // Compares members in order, so the same members inserted in another order are unequal.
      return as_object() == other.as_object();
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Object

struct JsonObject::Index {
  std::vector<std::uint32_t> slots;  // member position + 1; 0 marks an empty slot
  std::size_t used = 0;

  static std::size_t hash(std::string_view name) { return std::hash<std::string_view>{}(name); }
  // A power of two, as the mask in slot_of needs: 16 members get 32 slots, 17 get 64.
  static std::size_t slots_for(std::size_t members) {
    std::size_t size = 32;
    while (size < members * 2) size *= 2;  // at most half full
    return size;
  }

  // The slot holding `name`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view name, const std::vector<Member>& members) const {
    const std::size_t mask = slots.size() - 1;
    // Linear probing, wrapping at the end. It stops because at least half the slots are empty.
    for (std::size_t i = hash(name) & mask;; i = (i + 1) & mask) {
      if (slots[i] == 0 || members[slots[i] - 1].first == name) return i;
    }
  }
  void rebuild(const std::vector<Member>& members, std::size_t capacity) {
    slots.assign(slots_for(capacity), 0);
    used = 0;
    for (std::size_t pos = 0; pos < members.size(); ++pos) add(pos, members);
  }
  // `pos` is a member not yet in the table.
  void add(std::size_t pos, const std::vector<Member>& members) {
    // The new member is already in `members`, so the rebuild enters it too. With 32 slots the 17th
    // member gives 34 > 32 and moves the table to 64.
    if ((used + 1) * 2 > slots.size()) return rebuild(members, used + 1);
    slots[slot_of(members[pos].first, members)] = static_cast<std::uint32_t>(pos + 1);
    ++used;
  }
};

JsonObject::JsonObject(std::initializer_list<Member> members) {
  members_.reserve(members.size());
  // Going through set() applies the repeated-name rule to the list as well.
  for (const auto& m : members) set(m.first, m.second);
}

JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  // Entries are positions, not pointers, so they hold for the copied members unchanged.
  if (other.index_) index_ = std::make_unique<Index>(*other.index_);
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  if (this != &other) {
    JsonObject copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// These are defaulted here, where Index is complete, because unique_ptr needs the full type to
// delete it.
JsonObject::JsonObject() = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

// Leaves out heap text of the names and whatever the values own. At 16 members the slots add 32 *
// 4 = 128 bytes.
std::size_t JsonObject::heap_bytes(std::size_t members) {
  std::size_t bytes = sizeof(JsonObject) + members * sizeof(Member);
  if (members >= INDEX_FROM) bytes += sizeof(Index) + Index::slots_for(members) * 4;
  return bytes;
}

// Returns members_.size() when the name is absent.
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
  // Sized for the vector's capacity, so an object reserved for 100 members starts with 256 slots
  // and is not rebuilt while filling up to that.
  index_->rebuild(members_, std::max(members_.size(), members_.capacity()));
}

// Setting a=1, b=2, a=3 leaves a=3, b=2.
void JsonObject::set(std::string name, JsonValue value) {
  const std::size_t pos = position_of(name);
  if (pos < members_.size()) {
    members_[pos].second = std::move(value);
    return;
  }
  members_.emplace_back(std::move(name), std::move(value));
  if (index_) {
    // Comes after emplace_back, since add() reads the name from the vector.
    index_->add(members_.size() - 1, members_);
  } else if (members_.size() >= INDEX_FROM) {
    build_index();
  }
}

// The pointer leads into the vector: a later set() that adds a member may reallocate and leave it
// dangling.
const JsonValue* JsonObject::find(std::string_view name) const {
  const std::size_t pos = position_of(name);
  return pos < members_.size() ? &members_[pos].second : nullptr;
}

}  // namespace tovik::agent
