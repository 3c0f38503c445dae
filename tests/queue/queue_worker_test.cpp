// The worker loop: creation, draining, waking, stopping and the claim.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "queue/queue_test_util.hpp"

namespace drovane::queue {
namespace {

using namespace testing_util;

class Worker : public QueueFixture {};

TEST_F(Worker, AnEmptyQueueNameIsRefusedBeforeAnyStatement) {
  auto stats = pool->GetStats();
  auto q = New(pool, node, bell, config::QueueConfig{}, ctxSrc.scope(), {});
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().What(), "queue name is required");
  // What the service wires in is required as well: a worker makes none of its own.
  Options noLoop = wiring.Wire({});
  noLoop.runs = nullptr;
  auto withoutLoop = New(pool, node, bell, Cfg("work"), ctxSrc.scope(), std::move(noLoop));
  ASSERT_FALSE(withoutLoop);
  EXPECT_EQ(withoutLoop.error().What(), "a run loop is required");
  Options noHeld = wiring.Wire({});
  noHeld.heldClaims = nullptr;
  auto withoutHeld = New(pool, node, bell, Cfg("work"), ctxSrc.scope(), std::move(noHeld));
  ASSERT_FALSE(withoutHeld);
  EXPECT_EQ(withoutHeld.error().What(), "a set of held claims is required");
  EXPECT_EQ(pool->GetStats().statements, stats.statements);
  EXPECT_EQ(pool->GetStats().opened, stats.opened);
}

TEST_F(Worker, SecretsBecomeEnvironmentEntriesInConfiguredOrder) {
  db.Exec("INSERT INTO drovane.secret(name, value) VALUES ('a', 'x=y'), ('unused', 'z')");
  config::QueueConfig cfg;
  cfg.Secrets = {{"a", "A"}, {"b", "B"}};
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  Queue q = Make(script, "work", {}, nullptr, cfg);
  EXPECT_EQ(QueuePeer::envVars(q), (std::vector<std::string>{"A=x=y", "B="}));
}

TEST_F(Worker, NoSecretsStillAsksOnceAndGivesNoEntries) {
  auto before = pool->GetStats().statements;
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, "null")));
  EXPECT_TRUE(QueuePeer::envVars(q).empty());
  EXPECT_EQ(pool->GetStats().statements, before + 1);
}

TEST_F(Worker, SecretsThatCannotBeReadFailCreationWithoutRetry) {
  auto dead = MustPool("host=127.0.0.1 port=" + std::to_string(FreePort()) + " dbname=x connect_timeout=5");
  Options opts;
  opts.taskRunner = std::make_unique<ScriptedRunner>(Always(RunResult(TaskStatus::TaskStatusCompleted)));
  int sleeps = 0;
  opts.clock = WorkerClock([&](std::chrono::nanoseconds) { ++sleeps; });
  auto q = New(dead, node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(opts)));
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().What().starts_with("failed to set secrets: failed to acquire connection: "))
      << q.error().What();
  EXPECT_EQ(sleeps, 0);

  db.Exec("ALTER TABLE drovane.secret RENAME TO secret_gone");
  Options opts2;
  opts2.taskRunner = std::make_unique<ScriptedRunner>(Always(RunResult(TaskStatus::TaskStatusCompleted)));
  auto q2 = New(pool, node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(opts2)));
  ASSERT_FALSE(q2);
  EXPECT_TRUE(q2.error().What().starts_with("failed to set secrets: failed to get secrets: ")) << q2.error().What();
}

TEST_F(Worker, TheClaimTakesTheOldestWaitingTaskOfItsQueue) {
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  Queue q = Make(script, "work", {}, nullptr, Cfg("", "cmd x", "/tmp"));
  auto newer = InsertTask("work", R"({"n": 2})", "10");
  auto older = InsertTask("work", R"({"n":   1})", "20");
  InsertTask("other", "{}", "30");
  auto before = db.Value("SELECT now()");

  auto t = QueuePeer::takeTask(q);
  ASSERT_TRUE(t) << t.error().What();
  ASSERT_TRUE(t->has_value());
  const Task& task = (*t)->task;
  EXPECT_EQ(task.Id, older);
  EXPECT_EQ(task.InData, R"({"n": 1})");
  EXPECT_EQ(task.Attempt, 1);
  EXPECT_EQ(
      db.Value("SELECT locked_by::text || '/' || attempts FROM drovane.task WHERE task_id = " + std::to_string(older)),
      std::to_string(node) + "/1");
  EXPECT_EQ(db.Value("SELECT locked_by IS NULL FROM drovane.task WHERE task_id = " + std::to_string(newer)), "t");

  auto t2 = QueuePeer::takeTask(q);
  ASSERT_TRUE(t2 && t2->has_value());
  EXPECT_EQ((*t2)->task.Id, newer);
  auto t3 = QueuePeer::takeTask(q);
  ASSERT_TRUE(t3);
  EXPECT_FALSE(t3->has_value());
  EXPECT_EQ(logs.Count("taking task from queue"), 3u);
  EXPECT_EQ(logs.Attr("taking task from queue", "queue"), "work");
}

