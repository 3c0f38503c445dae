// Outcomes survive a connection that breaks: before BEGIN, after a statement
// of the outcome's transaction, and after COMMIT was sent. Each outcome is
// written exactly once and nothing is failed that the command did not fail:
// a broken transaction is sent again, and the claim guard of its statements
// decides.
#include <cctype>

#include "queue/queue_test_util.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::queue {
namespace {

using namespace testing_util;

class ConnectionLoss : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    db.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('work', '{user}', '1 hour')");
    proxy = std::make_unique<test::TcpProxy>(ServerPort());
    proxied = MustPool(TcpConn(proxy->Port()));
  }

  std::unique_ptr<test::TcpProxy> proxy;
  std::shared_ptr<db::Pool> proxied;
};

constexpr const char* kOutput = R"({"data": {"x": 1}, "new_tasks": [{"queue": "next", "data": {"n": 1}}]})";

struct OutcomeKind {
  const char* name;
  TaskStatus status;
  // The text of the outcome's second statement, as its first use on a
  // connection sends it.
  const char* second;
};

struct CutPoint {
  const char* name;
  enum { On, After } how;
  const char* text;  // "" for the second statement of the outcome
  int sleeps;        // pauses before the outcome is written; -1: not fixed
};

class EveryOutcome : public ConnectionLoss, public ::testing::WithParamInterface<OutcomeKind> {};

TEST_P(EveryOutcome, IsWrittenOnceWhereverTheConnectionBreaks) {
  const CutPoint cuts[] = {
      {"before BEGIN", CutPoint::On, "BEGIN", 0},
      {"after a statement", CutPoint::On, "", 1},
      {"after COMMIT was sent", CutPoint::After, "COMMIT", 1},
      {"COMMIT never arrives", CutPoint::On, "COMMIT", -1},
  };
  const OutcomeKind& kind = GetParam();
  {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(cut.name);
      const std::int64_t id = InsertTask("work", R"({"user": 7})");
      const std::string task = std::to_string(id);
      const std::string text = *cut.text != '\0' ? cut.text : kind.second;
      // The cut is armed once the claim has been committed.
      auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
        if (cut.how == CutPoint::On) {
          proxy->CutOn(text);
        } else {
          proxy->CutAfter(text);
        }
        const bool ok = kind.status == TaskStatus::TaskStatusCompleted;
        return RunResult(kind.status, ok ? kOutput : "", "what the command said");
      });
      SleepLog sleeps;
      // A pool of its own, so that every statement is prepared afresh and
      // the cut finds its text.
      Queue q = Make(script, "work", sleeps.Hook(), MustPool(TcpConn(proxy->Port())));
      const std::size_t errors = logs.Count("Failed to process task");
      const std::size_t landed = logs.Count("Outcome was written before the connection was lost");

      ASSERT_TRUE(QueuePeer::executeTasks(q));
      ASSERT_EQ(script->RanIds(), std::vector<std::int64_t>{id});
      if (cut.sleeps >= 0) {
        EXPECT_EQ(sleeps.Delays().size(), static_cast<std::size_t>(cut.sleeps));
      }
      EXPECT_EQ(logs.Count("Failed to process task"), errors);
      // Only a COMMIT that reached the server is found to have landed.
      EXPECT_EQ(logs.Count("Outcome was written before the connection was lost") - landed,
                cut.how == CutPoint::After ? 1u : 0u);

      const std::string failed = Count("failed_task", "task_id = " + task);
      const std::string completed = Count("completed_task", "task_id = " + task);
      const std::string left = db.Value(
          "SELECT coalesce(string_agg(coalesce(locked_by::text, 'free'), ','), 'gone') "
          "FROM drovane.task WHERE task_id = " +
          task);
      switch (kind.status) {
        case TaskStatus::TaskStatusCompleted:
          EXPECT_EQ(completed, "1");
          EXPECT_EQ(failed, "0");
          EXPECT_EQ(left, "gone");
          EXPECT_EQ(db.Value("SELECT out_data->'data'->>'x' FROM drovane.completed_task WHERE task_id = " + task), "1");
          EXPECT_EQ(Count("task", "queue = 'next'"), "1");
          db.Exec("DELETE FROM drovane.task WHERE queue = 'next'");
          break;
        case TaskStatus::TaskStatusFailed:
          EXPECT_EQ(completed, "0");
          EXPECT_EQ(failed, "1");
          EXPECT_EQ(left, "gone");
          break;
        default:
          EXPECT_EQ(completed, "0");
          EXPECT_EQ(failed, "1");
          EXPECT_EQ(left, "free");
          db.Exec("DELETE FROM drovane.task WHERE task_id = " + task);
          break;
      }
      EXPECT_EQ(db.Value("SELECT coalesce(string_agg(log, ','), '') FROM drovane.failed_task WHERE task_id = " + task),
                failed == "1" ? "what the command said" : "");
      EXPECT_EQ(Count("task_backoff"), kind.status == TaskStatus::TaskStatusRetry ? "1" : "0");
      db.Exec("DELETE FROM drovane.task_backoff");
      proxy->CutOn("");
      proxy->CutAfter("");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    ConnectionLoss, EveryOutcome,
    ::testing::Values(OutcomeKind{"completion", TaskStatus::TaskStatusCompleted, "-- name: DeleteTask"},
                      OutcomeKind{"failure for good", TaskStatus::TaskStatusFailed, "-- name: DeleteTask"},
                      OutcomeKind{"release", TaskStatus::TaskStatusAborted, "-- name: ReleaseTask"},
                      OutcomeKind{"back-off", TaskStatus::TaskStatusRetry, "-- name: TaskSetBackoff"}),
    [](const ::testing::TestParamInfo<OutcomeKind>& param) {
      std::string name;
      for (const char* c = param.param.name; *c != '\0'; ++c) {
        if (std::isalnum(static_cast<unsigned char>(*c))) name.push_back(*c);
      }
      return name;
    });

