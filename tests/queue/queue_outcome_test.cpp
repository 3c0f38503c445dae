// How a run's ending is settled: the rows each outcome leaves, follow-up
// tasks and their notifications, and the fallback when a completion fails.
#include "queue/queue_test_util.hpp"

namespace drovane::queue {
namespace {

using namespace testing_util;

// Gives the tests below compact views of the tables: each helper folds a row or a table into one
// string, so a single comparison covers several columns and a mismatch prints all of them.
class Outcomes : public QueueFixture {
 protected:
  // The failure rows of a task: "log|attempts|node_id", oldest first.
  std::vector<std::string> Failures(std::int64_t id) {
    // An empty log leaves the leading bar in place, so a first attempt without log text reads
    // "|1|" followed by the node id. RunnerErrors relies on that form.
    return db.Column("SELECT log || '|' || attempts || '|' || node_id FROM drovane.failed_task WHERE task_id = " +
                     std::to_string(id) + " ORDER BY id");
  }
  // "locked_by|attempts" of a task row, or empty when the row is gone.
  std::string TaskState(std::int64_t id) {
    // In SQL a null joined with || makes the whole text null, so an unclaimed row needs the
    // coalesce. A task claimed once and then released reads "free|1"; one still held reads its
    // node id, a bar and its attempts.
    auto rows = db.Column(
        "SELECT coalesce(locked_by::text, 'free') || '|' || attempts FROM drovane.task "
        "WHERE task_id = " +
        std::to_string(id));
    // Empty can't be mistaken for a row that is present, because a present row has at least the
    // bar in its text.
    return rows.empty() ? "" : rows.front();
  }
  // Lists whatever is left in the task table, not just tasks that an output created. The finished
  // task must have been deleted for the result to show follow-ups alone; a second task still
  // waiting appears as "work {};".
  std::string FollowUps() {
    auto rows = db.Column("SELECT queue || ' ' || in_data::text FROM drovane.task ORDER BY task_id");
    std::string out;
    for (const auto& r : rows) out += r + ";";
    return out;
  }
  std::string Node() const { return std::to_string(node); }
};

TEST_F(Outcomes, CompletionMovesTheTaskWithTheWholeDocument) {
  // The trailing newline separates two views of the output: the stored jsonb is rendered without
  // it, while the log attribute checked below must carry the text exactly as the command wrote it.
  const std::string out = "{\"data\": {\"k\": \"v\"}}\n";
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, out, "some log")));
  auto id = InsertTask("work", R"({"in": 1})", "5");
  EXPECT_TRUE(QueuePeer::executeTasks(q));

  EXPECT_EQ(TaskState(id), "");
  EXPECT_EQ(Count("failed_task"), "0");
  // concat_ws leaves out nulls, so a column that was not filled shortens the string and breaks the
  // comparison. The last part checks that the creation time was carried over from the task row,
  // which is more than four seconds old; a time stamped at completion would give f instead of t.
  EXPECT_EQ(db.Value("SELECT concat_ws('|', queue, in_data::text, out_data::text, log, attempts, node_id, "
                     "task_created_at < now() - interval '4 seconds') FROM drovane.completed_task WHERE task_id = " +
                     std::to_string(id)),
            "work|{\"in\": 1}|{\"data\": {\"k\": \"v\"}}|some log|1|" + Node() + "|t");
  EXPECT_EQ(logs.Attr("Completing task", "taskId"), std::to_string(id));
  EXPECT_EQ(logs.Attr("Completing task", "status"), "0");
  EXPECT_EQ(logs.Attr("Completing task", "outData"), out);
  EXPECT_EQ(logs.Count("Task completed successfully"), 1u);
  EXPECT_EQ(logs.Count("Creating new task"), 0u);
  EXPECT_EQ(logs.Count("Notifying channel"), 0u);
}

TEST_F(Outcomes, NullOutputCompletesWithTheJsonNull) {
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, "null")));
  auto id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  // jsonb_typeof tells the two nulls apart: it yields the text "null" for a stored JSON null, but
  // an SQL null for a column that was left unset.
  EXPECT_EQ(db.Value("SELECT jsonb_typeof(out_data) FROM drovane.completed_task WHERE task_id = " + std::to_string(id)),
            "null");
  EXPECT_EQ(Count("task"), "0");
}

struct Failing {
  std::string name;
  TaskStatus status;
  std::string line;
  // True when the task row must survive as "free|1" for another attempt, false when it must be
  // deleted and the warning about a task failed for good must appear.
  bool kept;
};

// GoogleTest finds this overload through the namespace of the type and prints the case name in
// failure messages instead of the raw bytes of the struct. It has to stay in the same namespace as
// the struct.
void PrintTo(const Failing& c, std::ostream* os) { *os << c.name; }

class FailingOutcomes : public Outcomes, public ::testing::WithParamInterface<Failing> {};

TEST_P(FailingOutcomes, LeaveAFailureRowAndDeleteOrRelease) {
  const Failing& c = GetParam();
  // The output "ignored" is not JSON. A run that did not complete has to be settled without
  // parsing it, or the failure row would not hold just the log "it broke".
  Queue q = Make(Always(RunResult(c.status, "ignored", "it broke")));
  auto id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(Failures(id), (std::vector<std::string>{"it broke|1|" + Node()}));
  EXPECT_EQ(TaskState(id), c.kept ? "free|1" : "");
  EXPECT_EQ(Count("completed_task"), "0");
  EXPECT_EQ(logs.Count(c.line), 1u);
  EXPECT_EQ(logs.Attr(c.line, "taskId"), std::to_string(id));
  EXPECT_EQ(logs.Attr("Failing task", "taskId"), std::to_string(id));
  // A task gone for good is a warning too; a released one is not.
  EXPECT_EQ(logs.Count("Task failed for good"), c.kept ? 0u : 1u);
  if (!c.kept) {
    EXPECT_EQ(logs.Attr("Task failed for good", "taskId"), std::to_string(id));
    EXPECT_EQ(logs.Attr("Task failed for good", "queue"), "work");
    EXPECT_EQ(logs.Attr("Task failed for good", "reason"), "exit");
  }
}

