// The progress descriptor of a command: what the runner reads from it, what
// it keeps, and the stop of a command that reports nothing for too long.
#include "taskrunner/progress.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "support/posix.hpp"
#include "support/temp_dir.hpp"
#include "taskrunner/processrunner.hpp"

namespace drovane::taskrunner {
namespace {

using namespace std::chrono_literals;

// One row of the table below; the name is printed when a row fails, since several lines hold bytes
// that print badly.
struct LineCase {
  std::string name;
  std::string line;
  bool valid;
};

TEST(ProgressLine, OnlyObjectsThatTheDatabaseStoresAsTheyAreAreValid) {
  // Some rows sit at or near a limit. An exponent of -1000 passes and 1001 fails; twenty digits of
  // exponent would overflow a 64-bit integer, so such a number must be refused without wrapping.
  // An object around 31 arrays is 32 levels deep and passes, around 33 it is 34 and fails. The row
  // that is too long has kMaxProgressLine letters plus nine bytes of JSON around them.
  const std::vector<LineCase> cases = {
      {"object", R"({"done": 40, "total": 100, "message": "page 40"})", true},
      {"empty object", "{}", true},
      {"white space around", " \t{\"a\": 1} \r", true},
      {"nested", R"({"a": {"b": [1, 2, {"c": null}]}})", true},
      {"unicode", "{\"m\": \"caf\xc3\xa9 \\u00e9 \\ud83d\\ude00\"}", true},
      {"exponents within the bounds", R"({"n": 1e308, "m": -2.5E-1000})", true},
      {"array", "[1, 2]", false},
      {"string", R"("text")", false},
      {"number", "42", false},
      {"null", "null", false},
      {"not JSON", "page 40", false},
      {"cut short", R"({"done": 4)", false},
      {"two documents", "{} {}", false},
      {"text after", "{}x", false},
      {"invalid UTF-8", "{\"m\": \"\xff\"}", false},
      {"NUL escape", R"({"m": "a\u0000b"})", false},
      {"NUL escape in a key", R"({"a\u0000": 1})", false},
      {"lone high surrogate", R"({"m": "\ud800"})", false},
      {"lone low surrogate", R"({"m": "\udc00"})", false},
      {"exponent beyond the bound", R"({"n": 1e1001})", false},
      {"negative exponent beyond the bound", R"({"n": 1e-99999999999999999999})", false},
      {"too deep", std::string(33, '[').insert(0, "{\"a\":") + std::string(33, ']') + "}", false},
      {"deep but within", std::string(31, '[').insert(0, "{\"a\":") + std::string(31, ']') + "}", true},
      {"too long", "{\"m\": \"" + std::string(kMaxProgressLine, 'x') + "\"}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidProgressLine(c.line), c.valid) << c.name;
}

// Reports are kept per task and attempt: a second Publish for the same pair replaces the first,
// TakeFresh hands over what came since the last call, and Forget drops a report that nobody took.
TEST(ProgressBoard, KeepsTheLatestReportOfEachRunUntilTakenOrForgotten) {
  ProgressBoard board;
  board.Publish(1, 1, R"({"n": 1})");
  board.Publish(1, 1, R"({"n": 2})");
  board.Publish(2, 3, R"({"n": 9})");
  auto fresh = board.TakeFresh();
  ASSERT_EQ(fresh.size(), 2u);
  // The order of the reports is not part of the contract, so each is recognised by its task id.
  for (const auto& r : fresh) {
    if (r.TaskId == 1) {
      EXPECT_EQ(r.Doc, R"({"n": 2})");
    } else {
      EXPECT_EQ(r.Attempt, 3);
    }
  }
  EXPECT_TRUE(board.TakeFresh().empty()) << "nothing new since";
  board.Publish(1, 1, R"({"n": 3})");
  // Another attempt's end leaves this attempt's report alone.
  board.Forget(1, 2);
  ASSERT_EQ(board.TakeFresh().size(), 1u);
  board.Publish(1, 1, R"({"n": 4})");
  board.Forget(1, 1);
  EXPECT_TRUE(board.TakeFresh().empty()) << "a run's end drops what it reported";
}

// Runs real shell commands against one board and one metrics registry, and checks after each test
// that no descriptor or child process is left behind.
class ProgressRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)ctx_.Fd();
    (void)Scope::Never().Fd();
    // Counted after both scopes were asked for their descriptors, so that one opened on first use
    // belongs to the baseline and is not taken for a leak.
    fdsBefore_ = test::OpenFdCount();
  }
  void TearDown() override {
    EXPECT_EQ(test::OpenFdCount(), fdsBefore_) << "descriptors left open";
    errno = 0;
    // With WNOHANG the call returns 0 for a child still running and a pid for one that ended
    // unreaped; only -1 with ECHILD means there are no children at all.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "a child was left unreaped";
    EXPECT_EQ(errno, ECHILD);
  }

