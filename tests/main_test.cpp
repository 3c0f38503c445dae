// Runs the built executable and checks its exit status and output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace drovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Outcome;
using test::Process;
using test::ProcessOptions;
using test::RunDrovane;
using test::TempDir;

// `drovane args...` in dir, its output going to pipes.
ProcessOptions Drovane(const std::vector<std::string>& args, const fs::path& dir) {
  ProcessOptions o;
  o.argv = {DROVANE_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  return o;
}

// Lines of output, without their newlines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Whether text starts with the shape, where '0' stands for any digit; the
// rest of text goes to rest.
bool Shaped(std::string_view text, std::string_view shape, std::string_view* rest) {
  if (text.size() < shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    if (shape[i] == '0' ? (c < '0' || c > '9') : c != shape[i]) return false;
  }
  *rest = text.substr(shape.size());
  return true;
}

// A start-up log line without its time ("2024/03/09 08:15:42 "); nullopt when
// the line does not start with one.
std::optional<std::string> StartupRest(std::string_view line) {
  std::string_view rest;
  if (!Shaped(line, "0000/00/00 00:00:00 ", &rest)) return std::nullopt;
  return std::string(rest);
}

// A service log line without its time field ("time=...+01:00 ").
std::optional<std::string> ServiceRest(std::string_view line) {
  std::string_view rest;
  if (!Shaped(line, "time=0000-00-00T00:00:00.000", &rest)) return std::nullopt;
  std::string_view after;
  if (Shaped(rest, "Z ", &after) || Shaped(rest, "+00:00 ", &after) || Shaped(rest, "-00:00 ", &after)) {
    return std::string(after);
  }
  return std::nullopt;
}

// The output is exactly these start-up log lines, in order.
void ExpectStartupLines(const std::string& text, const std::vector<std::string>& want) {
  std::vector<std::string> got;
  for (const auto& line : Lines(text)) got.push_back(StartupRest(line).value_or("<malformed> " + line));
  EXPECT_EQ(got, want);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << text;
}

TEST(Dispatch, ExitStatusAndRecords) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string out;                  // exact standard output
    std::vector<std::string> errLog;  // start-up log lines on standard error, without their time
  };
  const Case cases[] = {
      {"no command", {}, "", {"ERROR No command provided"}},
      {"capitalised migrate", {"Migrate"}, "", {"ERROR Unknown command command=Migrate"}},
      {"upper-case process", {"PROCESS"}, "", {"ERROR Unknown command command=PROCESS"}},
      {"empty word", {""}, "", {R"(ERROR Unknown command command="")"}},
      {"unknown word", {"foo"}, "", {"ERROR Unknown command command=foo"}},
      {"migrate alone", {"migrate"}, "Usage: drovane migrate <connection_string>\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = RunDrovane(c.args);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    // A missing or unknown command word is one record on standard error and
    // nothing else: no usage.
    ExpectStartupLines(o.err, c.errLog);
    EXPECT_EQ(o.err.find("Usage"), std::string::npos) << o.err;
  }
}

TEST(Dispatch, EveryCommandTakesHelp) {
  // Help is printed on standard output with status 0, before any argument
  // check and without reading a configuration or connecting anywhere.
  const std::vector<std::vector<std::string>> cases = {
      {"migrate", "--help"},         {"migrate", "-h"},
      {"process", "--help"},         {"enqueue", "--help"},
      {"enqueue", "q", "-h"},        {"status", "--json", "--help"},
      {"retry", "--help"},           {"prune", "--help"},
      {"migrate-force", "--help"},   {"enqueue", "--confg", "x", "--help"},
      {"config", "check", "--help"},
  };
  TempDir dir;  // no config.yaml in it
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0] + " " + args.back());
    Outcome o = RunDrovane(args, dir.Path());
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(o.out.starts_with("Usage: drovane " + args[0] + " ")) << o.out;
  }
  // After "--" it is an argument like any other.
  Outcome o = RunDrovane({"enqueue", "--", "--help"}, dir.Path());
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
}

