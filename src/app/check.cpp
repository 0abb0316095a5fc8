#include "app/check.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>

#include "app/ascii.hpp"
#include "app/certificate.hpp"
#include "app/client.hpp"
#include "app/collector.hpp"
#include "app/config.hpp"
#include "app/deadline.hpp"
#include "app/environment.hpp"
#include "app/file.hpp"
#include "app/health_reader.hpp"
#include "app/health_watch.hpp"
#include "app/lifecycle.hpp"
#include "app/log.hpp"
#include "app/machine_id.hpp"
#include "app/settings.hpp"
#include "app/state.hpp"
#include "app/utf8.hpp"
#include "app/version.hpp"

namespace tovik::agent {

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char escape[16];
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t n = utf8::sequence_at(text, i, false, &c);
    if (n == 0) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += escape;
      ++i;
      continue;
    }
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(c));
      out += escape;
    } else if ((c >= 0x80 && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
               (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029) {
      std::snprintf(escape, sizeof escape, "\\u{%04x}", static_cast<unsigned>(c));
      out += escape;
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace {

// The user the package's unit runs the agent as.
constexpr const char* SERVICE_USER = "tovik-agent";

constexpr const char* USAGE =
    "usage: tovik-agent-check [--body] [--connect] [--json] [--env-file PATH] [--user NAME] "
    "[--version] [--help]\n"
    "Shows what tovik-agent would do on this node now, from the same environment and files,\n"
    "without registering, writing or locking anything.\n"
    "  (no option)  the settings, the per-host paths, node.json, the host lock, the metadata\n"
    "               and every health file with its verdict\n"
    "  --body       only the status body the next cycle would send, byte for byte\n"
    "  --connect    also resolve and connect to the master, show its TLS certificate and\n"
    "               the verification result, and send one HEAD of the base URL with the\n"
    "               agent's credentials (token, client certificate); nothing changes there;\n"
    "               every master endpoint, and which the agent would use\n"
    "  --json       the report as one JSON document\n"
    "  --user NAME  judge the health files for the agent running as NAME (default: the\n"
    "               service's user tovik-agent when there is one, else the caller)\n"
    "  --env-file PATH  read settings from PATH as the service's EnvironmentFile= does (the\n"
    "               environment's own values win); without it, the service's file\n"
    "               " TOVIK_SERVICE_ENV_FILE
    " is read when MASTER_ENDPOINT is not set\n"
    "  --version    the version and the commit of the build\n"
    "Exit status: 0 all well; 1 the agent would not start (a bad setting, a key that is not\n"
    "the certificate's, a process that is not an agent holding the host lock, an unreadable\n"
    "node.json; an agent running is no failure); 2 it\n"
    "would start with warnings (a skipped health file, an unknown setting, a node.json it\n"
    "cannot use, a client certificate near its end, a token file others can read); 3 it would\n"
    "start but could not work with the master (a client certificate expired or not yet valid;\n"
    "with --connect: no HTTP answer, a failed TLS verification, a 401 or 403); 64 an unknown\n"
    "option, or --body with --json or --connect. --body exits 0 once it has built the body.\n";

struct Options {
  bool body = false, connect = false, json = false, help = false, version = false;
  std::optional<std::string> env_file;
  std::optional<std::string> user;  // --user NAME
  std::string unknown;
};

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--env-file" && i + 1 < args.size()) {
      o.env_file = args[++i];
    } else if (a.starts_with("--env-file=")) {
      o.env_file = a.substr(11);
    } else if (a == "--user" && i + 1 < args.size()) {
      o.user = args[++i];
    } else if (a.starts_with("--user=")) {
      o.user = a.substr(7);
    } else if (a == "--body") {
      o.body = true;
    } else if (a == "--connect") {
      o.connect = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--help" || a == "-h") {
      o.help = true;
    } else if (o.unknown.empty()) {
      o.unknown = a;
    }
  }
  return o;
}

// The report as it is built: the JSON document, and its text lines beside it. Each line goes
// out printable: whatever came from outside stays on its one line.
class Report {
 public:
  void line(const std::string& text) { lines_ += printable(text) + "\n"; }
  JsonObject& json() { return json_; }
  void print(std::ostream& out, bool as_json) const {
    if (as_json) {
      out << write_json(json_, NonFinite::as_null) << "\n";
    } else {
      out << lines_;
    }
  }

 private:
  std::string lines_;
  JsonObject json_;
};

// The worst finding so far: a refusal to start outranks not working with the master, which
// outranks a warning.
class Verdict {
 public:
  void warn() { raise(CHECK_WARNINGS); }
  void cannot_work() { raise(CHECK_CANNOT_WORK); }
  void refuse() { raise(CHECK_REFUSED); }
  int status() const { return status_; }

 private:
  static int rank(int status) {
    switch (status) {
      case CHECK_WARNINGS:
        return 1;
      case CHECK_CANNOT_WORK:
        return 2;
      case CHECK_REFUSED:
        return 3;
      default:
        return 0;
    }
  }
  void raise(int status) {
    if (rank(status) > rank(status_)) status_ = status;
  }
  int status_ = CHECK_CLEAN;
};

JsonValue or_null(const std::string& text) { return text.empty() ? JsonValue() : JsonValue(text); }

std::string shown(const std::string& text) { return text.empty() ? "(unset)" : text; }

// The settings as the agent loaded them; the endpoint's password masked, never a secret's content.
void report_settings(const AgentConfig& c, Report& r) {
  JsonObject json;
  r.line("settings:");
  for (const auto& [name, value] : setting_values(c)) {
    std::string text;
    JsonValue as_json;  // of the setting's own type: a number stays a number
    if (const auto* s = std::get_if<std::string>(&value)) {
      text = redact_url_passwords(*s);  // the endpoints'
      as_json = or_null(text);
    }
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      text = std::to_string(*n);
      as_json = JsonValue(*n);
    }
    json.set(std::string(name), std::move(as_json));
    r.line("  " + std::string(name) + ": " + shown(text));
  }
  json.set("version", c.version);
  r.line("  version: " + c.version);
  r.json().set("settings", std::move(json));
  r.line("paths:");
  r.line("  state_dir: " + c.state_dir);
  r.line("  node_file: " + c.node_file);
  r.line("  health_dir: " + c.health_dir);
  r.json().set("paths", JsonObject{{"state_dir", c.state_dir},
                                   {"node_file", c.node_file},
                                   {"health_dir", c.health_dir}});
}

