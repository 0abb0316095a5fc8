#include "app/failover.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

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
// With a draw, each switch and each try of the first choice draws its own failback time,
// between three quarters of the setting and all of it: agents that switched together come back
// spread over that quarter, never sooner.
TEST(EndpointChoice, TheFailbackTimeIsDrawnPerSwitchWithinItsLastQuarter) {
  std::vector<std::int64_t> asked;
  std::vector<std::int64_t> draws = {15000, 0, 99999, 0};  // the most, none, past the most
  EndpointChoice choice(2, 60s, [&](std::int64_t n) {
    asked.push_back(n);
    const std::int64_t d = draws.front();
    draws.erase(draws.begin());
    return d;
  });
  choice.succeeded(1, T0);  // drawn: 45 s
  EXPECT_EQ(choice.plan(T0 + 44999ms), (Order{1, 0}));
  EXPECT_EQ(choice.plan(T0 + 45s), (Order{0, 1}));  // tried, drawn again: 60 s
  EXPECT_EQ(choice.plan(T0 + 104999ms), (Order{1, 0}));
  EXPECT_EQ(choice.plan(T0 + 105s), (Order{0, 1}));  // a draw past the quarter counts as it
  EXPECT_EQ(choice.plan(T0 + 149999ms), (Order{1, 0}));
  EXPECT_EQ(choice.plan(T0 + 150s), (Order{0, 1}));
  EXPECT_EQ(asked, (std::vector<std::int64_t>{15000, 15000, 15000, 15000}));
}

// A later, shorter Retry-After never shortens the wait an endpoint asked for before.
TEST(EndpointChoice, AShorterLaterWaitKeepsTheLongerOne) {
  EndpointChoice choice(2, 0s);
  choice.asked_to_wait(0, T0 + 30s);
  choice.asked_to_wait(0, T0 + 10s);
  EXPECT_EQ(choice.plan(T0 + 20s), (Order{1}));
  EXPECT_EQ(choice.plan(T0 + 30s), (Order{0, 1}));
}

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

// Host names as fleets name them, from several generators.
std::vector<std::string> fleet_host_names(int count) {
  std::vector<std::string> names;
  for (int n = 0; static_cast<int>(names.size()) < count; ++n) {
    names.push_back("gpu-node-" + std::to_string(n));
    names.push_back("prod-us-east-" + std::to_string(n % 7) + "-" + std::to_string(n));
    char buf[32];
    std::snprintf(buf, sizeof buf, "ip-10-%d-%d-%d", n % 250, n / 250 % 250, n % 13);
    names.push_back(buf);
  }
  names.resize(static_cast<std::size_t>(count));
  return names;
}

TEST(MasterEndpoints, SpreadOrdersTheListByHostNameTheSameEveryTime) {
  AgentConfig config;
  config.master_endpoint = "http://127.0.0.1:1";
  config.network.fallback_endpoints = {"http://127.0.0.2:1", "http://127.0.0.3:1"};
  config.hostname = "node-17";
  EXPECT_EQ(master_endpoints(config).front(), "http://127.0.0.1:1");  // listed
  config.network.master_order = MasterOrder::spread;
  const std::vector<std::string> spread = master_endpoints(config);
  EXPECT_EQ(spread, master_endpoints(config));
  EXPECT_EQ(std::set<std::string>(spread.begin(), spread.end()).size(), 3u);  // each once
  // Fixed values on every build: a node keeps its first choice, and its order, across upgrades.
  EXPECT_EQ(detail::spread_start("node-17", 3), 2u);
  EXPECT_EQ(detail::spread_order("node-17", 5), (std::vector<std::size_t>{3, 2, 1, 0, 4}));
  EXPECT_EQ(detail::spread_order("", 1), (std::vector<std::size_t>{0}));
}

// Over 3,000 host names and 2, 3 and 5 replicas: the first choices are even, and after any
// replica dies, or any two, each survivor takes an even share (within 10 %): an agent goes to
// the first live endpoint of its own order.
TEST(MasterEndpoints, SpreadSharesStayEvenAfterOneOrTwoDeaths) {
  constexpr int NODES = 3000;
  const std::vector<std::string> hosts = fleet_host_names(NODES);
  for (const std::size_t replicas : {2u, 3u, 5u}) {
    std::vector<std::vector<std::size_t>> orders;
    for (const std::string& h : hosts) orders.push_back(detail::spread_order(h, replicas));
    std::vector<std::set<std::size_t>> deaths = {{}};
    for (std::size_t a = 0; a < replicas; ++a) {
      deaths.push_back({a});
      for (std::size_t b = a + 1; b < replicas && replicas > 2; ++b) deaths.push_back({a, b});
    }
    for (const std::set<std::size_t>& dead : deaths) {
      std::map<std::size_t, int> share;
      for (const auto& order : orders) {
        for (const std::size_t r : order) {
          if (!dead.contains(r)) {
            ++share[r];
            break;
          }
        }
      }
      const double even = static_cast<double>(NODES) / static_cast<double>(replicas - dead.size());
      ASSERT_EQ(share.size(), replicas - dead.size());
      for (const auto& [replica, count] : share) {
        EXPECT_NEAR(count, even, even * 0.1)
            << replicas << " replicas, " << dead.size() << " dead, replica " << replica;
      }
    }
  }
}

}  // namespace
}  // namespace tovik::agent