TEST_F(Worker, OddCreationTimesDoNotBlockTheQueue) {
  // Producers may write any instant the server takes; the oldest is claimed
  // first and nothing is stuck behind it.
  config::QueueConfig cfg = Cfg("", "cmd x");
  cfg.MaxOutputBytes = 1234;
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, "null")), "work", {}, nullptr, cfg);
  std::vector<std::int64_t> want;
  for (const char* at :
       {"4713-11-24 00:00:00+00 BC", "1600-01-01 00:00:00+00", "now", "200000-01-01 00:00:00+00", "infinity"}) {
    want.push_back(std::stoll(db.Value(std::string("INSERT INTO drovane.task(queue, in_data, created_at) "
                                                   "VALUES ('work', '{}', '") +
                                       at + "') RETURNING task_id")));
  }
  std::vector<std::int64_t> got;
  for (;;) {
    auto t = QueuePeer::takeTask(q);
    ASSERT_TRUE(t) << t.error().What();
    if (!t->has_value()) break;
    got.push_back((*t)->task.Id);
    ASSERT_LE(got.size(), want.size());
  }
  EXPECT_EQ(got, want);
}

TEST_F(Worker, ThreeTasksAndOneRingAreDrainedInOnePassOldestFirst) {
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  WorkerThread w(Make(script), ctxSrc);
  ASSERT_TRUE(WaitIdle(*bell));
  EXPECT_EQ(logs.Count("taking task from queue"), 1u);

  auto c = InsertTask("work", R"({"n":3})", "10");
  auto a = InsertTask("work", R"({"n":1})", "30");
  auto b = InsertTask("work", R"({"n":2})", "20");
  bell->Ring(Doorbell::kNotification);
  ASSERT_TRUE(WaitIdle(*bell));

  EXPECT_EQ(script->RanIds(), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(logs.Count("taking task from queue"), 5u);
  EXPECT_EQ(logs.Count("No task available, waiting for notification"), 2u);
  EXPECT_EQ(logs.Count("Received check message, reloading task"), 1u);
  EXPECT_EQ(logs.Attr("Received check message, reloading task", "reason"), "notification");
  EXPECT_EQ(Count("completed_task"), "3");
  EXPECT_EQ(Count("task"), "0");
}

TEST_F(Worker, TasksWaitingAtStartAreDrainedWithoutARing) {
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  auto a = InsertTask("work", "{}", "2");
  auto b = InsertTask("work", "{}", "1");
  WorkerThread w(Make(script), ctxSrc);
  ASSERT_TRUE(WaitIdle(*bell));
  EXPECT_EQ(script->RanIds(), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(logs.Count("Received check message, reloading task"), 0u);
}

TEST_F(Worker, TwoRingsAndOneTaskGiveOnePassAndNoSecond) {
  // Rings that come while the worker does not wait are one wake: the pass
  // that takes it drains everything they announced.
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  Queue q = Make(script);
  auto id = InsertTask("work", "{}");
  bell->Ring(Doorbell::kNotification);
  bell->Ring(Doorbell::kConnected);
  EXPECT_EQ(bell->Pending(), 1u);
  // The pass runs the task and finds nothing more; its wait takes the one
  // pending ring.
  EXPECT_TRUE(QueuePeer::processTaskAndWait(q));
  EXPECT_EQ(script->RanIds(), (std::vector<std::int64_t>{id}));
  EXPECT_EQ(logs.Count("taking task from queue"), 2u);
  EXPECT_EQ(logs.Count("Received check message, reloading task"), 1u);
  EXPECT_EQ(logs.Attr("Received check message, reloading task", "reason"), "notification, Connected");
  EXPECT_EQ(bell->Pending(), 0u);
}

TEST_F(Worker, ARingDuringTheDrainEndsTheNextWaitAtOnce) {
  // The bell is rung while the worker drains (here: while its task runs), as
  // for a task whose claim raced the drain's last, empty, claim: the ring
  // stays pending and the wait after the drain returns at once.
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
    bell->Ring(Doorbell::kNotification);
    return RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  Queue q = Make(script);
  InsertTask("work", "{}");
  // Were the ring lost, the wait would last until this guard stops it.
  std::jthread guard([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, st, 20s, [] { return false; });
    if (!st.stop_requested()) ctxSrc.Cancel();
  });
  EXPECT_TRUE(QueuePeer::processTaskAndWait(q));
  guard.request_stop();
  EXPECT_EQ(logs.Attr("Received check message, reloading task", "reason"), "notification");
  EXPECT_EQ(bell->Pending(), 0u);
}

TEST_F(Worker, CancelledWhileWaitingStopsWithoutAStatement) {
  WorkerThread w(Make(Always(RunResult(TaskStatus::TaskStatusCompleted))), ctxSrc);
  ASSERT_TRUE(WaitIdle(*bell));
  auto stats = pool->GetStats().statements;
  std::size_t before = logs.Records().size();
  w.Stop();
  EXPECT_TRUE(w.WorkerDone().Raised());
  EXPECT_EQ(pool->GetStats().statements, stats);

  auto records = logs.Records();
  std::vector<std::string> tail;
  for (std::size_t i = before; i < records.size(); ++i) tail.push_back(records[i].message);
  EXPECT_EQ(tail, (std::vector<std::string>{"Queue Ctx is done, canceling dbCtx", "Waiting for tasks to finish",
                                            "Tasks finished, shutting down", "Queue Done"}));
  EXPECT_EQ(records.back().level, log::kInfo);
  EXPECT_EQ(logs.Attr("Queue Done", "queue"), "work");
}

TEST_F(Worker, StopsAtOnceWhenTheQueueIsClosedAndCtxCancelledTogether) {
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted)));
  bell->Close();
  ctxSrc.Cancel();
  auto stats = pool->GetStats().statements;
  EXPECT_FALSE(QueuePeer::processTaskAndWait(q));
  EXPECT_TRUE(q.Done.Raised());
  EXPECT_TRUE(QueuePeer::dbCancelled(q));
  EXPECT_EQ(pool->GetStats().statements, stats);
  EXPECT_EQ(logs.Count("Queue worker: Context is done, exiting"), 1u);
}