// The case names become part of the test names, where GoogleTest accepts just letters, digits and
// underscores and needs each to be unique within the suite.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, FailingOutcomes,
    ::testing::Values(Failing{"Failed", TaskStatus::TaskStatusFailed, "Task failed permanently", false},
                      Failing{"Aborted", TaskStatus::TaskStatusAborted, "Task aborted", true},
                      Failing{"Interrupted", TaskStatus::TaskStatusInterrupted, "Task interrupted externally", true}),
    [](const ::testing::TestParamInfo<Failing>& p) { return p.param.name; });

TEST_F(Outcomes, AttemptsCountEveryClaimAcrossFailuresAndTheCompletion) {
  int calls = 0;
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
    // The increment is done before either branch is evaluated, so runs one and two return "try 1"
    // and "try 2" as interrupted, and the third run completes.
    return ++calls < 3 ? RunResult(TaskStatus::TaskStatusInterrupted, "", "try " + std::to_string(calls))
                       : RunResult(TaskStatus::TaskStatusCompleted, "{}");
  });
  Queue q = Make(script);
  auto id = InsertTask("work", "{}");
  // Each pass claims and settles a task and returns true, and the pass that finds the queue empty
  // returns false. An interrupted task is due again at once here, so the loop goes through claims
  // 1, 2 and 3 without waiting.
  while (QueuePeer::executeTasks(q)) {}
  EXPECT_EQ(Failures(id), (std::vector<std::string>{"try 1|1|" + Node(), "try 2|2|" + Node()}));
  EXPECT_EQ(db.Value("SELECT attempts FROM drovane.completed_task WHERE task_id = " + std::to_string(id)), "3");
}

TEST_F(Outcomes, RetryWithoutAQueueRowReleasesWithoutAWindow) {
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusRetry, "", "later")));
  auto id = InsertTask("work", R"({"user": 7})");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(Count("task_backoff"), "0");
  EXPECT_EQ(Failures(id), (std::vector<std::string>{"later|1|" + Node()}));
  EXPECT_EQ(TaskState(id), "free|1");
  EXPECT_EQ(logs.Count("Task failed, retrying"), 1u);
  EXPECT_EQ(logs.Attr("Backing off task", "taskId"), std::to_string(id));
  // Nothing holds it back: the next claim takes it again.
  auto again = QueuePeer::takeTask(q);
  // The outer result says whether the claim itself worked, the inner optional whether there was a
  // task to take. Both must be checked before the task is read.
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->task.Id, id);
}

TEST_F(Outcomes, RetryOpensAWindowThatHoldsBackMatchingTasksOfEveryQueue) {
  db.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('work', '{user}', '1 hour')");
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusRetry, "", "later")));
  // With the path {user} this input gives the key 7; the extra member n shows that the other
  // members of the input do not enter the key.
  auto id = InsertTask("work", R"({"user": 7, "n": 1})", "10");
  EXPECT_TRUE(QueuePeer::executeTasks(q));

  // The window is measured against the server's clock. A back-off of one hour has to end between
  // 59 and 61 minutes from now, which leaves a minute on either side for the time the test itself
  // takes.
  EXPECT_EQ(db.Value("SELECT concat_ws('|', queue, backoff_path::text, backoff_key::text, "
                     "until BETWEEN now() + interval '59 minutes' AND now() + interval '61 minutes') "
                     "FROM drovane.task_backoff"),
            "work|{user}|7|t");
  EXPECT_EQ(Failures(id), (std::vector<std::string>{"later|1|" + Node()}));
  EXPECT_EQ(TaskState(id), "free|1");

  auto same = InsertTask("other", R"({"user": 7})", "9");
  auto another = InsertTask("other", R"({"user": 8})", "8");
  auto without = InsertTask("other", R"({"x": 1})", "7");
  // A worker for a second queue that has no row in the queue table. The window opened by "work"
  // must hold for it all the same, since the path to compare is taken from the window.
  Queue other = Make(Always(RunResult(TaskStatus::TaskStatusCompleted)), "other");
  std::vector<std::int64_t> claimed;
  for (;;) {
    // The tasks are claimed and not run, so each one stays locked and the next call moves on to
    // another. The loop ends when a claim succeeds but finds nothing due.
    auto t = QueuePeer::takeTask(other);
    ASSERT_TRUE(t) << t.error().What();
    if (!t->has_value()) break;
    claimed.push_back((*t)->task.Id);
  }
  // Judging by the order in which the other two are claimed, the task for user 7 would have come
  // first. It is skipped, while user 8 and the input without a user pass, so a missing value does
  // not match a window.
  EXPECT_EQ(claimed, (std::vector<std::int64_t>{another, without}));
  EXPECT_EQ(TaskState(same), "free|0");
  // The released task falls under its own window as well: the claim must succeed and come back
  // empty, which is not the same as failing.
  auto mine = QueuePeer::takeTask(q);
  ASSERT_TRUE(mine);
  EXPECT_FALSE(mine->has_value());
}

TEST_F(Outcomes, RetryWithoutAValueAtThePathStillRecordsAndReleases) {
  db.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('work', '{user}', '1 hour')");
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusRetry, "", "later")));
  // The input has no user, so there is no key to open a window with. The missing key must not make
  // the whole outcome fail: the failure row is still written and the task is still released.
  auto id = InsertTask("work", R"({"other": 1})");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(Count("task_backoff"), "0");
  EXPECT_EQ(Failures(id), (std::vector<std::string>{"later|1|" + Node()}));
  EXPECT_EQ(TaskState(id), "free|1");
  EXPECT_EQ(logs.Count("Failed to process task"), 0u);
}

TEST_F(Outcomes, AnEmptyPathMakesTheWholeInputTheKey) {
  // Here '{}' is an empty list of path steps and not an empty JSON object. A path without steps
  // selects the document itself.
  db.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('work', '{}', '1 hour')");
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusRetry)));
  InsertTask("work", R"({"a": [1, 2]})");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(db.Value("SELECT backoff_key::text FROM drovane.task_backoff"), R"({"a": [1, 2]})");
}

struct RunnerError {
  std::string name;
  Error error;
  // The task is released when the error is a cancellation or the worker is stopping; the other
  // errors of this table delete it.
  bool kept;
  bool stopping = false;  // ctx is cancelled while the runner fails
};

void PrintTo(const RunnerError& c, std::ostream* os) { *os << c.name; }

class RunnerErrors : public Outcomes, public ::testing::WithParamInterface<RunnerError> {};

