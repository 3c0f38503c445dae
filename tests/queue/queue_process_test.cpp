// The worker with the process task runner: real commands, and stopping while
// a command runs.
#include <filesystem>
#include <fstream>

#include "queue/queue_test_util.hpp"
#include "taskrunner/processrunner.hpp"

namespace drovane::queue {
namespace {

using namespace testing_util;

// Gives each test a scratch directory and a queue whose tasks run as real shell commands. A test
// inserts a row, drives the worker one step at a time through QueuePeer or runs it whole on a
// WorkerThread, then reads the outcome from the database tables and the recorded logs.
class WithCommands : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    // mkdtemp rewrites the X's in place, so this must be a writable array; dir keeps a copy of the
    // resulting path.
    char tmpl[] = "/tmp/drovane-queue-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // With a null script, Make sets no task runner, so the config's command is what runs. Make also
  // overwrites the name given to Cfg with "work".
  Queue WithCommand(const std::string& command) { return Make(nullptr, "work", {}, nullptr, Cfg("", command)); }

  std::string dir;
};

TEST_F(WithCommands, OutputErrorTextAndExitStatusSettleTheTask) {
  // The command gets the task's in_data as a line on stdin and echoes it back under "data", so
  // {"in": 5} must reappear in out_data.
  Queue done = WithCommand(
      R"(read -r line; printf '{"data": %s, "new_tasks": [{"queue": "next", "data": {"n": 1}}]}' "$line"; echo warn >&2)");
  auto id = InsertTask("work", R"({"in": 5})");
  EXPECT_TRUE(QueuePeer::executeTasks(done));
  // "data" comes before "queue" here although the command prints them the other way round: jsonb
  // orders keys by length.
  EXPECT_EQ(
      db.Value("SELECT out_data::text || '|' || log FROM drovane.completed_task WHERE task_id = " + std::to_string(id)),
      "{\"data\": {\"in\": 5}, \"new_tasks\": [{\"data\": {\"n\": 1}, \"queue\": \"next\"}]}|warn\n");
  EXPECT_EQ(db.Value("SELECT queue || ' ' || in_data::text FROM drovane.task"), R"(next {"n": 1})");
  // Removes the follow-up task so that the later counts see only their own row.
  db.Exec("DELETE FROM drovane.task");

  // Exit status 75 asks for a retry: the run is logged in failed_task, but the task row stays,
  // unlocked.
  Queue retry = WithCommand("echo again >&2; exit 75");
  id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(retry));
  EXPECT_EQ(db.Value("SELECT log FROM drovane.failed_task WHERE task_id = " + std::to_string(id)), "again\n");
  EXPECT_EQ(Count("task", "locked_by IS NULL"), "1");
  db.Exec("DELETE FROM drovane.task");

  // Another non-zero status is final, so the task row goes too.
  Queue failed = WithCommand("echo bad >&2; exit 3");
  id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(failed));
  EXPECT_EQ(db.Value("SELECT log FROM drovane.failed_task WHERE task_id = " + std::to_string(id)), "bad\n");
  EXPECT_EQ(Count("task"), "0");
}

class StopDuringCommand : public WithCommands, public ::testing::WithParamInterface<bool> {};

TEST_P(StopDuringCommand, TheKilledRunIsRecordedAndReleasedAndTheWorkerStops) {
  const bool close_queue = GetParam();
  const std::string marker = dir + "/started";
  auto id = InsertTask("work", "{}");
  // The marker shows that the command is running before the cancel. exec replaces the shell with
  // sleep, leaving no child process beneath it.
  WorkerThread w(WithCommand(": > " + marker + "; exec sleep 60"), ctxSrc);
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(marker); }, 20s, 10ms));

  auto start = std::chrono::steady_clock::now();
  if (close_queue) bell->Close();
  ctxSrc.Cancel();
  w.Join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not the command's 60 s
  EXPECT_TRUE(w.WorkerDone().Raised());

  EXPECT_EQ(db.Value("SELECT log || '|' || attempts FROM drovane.failed_task WHERE task_id = " + std::to_string(id)),
            "|1");
  // The row must still exist with a null locked_by, which coalesce turns into 'free'.
  EXPECT_EQ(
      db.Value("SELECT coalesce(locked_by::text, 'free') FROM drovane.task WHERE task_id = " + std::to_string(id)),
      "free");
  EXPECT_EQ(logs.Count("Task aborted"), 1u);
  EXPECT_EQ(logs.Count("Queue worker: Context is done, exiting"), 1u);
  EXPECT_EQ(logs.Count("Received check message, reloading task"), 0u);
  EXPECT_EQ(logs.Count("Queue Done"), 1u);
  auto msgs = logs.Messages();
  // Index of the first such message, or msgs.size() if there is none.
  auto at = [&](const std::string& m) { return std::find(msgs.begin(), msgs.end(), m) - msgs.begin(); };
  EXPECT_LT(at("Task aborted"), at("Failing task"));
  EXPECT_LT(at("Failing task"), at("Queue worker: Context is done, exiting"));
  EXPECT_LT(at("Queue worker: Context is done, exiting"), at("Queue Ctx is done, canceling dbCtx"));
}

INSTANTIATE_TEST_SUITE_P(Queue, StopDuringCommand, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("QueueClosedToo") : std::string("CtxOnly");
                         });

TEST_F(WithCommands, ACommandNeverStartedAtShutdownIsReleased) {
  auto runner = std::make_shared<taskrunner::ProcessTaskRunner>(taskrunner::CommandSpec{});
  auto script = std::make_shared<Script>([&](const Task& t, const Scope& ctx) -> Result<TaskResult> {
    // Runs inside the runner, so the task is already claimed when the context is cancelled.
    ctxSrc.Cancel();  // the signal arrives between the claim and the start
    return runner->RunTask(t, ctx);
  });
  Queue q = Make(script);
  auto id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(logs.Attr("Failed to run task", "error"), "context canceled");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task WHERE task_id = " + std::to_string(id)), "1");
  EXPECT_EQ(Count("task", "locked_by IS NULL"), "1");
  // The step reports no more work even though an unlocked task remains.
  EXPECT_FALSE(QueuePeer::executeTasks(q));
}

}  // namespace
}  // namespace drovane::queue
