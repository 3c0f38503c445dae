/*
 * Runs the operator commands around the operations of admin.hpp. The commands that work on the
 * queue tables share one path: ParseArgs sorts the arguments, the command checks them, setup loads
 * the configuration and opens a pool, one admin call does the work, and the pool is closed before
 * the outcome is examined. Arguments are checked before setup, so a mistyped one is reported
 * without reading a file or reaching the database. Results go to standard output through writeOut
 * while notes and failures go to the log, which leaves a printed id alone on its stream. The
 * forced migration differs: it takes its connection string as an argument and uses neither
 * ParseArgs nor setup.
 */
#include "admin/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "admin/admin.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "db/conn_string.hpp"
#include "db/migrate.hpp"

namespace drovane::admin {
namespace {

// Writes straight to the descriptor, past the stdio buffers, so nothing is left to flush at exit.
// The length comes from size(), so empty text makes no call at all.
void writeOut(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      // A signal that arrives before any byte was written is no failure: p and left are unchanged,
      // so the same write is repeated. Any other error drops the rest of the text.
      if (errno == EINTR) continue;
      return;
    }
    // write may take only part of the text, as a pipe can. With 10 bytes left and 4 taken, p moves
    // on by 4 and the loop goes round again for the other 6; n is at most left, so left cannot
    // wrap below zero.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Where an operator command finds its configuration, for its --help.
constexpr std::string_view kConfigLookupHelp =
    "\n"
    "Without --config, the file that the environment variable DROVANE_CONFIG names\n"
    "is read, else config.yaml in the working directory, else\n"
    "/etc/drovane/config.yaml.\n";

// Returns the exit status 1, so that a command can report a bad argument and end in one statement:
// return usage(...).
int usage(const Error& err, std::string_view usageLine) {
  log::Severe("Invalid arguments", {log::Err(err)});
  writeOut(STDERR_FILENO, "Usage: drovane " + std::string(usageLine) + "\n");
  return 1;
}

// Whether the server refused a statement for a table, column, function or
// schema that it lacks: the database was never migrated, or by an older
// version.
bool notMigrated(const Error& err) {
  // The server's code may sit below errors that were wrapped around it, so the whole chain of
  // causes is searched, not only the outermost error.
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    const std::string& code = e->Code();
    // SQLSTATE codes of PostgreSQL, in the order of the comment above: table, column, function,
    // schema.
    if (code == "42P01" || code == "42703" || code == "42883" || code == "3F000") return true;
  }
  return false;
}

// Logs a failure of the command's database work, with what to do about a
// database that lacks the schema.
void failed(std::string_view message, const Error& err) {
  // Meant for errors of the database work itself. Load and connection failures are logged in
  // setup, without this hint.
  if (notMigrated(err)) {
    log::Severe(message, {log::Err(err),
                          {"hint",
                           "the database lacks the schema drovane of this version: run "
                           "\"drovane migrate <connection_string>\" first"}});
    return;
  }
  log::Severe(message, {log::Err(err)});
}

// The configuration and a pool over its connection string; logs and returns
// nullopt on failure.
struct Setup {
  // Kept beyond the connecting because commands still need its queue entries: noteUnserved looks a
  // name up in them and StatusCommand passes all their names on.
  config::Config cfg;
  std::shared_ptr<db::Pool> pool;
  std::string path;  // of the configuration file
};
// The steps depend on each other: the path chooses the file, the file gives the connection string,
// and the pool is made from that string. Each failure is logged here, so a caller that gets
// nullopt just returns 1 and adds no message.
std::optional<Setup> setup(const std::optional<std::string>& given) {
  const ConfigChoice choice = ConfigPath(given, std::getenv(kConfigEnv));
  auto cfg = config::LoadConfig(choice.path);
  if (!cfg) {
    // When a file was named or found, the loader's error says enough. The hint about where to put
    // one is only for the case in which the search came up empty and path is a mere default.
    if (choice.found) {
      log::Severe("Failed to load config", {log::Err(cfg.error())});
    } else {
      log::Severe("Failed to load config",
                  {log::Err(cfg.error()),
                   {"hint", "give --config PATH, set " + std::string(kConfigEnv) +
                                ", or put config.yaml in the working directory or at " + std::string(kSystemConfig)}});
    }
    return std::nullopt;
  }
  // Has to come before the pool is made, since the pool is given the same PGConnStr that is handed
  // over here together with the password file.
  if (!cfg->PGPasswordFile.empty()) {
    if (auto st = db::UsePasswordFile(cfg->PGPasswordFile, cfg->PGConnStr); !st) {
      log::Severe("Failed to load config", {log::Err(st.error())});
      return std::nullopt;
    }
  }
  auto pool =
      db::Pool::New(Scope::Never(), cfg->PGConnStr, db::PoolOptions{.transactionPooling = cfg->TransactionPooling});
  if (!pool) {
    log::Severe("Failed to create connection pool", {log::Err(pool.error())});
    return std::nullopt;
  }
  // The configuration is moved out last, after the pool has read its connection string and pooling
  // mode from it.
  return Setup{std::move(*cfg), std::move(*pool), choice.path};
}

// Says on standard error when no queue entry of the configuration names the
// queue: its tasks wait for a node with another configuration, or for ever.
void noteUnserved(const Setup& s, const std::string& queue) {
  // Compares the names exactly, case included. This is a warning only: the command goes on and its
  // exit status stays the same.
  for (const auto& q : s.cfg.Queues) {
    if (q.QueueName == queue) return;
  }
  log::Warn("No worker in this configuration serves the queue", {{"queue", queue}, {"path", s.path}});
}

// Serves both task ids and migration versions, hence the name in the message and the lower bound
// of 0, unlike ParseTaskIds, which wants ids above 0.
Result<std::int64_t> parseID(const std::string& text, std::string_view what) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so "12x" parses as 12 and is caught only
  // because end falls short of the text's end. A leading space or plus sign fails in ec, as does a
  // number beyond 64 bits; "-1" parses and is refused by the range check.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < 0) {
    return Fail(std::string(what) + " must be a non-negative integer, not \"" + text + "\"");
  }
  return v;
}

}  // namespace