TEST_P(RunnerErrors, AreRecordedWithAnEmptyLog) {
  const RunnerError& c = GetParam();
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
    // The stop has to come before the error is returned, so that the worker already sees its scope
    // cancelled when it decides what to do with the task.
    if (c.stopping) ctxSrc.Cancel();
    return std::unexpected(c.error);
  });
  Queue q = Make(script);
  auto id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(logs.Attr("Failed to run task", "error"), c.error.What());
  // A runner that returns an error hands over no result, hence no standard error to store. The
  // error text goes to the service's log alone and the row starts with an empty log.
  EXPECT_EQ(Failures(id), (std::vector<std::string>{"|1|" + Node()}));
  EXPECT_EQ(TaskState(id), c.kept ? "free|1" : "");
}

// WriteFailed and WriteFailedWhileStopping return the same error and differ in the stop alone,
// which turns a deletion into a release. StartFailed carries no error kind here, so it is treated
// as a plain run error and deleted; the Endings table below has the same situation with the kind
// set, and there the task is kept.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunnerErrors,
    ::testing::Values(RunnerError{"StartFailed", Error("fork/exec /bin/sh: no such file or directory"), false},
                      RunnerError{"WriteFailed", Error::Wrap("failed to write to stdin", Error("broken pipe")), false},
                      RunnerError{"Cancelled", Error("context canceled", ErrorKind::kCanceled), true},
                      RunnerError{"WriteFailedWhileStopping",
                                  Error::Wrap("failed to write to stdin", Error("broken pipe")), true, true}),
    [](const ::testing::TestParamInfo<RunnerError>& p) { return p.param.name; });

struct Dirty {
  std::string name;
  TaskStatus status;
  std::string table;
};

void PrintTo(const Dirty& c, std::ostream* os) { *os << c.name; }

class DirtyLogs : public Outcomes, public ::testing::WithParamInterface<Dirty> {};

TEST_P(DirtyLogs, AreStoredCleanedSoTheOutcomeIsRecorded) {
  const Dirty& c = GetParam();
  // The length 7 must be given because the text holds a zero byte, at which a plain C string would
  // end. The literal is split after \xff since a hex escape takes in all hex digits that follow,
  // and the c would become part of it.
  Queue q = Make(Always(RunResult(c.status, "{}",
                                  std::string("a\0b\xff"
                                              "c\xe2\x82",
                                              7))));
  InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  // The zero byte is dropped, the stray \xff becomes one replacement character, and the cut-off
  // pair \xe2\x82 becomes one more, not two. PostgreSQL text cannot hold a zero byte, so the raw
  // log would make the server refuse the statement and with it the outcome.
  EXPECT_EQ(db.Value("SELECT log FROM drovane." + c.table),
            "ab\xEF\xBF\xBD"
            "c\xEF\xBF\xBD");
  EXPECT_EQ(logs.Count("Failed to process task"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DirtyLogs,
                         ::testing::Values(Dirty{"Completed", TaskStatus::TaskStatusCompleted, "completed_task"},
                                           Dirty{"Failed", TaskStatus::TaskStatusFailed, "failed_task"},
                                           Dirty{"Aborted", TaskStatus::TaskStatusAborted, "failed_task"},
                                           Dirty{"Retry", TaskStatus::TaskStatusRetry, "failed_task"}),
                         [](const ::testing::TestParamInfo<Dirty>& p) { return p.param.name; });

TEST_F(Outcomes, FollowUpsAreInsertedInOrderAndEachQueueNotifiedOnce) {
  // The listener must exist before the run, because PostgreSQL delivers notifications only to
  // sessions that already listen. It also listens on "work", so a notification for the task's own
  // queue would show up as an extra entry.
  Listening listener(db.ConnString(), {"a", "b", "work"});
  const std::string out =
      R"({"data": 1, "New_Tasks": [{"queue": "a", "data": {"n": 1}}, {"queue": "b", "DATA": {"n": 2}},)"
      R"( {"queue": "a", "data": {"n": 3}, "extra": 0}]})";
  // The output spells its members New_Tasks and DATA and has an unknown member, extra. All three
  // tasks must still be created, so names are matched without regard to case and unknown members
  // are skipped.
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, out)));
  InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(FollowUps(), R"(a {"n": 1};b {"n": 2};a {"n": 3};)");
  EXPECT_EQ(listener.UntilSentinel(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(logs.Count("Creating new task"), 3u);
  // PostgreSQL itself folds identical notifications of one transaction into one, so the listener
  // alone could not show a duplicate. The log records prove that the worker sent just one for "a",
  // though two tasks went there.
  std::vector<std::string> notified;
  for (const auto& r : logs.Records()) {
    // The channel is read by position, so this depends on it being the first attribute of the
    // record.
    if (r.message == "Notifying channel") notified.push_back(r.attrs.at(0).value.text);
  }
  EXPECT_EQ(notified, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Outcomes, NotificationsArriveOnlyWhenTheCompletionCommits) {
  Listening listener(db.ConnString(), {"a", "b"});
  // Another transaction holds a unique key that the third follow-up needs, so
  // the completion waits after it has inserted and notified a and b.
  db.Exec("CREATE UNIQUE INDEX follow_up_unique ON drovane.task (in_data)");
  Listening blocker(db.ConnString(), {});
  blocker.Exec("BEGIN");
  // The row stays uncommitted. A later insert of the same key has to wait for this transaction to
  // end, which stops the completion halfway for as long as the test needs.
  blocker.Exec(R"(INSERT INTO drovane.task(queue, in_data) VALUES ('z', '{"n": 3}'))");

  const std::string out = R"({"new_tasks": [{"queue": "a", "data": {"n": 1}}, {"queue": "b", "data": {"n": 2}},)"
                          R"( {"queue": "a", "data": {"n": 3}}]})";
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, out)));
  InsertTask("work", "{}");
  bool more = false;
  // The pass blocks on the key, so it needs a thread of its own. The flag is written by that
  // thread and must not be read before the join.
  std::thread worker([&] { more = QueuePeer::executeTasks(q); });
  // The completion waits for the blocker's key.
  EXPECT_TRUE(test::EventuallyEquals(
      [&] {
        // A session waiting for a lock is the sign that the completion has reached its third
        // insert. The filter on the database name keeps other databases of the same server from
        // disturbing the count.
        return db.Value(
            "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
            "AND datname = current_database()");
      },
      "1", 10s));
  // Both notifications have been issued inside the open transaction, yet the listener must have
  // received none. PostgreSQL holds them back until the commit.
  EXPECT_EQ(logs.Count("Notifying channel"), 2u);
  EXPECT_TRUE(listener.UntilSentinel().empty());

  // A rollback frees the key and lets the third insert through. A commit would leave the key
  // taken, and the waiting insert would fail with a unique violation.
  blocker.Exec("ROLLBACK");
  worker.join();
  EXPECT_TRUE(more);
  EXPECT_EQ(listener.UntilSentinel(), (std::vector<std::string>{"a", "b"}));
  // These are the three follow-ups: the finished task has been deleted and the blocker's row was
  // rolled back.
  EXPECT_EQ(Count("task"), "3");
}

