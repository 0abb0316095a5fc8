#include "app/health_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "app/health_listing.hpp"
#include "app/health_reader.hpp"

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using fixtures::LogCapture;
using fixtures::TempDir;
using fixtures::write_file;

TEST(HealthDirectory, ReadsSortsSkipsAndReports) {
  TempDir dir;
  const std::pair<std::string, std::string> files[] = {
      {"gpu-check.json", "{\"ok\":true}"},
      {"disk-smart.json", "[1,2]"},
      {"notes.json", "{}"},
      {"b-2.json", "2"},
      {"a-1.json", "1"},
      {"Z-x.json", "\"Z\""},
      {"x.y-z.json", "NaN"},
      {"-.json", "\"hyphen\""},
      {".hidden-a.json", "true"},
      {"null-value.json", "null"},
      {"a-b.txt", "1"},
      {"A-B.JSON", "1"},
      {"a-c.jsonx", "1"},
      {"a-dxjson", "1"},
      {"broken-brace.json", "{"},
      {"bad-utf8.json", "\"\xFF\""},
      {"deep-nest.json", std::string(100000, '[')},
      {".json", "1"},
  };
  for (const auto& [name, content] : files) write_file(dir / name, content);
  std::filesystem::create_directory(dir / "c-d.json");
  ASSERT_EQ(::mkfifo((dir / "fifo-x.json").c_str(), 0600), 0);

  LogCapture capture;
  const JsonValue health = read_health_directory(dir.path().string() + "/");
  EXPECT_EQ(write_json(health),
            "{\"-\":\"hyphen\",\".hidden-a\":true,\"Z-x\":\"Z\",\"a-1\":1,\"b-2\":2,"
            "\"disk-smart\":[1,2],\"gpu-check\":{\"ok\":true},\"null-value\":null,\"x.y-z\":NaN}");

  std::vector<std::pair<std::string, std::string>> logged;
  for (const auto& r : capture.records) {
    logged.emplace_back(std::string(level_name(r.level)) + " " + r.message,
                        fixtures::text_field(r, "file"));
  }
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"DEBUG Skipping non-prefixed health file", ".json"},
      {"WARNING Failed to parse health file", "bad-utf8.json"},
      {"WARNING Failed to parse health file", "broken-brace.json"},
      {"WARNING Failed to read health file", "c-d.json"},
      {"WARNING Failed to parse health file", "deep-nest.json"},
      {"WARNING Failed to read health file", "fifo-x.json"},
      {"DEBUG Skipping non-prefixed health file", "notes.json"},
  };
  EXPECT_EQ(logged, expected);
  const LogRecord* parse_failure = capture.find("Failed to parse health file");
  EXPECT_EQ(fixtures::text_field(*parse_failure, "error"), "Invalid UTF-8 at byte 1");
}

TEST(HealthDirectory, FilesOfAnySizeAreReadWhole) {
  TempDir dir;
  // Around the size of the reader's buffer, and well beyond it.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 300000};
  for (const std::size_t size : sizes) {
    const std::string value =
        size < 2 ? std::string(size, '7') : "\"" + std::string(size - 2, 'x') + "\"";
    write_file(dir / fixtures::numbered_json("s-", size), value);
  }
  LogCapture capture;
  const JsonValue health = read_health_directory(dir.path().string());
  const JsonObject& o = health.as_object();
  EXPECT_EQ(o.size(), 5u);  // the empty file does not parse
  EXPECT_EQ(o.find("s-1")->as_integer(), 7);
  for (const std::size_t size : {65535, 65536, 65537, 300000}) {
    EXPECT_EQ(o.find("s-" + std::to_string(size))->as_string().size(), size - 2) << size;
  }
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(fixtures::text_field(capture.records[0], "file"), "s-0.json");
}