TEST_F(Worker, AClosedQueueWithLiveCtxKeepsDrainingUntilCancelled) {
  WorkerThread w(Make(Always(RunResult(TaskStatus::TaskStatusCompleted, "null"))), ctxSrc);
  bell->Close();
  ASSERT_TRUE(logs.WaitFor("Received check message, reloading task", 20));
  EXPECT_EQ(logs.Attr("Received check message, reloading task", "reason"), "");
  EXPECT_GE(logs.Count("taking task from queue"), 20u);
  w.Stop();
  EXPECT_TRUE(w.WorkerDone().Raised());
}

TEST_F(Worker, AClaimThatKeepsFailingPausesLongerEachTimeUntilASuccess) {
  db.Exec("ALTER TABLE drovane.task RENAME TO task_gone");
  std::vector<std::chrono::milliseconds> pauses;
  Options opts;
  opts.taskRunner = std::make_unique<ScriptedRunner>(Always(RunResult(TaskStatus::TaskStatusCompleted, "null")));
  opts.clock = WorkerClock({}, [&](std::chrono::nanoseconds d) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  });
  auto q = New(pool, node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(opts)));
  ASSERT_TRUE(q) << q.error().What();
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(QueuePeer::executeTasks(*q));
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(pauses,
            (std::vector<ms>{ms(100), ms(200), ms(400), ms(800), ms(1600), ms(3200), ms(5000), ms(5000), ms(5000)}));
  EXPECT_EQ(logs.Count("Failed to take task"), 9u);
  EXPECT_TRUE(logs.Attr("Failed to take task", "error").starts_with("failed to take task: "))
      << logs.Attr("Failed to take task", "error");

  // A claim that works, even one that finds nothing, starts the series again.
  db.Exec("ALTER TABLE drovane.task_gone RENAME TO task");
  EXPECT_FALSE(QueuePeer::executeTasks(*q));
  db.Exec("ALTER TABLE drovane.task RENAME TO task_gone");
  pauses.clear();
  EXPECT_TRUE(QueuePeer::executeTasks(*q));
  EXPECT_TRUE(QueuePeer::executeTasks(*q));
  EXPECT_EQ(pauses, (std::vector<ms>{ms(100), ms(200)}));
}