ConfigChoice ConfigPath(const std::optional<std::string>& given, const char* env_value, std::string_view system_path) {
  // A path given by option is taken without looking at the disk, so a wrong one ends in the
  // loader's error and not in a fallback to another file.
  if (given) return {*given};
  // A variable that is set but empty counts as not set, and the search goes on.
  if (env_value != nullptr && *env_value != '\0') return {env_value};
  // Whatever stands there is taken, so that an unreadable file is reported
  // rather than passed over for another one.
  auto present = [](const std::string& path) {
    struct stat st {};
    // lstat looks at a symbolic link itself, so a link whose target is gone still counts as
    // present; stat would pass it over and choose the next file.
    return ::lstat(path.c_str(), &st) == 0;
  };
  if (present("config.yaml")) return {"config.yaml"};
  if (const std::string system(system_path); present(system)) return {system};
  return {"config.yaml", false};
}

// Looks at the raw arguments without knowing which of them are option values: in "--key --help"
// the second word still asks for help. Only a "--" before it makes it plain text.
bool AsksForHelp(std::span<char* const> args) {
  for (const char* a : args) {
    const std::string_view arg = a;
    if (arg == "--") return false;
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

// Writes to standard output, as help that was asked for is a result, whereas usage() reports a
// mistake on standard error.
int PrintUsage(std::string_view usage, std::string_view what, bool configLookup) {
  std::string text = "Usage: drovane " + std::string(usage) + "\n\n" + std::string(what);
  if (configLookup) text += kConfigLookupHelp;
  writeOut(STDOUT_FILENO, text);
  return 0;
}

// Keeps the order and any duplicates of the list. A successful result holds at least one id, since
// empty text is refused.
Result<std::vector<std::int64_t>> ParseTaskIds(std::string_view text) {
  std::vector<std::int64_t> ids;
  std::size_t start = 0;
  while (true) {
    // Without another comma find gives npos, which min turns into the end of the text. For "12,15"
    // comma is 2 and then 5, giving the parts "12" and "15".
    const std::size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view part = text.substr(start, comma - start);
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), id);
    // An empty part covers empty text, a doubled comma and a trailing one: after "12," start is 3,
    // equal to the size, which substr allows, and the part is empty. Spaces around an id are
    // refused too.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || id <= 0) {
      return Fail("a task id is a whole number above 0, not \"" + std::string(part) + "\"");
    }
    ids.push_back(id);
    // Checked after the push, so 1000 ids pass and the 1001st fails at once, without parsing the
    // rest.
    if (ids.size() > kMaxAfter) return Fail("at most " + std::to_string(kMaxAfter) + " task ids");
    // The only successful way out: the part just read reached the end of the text.
    if (comma == text.size()) return ids;
    start = comma + 1;
  }
}

