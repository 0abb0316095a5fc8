#include "app/failover.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/config.hpp"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;
using Order = std::vector<std::size_t>;
const EndpointChoice::Time T0{std::chrono::hours(1)};

// Sticky: the endpoint that answered stays current; a failure goes on round the list; nothing
// moves back by itself.
TEST(EndpointChoice, StaysOnTheEndpointThatAnsweredAndGoesOnRoundTheList) {
  EndpointChoice choice(3, 0s);
  EXPECT_EQ(choice.plan(T0), (Order{0, 1, 2}));
  EXPECT_FALSE(choice.succeeded(0, T0));
  EXPECT_TRUE(choice.succeeded(1, T0));  // 0 failed, 1 answered
  EXPECT_EQ(choice.plan(T0 + 1h), (Order{1, 2, 0}));
  EXPECT_TRUE(choice.succeeded(2, T0 + 1h));
  EXPECT_EQ(choice.plan(T0 + 2h), (Order{2, 0, 1}));
  EXPECT_FALSE(choice.succeeded(2, T0 + 2h));
  EXPECT_EQ(choice.current(), 2u);
}

TEST(EndpointChoice, FailsBackToTheFirstChoiceAfterTheSetTimeAndWaitsAgainWhenItFails) {
  EndpointChoice choice(3, 60s);
  choice.succeeded(1, T0);
  EXPECT_EQ(choice.plan(T0 + 59s), (Order{1, 2, 0}));
  EXPECT_EQ(choice.plan(T0 + 60s), (Order{0, 1, 2}));   // the first choice again
  EXPECT_FALSE(choice.succeeded(1, T0 + 60s));          // it failed: still on 1
  EXPECT_EQ(choice.plan(T0 + 119s), (Order{1, 2, 0}));  // not at every request
  EXPECT_EQ(choice.plan(T0 + 120s), (Order{0, 1, 2}));
  EXPECT_TRUE(choice.succeeded(0, T0 + 120s));
  EXPECT_EQ(choice.plan(T0 + 10h), (Order{0, 1, 2}));

  EndpointChoice never(2, 0s);
  never.succeeded(1, T0);
  EXPECT_EQ(never.plan(T0 + 1000h), (Order{1, 0}));
}

// An endpoint that asked for a wait is left out while another can be asked; when all asked, the
// attempt waits for the soonest, and an endpoint is never left with nothing to ask.
TEST(EndpointChoice, LeavesAnEndpointAloneForTheWaitItAskedFor) {
  EndpointChoice choice(3, 0s);
  choice.asked_to_wait(0, T0 + 30s);
  EXPECT_EQ(choice.plan(T0), (Order{1, 2}));
  EXPECT_EQ(choice.all_asked_to_wait(T0), 0s);
  choice.asked_to_wait(1, T0 + 10500ms);
  choice.asked_to_wait(2, T0 + 20s);
  EXPECT_EQ(choice.all_asked_to_wait(T0), 11s);  // rounded up: never asked a moment early
  EXPECT_EQ(choice.plan(T0), (Order{0, 1, 2}));  // all waiting: asked anyway
  EXPECT_EQ(choice.plan(T0 + 11s), (Order{1}));
  EXPECT_EQ(choice.plan(T0 + 30s), (Order{0, 1, 2}));
  EXPECT_EQ(choice.all_asked_to_wait(T0 + 30s), 0s);
}

