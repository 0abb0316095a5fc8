#include "app/main.hpp"

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <limits>

#include <deque>
#include <filesystem>
#include <set>
#include <thread>
#include <tuple>

#include "app/process.hpp"
#include "app/state.hpp"
#include "test_support.hpp"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;
using fixtures::LogCapture;
using fixtures::TempDir;

// A master whose answers are scripted, one per call, recording what it was sent.
class FakeMaster : public MasterAPI {
 public:
  using Answer = std::function<JsonValue()>;
  std::deque<Answer> answers;
  std::vector<JsonValue> bodies;
  std::vector<JsonValue> status_ids;
  std::vector<std::string> methods;  // "POST" or "PUT", per call
  std::function<void()> during_call;

  NodeReply register_node(JsonValue body) override {
    methods.push_back("POST");
    return NodeReply::of(answer(body));
  }
  NodeReply update_status(const JsonValue& node_id, JsonPieces body) override {
    methods.push_back("PUT");
    status_ids.push_back(node_id);
    return NodeReply::of(answer(parse_json(body.joined())));
  }

 private:
  JsonValue answer(const JsonValue& body) {
    bodies.push_back(body);
    if (during_call) during_call();
    if (answers.empty()) throw std::logic_error("unscripted call");
    Answer a = std::move(answers.front());
    answers.pop_front();
    return a();
  }
};

FakeMaster::Answer node(const std::string& id) {
  return [id] { return JsonValue(JsonObject{{"id", id}, {"name", "prod-a-b-0"}}); };
}
// The master's own error reply: a JSON object with an "error" member.
FakeMaster::Answer api_error(long status) {
  return [status]() -> JsonValue {
    throw MasterAPIError("Failed: x", status, JsonObject{{"error", "x"}});
  };
}
// An error page from something in front of the master (no JSON object).
FakeMaster::Answer page_error(long status) {
  return [status]() -> JsonValue { throw MasterAPIError("Failed: <html>", status); };
}
FakeMaster::Answer transport_error() {
  return []() -> JsonValue { throw TransportError("Couldn't connect to server"); };
}

struct Fixture {
  TempDir dir;
  AgentConfig config;
  StopSignal stop;
  std::vector<std::int64_t> sleeps;
  std::function<void()> on_sleep;
  Sleeper sleeper = [this](std::chrono::seconds s) {
    sleeps.push_back(s.count());
    if (on_sleep) on_sleep();
  };
  MetadataCollector collect = [](const AgentConfig&) {
    return JsonValue(JsonObject{{"cpu_number", 2}});
  };

  Fixture() {
    config.hostname = "prod-a-b-0";
    config.version = "1.1.0";
    config.node_file = dir / "state/node.json";
    config.health_dir = dir / "health/";
    config.report_interval_seconds = 3;
    std::filesystem::create_directories(config.health_dir);
  }
  Clock clock = [] {
    return std::chrono::system_clock::time_point(std::chrono::seconds(1740809109));
  };
  // The loops' world: this fixture's sleeps, clock and metadata, the real draws.
  LoopEnvironment env(Draw draw = random_draw) const {
    return {.sleep = sleeper, .clock = clock, .draw = std::move(draw), .collect = collect};
  }
  std::optional<NodeReply> register_with(FakeMaster& master, std::optional<JsonValue> id) {
    return detail::register_with_retry(master, config, std::move(id), stop, env());
  }
  std::string stored() const { return fixtures::slurp(config.node_file); }
};

const JsonValue* member(const JsonValue& v, const char* name) { return v.as_object().find(name); }

TEST(HeldId, OnlyPresentNonEmptyIdsCount) {
  const std::pair<const char*, bool> cases[] = {
      {"{\"id\":\"n1\"}", true}, {"{\"id\":7}", true},   {"{\"id\":-1}", true},
      {"{\"id\":[1]}", true},    {"{}", false},          {"{\"id\":null}", false},
      {"{\"id\":\"\"}", false},  {"{\"id\":0}", false},  {"{\"id\":false}", false},
      {"{\"id\":[]}", false},    {"{\"id\":{}}", false}, {"[\"id\"]", false},
      {"null", false},
  };
  for (const auto& [text, held] : cases) {
    EXPECT_EQ(detail::held_id_of(parse_json(text)).has_value(), held) << text;
  }
}

TEST(Registration, FirstStartSendsNoIdAndStoresTheReply) {
  Fixture f;
  FakeMaster master;
  master.answers = {node("n1")};
  LogCapture capture;
  const auto reply = f.register_with(master, std::nullopt);
  ASSERT_TRUE(reply);
  ASSERT_EQ(master.bodies.size(), 1u);
  EXPECT_EQ(write_json(master.bodies[0]),
            "{\"name\":\"prod-a-b-0\",\"type\":\"agent\",\"meta_data\":{\"cpu_number\":2},"
            "\"version\":\"1.1.0\"}");
  EXPECT_EQ(f.stored(), "{\"id\":\"n1\",\"name\":\"prod-a-b-0\"}");
  ASSERT_EQ(capture.messages(), std::vector<std::string>{"Registration successful"});
  EXPECT_EQ(fixtures::text_field(capture.records[0], "node_id"), "n1");
  EXPECT_TRUE(f.sleeps.empty());
}