// What the agent would warn about at start beyond the settings it does not know: each one a
// line and exit 2, as the agent's WARNING would be.
void report_start_warnings(const AgentConfig& c, Report& r, Verdict& verdict) {
  std::vector<std::string> warnings;
  if (const auto level = real_env("AGENT_LOG_LEVEL"); level && !detail::parse_level(*level)) {
    warnings.push_back("AGENT_LOG_LEVEL is not a known level; using INFO");
  }
  if (const auto format = real_env("AGENT_LOG_FORMAT"); format && !detail::parse_format(*format)) {
    warnings.push_back("AGENT_LOG_FORMAT is not text, logfmt or json; using text");
  }
  if (detail::scheme_taken_as_host(c.master_endpoint)) {
    warnings.push_back("MASTER_ENDPOINT scheme is not lower case; taken as part of the host name " +
                       redact_url_passwords(c.master_endpoint) + ", which can never work");
  }
  for (const std::string& endpoint : master_endpoints(c)) {
    if (c.transport.has(Credentials::token) && endpoint.starts_with("http://")) {
      warnings.push_back("Bearer token is sent over plain HTTP to " +
                         redact_url_passwords(endpoint) + "; it travels in the clear");
    }
  }
  if (!c.network.machine_id_file.empty() &&
      ::access(c.network.machine_id_file.c_str(), R_OK) != 0) {
    warnings.push_back("Machine id file cannot be read; state not checked: " +
                       c.network.machine_id_file + ": " + std::strerror(errno));
  }
  if (const std::string& file = c.observe.metrics_file; !file.empty()) {
    const std::string dir = file.substr(0, file.find_last_of('/') + 1);
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      warnings.push_back("Metrics file cannot be written: its directory " +
                         (dir.empty() ? std::string("(none)") : dir) + " does not exist");
    }
  }
  JsonArray json;
  if (!warnings.empty()) r.line("start-up warnings (the agent logs them and runs on):");
  for (std::string& w : warnings) {
    r.line("  " + w);
    json.push_back(std::move(w));
    verdict.warn();
  }
  r.json().set("start_warnings", std::move(json));
}

