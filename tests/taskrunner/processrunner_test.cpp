#include "taskrunner/processrunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/startup.hpp"
#include "support/eventually.hpp"
#include "support/log_recorder.hpp"
#include "support/posix.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::taskrunner {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// A task of queue "q" together with its command's settings, as the tests
// write them: a runner is made for the settings, and runs the task.
struct TestTask {
  std::string Command;
  std::string Dir;
  std::vector<std::string> EnvVars;
  std::chrono::milliseconds Timeout{0};
  std::chrono::milliseconds StopGrace{0};
  std::size_t MaxOutputBytes = std::size_t{64} << 20;
  std::chrono::milliseconds ExitGrace = kExitGrace;
  std::string InData;

  CommandSpec Spec() const {
    return CommandSpec{.Queue = "q",
                       .Command = Command,
                       .Dir = Dir,
                       .EnvVars = EnvVars,
                       .Timeout = Timeout,
                       .StopGrace = StopGrace,
                       .MaxOutputBytes = MaxOutputBytes,
                       .ExitGrace = ExitGrace};
  }
  Task Claimed() const { return Task{.Id = 1, .InData = InData, .Attempt = 0}; }
};

TestTask MakeTask(std::string command, std::string input = "") {
  TestTask t;
  t.Command = std::move(command);
  t.InData = std::move(input);
  return t;
}

// Runs the task through a runner made for its settings.
Result<TaskResult> RunIn(const TestTask& task, const Scope& ctx) {
  ProcessTaskRunner runner(task.Spec());
  return runner.RunTask(task.Claimed(), ctx);
}

// Every test checks that the runs left no descriptor open in this process and
// no child unreaped.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A scope makes its descriptor on first use and keeps it as long as it
    // lives; those are not the runs' descriptors.
    (void)ctx_.Fd();
    (void)Scope::Never().Fd();
    fdsBefore_ = test::OpenFdCount();
  }
  void TearDown() override {
    EXPECT_EQ(test::OpenFdCount(), fdsBefore_) << "descriptors left open";
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }

  Result<TaskResult> Run(const TestTask& task) { return RunIn(task, ctx_); }
  // The child that a runner made for the task's settings would start.
  Cmd Prepare(const TestTask& task, const Scope& ctx) {
    return ProcessTaskRunner(task.Spec()).Prepare(task.Claimed(), ctx);
  }
  Result<TaskResult> Run(std::string command, std::string input = "") {
    return Run(MakeTask(std::move(command), std::move(input)));
  }

  // Runs the task on a thread of its own; Finished() tells whether it returned.
  class Background {
   public:
    Background(TestTask task, const Scope& ctx)
        : thread_([this, task = std::move(task), ctx]() mutable {
            result_.emplace(RunIn(task, ctx));
            finished_.store(true);
          }) {}
    bool Finished() const { return finished_.load(); }
    Result<TaskResult> Get() {
      thread_.join();
      return std::move(*result_);
    }

   private:
    std::optional<Result<TaskResult>> result_;
    std::atomic<bool> finished_{false};
    std::jthread thread_;
  };

  ProcessTaskRunner runner_;
  CancelSource cancel_;
  Scope ctx_ = cancel_.scope();
  int fdsBefore_ = 0;
};

struct ExitCase {
  std::string command;
  std::int64_t exitCode;
  TaskStatus status;
};

TEST_F(RunnerTest, ExitStatusDecidesTheStatus) {
  const std::vector<ExitCase> cases = {
      {"exit 0", 0, TaskStatus::TaskStatusCompleted},  {"true", 0, TaskStatus::TaskStatusCompleted},
      {"exit 1", 1, TaskStatus::TaskStatusFailed},     {"exit 74", 74, TaskStatus::TaskStatusFailed},
      {"exit 75", 75, TaskStatus::TaskStatusRetry},    {"exit 76", 76, TaskStatus::TaskStatusFailed},
      {"exit 255", 255, TaskStatus::TaskStatusFailed}, {"false", 1, TaskStatus::TaskStatusFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Run(c.command);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutData, "");
    EXPECT_EQ(r->Logs, "");
  }
}

TEST_F(RunnerTest, OutputAndErrorAreKeptApart) {
  auto r = Run("printf 'out1\\n'; printf 'err1\\n' >&2; printf out2; printf err2 >&2; exit 3");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->OutData, "out1\nout2");
  EXPECT_EQ(r->Logs, "err1\nerr2");
  EXPECT_EQ(r->ExitCode, 3);
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusFailed);
}

TEST_F(RunnerTest, InputReachesTheCommandByteForByte) {
  std::string input = "{\"a\":1}\n" + test::PseudoRandomBytes(1000, 7);
  auto r = Run("cat", input);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->OutData, input);
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted);
}

TEST_F(RunnerTest, ShellKilledBySignalIsInterruptedWhateverTheServiceIgnores) {
  // The service's own dispositions must not reach the child.
  test::SignalDispositionGuard ignInt(SIGINT, SIG_IGN);
  test::SignalDispositionGuard ignTerm(SIGTERM, SIG_IGN);
  test::SignalDispositionGuard ignPipe(SIGPIPE, SIG_IGN);
  for (const std::string sig : {"KILL", "TERM", "INT", "PIPE", "HUP"}) {
    SCOPED_TRACE(sig);
    auto r = Run("echo before; kill -" + sig + " $$; echo after");
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ExitCode, -1);
    EXPECT_EQ(r->Status, TaskStatus::TaskStatusInterrupted);
    EXPECT_EQ(r->OutData, "before\n");
  }
}

TEST_F(RunnerTest, InnerProgramKilledInsideSurvivingShellIsAnOrdinaryFailure) {
  const std::vector<std::pair<std::string, std::int64_t>> cases = {
      {"KILL", 128 + SIGKILL}, {"TERM", 128 + SIGTERM}, {"SEGV", 128 + SIGSEGV}};
  for (const auto& [sig, code] : cases) {
    SCOPED_TRACE(sig);
    auto r = Run("sh -c 'kill -" + sig + " $$'; exit $?");
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ExitCode, code);
    EXPECT_EQ(r->Status, TaskStatus::TaskStatusFailed);
  }
}

