#include "app/secrets.hpp"

#include <gtest/gtest.h>

namespace tovik::agent {
namespace {

// An endpoint's password is there for the process's life: however many tokens rotate after it,
// it stays masked (the rotating list gives way, the lasting one never does).
TEST(Secrets, AnEndpointPasswordOutlivesEveryTokenRotation) {
  add_lasting_log_secret("endpoint-pass-w0rd");
  for (int i = 1; i <= 3 * static_cast<int>(MAX_ROTATING_SECRETS); ++i) {
    add_log_secret("secrets-test-token-" + std::to_string(i));
  }
  std::string text =
      "resolve endpoint-pass-w0rd with secrets-test-token-1 and secrets-test-token-24";
  scrub_secrets(text);
  EXPECT_EQ(text, "resolve *** with secrets-test-token-1 and ***");
  std::string url = "http://user:p%40ss@127.0.0.1:8080/x";
  scrub_secrets(url);
  EXPECT_EQ(url, "http://user:***@127.0.0.1:8080/x");
}

// A short secret given after long ones is masked in a text shorter than they are, one text or a
// list of them.
TEST(Secrets, AShortSecretIsFoundInTextsShorterThanTheOthers) {
  add_lasting_log_secret("a-long-lasting-secret-value");
  add_log_secret("qz9k");
  std::string text = "a qz9k b";
  scrub_secrets(text);
  EXPECT_EQ(text, "a *** b");
  std::vector<std::string> texts = {"qz9k", "x", "http://u:p@127.0.0.1/"};
  scrub_secrets(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"***", "x", "http://u:***@127.0.0.1/"}));
}

}  // namespace
}  // namespace tovik::agent

namespace tovik::agent {
namespace {

// An endpoint password registered with no token is masked in texts shorter than every other
// secret, its own length being the bound.
TEST(LogSecrets, ALastingSecretAloneLowersTheShortestBound) {
  add_lasting_log_secret("Zq9");  // shorter than any secret these tests register
  std::string text = "a Zq9 b";
  scrub_secrets(text);
  EXPECT_EQ(text, "a *** b");
}

}  // namespace
}  // namespace tovik::agent