TEST(HealthDirectory, MissingOrEmptyDirectoryGivesAnEmptyObject) {
  TempDir dir;
  LogCapture capture;
  EXPECT_EQ(write_json(read_health_directory(dir.path().string())), "{}");
  EXPECT_TRUE(capture.records.empty());
  const std::string missing = dir / "absent/";
  EXPECT_EQ(write_json(read_health_directory(missing)), "{}");
  ASSERT_EQ(capture.records.size(), 1u);
  EXPECT_EQ(capture.records[0].message, "Health directory does not exist");
  EXPECT_EQ(fixtures::text_field(capture.records[0], "path"), missing);
  write_file(dir / "file", "");
  EXPECT_EQ(write_json(read_health_directory(dir / "file")), "{}");  // not a directory
}

TEST(HealthDirectory, HostileEntriesAreSkippedWithoutCostingTheCycle) {
  TempDir dir;
  TempDir outside;
  write_file(outside / "secret", "\"root-only\"");
  write_file(dir / "good-1.json", "1");
  const std::pair<const char*, off_t> sparse[] = {
      {"sparse-64g.json", off_t{64} << 30},
      {"sparse-1t.json", off_t{1} << 40},
      {"over-limit.json", static_cast<off_t>(MAX_HEALTH_FILE_BYTES) + 1},
  };
  for (const auto& [name, size] : sparse) {
    write_file(dir / name, "");
    ASSERT_EQ(::truncate((dir / name).c_str(), size), 0) << name;
  }
  std::filesystem::create_symlink(outside / "secret", dir / "link-x.json");
  // Two names that differ only in bytes a JSON member name cannot carry.
  write_file(dir / "bad-\xFF.json", "2");
  write_file(dir / "bad-\xFE.json", "3");

  LogCapture capture;
  EXPECT_EQ(write_json(read_health_directory(dir.path().string())), "{\"good-1\":1}");
  std::vector<std::string> logged;
  for (const auto& r : capture.records) {
    logged.push_back(std::string(level_name(r.level)) + " " + r.message + " " +
                     fixtures::text_field(r, "file"));
  }
  const std::vector<std::string> expected = {
      "WARNING Skipping health file whose name is not valid UTF-8 bad-\xEF\xBF\xBD.json",
      "WARNING Skipping health file whose name is not valid UTF-8 bad-\xEF\xBF\xBD.json",
      "WARNING Failed to read health file link-x.json",
      "WARNING Failed to read health file over-limit.json",
      "WARNING Failed to read health file sparse-1t.json",
      "WARNING Failed to read health file sparse-64g.json",
  };
  EXPECT_EQ(logged, expected);
  const LogRecord* too_big = &capture.records[3];
  EXPECT_EQ(fixtures::text_field(*too_big, "error"),
            "over-limit.json: larger than 16777216 bytes: File too large");
  EXPECT_NE(fixtures::text_field(capture.records[2], "error").find("symbolic links"),
            std::string::npos);
}

// The verdicts name what a file is that cannot be read, not the system's text for the refusal.
TEST(HealthDirectory, ALinkAFifoAndADirectoryAreNamedAsSuch) {
  TempDir dir;
  write_file(dir / "target", "1");
  std::filesystem::create_symlink(dir / "target", dir / "a-link.json");
  ASSERT_EQ(::mkfifo((dir / "b-fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "c-dir.json");
  std::map<std::string, std::string> reasons;
  HealthReader reader({.on_file = [&](const HealthFileVerdict& v) { reasons[v.file] = v.reason; }});
  JsonPieces out;
  reader.write(dir.path().string(), out, std::chrono::system_clock::now());
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{
                         {"a-link.json", "unreadable: a symbolic link (not followed)"},
                         {"b-fifo.json", "unreadable: a FIFO (not a regular file)"},
                         {"c-dir.json", "unreadable: Is a directory"}}));
}

TEST(HealthDirectory, StaleFilesAreSkippedOnlyWhenAnAgeIsSet) {
  TempDir dir;
  write_file(dir / "gpu-check.json", "{\"ok\":true}");
  write_file(dir / "disk-smart.json", "{\"ok\":true}");
  const auto now = std::chrono::system_clock::now();
  // The disk checker died 10 minutes ago; its last verdict is still there.
  const timespec old_times[2] = {{0, UTIME_OMIT},
                                 {std::chrono::system_clock::to_time_t(now) - 600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "disk-smart.json").c_str(), old_times, 0), 0);
  const std::string path = dir.path().string() + "/";
  LogCapture capture;
  EXPECT_EQ(write_json(read_health_directory(path)),
            "{\"disk-smart\":{\"ok\":true},\"gpu-check\":{\"ok\":true}}");
  EXPECT_EQ(write_json(read_health_directory(path, 600, now)),  // exactly the limit: kept
            "{\"disk-smart\":{\"ok\":true},\"gpu-check\":{\"ok\":true}}");
  EXPECT_TRUE(capture.records.empty());
  EXPECT_EQ(write_json(read_health_directory(path, 300, now)), "{\"gpu-check\":{\"ok\":true}}");
  ASSERT_EQ(capture.messages(), std::vector<std::string>{"Skipping stale health file"});
  EXPECT_EQ(fixtures::text_field(capture.records[0], "name"), "disk-smart.json");
  EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(capture.records[0], "age_seconds")), 600);
}