// Any integer but 0 is an id, a negative one too: saved, and reported with.
TEST(Registration, ANegativeIdIsAnIdLikeAnyOther) {
  Fixture f;
  FakeMaster master;
  master.answers = {[] {
                      return JsonValue(JsonObject{{"id", -1}});
                    },
                    [] {
                      return JsonValue(JsonObject{{"id", -1}});
                    }};
  f.on_sleep = [&] { f.stop.set(); };  // during the first interval
  const int status = detail::register_and_report(master, f.config, std::nullopt, f.stop, f.env());
  EXPECT_EQ(status, EXIT_STOPPED);
  EXPECT_EQ(f.stored(), "{\"id\":-1}");
  EXPECT_EQ(master.status_ids, (std::vector<JsonValue>{JsonValue(-1)}));
}

TEST(Registration, StoredIdIsSentLast) {
  Fixture f;
  FakeMaster master;
  master.answers = {node("n7")};
  f.register_with(master, JsonValue("n7"));
  EXPECT_EQ(write_json(master.bodies[0]),
            "{\"name\":\"prod-a-b-0\",\"type\":\"agent\",\"meta_data\":{\"cpu_number\":2},"
            "\"version\":\"1.1.0\",\"id\":\"n7\"}");
}

TEST(Registration, FailuresAreLoggedRetriedAndBackedOff) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    std::vector<FakeMaster::Answer> answers;
    std::vector<std::string> messages;
    std::vector<std::int64_t> sleeps;
    std::vector<bool> id_sent;  // per attempt
  };
  const Case cases[] = {
      {"404 with id clears the state and drops the id",
       "old",
       {api_error(404), node("new")},
       {"Master does not recognise node id; clearing local node state", "Registration successful"},
       {5},
       {true, false}},
      {"an HTML 404 with id is a plain failure and keeps the id",
       "old",
       {page_error(404), node("old")},
       {"Registration failed", "Registration successful"},
       {5},
       {true, true}},
      {"500 with id keeps the id",
       "old",
       {api_error(500), api_error(500), node("old")},
       {"Master rejected node due to id/name mismatch; will retry",
        "Master rejected node due to id/name mismatch; will retry", "Registration successful"},
       {5, 10},
       {true, true, true}},
      {"500 or 404 without id, and other statuses, are plain failures",
       std::nullopt,
       {api_error(500), api_error(404), api_error(503), node("n1")},
       {"Registration failed", "Registration failed", "Registration failed",
        "Registration successful"},
       {5, 10, 20},
       {false, false, false, false}},
      {"unreachable master backs off to 60 and stays there",
       std::nullopt,
       {transport_error(), transport_error(), transport_error(), transport_error(),
        transport_error(), transport_error(), transport_error(), node("n1")},
       {"Unexpected error during registration", "Unexpected error during registration",
        "Unexpected error during registration", "Unexpected error during registration",
        "Unexpected error during registration", "Unexpected error during registration",
        "Unexpected error during registration", "Registration successful"},
       {5, 10, 20, 40, 60, 60, 60},
       {false, false, false, false, false, false, false, false}},
      {"both kinds share one back-off; a reply that is not an object is unexpected",
       "old",
       {api_error(500), [] { return JsonValue(JsonArray{1}); }, node("old")},
       {"Master rejected node due to id/name mismatch; will retry",
        "Unexpected error during registration", "Registration successful"},
       {5, 10},
       {true, true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (c.id) save_node_state(f.config.node_file, JsonObject{{"id", *c.id}});
    FakeMaster master;
    master.answers.assign(c.answers.begin(), c.answers.end());
    LogCapture capture;
    const auto reply =
        f.register_with(master, c.id ? std::optional<JsonValue>(*c.id) : std::nullopt);
    ASSERT_TRUE(reply);
    EXPECT_EQ(capture.messages(), c.messages);
    EXPECT_EQ(f.sleeps, c.sleeps);
    std::vector<bool> sent;
    for (const auto& body : master.bodies) sent.push_back(member(body, "id") != nullptr);
    EXPECT_EQ(sent, c.id_sent);
    EXPECT_EQ(f.stored(), reply->text);
  }
}

TEST(Registration, UnexpectedFailureCarriesTheFailureDetail) {
  Fixture f;
  FakeMaster master;
  master.answers = {transport_error(), node("n1")};
  LogCapture capture;
  f.register_with(master, std::nullopt);
  const LogRecord* r = capture.find("Unexpected error during registration");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->level, Level::ERROR);
  EXPECT_EQ(r->failure.value_or(LogFailure{}),
            (LogFailure{"tovik::agent::TransportError", "Couldn't connect to server"}));
  EXPECT_EQ(fixtures::text_field(*r, "error"), "Couldn't connect to server");
  const LogRecord* ok = capture.find("Registration successful");
  EXPECT_FALSE(ok->failure.has_value());
}

// The service manager's status line carries the reason in plain words, not the record's name.
TEST(Registration, TheStatusLineSaysWhyAnAttemptFailed) {
  Fixture f;
  FakeMaster master;
  master.answers = {transport_error(), node("n1")};
  std::vector<std::string> statuses;
  LoopEnvironment env = f.env();
  env.status = [&](const std::string& text) { statuses.push_back(text); };
  detail::register_with_retry(master, f.config, std::nullopt, f.stop, env);
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[1],
            "Registering: attempt 1 failed (cannot reach the master: Couldn't connect to server); "
            "next in 5 s");
}