// The errors of the records with this message, in order.
std::vector<std::string> ErrorsOf(const test::LogRecorder& rec, const std::string& msg) {
  std::vector<std::string> out;
  for (const auto& r : rec.Records()) {
    if (r.message != msg) continue;
    for (const auto& a : r.attrs) {
      if (a.key == "error") out.push_back(a.value.text);
    }
  }
  return out;
}

// Compares beginnings because the rest of an error is worded by the parser or the server. An empty
// list gives false, so a record that was never logged fails the check too.
bool AnyStartsWith(const std::vector<std::string>& texts, const std::string& prefix) {
  for (const auto& t : texts) {
    if (t.starts_with(prefix)) return true;
  }
  return false;
}

TEST_F(Outcomes, ARolledBackCompletionNotifiesNobodyAndFailsTheTaskForGood) {
  Listening listener(db.ConnString(), {"a", "b"});
  // The first follow-up is good and the second has no data, so the completion breaks after work
  // has already been done for "a". The row and the notification for "a" must both vanish with the
  // rollback, and the failure is then recorded separately.
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted,
                                  R"({"new_tasks": [{"queue": "a", "data": 1}, {"queue": "b"}]})", "the log")));
  auto id = InsertTask("work", "{}");
  // The failure is recorded, so the pass goes on.
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_TRUE(listener.UntilSentinel().empty());
  EXPECT_EQ(Count("task"), "0");
  EXPECT_EQ(TaskState(id), "");
  EXPECT_EQ(Count("completed_task"), "0");
  // The exit status is 0 because the command itself succeeded; it is the output that was refused.
  EXPECT_EQ(db.Value("SELECT reason || ' ' || exit_status FROM drovane.failed_task"), "invalid output 0");
  // The log is the standard error alone; the refused output and why stand beside it.
  EXPECT_EQ(db.Value("SELECT log FROM drovane.failed_task"), "the log");
  EXPECT_EQ(db.Value("SELECT output FROM drovane.failed_task"),
            R"({"new_tasks": [{"queue": "a", "data": 1}, {"queue": "b"}]})");
  EXPECT_TRUE(db.Value("SELECT output_error FROM drovane.failed_task")
                  .starts_with("failed to complete task: failed to create new task: "));
  EXPECT_TRUE(
      AnyStartsWith(ErrorsOf(logs, "Failed to complete task"), "failed to complete task: failed to create new task: "));
  EXPECT_EQ(logs.Count("Failed to process task"), 0u);
}

struct Invalid {
  std::string name;
  std::string out;
  // A beginning that names the failed step: either the text could not be read as a task output, or
  // it was read and the database refused something made from it.
  std::string error;  // start of the processing error
};

void PrintTo(const Invalid& c, std::ostream* os) { *os << c.name; }

class InvalidOutputs : public Outcomes, public ::testing::WithParamInterface<Invalid> {};

TEST_P(InvalidOutputs, FallBackToAPermanentFailure) {
  const Invalid& c = GetParam();
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, c.out, "stderr text")));
  auto id = InsertTask("work", "{}");
  // A second task that is claimed after the first. One pass must settle the refused task and leave
  // this one unclaimed with no attempt spent.
  auto waiting = InsertTask("work", "{}", "-10");
  // The failure is recorded, so the pass goes on with the next task.
  EXPECT_TRUE(QueuePeer::executeTasks(q));

  EXPECT_EQ(TaskState(id), "");
  EXPECT_EQ(Count("completed_task"), "0");
  // The failure row's log is the standard error alone; the refused output
  // and why it was refused have columns of their own.
  EXPECT_EQ(db.Value("SELECT log FROM drovane.failed_task"), "stderr text");
  EXPECT_EQ(db.Value("SELECT output FROM drovane.failed_task"), c.out);
  const std::string why = db.Value("SELECT output_error FROM drovane.failed_task");
  EXPECT_TRUE(why.starts_with(c.error)) << why;
  EXPECT_EQ(db.Value("SELECT attempts || '|' || node_id FROM drovane.failed_task"), "1|" + Node());
  EXPECT_EQ(db.Value("SELECT reason FROM drovane.failed_task"), "invalid output");
  EXPECT_EQ(logs.Count("Task failed for good"), 1u);
  EXPECT_EQ(TaskState(waiting), "free|0");
  // Just the waiting task is left, so no follow-up from a refused output has survived, not even
  // one whose insert succeeded before a later step failed.
  EXPECT_EQ(FollowUps(), "work {};");
  const auto errors = ErrorsOf(logs, "Failed to complete task");
  EXPECT_TRUE(AnyStartsWith(errors, c.error)) << ::testing::PrintToString(errors);
  EXPECT_EQ(logs.Count("Failed to process task"), 0u);
  EXPECT_EQ(logs.Count("Failed to fail task"), 0u);
}

// Text that is not a single JSON object fails before anything is written. The queue name cases get
// past the insert and fail at the notification: PostgreSQL refuses an empty channel name and one
// longer than 63 bytes, and the test uses 64. A missing name is treated like an empty one. The
// escape for character 0 is valid JSON, but jsonb cannot store it.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, InvalidOutputs,
    ::testing::Values(Invalid{"Empty", "", "failed to unmarshal task output: "},
                      Invalid{"TrailingText", "{} and more", "failed to unmarshal task output: "},
                      Invalid{"Array", "[]", "failed to unmarshal task output: "},
                      Invalid{"Number", "42", "failed to unmarshal task output: "},
                      Invalid{"FollowUpWithoutData", R"({"new_tasks": [{"queue": "a"}]})",
                              "failed to complete task: failed to create new task: "},
                      Invalid{"EmptyQueueName", R"({"new_tasks": [{"queue": "", "data": 1}]})",
                              "failed to complete task: failed to notify channel: "},
                      Invalid{"MissingQueueName", R"({"new_tasks": [{"data": 1}]})",
                              "failed to complete task: failed to notify channel: "},
                      Invalid{"OverLongQueueName",
                              R"({"new_tasks": [{"queue": ")" + std::string(64, 'q') + R"(", "data": 1}]})",
                              "failed to complete task: failed to notify channel: "},
                      Invalid{"NulEscapeInOutput", R"({"data": "a\u0000b"})", "failed to complete task: "}),
    [](const ::testing::TestParamInfo<Invalid>& p) { return p.param.name; });

