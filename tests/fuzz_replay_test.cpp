// Every fuzz target's corpus, replayed through the target with the ordinary compiler: the seeds
// and every past finding (fuzz/corpus/<target>/) must hold each target's rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include "fuzz_target.hpp"
#include "test_support.hpp"

namespace tovik::agent {
namespace {

// The names of targets.cmake.
std::set<std::string> listed_targets() {
  std::set<std::string> names;
  std::istringstream list(TOVIK_FUZZ_TARGET_LIST);
  for (std::string name; std::getline(list, name, ',');) names.insert(name);
  return names;
}

TEST(FuzzCorpus, EveryListedTargetIsBuiltAndHasACorpus) {
  std::set<std::string> built;
  for (const auto& [name, target] : fuzz::targets()) built.insert(name);
  EXPECT_EQ(built, listed_targets());
  for (const std::string& name : listed_targets()) {
    const std::filesystem::path dir = std::filesystem::path(TOVIK_FUZZ_CORPUS_DIR) / name;
    EXPECT_TRUE(std::filesystem::is_directory(dir) && !std::filesystem::is_empty(dir))
        << "no corpus for " << name << " in " << dir;
  }
}

TEST(FuzzCorpus, EveryInputHoldsItsTargetsRules) {
  fixtures::LogCapture quiet;  // what the code under test logs is kept here, not printed
  std::size_t inputs = 0;
  for (const auto& [name, target] : fuzz::targets()) {
    const std::filesystem::path dir = std::filesystem::path(TOVIK_FUZZ_CORPUS_DIR) / name;
    if (!std::filesystem::is_directory(dir)) continue;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const std::string bytes = fixtures::slurp(file.string());
      try {
        target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      } catch (const std::exception& e) {
        ADD_FAILURE() << name << ": " << file.filename().string() << ": " << e.what();
      }
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
}  // namespace tovik::agent