TEST(Registration, FailedSaveRetriesWithTheIdTheMasterReturned) {
  Fixture f;
  fixtures::write_file(f.dir / "state", "a file where the directory should be");
  FakeMaster master;
  int saves_left_to_fail = 1;
  master.answers = {node("fresh"), node("fresh")};
  master.during_call = [&] {
    if (saves_left_to_fail-- == 0) std::filesystem::remove(f.dir / "state");
  };
  LogCapture capture;
  const auto reply = f.register_with(master, std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Registration successful",
                                                          "Unexpected error during registration",
                                                          "Registration successful"}));
  ASSERT_EQ(master.bodies.size(), 2u);
  // The id the master has just assigned, not a request for yet another one.
  ASSERT_NE(member(master.bodies[1], "id"), nullptr);
  EXPECT_EQ(*member(master.bodies[1], "id"), JsonValue("fresh"));
  EXPECT_EQ(f.sleeps, std::vector<std::int64_t>{5});
  EXPECT_EQ(f.stored(), "{\"id\":\"fresh\",\"name\":\"prod-a-b-0\"}");
}

TEST(Registration, ReplyWithoutAnIdLeavesNodeJsonAlone) {
  for (const char* reply : {"{\"name\":\"maintenance\"}", "{\"id\":\"\"}", "{\"id\":null}"}) {
    SCOPED_TRACE(reply);
    Fixture f;
    save_node_state(f.config.node_file, JsonObject{{"id", "kept"}});
    FakeMaster master;
    master.answers = {[reply] { return parse_json(reply); }};
    LogCapture capture;
    const auto node = f.register_with(master, JsonValue("kept"));
    ASSERT_TRUE(node);
    EXPECT_FALSE(
        detail::held_id_of(node->value()));  // main then ends with "Master did not return..."
    EXPECT_EQ(capture.messages(),
              (std::vector<std::string>{"Registration successful",
                                        "Master reply carries no node id; node.json left "
                                        "unchanged"}));
    EXPECT_EQ(capture.records[1].level, Level::WARNING);
    EXPECT_EQ(f.stored(), "{\"id\":\"kept\"}");
  }
}

TEST(Registration, CollectorFailureIsOneFailedAttempt) {
  Fixture f;
  int calls = 0;
  f.collect = [&](const AgentConfig&) -> JsonValue {
    if (++calls == 1) throw std::runtime_error("MemTotal value in /proc/meminfo is not an integer");
    return JsonObject{};
  };
  FakeMaster master;
  master.answers = {node("n1")};
  LogCapture capture;
  ASSERT_TRUE(f.register_with(master, std::nullopt));
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"Unexpected error during registration",
                                                          "Registration successful"}));
  EXPECT_EQ(fixtures::text_field(capture.records[0], "error"),
            "MemTotal value in /proc/meminfo is not an integer");
  EXPECT_EQ(f.sleeps, std::vector<std::int64_t>{5});
  EXPECT_EQ(master.bodies.size(), 1u);
}

TEST(Registration, StopIsSeenOnlyBeforeAnAttempt) {
  Fixture f;
  FakeMaster master;
  f.stop.set();
  EXPECT_FALSE(f.register_with(master, std::nullopt));
  EXPECT_TRUE(master.bodies.empty());

  Fixture g;
  LogCapture capture;
  master.answers = {transport_error(), transport_error(), transport_error(), transport_error()};
  g.on_sleep = [&] {
    if (g.sleeps.size() == 4) g.stop.set();  // during the 40-second wait
  };
  EXPECT_FALSE(g.register_with(master, std::nullopt));
  EXPECT_EQ(master.bodies.size(), 4u);
  EXPECT_EQ(g.sleeps, (std::vector<std::int64_t>{5, 10, 20, 40}));  // the wait ran to its end
}

// A 503 asking for `seconds` with Retry-After.
FakeMaster::Answer busy(std::int64_t seconds) {
  return [seconds]() -> JsonValue {
    throw MasterAPIError("Failed: busy", 503, JsonObject{{"error", "busy"}}, seconds);
  };
}

