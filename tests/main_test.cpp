// Runs the built executable and checks its exit status and output.
#include <fcntl.h>
#include <gtest/gtest.h>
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

#include "support/pg.hpp"

extern char** environ;

namespace drovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "drovane-main-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

struct Outcome {
  bool exited = false;
  int status = -1;  // exit status, or the signal that ended it
  std::string out;
  std::string err;
};

// The executable as a child process with its standard output and error
// collected through pipes.
class Child {
 public:
  // outPipeSize: when set, the size of the standard output pipe.
  Child(const std::vector<std::string>& args, const std::string& dir, const sigset_t* mask = nullptr,
        int outPipeSize = 0) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (outPipeSize > 0) {
      EXPECT_GE(::fcntl(out[0], F_SETPIPE_SZ, outPipeSize), outPipeSize);
    }
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attr, &all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, mask != nullptr ? mask : &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    std::vector<char*> argv;
    std::string bin = DROVANE_BINARY;
    argv.push_back(bin.data());
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the process has SIGINT and SIGTERM blocked, which it does
  // first thing in the process command.
  bool WaitSubscribed() const {
    for (int i = 0; i < 2000; ++i) {
      std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (!line.starts_with("SigBlk:")) continue;
        unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
        if ((mask & want) == want) return true;
      }
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  void Signal(int sig) const { ::kill(pid_, sig); }

  // Bytes written to standard output and not read yet.
  int OutQueued() const {
    int n = 0;
    ::ioctl(out_, FIONREAD, &n);
    return n;
  }
  // Waits up to the limit for the process to end, reading nothing.
  bool WaitExit(std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = st;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Closes the reading end of standard output.
  void CloseOut() {
    ::close(out_);
    out_ = -1;
  }

  // Collects the output until both pipes close, then reaps the process.
  Outcome Finish() {
    Outcome o;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (out_ >= 0 || err_ >= 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the process did not end";
        return o;
      }
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      if (::poll(fds, 2, 100) < 0) continue;
      Drain(fds[0], out_, o.out);
      Drain(fds[1], err_, o.err);
    }
    int st = 0;
    if (exited_) {
      st = *exited_;
    } else {
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
    if (WIFEXITED(st)) {
      o.exited = true;
      o.status = WEXITSTATUS(st);
    } else if (WIFSIGNALED(st)) {
      o.status = WTERMSIG(st);
    }
    return o;
  }

 private:
  static void Drain(const pollfd& p, int& fd, std::string& into) {
    if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      fd = -1;
    }
  }

  pid_t pid_ = -1;
  std::optional<int> exited_;  // wait status once reaped by WaitExit
  int out_ = -1;
  int err_ = -1;
};

Outcome RunDrovane(const std::vector<std::string>& args, const std::string& dir = fs::temp_directory_path().string()) {
  Child c(args, dir);
  return c.Finish();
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
      {"migrate alone", {"migrate"}, "Usage: drovane migrate <connection_string>\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome o = RunDrovane(c.args);
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, c.out);
    ExpectStartupLines(o.err, c.errLog);
  }
}

