// The health directory's listing: opening the per-host directory (a link only when root owns
// it), its `*.json` names judged once, and their name order, kept from one listing to the next.
// For health_reader (the reading and the verdicts) only.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/file.hpp"

namespace tovik::agent::detail {

inline constexpr std::string_view HEALTH_FILE_SUFFIX = ".json";

// What a `*.json` name is, judged once when the directory is listed.
enum class NameKind : unsigned char {
  health_file,  // a prefix, a '-', then the rest: read
  unprefixed,   // not a health file: its verdict from the name alone
  not_utf8,     // its stem could not be a member name of its own
};

struct Entry {
  std::string name;
  unsigned char type;  // d_type: DT_REG, DT_DIR, ... or DT_UNKNOWN
  NameKind kind;
  bool plain_stem;  // printable ASCII but '"' and '\\': its member name is the stem as it stands
};

// A directory that is not there: no health files, not a failure.
bool is_missing(int error);

// What opening the per-host directory found.
struct OpenedDirectory {
  Dir dir;                                  // set when it can be listed
  std::optional<std::uint32_t> link_owner;  // set for a link not owned by root: not followed
};
// Opens the directory once, as a descriptor everything else is opened relative to. A symbolic
// link there is followed only when root owns it, and then exactly the target that link holds
// (read from the link that was examined, so that a link swapped in meanwhile is not followed).
// Nothing (and no warning) when it does not exist; any other failure is thrown.
OpenedDirectory open_health_directory(const std::string& path);

// Whether `name` ends in ".json", in two loads rather than a call.
bool has_json_suffix(std::string_view name);
// A `*.json` name without its final ".json", and whether it names a health file (a prefix, then
// a '-'): the one rule for both the reading and the verdicts.
std::string_view stem_of(std::string_view name);
bool is_prefixed(std::string_view stem);

// The `*.json` names in the order the directory gave them, each followed by a zero byte (which
// no name holds, so that a name is not taken for a longer one it begins), and their sort: for
// each place in name order, the place in the directory's order of the name that goes there.
struct ReadOrder {
  std::string names;
  std::vector<std::uint32_t> read_at;
  // Whether `entries` are these names in this order.
  bool is_order_of(const std::vector<Entry>& entries) const {
    if (entries.size() != read_at.size()) return false;
    std::size_t at = 0;
    for (const Entry& entry : entries) {
      const std::string& name = entry.name;
      if (names.compare(at, name.size(), name) != 0 || names[at + name.size()] != '\0') {
        return false;
      }
      at += name.size() + 1;
    }
    return true;
  }
};

// The directory's `*.json` entries in name order. With `last`, the order of the last listing:
// the entries are sized from it, and when the directory gives the same names in the same order,
// their sort is taken from it, and `order` is `last`; else they are sorted and `order` is made
// anew.
std::vector<Entry> list_json_entries(DIR* dir, const std::string& path,
                                     const std::shared_ptr<const ReadOrder>& last,
                                     std::shared_ptr<const ReadOrder>& order);

}  // namespace tovik::agent::detail