// The waits after an overloaded master's Retry-After: the larger of the specified one and the
// asked one (capped), in one-second steps that look at the stop flag whenever a Retry-After had
// a say; when the asked time set the wait, 0 to a fifth of it more (here the draw's most);
// unset, the specified.
TEST(RetryAfter, RegistrationWaitsAsLongAsAskedUpToTheCap) {
  const auto ones = [](std::size_t n) { return std::vector<std::int64_t>(n, 1); };
  const auto then = [](std::vector<std::int64_t> v, std::int64_t last) {
    v.push_back(last);
    return v;
  };
  const std::tuple<std::int64_t, std::int64_t, std::vector<std::int64_t>, std::int64_t> cases[] = {
      {0, 7, {5, 10}, 0},               // unset: ignored
      {30, 7, then(ones(8), 10), 1},    // 7 s asked, more than the 5 s back-off; 1 s more
      {30, 2, then(ones(5), 10), 0},    // less than the back-off: the back-off, in steps
      {3, 7, then(ones(5), 10), 0},     // capped below the back-off
      {6, 7, then(ones(7), 10), 1},     // capped at 6
      {30, 12, then(ones(14), 10), 2},  // a fifth of 12 more; the next failure asks nothing
      {600, 100, then(ones(120), 10), 20},
  };
  for (const auto& [cap, asked, sleeps, extra] : cases) {
    Fixture g;
    g.config.network.retry_after_max_seconds = cap;
    FakeMaster master;
    master.answers = {busy(asked), transport_error(), node("n1")};
    LogCapture capture;
    std::vector<std::int64_t> draws;
    EXPECT_TRUE(detail::register_with_retry(master, g.config, std::nullopt, g.stop,
                                            g.env([&](std::int64_t n) {
                                              draws.push_back(n);
                                              return n;
                                            })));
    EXPECT_EQ(g.sleeps, sleeps) << cap << " " << asked;
    EXPECT_EQ(draws, extra > 0 ? std::vector<std::int64_t>{extra} : std::vector<std::int64_t>{});
    const LogRecord* asked_record = capture.find("Master asked to retry later");
    ASSERT_EQ(asked_record != nullptr, cap > 0) << cap;
    if (asked_record) {
      EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(*asked_record, "seconds")),
                std::max<std::int64_t>(5, std::min(asked, cap)) + extra);
    }
  }
  Fixture g;  // a stop during a long asked wait is not kept waiting
  g.config.network.retry_after_max_seconds = 3600;
  FakeMaster master;
  master.answers = {busy(3600)};
  g.on_sleep = [&] {
    if (g.sleeps.size() == 3) g.stop.set();
  };
  EXPECT_FALSE(g.register_with(master, std::nullopt));
  EXPECT_EQ(g.sleeps.size(), 3u);
}

TEST(Timestamp, UtcTruncatedToWholeSeconds) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1740809109999));
  EXPECT_EQ(detail::current_timestamp([at] { return at; }), "2025-03-01T06:05:09Z");
}

struct StatusFixture : Fixture {
  FakeMaster master;
  void run(const JsonValue& id = JsonValue("n1")) {
    detail::status_loop(master, config, id, stop, env());
  }
  void stop_after_sleeps(std::size_t n) {
    on_sleep = [this, n] {
      if (sleeps.size() == n) stop.set();
    };
  }
};

TEST(StatusLoop, ReportsHealthStoresRepliesAndWaitsInOneSecondSteps) {
  StatusFixture f;
  fixtures::write_file(f.config.health_dir + "gpu-check.json", "{\"ok\":true}");
  fixtures::write_file(f.config.health_dir + "disk-smart.json", "[1,2]");
  f.master.answers = {[] { return JsonValue(JsonArray{"any", "value"}); }, node("n1")};
  f.stop_after_sleeps(5);             // during the second wait
  LogCapture capture("tovik.agent");  // the lifecycle's own lines
  f.run();
  ASSERT_EQ(f.master.bodies.size(), 2u);
  EXPECT_EQ(write_json(f.master.bodies[0]),
            "{\"timestamp\":\"2025-03-01T06:05:09Z\",\"health\":{\"disk-smart\":[1,2],"
            "\"gpu-check\":{\"ok\":true}}}");
  EXPECT_EQ(f.master.status_ids, (std::vector<JsonValue>{"n1", "n1"}));
  EXPECT_EQ(f.sleeps, (std::vector<std::int64_t>{1, 1, 1, 1, 1}));
  // The array reply is not a node object: node.json keeps the next, proper one only.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Entering status report loop", "Status report succeeded",
                                      "Master reply carries no node id; node.json left unchanged",
                                      "Status report succeeded",
                                      "Stop signal received; exiting status loop"}));
  const FieldValue* keys = fixtures::field(capture.records[1], "health_keys");
  EXPECT_EQ(std::get<std::vector<std::string>>(*keys),
            (std::vector<std::string>{"disk-smart", "gpu-check"}));
  EXPECT_EQ(f.stored(), "{\"id\":\"n1\",\"name\":\"prod-a-b-0\"}");
}

TEST(RetryAfter, ReportingWaitsAsLongAsAskedWithTheJitterOnTop) {
  StatusFixture f;
  f.config.network.retry_after_max_seconds = 10;
  f.config.fleet.jitter_seconds = 2;
  f.master.answers = {busy(7), node("n1"), busy(60)};
  f.stop_after_sleeps(3 + 2 + 7 + 2 + 10 + 2);
  detail::status_loop(f.master, f.config, JsonValue("n1"), f.stop,
                      f.env([](std::int64_t n) { return n; }));
  EXPECT_EQ(f.master.bodies.size(), 3u);
  // 7+2+1 (a fifth of 7, at least 1), then 3+2, then the rest of 10 (the cap)+2+2 when stopped
  EXPECT_EQ(f.sleeps.size(), 7u + 2 + 3 + 2 + 10 + 2);
  StatusFixture h;  // each wait in full: the third report is stopped before it goes
  h.config.network.retry_after_max_seconds = 10;
  h.config.fleet.jitter_seconds = 2;
  h.master.answers = {busy(7), busy(60)};
  h.master.during_call = [&] {
    if (h.master.bodies.size() >= 3) h.stop.set();
  };
  detail::status_loop(h.master, h.config, JsonValue("n1"), h.stop,
                      h.env([](std::int64_t n) { return n; }));
  EXPECT_EQ(h.sleeps.size(), 7u + 2 + 1 + 10 + 2 + 2);
}