// The settings of an environment file, as the service gets them: the one asked for, or the
// service's own when the environment names no master (the check run by hand on a packaged
// node). False, with the reason, when an asked-for file cannot be read.
bool read_env_file(const Options& options, Report& r) {
  std::string path;
  if (options.env_file) {
    path = *options.env_file;
  } else if (!real_env("MASTER_ENDPOINT") && ::access(TOVIK_SERVICE_ENV_FILE, F_OK) == 0) {
    path = TOVIK_SERVICE_ENV_FILE;
  } else {
    r.json().set("env_file", JsonValue());
    return true;
  }
  try {
    const auto assignments = read_environment_file(path);
    apply_environment(assignments);
    r.line("environment file: " + path + " (" + std::to_string(assignments.size()) + " settings" +
           (options.env_file ? "" : "; read because MASTER_ENDPOINT is not set") + ")");
    r.json().set("env_file", path);
    return true;
  } catch (const std::system_error& e) {
    r.line("environment file: cannot be read: " + std::string(e.what()));
    r.json().set("env_file", JsonObject{{"path", path}, {"error", std::string(e.what())}});
    return false;
  }
}

// Names in the environment that look like settings but are none; true when there are none.
void report_unknown_settings(Report& r, Verdict& verdict) {
  JsonArray json;
  const std::vector<UnknownSetting> unknown = unknown_settings(real_env_names());
  if (!unknown.empty()) r.line("unknown settings (the agent warns and ignores them):");
  for (const UnknownSetting& u : unknown) {
    r.line("  " + u.name + (u.did_you_mean ? " (did you mean " + *u.did_you_mean + "?)" : ""));
    json.push_back(
        JsonObject{{"name", u.name},
                   {"did_you_mean", u.did_you_mean ? JsonValue(*u.did_you_mean) : JsonValue()}});
  }
  r.json().set("unknown_settings", std::move(json));
  if (!unknown.empty()) verdict.warn();
}

