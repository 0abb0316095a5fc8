// The one pass on health files as checkers write them (bench/health_corpus.hpp: floats of every
// magnitude, every escape, raw UTF-8, small objects sharing names, deep nesting, long arrays, in
// the three layouts of json.dump): the tree's bytes, and Python's own compact form of the same
// text (the output form of node.json: every non-ASCII character escaped, shortest round-trip
// floats).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/json.hpp"
#include "health_corpus.hpp"
#include "one_pass_check.hpp"
#include "test_support.hpp"

namespace tovik::agent {
namespace {

std::vector<std::string> corpus() {
  std::vector<std::string> texts;
  for (const bench::Kind kind : bench::KINDS) {
    for (int i = 0; i < 27; ++i) texts.push_back(bench::corpus_file(kind, i));
  }
  return texts;
}

std::string compact(std::string_view text) {
  std::string out;
  write_compact_json(text, out, NonFinite::as_tokens);
  return out;
}

TEST(JsonCorpus, EveryCheckersFileGivesTheTreesBytes) {
  for (const std::string& text : corpus()) {
    EXPECT_EQ(fixtures::one_pass_mismatch(text), "") << text.substr(0, 200);
  }
  // What is copied must already be the written form; anything else is written anew.
  const std::pair<const char*, const char*> cases[] = {
      {"{\"unit\":\"\\u00B0C\"}", "{\"unit\":\"\\u00b0C\"}"},
      {"{\"a\":\"\\u0041\\/\"}", "{\"a\":\"A/\"}"},
      {"{\"t\":\"\\u0009\\u000a\"}", "{\"t\":\"\\t\\n\"}"},
      {"{\"e\":\"\\ud83d\\ude00\",\"lone\":\"\\ud83d x\"}",
       "{\"e\":\"\\ud83d\\ude00\",\"lone\":\"\\ud83d x\"}"},
      {"[1.50, 1e-7, 1E+16, 2.5e-07, 1.5e+16, 1e16, 100.0, 1734500000.100701]",
       "[1.5,1e-07,1e+16,2.5e-07,1.5e+16,1e+16,100.0,1734500000.100701]"},
      {"{\"n\":[0.30000000000000004, 0.3000000000000000444, -0.0, 1e400]}", nullptr},
      {"[1e+016, 12345678901234567.0, 1.7976931348623157e+308, 5e-324, 123456789012345.6, "
       "0.00012, 0.000012, 1.2e-05, 9999999999999998.0, 1e+15, 100000000000000.0]",
       "[1e+16,1.2345678901234568e+16,1.7976931348623157e+308,5e-324,123456789012345.6,0.00012,"
       "1.2e-05,1.2e-05,9999999999999998.0,1000000000000000.0,100000000000000.0]"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(fixtures::one_pass_mismatch(in), "") << in;
    if (out != nullptr) {
      EXPECT_EQ(compact(in), out) << in;
    }
  }
}

TEST(JsonCorpus, RawTextIsWrittenAsTheWriterEscapesIt) {
  const std::string long_text = "a long string so that the loop copies it as it reads it: ";
  const std::string many(20000, 'x');
  std::string accents;  // three bytes out for each byte in, far past any slack
  for (int i = 0; i < 5000; ++i) accents += "\xc3\xa9";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"t\":\"M\xc3\xbcller \xe6\xb8\xa9\xf0\x9f\x98\x80 \x7f\"}",
       "{\"t\":\"M\\u00fcller \\u6e29\\ud83d\\ude00 \\u007f\"}"},
      {"[\"" + long_text + "\xc2\xb0" + "C\\n\xf4\x8f\xbf\xbf\"]",
       "[\"" + long_text + "\\u00b0C\\n\\udbff\\udfff\"]"},
      {"{\"a\": \"" + accents + "\", \"id\": \"\xc3\xa9\"}", ""},
      {"[\"" + many + "\", \"" + accents + "\", \"" + many + "\"]", ""},
      // Names with raw text are compared by what they mean: the last value at the first place.
      {"{\"\xc3\xa9\": 1, \"\\u00e9\": 2}", "{\"\\u00e9\":2}"},
      // Not UTF-8: each fails as the reader fails.
      {"[\"\xc0\x80\"]", ""},
      {"[\"\xed\xa0\x80\"]", ""},
      {"[\"\xf5\x80\x80\x80\"]", ""},
      {"[\"\xe6\xb8\"]", ""},
      {"[\"\x80\"]", ""},
      {"[\"ok\", \"\xf0\x9f\x98\"]", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(fixtures::one_pass_mismatch(in), "") << in.substr(0, 100);
    if (!out.empty()) {
      EXPECT_EQ(compact(in), out) << in.substr(0, 100);
    }
  }
}

TEST(JsonCorpus, WhatOtherWritersWriteIsWrittenAnewWhereItStands) {
  // Other writers' numbers, literals and escapes, each in a file that is otherwise copied, and
  // after text the loop has already escaped in the same string.
  const std::string long_text = "a long string so that the loop copies it as it reads it: ";
  const std::pair<std::string, std::string> cases[] = {
      {"{\"id\": \"caf\xc3\xa9\\/\\u0041\", \"v\": NaN}", "{\"id\":\"caf\\u00e9/A\",\"v\":NaN}"},
      {"[1E5, 1e-7, -0, 1.50, Infinity, -Infinity, 12345678901234567890123, 5]",
       "[100000.0,1e-07,0,1.5,Infinity,-Infinity,12345678901234567890123,5]"},
      {"{\"a\": [\"\\u00B0C\", \"\\ud83d\\ude00\\uD83D\\uDE00\", \"\\u003c\\u2028\"]}",
       "{\"a\":[\"\\u00b0C\",\"\\ud83d\\ude00\\ud83d\\ude00\",\"<\\u2028\"]}"},
      {"[\"" + long_text + "\\/\", \"" + long_text + "\xc3\xa9\\u00E9\", 1]",
       "[\"" + long_text + "/\",\"" + long_text + "\\u00e9\\u00e9\",1]"},
      {"{\"x\": \"\xc3\xa9\\/\", \"id\": -0, \"y\": \"\\u0000\"}",
       "{\"x\":\"\\u00e9/\",\"id\":0,\"y\":\"\\u0000\"}"},
      // Longer than the loop writes anew through a copy: the full pass's.
      {"[\"" + std::string(70000, 'x') + "\\/\", 1E5]",
       "[\"" + std::string(70000, 'x') + "/\",100000.0]"},
      // Faults past what is written anew still fail as the reader fails.
      {"[\"\\/\", \"\\x\"]", ""},
      {"[\"\xc3\xa9\\/\x01\"]", ""},
      {"[\"\\/\xff\"]", ""},
      {"[NaNa]", ""},
      {"[1E5x]", ""},
      {"[-Inf]", ""},
      {"{\"a\": \"\\/\"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(fixtures::one_pass_mismatch(in), "") << in;
    if (!out.empty()) {
      EXPECT_EQ(compact(in), out) << in;
    }
  }
  std::string as_null;
  write_compact_json("[NaN, 1, -Infinity]", as_null, NonFinite::as_null);
  EXPECT_EQ(as_null, "[null,1,null]");
}

TEST(JsonCorpus, OnlyAFloatInTheWritersFormIsCopied) {
  // Each alone, as one float in a file decides whether the quick loop takes all of it. Laid out
  // almost as the writer lays it out, or in its layout but not its value's shortest, each is
  // written anew; the rest are copied.
  const std::pair<const char*, const char*> cases[] = {
      {"1.0e+16", "1e+16"},
      {"1e+5", "100000.0"},
      {"1e-4", "0.0001"},
      {"0.00010", "0.0001"},
      {"0.00", "0.0"},
      {"0.1e+17", "1e+16"},
      {"1.5e+016", "1.5e+16"},
      {"10000000000000000.0", "1e+16"},
      {"9007199254740993.0", "9007199254740992.0"},
      {"0.30000000000000004441", "0.30000000000000004"},
      {"0.3000000000000000444", "0.30000000000000004"},
      {"1.5e+1000", "Infinity"},
      {"1.7976931348623159e+308", "Infinity"},
      {"4.9406564584124654e-324", "5e-324"},
      {"2.4703282292062328e-324", "5e-324"},
      {"1e-400", "0.0"},
      {"1.0000000000000001e+200", "1.0000000000000001e+200"},
      {"0.0", "0.0"},
      {"-0.0", "-0.0"},
      {"1e-320", "1e-320"},
      {"5e-324", "5e-324"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"1.7976931348623157e+308", "1.7976931348623157e+308"},
      {"9.999999999999999e+307", "9.999999999999998e+307"},
      {"123456789012345.6", "123456789012345.6"},
      {"1734500000.100701", "1734500000.100701"},
  };
  for (const auto& [number, written] : cases) {
    const std::string in = std::string("[") + number + "]";
    EXPECT_EQ(fixtures::one_pass_mismatch(in), "") << in;
    EXPECT_EQ(compact(in), std::string("[") + written + "]") << in;
  }
}

TEST(JsonCorpus, PythonWritesTheSameCompactForm) {
  if (::access("/usr/bin/python3", X_OK) != 0) {
    if (std::getenv("CI") != nullptr) FAIL() << "/usr/bin/python3 is needed in CI";
    GTEST_SKIP() << "no /usr/bin/python3";
  }
  fixtures::TempDir dir;
  const std::vector<std::string> texts = corpus();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    fixtures::write_file(dir / (std::to_string(i) + ".json"), texts[i]);
  }
  const std::string script =
      "import json,sys,glob\n"
      "for f in glob.glob(sys.argv[1] + '/*.json'):\n"
      "  v = json.load(open(f, encoding='utf-8'))\n"
      "  open(f + '.py', 'w').write(json.dumps(v, separators=(',', ':'), ensure_ascii=True))\n";
  fixtures::write_file(dir / "oracle.py", script);
  ASSERT_EQ(
      std::system(("/usr/bin/python3 " + (dir / "oracle.py") + " " + dir.path().string()).c_str()),
      0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(compact(texts[i]), fixtures::slurp(dir / (std::to_string(i) + ".json.py")))
        << texts[i].substr(0, 200);
  }
}

}  // namespace
}  // namespace tovik::agent