TEST_F(RunnerTest, CancellationKillsTheShellAtOnceWithSigkill) {
  TempDir dir;
  // The shell ignores every gentler signal: only SIGKILL ends it.
  TestTask task = MakeTask(
      "trap '' TERM INT HUP QUIT; echo started; touch started; "
      "i=0; while [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done; echo finished");
  task.Dir = dir.Path().string();
  auto start = std::chrono::steady_clock::now();
  Background run(task, ctx_);
  ASSERT_TRUE(test::WaitForFile(dir / "started"));
  EXPECT_FALSE(run.Finished());
  cancel_.Cancel();
  auto r = run.Get();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusAborted);
  EXPECT_EQ(r->OutData, "started\n");
  // The loop alone would take 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
}

TEST_F(RunnerTest, CancelledScopeStartsNoChild) {
  TempDir dir;
  cancel_.Cancel();
  TestTask task = MakeTask("touch ran");
  task.Dir = dir.Path().string();
  auto r = Run(task);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "context canceled");
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_FALSE(r.error().Is(taskrunner::kStartFailed));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(RunnerTest, ManyMegabytesEachWayWithoutDeadlock) {
  const std::string input = test::PseudoRandomBytes(6 << 20, 11);
  const std::string zeros(4 << 20, '\0');
  const std::string xs(3 << 20, 'x');
  struct Case {
    std::string command;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      // Both outputs while the input is read.
      {"tee /dev/stderr", input, input},
      // Output before the input is read.
      {"head -c " + std::to_string(zeros.size()) + " /dev/zero >&2; cat", input, zeros},
      // Output after the input is read.
      {"cat; head -c " + std::to_string(xs.size()) + " /dev/zero | tr '\\0' x >&2", input, xs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Run(c.command, input);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted);
    EXPECT_EQ(r->OutData.size(), c.out.size());
    EXPECT_TRUE(r->OutData == c.out);
    EXPECT_EQ(r->Logs.size(), c.err.size());
    EXPECT_TRUE(r->Logs == c.err);
  }
}

// Whether a SIGPIPE waits, blocked, on this thread or the process.
bool SigpipePending() {
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

TEST_F(RunnerTest, CommandThatLeavesItsInputUnreadIsJudgedByItsEnding) {
  // A process whose SIGPIPE has its default action: feeding a gone reader must
  // neither kill it nor leave a SIGPIPE pending on this thread.
  test::SignalDispositionGuard dflPipe(SIGPIPE, SIG_DFL);
  const std::string input = "{\"big\":\"" + std::string(4 << 20, 'a') + "\"}";
  struct Case {
    std::string command;
    std::int64_t exitCode;
    TaskStatus status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"echo '{\"data\":1}'", 0, TaskStatus::TaskStatusCompleted, "{\"data\":1}\n"},
      {"echo partial; exit 3", 3, TaskStatus::TaskStatusFailed, "partial\n"},
      {"head -c 5; exec 0<&-; echo; echo done", 0, TaskStatus::TaskStatusCompleted, "{\"big\ndone\n"},
      {"exec 0<&-; kill -TERM $$", -1, TaskStatus::TaskStatusInterrupted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto r = Run(c.command, input);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutData, c.out);
    EXPECT_FALSE(SigpipePending());
  }
}

TEST_F(RunnerTest, TaskEntryOverridesInheritedVariableOnce) {
  test::EnvVarGuard probe("DROVANE_RUNNER_PROBE", "inherited");
  test::EnvVarGuard other("DROVANE_RUNNER_OTHER", "kept");
  TestTask task = MakeTask("tr '\\0' '\\n' < /proc/$$/environ | grep -E '^(DROVANE_RUNNER_[A-Z]+|SECRET_KEY)=' | sort");
  task.EnvVars = {"DROVANE_RUNNER_PROBE=first", "SECRET_KEY=s3cr=t", "DROVANE_RUNNER_PROBE=task"};
  // A runner takes the service's environment when it is made.
  auto r = Run(task);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->OutData, "DROVANE_RUNNER_OTHER=kept\nDROVANE_RUNNER_PROBE=task\nSECRET_KEY=s3cr=t\n");
}

TEST_F(RunnerTest, DirIsTheWorkingDirectoryAndInheritedPwdIsPassedUnchanged) {
  TempDir dir;
  const std::string cwd = std::filesystem::current_path().string();
  test::EnvVarGuard pwd("PWD", cwd);
  TestTask task = MakeTask("readlink /proc/$$/cwd; tr '\\0' '\\n' < /proc/$$/environ | grep '^PWD='");
  task.Dir = dir.Path().string();
  auto r = Run(task);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->OutData, dir.Path().string() + "\nPWD=" + cwd + "\n");

  task.Dir.clear();
  r = Run(task);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->OutData, std::filesystem::canonical(cwd).string() + "\nPWD=" + cwd + "\n");
}

TEST_F(RunnerTest, UnusableDirFailsTheStart) {
  TempDir dir;
  test::WriteFile(dir / "file", "x");
  for (const std::string& bad : {dir / "missing", dir / "file"}) {
    SCOPED_TRACE(bad);
    TestTask task = MakeTask("echo ran");
    task.Dir = bad;
    auto r = Run(task);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().What().find(bad), std::string::npos) << r.error().What();
    EXPECT_TRUE(r.error().Is(taskrunner::kStartFailed));
  }
}

TEST_F(RunnerTest, ShellIsFoundThroughTheServicePathOnly) {
  TempDir dir;
  const auto bin = dir.Path() / "bin";
  std::filesystem::create_directory(bin);
  test::WriteFile((bin / "sh").string(), "#!/bin/dash\necho fake shell\n");
  std::filesystem::permissions(bin / "sh", std::filesystem::perms::owner_all);
  const std::string relBin = std::filesystem::relative(bin).string();
  ASSERT_NE(relBin.front(), '/');

  const std::string relative = "exec: \"sh\": cannot run executable found relative to current directory";
  struct Case {
    std::string path;
    bool cdIntoBin;
    std::vector<std::string> envVars;
    std::string wantOut;  // empty: want the error
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {relBin + ":/usr/bin:/bin", false, {}, "", relative},
      {":/usr/bin:/bin", true, {}, "", relative},
      {"/usr/bin:/bin::" + relBin, true, {}, "real\n", ""},
      {bin.string() + ":/usr/bin:/bin", false, {}, "fake shell\n", ""},
      {"/nonexistent", false, {}, "", "exec: \"sh\": executable file not found in $PATH"},
      {"", false, {}, "", "exec: \"sh\": executable file not found in $PATH"},
      // The child's own PATH plays no part in the look-up.
      {"/usr/bin:/bin", false, {"PATH=" + bin.string()}, "real\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::EnvVarGuard path("PATH", c.path);
    std::optional<test::CwdGuard> cd;
    if (c.cdIntoBin) cd.emplace(bin);
    TestTask task = MakeTask("echo real");
    task.EnvVars = c.envVars;
    // The shell is looked up when a runner is made.
    auto r = RunIn(task, Scope::Never());
    if (c.wantOut.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.wantErr);
      EXPECT_TRUE(r.error().Is(taskrunner::kStartFailed));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(r->OutData, c.wantOut);
    }
  }
}