// node.json as the agent would find it: one it cannot read refuses the start, one it cannot use
// is a warning (the node would get a new identity).
void report_node_state(const AgentConfig& c, Report& r, Verdict& verdict) {
  JsonObject json{{"path", c.node_file}};
  struct stat st {};
  if (::stat(c.node_file.c_str(), &st) != 0) {
    json.set("exists", false);
    r.line("node.json: none (the agent registers as a new node)");
    r.json().set("node_json", std::move(json));
    return;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  json.set("exists", true);
  json.set("mode", std::string(mode));
  json.set("bytes", static_cast<std::int64_t>(st.st_size));
  std::string text =
      std::string("node.json: mode ") + mode + ", " + std::to_string(st.st_size) + " bytes";
  try {
    std::optional<JsonValue> id;
    if (auto state = load_node_state(c.node_file)) id = detail::held_id_of(*state);
    bool used = id.has_value();
    if (used && !c.network.machine_id_file.empty()) {
      const MachineIdentity machine(c.network.machine_id_file,
                                    c.state_dir + "/" + KEPT_MACHINE_ID_FILE);
      used = !machine.state_from_another_machine();
    }
    json.set("id", id ? *id : JsonValue());
    json.set("used", used);
    text += id ? ", id " + write_json(*id) : ", no id";
    text +=
        used ? ", would be used" : ", would not be used: the agent would register as a new node";
    if (!used) verdict.warn();
  } catch (const std::system_error& e) {
    json.set("error", std::string(e.what()));
    text += ", cannot be read: " + std::string(e.what()) + " (the agent would exit with 2)";
    verdict.refuse();
  }
  r.line(text);
  r.json().set("node_json", std::move(json));
}

// Whether `pid` runs the agent (and not whatever else could hold a lock).
bool runs_the_agent(std::int64_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "tovik-agent";
}

// Who holds the host lock, found in /proc/locks by the lock file's device and inode, without
// taking it; a holder is named only when it is an agent.
void report_host_lock(const AgentConfig& c, Report& r, Verdict& verdict) {
  struct stat st {};
  std::optional<std::int64_t> holder;
  const std::string lock_file = c.state_dir + "/" + std::string(HOST_LOCK_FILE);
  if (::lstat(lock_file.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    std::ifstream locks("/proc/locks");
    char wanted[64];
    std::snprintf(wanted, sizeof wanted, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    for (std::string line; std::getline(locks, line);) {
      std::istringstream fields(line);
      std::string number, kind, advisory, access, pid, where;
      fields >> number >> kind;
      if (kind == "->") continue;  // a waiter, not the holder
      fields >> advisory >> access >> pid >> where;
      if (kind == "FLOCK" && where == wanted) holder = std::strtoll(pid.c_str(), nullptr, 10);
    }
  }
  if (holder && runs_the_agent(*holder)) {
    // The usual case on a live node (kubectl exec, systemctl's node): the agent checked is
    // the one running; a second one would be refused, but nothing is wrong.
    r.line("host lock: agent running, pid " + std::to_string(*holder));
    r.json().set("host_lock", JsonObject{{"held", true}, {"pid", *holder}, {"agent", true}});
  } else if (holder) {
    r.line("host lock: held by a process that is not an agent (the agent would exit with 1)");
    verdict.refuse();
    r.json().set("host_lock", JsonObject{{"held", true}, {"pid", JsonValue()}, {"agent", false}});
  } else {
    r.line("host lock: free");
    r.json().set("host_lock", JsonObject{{"held", false}});
  }
}

// The user the agent would run as, and what of the health directory it could not read by its
// file modes alone (an agent with CAP_DAC_READ_SEARCH, as the unit runs it, reads them anyway).
struct AgentUser {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool directory_closed = false;  // it could not list the health directory
  std::set<std::string> closed;   // the files it could not read
};

// NAME, or the service's user, or the caller; nothing for an unknown NAME.
std::optional<AgentUser> agent_user(const std::optional<std::string>& named) {
  const passwd* pw = named ? ::getpwnam(named->c_str()) : ::getpwnam(SERVICE_USER);
  if (pw == nullptr && !named) pw = ::getpwuid(::geteuid());
  if (pw == nullptr) return std::nullopt;
  AgentUser u{pw->pw_name, pw->pw_uid, pw->pw_gid, {}, false, {}};
  int count = 64;
  u.groups.resize(static_cast<std::size_t>(count));
  if (::getgrouplist(pw->pw_name, pw->pw_gid, u.groups.data(), &count) < 0) {
    u.groups.resize(static_cast<std::size_t>(count));
    ::getgrouplist(pw->pw_name, pw->pw_gid, u.groups.data(), &count);
  }
  u.groups.resize(static_cast<std::size_t>(std::max(count, 0)));
  return u;
}

// Whether the file modes let `u` do `what` (4 read, 1 search): owner, then group, then others.
bool modes_allow(const struct stat& st, const AgentUser& u, unsigned what) {
  if (u.uid == 0) return true;
  const unsigned mode = st.st_mode;
  if (st.st_uid == u.uid) return ((mode >> 6) & what) == what;
  if (std::find(u.groups.begin(), u.groups.end(), st.st_gid) != u.groups.end()) {
    return ((mode >> 3) & what) == what;
  }
  return (mode & what) == what;
}

// Looks at the directory and its shipped and skipped files' modes on a worker (storage that
// stopped answering holds the worker, never the check); what does not answer is not judged.
void judge_for_user(const AgentConfig& c, const std::vector<HealthFileVerdict>& verdicts,
                    AgentUser& u) {
  struct Judged {
    bool directory_closed = false;
    std::set<std::string> closed;
  };
  auto judged = std::make_shared<Judged>();
  std::vector<std::string> names;
  for (const HealthFileVerdict& v : verdicts) {
    if (v.health_file && v.reason.find("timed out") == std::string::npos) names.push_back(v.file);
  }
  DeadlineCalls calls({.timeout = detail::health_read_timeout(c)});
  const AgentUser user = u;
  const std::string dir = c.health_dir;
  try {
    calls.run([] { return std::string("health file modes"); },
              [judged, names, user, dir] {
                Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                struct stat st {};
                if (!fd || ::fstat(fd.get(), &st) != 0) return;
                judged->directory_closed = !modes_allow(st, user, 4 | 1);
                for (const std::string& name : names) {
                  if (::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISREG(st.st_mode) && !modes_allow(st, user, 4)) {
                    judged->closed.insert(name);
                  }
                }
              });
  } catch (const std::exception&) {
    return;  // no worker: nothing judged
  }
  u.directory_closed = judged->directory_closed;
  u.closed = judged->closed;
}

// Whether every health file (a file without a prefix is none) is shipped.
bool all_shipped(const std::vector<HealthFileVerdict>& verdicts) {
  for (const HealthFileVerdict& v : verdicts) {
    if (!v.shipped && v.health_file) return false;
  }
  return true;
}

// Every health file's verdict and the body's size; a file left out is a warning.
void report_health(const AgentConfig& c, const std::vector<HealthFileVerdict>& verdicts,
                   std::size_t body_bytes, const AgentUser& user, Report& r, Verdict& verdict) {
  JsonArray files;
  const std::string without =
      "user " + user.name + " could not read it without CAP_DAC_READ_SEARCH";
  r.line("agent user: " + user.name + " (uid " + std::to_string(user.uid) + ", gid " +
         std::to_string(user.gid) + ")");
  r.json().set("agent_user", JsonObject{{"name", user.name},
                                        {"uid", static_cast<std::int64_t>(user.uid)},
                                        {"gid", static_cast<std::int64_t>(user.gid)}});
  r.line(user.directory_closed ? "health files (" + user.name +
                                     " could not list the directory without CAP_DAC_READ_SEARCH):"
                               : "health files:");
  for (const HealthFileVerdict& v : verdicts) {
    const bool closed = user.closed.contains(v.file);
    files.push_back(JsonObject{{"file", v.file},
                               {"verdict", v.shipped ? "shipped" : "skipped"},
                               {"reason", v.reason},
                               {"bytes", static_cast<std::int64_t>(v.bytes)},
                               {"readable_by_user", !closed}});
    r.line("  " + v.file + ": " +
           (v.shipped ? "shipped, " + std::to_string(v.bytes) + " bytes" : "skipped: " + v.reason) +
           (closed ? " (" + without + ")" : ""));
  }
  struct stat st {};
  const bool missing = ::stat(c.health_dir.c_str(), &st) != 0 && errno == ENOENT;
  if (missing) {
    r.line("  (none: the health directory does not exist; the agent creates it at start)");
  } else if (verdicts.empty()) {
    r.line("  (none)");
  }
  r.line("status body: " + std::to_string(body_bytes) + " bytes");
  r.json().set("health", JsonObject{{"files", std::move(files)},
                                    {"directory_exists", !missing},
                                    {"listable_by_user", !user.directory_closed},
                                    {"body_bytes", static_cast<std::int64_t>(body_bytes)}});
  if (!all_shipped(verdicts)) verdict.warn();
}

// Whether reports on change are on, and whether the health directory can be watched (the agent
// would warn when they are on and it cannot).
void report_change_watch(const AgentConfig& c, Report& r, Verdict& verdict) {
  const bool on = c.fleet.report_on_change;
  HealthWatch watch(c.health_dir, real_watch_calls(), true);
  const bool missing = watch.missing();
  std::string line = on ? "on" : "off (reports at the interval)";
  if (watch.watching()) {
    line += "; the health directory can be watched";
  } else if (missing) {
    line += "; the health directory does not exist: watched once it does";
  } else {
    line += "; the health directory cannot be watched: " + watch.reason();
    if (on) {
      line += " (the agent would report at the interval)";
      verdict.warn();
    }
  }
  r.line("reports on change: " + line);
  r.json().set(
      "report_on_change",
      JsonObject{{"enabled", on},
                 {"watchable", watch.watching()},
                 {"reason", watch.watching() ? JsonValue(nullptr) : JsonValue(watch.reason())}});
}

// A token file that others can read is used, but said (the agent warns too).
void report_token_file(const AgentConfig& c, Report& r, Verdict& verdict) {
  const std::string& path = c.transport.path(Credentials::token);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & 044) == 0) return;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  r.line(std::string("token file: mode ") + mode + ", can be read by group or others");
  r.json().set("token_file", JsonObject{{"path", path}, {"mode", std::string(mode)}});
  verdict.warn();
}

// Days from `now` to `t`, rounded towards the past; in seconds, which no date can overflow.
std::int64_t days_until(CertificateTime t, CertificateTime now) {
  return std::chrono::floor<std::chrono::days>(t - now).count();
}

// "in 30 days" or "30 days ago".
std::string days_text(std::int64_t days) {
  return days >= 0 ? std::to_string(days) + " days left" : std::to_string(-days) + " days ago";
}

// The client certificate's validity: expired or not yet valid, the master would refuse every
// handshake; near its end, a warning.
void report_client_certificate(const AgentConfig& c, Report& r, Verdict& verdict) {
  const Credentials& t = c.transport;
  if (!t.has(Credentials::cert)) return;
  const CertificateTime now =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  CertificateWatch watch(c.observe.cert_expiry_warn_days);
  const auto not_after = watch.check(t.path(Credentials::cert), t.content(Credentials::cert), now);
  if (!not_after) return;
  const auto not_before = certificate_not_before(t.content(Credentials::cert));
  const std::int64_t days = days_until(*not_after, now);
  std::string state = "valid";
  if (*not_after <= now) {
    state = "EXPIRED";
    r.line("client certificate: EXPIRED " + iso8601_utc(*not_after) + " (" + days_text(days) +
           "; the master would refuse every handshake)");
    verdict.cannot_work();
  } else if (not_before && *not_before > now) {
    state = "not yet valid";
    r.line("client certificate: not valid before " + iso8601_utc(*not_before) +
           " (the master would refuse every handshake until then)");
    verdict.cannot_work();
  } else if (*not_after <= now + std::chrono::days(c.observe.cert_expiry_warn_days)) {
    state = "within the warning period";
    r.line("client certificate: expires " + iso8601_utc(*not_after) + " (" + days_text(days) +
           ", within the warning period)");
    verdict.warn();
  } else {
    r.line("client certificate: expires " + iso8601_utc(*not_after) + " (" + days_text(days) + ")");
  }
  r.json().set("client_certificate", JsonObject{{"path", t.path(Credentials::cert)},
                                                {"not_after", iso8601_utc(*not_after)},
                                                {"days_left", days},
                                                {"state", state},
                                                {"warning", state != "valid"}});
}

// libcurl's "Dec 17 18:02:33 2027 GMT" as a time.
std::optional<CertificateTime> curl_date(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return CertificateTime(std::chrono::seconds(::timegm(&tm)));
}

bool refuses_credentials(long status) { return status == 401 || status == 403; }

// The proxy libcurl takes from the environment for `url`, as "<variable>=<value>", the way
// libcurl reads them: http_proxy (lower case only) for http, https_proxy or HTTPS_PROXY for
// https, then all_proxy or ALL_PROXY; none when no_proxy or NO_PROXY names the host, a domain
// above it, or "*".
std::optional<std::string> proxy_from_environment(const std::string& url) {
  const bool https = url.starts_with("https://");
  std::vector<const char*> names;
  if (https) {
    names = {"https_proxy", "HTTPS_PROXY"};
  } else {
    names = {"http_proxy"};
  }
  names.insert(names.end(), {"all_proxy", "ALL_PROXY"});
  std::optional<std::string> proxy;
  for (const char* name : names) {
    if (const auto v = real_env(name); v && !v->empty()) {
      proxy = std::string(name) + "=" + *v;
      break;
    }
  }
  if (!proxy) return std::nullopt;
  std::string host;
  try {
    host = ascii_lower(parse_endpoint(url).host);
  } catch (const std::exception&) {
    return proxy;
  }
  auto no_proxy = real_env("no_proxy");
  if (!no_proxy) no_proxy = real_env("NO_PROXY");
  const std::string none = no_proxy.value_or("");
  for (std::string_view list = none; !list.empty();) {
    const std::size_t comma = std::min(list.find(','), list.size());
    std::string entry = ascii_lower(std::string(trim_spaces(list.substr(0, comma))));
    list.remove_prefix(std::min(comma + 1, list.size()));
    if (entry == "*") return std::nullopt;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (!entry.empty() && (host == entry || host.ends_with("." + entry))) return std::nullopt;
  }
  return proxy;
}

// One endpoint's HEAD, as lines (each after `indent`) and a JSON object.
JsonObject probe_endpoint(AgentClient& client, std::size_t endpoint, const std::string& indent,
                          Report& r, ConnectionProbe& p) {
  p = client.probe(endpoint);
  const std::optional<std::string> proxy = proxy_from_environment(client.endpoints()[endpoint]);
  JsonObject json{{"address", or_null(p.address)},
                  {"proxy", proxy ? JsonValue(redact_url_passwords(*proxy)) : JsonValue()}};
  // Through a proxy, the address connected to is the proxy's, not the master's.
  r.line(indent + "address: " + (p.address.empty() ? "(not connected)" : p.address) +
         (proxy ? " (the proxy, from " + redact_url_passwords(*proxy) + ")" : ""));
  if (p.tls) {
    if (!p.server_subject.empty()) {
      std::string expires = p.server_expiry;
      JsonValue days;
      if (const auto t = curl_date(p.server_expiry)) {
        const std::int64_t left = days_until(
            *t, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
        expires = iso8601_utc(*t) + " (" + days_text(left) + ")";
        days = left;
      }
      r.line(indent + "server certificate: subject " + p.server_subject + "; issuer " +
             p.server_issuer + "; expires " + expires);
      json.set("server_certificate", JsonObject{{"subject", p.server_subject},
                                                {"issuer", p.server_issuer},
                                                {"expires", expires},
                                                {"days_left", days}});
    }
    if (p.verified) {
      r.line(indent + "verification: ok");
      json.set("verification", "ok");
    } else if (p.verification_failed) {
      r.line(indent + "verification: failed (" + p.error + ")");
      json.set("verification", "failed (" + p.error + ")");
    }
  }
  const std::string url = redact_url_passwords(client.endpoints()[endpoint]);
  const std::string target = "HEAD " + url;
  if (refuses_credentials(p.status)) {
    r.line(indent + target + ": status " + std::to_string(p.status) +
           " (the master refuses the agent's credentials)");
  } else if (p.status != 0) {
    r.line(indent + target + ": status " + std::to_string(p.status));
  } else {
    r.line(indent + target + ": failed (" + p.error + ")");
    json.set("error", p.error);
  }
  if (p.status != 0) json.set("head_status", static_cast<std::int64_t>(p.status));
  return json;
}

// --connect: the agent could not work with a master it cannot reach, whose certificate it
// refuses, or that refuses its credentials. With several endpoints, each is probed in the order
// the agent tries them, and the first that answers (not with 502, 503 or 504) is the one the
// agent would use; the others failing is a warning.
void report_connection(const AgentConfig& c, Report& r, Verdict& verdict) {
  const std::vector<std::string> endpoints = master_endpoints(c);
  AgentClient client(endpoints, {.timeout = std::chrono::seconds(c.request_timeout_seconds),
                                 .user_agent = "tovik-agent-check/" + c.version,
                                 .credentials = c.transport});
  r.line("connect:");
  ConnectionProbe p;
  if (endpoints.size() == 1) {
    JsonObject json = probe_endpoint(client, 0, "  ", r, p);
    if (p.status == 0 || refuses_credentials(p.status)) verdict.cannot_work();
    r.json().set("connect", std::move(json));
    return;
  }
  JsonArray probes;
  std::optional<std::size_t> used;
  long used_status = 0;
  bool any_failed = false;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    r.line("  endpoint " + redact_url_passwords(endpoints[i]) + ":");
    JsonObject json = probe_endpoint(client, i, "    ", r, p);
    json.set("endpoint", redact_url_passwords(endpoints[i]));
    probes.push_back(std::move(json));
    const bool answers = p.status != 0 && !detail::fails_over(p.status);
    if (answers && !used) {
      used = i;
      used_status = p.status;
    }
    any_failed = any_failed || !answers;
  }
  const std::string would_use = used ? redact_url_passwords(endpoints[*used]) : "";
  r.line("  would use: " + (used ? would_use : "none (no endpoint answers)"));
  if (!used || refuses_credentials(used_status)) {
    verdict.cannot_work();
  } else if (any_failed) {
    verdict.warn();
  }
  r.json().set("connect",
               JsonObject{{"endpoints", std::move(probes)}, {"would_use", or_null(would_use)}});
}

}  // namespace