TEST_F(Worker, AReadOnlyServerCostsAFewClaimsNotThousands) {
  // As after a failover to a standby: every claim fails.
  auto readOnly = MustPool(db.ConnString() + " options='-c default_transaction_read_only=on'");
  WorkerThread w(Make(Always(RunResult(TaskStatus::TaskStatusCompleted, "null")), "work", {}, readOnly), ctxSrc);
  ASSERT_TRUE(logs.WaitFor("Failed to take task", 1));
  EXPECT_NE(logs.Attr("Failed to take task", "error").find("read-only"), std::string::npos)
      << logs.Attr("Failed to take task", "error");
  // Pauses of 0.1, 0.2, 0.4 and 0.8 s leave room for at most five claims in
  // the first 1.5 s; without them there would be thousands.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LE(logs.Count("Failed to take task"), 5u);
  // The reason is an error once; the retries after it are told at debug level.
  ASSERT_TRUE(logs.WaitFor("Failed to take task", 2));
  EXPECT_EQ(logs.CountAt("Failed to take task", log::kError), 1u);
  // The stop does not wait for the pause to end.
  w.Stop();
  EXPECT_TRUE(w.WorkerDone().Raised());
  EXPECT_EQ(logs.Count("Queue Done"), 1u);
}

// Runs that wait until a given number of them go on at once; the most that
// went on together.
struct Meeting {
  explicit Meeting(std::size_t wanted) : want(wanted) {}
  std::shared_ptr<testing_util::Script> Runs() {
    return std::make_shared<testing_util::Script>([this](const Task&, const Scope&) -> Result<TaskResult> {
      std::unique_lock lock(mu);
      ++running;
      peak = std::max(peak, running);
      cv.notify_all();
      cv.wait_for(lock, 20s, [&] { return peak >= want; });
      --running;
      return RunResult(TaskStatus::TaskStatusCompleted, "null");
    });
  }
  std::size_t Peak() {
    std::lock_guard lock(mu);
    return peak;
  }
  const std::size_t want;
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  std::size_t peak = 0;
};

// With concurrency 3 one claim statement takes a task for each free slot:
// three runs go on at once after one ring, on the worker's one thread, and
// the rest follow as slots come free.
TEST_F(Worker, OneClaimTakesATaskForEveryFreeSlot) {
  Meeting meeting(3);
  auto cfg = Cfg("work");
  cfg.Concurrency = 3;
  WorkerThread w(Make(meeting.Runs(), "work", {}, nullptr, cfg), ctxSrc);
  ASSERT_TRUE(WaitIdle(*bell));
  const auto claimsBefore = logs.Count("taking task from queue");
  for (int i = 0; i < 5; ++i) InsertTask("work", "{}", std::to_string(5 - i));
  bell->Ring(Doorbell::kNotification);
  ASSERT_TRUE(test::Eventually([&] { return Count("completed_task") == "5"; }, 30s, 5ms)) << Count("completed_task");
  EXPECT_EQ(meeting.Peak(), 3u);
  EXPECT_EQ(Count("task"), "0");
  // The first claim took three tasks; each of the two left came with a
  // run's end, and the claims after them found the queue dry.
  ASSERT_TRUE(WaitIdle(*bell));
  EXPECT_LE(logs.Count("taking task from queue") - claimsBefore, 6u);
}

// A worker with a run going and a free slot waits on its bell (here with a
// deadline an hour away, for a task due then): a task notified meanwhile
// starts beside the running one, long before that deadline.
TEST_F(Worker, ATaskNotifiedWhileAnotherRunsStartsBesideIt) {
  Meeting meeting(2);
  auto cfg = Cfg("work");
  cfg.Concurrency = 2;
  db.Exec("INSERT INTO drovane.task(queue, in_data, run_at) VALUES ('work', '{}', now() + interval '1 hour')");
  WorkerThread w(Make(meeting.Runs(), "work", {}, nullptr, cfg), ctxSrc);
  ASSERT_TRUE(WaitIdle(*bell));
  InsertTask("work", "{}");
  bell->Ring(Doorbell::kNotification);
  ASSERT_TRUE(test::Eventually([&] { return meeting.Peak() == 1; }, 10s, 2ms));
  ASSERT_TRUE(WaitIdle(*bell));
  InsertTask("work", "{}");
  bell->Ring(Doorbell::kNotification);
  ASSERT_TRUE(test::Eventually([&] { return Count("completed_task") == "2"; }, 30s, 5ms));
  EXPECT_EQ(meeting.Peak(), 2u);
  EXPECT_EQ(logs.Count("Back-off window ended, reloading task"), 0u);
}