// One pass from left to right. The rules decide which options a command knows; one it doesn't
// allow is treated just like a misspelt one. The number and meaning of the positional arguments
// are left to the command.
Result<Args> ParseArgs(std::span<char* const> args, ArgRules rules) {
  Args out;
  // Comes before any parsing, so that help is shown even when another argument is faulty.
  if (AsksForHelp(args)) {
    out.help = true;
    return out;
  }
  bool options = true;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a = args[i];
    // Only a double dash marks an option: "-5" or "-x" is positional. After a lone "--" everything
    // is, which lets a queue name begin with two dashes.
    if (!options || !a.starts_with("--")) {
      out.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    // Splits at the first equals sign, so "--config=a=b" has the value "a=b". Without one, eq is
    // npos and name is the whole argument.
    const auto eq = a.find('=');
    const std::string name = a.substr(0, eq);
    // Fetches the value from behind the equals sign or from the next argument, whatever that looks
    // like, so "--priority -5" works. The second form moves i on to skip the argument it took;
    // call this once per option, and only when the option does take a value.
    auto value = [&]() -> Result<std::string> {
      if (eq != std::string::npos) return a.substr(eq + 1);
      if (i + 1 >= args.size()) return Fail("option " + name + " needs a value");
      return std::string(args[++i]);
    };
    if (name == "--config") {
      auto v = value();
      if (!v) return Fail(v.error());
      if (v->empty()) return Fail("option --config needs a path");
      out.configPath = *v;
    } else if (name == "--json" && rules.json && eq == std::string::npos) {
      // A flag takes no value: "--json=1" misses this branch and ends up as an unknown option. The
      // same holds for --strict.
      out.json = true;
    } else if (name == "--strict" && rules.strict && eq == std::string::npos) {
      out.strict = true;
    } else if (name == "--older-than" && rules.olderThan) {
      auto v = value();
      if (!v) return Fail(v.error());
      out.olderThan = *v;
    } else if (rules.enqueue && (name == "--run-at" || name == "--in" || name == "--priority" || name == "--key" ||
                                 name == "--after" || name == "--traceparent" || name == "--tracestate")) {
      auto v = value();
      if (!v) return Fail(v.error());
      // Binds a reference to the field for this option, so that the check for a repeat and the
      // assignment are written once. All branches must be fields of the same optional type, or
      // there is no common object to refer to.
      auto& slot = name == "--run-at"        ? out.runAt
                   : name == "--in"          ? out.in
                   : name == "--priority"    ? out.priority
                   : name == "--key"         ? out.key
                   : name == "--traceparent" ? out.traceParent
                   : name == "--tracestate"  ? out.traceState
                                             : out.after;
      // An engaged slot means the option was seen before, even with an empty value, as after
      // "--key=". --config and --older-than don't pass through here; for them the last one given
      // counts.
      if (slot) return Fail("option " + name + " given twice");
      slot = *v;
    } else if (!rules.lenient) {
      // With lenient set, the unknown option is skipped but not its separate value: in "--foo
      // bar", bar becomes positional.
      return Fail("unknown option " + a);
    }
  }
  return out;
}