// A big file is read into memory of its own, given back at the end of its cycle: the agent
// does not keep what one 3 MB file needed for the rest of its life.
TEST(HealthReader, ABigFilesMemoryGoesBackAtTheEndOfItsCycle) {
  TempDir dir;
  write_file(dir / "a-small.json", "{\"ok\":true}");
  HealthReader reader(HealthReadOptions{});
  const auto cycle = [&] {
    JsonPieces out;
    return reader.write(dir.path().string() + "/", out, std::chrono::system_clock::now());
  };
  cycle();  // the reader's own buffers exist from here on
  const auto in_use = [] {
    const struct mallinfo2 m = ::mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const std::size_t before = in_use();
  write_file(dir / "b-big.json", "\"" + std::string(3 * 1024 * 1024, 'x') + "\"");
  EXPECT_EQ(cycle().size(), 2u);
  const std::size_t after = in_use();
  EXPECT_LT(after, before + 256 * 1024) << before << " -> " << after;
}

// The order of the last listing is taken again only for the same names in the same order.
TEST(HealthReader, ADirectoryThatChangesBetweenCyclesIsOrderedAnew) {
  TempDir dir;
  HealthReader reader(HealthReadOptions{});
  const auto cycle = [&] {
    JsonPieces out;
    reader.write(dir.path().string() + "/", out, std::chrono::system_clock::now());
    return out.joined();
  };
  const auto file = [&dir](const std::string& stem) { return dir / (stem + ".json"); };
  for (const char* stem : {"m-1", "c-1", "x-1", "a-1"}) write_file(file(stem), "1");
  EXPECT_EQ(cycle(), "{\"a-1\":1,\"c-1\":1,\"m-1\":1,\"x-1\":1}");
  write_file(file("m-1"), "2");  // the same names, one file written anew
  EXPECT_EQ(cycle(), "{\"a-1\":1,\"c-1\":1,\"m-1\":2,\"x-1\":1}");
  // As many names as before, one of them new, and going first, between, or last.
  std::filesystem::remove(file("c-1"));
  write_file(file("0-1"), "0");
  EXPECT_EQ(cycle(), "{\"0-1\":0,\"a-1\":1,\"m-1\":2,\"x-1\":1}");
  std::filesystem::rename(file("0-1"), file("n-1"));
  EXPECT_EQ(cycle(), "{\"a-1\":1,\"m-1\":2,\"n-1\":0,\"x-1\":1}");
  std::filesystem::rename(file("a-1"), file("z-1"));
  EXPECT_EQ(cycle(), "{\"m-1\":2,\"n-1\":0,\"x-1\":1,\"z-1\":1}");
  // A name one byte longer than the one it replaces, and fewer names.
  std::filesystem::rename(file("n-1"), file("n-12"));
  EXPECT_EQ(cycle(), "{\"m-1\":2,\"n-12\":0,\"x-1\":1,\"z-1\":1}");
  std::filesystem::remove(file("x-1"));
  EXPECT_EQ(cycle(), "{\"m-1\":2,\"n-12\":0,\"z-1\":1}");
  EXPECT_EQ(cycle(), "{\"m-1\":2,\"n-12\":0,\"z-1\":1}");
}

// A repeated member name is no reason to skip a big file: 2.6 MB that repeat one name cost
// the tree what it keeps and are shipped (the tree's rule).
TEST(HealthDirectory, ARepeatedNameInABigFileIsNoReasonToSkipIt) {
  TempDir dir;
  const std::string text = fixtures::repeated("{", "\"\":0", 524289, "}");
  EXPECT_LT(json_parse_cost(text), 4096u);
  write_file(dir / "a-repeated.json", text);
  LogCapture capture;
  JsonPieces out;
  EXPECT_EQ(write_health_object(dir.path().string(), out).size(), 1u);
  EXPECT_EQ(out.joined(), "{\"a-repeated\":{\"\":0}}");
  EXPECT_TRUE(capture.records.empty()) << capture.messages().front();
}

// A file that repeats a name and would cost its tree more than HEALTH_TREE_BUDGET_BYTES for
// what it keeps (16 MiB of distinct empty members) is skipped with that reason; the next file
// is shipped.
TEST(HealthDirectory, AFileWhoseTreeWouldPassItsBudgetIsSkippedWithTheReason) {
  TempDir dir;
  std::string text = "{\"a\":0";
  for (int i = 0; text.size() < MAX_HEALTH_FILE_BYTES - 16; ++i)
    text += ",\"" + std::to_string(i) + "\":{}";
  text += ",\"a\":1}";
  write_file(dir / "a-many.json", text);
  write_file(dir / "b-ok.json", "1");
  std::vector<HealthFileVerdict> verdicts;
  HealthReader reader({.on_file = [&](const HealthFileVerdict& v) { verdicts.push_back(v); }});
  LogCapture capture;
  JsonPieces out;
  reader.write(dir.path().string(), out, std::chrono::system_clock::now());
  EXPECT_EQ(out.joined(), "{\"b-ok\":1}");
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_EQ(verdicts[0].reason.rfind("invalid: Document needs more than " +
                                         std::to_string(HEALTH_TREE_BUDGET_BYTES) + " bytes",
                                     0),
            0u)
      << verdicts[0].reason;
  EXPECT_EQ(capture.count("Failed to parse health file"), 1u);
}

// A cycle with no time left skips the files it has not started, says how many once, and the next
// cycle begins at the first of them: every file is shipped within a few cycles, and every body
// holds its members in name order whatever the order of reading.
TEST(HealthReader, FilesACycleHadNoTimeForComeFirstInTheNext) {
  TempDir dir;
  constexpr int FILES = 3000;
  std::vector<std::string> names;
  for (int i = 0; i < FILES; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "c-%04d.json", i);
    names.emplace_back(name);
    write_file(dir / name, "[" + std::to_string(i) + "]");
  }
  std::vector<std::string> verdicts;
  HealthReader reader(
      {.cycle_time = std::chrono::milliseconds(1), .on_file = [&](const HealthFileVerdict& v) {
         if (v.shipped) verdicts.push_back(v.file);
       }});
  std::set<std::string> shipped;
  int cycles = 0, warned = 0;
  std::string expected_first;
  while (shipped.size() < names.size() && cycles < FILES) {
    ++cycles;
    LogCapture capture;
    verdicts.clear();
    JsonPieces out;
    const std::vector<std::string> keys =
        reader.write(dir.path().string(), out, std::chrono::system_clock::now());
    ASSERT_FALSE(verdicts.empty()) << "a cycle always reads its first file";
    if (!expected_first.empty()) {
      EXPECT_EQ(verdicts.front(), expected_first);
    }
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    const JsonValue body = parse_json(out.joined());  // one valid object
    ASSERT_EQ(body.as_object().size(), keys.size());
    shipped.insert(verdicts.begin(), verdicts.end());
    expected_first.clear();
    if (const LogRecord* r =
            capture.find("Health files not read within the cycle's time; skipping the rest")) {
      ++warned;
      EXPECT_EQ(capture.count(r->message), 1u);
      EXPECT_EQ(fixtures::int_field(*r, "skipped"), static_cast<std::int64_t>(FILES - keys.size()));
      expected_first = fixtures::text_field(*r, "next_first");
    }
  }
  EXPECT_EQ(shipped.size(), names.size()) << cycles << " cycles";
  EXPECT_GT(warned, 0) << "the cycles all had time enough: the test shows nothing";
  // Without a bound, one cycle reads them all.
  JsonPieces all;
  EXPECT_EQ(HealthReader().write(dir.path().string(), all, std::chrono::system_clock::now()).size(),
            names.size());
}

