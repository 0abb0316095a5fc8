#include "app/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "test_support.hpp"
#include "tls_test_support.hpp"

namespace tovik::agent {
namespace {

const fixtures::CertificatePair PAIR =
    fixtures::self_signed(-std::chrono::days(1), std::chrono::days(30));
// PEM and KEY are references into PAIR, not copies, so PAIR has to outlive their use; at namespace
// scope it does.
const std::string& PEM = PAIR.cert;
const std::string& KEY = PAIR.key;

// A group that may read the key is refused unless it is the agent's own (and then only to read):
// a Secret mounted with the pod's fsGroup.
TEST(Credentials, KeyThatGroupOrOthersMayReadIsRefused) {
  fixtures::TempDir dir;
  fixtures::write_file(dir / "node.pem", PEM);
  const gid_t own = ::getegid(), foreign = own + 4242;
  struct Case {
    mode_t mode;
    gid_t group;
    bool accepted;
  };
  const Case cases[] = {{0600, foreign, true},  {0400, foreign, true},  {0640, foreign, false},
                        {0604, foreign, false}, {0644, foreign, false}, {0620, foreign, false},
                        {0640, own, true},      {0440, own, true},      {0660, own, false},
                        {0644, own, false},     {0650, own, false}};
  for (const auto& [mode, group, accepted] : cases) {
    fixtures::write_file(dir / "node.key", KEY);
    if (::chown((dir / "node.key").c_str(), static_cast<uid_t>(-1), group) != 0) {
      GTEST_SKIP() << "needs root to give the key another group";
    }
    ::chmod((dir / "node.key").c_str(), mode);
    bool loaded = true;
    try {
      Credentials::load({.cert_file = dir / "node.pem", .key_file = dir / "node.key"});
    } catch (const CredentialError& e) {
      loaded = false;
      EXPECT_NE(std::string(e.what()).find("can be read by group or others"), std::string::npos);
    }
    EXPECT_EQ(loaded, accepted) << std::oct << mode << " " << std::dec << group;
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

  // Text after the END line is not part of the PEM block, so this is still the certificate's key,
  // yet its content differs from KEY and shows which of the two is held.
  const std::string replaced = KEY + "# rotated\n";
  fixtures::write_file(dir / "key.new", replaced);
  ::chmod((dir / "key.new").c_str(), 0644);  // an update that forgot the mode
  // The mode is set before the rename, so no refresh can meet the new key half written or with
  // another mode.
  std::filesystem::rename(dir / "key.new", key);
  EXPECT_FALSE(c.refresh().tls);
  // The second look at the same refused file adds no record: the list below holds one message
  // after two refreshes.
  EXPECT_FALSE(c.refresh().tls);
  EXPECT_EQ(c.content(Credentials::key), KEY);
  EXPECT_EQ(capture.messages(), std::vector<std::string>{
                                    "Credential file could not be used; keeping the previous one"});
  EXPECT_FALSE(c.refresh(true).tls);  // a reload reads and warns again
  EXPECT_EQ(capture.records.size(), 2u);

  ::chmod(key.c_str(), 0600);  // mended: taken at the next look
  // A chmod changes neither the bytes nor the modification time, and this refresh is not forced,
  // so a refused file has to be noticed again by its mode or change time.
  EXPECT_TRUE(c.refresh().tls);
  EXPECT_EQ(c.content(Credentials::key), replaced);
  EXPECT_EQ(capture.records.back().message, "Credential file changed; re-read");
  EXPECT_EQ(fixtures::text_field(capture.records.back(), "path"), key);
}

// A key that is not the certificate's is refused at start, naming both settings; at a
// rotation, the old pair goes on with one WARNING until the other half arrives.
TEST(Credentials, KeyThatIsNotTheCertificatesIsRefused) {
  fixtures::TestCertificates certs;
  ASSERT_TRUE(certs.ok());
  fixtures::TempDir dir;
  const std::string cert = dir / "node.pem", key = dir / "node.key";
  // Replaces a file as a rotation does: the copy is complete and has mode 0600 before the rename.
  // A key put in place with a wider mode would be refused for that, not for the mismatch under
  // test.
  const auto put = [&](const std::string& path, const std::string& from) {
    fixtures::write_file(path + ".new", fixtures::slurp(from));
    ::chmod((path + ".new").c_str(), 0600);
    std::filesystem::rename(path + ".new", path);
  };
  put(cert, certs / "client.pem");
  put(key, certs / "server.key");
  try {
    Credentials::load({.cert_file = cert, .key_file = key});
    // Reached only when the load accepts the mismatched pair; otherwise the test could pass
    // without checking any message.
    ADD_FAILURE();
  } catch (const CredentialError& e) {
    EXPECT_STREQ(e.what(), "AGENT_TLS_KEY_FILE does not match AGENT_TLS_CERT_FILE");
  }
  put(key, certs / "client.key");
  Credentials c = Credentials::load({.cert_file = cert, .key_file = key});

  fixtures::LogCapture capture;
  put(cert, certs / "server.pem");  // half of a rotation
  // The new certificate is readable by itself but does not belong to the client key still in
  // place, so the pair is refused as a whole.
  EXPECT_FALSE(c.refresh().tls);
  EXPECT_FALSE(c.refresh().tls);
  EXPECT_EQ(c.content(Credentials::cert), fixtures::slurp(certs / "client.pem"));
  // ASSERT, not EXPECT, because the next check indexes records[0], which must exist.
  ASSERT_EQ(capture.messages(), std::vector<std::string>{
                                    "Credential file could not be used; keeping the previous one"});
  EXPECT_EQ(fixtures::text_field(capture.records[0], "error"),
            "AGENT_TLS_KEY_FILE does not match AGENT_TLS_CERT_FILE");
  put(key, certs / "server.key");  // the other half
  // Only the key changed since the last look, yet the certificate refused earlier must be taken
  // along with it, in one refresh.
  EXPECT_TRUE(c.refresh().tls);
  EXPECT_EQ(c.content(Credentials::key), fixtures::slurp(certs / "server.key"));
  EXPECT_EQ(c.content(Credentials::cert), fixtures::slurp(certs / "server.pem"));
}

// A rotation to a FIFO (which would block an open) or to a certificate OpenSSL cannot read
// keeps the previous file, with one WARNING each.
TEST(Credentials, RotationToAFifoOrAnUnreadableCertificateKeepsThePreviousOne) {
  fixtures::TempDir dir;
  const std::string token = dir / "token", cert = dir / "node.pem", key = dir / "node.key";
  fixtures::write_file(token, "t1-token\n");
  fixtures::write_file(cert, PEM);
  fixtures::write_file(key, KEY);
  ::chmod(token.c_str(), 0600);
  ::chmod(key.c_str(), 0600);
  Credentials c = Credentials::load({.cert_file = cert, .key_file = key, .token_file = token});
  fixtures::LogCapture capture;
  // mkfifo fails on a path that exists, so the regular file has to go first.
  std::filesystem::remove(token);
  ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0);
  fixtures::write_file(cert + ".new",
                       "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  std::filesystem::rename(cert + ".new", cert);
  // One refresh meets both bad files: the refused certificate must not keep the token from being
  // looked at, hence two records.
  const CredentialChanges changes = c.refresh();
  EXPECT_FALSE(changes.tls || changes.token);
  // The file held "t1-token\n"; the line break is not part of the token.
  EXPECT_EQ(c.content(Credentials::token), "t1-token");
  EXPECT_EQ(c.content(Credentials::cert), PEM);
  ASSERT_EQ(capture.records.size(), 2u);
  // In the order of the settings: the certificate, then the token.
  EXPECT_NE(fixtures::text_field(capture.records[1], "error").find("not a regular file"),
            std::string::npos);
  EXPECT_NE(
      fixtures::text_field(capture.records[0], "error").find("no certificate that can be read"),
      std::string::npos);
}

// A token that group or others can read is used, with one WARNING each time it is read.
TEST(Credentials, TokenOthersCanReadIsUsedWithAWarning) {
  fixtures::TempDir dir;
  const std::string token = dir / "token";
  // The read bits for group and others decide: 0640 & 044 is 040 and warns, 0620 & 044 is 0 and
  // stays silent.
  const std::pair<mode_t, bool> modes[] = {{0600, false}, {0400, false}, {0640, true},
                                           {0604, true},  {0644, true},  {0620, false}};
  for (const auto& [mode, warned] : modes) {
    fixtures::write_file(token, "secret-1\n");
    ::chmod(token.c_str(), mode);
    // Made before the load, since here the load itself warns, and anew for each mode, so that no
    // record carries over.
    fixtures::LogCapture capture;
    const Credentials c = Credentials::load({.token_file = token});
    EXPECT_EQ(c.content(Credentials::token), "secret-1");
    if (!warned) {
      EXPECT_TRUE(capture.records.empty()) << std::oct << mode;
      continue;
    }
    ASSERT_EQ(capture.messages(),
              std::vector<std::string>{"Token file can be read by group or others"})
        << std::oct << mode;
    EXPECT_EQ(fixtures::text_field(capture.records[0], "path"), token);
    // Four octal digits and the terminating null take five bytes, so 0640 becomes "0640" with room
    // to spare.
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(fixtures::text_field(capture.records[0], "mode"), text);
  }
}

}  // namespace
}  // namespace tovik::agent