// Turns the option texts into EnqueueOptions one by one; a field whose option was not given keeps
// its default. The queue name and the JSON value are passed on unchanged for Enqueue to check.
int EnqueueCommand(std::span<char* const> args) {
  constexpr std::string_view kUsage =
      "enqueue [--config PATH] [--run-at TIME | --in DURATION] [--priority N] [--key KEY] [--after ID[,ID...]] "
      "[--traceparent V [--tracestate V]] QUEUE JSON";
  constexpr std::string_view kWhat =
      "Inserts a task with the JSON value as its input into QUEUE, notifies the\n"
      "queue in the same transaction and prints the new task id. With a KEY that\n"
      "a waiting or running task of the queue holds, prints that task's id,\n"
      "inserts nothing and says so on standard error, as it does when no queue\n"
      "entry of the configuration serves QUEUE.\n"
      "\n"
      "  --config PATH     the configuration file (see below)\n"
      "  --run-at TIME     not run before TIME, RFC 3339 (2026-03-10T06:00:00Z)\n"
      "  --in DURATION     not run before DURATION from now (90s, 15m, 1h30m)\n"
      "  --priority N      higher runs first (default 0)\n"
      "  --key KEY         at most one waiting or running task of the queue with KEY\n"
      "  --after ID,...    not run before these tasks have completed; fails if one\n"
      "                    of them failed for good or does not exist (at most 1000)\n"
      "  --traceparent V   the W3C trace context that the task's runs continue\n"
      "                    (00-<32 hex trace id>-<16 hex parent id>-<2 hex flags>)\n"
      "  --tracestate V    its W3C tracestate (needs --traceparent)\n";
  auto parsed = ParseArgs(args, {.enqueue = true});
  if (!parsed) return usage(parsed.error(), kUsage);
  if (parsed->help) return PrintUsage(kUsage, kWhat, true);
  if (parsed->positional.size() != 2) return usage(Error("enqueue takes a queue name and a JSON value"), kUsage);
  EnqueueOptions options;
  // Both would set the earliest start, one as an instant and one as a delay, so only one may be
  // given.
  if (parsed->runAt && parsed->in) return usage(Error("give either --run-at or --in, not both"), kUsage);
  if (parsed->runAt) {
    auto t = ParseTime(*parsed->runAt);
    if (!t) return usage(Error::Wrap("invalid --run-at", t.error()), kUsage);
    options.runAt = *t;
  }
  if (parsed->in) {
    auto d = config::ParseDuration(*parsed->in);
    if (!d) return usage(Error::Wrap("invalid --in", d.error()), kUsage);
    options.delay = *d;
  }
  if (parsed->priority) {
    const std::string& text = *parsed->priority;
    std::int32_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The 32-bit type sets the range: 2147483648 fails in ec instead of wrapping to a negative
    // priority. Negative numbers are allowed.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return usage(Error("the priority must be a whole number from -2147483648 to 2147483647, not \"" + text + "\""),
                   kUsage);
    }
    options.priority = v;
  }
  if (parsed->key) {
    // "--key=" gives an engaged but empty text, which is refused here rather than taken as no key.
    if (parsed->key->empty()) return usage(Error("the key must not be empty"), kUsage);
    options.key = *parsed->key;
  }
  if (parsed->after) {
    auto ids = ParseTaskIds(*parsed->after);
    if (!ids) return usage(Error::Wrap("invalid --after", ids.error()), kUsage);
    options.after = std::move(*ids);
  }
  // Only the pairing is checked here; a malformed trace context is refused by the database, and
  // then reported as a failed enqueue.
  if (parsed->traceState && !parsed->traceParent) return usage(Error("--tracestate needs --traceparent"), kUsage);
  options.traceParent = parsed->traceParent;
  options.traceState = parsed->traceState;
  auto s = setup(parsed->configPath);
  if (!s) return 1;
  const std::string& queue = parsed->positional[0];
  auto got = Enqueue(*s->pool, Scope::Never(), queue, parsed->positional[1], options);
  // Closed before the result is looked at, so that the failure path and the success path share one
  // call. The other commands do the same.
  s->pool->Close();
  if (!got) {
    failed("Failed to enqueue task", got.error());
    return 1;
  }
  // added is false only when a task held the key, so a key was given and options.key can be
  // dereferenced.
  if (!got->added) {
    log::Info("Task not added: a waiting or running task of the queue holds the key",
              {{"queue", queue}, {"key", *options.key}, {"taskId", got->id}});
  }
  noteUnserved(*s, queue);
  // Prints an id in both cases, with exit status 0: the new task's, or the one that holds the key.
  // A script that enqueues twice with the same key thus reads the same id while the first task
  // waits or runs.
  writeOut(STDOUT_FILENO, std::to_string(got->id) + "\n");
  return 0;
}

// Succeeds only when a waiting or running task was found; an unknown or ended id comes back from
// Cancel as an error and gives exit status 1.
int CancelCommand(std::span<char* const> args) {
  constexpr std::string_view kUsage = "cancel [--config PATH] TASK_ID";
  constexpr std::string_view kWhat =
      "Cancels a task: a waiting one is removed at once, the command of a running\n"
      "one is stopped on the node that runs it. Either leaves a failure row of\n"
      "reason cancelled, and the task does not run again.\n"
      "\n"
      "  --config PATH  the configuration file (see below)\n";
  auto parsed = ParseArgs(args);
  if (!parsed) return usage(parsed.error(), kUsage);
  if (parsed->help) return PrintUsage(kUsage, kWhat, true);
  if (parsed->positional.size() != 1) return usage(Error("cancel takes one task id"), kUsage);
  auto taskID = parseID(parsed->positional[0], "the task id");
  if (!taskID) return usage(taskID.error(), kUsage);
  auto s = setup(parsed->configPath);
  if (!s) return 1;
  auto st = Cancel(*s->pool, Scope::Never(), *taskID);
  s->pool->Close();
  if (!st) {
    failed("Failed to cancel task", st.error());
    return 1;
  }
  writeOut(STDOUT_FILENO, "cancelled task " + std::to_string(*taskID) + "\n");
  return 0;
}