TEST_F(Worker, EndedBackoffWindowsAreRemovedInSmallBatchesAfterTasks) {
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  Queue q = Make(script);
  db.Exec(
      "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) "
      "SELECT 'any', '{user}', to_jsonb(g), now() - interval '1 minute' FROM generate_series(1, 600) g");
  db.Exec(
      "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) "
      "VALUES ('any', '{user}', '\"live\"', now() + interval '1 hour')");
  // Within the first interval of a worker nothing is removed.
  InsertTask("work", "{}");
  ASSERT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(Count("task_backoff"), "601");
  // A full batch is followed by another one after the next task.
  QueuePeer::pruneAfterNextTask(q);
  for (const char* want : {"101", "1"}) {
    InsertTask("work", "{}");
    ASSERT_TRUE(QueuePeer::executeTasks(q));
    EXPECT_EQ(Count("task_backoff"), want);
  }
  EXPECT_EQ(Count("task_backoff", "until > now()"), "1");
  // The batch came back short: nothing more until the interval has passed.
  InsertTask("work", "{}");
  auto before = pool->GetStats();
  ASSERT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(pool->GetStats().statements - before.statements, 3 + 4);
}

TEST_F(Worker, OnePassCostsOneClaimAndOneOutcomeTransactionPerTask) {
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  Queue q = Make(script);
  InsertTask("work", "{}", "2");
  InsertTask("work", "{}", "1");
  auto before = pool->GetStats();
  while (QueuePeer::executeTasks(q)) {}
  auto after = pool->GetStats();
  // Per task: BEGIN, DequeTasks, COMMIT; BEGIN, CreateCompletedTask,
  // DeleteTask, COMMIT. Then one empty claim, which also looks for the end of
  // back-off windows.
  EXPECT_EQ(after.statements - before.statements, 2 * (3 + 4) + 4);
  EXPECT_EQ(after.opened, before.opened);
}

// In a steady drain each run's outcome goes to the server with the next
// claim: one round trip per task, each in a transaction of its own (BEGIN,
// CreateCompletedTask, DeleteTask, COMMIT; BEGIN with its setting,
// DequeTasks, COMMIT). The drain ends with the last outcome and an empty
// claim, then a look for the next wake-up.
TEST_F(Worker, ASteadyDrainCostsOneRoundTripPerTask) {
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  Queue q = Make(script);
  InsertTask("work", "{}");  // every statement prepared first
  QueuePeer::drain(q);
  constexpr int kTasks = 5;
  for (int i = 0; i < kTasks; ++i) InsertTask("work", "{}", std::to_string(kTasks - i));
  auto before = pool->GetStats();
  QueuePeer::drain(q);
  auto after = pool->GetStats();
  EXPECT_EQ(after.prepares, before.prepares);
  EXPECT_EQ(after.roundTrips - before.roundTrips, 1 + kTasks + 1);
  EXPECT_EQ(after.statements - before.statements, 3 + kTasks * (4 + 3) + 1);
  EXPECT_EQ(Count("completed_task"), std::to_string(kTasks + 1));
  EXPECT_EQ(Count("task"), "0");
}