// Settings and a Retry-After near 2^63, with the jitter on top, never wrap round to a short
// (or negative) wait: the longest wait there is; a report interval's still ends at a stop.
TEST(RetryAfter, HugeAskedWaitAndJitterNeverWrap) {
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  Fixture g;
  g.config.network.retry_after_max_seconds = most;
  g.config.fleet.jitter_seconds = most;
  FakeMaster master;
  master.answers = {busy(most), node("n1")};
  g.on_sleep = [&] {
    if (g.sleeps.size() == 3) g.stop.set();
  };
  LogCapture capture;
  EXPECT_FALSE(detail::register_with_retry(master, g.config, std::nullopt, g.stop,
                                           g.env([](std::int64_t n) { return n; })));
  const LogRecord* asked = capture.find("Master asked to retry later");
  ASSERT_NE(asked, nullptr);  // the longest wait, not a wrapped one, in steps a stop ends
  EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(*asked, "seconds")), most);
  EXPECT_EQ(g.sleeps, (std::vector<std::int64_t>{1, 1, 1}));

  StatusFixture f;
  f.config.report_interval_seconds = most;
  f.config.fleet.jitter_seconds = most;
  f.master.answers = {node("n1"), node("n1")};
  f.stop_after_sleeps(3);
  f.master.during_call = [&] {  // a wrapped interval would report without end
    if (f.master.bodies.size() >= 3) f.stop.set();
  };
  detail::status_loop(f.master, f.config, JsonValue("n1"), f.stop,
                      f.env([](std::int64_t n) { return n; }));
  EXPECT_EQ(f.master.bodies.size(), 1u);
  EXPECT_EQ(f.sleeps, (std::vector<std::int64_t>{1, 1, 1}));
}

TEST(StatusLoop, FailuresAreLoggedAndTheLoopGoesOn) {
  StatusFixture f;
  f.master.answers = {api_error(404), api_error(404), transport_error(), node("n1")};
  f.config.report_interval_seconds = 1;
  f.stop_after_sleeps(4);
  LogCapture capture("tovik.agent");  // the lifecycle's own lines
  f.run();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                "Entering status report loop", "Failed to report status", "Failed to report status",
                "Unexpected error during status report", "Status report succeeded",
                "Stop signal received; exiting status loop"}));
  EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(capture.records[1], "status_code")), 404);
  EXPECT_TRUE(capture.records[3].failure.has_value());
  // An empty health directory sends an empty object and an empty key list.
  EXPECT_EQ(write_json(*member(f.master.bodies[0], "health")), "{}");
  EXPECT_TRUE(
      std::get<std::vector<std::string>>(*fixtures::field(capture.records[4], "health_keys"))
          .empty());
}

TEST(StatusLoop, IdlessReplyKeepsNodeJsonAndHealthFailuresAreContained) {
  StatusFixture f;
  save_node_state(f.config.node_file, JsonObject{{"id", "n1"}});
  f.master.answers = {[] { return JsonValue(JsonObject{{"status", "maintenance"}}); }};
  f.master.during_call = [&] { f.stop.set(); };
  LogCapture capture("tovik.agent");  // the lifecycle's own lines
  f.run();
  EXPECT_EQ(f.stored(), "{\"id\":\"n1\"}");

  // A health directory that is a file: one warning, an empty object, and the report still goes.
  StatusFixture g;
  std::filesystem::remove(g.config.health_dir);
  fixtures::write_file(g.dir / "health", "not a directory");
  g.config.health_dir = g.dir / "health";
  g.master.answers = {node("n1")};
  g.master.during_call = [&] { g.stop.set(); };
  LogCapture second;
  g.run();
  EXPECT_EQ(second.messages(),
            (std::vector<std::string>{
                "Entering status report loop", "Failed to read health directory",
                "No health files in the health directory", "Status report succeeded",
                "Stop signal received; exiting status loop"}));
  EXPECT_EQ(fixtures::text_field(second.records[2], "health_dir"), g.config.health_dir);
  EXPECT_EQ(write_json(*member(g.master.bodies[0], "health")), "{}");
}

// A reply that carries another id is stored as specified, with one WARNING naming both ids,
// until the id changes again; the reports keep the node's id.
TEST(StatusLoop, AnotherIdInTheReplyIsStoredAndSaidOnce) {
  StatusFixture f;
  f.config.report_interval_seconds = 1;
  f.master.answers = {node("n-other"), node("n-other"), node("n1"), node("n-third")};
  f.stop_after_sleeps(4);
  LogCapture capture("tovik.agent");
  f.run();
  EXPECT_EQ(f.master.status_ids, (std::vector<JsonValue>{"n1", "n1", "n1", "n1"}));
  EXPECT_EQ(*member(parse_json(f.stored()), "id"), JsonValue("n-third"));
  std::vector<std::string> other;
  for (const LogRecord& r : capture.records) {
    if (r.message != "Master reply carries another node id; stored as it is") continue;
    EXPECT_EQ(r.level, Level::WARNING);
    EXPECT_EQ(fixtures::text_field(r, "node_id"), "n1");
    other.push_back(fixtures::text_field(r, "reply_id"));
  }
  EXPECT_EQ(other, (std::vector<std::string>{"n-other", "n-third"}));
}

