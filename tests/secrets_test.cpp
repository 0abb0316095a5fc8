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

}  // namespace
}  // namespace tovik::agent