// The shell is found once, when the runner is made, not for every task.
TEST_F(RunnerTest, TheShellIsLookedUpOncePerRunner) {
  ProcessTaskRunner runner(MakeTask("echo real").Spec());
  test::EnvVarGuard path("PATH", "/nonexistent");
  for (int i = 0; i < 2; ++i) {
    auto r = runner.RunTask(MakeTask("echo real").Claimed(), Scope::Never());
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->OutData, "real\n");
  }
}

TEST_F(RunnerTest, NulInEnvironmentEntryFailsTheStart) {
  TempDir dir;
  TestTask task = MakeTask("touch ran");
  task.Dir = dir.Path().string();
  task.EnvVars = {"GOOD=1", std::string("BAD=a\0b", 7)};
  auto r = Run(task);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "exec: environment variable contains NUL");
  EXPECT_TRUE(r.error().Is(taskrunner::kStartFailed));
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST_F(RunnerTest, BackgroundProcessHoldingOutputKeepsTheRunGoingDuringTheGrace) {
  TempDir dir;
  TestTask task = MakeTask(
      "(while [ ! -e go ]; do sleep 0.01; done; echo late) & "
      "echo early; echo $$ > pid.tmp && mv pid.tmp pid");
  task.Dir = dir.Path().string();
  task.ExitGrace = 60s;
  Background run(task, ctx_);
  ASSERT_TRUE(test::WaitForFile(dir / "pid"));
  const pid_t shell = std::stoi(test::ReadFile(dir / "pid"));
  ASSERT_TRUE(test::WaitForZombie(shell));
  // The shell has ended; its background child still holds standard output.
  EXPECT_FALSE(run.Finished());
  test::WriteFile(dir / "go", "");
  auto r = run.Get();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted);
  EXPECT_EQ(r->OutData, "early\nlate\n");
}

TEST_F(RunnerTest, CancellationKillsTheWholeProcessGroup) {
  TempDir dir;
  // A background child holds standard output; only a kill of the group ends it.
  TestTask task = MakeTask(
      "(echo $$ > bg; while :; do sleep 0.05; done; echo late) & "
      "echo early; echo $$ > pid.tmp && mv pid.tmp pid; exec sleep 30");
  task.Dir = dir.Path().string();
  Background run(task, ctx_);
  ASSERT_TRUE(test::WaitForFile(dir / "pid"));
  ASSERT_TRUE(test::WaitForFile(dir / "bg"));
  cancel_.Cancel();
  auto r = run.Get();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusAborted);
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->OutData, "early\n");
}

TEST_F(RunnerTest, CancellationAfterTheShellEndedStopsWhatHoldsTheOutput) {
  // The shell has ended by itself; a background child still holds standard
  // output when the scope is cancelled. It is killed with the group, and the
  // shell's status decides, except that an exit status of 0 no longer stands
  // for a finished task.
  struct Case {
    std::string end;
    bool wantErr;
    std::int64_t exitCode;
    TaskStatus status;
  };
  const std::vector<Case> cases = {
      {"exit 0", true, 0, TaskStatus::TaskStatusCompleted},
      {"exit 3", false, 3, TaskStatus::TaskStatusFailed},
      {"exit 75", false, 75, TaskStatus::TaskStatusRetry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    TempDir dir;
    CancelSource src;
    TestTask task = MakeTask(
        "(while :; do sleep 0.05; done; echo late) & echo early; echo $$ > pid.tmp && mv pid.tmp pid; " + c.end);
    task.Dir = dir.Path().string();
    task.ExitGrace = 60s;
    Background run(task, src.scope());
    ASSERT_TRUE(test::WaitForFile(dir / "pid"));
    ASSERT_TRUE(test::WaitForZombie(std::stoi(test::ReadFile(dir / "pid"))));
    EXPECT_FALSE(run.Finished());
    src.Cancel();
    auto r = run.Get();
    if (c.wantErr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), "context canceled");
      EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutData, "early\n");
  }
}

TEST_F(RunnerTest, DescendantThatLeftTheGroupDelaysTheEndOnlyBriefly) {
  // setsid moves the background child into a session of its own, out of
  // reach of the group kill; it keeps standard output open. The group is
  // killed by the cancellation, or once the shell has exited and its grace
  // has passed.
  for (const bool cancelled : {true, false}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "the shell exited");
    TempDir dir;
    test::LogRecorder rec;
    CancelSource src;
    Cmd cmd = Prepare(MakeTask("setsid sh -c 'echo $$ > esc.tmp && mv esc.tmp esc; exec sleep 30' & "
                               "echo early; while [ ! -e esc ]; do sleep 0.01; done; touch started; " +
                               std::string(cancelled ? "exec sleep 30" : "exit 0")),
                      src.scope());
    cmd.Dir = dir.Path().string();
    cmd.limits.EscapedOutputWait = 200ms;
    cmd.limits.ExitGrace = 200ms;
    std::optional<Result<cmdResult>> result;
    std::jthread run([&] { result.emplace(runner_.RunCommand(cmd, "")); });
    ASSERT_TRUE(test::WaitForFile(dir / "started"));
    const pid_t escaped = std::stoi(test::ReadFile(dir / "esc"));
    if (cancelled) src.Cancel();
    run.join();
    // The run is over while the escaped process still lives.
    EXPECT_EQ(::kill(escaped, 0), 0);
    ::kill(escaped, SIGKILL);
    ASSERT_TRUE(result->has_value()) << result->error().What();
    EXPECT_EQ((*result)->ExitCode, cancelled ? -1 : 0);
    EXPECT_EQ(Classify(**result, cancelled),
              cancelled ? TaskStatus::TaskStatusAborted : TaskStatus::TaskStatusCompleted);
    EXPECT_EQ((*result)->OutData, "early\n");
    EXPECT_EQ(rec.Count("Command output still open after its process group was killed, no longer reading it"), 1u);
  }
}