// Secrets whose read the connection cut off are read again at once on a
// fresh connection: a backend terminated as the worker starts does not end
// the start.
TEST_F(ConnectionLoss, SecretsCutOffByTheConnectionAreReadAgainOnAFreshOne) {
  db.Exec("INSERT INTO drovane.secret(name, value) VALUES ('a', 'v')");
  config::QueueConfig cfg;
  cfg.Secrets = {{"a", "A"}};
  proxy->CutOn("-- name: GetSecrets");
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, "null")), "work", {}, proxied, cfg);
  EXPECT_EQ(QueuePeer::envVars(q), (std::vector<std::string>{"A=v"}));
  EXPECT_EQ(logs.Count("Failed to get secrets, retrying"), 1u);
}

// A completion that the server refuses for its own content still falls back
// to recording the failure (and the pass goes on); a lost connection never
// does.
TEST_F(ConnectionLoss, OnlyARefusedCompletionIsRecordedAsAFailure) {
  const std::int64_t id = InsertTask("work", "{}");
  // A string holding the escape for the character 0 is JSON, but no jsonb.
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, R"({"data": "\u0000"})")), "work", {}, proxied);
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(Count("failed_task", "task_id = " + std::to_string(id)), "1");
  EXPECT_EQ(Count("task"), "0");
  EXPECT_EQ(logs.Count("Failed to write outcome, retrying"), 0u);
}

// A claim whose COMMIT reached the server but whose answers were lost leaves
// a task claimed by this instance and held by no worker: the next pass does
// not run it, and the lease thread gives it back as an orphan (which its own
// tests show). A claim whose rows arrived before the break is given back at
// once.
TEST_F(ConnectionLoss, AClaimWhoseAnswerWasLostIsHeldByNoWorker) {
  const std::string id = std::to_string(InsertTask("work", "{}"));
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  auto held = std::make_shared<db::HeldClaims>();
  Options opts;
  opts.taskRunner = std::make_unique<ScriptedRunner>(script);
  opts.heldClaims = held;
  opts.clock = WorkerClock({});
  auto made =
      New(MustPool(TcpConn(proxy->Port())), node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(opts)));
  ASSERT_TRUE(made) << made.error().What();
  Queue& q = *made;
  proxy->CutAfter("COMMIT");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_TRUE(script->RanIds().empty());
  EXPECT_EQ(db.Value("SELECT coalesce(claimed_by::text, 'free') || ' ' || attempts FROM drovane.task "
                     "WHERE task_id = " +
                     id),
            "0 1");
  EXPECT_EQ(held->Size(), 0u);
  EXPECT_FALSE(QueuePeer::executeTasks(q));
  EXPECT_TRUE(script->RanIds().empty());
}