// A master that answers every report with {} is one cause: one WARNING, not one a cycle, until a
// reply changes (another text, or a node object in between).
TEST(StatusLoop, AnIdlessReplyIsWarnedOnceUntilTheRepliesChange) {
  StatusFixture f;
  f.config.report_interval_seconds = 1;
  const auto empty = [] { return JsonValue(JsonObject{}); };
  const auto other = [] { return JsonValue(JsonObject{{"status", "maintenance"}}); };
  f.master.answers = {empty, empty, empty, other, other, node("n1"), empty};
  f.stop_after_sleeps(7);
  LogCapture capture("tovik.agent");
  f.run();
  ASSERT_EQ(f.master.bodies.size(), 7u);
  std::size_t warnings = 0;
  for (const LogRecord& r : capture.records) {
    if (r.message == "Master reply carries no node id; node.json left unchanged") {
      warnings += r.level == Level::WARNING;
    }
  }
  EXPECT_EQ(warnings, 3u);  // the first {}, the first "maintenance", the {} after the node
}

TEST(StatusLoop, StopBeforeTheFirstCycleSendsNothing) {
  StatusFixture f;
  f.stop.set();
  LogCapture capture("tovik.agent");  // the lifecycle's own lines
  f.run();
  EXPECT_TRUE(f.master.bodies.empty());
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Entering status report loop",
                                      "Stop signal received; exiting status loop"}));
}

TEST(StatusLoop, StopDuringACallLetsTheCycleFinish) {
  StatusFixture f;
  f.master.answers = {node("other-id")};
  f.master.during_call = [&] { f.stop.set(); };
  LogCapture capture("tovik.agent");  // the lifecycle's own lines
  f.run();
  EXPECT_EQ(f.master.bodies.size(), 1u);
  EXPECT_TRUE(f.sleeps.empty());
  EXPECT_NE(capture.find("Status report succeeded"), nullptr);
  EXPECT_EQ(f.stored(), "{\"id\":\"other-id\",\"name\":\"prod-a-b-0\"}");  // stored, id unchanged
}

TEST(StatusLoop, FailedStateWriteIsAnUnexpectedError) {
  StatusFixture f;
  fixtures::write_file(f.dir / "state", "blocks the state directory");
  f.master.answers = {node("n1")};
  f.master.during_call = [&] { f.stop.set(); };
  LogCapture capture("tovik.agent");  // the lifecycle's own lines
  f.run();
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Entering status report loop", "Status report succeeded",
                                      "Unexpected error during status report",
                                      "Stop signal received; exiting status loop"}));
}

TEST(StartSplay, WaitsTheDrawnSecondsOneAtATime) {
  Fixture f;
  std::vector<std::int64_t> asked;
  const LoopEnvironment env = f.env([&](std::int64_t n) {
    asked.push_back(n);
    return std::int64_t{4};
  });
  LogCapture capture;
  detail::wait_start_splay(f.config, f.stop, env);  // unset: no draw, no wait
  EXPECT_TRUE(asked.empty() && f.sleeps.empty() && capture.records.empty());

  f.config.fleet.start_splay_seconds = 6;
  detail::wait_start_splay(f.config, f.stop, env);
  EXPECT_EQ(asked, std::vector<std::int64_t>{6});
  EXPECT_EQ(f.sleeps, (std::vector<std::int64_t>{1, 1, 1, 1}));
  ASSERT_EQ(capture.messages(), std::vector<std::string>{"Waiting before first registration"});
  EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(capture.records[0], "seconds")), 4);

  f.sleeps.clear();
  f.on_sleep = [&] {
    if (f.sleeps.size() == 2) f.stop.set();
  };
  detail::wait_start_splay(f.config, f.stop, env);
  EXPECT_EQ(f.sleeps.size(), 2u);  // the stop flag is looked at every second
}

TEST(Jitter, AddsAFreshDrawToEveryBackOffAndInterval) {
  Fixture f;
  f.config.fleet.jitter_seconds = 3;
  FakeMaster master;
  master.answers = {transport_error(), transport_error(), transport_error(), node("n1")};
  LogCapture capture;
  ASSERT_TRUE(f.register_with(master, std::nullopt));  // the real draws
  ASSERT_EQ(f.sleeps.size(), 3u);
  const std::int64_t base[] = {5, 10, 20};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(f.sleeps[i], base[i]);
    EXPECT_LE(f.sleeps[i], base[i] + 3);
  }

  // Intervals of 2 to 5 one-second steps, counted between the reports.
  StatusFixture g;
  g.config.report_interval_seconds = 2;
  g.config.fleet.jitter_seconds = 3;
  std::vector<std::size_t> sleeps_at_call;
  for (int i = 0; i < 30; ++i) g.master.answers.push_back(node("n1"));
  g.master.during_call = [&] {
    sleeps_at_call.push_back(g.sleeps.size());
    if (sleeps_at_call.size() == 30) g.stop.set();
  };
  detail::status_loop(g.master, g.config, JsonValue("n1"), g.stop, g.env());
  std::set<std::size_t> intervals;
  for (std::size_t i = 1; i < sleeps_at_call.size(); ++i) {
    const std::size_t interval = sleeps_at_call[i] - sleeps_at_call[i - 1];
    EXPECT_GE(interval, 2u);
    EXPECT_LE(interval, 5u);
    intervals.insert(interval);
  }
  EXPECT_GT(intervals.size(), 1u);  // drawn afresh for every wait
}