// A file is charged what it costs to read, its size on disk, when that is more than its member:
// a pretty-printed file whose compact member fits the budget but whose bytes do not is skipped.
TEST(HealthDirectory, CycleBudgetChargesAPrettyFileItsSizeOnDisk) {
  TempDir dir;
  const std::string pretty = "[\n    1,\n    2,\n    3,\n    4\n]\n" + std::string(20, ' ');
  write_file(dir / "p-1.json", pretty);  // "p-1":[1,2,3,4]  15 bytes
  ASSERT_GT(pretty.size(), 40u);
  LogCapture capture;
  JsonPieces out;
  const auto keys = write_health_object(dir.path().string(), out, NonFinite::as_null, 0,
                                        std::chrono::system_clock::now(), 30);
  EXPECT_TRUE(keys.empty());
  EXPECT_NE(capture.find("Health files exceed the cycle budget; skipping the rest"), nullptr);
  JsonPieces enough;
  EXPECT_EQ(write_health_object(dir.path().string(), enough, NonFinite::as_null, 0,
                                std::chrono::system_clock::now(), pretty.size())
                .size(),
            1u);
}

TEST(HealthDirectory, CycleBudgetSkipsTheFileThatWouldPassItAndEveryLaterOne) {
  TempDir dir;
  write_file(dir / "a-1.json", "[1, 2, 3]");  // "a-1":[1,2,3]  13 bytes
  write_file(dir / "b-bad.json", "{");        // skipped by its own rule: counts its 1 byte
  write_file(dir / "c-2.json", "\"" + std::string(20, 'x') + "\"");  // ,"c-2":"x..." 29 bytes
  write_file(dir / "d-3.json", "4");
  write_file(dir / "e-4.json", "5");
  const std::string path = dir.path().string();
  LogCapture capture;
  JsonPieces out;
  const auto keys = write_health_object(path, out, NonFinite::as_null, 0,
                                        std::chrono::system_clock::now(), 13 + 29 + 5);
  EXPECT_EQ(keys, (std::vector<std::string>{"a-1", "c-2"}));
  EXPECT_EQ(out.joined(), "{\"a-1\":[1,2,3],\"c-2\":\"" + std::string(20, 'x') + "\"}");
  ASSERT_EQ(capture.messages(),
            (std::vector<std::string>{"Failed to parse health file",
                                      "Health files exceed the cycle budget; skipping the rest"}));
  const LogRecord& warned = capture.records[1];
  EXPECT_EQ(std::get<std::vector<std::string>>(*fixtures::field(warned, "skipped")),
            (std::vector<std::string>{"d-3.json", "e-4.json"}));
  EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(warned, "budget_bytes")), 47);

  // A budget the members fill exactly takes them all (the broken file counts its one byte).
  JsonPieces exact;
  EXPECT_EQ(write_health_object(path, exact, NonFinite::as_null, 0,
                                std::chrono::system_clock::now(), 13 + 1 + 29 + 8 + 8)
                .size(),
            4u);

  capture.records.clear();  // the default budget takes them all, without a word
  JsonPieces all;
  EXPECT_EQ(write_health_object(path, all).size(), 4u);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Failed to parse health file"});
  EXPECT_EQ(MAX_CYCLE_HEALTH_BYTES, 64u * 1024 * 1024);
}

