// The one pass's quick loop: the usual health file (plain strings, numbers written as they
// stand, objects and arrays not too deep) in one tight loop, tried before the full pass
// (json_transcode), which alone re-formats, fails with the reader's texts or needs the tree.
// For json_transcode only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/json_compact_form.hpp"

namespace tovik::agent::detail {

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
                        PlainScratch& scratch);

}  // namespace tovik::agent::detail
