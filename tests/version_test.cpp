/*
 * Checks which source supplies the agent's version when several could. Most tests build a
 * throwaway install tree, take a VersionSources from it, set the fields under test and compare
 * what detect_version returns. The order they pin is package record, override, then pyproject.toml
 * in the executable's parent directory, in its own directory and in the working directory, with
 * 0.0.0 when nothing gives a version. The last test looks at the running build's own record
 * instead.
 */
#include "app/version.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

using detail::detect_version;
using detail::VersionSources;
using fixtures::TempDir;
using fixtures::write_file;

// An install tree: <root>/bin holds the executable, <root> its parent, <root>/cwd the
// working directory.
struct Layout {
  TempDir root;
  Layout() {
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "cwd");
  }
  // Package record and override keep their defaults, so a test sees only project files unless it
  // sets them. The callback holds its own copy of the path.
  VersionSources sources() const {
    VersionSources s;
    s.executable_dir = root / "bin";
    const std::string cwd = root / "cwd";
    s.current_dir = [cwd] { return std::filesystem::path(cwd); };
    return s;
  }
};

TEST(Version, PackageRecordWinsOverEverything) {
  Layout l;
  write_file(l.root / "pyproject.toml", "[project]\nversion = \"9.9.9\"\n");
  VersionSources s = l.sources();
  s.package_record = "1.1.0";
  s.override_value = "2.0.0-rc1";
  EXPECT_EQ(detect_version(s), "1.1.0");
}

TEST(Version, OverrideAppliesOnlyWithoutPackageRecord) {
  Layout l;
  VersionSources s = l.sources();
  s.override_value = "2.0.0-rc1";
  EXPECT_EQ(detect_version(s), "2.0.0-rc1");
  s.override_value = "";  // empty: as if unset
  EXPECT_EQ(detect_version(s), "0.0.0");
}

TEST(Version, ProjectFileCandidatesInOrder) {
  Layout l;
  write_file(l.root / "cwd/pyproject.toml", "[project]\nversion = \"3.0.0\"\n");
  EXPECT_EQ(detect_version(l.sources()), "3.0.0");
  // Files are added from the last candidate to the first, so each new one has to win over those
  // already there.
  write_file(l.root / "bin/pyproject.toml", "[project]\nversion = \"2.0.0\"\n");
  EXPECT_EQ(detect_version(l.sources()), "2.0.0");
  write_file(l.root / "pyproject.toml", "[project]\nversion = \"1.0.0\"\n");
  EXPECT_EQ(detect_version(l.sources()), "1.0.0");
}

TEST(Version, UnusableCandidatesArePassedOver) {
  Layout l;
  write_file(l.root / "pyproject.toml", "this is [not toml");
  // A version that is a number does not count, so the search goes on to the tool.tovik table of
  // the same file and gives 4.0.
  write_file(l.root / "bin/pyproject.toml",
             "[project]\nversion = 5\n[tool.tovik]\nversion = \"4.0\"\n");
  EXPECT_EQ(detect_version(l.sources()), "4.0");
  write_file(l.root / "bin/pyproject.toml", "[project]\nversion = 5\n");
  write_file(l.root / "cwd/pyproject.toml", "[tool.tovik]\nversion = \"6.1\"\n");
  EXPECT_EQ(detect_version(l.sources()), "6.1");
  write_file(l.root / "cwd/pyproject.toml", "\xFF\xFE garbage");
  EXPECT_EQ(detect_version(l.sources()), "0.0.0");
}

TEST(Version, DeletedWorkingDirectoryIsPassedOver) {
  Layout l;
  write_file(l.root / "bin/pyproject.toml", "[project]\nversion = \"7.0\"\n");
  // The working directory belongs to the whole test process, so it is put back before the
  // assertions and before the tree is removed.
  const auto saved = std::filesystem::current_path();
  std::filesystem::create_directory(l.root / "gone");
  std::filesystem::current_path(l.root / "gone");
  std::filesystem::remove(l.root / "gone");
  VersionSources real = detail::real_version_sources();
  const auto cwd = real.current_dir();
  VersionSources s = l.sources();
  s.current_dir = real.current_dir;
  std::string version;
  EXPECT_NO_THROW(version = detect_version(s));
  std::filesystem::current_path(saved);
  EXPECT_TRUE(cwd.empty());
  EXPECT_EQ(version, "7.0");
}

// An empty string is an answer, unlike the number 5 above: the 3.0.0 in the working directory is
// never reached.
TEST(Version, EmptyVersionStopsTheSearchWithZero) {
  Layout l;
  write_file(l.root / "pyproject.toml", "[project]\nversion = \"\"\n");
  write_file(l.root / "cwd/pyproject.toml", "[project]\nversion = \"3.0.0\"\n");
  EXPECT_EQ(detect_version(l.sources()), "0.0.0");
}

TEST(Version, NothingFoundGivesZero) {
  Layout l;
  EXPECT_EQ(detect_version(l.sources()), "0.0.0");
}

TEST(Version, ThisBuildRecordsTheProjectVersion) {
  const auto record = package_version();
  if (!record) GTEST_SKIP() << "built without an embedded version";
  EXPECT_EQ(*record, detail::read_pyproject_version(PROJECT_PYPROJECT).value_or("?"));
  EXPECT_EQ(get_version(), *record);
}

}  // namespace
}  // namespace tovik::agent