TEST(Dispatch, HelpAndVersion) {
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    Outcome o = RunDrovane({word, "ignored"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    for (const char* usage :
         {"drovane migrate <connection_string>", "drovane process", "drovane help", "drovane version"}) {
      EXPECT_NE(o.out.find(usage), std::string::npos) << usage << " missing in:\n" << o.out;
    }
  }
  for (const char* word : {"version", "--version"}) {
    SCOPED_TRACE(word);
    Outcome o = RunDrovane({word});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(Lines(o.out).size(), 1u) << o.out;
    EXPECT_TRUE(o.out.starts_with("drovane ")) << o.out;
  }
  // Matched exactly, like the other command words.
  for (const char* word : {"Help", "-help", "--HELP", "-v", "Version"}) {
    SCOPED_TRACE(word);
    Outcome o = RunDrovane({word});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    ExpectStartupLines(o.err, {std::string("ERROR Unknown command command=") + word});
  }
}

TEST(Dispatch, MigrateFailureIsLogged) {
  Outcome o = RunDrovane({"migrate", "host=/nonexistent-drovane-dir dbname=none connect_timeout=1", "ignored", "args"});
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  auto lines = Lines(o.err);
  ASSERT_FALSE(lines.empty()) << o.err;
  auto rest = StartupRest(lines.back());
  ASSERT_TRUE(rest.has_value()) << o.err;
  EXPECT_TRUE(rest->starts_with("ERROR Failed to migrate database error=")) << o.err;
}

TEST(Dispatch, MalformedConnectionStringIsNotEchoed) {
  Outcome o = RunDrovane({"migrate", "postgresql://drovane:hunter2%zz@db.example/app"});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("Failed to migrate database"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("hunter2"), std::string::npos) << o.err;

  TempDir dir;
  dir.Write("config.yaml", "pg_conn_str: host=db.example password=hunter 2 x\nlog_level: info\n");
  o = RunDrovane({"process"}, dir.Path());
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Failed to create connection pool"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("hunter"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(" 2 x"), std::string::npos) << o.out;
}

TEST(ProcessCommand, MissingConfigFile) {
  TempDir dir;
  Outcome o = RunDrovane({"process"}, dir.Path());
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  const std::string cause = "open config.yaml: no such file or directory";
  // The open failure with its path, then the failed load.
  ExpectStartupLines(o.err, {"ERROR Failed to open config file path=config.yaml error=\"" + cause + "\"",
                             "ERROR Failed to load config error=\"failed to open config file: " + cause + "\""});
}

TEST(ProcessCommand, UnreadableConfig) {
  struct Case {
    const char* content;
    const char* error;
  };
  const Case cases[] = {
      {"", R"("failed to decode config file: EOF")"},
      {"log_level: info\n", R"("pg_conn_str is required")"},
      {"pg_conn_str: a\nqueues:\n  - name: emails\n", R"("queue \"emails\": command is required")"},
      {"pg_conn_str: a\nqueues:\n  - name: emails\n    command: 'true'\n    dir: /nonexistent-drovane-dir\n",
       R"("queue \"emails\": dir /nonexistent-drovane-dir: no such file or directory")"},
      {"pg_conn_str: \"a\nqueues:\n  - name: emails\n",
       R"("failed to decode config file: line 1, column 14: wrongly indented double-quoted scalar")"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("config.yaml", c.content);
    Outcome o = RunDrovane({"process"}, dir.Path());
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    ExpectStartupLines(o.err, {std::string("ERROR Failed to load config error=") + c.error});
  }
}

TEST(ProcessCommand, RejectedConnectionString) {
  TempDir dir;
  dir.Write("config.yaml", "pg_conn_str: not a connection string\nlog_level: info\n");
  Outcome o = RunDrovane({"process"}, dir.Path());
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  auto lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 1u) << o.out;
  auto rest = ServiceRest(lines[0]);
  ASSERT_TRUE(rest.has_value()) << o.out;
  EXPECT_TRUE(rest->starts_with(R"(level=ERROR msg="Failed to create connection pool" error=")")) << o.out;
}

// A configuration that serves no queue of the given database.
std::string ConfigFor(const test::TempDatabase& db, const std::string& level) {
  std::string cfg = "pg_conn_str: \"" + db.ConnString() + "\"\n";
  if (!level.empty()) cfg += "log_level: " + level + "\n";
  return cfg;
}

// The three records of a clean stop stand in the service log in this order
// (among the service's other records).
void ExpectShutdownRecords(const std::string& out) {
  const std::vector<std::string> want = {R"(level=INFO msg="Received shutdown signal, shutting down")",
                                         R"(level=INFO msg="Drovane shut down")",
                                         R"(level=INFO msg="Shutdown complete")"};
  std::vector<std::string> got;
  for (const auto& line : Lines(out)) {
    auto rest = ServiceRest(line);
    ASSERT_TRUE(rest.has_value()) << line;
    if (std::find(want.begin(), want.end(), *rest) != want.end()) got.push_back(*rest);
  }
  EXPECT_EQ(got, want) << out;
}

TEST(ProcessCommand, StopsCleanlyOnASignal) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string level;    // log_level; empty: unset
    bool block_at_start;  // SIGTERM blocked from the first instruction and sent before the service takes it
    bool close_out;       // the reader of standard output goes away first: log lines fail and are dropped
    std::vector<int> signals;
  };
  const Case cases[] = {
      {"SIGTERM", {"process"}, "info", false, false, {SIGTERM}},
      {"SIGINT", {"process"}, "info", false, false, {SIGINT}},
      {"SIGHUP", {"process"}, "info", false, false, {SIGHUP}},
      {"a signal sent at start is not lost", {"process"}, "info", true, false, {SIGTERM}},
      {"later signals change nothing", {"process"}, "info", false, false, {SIGTERM, SIGINT, SIGINT}},
      {"a broken pipe does not end it", {"process"}, "info", false, true, {SIGTERM}},
      {"quiet without log_level, extra arguments ignored",
       {"process", "extra", "arguments"},
       "",
       false,
       false,
       {SIGTERM}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    test::TempDatabase db;
    dir.Write("config.yaml", ConfigFor(db, c.level));
    ProcessOptions o = Drovane(c.args, dir.Path());
    if (c.block_at_start) {
      sigset_t mask;
      sigemptyset(&mask);
      sigaddset(&mask, SIGTERM);
      o.blocked = mask;
    }
    Process p(std::move(o));
    if (!c.block_at_start) {
      ASSERT_TRUE(p.WaitSignalsBlocked());
    }
    if (c.close_out) p.CloseOut();
    for (int sig : c.signals) p.Signal(sig);
    Outcome out = p.Finish();
    EXPECT_TRUE(out.exited);
    EXPECT_EQ(out.status, 0);
    if (c.close_out) continue;
    EXPECT_EQ(out.err, "");
    if (c.level.empty()) {
      // Below the WARN threshold nothing of a clean stop shows.
      EXPECT_EQ(out.out.find("level=INFO"), std::string::npos) << out.out;
      EXPECT_EQ(out.out.find("level=DEBUG"), std::string::npos) << out.out;
    } else {
      ExpectShutdownRecords(out.out);
    }
  }
}

TEST(ProcessCommand, StalledLogReaderDoesNotStopTheService) {
  // Standard output is a pipe that fills up and that nobody reads: log lines
  // are dropped after a short wait, and the stop signal is still acted on.
  TempDir dir;
  test::TempDatabase db;
  std::string cfg = ConfigFor(db, "debug") + "queues:\n";
  for (int i = 0; i < 40; ++i) cfg += "  - name: q" + std::to_string(i) + "\n    command: 'true'\n";
  dir.Write("config.yaml", cfg);
  ProcessOptions options = Drovane({"process"}, dir.Path());
  options.out_pipe_size = 4096;
  Process c(std::move(options));
  ASSERT_TRUE(c.WaitSignalsBlocked());
  ASSERT_TRUE(test::Eventually([&] { return c.OutQueued() >= 3500; }, 30s, 10ms))
      << "the service never filled its log pipe";
  c.Signal(SIGTERM);
  ASSERT_TRUE(c.Wait(60s).has_value()) << "the service did not end while its log reader stalled";
  Outcome o = c.Finish();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
}  // namespace drovane