TEST_F(Outcomes, RefusedOutputIsKeptCutToItsFirst64KiB) {
  std::string out(100'000, 'x');
  // Replaces five characters by five, so the length stays 100000. The text is no JSON, which gets
  // it refused, and it is plain ASCII, so a cut at 65536 bytes cannot split a character.
  out.replace(0, 5, "oops\n");
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, out, "")));
  InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(db.Value("SELECT log FROM drovane.failed_task"), "");
  EXPECT_EQ(db.Value("SELECT octet_length(output) FROM drovane.failed_task"), "65536");
  EXPECT_EQ(db.Value("SELECT output FROM drovane.failed_task"), out.substr(0, 65536));
  EXPECT_TRUE(
      db.Value("SELECT output_error FROM drovane.failed_task").starts_with("failed to unmarshal task output: "));
}

TEST_F(Outcomes, DataValuesReachTheDatabaseAsWritten) {
  // Values that would change if they passed through a double: the first has too many digits, 1e400
  // is out of range, and 1.50 would lose its last zero. The JSON null is a value like the others
  // and is accepted, unlike a follow-up with no data member at all.
  const std::vector<std::string> values = {"123456789012345678901234567890.5", "1e400", R"({"x": [1.50, -2E-3]})",
                                           "null", R"("\u00e9\n")"};
  std::string out = R"({"new_tasks": [)";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += std::string(i ? ", " : "") + R"({"queue": "a", "data": )" + values[i] + "}";
  }
  out += "]}";
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, out)));
  InsertTask("work", "{}");
  ASSERT_TRUE(QueuePeer::executeTasks(q));

  auto stored = db.Column("SELECT in_data::text FROM drovane.task ORDER BY task_id");
  ASSERT_EQ(stored.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The server's own rendering of the text that was written.
    EXPECT_EQ(stored[i], db.Value("SELECT '" + values[i] + "'::jsonb::text")) << values[i];
  }
  EXPECT_EQ(stored[0], "123456789012345678901234567890.5");
  // jsonb keeps numbers as exact decimals, so 1e400 is rendered as a 1 with 400 zeros. This and
  // the check before it use fixed texts and do not depend on the server's rendering of the same
  // input.
  EXPECT_EQ(stored[1], "1" + std::string(400, '0'));
  EXPECT_EQ(db.Value("SELECT out_data = '" + out + "'::jsonb FROM drovane.completed_task"), "t");
}

// Deleting a claimed task withdraws it: its run's result is dropped, follow-ups
// included.
TEST_F(Outcomes, ATaskDeletedDuringTheRunGetsNoFollowUps) {
  Listening listener(db.ConnString(), {"a"});
  auto script = std::make_shared<Script>([&](const Task& t, const Scope&) -> Result<TaskResult> {
    // Deletes the row while the run holds the claim, from a connection of the test's own. When the
    // outcome is written it finds no row of this claim, and that must undo or prevent everything
    // else the completion would write.
    db.Exec("DELETE FROM drovane.task WHERE task_id = " + std::to_string(t.Id));
    return RunResult(TaskStatus::TaskStatusCompleted, R"({"new_tasks": [{"queue": "a", "data": 1}]})");
  });
  Queue q = Make(script);
  InsertTask("work", "{}");
  // A dropped outcome is not an error: the pass still returns true, so the worker goes on to the
  // next task.
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(Count("completed_task"), "0");
  EXPECT_EQ(FollowUps(), "");
  EXPECT_TRUE(listener.UntilSentinel().empty());
  EXPECT_EQ(logs.Count("Task no longer claimed by this run, outcome dropped"), 1u);
}

TEST_F(Outcomes, AFailureOfATaskDeletedDuringTheRunWritesNoRow) {
  auto script = std::make_shared<Script>([&](const Task& t, const Scope&) -> Result<TaskResult> {
    db.Exec("DELETE FROM drovane.task WHERE task_id = " + std::to_string(t.Id));
    return RunResult(TaskStatus::TaskStatusFailed);
  });
  Queue q = Make(script);
  InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(Count("failed_task"), "0");
}

struct Ending {
  std::string name;
  // Takes the stop source, so a case can cancel the worker's scope during the run and then return
  // its ending as if the stop had caused it.
  std::function<Result<TaskResult>(CancelSource&)> run;
  std::string reason;
  std::string exitStatus;  // "none" when the command did not exit
  bool kept;               // released rather than deleted
  // Matters only when the task is kept; a deleted task has no due time left to check.
  bool delayed;            // with a retry_delay, due again only later
};

void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class Endings : public Outcomes, public ::testing::WithParamInterface<Ending> {};

// How each way a run can end is recorded: the reason, the exit status, and
// whether the task stays for another attempt.
TEST_P(Endings, RecordTheirReason) {
  const Ending& c = GetParam();
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) { return c.run(ctxSrc); });
  Queue q = Make(script);
  auto id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  // Without the coalesce concat_ws would skip a null exit status, and "none|signal" would shrink
  // to "signal".
  EXPECT_EQ(db.Value("SELECT concat_ws('|', coalesce(exit_status::text, 'none'), reason) FROM drovane.failed_task"),
            c.exitStatus + "|" + c.reason);
  EXPECT_EQ(TaskState(id), c.kept ? "free|1" : "");
}