namespace {

// Carries both commands, which differ only in their texts, the admin call and the note about an
// unserved queue.
int pauseOrResume(std::span<char* const> args, bool pause) {
  const std::string_view kUsage = pause ? "pause [--config PATH] QUEUE" : "resume [--config PATH] QUEUE";
  const std::string_view kWhat = pause ? "Pauses QUEUE: no node claims its tasks until it is resumed; running tasks\n"
                                         "finish.\n"
                                         "\n"
                                         "  --config PATH  the configuration file (see below)\n"
                                       : "Resumes QUEUE and wakes its workers on every node.\n"
                                         "\n"
                                         "  --config PATH  the configuration file (see below)\n";
  auto parsed = ParseArgs(args);
  if (!parsed) return usage(parsed.error(), kUsage);
  if (parsed->help) return PrintUsage(kUsage, kWhat, true);
  if (parsed->positional.size() != 1) {
    return usage(Error(std::string(pause ? "pause" : "resume") + " takes one queue name"), kUsage);
  }
  const std::string& queue = parsed->positional[0];
  auto s = setup(parsed->configPath);
  if (!s) return 1;
  auto changed = pause ? Pause(*s->pool, Scope::Never(), queue) : Resume(*s->pool, Scope::Never(), queue);
  s->pool->Close();
  // Two levels of outcome: no value means that the operation failed, while the bool inside tells
  // whether the state changed. Pausing a paused queue is therefore reported in words but still
  // exits with 0, so the command can be repeated.
  if (!changed) {
    failed(pause ? "Failed to pause queue" : "Failed to resume queue", changed.error());
    return 1;
  }
  if (pause) noteUnserved(*s, queue);
  std::string text;
  if (pause) {
    text = *changed ? "paused queue " + queue : "queue " + queue + " was paused already";
  } else {
    text = *changed ? "resumed queue " + queue : "queue " + queue + " was not paused";
  }
  writeOut(STDOUT_FILENO, text + "\n");
  return 0;
}

}  // namespace

int PauseCommand(std::span<char* const> args) { return pauseOrResume(args, true); }
int ResumeCommand(std::span<char* const> args) { return pauseOrResume(args, false); }

// Safe to repeat: if task 12 was retried as 40, a second run warns with both ids, prints 40 and
// exits with 0.
int RetryCommand(std::span<char* const> args) {
  constexpr std::string_view kUsage = "retry [--config PATH] TASK_ID";
  constexpr std::string_view kWhat =
      "Enqueues a task that failed for good again, as a new task with the queue,\n"
      "input, priority and key of its newest failure row, and prints the new task\n"
      "id. A task that was retried already is not enqueued twice: the id of its\n"
      "retry is printed again. While another task of the queue holds the key,\n"
      "nothing is added and that task's id is printed.\n"
      "\n"
      "  --config PATH  the configuration file (see below)\n";
  auto parsed = ParseArgs(args);
  if (!parsed) return usage(parsed.error(), kUsage);
  if (parsed->help) return PrintUsage(kUsage, kWhat, true);
  if (parsed->positional.size() != 1) return usage(Error("retry takes one task id"), kUsage);
  auto taskID = parseID(parsed->positional[0], "the task id");
  if (!taskID) return usage(taskID.error(), kUsage);
  auto s = setup(parsed->configPath);
  if (!s) return 1;
  auto done = Retry(*s->pool, Scope::Never(), *taskID);
  s->pool->Close();
  if (!done) {
    failed("Failed to retry task", done.error());
    return 1;
  }
  // Names every value of How and has no default, so a compiler that checks switches can point here
  // when a value is added. Each case goes on to print task_id below.
  switch (done->how) {
    case Retried::How::kEnqueued: break;
    case Retried::How::kRetriedAlready:
      log::Warn("Task was retried already, not enqueued again", {{"taskId", *taskID}, {"retriedAs", done->task_id}});
      break;
    case Retried::How::kKeyHeld:
      log::Warn("Task not retried: a waiting or running task of the queue holds its key",
                {{"taskId", *taskID}, {"holder", done->task_id}});
      break;
  }
  writeOut(STDOUT_FILENO, std::to_string(done->task_id) + "\n");
  return 0;
}