// A run's outcome waits, its claim held (so renewed), until the next claim
// goes, after that claim in the same exchange. One that meets a lock is held
// again, and written on its own once the run claimed in the same exchange
// has ended (before that run's outcome is held); the one still held when the
// worker stops is written on its own.
TEST_F(Worker, AnOutcomeGoesWithTheNextClaimAndKeepsItsClaimHeldUntilWritten) {
  const std::int64_t a = InsertTask("work", "{}", "3");
  const std::int64_t b = InsertTask("work", "{}", "2");
  const std::int64_t c = InsertTask("work", "{}", "1");
  auto holder = pool->Acquire(Scope::Never());
  ASSERT_TRUE(holder);
  std::optional<db::Tx> lock;
  auto held = std::make_shared<db::HeldClaims>();
  std::vector<std::vector<std::int64_t>> heldDuringRuns;
  auto script = std::make_shared<Script>([&](const Task& t, const Scope&) -> Result<TaskResult> {
    auto ids = held->Snapshot();
    std::sort(ids.begin(), ids.end());
    heldDuringRuns.push_back(ids);
    if (t.Id == b) {
      // b runs while a's outcome waits for the lock, until it gives up.
      EXPECT_TRUE(test::Eventually([&] { return logs.Count("Failed to write outcome, retrying") == 1u; }));
      EXPECT_TRUE(lock->Rollback(Scope::Never()));
    }
    return RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  Options opts;
  opts.taskRunner = std::make_unique<ScriptedRunner>(script);
  opts.clock = WorkerClock({});
  opts.lockTimeout = 200ms;
  opts.heldClaims = held;
  auto made = New(pool, node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(opts)));
  ASSERT_TRUE(made) << made.error().What();
  Queue& q = *made;

  ASSERT_TRUE(QueuePeer::step(q));
  EXPECT_EQ(Count("completed_task"), "0");
  EXPECT_EQ(held->Snapshot(), (std::vector<std::int64_t>{a}));

  // a's outcome meets a lock; b is claimed in the same exchange and runs
  // with both claims held, and a is written once b's run has ended.
  auto begun = holder->Begin(Scope::Never());
  ASSERT_TRUE(begun);
  lock.emplace(std::move(*begun));
  ASSERT_TRUE(lock->Exec(Scope::Never(), "LOCK TABLE drovane.completed_task IN EXCLUSIVE MODE", {}));
  ASSERT_TRUE(QueuePeer::step(q));
  EXPECT_EQ(logs.Count("Failed to write outcome, retrying"), 1u);
  EXPECT_EQ(Count("completed_task", "task_id = " + std::to_string(a)), "1");
  EXPECT_EQ(held->Snapshot(), (std::vector<std::int64_t>{b}));

  // b's outcome and c's claim: one round trip.
  auto before = pool->GetStats();
  ASSERT_TRUE(QueuePeer::step(q));
  EXPECT_EQ(pool->GetStats().roundTrips - before.roundTrips, 1);
  EXPECT_EQ(Count("completed_task", "task_id = " + std::to_string(b)), "1");
  EXPECT_EQ(held->Snapshot(), (std::vector<std::int64_t>{c}));
  // b's claim is held until its outcome's answer is read, which may come
  // after c's run has begun.
  ASSERT_EQ(heldDuringRuns.size(), 3u);
  EXPECT_EQ(heldDuringRuns[0], (std::vector<std::int64_t>{a}));
  EXPECT_EQ(heldDuringRuns[1], (std::vector<std::int64_t>{a, b}));
  EXPECT_TRUE(heldDuringRuns[2] == (std::vector<std::int64_t>{c}) ||
              heldDuringRuns[2] == (std::vector<std::int64_t>{b, c}));

  // The stop: c's outcome is written before the worker ends.
  ctxSrc.Cancel();
  EXPECT_FALSE(QueuePeer::processTaskAndWait(q));
  EXPECT_EQ(Count("completed_task"), "3");
  EXPECT_EQ(Count("failed_task"), "0");
  EXPECT_EQ(held->Size(), 0u);
  EXPECT_EQ(script->RanIds(), (std::vector<std::int64_t>{a, b, c}));
}

// The connection breaks after the claim's answer has come and before the
// outcome's: the claimed task runs, and the outcome, whose COMMIT never came,
// is written once on a fresh connection.
TEST_F(Worker, AnOutcomeWhoseAnswerIsCutOffAfterTheClaimIsWrittenOnce) {
  const std::int64_t a = InsertTask("work", "{}", "2");
  const std::int64_t b = InsertTask("work", "{}", "1");
  auto holder = pool->Acquire(Scope::Never());
  ASSERT_TRUE(holder);
  std::optional<db::Tx> lock;
  auto script = std::make_shared<Script>([&](const Task& t, const Scope&) -> Result<TaskResult> {
    if (t.Id == b) {
      // a's outcome waits for the lock behind b's claim: its connection is
      // cut off while b runs.
      // (Other tests' databases on the same server may have waiters too.)
      const std::string waiting =
          "FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' AND query LIKE "
          "'%CreateCompletedTask%'";
      EXPECT_TRUE(test::Eventually([&] { return db.Value("SELECT count(*) " + waiting) == "1"; }));
      db.Exec("SELECT pg_terminate_backend(pid) " + waiting);
      EXPECT_TRUE(lock->Rollback(Scope::Never()));
    }
    return RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  Options opts;
  opts.taskRunner = std::make_unique<ScriptedRunner>(script);
  opts.clock = WorkerClock([](std::chrono::nanoseconds) {});
  auto made = New(pool, node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(opts)));
  ASSERT_TRUE(made) << made.error().What();
  Queue& q = *made;

  ASSERT_TRUE(QueuePeer::step(q));
  auto begun = holder->Begin(Scope::Never());
  ASSERT_TRUE(begun);
  lock.emplace(std::move(*begun));
  ASSERT_TRUE(lock->Exec(Scope::Never(), "LOCK TABLE drovane.completed_task IN EXCLUSIVE MODE", {}));
  QueuePeer::drain(q);
  EXPECT_EQ(script->RanIds(), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(logs.Count("Failed to write outcome, retrying"), 1u);
  EXPECT_EQ(Count("completed_task", "task_id = " + std::to_string(a)), "1");
  EXPECT_EQ(Count("completed_task", "task_id = " + std::to_string(b)), "1");
  EXPECT_EQ(Count("task"), "0");
}

// The outcome of a run goes after the next claim; when that claim comes back
// short, and the outcome gave its task back for another attempt (here: its
// command was killed by a signal), the worker looks again, so the task runs
// again without a new notification.
TEST_F(Worker, ATaskGivenBackForAnotherAttemptRunsAgainInTheSamePass) {
  std::atomic<int> runs{0};
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
    return ++runs == 1 ? RunResult(TaskStatus::TaskStatusInterrupted)
                       : RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  Queue q = Make(script);
  const std::int64_t a = InsertTask("work", "{}");
  QueuePeer::drain(q);
  EXPECT_EQ(script->RanIds(), (std::vector<std::int64_t>{a, a}));
  EXPECT_EQ(Count("failed_task", "task_id = " + std::to_string(a)), "1");
  EXPECT_EQ(Count("completed_task", "task_id = " + std::to_string(a) + " AND attempts = 2"), "1");
  EXPECT_EQ(Count("task"), "0");
}

// A claim that went with an outcome is not abandoned by the stop (the
// outcome after it must land); a task it brings back after the stop has come
// goes back at once, without a run and without a failure row.
TEST_F(Worker, ATaskClaimedAfterTheStopGoesBackWithoutARun) {
  auto script = Always(RunResult(TaskStatus::TaskStatusCompleted, "null"));
  Queue q = Make(script);
  const std::int64_t a = InsertTask("work", "{}", "2");
  const std::int64_t b = InsertTask("work", "{}", "1");
  ASSERT_TRUE(QueuePeer::step(q));
  auto holder = pool->Acquire(Scope::Never());
  ASSERT_TRUE(holder);
  auto lock = holder->Begin(Scope::Never());
  ASSERT_TRUE(lock);
  ASSERT_TRUE(lock->Exec(Scope::Never(), "LOCK TABLE drovane.task IN EXCLUSIVE MODE", {}));
  std::atomic<int> more{-1};
  std::thread stepping([&] { more = QueuePeer::step(q) ? 1 : 0; });
  // The claim waits for the lock, with a's outcome behind it.
  ASSERT_TRUE(test::Eventually([&] {
    return db.Value(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = "
               "'Lock' AND query LIKE "
               "'%DequeTasks%'") == "1";
  }));
  ctxSrc.Cancel();
  ASSERT_TRUE(lock->Rollback(Scope::Never()));
  stepping.join();
  EXPECT_EQ(more.load(), 0);
  EXPECT_EQ(script->RanIds(), (std::vector<std::int64_t>{a}));
  EXPECT_EQ(Count("completed_task", "task_id = " + std::to_string(a)), "1");
  EXPECT_EQ(Count("task", "task_id = " + std::to_string(b) + " AND locked_by IS NULL"), "1");
  EXPECT_EQ(Count("failed_task"), "0");
  EXPECT_EQ(logs.Count("Stopping before the run, giving the task back"), 1u);
}

}  // namespace
}  // namespace drovane::queue
