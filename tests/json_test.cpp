#include "app/json.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <random>

#include <cstdlib>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/json_integer_run.hpp"
#include "one_pass_check.hpp"
#include "test_support.hpp"

namespace tovik::agent {
namespace {

const std::filesystem::path TESTDATA = TOVIK_TESTDATA_DIR;

std::vector<std::vector<std::string>> read_tsv(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cols;
    std::size_t start = 0;
    for (;;) {
      const auto tab = line.find('\t', start);
      cols.push_back(
          line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    rows.push_back(cols);
  }
  return rows;
}

// The round-trip table escapes only backslash, tab, line feed and carriage return.
std::string unescape_column(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char n = s[i + 1];
      if (n == '\\' || n == 't' || n == 'n' || n == 'r') {
        out += n == '\\' ? '\\' : n == 't' ? '\t' : n == 'n' ? '\n' : '\r';
        ++i;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

void expect_one_pass_matches_tree(const std::string& bytes) {
  EXPECT_EQ(fixtures::one_pass_mismatch(bytes), "");
}

// Every path the build and the machine have (64/32, 16 and 8/1 bytes at a time), held to an
// obviously right byte loop: a special byte at every offset of texts that take every step width,
// searched from every start before it. The tree and the one pass share these helpers, so
// holding one to the other could not see a fault in them.
TEST(JsonPlainRun, EveryVectorPathAgreesWithAByteByByteReference) {
  const auto reference = [](std::string_view text, std::size_t from) {
    std::size_t i = from;
    while (i < text.size()) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
      ++i;
    }
    return i;
  };
  using detail::VectorPath;
  // The copying search: the same end, the run's bytes copied, nothing written from
  // text.size() - from on (where the canary starts).
  const auto copies = [&reference](const std::string& text, std::size_t from, VectorPath path) {
    const std::size_t end = reference(text, from);
    std::string to(text.size() - from + 64, '#');
    ASSERT_EQ(detail::json_plain_run_copy_on(text, from, to.data(), path), end);
    ASSERT_EQ(to.substr(0, end - from), text.substr(from, end - from));
    ASSERT_EQ(to.substr(text.size() - from), std::string(64, '#'));
  };
  for (const VectorPath path : {VectorPath::widest, VectorPath::sse2, VectorPath::scalar}) {
    if (!detail::has_vector_path(path)) {
      std::printf("vector path %d not on this machine\n", static_cast<int>(path));
      continue;
    }
    for (const std::size_t size : {100u, 130u, 161u}) {
      for (const char special : {'\x1f', '"', '\\', '\x7f', '\x80', '\xff'}) {
        for (std::size_t at = 0; at < size; ++at) {
          std::string text(size, 'p');
          text[at] = special;
          for (std::size_t from = 0; from <= at; ++from) {
            ASSERT_EQ(detail::json_plain_run_end_on(text, from, path), reference(text, from))
                << "path " << static_cast<int>(path) << ", size " << size << ", byte "
                << static_cast<int>(static_cast<unsigned char>(special)) << " at " << at
                << ", from " << from;
            ASSERT_NO_FATAL_FAILURE(copies(text, from, path)) << "at " << at << ", from " << from;
          }
        }
      }
      for (std::size_t from = 0; from <= size; ++from) {  // a run through the text's end
        ASSERT_NO_FATAL_FAILURE(copies(std::string(size, 'p'), from, path)) << "from " << from;
      }
      // Every byte, plain or not, at every place of a step.
      for (unsigned byte = 0; byte < 256; ++byte) {
        for (std::size_t at = 0; at < size; ++at) {
          std::string text(size, 'p');
          text[at] = static_cast<char>(byte);
          ASSERT_EQ(detail::json_plain_run_end_on(text, 0, path), reference(text, 0))
              << "path " << static_cast<int>(path) << ", size " << size << ", byte " << byte
              << " at " << at;
        }
      }
    }
  }
}

TEST(JsonPlainRun, StopsAtTheFirstByteAStringCannotCarryAsItIs) {
  for (int byte = 0; byte < 256; ++byte) {
    const auto c = static_cast<char>(byte);
    const bool plain = byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\';
    for (std::size_t at = 0; at < 41; ++at) {  // through every width the search takes
      std::string text(41, 'a');
      text[at] = c;
      EXPECT_EQ(json_plain_run_end(text, 0), plain ? text.size() : at) << byte << " at " << at;
      EXPECT_EQ(json_plain_run_end(text, at), plain ? text.size() : at);
    }
  }
}

// Numbers whose text the one pass copies as it stands, and those it must reformat, all as the
// tree writes them: decimals of every length and scale, trailing zeros, zeros, big integers.
TEST(JsonOnePass, NumbersCopiedAsTheyStandAreWhatTheTreeWrites) {
  std::mt19937_64 random(42);
  std::vector<std::string> numbers = {"0",
                                      "-0",
                                      "0.0",
                                      "-0.0",
                                      "1.0",
                                      "12.0",
                                      "12.50",
                                      "0.0001",
                                      "0.00001",
                                      "0.00012",
                                      "1.5e3",
                                      "1E2",
                                      "-12.5",
                                      "9007199254740993.0",
                                      "123456789012345.0",
                                      "1234567890123456.0",
                                      "0.1000000000000001",
                                      "9223372036854775807",
                                      "-9223372036854775808",
                                      "9223372036854775808",
                                      "123456789012345678901234567890"};
  for (int i = 0; i < 20000; ++i) {
    std::string whole = std::to_string(random() % 1000000000000000000ULL);
    whole.resize(1 + random() % whole.size());
    if (random() % 4 == 0) whole = "0";
    std::string fraction;
    for (std::uint64_t n = random() % 20; n > 0; --n) fraction += char('0' + random() % 10);
    numbers.push_back((random() % 2 ? "-" : "") + whole + (fraction.empty() ? "" : "." + fraction));
  }
  for (const std::string& n : numbers) {
    SCOPED_TRACE(n);
    expect_one_pass_matches_tree("[" + n + "]");
  }
}

// In place: a text that is its own compact form stays the very same buffer (nothing copied),
// another becomes its compact form, and a text the pass cannot take stays as it was.
TEST(JsonOnePass, InPlaceLeavesACompactTextAsItStands) {
  std::string compact = "{\"id\":\"n-1\",\"health\":{\"a-1\":[1,2.5,\"x\"]}}";
  const char* const buffer = compact.data();
  JsonIdSpan id;
  ASSERT_TRUE(make_compact_json(compact, NonFinite::as_tokens, &id));
  EXPECT_EQ(compact.data(), buffer);
  EXPECT_EQ(compact, "{\"id\":\"n-1\",\"health\":{\"a-1\":[1,2.5,\"x\"]}}");
  EXPECT_EQ(compact.substr(id.at, id.size), "\"n-1\"");
  for (const auto& [text, expected] : std::vector<std::pair<std::string, std::string>>{
           {" {\"id\" : 7, \"a\":1.50}", "{\"id\":7,\"a\":1.5}"},
           {"{\"a\":\"\\u0041\",\"id\":-0}", "{\"a\":\"A\",\"id\":0}"}}) {
    std::string changed = text;
    ASSERT_TRUE(make_compact_json(changed, NonFinite::as_tokens, &id)) << text;
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(changed.substr(id.at, id.size), write_json(*parse_json(text).as_object().find("id")));
  }
  std::string repeated = "{\"a\":1, \"a\":2}";
  EXPECT_FALSE(make_compact_json(repeated, NonFinite::as_tokens));
  EXPECT_EQ(repeated, "{\"a\":1, \"a\":2}");
  std::string broken = "{\"a\": [1,}";
  EXPECT_THROW(make_compact_json(broken, NonFinite::as_tokens), JsonParseError);
  EXPECT_EQ(broken, "{\"a\": [1,}");
}

// What the pass keeps from one document to the next stays small after a huge one: a report of
// a file with 200,000 member names must not leave megabytes resident for the agent's life.
TEST(JsonOnePass, KeepsNoMemoryOfAHugeDocument) {
  std::string huge = "{";
  for (int i = 0; i < 200000; ++i) {
    huge += i ? ",\"" : "\"";
    huge += std::to_string(i) + "\":0";
  }
  huge += "}";
  std::string out;
  out.reserve(2 * huge.size());  // the output itself is not what is measured
  ASSERT_TRUE(append_compact_json("{\"a\":1}", out, NonFinite::as_tokens));
  // Heap blocks in use, and the large ones malloc maps on their own.
  const auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const std::size_t before = in_use();
  ASSERT_TRUE(append_compact_json(huge, out, NonFinite::as_tokens));
  const std::size_t after = in_use();
  EXPECT_LT(after, before + 256 * 1024) << before << " -> " << after;
}

TEST(JsonOnePass, TreeFallBackKeepsTheNonFiniteMode) {
  std::string out;
  write_compact_json("{\"a\":NaN,\"a\":Infinity}", out, NonFinite::as_null);
  EXPECT_EQ(out, "{\"a\":null}");
}

// The plain texts checkers write take a quicker loop, which hands anything else to the full
// pass: each of its limits (nesting, names per object and in all, the numbers it copies) and
// the white space it leaves out, on both sides, with the id found where the tree has it.
TEST(JsonOnePass, PlainTextsOnEitherSideOfEveryLimitGiveTheTreesBytes) {
  const auto nested = [](int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += i % 2 ? "[ " : "{\"k\": ";
    text += inner;
    for (int i = depth; i-- > 0;) text += i % 2 ? " ]" : "}";
    return text;
  };
  const auto members = [](int n, const std::string& last) {
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += (i ? ", \"m" : "\"m") + std::to_string(i) + "\": " + "1";
    return text + last + "}";
  };
  std::vector<std::string> cases = {
      nested(63, "1"),
      nested(64, "1"),
      nested(65, "1"),
      nested(66, "[]"),
      members(16, ""),
      members(17, ""),
      members(15, ", \"m3\": 2"),
      members(16, ", \"m0\": 2"),
      members(17, ", \"m16\": 2"),
      // More names open at once than the loop keeps: four objects of sixteen, then one more.
      "{\"a\": " +
          members(15, ", \"b\": " +
                          members(15, ", \"c\": " + members(15, ", \"d\": " + members(15, "")))) +
          "}",
      "{\"a\": " +
          members(15, ", \"b\": " +
                          members(15, ", \"c\": " + members(15, ", \"d\": " + members(16, "")))) +
          "}",
      "[-0, 0, -1, 10, 0.5, -0.0, 0.10, 1.5e3, 1E2, 01, 1., .5, -, 100000000000000000000000]",
      "[0.5, 12.25, 0.0001, 0.00001, 123456789012345.6, 1234567890123456.7, 12.0]",
      "[-0.5]",
      "[1.0]",
      "[-]",
      "[-a]",
      "-",
      "-0",
      "0",
      "01",
      "1.",
      "[1",
      "[tru",
      "[nul]",
      "[true, false, null, truex]",
      "{\"a\" : 1 ,\"b\"\t:\r\n2 }\n\t ",
      "[1,\x0B 2]",
      "[1\x01]",
      " \"plain\" ",
      "\"no end",
      "{\"a\": \"x\"y}",
      "{}",
      "[]",
      "{ }",
      "[ ]",
      "[{}, [], {\"a\": []}]",
      "{\"id\": \"n-1\", \"a\": 1}",
      "{\"a\": {\"id\": 1}, \"id\": [1, {\"id\": 2}], \"b\": 3}",
      "{\n  \"id\": {\n    \"x\": [\n      1\n    ]\n  }\n}",
      "{\"id\":7}",
      "[{\"id\": 1}]",
      "{\"id\": 1, \"id\": 2}",
      // Numbers one after another in an array, and what ends such a run.
      "[1, 2,3 ,4]",
      "[1,\n  2,\t3]",
      "[1, \"a\", 2, true]",
      "[1, ]",
      "[1,,2]",
      "[1, -]",
      "[1, -0, 2]",
      "[1, 2.50]",
      "[[1, 2], 3, [4]]",
      "{\"a\": [1, 2], \"b\": 3}",
      "[1 2]",
      "[0, 01]",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 120));
    expect_one_pass_matches_tree(bytes);
  }
}

// Long arrays of integers, as checkers lay them out, whole and with a fault at each place a step
// over sixty-four bytes may meet it: first, in the first step, across a step's end, last.
std::vector<std::string> integer_arrays() {
  std::vector<std::string> texts;
  const std::vector<std::string> faults = {"01",  "00",  "-3",    "-0",
                                           "1.5", "1e3", "\"s\"", "1 2",
                                           "",    "[]",  "true",  "18446744073709551616"};
  for (const std::string comma : {",", ", ", ",\n    ", ",\t", ",\r\n  ", " , ", ",  \n"}) {
    for (const int n : {15, 16, 17, 30, 41}) {
      const auto array = [&](int fault_at, const std::string& fault) {
        std::string text = "{\"v\": [";
        for (int i = 0; i < n; ++i) {
          if (i > 0) text += comma;
          text += i == fault_at ? fault : std::to_string(i * 37 % 1000);
        }
        return text + "], \"w\": [0" + comma + "1]}";
      };
      texts.push_back(array(-1, ""));
      for (const int at : {0, 1, 7, 12, 13, n / 2, n - 2, n - 1}) {
        for (const std::string& fault : faults) texts.push_back(array(at, fault));
      }
    }
  }
  // A trailing ',' at each place a step may end, the ']' after it.
  for (int n = 1; n < 70; ++n) texts.push_back("[" + std::string(n, '1') + ",]");
  for (int n = 1; n < 70; ++n) texts.push_back("[0," + std::string(n, '7') + ",  ]");
  // Through the end of an array, and what may follow its last number.
  const std::string run = "[10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25";
  for (const std::string end :
       {"]", " ]", ",]", ", ]", "\n]", " 1]", ",, 1]", "}", "], [1, 2]]", "]]", ", -1]", ", 0]"}) {
    texts.push_back(run + end);
    texts.push_back("[" + run + end + "]");
  }
  return texts;
}

TEST(JsonOnePass, IntegerArraysGiveTheTreesBytes) {
  for (const std::string& bytes : integer_arrays()) {
    SCOPED_TRACE(bytes.substr(0, 200));
    expect_one_pass_matches_tree(bytes);
  }
}

// What a step over a run of integers takes, on every path the machine has: a prefix of the
// array that keeps to the grammar (ending after a ',' or before the ']'), written without its
// white space; every path takes the same.
TEST(JsonIntegerRun, EveryPathTakesOnlyWhatTheGrammarAllows) {
  using detail::VectorPath;
  const auto valid = [](const std::string& compact, bool through_end) {
    // Numbers without leading zeros, each followed by a ',' but (through the end) the last.
    std::size_t i = 0;
    while (i < compact.size()) {
      const std::size_t first = i;
      while (i < compact.size() && compact[i] >= '0' && compact[i] <= '9') ++i;
      if (i == first || (compact[first] == '0' && i - first > 1)) return false;
      if (i == compact.size()) return through_end;
      if (compact[i++] != ',') return false;
    }
    return !through_end && !compact.empty();
  };
  std::size_t took = 0;
  for (const std::string& text : integer_arrays()) {
    const std::size_t open = text.find('[');
    for (std::size_t at = open + 1; at < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9' || (text[at - 1] >= '0' && text[at - 1] <= '9')) {
        continue;  // steps start at a number's first digit
      }
      const char* const p = text.data() + at;
      const char* const end = text.data() + text.size();
      std::vector<std::string> results;
      for (const VectorPath path : {VectorPath::widest, VectorPath::sse2, VectorPath::scalar}) {
        for (const bool writes : {true, false}) {
          std::string out(text.size() + 16, '\0');
          const detail::IntegerRun step =
              detail::integer_run_on(text.data(), p, end, writes ? out.data() : nullptr, path);
          ASSERT_GE(step.p, p);
          const std::string taken(p, step.p);
          if (path == VectorPath::scalar || !detail::has_vector_path(path)) {
            ASSERT_TRUE(taken.empty());
            continue;
          }
          std::string compact;
          for (const char c : taken) {
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') compact += c;
          }
          if (!taken.empty()) {
            ++took;
            ASSERT_TRUE(valid(compact, step.took_last())) << taken;
            if (step.took_last()) {
              ASSERT_EQ(*step.p, ']') << taken;
            }
            if (!writes) {
              ASSERT_EQ(compact, taken);
            }
          }
          ASSERT_EQ(writes ? std::string(out.data(), step.w) : compact, compact);
          results.push_back((writes ? "w" : "r") + taken +
                            (!taken.empty() && step.took_last() ? "]" : ""));
        }
      }
      if (results.size() == 4) {  // both vector paths
        ASSERT_EQ(results[0], results[2]) << text.substr(at, 80);
        ASSERT_EQ(results[1], results[3]) << text.substr(at, 80);
      }
    }
  }
  EXPECT_GT(took, 1000u);  // the inputs give the steps something to take
}

TEST(JsonOnePass, GivesTheTreesBytesOrItsFailure) {
  const std::string cases[] = {
      "{\"a\":1,\"b\":[true,false,null],\"c\":{\"d\":\"\\u00e9\\ud83d\\ude00\\ud800\"}}",
      "  [1.0, -0, 1e400, -1e400, 12345678901234567890123, 0.1e-7, NaN, Infinity, -Infinity] ",
      "{\"a\":1,\"a\":2}",                     // repeated name: the tree's rule
      "{\"a\":\"b\",\"a\":\"c\"\"a\":\"c\"}",  // and a fault past it, which the tree finds
      "{\"x\":{\"a\":1},\"y\":{\"a\":1}}",     // the same name in two objects is fine
      "{\"\\u0061\":1,\"a\":2}",               // the same name written two ways
      "\"caf\xC3\xA9 \\/ \\b\\f\\n\\r\\t \x7F\"",
      "[1,]",
      "{\"a\" 1}",
      "\xEF\xBB\xBF"
      "1",
      "[\"\xFF\"]",
      "[\"a\\n\xFF\"]",                     // invalid UTF-8 in a string with an escape
      "[\"a\\n\xC3\xA9\", 1.50, \"\xFF\"",  // ... after valid text, before a fault
      "[1, 2 \"\xFF\"]",                    // a fault before an invalid byte: the byte first
      "[\"\xFF\x01\"]",                     // ... and a control character after it
      std::string(600, '[') + std::string(600, ']'),
      "",
      "1 2",
      "{\"a\":1,}",
  };
  for (const auto& bytes : cases) {
    SCOPED_TRACE(bytes.substr(0, 80));
    expect_one_pass_matches_tree(bytes);
  }
  // Large objects: a repeated name found among many, and none among many.
  std::string many = "{", repeated;
  for (int i = 0; i < 1000; ++i)
    many += (i ? ",\"m" : "\"m") + std::to_string(i) + "\":" + std::to_string(i);
  repeated = many + ",\"m500\":true}";
  many += "}";
  expect_one_pass_matches_tree(many);
  expect_one_pass_matches_tree(repeated);
  std::string out;
  EXPECT_TRUE(append_compact_json(many, out, NonFinite::as_tokens));
  EXPECT_FALSE(append_compact_json(repeated, out, NonFinite::as_tokens));
  // Large objects inside large objects: each keeps its own names, and the outer one finds a
  // repeat after the inner ones have closed.
  std::string nested = "{";
  for (int i = 0; i < 40; ++i) {
    nested += i ? ",\"m" : "\"m";
    nested += std::to_string(i) + "\":{";
    for (int j = 0; j < 40; ++j) {
      nested += j ? ",\"m" : "\"m";
      nested += std::to_string(j) + "\":" + std::to_string(j);
    }
    nested += "}";
  }
  const std::string nested_repeated = nested + ",\"m7\":0}";
  nested += "}";
  expect_one_pass_matches_tree(nested);
  expect_one_pass_matches_tree(nested_repeated);
  EXPECT_TRUE(append_compact_json(nested, out, NonFinite::as_tokens));
  EXPECT_FALSE(append_compact_json(nested_repeated, out, NonFinite::as_tokens));
  // What the tree refuses for its cost alone goes in one pass, at the cost of its text.
  std::string findings = "[";
  for (int i = 0; i < 400000; ++i)
    findings += (i ? ",{" : "{") + std::string("\"ok\":true,\"v\":12345,\"dev\":\"sda\"}");
  findings += "]";
  EXPECT_THROW(parse_json(findings), JsonParseError);
  out.clear();
  EXPECT_TRUE(append_compact_json(findings, out, NonFinite::as_null));
  EXPECT_EQ(out, findings);
}

TEST(JsonConformance, JsonTestSuiteCasesGiveTheExpectedOutcome) {
  const auto dir = TESTDATA / "jsontestsuite";
  if (!std::filesystem::exists(dir / "expected.tsv")) {
    // In CI the shared test data must be there: a skip would hide the conformance tests.
    if (std::getenv("CI") != nullptr) FAIL() << "no shared test data at " << dir;
    GTEST_SKIP() << "no shared test data at " << dir;
  }
  int checked = 0;
  for (const auto& row : read_tsv(dir / "expected.tsv")) {
    ASSERT_GE(row.size(), 2u);
    const std::string bytes = fixtures::slurp((dir / "test_parsing" / row[0]).string());
    SCOPED_TRACE(row[0]);
    expect_one_pass_matches_tree(bytes);
    if (row[1] == "reject") {
      EXPECT_THROW(parse_json(bytes), JsonParseError);
    } else {
      ASSERT_EQ(row[1], "accept");
      ASSERT_EQ(row.size(), 3u);
      try {
        EXPECT_EQ(write_json(parse_json(bytes)), row[2]);
      } catch (const JsonParseError& e) {
        ADD_FAILURE() << "rejected: " << e.what();
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 300);
}

TEST(JsonConformance, RoundTripTableGivesExactBytes) {
  const auto file = TESTDATA / "json-roundtrip.tsv";
  if (!std::filesystem::exists(file)) {
    if (std::getenv("CI") != nullptr) FAIL() << "no shared test data at " << file;
    GTEST_SKIP() << "no shared test data at " << file;
  }
  int checked = 0;
  for (const auto& row : read_tsv(file)) {
    ASSERT_EQ(row.size(), 2u);
    const std::string input = unescape_column(row[0]);
    SCOPED_TRACE(row[0]);
    expect_one_pass_matches_tree(input);
    const JsonValue value = parse_json(input);
    EXPECT_EQ(write_json(value), row[1]);
    // Writing is a fixed point: what was written reads back to the same value.
    EXPECT_EQ(parse_json(write_json(value)), value);
    ++checked;
  }
  EXPECT_GT(checked, 50);
}

TEST(JsonReader, RejectsInvalidInputWithWhatAndWhere) {
  struct Case {
    std::string input;
    std::string message;
  };
  const Case cases[] = {
      {"", "Expecting value at byte 0"},
      {"  ", "Expecting value at byte 2"},
      {"{", "Expecting property name enclosed in double quotes at byte 1"},
      {"[1,]", "Expecting value at byte 3"},
      {"[1 2]", "Expecting ',' delimiter or ']' at byte 3"},
      {"{\"a\" 1}", "Expecting ':' delimiter at byte 5"},
      {"{\"a\":1,}", "Expecting property name enclosed in double quotes at byte 7"},
      {"1 x", "Extra data at byte 2"},
      {"01", "Extra data at byte 1"},
      {"+1", "Expecting value at byte 0"},
      {".5", "Expecting value at byte 0"},
      {"1.", "Expecting digits after '.' at byte 2"},
      {"1e", "Expecting exponent digits at byte 2"},
      {"'a'", "Expecting value at byte 0"},
      {"\"abc", "Unterminated string starting at byte 0"},
      {"\"a\tb\"", "Invalid control character at byte 2"},
      {"\"\\x\"", "Invalid \\escape at byte 1"},
      {"\"\\u12G4\"", "Invalid \\uXXXX escape at byte 3"},
      {"\xEF\xBB\xBF{}", "Unexpected byte-order mark at byte 0"},
      {"\"\xC3\x28\"", "Invalid UTF-8 at byte 1"},
      {"\"\xC0\xAF\"", "Invalid UTF-8 at byte 1"},          // overlong
      {"\"\xED\xA0\x80\"", "Invalid UTF-8 at byte 1"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "Invalid UTF-8 at byte 1"},  // above U+10FFFF
      {"/* c */ 1", "Expecting value at byte 0"},
      {"nul", "Expecting value at byte 0"},
      {"-", "Expecting value at byte 0"},
      {"0x10", "Extra data at byte 1"},
      {"\v1", "Expecting value at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    try {
      parse_json(c.input);
      ADD_FAILURE() << "accepted";
    } catch (const JsonParseError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(JsonReader, NestingLimitIsAParseErrorNotACrash) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_NO_THROW(parse_json(nested(JSON_MAX_DEPTH)));
  EXPECT_THROW(parse_json(nested(JSON_MAX_DEPTH + 1)), JsonParseError);
  EXPECT_THROW(parse_json(std::string(1'000'000, '[')), JsonParseError);
  std::string objects;
  for (std::size_t i = 0; i <= JSON_MAX_DEPTH; ++i) objects += "{\"a\":";
  EXPECT_THROW(parse_json(objects + "1" + std::string(JSON_MAX_DEPTH + 1, '}')), JsonParseError);
  // The deepest accepted value is written and destroyed safely.
  const JsonValue deep = parse_json(nested(JSON_MAX_DEPTH));
  EXPECT_EQ(write_json(deep), nested(JSON_MAX_DEPTH));
}

TEST(JsonReader, NumbersKeepTheirKindAndExactness) {
  EXPECT_EQ(parse_json("9223372036854775807").as_integer(), INT64_MAX);
  EXPECT_EQ(parse_json("-9223372036854775808").as_integer(), INT64_MIN);
  EXPECT_EQ(parse_json("9223372036854775808").as_big_integer().digits, "9223372036854775808");
  EXPECT_TRUE(parse_json("1.0").is_number());
  EXPECT_TRUE(parse_json("1e2").is_number());
  EXPECT_TRUE(std::isnan(parse_json("NaN").as_number()));
  EXPECT_EQ(parse_json("-1e400").as_number(), -INFINITY);
  EXPECT_TRUE(std::signbit(parse_json("-1e-400").as_number()));
}

TEST(JsonObjectModel, RepeatedNameKeepsFirstPositionAndLastValue) {
  // Enough members to go past the point where look-up switches to the hash index.
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"late\",\"k39\":null}";
  const JsonValue v = parse_json(text);
  const JsonObject& o = v.as_object();
  ASSERT_EQ(o.size(), 40u);
  EXPECT_EQ(o.find("k3")->as_string(), "late");
  EXPECT_TRUE(o.find("k39")->is_null());
  EXPECT_EQ(o.find("k0")->as_integer(), 0);
  EXPECT_EQ(o.find("nope"), nullptr);
  auto it = o.begin();
  std::advance(it, 3);
  EXPECT_EQ(it->first, "k3");
  // Copies keep working look-up.
  const JsonObject copy = o;
  EXPECT_EQ(copy.find("k20")->as_integer(), 20);
}

// A repeated name costs the tree what it keeps, not what the text says: the values it replaced
// are given back, in small objects and large, at any depth. The bytes are the rule's either way.
TEST(JsonReader, RepeatedNamesCostOnlyWhatTheyKeep) {
  const std::string big(100, 'x');
  const struct {
    const char* what;
    std::string text;
    std::string compact;
  } cases[] = {
      {"empty members", fixtures::repeated("{", "\"\":{}", 400000, "}"), "{\"\":{}}"},
      {"long names and values",
       fixtures::repeated("{", "\"" + big + "\":[\"" + big + "\",{\"" + big + "\":1}]", 20000, "}"),
       "{\"" + big + "\":[\"" + big + "\",{\"" + big + "\":1}]}"},
      {"past the line search",
       "{" + fixtures::repeated("", "\"a\":{\"b\":[]}", 1, "") +
           [] {
             std::string s;
             for (int i = 0; i < 40; ++i) s += ",\"k" + std::to_string(i) + "\":1";
             for (int i = 0; i < 20000; ++i) s += ",\"k7\":[" + std::to_string(i) + "]";
             return s;
           }() +
           ",\"a\":2}",
       [] {
         std::string s = "{\"a\":2";
         for (int i = 0; i < 40; ++i)
           s += ",\"k" + std::to_string(i) + "\":" + (i == 7 ? "[19999]" : "1");
         return s + "}";
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(write_json(parse_json(c.text)), c.compact);
    EXPECT_LT(json_parse_cost(c.text), 64u * 1024) << c.text.size() << " bytes of text";
  }
}

TEST(JsonObjectModel, ManyMembersStayFast) {
  // 100,000 distinct names and as many repeats: quadratic look-up would take minutes.
  std::string text = "{";
  for (int i = 0; i < 100000; ++i) text += "\"m" + std::to_string(i) + "\":1,";
  for (int i = 0; i < 100000; ++i) text += "\"m" + std::to_string(i) + "\":2,";
  text += "\"end\":0}";
  const JsonValue v = parse_json(text);
  EXPECT_EQ(v.as_object().size(), 100001u);
  EXPECT_EQ(v.as_object().find("m99999")->as_integer(), 2);
}

TEST(JsonWriter, StrictModeWritesNonFiniteAsNull) {
  const JsonValue v = JsonArray{JsonValue(NAN), JsonValue(INFINITY), JsonValue(-INFINITY), 1.5};
  EXPECT_EQ(write_json(v), "[NaN,Infinity,-Infinity,1.5]");
  EXPECT_EQ(write_json(v, NonFinite::as_null), "[null,null,null,1.5]");
}

TEST(JsonWriter, ValuesBuiltInCodeAreWrittenAsTheFileFormat) {
  JsonObject o{{"id", "\xC3\xA9"}, {"n", 100.0}, {"big", JsonBigInteger{"-123456789012345678901"}}};
  o.set("ctl", std::string("\x01\x7F/", 3));
  o.set("bad", std::string("\xFF"));  // not UTF-8: written as the replacement character
  EXPECT_EQ(write_json(o),
            "{\"id\":\"\\u00e9\",\"n\":100.0,\"big\":-123456789012345678901,"
            "\"ctl\":\"\\u0001\\u007f/\",\"bad\":\"\\ufffd\"}");
}

TEST(JsonUtf8, StrictValidation) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"));
  const std::pair<const char*, bool> cases[] = {
      // The smallest and largest code point of each length.
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      // Overlong forms of every length.
      {"\xC0\x80", false},
      {"\xC1\xBF", false},
      {"\xE0\x80\x80", false},
      {"\xE0\x9F\xBF", false},
      {"\xF0\x80\x80\x80", false},
      {"\xF0\x8F\xBF\xBF", false},
      // Surrogates, beyond U+10FFFF, truncated and stray bytes.
      {"\xED\xA0\x80", false},
      {"\xED\xBF\xBF", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF5\x80\x80\x80", false},
      {"\xE2\x82", false},
      {"\x80", false},
      {"\xFF", false},
  };
  for (const auto& [bytes, valid] : cases) {
    EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(std::string(bytes));
    // The reader applies the same rule to a document's bytes.
    const std::string doc = std::string("\"") + bytes + "\"";
    EXPECT_EQ(first_invalid_utf8(doc) == std::string::npos, valid);
  }
}

TEST(JsonUtf8, ReplacementMakesAnyBytesValidText) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain \xC3\xA9", "plain \xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // a truncated sequence: each byte
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // an overlong form
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_valid_utf8(in), out);
}

TEST(JsonReader, SurrogateEscapes) {
  struct Case {
    const char* input;
    std::string bytes;  // what the string holds
  };
  const Case cases[] = {
      {"\"\\ud800\\udc00\"", "\xF0\x90\x80\x80"},                     // a pair: U+10000
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},                     // a pair: U+1F600
      {"\"\\ud800\\ue000\"", "\xED\xA0\x80\xEE\x80\x80"},             // not a low one after
      {"\"\\udc00\\ud800\"", "\xED\xB0\x80\xED\xA0\x80"},             // low before high
      {"\"a\\ud800\"", "a\xED\xA0\x80"},                              // lone high at the end
      {"\"\\ud800x\"", "\xED\xA0\x80x"},                              // lone high, then text
      {"\"\\ud800\\ud800\\udc00\"", "\xED\xA0\x80\xF0\x90\x80\x80"},  // lone, then a pair
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const JsonValue v = parse_json(c.input);
    EXPECT_EQ(v.as_string(), c.bytes);
    EXPECT_EQ(write_json(v), c.input);  // written back as the same escapes
  }
}

TEST(JsonReader, MemoryBudgetRefusesCostlyDocumentsOnly) {
  std::string zeros = "[0";
  for (int i = 0; i < 5000; ++i) zeros += ",0";
  zeros += "]";
  const std::string docs[] = {zeros, "{\"a\":[\"" + std::string(100, 'x') + "\",{\"b\":1}]}"};
  for (const std::string& doc : docs) {
    const std::size_t cost = json_parse_cost(doc);
    EXPECT_EQ(write_json(parse_json(doc, cost)), doc);  // just inside
    try {
      parse_json(doc, cost - 1);  // just over
      ADD_FAILURE() << "accepted over the budget";
    } catch (const JsonParseError& e) {
      EXPECT_NE(std::string(e.what()).find("Document needs more than " + std::to_string(cost - 1) +
                                           " bytes of memory at byte "),
                std::string::npos)
          << e.what();
    }
  }
  // With the real budget: a 16 MiB reply of zeros is refused, realistic documents cost little.
  std::string many = "[0";
  while (many.size() < (16u << 20)) many += ",0";
  EXPECT_THROW(parse_json(many + "]"), JsonParseError);
  std::string health = "{";
  for (int i = 0; health.size() < (16u << 20); ++i) {
    health += "\"check-" + std::to_string(i) + "\":{\"ok\":true,\"latency_ms\":12.5,\"detail\":\"" +
              std::string(900, 'x') + "\"},";
  }
  health.back() = '}';
  EXPECT_LT(json_parse_cost(health), JSON_PARSE_BUDGET_BYTES / 2);
}

TEST(JsonWriter, EveryValueType) {
  const std::pair<JsonValue, const char*> cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {0, "0"},
      {-42, "-42"},
      {static_cast<long long>(INT64_MIN), "-9223372036854775808"},
      {JsonBigInteger{"123456789012345678901234"}, "123456789012345678901234"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {100.0, "100.0"},
      {1e16, "1e+16"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {123456.789, "123456.789"},
      {JsonValue(NAN), "NaN"},
      {JsonValue(-INFINITY), "-Infinity"},
      {"", "\"\""},
      {"fourteen bytes", "\"fourteen bytes\""},    // the longest inline string
      {"fifteen bytes!!", "\"fifteen bytes!!\""},  // the shortest heap one
      {"q\"b\\s/\b\f\n\r\t", "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\""},
      {"\xF0\x9F\x98\x80", "\"\\ud83d\\ude00\""},
      {JsonArray{}, "[]"},
      {JsonArray{1, JsonArray{}, JsonObject{}}, "[1,[],{}]"},
      {JsonObject{}, "{}"},
      {JsonObject{{"a", 1}, {"b", JsonObject{{"c", nullptr}}}}, "{\"a\":1,\"b\":{\"c\":null}}"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(write_json(value), text);
    EXPECT_EQ(parse_json(text), value) << text;
  }
}

TEST(JsonValueModel, CopiesAndMovesKeepTheirContent) {
  for (const std::string& text :
       {std::string("short"), std::string(14, 'i'), std::string(15, 'h'), std::string(1000, 'l')}) {
    JsonValue v(text);
    JsonValue copy = v;
    JsonValue moved = std::move(v);
    EXPECT_EQ(copy.as_string(), text);
    EXPECT_EQ(moved.as_string(), text);
    EXPECT_TRUE(v.is_null());  // NOLINT: a moved-from value is null
    copy = moved;
    EXPECT_EQ(copy, moved);
  }
  // A value may take over one of its own items.
  JsonValue outer = JsonArray{JsonArray{std::string(100, 'x')}, 2};
  outer = std::move(outer.as_array()[0]);
  EXPECT_EQ(write_json(outer), "[\"" + std::string(100, 'x') + "\"]");
  EXPECT_THROW(outer.as_object(), std::logic_error);
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

TEST(JsonWriter, PiecesJoinToTheSameTextAndStayBounded) {
  JsonObject big;
  for (int i = 0; i < 10000; ++i)
    big.set("k" + std::to_string(i), JsonArray{i, "v", JsonValue(NAN)});
  const JsonValue value(big);
  for (const NonFinite mode : {NonFinite::as_tokens, NonFinite::as_null}) {
    std::string joined;
    std::size_t pieces = 0;
    write_json(
        value,
        [&](std::string_view piece) {
          EXPECT_LT(piece.size(), 2 * JSON_PIECE_BYTES);
          joined += piece;
          ++pieces;
        },
        mode);
    EXPECT_EQ(joined, write_json(value, mode));
    EXPECT_GT(pieces, 1u);
  }
}

}  // namespace
}  // namespace tovik::agent