TEST(MasterEndpoints, FallbackListsAreTrimmedNormalisedAndCheckedEntryByEntry) {
  const std::string master = "http://127.0.0.1:8080";
  EXPECT_TRUE(detail::read_fallback_endpoints(std::nullopt, master).empty());
  EXPECT_TRUE(detail::read_fallback_endpoints(" ", master).empty());
  EXPECT_EQ(
      detail::read_fallback_endpoints(" http://127.0.0.2:8080/ ,https://[::1]:9443//", master),
      (std::vector<std::string>{"http://127.0.0.2:8080", "https://[::1]:9443"}));
  const std::pair<const char*, const char*> refused[] = {
      {"http://127.0.0.2,", "AGENT_MASTER_FALLBACK_ENDPOINTS entry 2 is empty"},
      {",http://127.0.0.2", "AGENT_MASTER_FALLBACK_ENDPOINTS entry 1 is empty"},
      {"http://127.0.0.2, ,http://127.0.0.3", "entry 2 is empty"},
      {"127.0.0.2:8080", "entry 1 must be an http:// or https:// URL"},
      {"ftp://127.0.0.2", "entry 1 must be an http:// or https:// URL"},
      {"http://", "entry 1 names no host"},
      {"http://127.0.0.1:8080/", "entry 1 names an endpoint listed before it"},
      {"http://127.0.0.2,http://127.0.0.2", "entry 2 names an endpoint listed before it"},
      {"http://a@b@127.0.0.2", "entry 1 has an '@' that does not end"},
      // The same endpoint written otherwise: host case, the default port, dot segments.
      {"http://LOCALHOST,http://localhost", "entry 2 names an endpoint listed before it"},
      {"http://127.0.0.2:80,http://127.0.0.2", "entry 2 names an endpoint listed before it"},
      {"https://127.0.0.2:443/m,https://127.0.0.2/m/.", "entry 2 names an endpoint listed"},
      {"http://127.0.0.1:8080/x/../", "entry 1 names an endpoint listed before it"},
  };
  for (const auto& [raw, error] : refused) {
    try {
      detail::read_fallback_endpoints(std::string(raw), master);
      ADD_FAILURE() << raw << " was taken";
    } catch (const ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(error), std::string::npos) << raw << ": " << e.what();
    }
  }
  // Different paths and ports are different endpoints; the list has a maximum.
  EXPECT_EQ(detail::read_fallback_endpoints("http://127.0.0.1:8081,http://127.0.0.1:8080/b", master)
                .size(),
            2u);
  std::string most, one_more;
  for (std::size_t i = 2; i <= MAX_MASTER_ENDPOINTS; ++i) {
    most += (most.empty() ? "" : ",") + std::string("http://127.0.0.") + std::to_string(i);
  }
  EXPECT_EQ(detail::read_fallback_endpoints(most, master).size(), MAX_MASTER_ENDPOINTS - 1);
  EXPECT_THROW(detail::read_fallback_endpoints(most + ",http://127.0.0.99", master), ConfigError);
}

TEST(MasterEndpoints, SpreadRotatesTheListByHostNameEvenlyAndTheSameEveryTime) {
  AgentConfig config;
  config.master_endpoint = "http://127.0.0.1:1";
  config.network.fallback_endpoints = {"http://127.0.0.2:1", "http://127.0.0.3:1"};
  config.hostname = "node-17";
  EXPECT_EQ(master_endpoints(config).front(), "http://127.0.0.1:1");  // listed
  config.network.master_order = MasterOrder::spread;
  const std::vector<std::string> spread = master_endpoints(config);
  EXPECT_EQ(spread, master_endpoints(config));
  // A rotation: the order round the list is kept.
  const std::vector<std::string> listed = {config.master_endpoint, "http://127.0.0.2:1",
                                           "http://127.0.0.3:1"};
  const std::size_t at = std::find(listed.begin(), listed.end(), spread[0]) - listed.begin();
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(spread[k], listed[(at + k) % 3]);
  // A fixed value on every build: a node keeps its first choice across upgrades too.
  EXPECT_EQ(detail::spread_start("node-17", 3), detail::spread_start("node-17", 3));
  EXPECT_EQ(detail::spread_start("", 1), 0u);

  for (const std::size_t replicas : {2u, 3u, 5u}) {
    std::map<std::size_t, int> firsts;
    constexpr int NODES = 3000;
    for (int n = 0; n < NODES; ++n) {
      ++firsts[detail::spread_start("gpu-node-" + std::to_string(n), replicas)];
    }
    ASSERT_EQ(firsts.size(), replicas);
    for (const auto& [replica, count] : firsts) {
      const double share = static_cast<double>(NODES) / static_cast<double>(replicas);
      EXPECT_NEAR(count, share, share * 0.1) << replicas << " replicas, replica " << replica;
    }
  }
}

}  // namespace
}  // namespace tovik::agent
