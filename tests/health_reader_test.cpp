#include "app/health_reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::write_file;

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
                        testing::text_field(r, "file"));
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
  EXPECT_EQ(testing::text_field(*parse_failure, "error"), "Invalid UTF-8 at byte 1");
}

TEST(HealthDirectory, FilesOfAnySizeAreReadWhole) {
  TempDir dir;
  // Around the size of the reader's buffer, and well beyond it.
  const std::size_t sizes[] = {0, 1, 65535, 65536, 65537, 300000};
  for (const std::size_t size : sizes) {
    const std::string value =
        size < 2 ? std::string(size, '7') : "\"" + std::string(size - 2, 'x') + "\"";
    write_file(dir / ("s-" + std::to_string(size) + ".json"), value);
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
  EXPECT_EQ(testing::text_field(capture.records[0], "file"), "s-0.json");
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
  EXPECT_EQ(testing::text_field(capture.records[0], "path"), missing);
  write_file(dir / "file", "");
  EXPECT_EQ(write_json(read_health_directory(dir / "file")), "{}");  // not a directory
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

}  // namespace
}  // namespace tovik::agent
