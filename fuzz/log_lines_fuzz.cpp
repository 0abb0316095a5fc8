// Log records with what comes from outside (pieces cut at \x01: a field's value, a failure's
// text, a list's item; names, loggers and messages are the program's own): in every layout,
// journal or not, a record is one line (a failure-detail record two in the text layout), with
// no control character but its end; the JSON layout's line is JSON.
#include <algorithm>

#include "app/json.hpp"
#include "app/log.hpp"
#include "fuzz_target.hpp"

using namespace tovik::agent;

TOVIK_FUZZ_TARGET(log_lines) {
  const auto pieces = fuzz::pieces_of(fuzz::text_of(data, size));
  const auto piece = [&](std::size_t i) {
    return i < pieces.size() ? std::string(pieces[i]) : std::string();
  };
  // "msg" is one of the layouts' own keys: written as field.msg.
  LogRecord record{std::chrono::system_clock::time_point(std::chrono::seconds(1767225600)),
                   Level::WARNING,
                   "tovik.agent.client",
                   "Response contained invalid JSON",
                   {{"content_type", piece(0)},
                    {"msg", piece(0)},
                    {"health_keys", std::vector<std::string>{piece(2), piece(0)}}},
                   std::nullopt};
  for (const bool failure : {false, true}) {
    if (failure) record.failure = LogFailure{"tovik::agent::MasterAPIError", piece(1)};
    for (const LogFormat format : {LogFormat::text, LogFormat::logfmt, LogFormat::json}) {
      for (const bool journal : {false, true}) {
        const std::string line = format_record(record, format, journal, true);
        const auto lines = std::count(line.begin(), line.end(), '\n');
        fuzz::check(line.ends_with('\n'), "a record ends its line");
        fuzz::check(lines == (failure && format == LogFormat::text ? 2 : 1),
                    "a record is one line (a failure's detail in the text layout two)");
        for (const char ch : line) {
          const auto c = static_cast<unsigned char>(ch);
          fuzz::check(c == '\n' || (c >= 0x20 && c != 0x7F), "no control character in a line");
        }
        if (format == LogFormat::json) {
          const std::string body = line.substr(journal ? line.find('>') + 1 : 0);
          try {
            (void)parse_json(std::string_view(body).substr(0, body.size() - 1));
          } catch (const JsonParseError& e) {
            fuzz::check(false, std::string("a JSON line is JSON: ") + e.what());
          }
        }
      }
    }
  }
  return 0;
}