// With the queue's retry_delay, a task released after its own run went wrong
// is due again only later; one released by the stop is due at once.
TEST_P(Endings, WaitForTheRetryDelayOnlyAfterTheRunsOwnFailure) {
  const Ending& c = GetParam();
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) { return c.run(ctxSrc); });
  config::QueueConfig cfg;
  // Both durations are one hour. The range accepted below, 29 to 61 minutes, admits a delay from
  // half an hour to the full hour with a minute to spare on each side.
  cfg.RetryDelay = config::RetryDelayConfig{std::chrono::hours(1), std::chrono::hours(1)};
  Queue q = Make(script, "work", {}, nullptr, cfg);
  auto id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  if (!c.kept) {
    // Failed for good: nothing to wait for.
    EXPECT_EQ(TaskState(id), "");
    return;
  }
  EXPECT_EQ(TaskState(id), "free|1");
  // The time is reduced to a word so that the clock does not enter the comparison. A time in
  // neither range is returned as it is, which shows the wrong value when the check fails.
  EXPECT_EQ(db.Value("SELECT CASE WHEN run_at <= now() THEN 'now' "
                     "WHEN run_at BETWEEN now() + interval '29 minutes' AND now() + interval '61 minutes' "
                     "THEN 'later' ELSE run_at::text END FROM drovane.task WHERE task_id = " +
                     std::to_string(id)),
            c.delayed ? "later" : "now");
}

TaskResult Flagged(TaskStatus status, bool timedOut, bool tooLarge) {
  TaskResult r = RunResult(status);
  r.TimedOut = timedOut;
  r.OutputTooLarge = tooLarge;
  // A run ended by its time limit has no exit status of its own. The -1 must be recorded as null,
  // which the test reads as "none".
  if (timedOut) r.ExitCode = -1;
  return r;
}

// The cases come in pairs. Failed without a stop is deleted with the reason "exit", but after a
// stop it is released as "shutdown" with its exit status 1 still recorded. OutputTooLarge has the
// completed status and exit status 0, and its flag must still turn it into a failure.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, Endings,
    ::testing::Values(
        Ending{"Exit", [](CancelSource&) -> Result<TaskResult> { return RunResult(TaskStatus::TaskStatusFailed); },
               "exit", "1", false, false},
        Ending{"Signal",
               [](CancelSource&) -> Result<TaskResult> { return RunResult(TaskStatus::TaskStatusInterrupted); },
               "signal", "none", true, true},
        Ending{"ExitAfterTheStopSignal",
               [](CancelSource& ctx) -> Result<TaskResult> {
                 ctx.Cancel();
                 return RunResult(TaskStatus::TaskStatusFailed);
               },
               "shutdown", "1", true, false},
        Ending{"SignalAfterTheStopSignal",
               [](CancelSource& ctx) -> Result<TaskResult> {
                 ctx.Cancel();
                 return RunResult(TaskStatus::TaskStatusInterrupted);
               },
               "shutdown", "none", true, false},
        Ending{
            "TimeLimit",
            [](CancelSource&) -> Result<TaskResult> { return Flagged(TaskStatus::TaskStatusInterrupted, true, false); },
            "timeout", "none", true, true},
        Ending{
            "OutputTooLarge",
            [](CancelSource&) -> Result<TaskResult> { return Flagged(TaskStatus::TaskStatusCompleted, false, true); },
            "output too large", "0", false, false},
        Ending{"StartFailed",
               [](CancelSource&) -> Result<TaskResult> {
                 // The kind sits on the inner error, so the wrapping has to pass it outwards. If
                 // it were lost the case would be handled like RunError below: deleted, with the
                 // reason "run error".
                 return Fail(
                     Error::Wrap("failed to start command", Error("no such directory", taskrunner::kStartFailed)));
               },
               "start failed", "none", true, true},
        Ending{"RunError", [](CancelSource&) -> Result<TaskResult> { return Fail("pipe: too many open files"); },
               "run error", "none", false, false},
        Ending{"RunCancelled",
               [](CancelSource& ctx) -> Result<TaskResult> {
                 ctx.Cancel();
                 return Fail("context canceled", ErrorKind::kCanceled);
               },
               "shutdown", "none", true, false}),
    [](const ::testing::TestParamInfo<Ending>& p) { return p.param.name; });