// The jitter comes on top of the capped back-off, and the draws reach both ends of their range.
TEST(Jitter, GoesOnTopOfTheCappedBackOffAndDrawsReachTheirBound) {
  Fixture f;
  f.config.fleet.jitter_seconds = 10;
  FakeMaster master;
  for (int i = 0; i < 6; ++i) master.answers.push_back(transport_error());
  master.answers.push_back(node("n1"));
  LogCapture capture;
  ASSERT_TRUE(detail::register_with_retry(master, f.config, std::nullopt, f.stop,
                                          f.env([](std::int64_t n) { return n; })));
  EXPECT_EQ(f.sleeps, (std::vector<std::int64_t>{15, 20, 30, 50, 70, 70}));
  std::set<std::int64_t> drawn;
  for (int i = 0; i < 400; ++i) {
    const std::int64_t d = random_draw(2);
    EXPECT_GE(d, 0);
    EXPECT_LE(d, 2);
    drawn.insert(d);
  }
  EXPECT_EQ(drawn, (std::set<std::int64_t>{0, 1, 2}));  // 2 is drawn too: [0, n], not [0, n)
}

TEST(Reregistration, AfterThatManyOfTheMastersOwn404sInARow) {
  struct Case {
    const char* name;
    std::int64_t after;                       // AGENT_REREGISTER_AFTER_NOT_FOUND
    std::vector<FakeMaster::Answer> reports;  // the answers to the reports of node n1
    bool registers_again;
  };
  const Case cases[] = {
      {"two JSON 404s", 2, {api_error(404), api_error(404)}, true},
      {"unset: never", 0, {api_error(404), api_error(404), api_error(404)}, false},
      {"a proxy's HTML 404 never counts",
       2,
       {page_error(404), page_error(404), page_error(404)},
       false},
      {"a successful report resets the count",
       2,
       {api_error(404), node("n1"), api_error(404), node("n1"), api_error(404)},
       false},
      {"any other outcome resets the count",
       2,
       {api_error(404), page_error(404), api_error(404), transport_error(), api_error(404),
        api_error(503), api_error(404)},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StatusFixture f;
    f.config.report_interval_seconds = 1;
    f.config.fleet.reregister_after_not_found = c.after;
    f.master.answers = {node("n1")};
    f.master.answers.insert(f.master.answers.end(), c.reports.begin(), c.reports.end());
    if (c.registers_again) {
      // The held id is presented, the master's 404 clears it, and a new id is obtained.
      f.master.answers.insert(f.master.answers.end(), {api_error(404), node("n2")});
    }
    f.master.answers.push_back(node(c.registers_again ? "n2" : "n1"));
    f.master.during_call = [&] {
      if (f.master.answers.size() == 1) f.stop.set();  // during the last scripted call
    };
    LogCapture capture;
    EXPECT_EQ(detail::register_and_report(f.master, f.config, std::nullopt, f.stop, f.env()),
              EXIT_STOPPED);
    std::vector<std::string> expected(1, "POST");
    expected.insert(expected.end(), c.reports.size(), "PUT");
    if (c.registers_again) expected.insert(expected.end(), {"POST", "POST"});
    expected.push_back("PUT");
    EXPECT_EQ(f.master.methods, expected);
    const LogRecord* warned = capture.find("Master no longer knows node id; registering again");
    ASSERT_EQ(warned != nullptr, c.registers_again);
    if (!c.registers_again) continue;
    EXPECT_EQ(std::get<std::int64_t>(*fixtures::field(*warned, "reports")), 2);
    EXPECT_EQ(fixtures::text_field(*warned, "node_id"), "n1");
    EXPECT_EQ(*member(f.master.bodies[3], "id"), JsonValue("n1"));
    EXPECT_EQ(member(f.master.bodies[4], "id"), nullptr);
    EXPECT_EQ(f.master.status_ids.back(), JsonValue("n2"));
    EXPECT_EQ(f.sleeps, (std::vector<std::int64_t>{1, 5}));  // no interval before it, 5 after
  }
}

// As PID 1 (or a subreaper, which this test makes itself), every step of a wait collects
// the orphans handed to the agent; a reload request is acted on within the wait.
TEST(AgentWaits, ReapOrphansAndActOnAReloadEverySecond) {
  struct ReloadCounter : FakeMaster {
    int reloads = 0;
    void reload_credentials() override { ++reloads; }
  } master;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  run_process({"sh", "-c", "(sleep 0.2 </dev/null >/dev/null 2>&1 &)"}, 5s);
  std::this_thread::sleep_for(500ms);  // the helper has ended: a zombie of ours
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), 0);
  ASSERT_NE(info.si_pid, 0);
  Liveness liveness;
  ReloadSignal reload;
  reload.set();
  detail::agent_sleeper(master, liveness, reload)(1s);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // reaped during the wait
  EXPECT_EQ(master.reloads, 1);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Reports on change, on a clock of the test's: the waits see the scripted changes at their
// times, and each report is noted with the time it went.
struct ChangeFixture : StatusFixture {
  double now = 0;                 // seconds on the loop's monotonic clock
  std::deque<double> changes_at;  // when the health directory changes, in order
  std::vector<double> reports;    // when each report went
  std::function<void()> on_wait;
  std::int64_t most_reports = 4;  // the loop is stopped after this many