  // Runs the command as attempt 2 of task 7 and returns once it has ended. The default heartbeat
  // of zero sets no limit, so a command that reports nothing can still complete.
  Result<TaskResult> Run(std::string command, std::chrono::milliseconds heartbeat = 0ms) {
    ProcessTaskRunner runner(
        CommandSpec{.Queue = "q", .Command = std::move(command), .Progress = board_, .HeartbeatTimeout = heartbeat});
    return runner.RunTask(Task{.Id = 7, .InData = "", .Attempt = 2}, ctx_);
  }

  // The lines of queue q counted as malformed.
  std::uint64_t Malformed() {
    const std::string text = metrics_->Render();
    const std::string key = "drovane_progress_malformed_lines_total{queue=\"q\"} ";
    auto at = text.find(key);
    // A series that does not appear in the rendered text counts as zero.
    if (at == std::string::npos) return 0;
    return std::stoull(text.substr(at + key.size()));
  }

  std::shared_ptr<metrics::Registry> metrics_ = std::make_shared<metrics::Registry>();
  // Declared after metrics_, which its initializer reads; ctx_ likewise has to follow cancel_.
  std::shared_ptr<ProgressBoard> board_ = std::make_shared<ProgressBoard>(metrics_);
  CancelSource cancel_;
  Scope ctx_ = cancel_.scope();
  int fdsBefore_ = 0;
};

TEST_F(ProgressRunTest, TheCommandFindsItsDescriptorInTheEnvironment) {
  // $$ is the shell's own pid, so readlink looks at the shell's descriptor 3 and cut reduces
  // "pipe:[n]" to "pipe". The count from ls would exceed 5 if the command inherited any other
  // descriptor.
  auto r = Run("echo \"$DROVANE_PROGRESS_FD\"; readlink /proc/$$/fd/3 | cut -d: -f1; ls /proc/self/fd | wc -l");
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // 0, 1, 2, 3 and the directory that ls opened.
  EXPECT_EQ(r->OutData, "3\npipe\n5\n");
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted);
}

TEST_F(ProgressRunTest, ValidLinesArePublishedAndMalformedOnesCountedAndSkipped) {
  auto r =
      Run("echo '{\"done\": 1}' >&3\n"
          "echo 'page 2' >&3\n"                                    // not JSON
          "echo '[1]' >&3\n"                                       // not an object
          "printf '{\"m\": \"\\377\"}\\n' >&3\n"                   // not UTF-8
          "head -c 100000 /dev/zero | tr '\\0' x >&3; echo >&3\n"  // too long, skipped to its newline
          "printf '\\n\\n' >&3\n"                                  // empty lines: nothing
          "echo '{\"done\": 2}' >&3\n"
          "printf '{\"done\": 3}' >&3\n");  // the last line may lack its newline
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted);
  // The four are "page 2", the array, the line with the byte 0xff and the overlong line, which
  // counts once however many reads it takes. The empty lines and the unterminated last report add
  // nothing.
  EXPECT_EQ(Malformed(), 4u);
}