TEST(HealthDirectory, NamesAreOrderedByUnsignedBytes) {
  TempDir dir;
  write_file(dir / "\xC3\xA9t\xC3\xA9-1.json", "1");  // "été-1": its first byte is 0xC3
  write_file(dir / "z-2.json", "2");
  write_file(dir / "a-3.json", "3");
  // Names whose stems a member name cannot carry as they stand.
  write_file(dir / "q\"-4.json", "4");
  write_file(dir / "b\\-5.json", "5");
  write_file(dir / "t\t-6.json", "6");
  EXPECT_EQ(write_json(read_health_directory(dir.path().string())),
            "{\"a-3\":3,\"b\\\\-5\":5,\"q\\\"-4\":4,\"t\\t-6\":6,\"z-2\":2,"
            "\"\\u00e9t\\u00e9-1\":1}");
  // Names that differ in their first eight bytes, in the next eight, only past sixteen, or that
  // are where another goes on: shorter ("check-1" before "check-10"), or the '.' of ".json"
  // against a longer name's byte.
  TempDir more;
  for (const char* stem :
       {"the-same-sixteen", "check-9", "the-same-sixteen-b", "check-10", "the-same-z-1", "check-1",
        "the-same-sixteen-a", "the-same-a-1", "samebyt-b", "samebyt-", "a-", "samebyt-a"}) {
    write_file(more / (std::string(stem) + ".json"), "0");
  }
  EXPECT_EQ(write_json(read_health_directory(more.path().string())),
            "{\"a-\":0,\"check-1\":0,\"check-10\":0,\"check-9\":0,\"samebyt-\":0,"
            "\"samebyt-a\":0,\"samebyt-b\":0,\"the-same-a-1\":0,"
            "\"the-same-sixteen-a\":0,\"the-same-sixteen-b\":0,\"the-same-sixteen\":0,"
            "\"the-same-z-1\":0}");
}