TEST_F(RunnerTest, StopGraceSendsSigtermFirstThenSigkill) {
  struct Case {
    std::string name;
    std::string command;
    std::chrono::milliseconds grace;
    std::int64_t exitCode;
    TaskStatus status;
    std::string out;
  };
  const std::string loop = "touch started; while :; do sleep 0.05; done";
  const std::vector<Case> cases = {
      // The command ends on SIGTERM by itself: its own ending decides.
      {"default action", "touch started; exec sleep 30", 20s, -1, TaskStatus::TaskStatusAborted, ""},
      {"finishes on TERM", "trap 'echo finishing; exit 0' TERM; " + loop, 20s, 0, TaskStatus::TaskStatusCompleted,
       "finishing\n"},
      {"fails on TERM", "trap 'exit 3' TERM; " + loop, 20s, 3, TaskStatus::TaskStatusFailed, ""},
      // It goes on after SIGTERM: SIGKILL once the grace has passed.
      {"ignores TERM", "trap 'echo term' TERM; " + loop, 300ms, -1, TaskStatus::TaskStatusAborted, "term\n"},
      // No grace: SIGKILL at once, the trap never runs.
      {"no grace", "trap 'echo term; exit 0' TERM; " + loop, 0ms, -1, TaskStatus::TaskStatusAborted, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CancelSource src;
    TestTask task = MakeTask(c.command);
    task.Dir = dir.Path().string();
    task.StopGrace = c.grace;
    Background run(task, src.scope());
    ASSERT_TRUE(test::WaitForFile(dir / "started"));
    src.Cancel();
    auto r = run.Get();
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutData, c.out);
    EXPECT_FALSE(r->TimedOut);
  }
}

TEST_F(RunnerTest, TimeLimitKillsTheGroup) {
  struct Case {
    std::string command;
    std::chrono::milliseconds limit;
    bool timedOut;
    std::int64_t exitCode;
    TaskStatus status;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"echo early; exec sleep 30", 200ms, true, -1, TaskStatus::TaskStatusInterrupted, "early\n"},
      // Gentler signals are not enough for the time limit.
      {"trap '' TERM INT HUP; echo early; while :; do sleep 0.05; done", 200ms, true, -1,
       TaskStatus::TaskStatusInterrupted, "early\n"},
      // The shell ended at once; its background child held the output.
      {"(sleep 30; echo late) & echo early", 200ms, true, 0, TaskStatus::TaskStatusInterrupted, "early\n"},
      {"echo quick", 20s, false, 0, TaskStatus::TaskStatusCompleted, "quick\n"},
      {"echo quick; exit 75", 20s, false, 75, TaskStatus::TaskStatusRetry, "quick\n"},
      {"echo unlimited", 0ms, false, 0, TaskStatus::TaskStatusCompleted, "unlimited\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TestTask task = MakeTask(c.command);
    task.Timeout = c.limit;
    auto r = Run(task);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->TimedOut, c.timedOut);
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutData, c.out);
  }
}

TEST_F(RunnerTest, OutputIsBoundedAndTheChildNeverBlocks) {
  constexpr std::size_t kLimit = 1000;
  auto bytes = [](std::size_t n) { return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' x"; };
  auto xs = [](std::size_t n) { return std::string(n, 'x'); };
  auto notice = [](std::size_t n) {
    return "\n[standard error truncated: " + std::to_string(n) + " more bytes not kept]\n";
  };
  struct Case {
    std::string command;
    bool tooLarge;
    TaskStatus status;
    std::string out;
    std::string logs;
  };
  const std::vector<Case> cases = {
      {bytes(kLimit), false, TaskStatus::TaskStatusCompleted, xs(kLimit), ""},
      {bytes(kLimit + 1), true, TaskStatus::TaskStatusFailed, "", ""},
      // Far more than a pipe holds: the child runs to its end all the same.
      {bytes(5 << 20) + "; echo done >&2", true, TaskStatus::TaskStatusFailed, "", "done\n"},
      {bytes(5 << 20) + "; exit 75", true, TaskStatus::TaskStatusRetry, "", ""},
      {bytes(kLimit) + " >&2", false, TaskStatus::TaskStatusCompleted, "", xs(kLimit)},
      {bytes(kLimit + 500) + " >&2; echo ok", false, TaskStatus::TaskStatusCompleted, "ok\n", xs(kLimit) + notice(500)},
      {bytes(5 << 20) + " >&2; exit 4", false, TaskStatus::TaskStatusFailed, "",
       xs(kLimit) + notice((5 << 20) - kLimit)},
      {bytes(3 * kLimit) + " | tee /dev/stderr", true, TaskStatus::TaskStatusFailed, "",
       xs(kLimit) + notice(2 * kLimit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TestTask task = MakeTask(c.command);
    task.MaxOutputBytes = kLimit;
    auto r = Run(task);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->OutputTooLarge, c.tooLarge);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutData, c.out);
    EXPECT_EQ(r->Logs, c.logs);
  }
}

TEST_F(RunnerTest, ServiceCredentialsStayOutOfTheCommandsEnvironment) {
  test::EnvVarGuard pw("PGPASSWORD", "service-secret");
  test::EnvVarGuard role("DROVANE_ROLE_PASSWORD", "role-secret");
  test::EnvVarGuard passfile("PGPASSFILE", "/srv/pgpass");
  const std::string show =
      "tr '\\0' '\\n' < /proc/$$/environ | grep -E "
      "'^(PGPASSWORD|PGPASSFILE|DROVANE_ROLE_PASSWORD|DROVANE_RUNNER_LATE)=' | sort";
  struct Case {
    std::vector<std::string> envVars;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "PGPASSFILE=/srv/pgpass\n"},
      // A queue's secrets may use the same names.
      {{"PGPASSWORD=queue-secret", "DROVANE_ROLE_PASSWORD=r"},
       "DROVANE_ROLE_PASSWORD=r\nPGPASSFILE=/srv/pgpass\nPGPASSWORD=queue-secret\n"},
  };
  std::vector<std::unique_ptr<ProcessTaskRunner>> runners;
  for (const auto& c : cases) {
    TestTask task = MakeTask(show);
    task.EnvVars = c.envVars;
    runners.push_back(std::make_unique<ProcessTaskRunner>(task.Spec()));
  }
  // Set after the runners were made: not inherited.
  test::EnvVarGuard late("DROVANE_RUNNER_LATE", "late");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = runners[i]->RunTask(MakeTask(show).Claimed(), ctx_);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->OutData, cases[i].want);
  }
}

