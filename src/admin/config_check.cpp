/*
 * Checks a loaded configuration and prints the findings for the operator. ConfigCommand parses the
 * arguments, picks the path, loads the file and passes the result to CheckConfig, which collects
 * errors, warnings and a text summary in one report. CheckConfig gathers its findings first, with
 * SuggestKey supplying the hints for unknown keys, and then writes the summary. Writing the
 * summary can still add errors, because the connection strings are parsed there, so the error list
 * is complete only once CheckConfig returns. The exit status follows from which of the two lists
 * is empty.
 */
#include "admin/config_check.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string_view>
#include <vector>

#include "admin/commands.hpp"
#include "core/log.hpp"
#include "db/conn_string.hpp"
#include "taskrunner/isolation.hpp"

extern char** environ;

namespace drovane::admin {
namespace {

// The keys the loader reads at each place, for suggestions only: a key
// missing here is still read by the loader, and only goes without a
// suggestion.
constexpr std::string_view kTopKeys[] = {
    "pg_conn_str",        "log_level",           "queues",          "schedules",
    "max_output_bytes",   "retention",           "metrics_listen",  "log_format",
    "pg_password_file",   "transaction_pooling", "listen_conn_str", "claim_lease_seconds",
    "stop_grace_seconds", "dynamic_user_ids",    "metrics_hosts",   "dashboard_token_file",
    "otlp_endpoint"};
constexpr std::string_view kQueueKeys[] = {"name",        "command",    "dir",      "timeout_seconds",
                                           "concurrency", "user",       "group",    "limits",
                                           "clean_env",   "env",        "pass_env", "secrets",
                                           "retry_delay", "rate_limit", "group_by", "concurrency_per_group",
                                           "fair"};
constexpr std::string_view kSecretKeys[] = {"name", "env_key"};
constexpr std::string_view kScheduleKeys[] = {"name", "queue", "cron", "timezone", "data"};

// Edits (insertions, deletions, substitutions, swaps of neighbours) that
// turn a into b.
std::size_t distance(std::string_view a, std::string_view b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
  // row and column stand for an empty prefix, which is reached by deleting or inserting every
  // character.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // In order: delete from a, insert from b, and substitute, which is free when the characters
      // match.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours in swapped order cost one edit instead of two substitutions: "nmae" is 1
      // away from "name". The bounds on i and j come first because the indices are unsigned and
      // would wrap at the table's edge.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// Folds ASCII letters only, whatever the locale; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// Picks the largest unit that divides the value evenly, so nothing is rounded: 86400 gives "1d",
// 5400 gives "90m" and 90 gives "90s".
std::string seconds(std::chrono::seconds s) {
  const auto n = s.count();
  if (n % 86400 == 0) return std::to_string(n / 86400) + "d";
  if (n % 3600 == 0) return std::to_string(n / 3600) + "h";
  if (n % 60 == 0) return std::to_string(n / 60) + "m";
  return std::to_string(n) + "s";
}

// A level that equals none of the four named ones, as an offset can produce, is printed as its
// number.
std::string levelName(int level) {
  struct Named {
    int level;
    const char* name;
  };
  for (const Named& n : {Named{log::kDebug, "debug"}, Named{log::kInfo, "info"}, Named{log::kWarn, "warn"},
                         Named{log::kError, "error"}}) {
    if (level == n.level) return n.name;
  }
  return std::to_string(level);
}

// The connection string's settings with the password hidden.
std::string describeConn(const std::string& conn, std::vector<std::string>& errors, const std::string& key) {
  auto params = db::ConnStringParams(conn);
  // A string that does not parse becomes an error under its configuration key, and the summary
  // gets a placeholder instead of the raw text. The caller's error list therefore grows while the
  // summary is being built.
  if (!params) {
    errors.push_back(key + ": " + params.error().What());
    return "(unreadable)";
  }
  std::string out;
  for (const auto& [k, v] : *params) {
    if (!out.empty()) out += ' ';
    out += k + "=" + (k == "password" ? std::string("(hidden)") : v);
  }
  return out.empty() ? "(libpq's defaults)" : out;
}

// Goes by the effective uid of the running check, so the name matches the service's only when both
// run as the same user. A uid without a passwd entry, as is common in containers, is shown as a
// number.
std::string serviceUser() {
  const uid_t uid = ::geteuid();
  if (const passwd* pw = ::getpwuid(uid); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  return "uid " + std::to_string(uid);
}

// write may take only part of the text, so the loop drops what was written and goes on with the
// rest. An interrupted call is repeated; any other failure ends the output without a report to the
// caller.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

// Splits the path at its last dot into the key and the place that holds it. For
// "queues[0].concurency" the key is "concurency" and the place "queues[0]", which reduces to the
// shape "queues". That selects kQueueKeys, where "concurrency" is one insertion away.
std::string SuggestKey(const std::string& path) {
  const auto dot = path.rfind('.');
  const std::string key = dot == std::string::npos ? path : path.substr(dot + 1);
  const std::string place = dot == std::string::npos ? "" : path.substr(0, dot);
  // The place without its list positions: queues[2].secrets[0] is
  // queues.secrets.
  std::string shape;
  for (std::size_t i = 0; i < place.size(); ++i) {
    if (place[i] == '[') {
      // Jumps to the closing bracket, and the loop's own increment then steps past it. Without a
      // closing bracket the rest of the place is dropped.
      i = place.find(']', i);
      if (i == std::string::npos) break;
      continue;
    }
    shape += place[i];
  }
  std::span<const std::string_view> known;
  if (shape.empty()) {
    known = kTopKeys;
  } else if (shape == "queues") {
    known = kQueueKeys;
  } else if (shape == "queues.secrets") {
    known = kSecretKeys;
  } else if (shape == "schedules") {
    known = kScheduleKeys;
  } else {
    // A place with no key list, such as the inside of a queue's limits, gets no suggestion rather
    // than one from the wrong list.
    return "";
  }
  std::string best;
  std::size_t bestDistance = 3;  // at most two edits away
  for (std::string_view k : known) {
    // distance tells upper from lower case, so a key that is wrong only in its case is caught
    // first and counts as an exact match. The strict comparison below means that among equally
    // near keys the one listed first wins.
    const std::size_t d = lower(key) == k ? 0 : distance(key, k);
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}

// No finding ends the check early, so one run reports problems from all the sections below. A new
// check should likewise add to the report and carry on.
ConfigReport CheckConfig(const config::Config& cfg, const std::string& path) {
  ConfigReport r;
  for (const auto& key : cfg.UnknownKeys) {
    std::string w = key + ": unknown key, ignored";
    if (const std::string near = SuggestKey(key); !near.empty()) w += " (did you mean " + near + "?)";
    r.warnings.push_back(std::move(w));
  }
  const auto level = config::ParseLogLevel(cfg.LogLevelString);
  // An empty log_level draws no warning here. The parsed level is kept for the summary, which
  // falls back to warn just as this message says.
  if (!cfg.LogLevelString.empty() && !level) {
    r.warnings.push_back("log_level: \"" + cfg.LogLevelString +
                         "\" names no level and is read as warn (the levels are debug, info, warn and error, in any "
                         "case, optionally with an offset such as warn+2)");
  }
  if (cfg.FileShared && db::ConnStringValue(cfg.PGConnStr, "password")) {
    r.warnings.push_back(
        "pg_conn_str: holds the database password and the file is readable by other users (chmod 600 the file, or "
        "move the password to a file named by pg_password_file)");
  }

  // What process checks before it starts.
  if (auto st = cfg.CheckQueues(); !st) r.errors.push_back(st.error().What());
  // Holds the name of every queue in the file, including those whose commands fail to prepare, so
  // a broken queue does not also cause a warning about the schedules that feed it.
  std::set<std::string, std::less<>> served;
  std::vector<taskrunner::CommandSetup> setups;
  for (std::size_t i = 0; i < cfg.Queues.size(); ++i) {
    const auto& q = cfg.Queues[i];
    served.insert(q.QueueName);
    const std::string at = "queues[" + std::to_string(i) + "]";
    if (q.QueueName.empty()) r.errors.push_back(at + ": name is required (no worker starts without one)");
    // Only a queue that prepares successfully adds an entry to setups; after a failure, the
    // positions in setups no longer line up with those in cfg.Queues.
    if (auto setup = taskrunner::PrepareCommands(q, environ); !setup) {
      r.errors.push_back(setup.error().What());
    } else {
      setups.push_back(std::move(*setup));
    }
    for (std::size_t j = 0; j < q.Secrets.size(); ++j) {
      const auto& sc = q.Secrets[j];
      const std::string sat = at + ".secrets[" + std::to_string(j) + "]";
      if (sc.Name.empty()) r.warnings.push_back(sat + ": name is empty: the variable gets an empty value");
      if (sc.EnvKey.empty()) r.warnings.push_back(sat + ": env_key is empty: the command gets no usable variable");
    }
  }
  // As the service warns at start.
  if (setups.size() == cfg.Queues.size()) {
    for (const auto& shared : taskrunner::ExposedSecrets(cfg.Queues, setups)) {
      std::string readers;
      for (const auto& name : shared.Readers) readers += (readers.empty() ? "" : ", ") + name;
      r.warnings.push_back("queue \"" + shared.Queue + "\": its secrets can be read by the commands of " + readers +
                           " (set dynamic_user_ids, or give each queue a user of its own that is neither root nor "
                           "the service's)");
    }
  }
  if (!cfg.PGPasswordFile.empty()) {
    // Reads the file as the service would; the password only goes to this
    // process's own environment, which ends with the check.
    if (auto st = db::UsePasswordFile(cfg.PGPasswordFile, cfg.PGConnStr); !st) {
      r.errors.push_back("pg_password_file: " + st.error().What());
    }
  }
  for (const auto& sc : cfg.Schedules) {
    if (!served.contains(sc.Queue)) {
      r.warnings.push_back("schedule \"" + sc.Name + "\": no queue of this file serves queue \"" + sc.Queue +
                           "\" (another node's may)");
    }
  }

  // What the service would run.
  std::string& s = r.summary;
  s += "The service would run with " + path + ":\n";
  s += "  database: " + describeConn(cfg.PGConnStr, r.errors, "pg_conn_str");
  if (!cfg.PGPasswordFile.empty()) s += ", password from " + cfg.PGPasswordFile;
  if (cfg.TransactionPooling) s += ", through a transaction pooler";
  s += "\n";
  if (!cfg.ListenConnStr.empty()) {
    s += "  listener: " + describeConn(cfg.ListenConnStr, r.errors, "listen_conn_str") + "\n";
  }
  s += "  log: " + levelName(level.value_or(log::kWarn)) + ", " + (cfg.JsonLog() ? "json" : "text") + " lines\n";
  // Three cases: no listen address means off, an address without a token file means read-only, and
  // with both the actions are available. Only the token file's path is printed, not its content.
  s += "  dashboard: " + (cfg.MetricsListen.empty() ? std::string("off") : cfg.MetricsListen) +
       (cfg.MetricsListen.empty()        ? ""
        : cfg.DashboardTokenFile.empty() ? ", read-only"
                                         : ", actions with the token in " + cfg.DashboardTokenFile) +
       "\n";
  s += "  retention: " + (cfg.RetentionAge() ? seconds(*cfg.RetentionAge()) : std::string("off")) + "\n";
  s += "  claim lease " + std::to_string(cfg.ClaimLeaseSeconds) + "s, stop grace " +
       std::to_string(cfg.StopGraceSeconds) + "s, output limit " + std::to_string(cfg.MaxOutputBytes) +
       " bytes per stream\n";
  s += "  queues: " + (cfg.Queues.empty() ? std::string("none, no worker") : std::to_string(cfg.Queues.size())) + "\n";
  for (const auto& q : cfg.Queues) {
    s += "    " + (q.QueueName.empty() ? std::string("(no name)") : q.QueueName) + ": " +
         std::to_string(q.Concurrency) + (q.Concurrency == 1 ? " worker" : " workers") + "\n";
    s += "      command: sh -c " + q.Command + "\n";
    s += "      dir: " + (q.Dir.empty() ? std::string("the service's working directory") : q.Dir) + "\n";
    // A dynamic id takes precedence over the queue's user in this line and stands for both uid and
    // gid.
    if (q.DynamicId) {
      s += "      user: dynamic id " + std::to_string(*q.DynamicId) + " (uid and gid, from dynamic_user_ids)";
    } else {
      s += "      user: " + (q.User.empty() ? "the service's own (" + serviceUser() + ")" : q.User);
    }
    if (!q.Group.empty()) s += ", group " + q.Group;
    s += "\n";
    s += "      time limit: " + (q.TimeoutSeconds > 0 ? std::to_string(q.TimeoutSeconds) + "s" : std::string("none")) +
         "\n";
    s += "      retry delay: ";
    // With a base of 30 seconds and a maximum of 3600 this reads "30s after the first attempt,
    // doubling, at most 1h".
    s += q.RetryDelay
             ? seconds(q.RetryDelay->Base) + " after the first attempt, doubling, at most " + seconds(q.RetryDelay->Max)
             : std::string("none (due again at once)");
    s += "\n";
    std::string env = q.CleanEnv ? "clean" : "the service's";
    // The first element is recognised by its address, which works because the loop variables are
    // references to the elements; copies would never match. Two kept and two set variables read
    // "clean, keeping PATH HOME; set: LANG TZ". For set variables only the names are printed,
    // since their values may be sensitive.
    for (const auto& name : q.PassEnv) env += (&name == &q.PassEnv.front() ? ", keeping " : " ") + name;
    for (const auto& [k, v] : q.Env) env += (&k == &q.Env.front().first ? "; set: " : " ") + k;
    s += "      environment: " + env + "\n";
    if (!q.Secrets.empty()) {
      s += "      secrets:";
      for (const auto& sc : q.Secrets) s += " " + sc.Name + " as " + sc.EnvKey + (&sc == &q.Secrets.back() ? "" : ",");
      s += "\n";
    }
    std::string limits;
    // Adds a limit only when it is set, so an explicit 0 is shown while an absent limit is not. If
    // none is set, limits stays empty and the line says that the service's own apply.
    auto limit = [&](const char* name, const std::optional<std::uint64_t>& v) {
      if (v) limits += std::string(limits.empty() ? "" : ", ") + name + " " + std::to_string(*v);
    };
    limit("memory_bytes", q.Limits.MemoryBytes);
    limit("cpu_seconds", q.Limits.CpuSeconds);
    limit("open_files", q.Limits.OpenFiles);
    limit("processes", q.Limits.Processes);
    limit("file_size_bytes", q.Limits.FileSizeBytes);
    s += "      limits: " + (limits.empty() ? std::string("the service's own") : limits) + "\n";
  }
  if (!cfg.Schedules.empty()) {
    s += "  schedules: " + std::to_string(cfg.Schedules.size()) + "\n";
    for (const auto& sc : cfg.Schedules) {
      s += "    " + sc.Name + ": cron \"" + sc.Cron + "\" in " + (sc.Timezone.empty() ? "UTC" : sc.Timezone) +
           " into queue " + sc.Queue + "\n";
    }
  }
  return r;
}

int ConfigCommand(std::span<char* const> args) {
  constexpr std::string_view kUsage = "config check [--config PATH] [--strict]";
  constexpr std::string_view kWhat =
      "Reads the configuration as `drovane process` would and prints what the\n"
      "service ignores or may read otherwise than meant (unknown keys, a log_level\n"
      "that names no level), what would stop it from starting, and what it would\n"
      "run: its database, queues, commands, users, limits and schedules.\n"
      "Ends with status 1 when the service would refuse the file.\n"
      "\n"
      "  --config PATH  the configuration file (see below)\n"
      "  --strict       status 1 on warnings too\n";
  auto parsed = ParseArgs(args, {.strict = true});
  if (!parsed) {
    log::Severe("Invalid arguments", {log::Err(parsed.error())});
    writeAll(STDERR_FILENO, "Usage: drovane " + std::string(kUsage) + "\n");
    return 1;
  }
  // Help is handled before the positional words are checked, so it works without the word check.
  if (parsed->help) return PrintUsage(kUsage, kWhat, true);
  if (parsed->positional.size() != 1 || parsed->positional[0] != "check") {
    log::Severe("Invalid arguments", {log::Err(Error("config takes the word check"))});
    writeAll(STDERR_FILENO, "Usage: drovane " + std::string(kUsage) + "\n");
    return 1;
  }
  // The file that the other operator commands would read.
  const std::string path = ConfigPath(parsed->configPath, std::getenv(kConfigEnv)).path;
  auto cfg = config::LoadConfig(path);
  // A file that does not load leaves nothing to check or summarise. The failure goes to standard
  // output like the other findings, whereas wrong arguments are reported on standard error.
  if (!cfg) {
    writeAll(STDOUT_FILENO, "error: " + cfg.error().What() + "\n\n" + path + ": the service would not start.\n");
    return 1;
  }
  const ConfigReport r = CheckConfig(*cfg, path);
  // The whole report is put together before it is written: errors, then warnings, then the summary
  // and a closing count. The blank line after the findings appears only when there are some.
  std::string out;
  for (const auto& e : r.errors) out += "error: " + e + "\n";
  for (const auto& w : r.warnings) out += "warning: " + w + "\n";
  if (!out.empty()) out += "\n";
  out += r.summary;
  out += "\n" + path + ": " + std::to_string(r.errors.size()) + (r.errors.size() == 1 ? " error, " : " errors, ") +
         std::to_string(r.warnings.size()) + (r.warnings.size() == 1 ? " warning" : " warnings") +
         (r.errors.empty() ? "" : "; the service would not start") + ".\n";
  writeAll(STDOUT_FILENO, out);
  // Errors give status 1 with or without --strict; the option matters only when warnings are all
  // there is.
  if (!r.errors.empty()) return 1;
  return parsed->strict && !r.warnings.empty() ? 1 : 0;
}

}  // namespace drovane::admin
