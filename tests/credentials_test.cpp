#include "app/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.hpp"

namespace tovik::agent {
namespace {

const std::string PEM = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
const std::string KEY = "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n";

TEST(Credentials, KeyThatGroupOrOthersMayReadIsRefused) {
  fixtures::TempDir dir;
  fixtures::write_file(dir / "node.pem", PEM);
  const std::pair<mode_t, bool> modes[] = {{0600, true},  {0400, true},  {0640, false},
                                           {0604, false}, {0644, false}, {0620, false}};
  for (const auto& [mode, accepted] : modes) {
    fixtures::write_file(dir / "node.key", KEY);
    ::chmod((dir / "node.key").c_str(), mode);
    bool loaded = true;
    try {
      Credentials::load({.cert_file = dir / "node.pem", .key_file = dir / "node.key"});
    } catch (const CredentialError& e) {
      loaded = false;
      EXPECT_NE(std::string(e.what()).find("can be read by group or others"), std::string::npos);
    }
    EXPECT_EQ(loaded, accepted) << std::oct << mode;
  }
}

TEST(Credentials, RefusedReplacementKeepsThePreviousOneAndAReloadTriesAgain) {
  fixtures::TempDir dir;
  const std::string key = dir / "node.key";
  fixtures::write_file(dir / "node.pem", PEM);
  fixtures::write_file(key, KEY);
  ::chmod(key.c_str(), 0600);
  Credentials c = Credentials::load({.cert_file = dir / "node.pem", .key_file = key});
  fixtures::LogCapture capture;
  EXPECT_FALSE(c.refresh().tls);  // unchanged: nothing read, nothing said
  EXPECT_TRUE(capture.records.empty());

  const std::string replaced = KEY + "# rotated\n";
  fixtures::write_file(dir / "key.new", replaced);
  ::chmod((dir / "key.new").c_str(), 0644);  // an update that forgot the mode
  std::filesystem::rename(dir / "key.new", key);
  EXPECT_FALSE(c.refresh().tls);
  EXPECT_FALSE(c.refresh().tls);
  EXPECT_EQ(c.content(Credentials::key), KEY);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                    "Credential file could not be used; keeping the previous one"});
  EXPECT_FALSE(c.refresh(true).tls);  // a reload reads and warns again
  EXPECT_EQ(capture.records.size(), 2u);

  ::chmod(key.c_str(), 0600);  // mended: taken at the next look
  EXPECT_TRUE(c.refresh().tls);
  EXPECT_EQ(c.content(Credentials::key), replaced);
  EXPECT_EQ(capture.records.back().message, "Credential file changed; re-read");
  EXPECT_EQ(fixtures::text_field(capture.records.back(), "path"), key);
}

}  // namespace
}  // namespace tovik::agent