TEST_F(RunnerTest, ARunStartsNoThread) {
  auto threads = [] {
    int n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  TempDir dir;
  TestTask task = MakeTask("touch started; exec sleep 30", std::string(1 << 20, 'i'));
  task.Dir = dir.Path().string();
  // A sanitizer runtime starts a helper thread of its own along with the
  // first thread of the process; let that happen before counting.
  std::thread([] {}).join();
  const int before = threads();
  Background run(task, ctx_);  // the one thread this test starts
  ASSERT_TRUE(test::WaitForFile(dir / "started"));
  EXPECT_EQ(threads(), before + 1);
  cancel_.Cancel();
  auto r = run.Get();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusAborted);
}

TEST_F(RunnerTest, CancellationAtAnyMomentEndsEveryRunCleanly) {
  // Cancel while runs start, feed, drain and wait, at varying moments.
  const std::string input(200000, 'i');
  for (int round = 0; round < 20; ++round) {
    CancelSource src;
    std::jthread canceller([&src, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(round * 300));
      src.Cancel();
    });
    for (int i = 0; i < 5; ++i) {
      auto r = RunIn(MakeTask("head -c 1000; cat >/dev/null; echo done", input), src.scope());
      if (!r) {
        EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().What();
        continue;
      }
      EXPECT_TRUE(r->Status == TaskStatus::TaskStatusCompleted || r->Status == TaskStatus::TaskStatusAborted)
          << static_cast<int>(r->Status);
      if (r->Status == TaskStatus::TaskStatusCompleted) {
        EXPECT_EQ(r->OutData, input.substr(0, 1000) + "done\n");
      }
    }
  }
}

TEST_F(RunnerTest, ChildInheritsOnlyItsThreePipes) {
  // A descriptor opened without close-on-exec must not reach the child either.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  fdsBefore_ = test::OpenFdCount();
  auto r = Run("ls /proc/self/fd");
  ::close(leaky);
  fdsBefore_ = test::OpenFdCount();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // 3 is the directory that ls itself opened.
  EXPECT_EQ(r->OutData, "0\n1\n2\n3\n");
  r = Run("readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 | cut -d: -f1");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->OutData, "pipe\npipe\npipe\n");
}

TEST_F(RunnerTest, ChildGetsStartupMaskAndDefaultDispositions) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  sigset_t oldMask;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  test::SignalDispositionGuard ignUsr2(SIGUSR2, SIG_IGN);
  test::SignalDispositionGuard ignPipe(SIGPIPE, SIG_IGN);
  test::SignalDispositionGuard ignInt(SIGINT, SIG_IGN);
  // Read by the shell itself, with builtins only: while it forks the shell
  // blocks signals for a moment, which a second process could catch.
  auto r =
      Run("while read -r k v; do case $k in SigBlk:|SigIgn:) printf '%s\\t%s\\n' $k $v;; esac; done "
          "< /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // SIGXFSZ alone is ignored, so that a write beyond the file size limit fails.
  sigset_t ignored;
  sigemptyset(&ignored);
  sigaddset(&ignored, SIGXFSZ);
  EXPECT_EQ(r->OutData,
            "SigBlk:\t" + test::SigsetHex(StartupSignalMask()) + "\nSigIgn:\t" + test::SigsetHex(ignored) + "\n");
}

TEST_F(RunnerTest, AWriteBeyondTheFileSizeLimitFailsWithoutKillingTheWriter) {
  struct Case {
    std::string command;
    std::int64_t exitCode;
    std::string out;
  };
  const std::vector<Case> cases = {
      // The writer is the shell's own process: its status tells.
      {"exec head -c 5000 /dev/zero > big", 1, ""},
      // A program that the shell started: the shell goes on and reports it.
      {"head -c 5000 /dev/zero > big; echo $?", 0, "1\n"},
  };
  auto attrs = std::make_shared<SpawnAttrs>();
  attrs->limits = {ResourceLimit{RLIMIT_FSIZE, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    TempDir dir;
    Cmd cmd = Prepare(MakeTask(c.command), ctx_);
    cmd.Dir = dir.Path().string();
    cmd.Attrs = attrs;
    auto r = runner_.RunCommand(cmd, "");
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_FALSE(r->Interrupted);
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->OutData, c.out);
    EXPECT_NE(r->ErrData.find("File too large"), std::string::npos) << r->ErrData;
    EXPECT_EQ(std::filesystem::file_size(dir / "big"), 1000u);
  }
}

TEST_F(RunnerTest, ChildLeadsAProcessGroupOfItsOwn) {
  auto r = Run("echo $$; cut -d' ' -f5 /proc/$$/stat");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  const auto nl = r->OutData.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string shell = r->OutData.substr(0, nl);
  EXPECT_EQ(r->OutData, shell + "\n" + shell + "\n");
  EXPECT_NE(shell, std::to_string(::getpgrp()));
}

