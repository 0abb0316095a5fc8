// A small stand-in for the master, for the README demo and the process-level tests.
// Usage: tovik-demo-master PORT   (0 picks a free port). Listens on 127.0.0.1 only, prints
// "listening on 127.0.0.1:PORT" and then one line per request on standard output.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "app/client.hpp"
#include "app/json.hpp"

using tovik::agent::JsonObject;
using tovik::agent::JsonValue;

namespace {

// State shared by the request handlers, which httplib runs on several threads: hold the mutex for
// any access to the other two members. It lives in memory only, so a restart forgets the nodes and
// numbers from node-1 again.
struct Master {
  std::mutex mutex;
  std::map<std::string, JsonValue> nodes;  // by the id's text form
  int next_id = 1;
};

void reply(httplib::Response& res, int status, const JsonValue& body) {
  res.status = status;
  res.set_content(tovik::agent::write_json(body, tovik::agent::NonFinite::as_null),
                  "application/json");
}

void report(const httplib::Request& req, int status, const std::string& note) {
  std::printf("%s %s -> %d %s\n", req.method.c_str(), req.path.c_str(), status, note.c_str());
  // Output to a pipe is buffered in blocks; without the flush, a process waiting for this line
  // would not see it in time.
  std::fflush(stdout);
}

JsonValue error_body(const std::string& text) { return JsonObject{{"error", text}}; }

// The request's JSON body, or nothing after answering 400.
std::optional<JsonValue> parse_body(const httplib::Request& req, httplib::Response& res) {
  try {
    return tovik::agent::parse_json(req.body);
  } catch (const std::exception& e) {
    reply(res, 400, error_body(e.what()));
    report(req, 400, "bad JSON");
    return std::nullopt;
  }
}

// Without an id the node gets a new one; with an id it must already be known (else 404) under the
// same name (else 500). Either way the stored node is rebuilt from this request, so members the
// new registration leaves out disappear; only last_report is carried over.
void handle_register(Master& master, const httplib::Request& req, httplib::Response& res) {
  const std::optional<JsonValue> parsed = parse_body(req, res);
  if (!parsed) return;
  const JsonValue& body = *parsed;
  if (!body.is_object() || !body.as_object().contains("name")) {
    reply(res, 400, error_body("registration needs an object with a name"));
    return report(req, 400, "bad body");
  }
  const JsonObject& reg = body.as_object();
  // Held to the end, so that looking up the id, taking the next number and storing the node are
  // one step for concurrent registrations.
  std::lock_guard lock(master.mutex);
  std::string id;
  if (const JsonValue* given = reg.find("id")) {
    id = tovik::agent::detail::node_id_text(*given);
    auto it = master.nodes.find(id);
    if (it == master.nodes.end()) {
      reply(res, 404, error_body("node not found"));
      return report(req, 404, "unknown id " + id);
    }
    // Both lookups find a name: the request was checked above, and a node is stored only after
    // that check.
    if (!(*it->second.as_object().find("name") == *reg.find("name"))) {
      reply(res, 500, error_body("id/name mismatch"));
      return report(req, 500, "name mismatch for " + id);
    }
  } else {
    id = "node-" + std::to_string(master.next_id++);
  }
  JsonObject node;
  node.set("id", id);
  for (const auto& [name, value] : reg) {
    // The id set above stays: always text, even when the request sent a number.
    if (name != "id") node.set(name, value);
  }
  auto existing = master.nodes.find(id);
  // Read before the assignment below replaces the old node. A first registration stores null, so
  // every stored node has this member and the dereference holds.
  node.set("last_report", existing == master.nodes.end()
                              ? JsonValue()
                              : *existing->second.as_object().find("last_report"));
  master.nodes[id] = node;
  reply(res, 200, node);
  report(req, 200, "registered " + id);
}

// Any valid JSON is accepted as a report and replaces the previous one whole; the answer is the
// full node, report included. An id that was never registered gets 404 and stores nothing.
void handle_status(Master& master, const httplib::Request& req, httplib::Response& res) {
  const std::string id = req.matches[1];
  const std::optional<JsonValue> parsed = parse_body(req, res);
  if (!parsed) return;
  const JsonValue& body = *parsed;
  std::lock_guard lock(master.mutex);
  auto it = master.nodes.find(id);
  if (it == master.nodes.end()) {
    reply(res, 404, error_body("node not found"));
    return report(req, 404, "unknown id " + id);
  }
  it->second.as_object().set("last_report", body);
  reply(res, 200, it->second);
  std::string keys;
  if (body.is_object()) {
    if (const JsonValue* health = body.as_object().find("health"); health && health->is_object()) {
      // A health object with members a and b is logged as health=[a,b]; a missing or non-object
      // health gives health=[].
      for (const auto& member : health->as_object())
        keys += (keys.empty() ? "" : ",") + member.first;
    }
  }
  report(req, 200, "status of " + id + " health=[" + keys + "]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  Master master;
  httplib::Server server;
  server.Post("/api/v1/master/nodes", [&](const httplib::Request& req, httplib::Response& res) {
    handle_register(master, req, res);
  });
  // The group matches one path segment, which handle_status takes as the node id.
  server.Put(R"(/api/v1/master/nodes/([^/]+)/status)",
             [&](const httplib::Request& req, httplib::Response& res) {
               handle_status(master, req, res);
             });
  const int wanted = std::atoi(argv[1]);
  // Both ways of binding end in one value: the port in use, or a number that is not positive when
  // binding failed.
  const int port = wanted == 0 ? server.bind_to_any_port("127.0.0.1")
                               : (server.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
  if (port <= 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  // Printed after binding and before the call that blocks serving requests, so a caller that
  // passed 0 can read the chosen port from this line.
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