TEST(Dispatch, HelpAndVersion) {
  for (const char* word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    Outcome o = RunDrovane({word, "ignored"});
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    for (const char* usage : {"drovane migrate <connection_string>", "drovane process", "drovane help",
                              "drovane version"}) {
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
  o = RunDrovane({"process"}, dir.str());
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("Failed to create connection pool"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("hunter"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find(" 2 x"), std::string::npos) << o.out;
}

TEST(ProcessCommand, MissingConfigFile) {
  TempDir dir;
  Outcome o = RunDrovane({"process"}, dir.str());
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  const std::string cause = "open config.yaml: no such file or directory";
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
    Outcome o = RunDrovane({"process"}, dir.str());
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    ExpectStartupLines(o.err, {std::string("ERROR Failed to load config error=") + c.error});
  }
}

TEST(ProcessCommand, RejectedConnectionString) {
  TempDir dir;
  dir.Write("config.yaml", "pg_conn_str: not a connection string\nlog_level: info\n");
  Outcome o = RunDrovane({"process"}, dir.str());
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

TEST(ProcessCommand, QuietStopWithoutLogLevel) {
  TempDir dir;
  test::TempDatabase db;
  dir.Write("config.yaml", ConfigFor(db, ""));
  Child c({"process", "extra", "arguments"}, dir.str());
  ASSERT_TRUE(c.WaitSubscribed());
  c.Signal(SIGTERM);
  Outcome o = c.Finish();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  // Below the WARN threshold nothing of a clean stop shows.
  EXPECT_EQ(o.out.find("level=INFO"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("level=DEBUG"), std::string::npos) << o.out;
  EXPECT_EQ(o.err, "");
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


TEST(ProcessCommand, ShutdownRecordsAtInfo) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    TempDir dir;
    test::TempDatabase db;
    dir.Write("config.yaml", ConfigFor(db, "info"));
    Child c({"process"}, dir.str());
    ASSERT_TRUE(c.WaitSubscribed());
    c.Signal(sig);
    Outcome o = c.Finish();
    EXPECT_TRUE(o.exited) << sig;
    EXPECT_EQ(o.status, 0) << sig;
    EXPECT_EQ(o.err, "") << sig;
    ExpectShutdownRecords(o.out);
  }
}

TEST(ProcessCommand, SignalSentAtStartIsNotLost) {
  // Blocked from the first instruction on, the signal waits until the process
  // command takes it.
  TempDir dir;
  test::TempDatabase db;
  dir.Write("config.yaml", ConfigFor(db, "info"));
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  Child c({"process"}, dir.str(), &mask);
  c.Signal(SIGTERM);
  Outcome o = c.Finish();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  ExpectShutdownRecords(o.out);
}

TEST(ProcessCommand, LaterSignalsChangeNothing) {
  TempDir dir;
  test::TempDatabase db;
  dir.Write("config.yaml", ConfigFor(db, "info"));
  Child c({"process"}, dir.str());
  ASSERT_TRUE(c.WaitSubscribed());
  c.Signal(SIGTERM);
  c.Signal(SIGINT);
  c.Signal(SIGINT);
  Outcome o = c.Finish();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
  ExpectShutdownRecords(o.out);
}

TEST(ProcessCommand, BrokenPipeDoesNotEndIt) {
  // Standard output closed by its reader: log lines fail to write and are dropped.
  TempDir dir;
  test::TempDatabase db;
  dir.Write("config.yaml", ConfigFor(db, "info"));
  Child c({"process"}, dir.str());
  ASSERT_TRUE(c.WaitSubscribed());
  c.CloseOut();
  c.Signal(SIGTERM);
  Outcome o = c.Finish();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0);
}

TEST(ProcessCommand, StalledLogReaderDoesNotStopTheService) {
  // Standard output is a pipe that fills up and that nobody reads: log lines
  // are dropped after a short wait, and the stop signal is still acted on.
  TempDir dir;
  test::TempDatabase db;
  std::string cfg = ConfigFor(db, "debug") + "queues:\n";
  for (int i = 0; i < 40; ++i) cfg += "  - name: q" + std::to_string(i) + "\n    command: 'true'\n";
  dir.Write("config.yaml", cfg);
  Child c({"process"}, dir.str(), nullptr, 4096);
  ASSERT_TRUE(c.WaitSubscribed());
  bool full = false;
  for (int i = 0; i < 3000 && !full; ++i) {
    full = c.OutQueued() >= 3500;
    if (!full) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(full) << "the service never filled its log pipe";
  c.Signal(SIGTERM);
  ASSERT_TRUE(c.WaitExit(60s)) << "the service did not end while its log reader stalled";
  Outcome o = c.Finish();
  EXPECT_TRUE(o.exited);
  EXPECT_EQ(o.status, 0) << o.err;
}

}  // namespace
}  // namespace drovane