TEST_F(RunnerTest, RunsOfSeveralWorkersDoNotHoldEachOthersPipes) {
  TempDir dir;
  TestTask slow = MakeTask("touch started; exec sleep 30");
  slow.Dir = dir.Path().string();
  Background longRun(slow, ctx_);
  ASSERT_TRUE(test::WaitForFile(dir / "started"));
  // Quick runs started meanwhile on other threads must see their own end of
  // file although the long run's child exists.
  std::vector<std::future<bool>> quick;
  quick.reserve(3);
  for (int w = 0; w < 3; ++w) {
    quick.push_back(std::async(std::launch::async, [w] {
      ProcessTaskRunner runner(MakeTask("cat; echo err >&2").Spec());
      for (int i = 0; i < 10; ++i) {
        const std::string input = "worker " + std::to_string(w) + " run " + std::to_string(i);
        auto r = runner.RunTask(MakeTask("cat; echo err >&2", input).Claimed(), Scope::Never());
        if (!r || r->OutData != input || r->Logs != "err\n") return false;
      }
      return true;
    }));
  }
  for (auto& f : quick) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_FALSE(longRun.Finished());
  cancel_.Cancel();
  auto r = longRun.Get();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusAborted);
}

TEST_F(RunnerTest, LogLinesOfARun) {
  test::LogRecorder rec;
  auto r = Run("kill -KILL $$");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(rec.Messages(), (std::vector<std::string>{"Running command", "waiting for command to finish",
                                                      "Exit code-1, checking for signal", "Process was signalled"}));
  EXPECT_EQ(rec.Attr("Running command", "command"), "kill -KILL $$");
}

// The input cannot be written or closed for a reason other than a gone reader.
ssize_t failingWrite(int, const void*, std::size_t) {
  errno = EIO;
  return -1;
}
int failingClose(int fd) {
  ::close(fd);
  errno = EIO;
  return -1;
}

// The first write of the input happens on the thread that starts the run:
// a reader gone by then raises SIGPIPE there, which must neither end the
// process nor stay pending on that thread.
ssize_t goneReaderWrite(int, const void*, std::size_t) {
  ::raise(SIGPIPE);
  errno = EPIPE;
  return -1;
}

TEST_F(RunnerTest, AReaderGoneBeforeTheFirstWriteEndsNothingButTheRun) {
  test::SignalDispositionGuard dflPipe(SIGPIPE, SIG_DFL);
  Cmd cmd = Prepare(MakeTask("exit 4"), ctx_);
  cmd.Stdin = StdinOps{&goneReaderWrite, &::close};
  auto r = runner_.RunCommand(cmd, "some input");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->ExitCode, 4);
  EXPECT_FALSE(SigpipePending());
}

TEST_F(RunnerTest, FailedInputEndsTheCommandAndReturnsTheError) {
  struct Case {
    StdinOps ops;
    std::string want;
  };
  const std::vector<Case> cases = {
      {StdinOps{&failingWrite, &::close}, "failed to write to stdin: write: Input/output error"},
      {StdinOps{&::write, &failingClose}, "failed to close stdin: close: Input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    TempDir dir;
    // Would run until told to stop: the run must not wait for it, nor leave
    // it running unwatched.
    Cmd cmd = Prepare(MakeTask("cat >/dev/null; while [ ! -e go ]; do sleep 0.01; done; touch finished"), ctx_);
    cmd.Dir = dir.Path().string();
    cmd.Stdin = c.ops;
    auto r = runner_.RunCommand(cmd, "some input");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.want);
    // The shell was reaped (the fixture checks that no child is left).
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// The start's system calls, failing on the chosen call with the chosen errno.
int gFailErrno = 0;
int gFailCall = 0;  // 1: the first pipe, 3: the third; for spawn, ignored
int gPipeCalls = 0;
int failingPipe2(int fds[2], int flags) {
  if (++gPipeCalls == gFailCall) {
    errno = gFailErrno;
    return -1;
  }
  return ::pipe2(fds, flags);
}
std::string_view gFailStep = "exec";
std::expected<pid_t, SpawnError> failingSpawn(const SpawnRequest&) {
  return std::unexpected(SpawnError{gFailStep, gFailErrno});
}

// A start that fails for want of the service's resources is told apart from
// one that fails for a reason of the command's own.
TEST_F(RunnerTest, AStartThatTheServiceLacksResourcesForIsToldApart) {
  struct Case {
    const char* call;  // "pipe" or a step of the spawn
    int nth;
    int err;
    bool queueLimits;  // the queue sets limits of its own
    bool shortage;     // kNoResources; else kStartFailed
  };
  const Case cases[] = {
      {"pipe", 1, EMFILE, false, true},
      {"pipe", 3, ENFILE, false, true},
      {"pipe", 2, ENOMEM, false, true},
      {"vfork", 0, EAGAIN, false, true},
      {"exec", 0, EAGAIN, false, true},
      {"exec", 0, ENOMEM, false, true},
      {"dup2", 0, EMFILE, false, true},
      {"exec", 0, ENFILE, false, true},
      {"exec", 0, ENOBUFS, false, true},
      {"exec", 0, ENOENT, false, false},
      {"exec", 0, EACCES, false, false},
      {"exec", 0, ENOEXEC, false, false},
      {"exec", 0, E2BIG, false, false},
      {"chdir", 0, ENOTDIR, false, false},
      // Under the queue's own limits, running short in the child is the queue's.
      {"vfork", 0, EAGAIN, true, true},
      {"dup2", 0, EMFILE, true, true},
      {"exec", 0, EAGAIN, true, false},
      {"exec", 0, ENOMEM, true, false},
      {"setresuid", 0, EAGAIN, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::strerror(c.err) + (c.queueLimits ? " with limits" : ""));
    gFailErrno = c.err;
    gFailCall = c.nth;
    gFailStep = c.call;
    gPipeCalls = 0;
    TempDir dir;
    Cmd cmd = Prepare(MakeTask("touch ran"), ctx_);
    cmd.Dir = dir.Path().string();
    if (c.queueLimits) {
      auto attrs = std::make_shared<SpawnAttrs>();
      attrs->limits.push_back({RLIMIT_NPROC, 100});
      cmd.Attrs = std::move(attrs);
    }
    if (std::string_view(c.call) == "pipe") {
      cmd.Start.pipe2 = &failingPipe2;
    } else {
      cmd.Start.spawn = &failingSpawn;
    }
    auto r = runner_.RunCommand(cmd, "");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().What().find(std::strerror(c.err)), std::string::npos) << r.error().What();
    EXPECT_EQ(r.error().Is(taskrunner::kNoResources), c.shortage) << r.error().What();
    EXPECT_EQ(r.error().Is(taskrunner::kStartFailed), !c.shortage) << r.error().What();
    if (!c.queueLimits && std::string_view(c.call) != "chdir") {
      EXPECT_EQ(ShortOfResources(c.err), c.shortage);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  }
}

// With no descriptor left, the real pipe fails the same way.
TEST_F(RunnerTest, NoDescriptorLeftIsAShortage) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime checks memory through a pipe of its own, which
  // the exhausted limit refuses as well, and then reports objects as bad.
  GTEST_SKIP() << "needs descriptors that the sanitizer runtime takes";
#endif
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // Room for one more descriptor, where a pipe needs two.
  const int lowestFree = ::dup(0);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowestFree) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto r = Run("echo ran");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(taskrunner::kNoResources)) << r.error().What();
  EXPECT_EQ(r.error().What(), "pipe: Too many open files");
  auto again = Run("echo ran");
  ASSERT_TRUE(again.has_value()) << again.error().What();
  EXPECT_EQ(again->OutData, "ran\n");
}