// Stems of eight to sixteen bytes, the usual ones, with what makes a member name need escaping
// or a name a health file anywhere in them.
TEST(HealthDirectory, EveryByteOfAUsualStemCounts) {
  TempDir dir;
  write_file(dir / "abcdefg\"-x.json", "1");       // a quote in the first eight bytes
  write_file(dir / "abcdefgh\\-x.json", "2");      // a backslash past them
  write_file(dir / "abcdefghijklmno-.json", "3");  // the '-' in the last byte only
  write_file(dir / "caf\xC3\xA9-stem.json", "4");
  write_file(dir / "sixteen-bytes-ab.json", "5");
  write_file(dir / "nodashatall.json", "6");  // not a health file
  EXPECT_EQ(write_json(read_health_directory(dir.path().string())),
            "{\"abcdefg\\\"-x\":1,\"abcdefgh\\\\-x\":2,\"abcdefghijklmno-\":3,"
            "\"caf\\u00e9-stem\":4,\"sixteen-bytes-ab\":5}");
}

TEST(HealthDirectory, FileAtTheLimitIsRead) {
  TempDir dir;
  write_file(dir / "big-1.json", "\"" + std::string(MAX_HEALTH_FILE_BYTES - 2, 'x') + "\"");
  LogCapture capture;
  const JsonValue health = read_health_directory(dir.path().string());
  EXPECT_EQ(health.as_object().find("big-1")->as_string().size(), MAX_HEALTH_FILE_BYTES - 2);
  EXPECT_TRUE(capture.records.empty());
}

TEST(HealthDirectory, DirectoryThatCannotBeExaminedOrListedWarnsEveryCycle) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0711);  // the unprivileged child may pass through
  std::filesystem::create_directories(dir / "closed/health");
  write_file(dir / "closed/health/a-1.json", "1");
  ::chmod((dir / "closed").c_str(), 0);  // no search permission: stat fails
  std::filesystem::create_directories(dir / "unlistable");
  write_file(dir / "unlistable/a-1.json", "1");
  ::chmod((dir / "unlistable").c_str(), 0111);  // search, but no read: listing fails
  const int result = fixtures::run_unprivileged([&] {
    for (const std::string& path : {dir / "closed/health/", dir / "unlistable/"}) {
      for (int cycle = 0; cycle < 2; ++cycle) {
        LogCapture capture;
        if (write_json(read_health_directory(path)) != "{}") return 1;
        if (capture.messages() != std::vector<std::string>{"Failed to read health directory"}) {
          return 2;
        }
        if (capture.records[0].level != Level::WARNING) return 3;
        if (fixtures::text_field(capture.records[0], "error").find("Permission denied") ==
            std::string::npos) {
          return 4;
        }
      }
    }
    return 0;
  });
  ::chmod((dir / "closed").c_str(), 0700);
  EXPECT_EQ(result, 0);
}