// A command that asks for a retry (exit status 75) on a queue without a
// back-off row: without retry_delay the worker's pass runs it again at once,
// until its attempts are used up; with it the task waits, due later, its
// attempts left. A live back-off window, where there is one, decides alone.
TEST_F(Outcomes, RetryDelaySpacesRetriesOutInsteadOfABurst) {
  struct Case {
    const char* label;
    bool configured;
    const char* window;  // backoff_int of a queue row; null: none
    std::string state;   // the task afterwards
    std::string due;     // its run_at
    std::string failures;
  };
  // In the first case drain claims the task again and again until the tenth failure deletes it,
  // hence no state and no due time. In the second the release moves the due time, so one run is
  // made. In the third the task is due at once but the window holds it back, so the delay must not
  // be added on top.
  const Case cases[] = {
      {"without retry_delay", false, nullptr, "", "", "10"},
      {"with retry_delay", true, nullptr, "free|1", "later", "1"},
      {"with a back-off window", true, "10 minutes", "free|1", "now", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one database. A queue row left from an earlier case would open a window in
    // this one, and old failure rows would spoil the count.
    db.Exec("DELETE FROM drovane.queue; DELETE FROM drovane.failed_task; DELETE FROM drovane.task_backoff");
    if (c.window != nullptr) {
      db.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('work', '{}', '" +
              std::string(c.window) + "')");
    }
    config::QueueConfig cfg;
    // The two durations differ here, and the first retry must still fall within 29 to 61 minutes.
    // So the first delay follows the smaller value.
    if (c.configured) cfg.RetryDelay = config::RetryDelayConfig{std::chrono::hours(1), std::chrono::hours(2)};
    Queue q = Make(Always(RunResult(TaskStatus::TaskStatusRetry, "", "later")), "work", {}, nullptr, cfg);
    auto id = InsertTask("work", "{}");
    QueuePeer::drain(q);
    EXPECT_EQ(TaskState(id), c.state);
    EXPECT_EQ(Count("failed_task"), c.failures);
    if (!c.due.empty()) {
      EXPECT_EQ(db.Value("SELECT CASE WHEN run_at <= now() THEN 'now' "
                         "WHEN run_at BETWEEN now() + interval '29 minutes' AND now() + interval '61 minutes' "
                         "THEN 'later' ELSE run_at::text END FROM drovane.task WHERE task_id = " +
                         std::to_string(id)),
                c.due);
    }
    db.Exec("DELETE FROM drovane.task");
  }
}

// A task released with a retry delay is not due: the claim that carried its
// outcome and came back empty is not followed by another one.
TEST_F(Outcomes, ADelayedReleaseDoesNotSendTheWorkerToClaimAgain) {
  for (const bool delayed : {false, true}) {
    SCOPED_TRACE(delayed ? "with retry_delay" : "without");
    db.Exec("DELETE FROM drovane.task; DELETE FROM drovane.failed_task");
    config::QueueConfig cfg;
    cfg.QueueName = "work";
    cfg.Command = "true";
    if (delayed) cfg.RetryDelay = config::RetryDelayConfig{std::chrono::hours(1), std::chrono::hours(1)};
    // Fails once with a retry request, then completes.
    auto runs = std::make_shared<int>(0);
    // The counter is shared by pointer and captured by value, so the script and the test see the
    // same number of runs.
    auto script = std::make_shared<Script>([runs](const Task&, const Scope&) -> Result<TaskResult> {
      return ++*runs == 1 ? RunResult(TaskStatus::TaskStatusRetry, "", "later")
                          : RunResult(TaskStatus::TaskStatusCompleted, "{}");
    });
    Options opts;
    opts.taskRunner = std::make_unique<ScriptedRunner>(script);
    opts.clock = WorkerClock({});
    auto registry = std::make_shared<metrics::Registry>();
    opts.metrics = registry;
    auto q = New(pool, node, bell, cfg, ctxSrc.scope(), wiring.Wire(std::move(opts)));
    ASSERT_TRUE(q) << q.error().What();
    InsertTask("work", "{}");
    QueuePeer::drain(*q);
    const std::string text = registry->Render();
    // The trailing space belongs to the searched text: it ends the metric's name, so the value
    // starts right behind the match.
    const auto at = text.find("drovane_claim_duration_seconds_count ");
    ASSERT_NE(at, std::string::npos) << text;
    // 37 is the length of the searched text with its space. The value runs from there to the end
    // of the line, so its length is the position of the line break less the start and those 37
    // characters.
    const std::string claims = text.substr(at + 37, text.find('\n', at) - at - 37);
    // The first claim takes the task; the second carries its outcome. Due at
    // once, the task is claimed again (and completes), and one more claim
    // finds the queue dry.
    EXPECT_EQ(claims, delayed ? "2" : "4");
    EXPECT_EQ(*runs, delayed ? 1 : 2);
  }
}

// Without a queue row a task is tried ten times; the tenth failure deletes it.
TEST_F(Outcomes, WithoutAQueueRowATaskIsTriedTenTimes) {
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusInterrupted, "", "crashed")));
  auto id = InsertTask("work", "{}");
  while (QueuePeer::executeTasks(q)) {}
  EXPECT_EQ(TaskState(id), "");
  EXPECT_EQ(Count("failed_task"), "10");
  // Joining the distinct reasons gives plain "signal" only if the first nine failures all have
  // that reason; a second one would appear behind a comma.
  EXPECT_EQ(db.Value("SELECT string_agg(DISTINCT reason, ',') FROM drovane.failed_task WHERE attempts < 10"), "signal");
  EXPECT_EQ(db.Value("SELECT reason FROM drovane.failed_task WHERE attempts = 10"), "attempts exhausted");
  EXPECT_EQ(logs.Count("Task failed for good, attempts exhausted"), 1u);
  // The row of the last failure says that the attempts were exhausted, which hides why that run
  // ended. The log record keeps the real reason.
  EXPECT_EQ(logs.Attr("Task failed for good, attempts exhausted", "reason"), "signal");
}

// A run ended by the service's stop is released whatever its attempt.
TEST_F(Outcomes, AStopReleasesEvenTheLastAttempt) {
  // With a single attempt allowed the claim has already used it up. The task must still come back
  // as "free|1", where an interrupted run would have been deleted.
  db.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int, max_attempts) VALUES ('work', '{}', '1s', 1)");
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusAborted, "", "stopped")));
  auto id = InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(q));
  EXPECT_EQ(TaskState(id), "free|1");
  EXPECT_EQ(db.Value("SELECT reason FROM drovane.failed_task"), "shutdown");
}

// While the command ran, its lease ran out and another instance gave the task
// back and claimed it again: whatever this run's ending, it writes nothing.
TEST_F(Outcomes, ARunThatLostItsClaimWritesNothing) {
  auto other = db.Value(
      "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('other-host', '10.0.0.1', true) RETURNING node_id");
  for (TaskStatus status : {TaskStatus::TaskStatusAborted, TaskStatus::TaskStatusCompleted, TaskStatus::TaskStatusRetry,
                            TaskStatus::TaskStatusFailed}) {
    db.Exec("DELETE FROM drovane.task");
    // A recorder for each round keeps the counts apart; the fixture's own would add up over the
    // four statuses.
    test::LogRecorder local;
    auto script = std::make_shared<Script>([&](const Task& t, const Scope&) -> Result<TaskResult> {
      // Changes the holder, the claim and the attempts together, as a new claim by another
      // instance would. The run still holds the old values, so its statements must no longer match
      // the row.
      db.Exec("UPDATE drovane.task SET locked_by = " + other +
              ", claimed_by = 999, attempts = attempts + 1 "
              "WHERE task_id = " +
              std::to_string(t.Id));
      return RunResult(status, R"({"new_tasks": [{"queue": "next", "data": {}}]})", "ended");
    });
    Queue q = Make(script);
    auto id = InsertTask("work", R"({"user": 1})");
    EXPECT_TRUE(QueuePeer::executeTasks(q));
    EXPECT_EQ(Failures(id), std::vector<std::string>{});
    // The other instance's claim must be untouched: still its node, and attempts at 2, one from
    // each claim.
    EXPECT_EQ(TaskState(id), other + "|2");
    EXPECT_EQ(Count("completed_task"), "0");
    EXPECT_EQ(Count("task"), "1");
    EXPECT_EQ(local.Count("Task no longer claimed by this run, outcome dropped"), 1u);
  }
}

TEST_F(Outcomes, WhenNeitherCompletionNorFailureCanBeWrittenTheClaimStays) {
  // With the table renamed, inserting a failure row fails. Together with an output that jsonb
  // refuses, neither way of settling the task is open.
  db.Exec("ALTER TABLE drovane.failed_task RENAME TO failed_task_gone");
  Queue q = Make(Always(RunResult(TaskStatus::TaskStatusCompleted, R"({"data": "\u0000"})")));
  auto id = InsertTask("work", "{}");
  InsertTask("work", "{}", "-10");
  EXPECT_FALSE(QueuePeer::executeTasks(q));
  // The task stays locked by this node with its attempt counted. It is not released, because its
  // run could not be recorded.
  EXPECT_EQ(TaskState(id), Node() + "|1");
  EXPECT_EQ(logs.Count("Failed to complete task"), 2u);
  EXPECT_EQ(logs.Count("Failed to release task"), 1u);
  EXPECT_EQ(logs.Count("Failed to fail task"), 1u);
  EXPECT_TRUE(logs.Attr("Failed to process task", "error").starts_with("failed to create task failure: "))
      << logs.Attr("Failed to process task", "error");
  // The one free task is the second one: after an outcome that could not be written the worker
  // must not claim further work.
  EXPECT_EQ(Count("task", "locked_by IS NULL"), "1");
}

