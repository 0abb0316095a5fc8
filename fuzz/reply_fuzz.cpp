// A master's reply parsed from bytes, as the client classifies it: a status (two bytes), the
// Retry-After libcurl read (eight), the setting that caps it (eight), then the Content-Type and
// the body cut at \x01. A reply below 300 is taken exactly when its body is JSON, with the id
// the tree finds; any other is a MasterAPIError with the Retry-After of an overloaded master
// alone; and every wait the lifecycle draws from it stays within the settings' bounds.
#include <cstring>
#include <limits>

#include "app/client.hpp"
#include "app/config.hpp"
#include "app/lifecycle.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

namespace {

std::int64_t take_integer(const std::uint8_t*& data, std::size_t& size) {
  std::int64_t value = 0;
  const std::size_t n = std::min(size, sizeof value);
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

// a + b for a and b not negative, at most the largest wait there is.
std::int64_t sum(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t MOST = std::numeric_limits<std::int64_t>::max();
  return b > MOST - a ? MOST : a + b;
}

void check_waits(std::int64_t asked, std::int64_t cap, std::int64_t jitter) {
  AgentConfig config;
  config.network.retry_after_max_seconds = cap;
  const Draw most = [](std::int64_t n) { return n; };
  for (const std::int64_t specified : {std::int64_t{5}, std::int64_t{60}, jitter}) {
    const detail::Wait w = detail::wait_after(specified, asked, jitter, config, most);
    const std::int64_t granted = cap > 0 && asked > 0 ? std::min(asked, cap) : 0;
    std::int64_t longest = sum(std::max(specified, granted), jitter);
    if (granted > specified) longest = sum(longest, std::max<std::int64_t>(1, granted / 5));
    fuzz::check(w.seconds >= specified, "a wait is never shorter than the specified one");
    fuzz::check(w.seconds <= longest, "a wait is never longer than the settings allow");
    fuzz::check(w.retry_after == (granted > 0), "a Retry-After has a say only when honoured");
  }
}

}  // namespace

TOVIK_FUZZ_TARGET(reply) {
  const long status = static_cast<long>(take_integer(data, size) & 0xFFFF) % 600;
  std::int64_t asked = take_integer(data, size);
  asked = asked < 0 ? 0 : asked;  // libcurl gives none below 0
  std::int64_t cap = take_integer(data, size);
  cap = cap < 0 ? -(cap + 1) : cap;  // a setting is never negative
  const auto pieces = fuzz::pieces_of(fuzz::text_of(data, size));
  HttpResponse response{status, std::string(pieces[0]),
                        pieces.size() > 1 ? std::string(pieces[1]) : std::string(), asked};
  std::optional<JsonValue> tree;
  bool costly = false;
  try {
    tree = parse_json(response.body);
  } catch (const JsonBudgetExceeded&) {
    costly = true;
  } catch (const JsonParseError&) {
  }
  try {
    const NodeReply reply = detail::parse_node_reply(response, "Registration failed");
    fuzz::check(status < 300, "only a reply below 300 is taken");
    fuzz::check(tree || costly, "only JSON is taken");
    if (tree) {
      fuzz::check(reply.text == write_json(*tree), "the reply's text is the tree's compact form");
      const JsonValue* id = tree->is_object() ? tree->as_object().find("id") : nullptr;
      fuzz::check(id ? reply.id && *reply.id == *id : !reply.id, "the reply's id is the tree's");
    }
  } catch (const MasterAPIError& e) {
    fuzz::check(status >= 300 || (!tree && !costly), "JSON below 300 is taken");
    fuzz::check(e.status_code() == status, "the failure has the reply's status");
    const bool busy = status == 429 || status == 503;
    fuzz::check(e.retry_after_seconds() == (busy ? asked : 0),
                "only an overloaded master's Retry-After is kept");
    check_waits(e.retry_after_seconds(), cap, cap / 3);
  }
  return 0;
}