int StatusCommand(std::span<char* const> args) {
  constexpr std::string_view kUsage = "status [--config PATH] [--json]";
  constexpr std::string_view kWhat =
      "Shows every queue (waiting, running, held back, completions and failures of\n"
      "the last hour, workers), every node and the claims whose lease has ended.\n"
      "\n"
      "  --config PATH  the configuration file (see below)\n"
      "  --json         one JSON object instead of tables\n";
  auto parsed = ParseArgs(args, {.json = true});
  if (!parsed) return usage(parsed.error(), kUsage);
  if (parsed->help) return PrintUsage(kUsage, kWhat, true);
  if (!parsed->positional.empty()) return usage(Error("status takes no arguments"), kUsage);
  auto s = setup(parsed->configPath);
  if (!s) return 1;
  std::vector<std::string> names;
  // Passed on so that configured queues without any rows are listed too; ReadStatus finds the
  // others by itself.
  for (const auto& q : s->cfg.Queues) names.push_back(q.QueueName);
  auto st = ReadStatus(*s->pool, Scope::Never(), names);
  s->pool->Close();
  if (!st) {
    failed("Failed to read status", st.error());
    return 1;
  }
  // Reached only after a complete read, so with --json standard output holds either the whole
  // object or nothing.
  writeOut(STDOUT_FILENO, parsed->json ? FormatStatusJson(*st) : FormatStatusTable(*st));
  return 0;
}

int PruneCommand(std::span<char* const> args) {
  constexpr std::string_view kUsage = "prune [--config PATH] --older-than DURATION";
  constexpr std::string_view kWhat =
      "Deletes completed tasks and failure rows older than DURATION (90s, 15m, 12h,\n"
      "7d, 1d12h; 0s for all of them) and every ended back-off window, and prints\n"
      "what it removed.\n"
      "\n"
      "  --config PATH          the configuration file (see below)\n"
      "  --older-than DURATION  required\n";
  auto parsed = ParseArgs(args, {.olderThan = true});
  if (!parsed) return usage(parsed.error(), kUsage);
  if (parsed->help) return PrintUsage(kUsage, kWhat, true);
  if (!parsed->positional.empty()) return usage(Error("prune takes no arguments besides its options"), kUsage);
  // The field is a plain string, so an option left out and an empty "--older-than=" look alike,
  // and both are refused. There is no default age, because pruning deletes rows for good.
  if (parsed->olderThan.empty()) return usage(Error("option --older-than is required"), kUsage);
  // 0s: every finished row, up to now.
  auto age = config::ParseDuration(parsed->olderThan, true);
  if (!age) return usage(Error::Wrap("invalid --older-than", age.error()), kUsage);
  auto s = setup(parsed->configPath);
  if (!s) return 1;
  // Batches commit one by one, so an error in the third leaves the rows of the first two deleted.
  // The error result carries no counts, so Prune leaves them here.
  PruneCounts partial;
  auto counts = Prune(*s->pool, Scope::Never(), *age, {}, &partial);
  s->pool->Close();
  if (!counts) {
    // What was deleted before the failure stays deleted.
    writeOut(STDOUT_FILENO, DescribePrune(partial) + "\n");
    failed("Failed to prune", counts.error());
    return 1;
  }
  writeOut(STDOUT_FILENO, DescribePrune(*counts) + "\n");
  return 0;
}

// Calls AsksForHelp itself, since it doesn't use ParseArgs; any other argument, even one with
// dashes, counts as one of the two. Success prints nothing.
int MigrateForceCommand(std::span<char* const> args) {
  constexpr std::string_view kUsage = "migrate-force <connection_string> <version>";
  constexpr std::string_view kWhat =
      "For a database that a failed or interrupted migrate left dirty: once the\n"
      "migration has been finished or undone by hand, records the version as applied\n"
      "and clean, under the migration lock. Changes nothing else.\n";
  if (AsksForHelp(args)) return PrintUsage(kUsage, kWhat);
  if (args.size() != 2) return usage(Error("migrate-force takes a connection string and a version"), kUsage);
  const std::string versionText = args[1];
  auto version = parseID(versionText, "the version");
  if (!version) return usage(version.error(), kUsage);
  // parseID has refused negative numbers, so the cast to unsigned keeps the value.
  if (auto st = db::ForceVersion(args[0], static_cast<std::uint64_t>(*version)); !st) {
    log::Severe("Failed to force migration version", {log::Err(st.error())});
    return 1;
  }
  return 0;
}

}  // namespace drovane::admin