  ChangeFixture() {
    config.report_interval_seconds = 60;
    master.during_call = [this] {
      reports.push_back(now);
      if (static_cast<std::int64_t>(reports.size()) >= most_reports) stop.set();
    };
  }
  LoopEnvironment env(Draw draw = [](std::int64_t) { return 0; }) {
    LoopEnvironment e = Fixture::env(std::move(draw));
    e.monotonic = [this] {
      return std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(now)));
    };
    e.wait_for_change = [this](std::chrono::milliseconds most) {
      EXPECT_GT(most.count(), 0);
      EXPECT_LE(most.count(), 1000);
      if (on_wait) on_wait();
      const double end = now + static_cast<double>(most.count()) / 1000;
      if (!changes_at.empty() && changes_at.front() <= end) {
        now = std::max(now, changes_at.front());
        changes_at.pop_front();
        return true;
      }
      now = end;
      return false;
    };
    return e;
  }
  void run_with(
      std::vector<FakeMaster::Answer> answers, Draw draw = [](std::int64_t) { return 0; }) {
    for (auto& a : answers) master.answers.push_back(std::move(a));
    while (master.answers.size() < static_cast<std::size_t>(most_reports)) {
      master.answers.push_back(node("n1"));
    }
    detail::status_loop(master, config, JsonValue("n1"), stop, env(std::move(draw)));
  }
};

std::vector<double> rounded(const std::vector<double>& times) {
  std::vector<double> out;
  for (double t : times) out.push_back(std::round(t * 100) / 100);  // to 10 ms
  return out;
}

TEST(ReportOnChange, ChangesComeEarlyBySettleGapAndJitter) {
  struct Case {
    const char* what;
    std::deque<double> changes;
    std::int64_t gap, jitter;
    std::vector<double> reports;
  };
  std::deque<double> flood;  // every 50 ms from 10 s to 15 s
  for (int i = 0; i < 100; ++i) flood.push_back(10 + 0.05 * i);
  const Case cases[] = {
      {"no change: the interval", {}, 1, 0, {0, 60, 120, 180}},
      {"a burst is one report, 100 ms after its last change",
       {10, 10.05, 10.09},
       1,
       0,
       {0, 10.19, 70.19, 130.19}},
      {"a checker that never pauses: 1 s after the first change",
       flood,
       1,
       0,
       {0, 11, 12.05, 13.1}},
      {"the gap from the end of the previous report", {0.5, 20, 20.2}, 5, 0, {0, 5, 20.1, 25.1}},
      {"the jitter on top, drawn in milliseconds", {10}, 1, 2, {0, 12.1, 74.1, 136.1}},
  };
  for (const Case& c : cases) {
    ChangeFixture f;
    f.changes_at = c.changes;
    f.config.fleet.report_min_gap_seconds = c.gap;
    f.config.fleet.jitter_seconds = c.jitter;
    std::vector<std::int64_t> draws;
    f.run_with({}, [&](std::int64_t n) {
      draws.push_back(n);
      return n;
    });
    EXPECT_EQ(rounded(f.reports), c.reports) << c.what;
    EXPECT_TRUE(f.sleeps.empty()) << c.what;  // every wait watched the directory
    if (c.jitter > 0) {  // the interval's jitter in seconds, the change's in milliseconds
      EXPECT_NE(std::find(draws.begin(), draws.end(), c.jitter * 1000), draws.end()) << c.what;
    }
  }
}

// The delay of a burst is drawn once: changes within it neither draw nor move it again.
TEST(ReportOnChange, ABurstDrawsItsDelayOnce) {
  ChangeFixture f;
  f.changes_at = {10, 10.05, 10.1, 10.15};
  f.config.fleet.jitter_seconds = 2;
  f.most_reports = 2;
  std::int64_t millisecond_draws = 0;
  f.run_with({}, [&](std::int64_t n) {
    if (n == 2000) ++millisecond_draws;
    return n == 2000 ? 300 : 0;
  });
  EXPECT_EQ(rounded(f.reports), (std::vector<double>{0, 10.55}));  // settled at 10.25, + 0.3
  EXPECT_EQ(millisecond_draws, 1);
}

TEST(ReportOnChange, OnlyTheIntervalEndsTheWaitAfterAFailureOrARetryAfter) {
  ChangeFixture f;  // a change after a failed report waits for the interval; after a success not
  f.changes_at = {1, 62};
  f.most_reports = 3;
  f.run_with({transport_error(), node("n1"), node("n1")});
  EXPECT_EQ(rounded(f.reports), (std::vector<double>{0, 60, 62.1}));

  ChangeFixture g;  // a Retry-After holds whatever changes
  g.config.network.retry_after_max_seconds = 300;
  g.changes_at = {1};
  g.most_reports = 2;
  g.run_with({busy(90), node("n1")}, [](std::int64_t) { return 0; });
  ASSERT_EQ(g.reports.size(), 2u);
  EXPECT_GE(g.reports[1], 90);
}

TEST(ReportOnChange, AStopDuringTheSettleTimeEndsTheLoopWithoutTheReport) {
  ChangeFixture f;
  f.changes_at = {10};
  f.on_wait = [&] {
    if (f.now >= 10) f.stop.set();  // the wait after the change
  };
  f.run_with({});
  EXPECT_EQ(f.reports, (std::vector<double>{0}));
  EXPECT_LT(f.now, 10.2);
}

}  // namespace
}  // namespace tovik::agent