// Watches runs together from the calling thread, as the service's run loop
// does, until every one is over or a minute has passed; their results, in
// order (none for a run that was not over).
std::vector<std::optional<Result<TaskResult>>> WatchTogether(std::vector<std::unique_ptr<ActiveRun>>& runs) {
  using Clock = ActiveRun::Clock;
  SigpipeHold hold;
  std::vector<std::optional<Result<TaskResult>>> results(runs.size());
  std::vector<pollfd> fds;
  std::vector<std::pair<std::size_t, std::size_t>> spans(runs.size());  // first, count
  const auto giveUp = Clock::now() + 60s;
  std::size_t left = runs.size();
  while (left > 0 && Clock::now() < giveUp) {
    fds.clear();
    auto due = giveUp;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (results[i]) continue;
      const std::size_t first = fds.size();
      const auto d = runs[i]->Watch(fds);
      spans[i] = {first, fds.size() - first};
      if (d) due = std::min(due, *d);
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
    if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait, 0))) < 0) {
      for (auto& p : fds) p.revents = 0;
    }
    const auto now = Clock::now();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (results[i]) continue;
      if (runs[i]->Advance(std::span<const pollfd>(fds).subspan(spans[i].first, spans[i].second), now)) {
        results[i].emplace(runs[i]->Finish());
        --left;
      }
    }
  }
  return results;
}

// Whether process pid is gone, or has ended and only waits to be reaped by
// the process that took it over.
bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

TEST_F(RunnerTest, RunsWatchedTogetherFromOneThreadEachGetTheirOwnOutput) {
  TempDir dir;
  // Each command copies its input, more than a pipe holds, to its output,
  // then waits until every one has: that ends only if the watching thread
  // serves all the runs at once.
  TestTask task = MakeTask(
      "cat; touch copied.$DROVANE_TASK_ID; "
      "until [ -e copied.1 ] && [ -e copied.2 ] && [ -e copied.3 ]; do sleep 0.01; done; "
      "echo \"task $DROVANE_TASK_ID\" >&2");
  task.Dir = dir.Path().string();
  ProcessTaskRunner runner(task.Spec());
  std::vector<std::string> inputs;
  std::vector<std::unique_ptr<ActiveRun>> runs;
  for (int id = 1; id <= 3; ++id) {
    inputs.push_back(test::PseudoRandomBytes(300000, static_cast<unsigned>(id)));
    // The task is gone before its run is watched: the run feeds its own copy.
    auto claimed = std::make_unique<Task>(Task{.Id = id, .InData = inputs.back(), .Attempt = 1});
    runs.push_back(runner.Begin(*claimed, ctx_));
    claimed->InData.assign(claimed->InData.size(), 'x');
  }
  auto results = WatchTogether(runs);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(i + 1);
    ASSERT_TRUE(results[i].has_value()) << "the run was not over";
    const auto& r = *results[i];
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted);
    EXPECT_TRUE(r->OutData == inputs[i]) << r->OutData.size() << " bytes";
    EXPECT_EQ(r->Logs, "task " + std::to_string(i + 1) + "\n");
  }
}

TEST_F(RunnerTest, RunsWatchedTogetherKeepTheirOwnLimitsAndCancellation) {
  TempDir dir;
  struct Case {
    std::string name;
    TestTask task;
    bool cancelled;  // its scope is cancelled once every cancelled one has started
    bool timedOut;
    std::int64_t exitCode;
    TaskStatus status;
    std::string out;
  };
  auto task = [&](std::string command, std::chrono::milliseconds timeout, std::chrono::milliseconds grace) {
    TestTask t = MakeTask(std::move(command));
    t.Dir = dir.Path().string();
    t.Timeout = timeout;
    t.StopGrace = grace;
    return t;
  };
  const std::string loop = "while :; do sleep 0.05; done";
  const std::vector<Case> cases = {
      {"time limit", task("echo early; exec sleep 30", 200ms, 0ms), false, true, -1, TaskStatus::TaskStatusInterrupted,
       "early\n"},
      {"quick", task("sleep 0.2; echo x", 0ms, 0ms), false, false, 0, TaskStatus::TaskStatusCompleted, "x\n"},
      {"quick too", task("sleep 0.2; echo y", 20s, 0ms), false, false, 0, TaskStatus::TaskStatusCompleted, "y\n"},
      {"finishes on TERM", task("trap 'echo finishing; exit 0' TERM; touch started.1; " + loop, 0ms, 20s), true, false,
       0, TaskStatus::TaskStatusCompleted, "finishing\n"},
      {"ignores TERM", task("trap 'echo term' TERM; touch started.2; " + loop, 0ms, 300ms), true, false, -1,
       TaskStatus::TaskStatusAborted, "term\n"},
  };
  CancelSource stop;
  std::vector<std::unique_ptr<ProcessTaskRunner>> runners;
  std::vector<std::unique_ptr<ActiveRun>> runs;
  for (const auto& c : cases) {
    runners.push_back(std::make_unique<ProcessTaskRunner>(c.task.Spec()));
    runs.push_back(runners.back()->Begin(c.task.Claimed(), c.cancelled ? stop.scope() : ctx_));
  }
  std::jthread canceller([&] {
    if (test::WaitForFile(dir / "started.1") && test::WaitForFile(dir / "started.2")) stop.Cancel();
  });
  auto results = WatchTogether(runs);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(results[i].has_value()) << "the run was not over";
    const auto& r = *results[i];
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->TimedOut, c.timedOut);
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutData, c.out);
  }
}