TEST_F(Outcomes, AnOutcomeThatCannotBeWrittenEndsThePass) {
  db.Exec("ALTER TABLE drovane.failed_task RENAME TO failed_task_gone");
  struct Case {
    TaskStatus status;
    std::string error;
  };
  for (const Case& c : {Case{TaskStatus::TaskStatusFailed, "failed to create task failure: "},
                        Case{TaskStatus::TaskStatusRetry, "failed to backoff task: failed to create task failure: "}}) {
    // Removes both tasks of the round before: the one that stayed claimed and the one that was
    // never taken.
    db.Exec("DELETE FROM drovane.task");
    test::LogRecorder local;
    Queue q = Make(Always(RunResult(c.status)));
    auto id = InsertTask("work", "{}");
    InsertTask("work", "{}", "-10");
    EXPECT_FALSE(QueuePeer::executeTasks(q));
    EXPECT_EQ(TaskState(id), Node() + "|1");
    EXPECT_TRUE(local.Attr("Failed to process task", "error").starts_with(c.error))
        << local.Attr("Failed to process task", "error");
    EXPECT_EQ(local.Count("Failed to release task"), c.status == TaskStatus::TaskStatusFailed ? 1u : 0u);
  }
}

}  // namespace
}  // namespace drovane::queue

namespace drovane::queue {
namespace {

using namespace testing_util;

class Shortage : public QueueFixture {};

// A run that could not start because the service lacked a resource: the task
// goes back with its attempt and without a failure row, and the worker pauses
// longer each time until a start succeeds; the WARN comes once per shortage.
TEST_F(Shortage, AStartWithoutResourcesGivesTheTaskBackWithItsAttempt) {
  // The script reads this through a reference, so the test can start another shortage later by
  // setting it again, with the same worker and its pause state.
  int shortages = 3;
  auto script = std::make_shared<Script>([&](const Task&, const Scope&) -> Result<TaskResult> {
    if (shortages > 0) {
      --shortages;
      return Fail("pipe: Too many open files", taskrunner::kNoResources);
    }
    return RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  std::vector<std::chrono::milliseconds> pauses;
  Options opts;
  opts.taskRunner = std::make_unique<ScriptedRunner>(script);
  // The second hook receives the length of the pauses made for a shortage; they are collected in
  // milliseconds for the comparison below.
  opts.clock = WorkerClock({}, [&](std::chrono::nanoseconds d) {
    pauses.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  });
  // One attempt only: a shortage that used it would fail the task for good.
  db.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int, max_attempts) VALUES ('work', '{}', '1s', 1)");
  auto q = New(pool, node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(opts)));
  ASSERT_TRUE(q) << q.error().What();
  const auto id = InsertTask("work", "{}");

  using ms = std::chrono::milliseconds;
  // Each claim raises the attempts to 1 and the failed start takes that back, so the row reads
  // "free|0" after every pass. The pass returns true, which keeps the worker going.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(QueuePeer::executeTasks(*q));
    EXPECT_EQ(
        db.Value("SELECT coalesce(locked_by::text, 'free') || '|' || attempts FROM drovane.task WHERE task_id = " +
                 std::to_string(id)),
        "free|0");
  }
  // The pause doubles with each start that fails in a row: 250, 500, then 1000 ms.
  EXPECT_EQ(pauses, (std::vector<ms>{ms(250), ms(500), ms(1000)}));
  EXPECT_TRUE(QueuePeer::executeTasks(*q));
  // The fourth claim is the first that counts, so the task completes with attempts at 1 although
  // three starts failed before.
  EXPECT_EQ(Count("completed_task", "attempts = 1"), "1");
  EXPECT_EQ(Count("failed_task"), "0");
  EXPECT_EQ(Count("task"), "0");
  EXPECT_EQ(logs.Count("Cannot start commands for want of resources, pausing the worker until one starts"), 1u);
  EXPECT_EQ(logs.Attr("Cannot start commands for want of resources, pausing the worker until one starts", "error"),
            "pipe: Too many open files");
  EXPECT_EQ(logs.Count("Commands start again"), 1u);

  // A second shortage is a new episode: one more WARN, the pause from the start.
  shortages = 1;
  pauses.clear();
  InsertTask("work", "{}");
  // The first pass meets the shortage and gives the task back, the second runs it. The pause is
  // 250 ms again because the successful start in between ended the earlier episode.
  EXPECT_TRUE(QueuePeer::executeTasks(*q));
  EXPECT_TRUE(QueuePeer::executeTasks(*q));
  EXPECT_EQ(pauses, (std::vector<ms>{ms(250)}));
  EXPECT_EQ(Count("completed_task", "attempts = 1"), "2");
  EXPECT_EQ(Count("failed_task"), "0");
  EXPECT_EQ(logs.Count("Cannot start commands for want of resources, pausing the worker until one starts"), 2u);

  // A start that fails for a reason of the command's own keeps its handling.
  auto own = std::make_shared<Script>([](const Task&, const Scope&) -> Result<TaskResult> {
    // The kind marks a fault of the command itself. The attempt is used, and as the queue allows
    // just one, the task fails for good on its first run.
    return Fail("chdir /gone: No such file or directory", taskrunner::kStartFailed);
  });
  Options ownOpts;
  ownOpts.taskRunner = std::make_unique<ScriptedRunner>(own);
  ownOpts.clock = WorkerClock({});
  auto q2 = New(pool, node, bell, Cfg("work"), ctxSrc.scope(), wiring.Wire(std::move(ownOpts)));
  ASSERT_TRUE(q2) << q2.error().What();
  InsertTask("work", "{}");
  EXPECT_TRUE(QueuePeer::executeTasks(*q2));
  EXPECT_EQ(Count("failed_task", "reason = 'attempts exhausted'"), "1");
}

}  // namespace
}  // namespace drovane::queue