TEST(HealthDirectory, UnreadableFileIsSkippedWhenPermissionsApply) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  TempDir dir;
  write_file(dir / "a-1.json", "1");
  write_file(dir / "b-2.json", "2");
  ::chmod((dir / "a-1.json").c_str(), 0);
  LogCapture capture;
  EXPECT_EQ(write_json(read_health_directory(dir.path().string())), "{\"b-2\":2}");
  ASSERT_NE(capture.find("Failed to read health file"), nullptr);
}

// Files that fail to parse cost what they took to read: a directory of large broken files
// cannot make a cycle read without end, and its warnings stay few.
TEST(HealthDirectory, BrokenFilesCountAgainstTheBudgetAndTheirWarningsAreBounded) {
  TempDir dir;
  write_file(dir / "a-ok.json", "1");  // "a-ok":1  8 bytes
  for (int i = 0; i < 30; ++i) {
    write_file(dir / fixtures::numbered_json("b-", 100 + i), "{" + std::string(99, ' '));
  }
  write_file(dir / "c-ok.json", "2");
  const std::string path = dir.path().string();
  LogCapture capture;
  JsonPieces out;
  int between = 0;
  HealthReader reader({.budget = 8 + 25 * 100, .between_files = [&] { ++between; }});
  EXPECT_EQ(reader.write(path, out, std::chrono::system_clock::now()),
            std::vector<std::string>{"a-ok"});
  EXPECT_EQ(out.joined(), "{\"a-ok\":1}");
  EXPECT_EQ(between, 26);  // a-ok and the 25 broken files that fit: the rest are not read
  EXPECT_EQ(capture.count("Failed to parse health file"), MAX_FILE_WARNINGS_PER_CYCLE);
  const LogRecord* more =
      capture.find("More health files could not be used; not logged one by one");
  ASSERT_NE(more, nullptr);
  EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(*more, "count")), 5);
  const LogRecord* budget = capture.find("Health files exceed the cycle budget; skipping the rest");
  ASSERT_NE(budget, nullptr);
  EXPECT_EQ(std::get<std::vector<std::string>>(*fixtures::field(*budget, "skipped")),
            (std::vector<std::string>{"b-125.json", "b-126.json", "b-127.json", "b-128.json",
                                      "b-129.json", "c-ok.json"}));
}

// The same files over the budget cycle after cycle are one cause: one WARNING, until the list
// changes.
TEST(HealthReader, TheBudgetWarningIsSaidOncePerChange) {
  TempDir dir;
  write_file(dir / "a-1.json", "1");
  write_file(dir / "b-2.json", "[2,2,2,2]");
  HealthReader reader({.budget = 4});
  LogCapture capture;
  const auto cycle = [&] {
    JsonPieces out;
    reader.write(dir.path().string(), out, std::chrono::system_clock::now());
  };
  const auto warned = [&] {
    std::size_t n = 0;
    for (const LogRecord& r : capture.records) {
      n += r.message == "Health files exceed the cycle budget; skipping the rest" &&
           r.level == Level::WARNING;
    }
    return n;
  };
  cycle();
  cycle();
  cycle();
  EXPECT_EQ(warned(), 1u);
  write_file(dir / "c-3.json", "[3,3,3,3]");  // another file over it: news
  cycle();
  EXPECT_EQ(warned(), 2u);
}

// Once a file is skipped for the budget, every later one is, even one that would fit what is
// left: the warning says "skipping the rest", and the rest is skipped.
TEST(HealthDirectory, AfterABudgetSkipEvenASmallLaterFileIsSkipped) {
  TempDir dir;
  write_file(dir / "a-1.json", "[1, 2, 3]");                            // 13 bytes
  write_file(dir / "b-big.json", "\"" + std::string(100, 'x') + "\"");  // far too big
  write_file(dir / "c-2.json", "1");                                    // ,"c-2":1 would fit
  JsonPieces out;
  std::vector<HealthFileVerdict> verdicts;
  HealthReader reader(
      {.budget = 13 + 10, .on_file = [&](const HealthFileVerdict& v) { verdicts.push_back(v); }});
  EXPECT_EQ(reader.write(dir.path().string(), out, std::chrono::system_clock::now()),
            std::vector<std::string>{"a-1"});
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[2].reason, "over the cycle budget");
}