TEST_F(RunnerTest, ARunThatCannotStartIsBegunAsEnded) {
  struct Case {
    std::string name;
    bool cancelled;
    std::string dir;  // relative to a fresh directory
    std::string want;
    const ErrorKind* kind;
  };
  const std::vector<Case> cases = {
      {"cancelled scope", true, "", "context canceled", &ErrorKind::kCanceled},
      {"missing directory", false, "missing", "chdir ", &taskrunner::kStartFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CancelSource src;
    if (c.cancelled) src.Cancel();
    TestTask task = MakeTask("touch " + dir / "ran");
    task.Dir = c.dir.empty() ? dir.Path().string() : dir / c.dir;
    ProcessTaskRunner runner(task.Spec());
    auto run = runner.Begin(task.Claimed(), src.scope());
    std::vector<pollfd> fds;
    (void)run->Watch(fds);
    EXPECT_TRUE(fds.empty());
    ASSERT_TRUE(run->Advance(fds, ActiveRun::Clock::now()));
    auto r = run->Finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().What().starts_with(c.want)) << r.error().What();
    EXPECT_TRUE(r.error().Is(*c.kind)) << r.error().What();
    EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
  }
}

// The input is in the child's pipe, and closed, as soon as the run has
// begun: the command does not wait for a watcher to look at the run first.
TEST_F(RunnerTest, AStartedRunHasWrittenItsInputBeforeItIsWatched) {
  TempDir dir;
  TestTask task = MakeTask("cat > out.tmp && mv out.tmp out", "the input");
  task.Dir = dir.Path().string();
  ProcessTaskRunner runner(task.Spec());
  auto run = runner.Begin(task.Claimed(), ctx_);
  ASSERT_TRUE(test::WaitForFile(dir / "out"));
  EXPECT_EQ(test::ReadFile(dir / "out"), "the input");
  auto r = Drive(*run);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->ExitCode, 0);
}

TEST_F(RunnerTest, DroppingAStartedRunLeavesNoProcess) {
  for (const bool watched : {false, true}) {
    SCOPED_TRACE(watched ? "watched for a while" : "never watched");
    TempDir dir;
    // The leader and a process in the background of its group, neither of
    // which reads the input that is waiting for them.
    TestTask task =
        MakeTask("sleep 30 & echo $! > bg.tmp && mv bg.tmp bg; echo $$ > pid.tmp && mv pid.tmp pid; exec sleep 30",
                 std::string(1 << 20, 'i'));
    task.Dir = dir.Path().string();
    ProcessTaskRunner runner(task.Spec());
    auto run = runner.Begin(task.Claimed(), ctx_);
    if (watched) {
      SigpipeHold hold;
      std::vector<pollfd> fds;
      for (int pass = 0; pass < 2000 && !std::filesystem::exists(dir / "pid"); ++pass) {
        fds.clear();
        (void)run->Watch(fds);
        (void)::poll(fds.data(), fds.size(), 10);
        ASSERT_FALSE(run->Advance(fds, ActiveRun::Clock::now()));
      }
    }
    ASSERT_TRUE(test::WaitForFile(dir / "pid"));
    ASSERT_TRUE(test::WaitForFile(dir / "bg"));
    const pid_t leader = std::stoi(test::ReadFile(dir / "pid"));
    const pid_t background = std::stoi(test::ReadFile(dir / "bg"));
    EXPECT_EQ(::kill(leader, 0), 0);
    run.reset();
    // The leader was killed and reaped with the run (the fixture checks that
    // no child is left), the rest of its group killed.
    errno = 0;
    EXPECT_EQ(::kill(leader, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(test::Eventually([&] { return Gone(background); }));
  }
}

// Once the shell has exited, what it started in its group is killed: when
// the output has closed, or when the grace has passed while the rest of the
// group still holds it. The shell's own status decides.
TEST_F(RunnerTest, WhatTheShellLeftInItsGroupEndsWithTheRun) {
  struct Case {
    std::string name;
    std::string command;
    std::int64_t exitCode;
    TaskStatus status;
  };
  const std::string note = "echo $! > bg.tmp && mv bg.tmp bg";
  const std::vector<Case> cases = {
      {"holds the output", "sleep 300 & " + note + "; echo '{}'", 0, TaskStatus::TaskStatusCompleted},
      {"started by a subshell", "(sleep 300 & " + note + "); echo '{}'", 0, TaskStatus::TaskStatusCompleted},
      {"output closed", "sleep 300 </dev/null >/dev/null 2>&1 & " + note + "; echo '{}'", 0,
       TaskStatus::TaskStatusCompleted},
      {"failed", "sleep 300 & " + note + "; echo '{}'; exit 3", 3, TaskStatus::TaskStatusFailed},
      {"retry", "sleep 300 & " + note + "; echo '{}'; exit 75", 75, TaskStatus::TaskStatusRetry},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestTask task = MakeTask(c.command);
    task.Dir = dir.Path().string();
    Background run(task, ctx_);
    ASSERT_TRUE(test::WaitForFile(dir / "bg"));
    const pid_t sleeper = std::stoi(test::ReadFile(dir / "bg"));
    const bool ended = test::Eventually([&] { return run.Finished(); });
    if (!ended) ::kill(sleeper, SIGKILL);
    auto r = run.Get();
    EXPECT_TRUE(ended) << "the run waited for what the shell left behind";
    ASSERT_TRUE(r.has_value()) << r.error().What();
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->Status, c.status);
    EXPECT_EQ(r->OutData, "{}\n");
    const bool gone = test::Eventually([&] { return Gone(sleeper); });
    if (!gone) ::kill(sleeper, SIGKILL);
    EXPECT_TRUE(gone) << "the background process outlived the run";
  }
}

TEST(ProcessTaskRunner, WithoutACommandTheShellRunsNothingAndSucceeds) {
  ProcessTaskRunner runner{CommandSpec{}};
  auto r = runner.RunTask(MakeTask("").Claimed(), Scope::Never());
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->OutData, "");
}

}  // namespace
}  // namespace drovane::taskrunner