TEST_F(ProgressRunTest, TheLatestReportIsOnTheBoardWhileTheCommandRuns) {
  // The command reports, then waits until the test has taken its report from
  // the board and says so with a file.
  test::TempDir dir;
  const std::string flag = dir / "taken";
  // Run blocks the test's thread, so a second one polls the board, for about 30 seconds at most.
  std::jthread taker([&] {
    for (int i = 0; i < 3000; ++i) {
      auto fresh = board_->TakeFresh();
      if (!fresh.empty()) {
        EXPECT_EQ(fresh.back().TaskId, 7);
        EXPECT_EQ(fresh.back().Attempt, 2);
        EXPECT_EQ(fresh.back().Doc, R"({"done": 2, "total": 3})");
        // Creating the file releases the command from its wait loop.
        dir.Write("taken", "");
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto r =
      Run("echo '{\"done\": 1}' >&3; echo '{\"done\": 2, \"total\": 3}' >&3; "
          "i=0; while [ ! -e '" +
          flag +
          "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; "
          "[ -e '" +
          flag + "' ]");
  // Joined before the board is read again, so that the emptiness checked below is not the work of
  // this thread.
  taker.join();
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // The command's last test gives its exit status, so it completes only if the file appeared,
  // which means the report was taken while it was still running.
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted);
  EXPECT_TRUE(board_->TakeFresh().empty()) << "the run's end dropped it";
}

TEST_F(ProgressRunTest, ACommandThatReportsNothingForTooLongIsStoppedAsStalled) {
  auto r = Run("sleep 30", 500ms);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_TRUE(r->Stalled);
  // A stall is told apart from the time limit of the whole run, which is not set here.
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusInterrupted);

  // Malformed lines are no report.
  r = Run("while true; do echo nonsense >&3; sleep 0.05; done", 500ms);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // The loop writes about ten lines within each limit and never ends by itself, so only a timer
  // that ignores malformed lines can stop it.
  EXPECT_TRUE(r->Stalled);
}

TEST_F(ProgressRunTest, EachReportGivesTheCommandAnotherHeartbeatTimeout) {
  // Six reports half a second apart: three seconds in all, longer than the
  // limit of two, which no gap between reports comes near.
  auto r = Run("for i in 1 2 3 4 5 6; do sleep 0.5; echo \"{\\\"i\\\": $i}\" >&3; done", 2000ms);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  // A limit counted from the start of the run would have stopped the command after two of its
  // three seconds.
  EXPECT_FALSE(r->Stalled);
  EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted);
}

TEST_F(ProgressRunTest, CommandsThatMisuseTheDescriptorRunAsBefore) {
  struct Case {
    std::string name;
    std::string command;
  };
  // The two large writes exceed the 64 KiB that a Linux pipe holds by default, so the echo after
  // them is reached only if the runner keeps draining the pipe or closes its end.
  const std::vector<Case> cases = {
      {"ignores it", "echo '{}'"},
      {"closes it", "exec 3>&-; echo '{}'"},
      {"writes binary", "head -c 300000 /dev/urandom >&3; echo '{}'"},
      {"never ends a line", "head -c 1000000 /dev/zero >&3; echo '{}'"},
      // A process that outlives the shell keeps the descriptor, and only it:
      // the run ends with the shell.
      {"leaves it to a child", "(sleep 30 >/dev/null 2>&1 </dev/null &); echo '{}'"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.command);
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().What();
    EXPECT_EQ(r->Status, TaskStatus::TaskStatusCompleted) << c.name;
    // The result comes from standard output alone; nothing written to descriptor 3 may mix into
    // it.
    EXPECT_EQ(r->OutData, "{}\n") << c.name;
  }
}

}  // namespace
}  // namespace drovane::taskrunner