// A text that holds a second value after the first is no JSON document, whichever loop reads it.
TEST(HealthDirectory, TwoTopLevelValuesAreNoHealthFile) {
  TempDir dir;
  for (const char* text : {"[1],[2]", "{} {}", "1 2", "\"a\"\"b\""}) {
    SCOPED_TRACE(text);
    write_file(dir / "a-two.json", text);
    LogCapture capture;
    JsonPieces out;
    write_health_object(dir.path().string(), out);
    EXPECT_EQ(out.joined(), "{}");
    EXPECT_EQ(capture.count("Failed to parse health file"), 1u);
  }
}

TEST(HealthDirectory, SkippedNamesAreListedUpToAHundred) {
  TempDir dir;
  for (int i = 0; i < 150; ++i) write_file(dir / fixtures::numbered_json("a-", 100 + i), "1");
  LogCapture capture;
  JsonPieces out;
  write_health_object(dir.path().string(), out, NonFinite::as_null, 0,
                      std::chrono::system_clock::now(), 1);
  const LogRecord* budget = capture.find("Health files exceed the cycle budget; skipping the rest");
  ASSERT_NE(budget, nullptr);
  const auto& skipped = std::get<std::vector<std::string>>(*fixtures::field(*budget, "skipped"));
  ASSERT_EQ(skipped.size(), MAX_LIST_ITEMS + 1);
  EXPECT_EQ(skipped.front(), "a-100.json");
  EXPECT_EQ(skipped.back(), "... (50 more)");
}

// Whoever owns a link could point it at any directory root may read: only root's is followed.
TEST(HealthDirectory, LinkedDirectoryIsReadOnlyWhenRootOwnsTheLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link to another user";
  TempDir dir;
  std::filesystem::create_directory(dir / "private");
  ::chmod((dir / "private").c_str(), 0700);
  write_file(dir / "private/svc-account.json", "{\"key\":\"k\"}");
  const std::string link = dir / "host";
  ASSERT_EQ(::symlink((dir / "private").c_str(), link.c_str()), 0);
  HealthReader reader;
  const auto read = [&] {
    JsonPieces out;
    reader.write(link + "/", out, std::chrono::system_clock::now());
    return out.joined();
  };
  EXPECT_EQ(read(), "{\"svc-account\":{\"key\":\"k\"}}");
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  LogCapture capture;
  EXPECT_EQ(read(), "{}");
  EXPECT_EQ(read(), "{}");  // said once
  ASSERT_EQ(
      capture.messages(),
      std::vector<std::string>{"Health directory is a symbolic link not owned by root; not read"});
  EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(capture.records[0], "owner_uid")), 65534);
  ASSERT_EQ(::lchown(link.c_str(), 0, 0), 0);
  EXPECT_EQ(read(), "{\"svc-account\":{\"key\":\"k\"}}");
}

// The kept order is taken again only for the same names, not for names that run together into
// the same bytes: "x-1.json.a-2.json" and "zz-3.json" are not "x-1.json" and "a-2.json".
TEST(HealthListing, AKeptOrderIsNotTakenForNamesThatRunTogether) {
  const auto entry = [](const char* name) {
    return detail::Entry{name, DT_REG, detail::NameKind::health_file, true};
  };
  detail::ReadOrder kept;
  kept.names = std::string("x-1.json.a-2.json\0zz-3.json\0", 28);
  kept.read_at = {0, 1};
  EXPECT_TRUE(kept.is_order_of({entry("x-1.json.a-2.json"), entry("zz-3.json")}));
  EXPECT_FALSE(kept.is_order_of({entry("x-1.json"), entry("a-2.json")}));
  EXPECT_FALSE(kept.is_order_of({entry("zz-3.json"), entry("x-1.json.a-2.json")}));
}

}  // namespace
}  // namespace tovik::agent