int check_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const Options options = parse_options(args);
  if (options.help) {
    out << USAGE;
    return CHECK_CLEAN;
  }
  if (options.version) {
    out << "tovik-agent-check " << get_version() << " (revision " << build_revision() << ")\n";
    return CHECK_CLEAN;
  }
  if (!options.unknown.empty()) {
    err << "tovik-agent-check: unknown option " << options.unknown << "\n" << USAGE;
    return CHECK_USAGE;
  }
  // --body is the body alone, byte for byte: it has no report to give as JSON, nor room for a
  // connection's.
  if (options.body && (options.json || options.connect)) {
    err << "tovik-agent-check: --body cannot be combined with "
        << (options.json ? "--json" : "--connect") << "\n"
        << USAGE;
    return CHECK_USAGE;
  }
  std::optional<AgentUser> user = agent_user(options.user);
  if (!user) {
    err << "tovik-agent-check: no such user " << printable(options.user.value_or(SERVICE_USER))
        << "\n";
    return CHECK_USAGE;
  }
  Report r;
  if (!read_env_file(options, r)) {
    r.json().set("exit_status", CHECK_REFUSED);
    r.print(options.body ? err : out, options.json);
    return CHECK_REFUSED;
  }
  AgentConfig config;
  try {
    ConfigSources sources;
    sources.create_directories = false;  // the check writes nothing
    config = load_config(sources);
  } catch (const std::exception& e) {
    r.line("configuration: the agent would exit with 1: Failed to load configuration: " +
           std::string(e.what()));
    r.json().set("configuration", JsonObject{{"error", std::string(e.what())}});
    r.json().set("exit_status", CHECK_REFUSED);
    r.print(options.body ? err : out, options.json);
    return CHECK_REFUSED;
  }
  const auto now = std::chrono::system_clock::now();
  std::vector<HealthFileVerdict> verdicts;
  HealthReader reader({.non_finite = NonFinite::as_null,
                       .max_age_seconds = config.fleet.health_max_age_seconds,
                       .read_timeout = detail::health_read_timeout(config),
                       .cycle_time = detail::health_cycle_time(config),
                       .on_file = [&](const HealthFileVerdict& v) { verdicts.push_back(v); }});
  std::vector<std::string> keys;
  const JsonPieces body = detail::status_body(config, reader, now, keys);
  if (options.body) {
    for (const std::string& piece : body.pieces()) out << piece;
    return CHECK_CLEAN;  // the body could be built; the report says what it left out
  }
  r.line("tovik-agent-check " + config.version);
  r.json().set("version", config.version);
  Verdict verdict;
  report_settings(config, r);
  report_unknown_settings(r, verdict);
  report_start_warnings(config, r, verdict);
  report_token_file(config, r, verdict);
  report_node_state(config, r, verdict);
  report_host_lock(config, r, verdict);
  const JsonValue metadata = collect_metadata(config);
  r.line("metadata: " + write_json(metadata, NonFinite::as_null));
  r.json().set("metadata", metadata);
  judge_for_user(config, verdicts, *user);
  report_health(config, verdicts, body.size(), *user, r, verdict);
  report_change_watch(config, r, verdict);
  report_client_certificate(config, r, verdict);
  if (options.connect) report_connection(config, r, verdict);
  const int status = verdict.status();
  r.line(status == CHECK_CLEAN         ? "verdict: the agent would start and use every health file"
         : status == CHECK_REFUSED     ? "verdict: the agent would refuse to start"
         : status == CHECK_CANNOT_WORK ? "verdict: the agent would start but could not work with "
                                         "the master"
                                       : "verdict: the agent would start, with warnings");
  r.json().set("exit_status", status);
  r.print(out, options.json);
  return status;
}

}  // namespace tovik::agent