// While the server is away the outcome waits with growing pauses and is
// written once it is back.
TEST_F(ConnectionLoss, AnOutcomeWaitsOutTheServerWithGrowingPauses) {
  const std::int64_t id = InsertTask("work", "{}");
  SleepLog sleeps;
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
    proxy->Refuse(true);
    proxy->CutOn("-- name: DeleteTask");
    return RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  sleeps.on_sleep = [&](std::size_t n) {
    if (n == 4) proxy->Refuse(false);
  };
  Queue q = Make(script, "work", sleeps.Hook(), proxied);
  ASSERT_TRUE(QueuePeer::executeTasks(q));
  // The first pause follows the broken transaction; the acquire pauses
  // follow while the relay refuses; they start again at the first delay.
  EXPECT_EQ(sleeps.Delays(), Ms({100, 100, 200, 400}));
  EXPECT_EQ(Count("completed_task", "task_id = " + std::to_string(id)), "1");
  EXPECT_EQ(Count("failed_task"), "0");
  EXPECT_EQ(logs.Count("Failed to write outcome, retrying"), 1u);
}

// The worker's scope ends while the outcome cannot be written: the task
// stays claimed, nothing is recorded as failed.
TEST_F(ConnectionLoss, WhatCannotBeWrittenBeforeTheStopStaysClaimed) {
  const std::int64_t id = InsertTask("work", "{}");
  SleepLog sleeps;
  std::optional<Queue> q;
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
    proxy->Refuse(true);
    proxy->CutAll();
    return RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  sleeps.on_sleep = [&](std::size_t n) {
    if (n == 3) QueuePeer::cancelDb(*q);
  };
  q.emplace(Make(script, "work", sleeps.Hook(), proxied));
  EXPECT_FALSE(QueuePeer::executeTasks(*q));
  EXPECT_EQ(Count("completed_task"), "0");
  EXPECT_EQ(Count("failed_task"), "0");
  EXPECT_EQ(db.Value("SELECT locked_by FROM drovane.task WHERE task_id = " + std::to_string(id)), std::to_string(node));
  EXPECT_EQ(logs.Count("Failed to fail task"), 0u);
}

// A COMMIT that never reached the server is sent again, whatever the server
// would say of the transaction's id: after a crash an id is handed out again,
// so "committed" for it proves nothing. Here every id reads as committed.
TEST_F(ConnectionLoss, ALostCommitIsSentAgainWhateverTheServerSaysOfItsId) {
  db.Exec("CREATE SCHEMA shadow");
  db.Exec("CREATE FUNCTION shadow.pg_xact_status(xid8) RETURNS text LANGUAGE sql AS $$ SELECT 'committed' $$");
  db.Exec("GRANT USAGE ON SCHEMA shadow TO PUBLIC");
  db.Exec(
      "DO $$ BEGIN EXECUTE format('ALTER DATABASE %I SET search_path = shadow, pg_catalog, \"$user\", public', "
      "current_database()); END $$");
  const std::int64_t id = InsertTask("work", "{}");
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
    proxy->CutOn("COMMIT");
    return RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  SleepLog sleeps;
  Queue q = Make(script, "work", sleeps.Hook(), MustPool(TcpConn(proxy->Port())));
  ASSERT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(Count("completed_task", "task_id = " + std::to_string(id)), "1");
  EXPECT_EQ(Count("task"), "0");
  EXPECT_EQ(logs.Count("Outcome was written before the connection was lost"), 0u);
}

// The stop comes while the server cannot be reached and the worker is about
// to claim: it waits nothing out and ends at once.
TEST_F(ConnectionLoss, AStopWhileTheServerIsAwayEndsTheWorkerAtOnce) {
  InsertTask("work", "{}");
  Options opts;
  opts.taskRunner = std::make_unique<ScriptedRunner>(Always(RunResult(TaskStatus::TaskStatusCompleted, "null")));
  auto q = New(proxied, node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(opts)));
  ASSERT_TRUE(q) << q.error().What();
  proxy->Refuse(true);
  proxy->CutAll();
  WorkerThread w(std::move(*q), ctxSrc);
  ASSERT_TRUE(logs.WaitFor("Failed to acquire connection", 2));
  ctxSrc.Cancel();
  EXPECT_TRUE(w.WorkerDone().WaitFor(10s));
  proxy->Refuse(false);
  w.Join();
  EXPECT_EQ(Count("task", "locked_by IS NULL"), "1");
  // The claim that the stop cut short is told at debug level, not as an error.
  EXPECT_EQ(logs.Count("Failed to take task"), 1u);
  EXPECT_EQ(logs.CountAt("Failed to take task", log::kError), 0u);
}

}  // namespace
}  // namespace drovane::queue
