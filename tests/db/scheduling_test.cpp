// Delayed, prioritised, unique and cancelled tasks and paused queues at the
// statement level: the schema's functions, the claim's order and what it
// skips, and the worker's wake-up time.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/queries.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;
using namespace std::chrono_literals;

const Scope kNever = Scope::Never();

class ScheduleStatements : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::stoll(tdb.Value(
        "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('h', '10.0.0.1', true) RETURNING node_id"));
    me = *Queries(conn).RegisterInstance(kNever, {node, 100, 60, {}});
  }

  std::int64_t Add(const AddTaskParams& p) {
    auto id = Queries(conn).AddTask(kNever, p);
    EXPECT_TRUE(id) << id.error().What();
    return id.value_or(0);
  }
  // The claim of the worker; 0 when it finds nothing.
  std::int64_t Claim(const std::string& queue) {
    auto rows = Queries(conn).DequeTasks(kNever, {&node, queue, 1, me, 60});
    EXPECT_TRUE(rows) << rows.error().What();
    return rows && !rows->empty() ? rows->front().TaskID : 0;
  }
  std::string In(std::int64_t id) {
    return tdb.Value("SELECT in_data::text FROM drovane.task WHERE task_id = " + std::to_string(id));
  }

  TempDatabase tdb;
  std::shared_ptr<Pool> pool = MustPool(tdb.ConnString());
  Conn conn = MustAcquire(*pool);
  std::int64_t node = 0;
  std::int64_t me = 0;
};

TEST_F(ScheduleStatements, AddTaskTakesItsOptionsAndDefaults) {
  const auto id = Add({.Queue = "q", .Data = R"({"a": 1})"});
  EXPECT_EQ(tdb.Value("SELECT concat_ws('|', queue, in_data::text, run_at = created_at, priority, "
                      "coalesce(key, 'none'), attempts, cancel_requested) FROM drovane.task WHERE task_id = " +
                      std::to_string(id)),
            R"(q|{"a": 1}|t|0|none|0|f)");

  const auto at = std::chrono::sys_days{std::chrono::year{2031} / 3 / 9} + 8h + 15min + 42s + 500ms;
  const auto later = Add({.Queue = "q", .Data = "2", .RunAt = at, .Priority = -3, .Key = "k"});
  EXPECT_EQ(tdb.Value("SELECT concat_ws('|', run_at AT TIME ZONE 'UTC', priority, key) FROM drovane.task "
                      "WHERE task_id = " +
                      std::to_string(later)),
            "2031-03-09 08:15:42.5|-3|k");

  const auto delayed = Add({.Queue = "q", .Data = "3", .DelaySeconds = 90});
  EXPECT_EQ(tdb.Value("SELECT run_at - created_at FROM drovane.task WHERE task_id = " + std::to_string(delayed)),
            "00:01:30");

  // A producer that inserts rows by hand gets the defaults too.
  tdb.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('hand', '4')");
  EXPECT_EQ(tdb.Value("SELECT concat_ws('|', run_at <= now(), priority, key IS NULL) FROM drovane.task "
                      "WHERE queue = 'hand'"),
            "t|0|t");

  for (const auto& bad : {"SELECT drovane.add_task('', '1')", "SELECT drovane.add_task(NULL, '1')",
                          "SELECT drovane.add_task('q', NULL)"}) {
    SCOPED_TRACE(bad);
    auto r = conn.Exec(kNever, bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().FindCode(), "22023");
  }
}

TEST_F(ScheduleStatements, AKeyNamesOneTaskOfItsQueueUntilThatTaskHasEnded) {
  const auto first = Add({.Queue = "q", .Data = "1", .Key = "nightly"});
  // Taken: the same id, and nothing changes (not the input, not the priority).
  EXPECT_EQ(Add({.Queue = "q", .Data = "2", .Priority = 9, .Key = "nightly"}), first);
  EXPECT_EQ(tdb.Value("SELECT count(*) || '|' || max(in_data::text) || '|' || max(priority) FROM drovane.task"),
            "1|1|0");
  // Per queue; and tasks without a key are never taken for each other.
  const auto other = Add({.Queue = "r", .Data = "3", .Key = "nightly"});
  EXPECT_NE(other, first);
  EXPECT_NE(Add({.Queue = "q", .Data = "4"}), Add({.Queue = "q", .Data = "4"}));

  // Still taken while the task runs, and after it was released for a retry.
  ASSERT_EQ(Claim("q"), first);
  EXPECT_EQ(Add({.Queue = "q", .Data = "5", .Key = "nightly"}), first);
  ASSERT_TRUE(Queries(conn).ReleaseTask(kNever, {first, me, 1}));
  EXPECT_EQ(Add({.Queue = "q", .Data = "5", .Key = "nightly"}), first);

  // Ended (completed, failed for good or cancelled): free again.
  ASSERT_TRUE(Queries(conn).CancelTask(kNever, first).value_or(false));
  const auto again = Add({.Queue = "q", .Data = "6", .Key = "nightly"});
  EXPECT_NE(again, first);
  EXPECT_EQ(In(again), "6");
}

TEST_F(ScheduleStatements, ClaimTakesDueTasksByPriorityThenAge) {
  // Inserted in this order, each created when it became due; the letters
  // give the expected claim order.
  tdb.Exec(
      "INSERT INTO drovane.task(queue, in_data, priority, run_at) VALUES "
      "('q', '\"d\"', 0, now() - interval '2 minutes'), "
      "('q', '\"later\"', 100, now() + interval '1 hour'), "
      "('q', '\"b\"', 5, now() - interval '1 minute'), "
      "('q', '\"a\"', 5, now() - interval '2 minutes'), "
      "('q', '\"e\"', 0, now() - interval '1 minute'), "
      "('q', '\"f\"', -7, now() - interval '1 hour'), "
      "('q', '\"c\"', 1, now()), "
      "('other', '\"x\"', 1000, now())");
  tdb.Exec("UPDATE drovane.task SET created_at = least(run_at, now())");
  std::vector<std::string> order;
  while (auto id = Claim("q"))
    order.push_back(tdb.Value("SELECT in_data->>0 FROM drovane.task WHERE task_id = " + std::to_string(id)));
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
}

// Within a priority the due task created first goes first, then the lower
// id; when it became due does not count, and a task not due yet waits
// however old it is.
TEST_F(ScheduleStatements, ClaimTakesTheDueTaskCreatedFirst) {
  struct Case {
    std::string name;
    std::string rows;  // (in_data, created_at, run_at), inserted in this order
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"created 3, 1 and 2 minutes ago",
       "('\"3m\"', now() - interval '3 minutes', now() - interval '3 minutes'), "
       "('\"1m\"', now() - interval '1 minute', now() - interval '1 minute'), "
       "('\"2m\"', now() - interval '2 minutes', now() - interval '2 minutes')",
       {"3m", "2m", "1m"}},
      {"an older task added later",
       "('\"young\"', now() - interval '1 minute', now()), "
       "('\"backfill\"', now() - interval '1 day', now())",
       {"backfill", "young"}},
      {"delayed tasks that became due among ones due at once",
       "('\"now-2m\"', now() - interval '2 minutes', now() - interval '2 minutes'), "
       "('\"delayed-5m\"', now() - interval '5 minutes', now() - interval '1 second'), "
       "('\"delayed-1m\"', now() - interval '1 minute', now() - interval '30 seconds'), "
       "('\"not-yet\"', now() - interval '1 hour', now() + interval '1 hour'), "
       "('\"now-3m\"', now() - interval '3 minutes', now() - interval '3 minutes')",
       {"delayed-5m", "now-3m", "now-2m", "delayed-1m"}},
      {"same creation time: by id", "('\"first\"', now(), now()), ('\"second\"', now(), now())", {"first", "second"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb.Exec("DELETE FROM drovane.task");
    tdb.Exec("INSERT INTO drovane.task(queue, in_data, created_at, run_at) SELECT 'q', d::jsonb, c, r FROM (VALUES " +
             c.rows + ") v(d, c, r)");
    std::vector<std::string> order;
    while (auto id = Claim("q"))
      order.push_back(tdb.Value("SELECT in_data->>0 FROM drovane.task WHERE task_id = " + std::to_string(id)));
    EXPECT_EQ(order, c.want);
  }
}

// What producers may write: a queue name that a channel can carry, a
// finite run_at and a key of at most 1024 bytes; each refusal says why, and
// the table itself refuses what a direct insert would slip past.
TEST_F(ScheduleStatements, NamesTimesAndKeysOutsideTheLimitsAreRefused) {
  const std::string name63(63, 'n');
  const std::string name64(64, 'n');
  const std::string key1024(1024, 'k');
  const std::string key4k(4096, 'k');
  struct Case {
    std::string sql;
    std::string want;  // empty: accepted; else the start of the error
  };
  const std::vector<Case> cases = {
      {"SELECT drovane.add_task('" + name63 + "', '1')", ""},
      {"SELECT drovane.add_task('" + name64 + "', '1')", "queue name is 64 bytes long; the most is 63"},
      {"SELECT drovane.add_task('', '1')", "queue name is required"},
      {"SELECT drovane.add_task('drovane:cancel', '1')",
       "queue name \"drovane:cancel\" is reserved for cancelling running tasks"},
      {"SELECT drovane.add_task('q', '1', 'infinity')", "run_at must be a finite time, not infinity"},
      {"SELECT drovane.add_task('q', '1', '-infinity')", "run_at must be a finite time, not -infinity"},
      {"SELECT drovane.add_task('q', '1', key => '" + key1024 + "')", ""},
      {"SELECT drovane.add_task('q', '1', key => '" + key4k + "')", "task key is 4096 bytes long; the most is 1024"},
      {"SELECT drovane.pause_queue('" + name63 + "')", ""},
      {"SELECT drovane.resume_queue('" + name63 + "')", ""},
      {"SELECT drovane.pause_queue('" + name64 + "')", "queue name is 64 bytes long; the most is 63"},
      {"SELECT drovane.resume_queue('" + name64 + "')", "queue name is 64 bytes long; the most is 63"},
      {"SELECT drovane.pause_queue('')", "queue name is required"},
      {"SELECT drovane.resume_queue('')", "queue name is required"},
      {"SELECT drovane.pause_queue('drovane:cancel')", "queue name \"drovane:cancel\" is reserved"},
      {"SELECT drovane.resume_queue('drovane:cancel')", "queue name \"drovane:cancel\" is reserved"},
      {"INSERT INTO drovane.task(queue, in_data, run_at) VALUES ('q', '1', 'infinity')",
       "new row for relation \"task\" violates check constraint \"task_run_at_finite\""},
      {"INSERT INTO drovane.task(queue, in_data, key) VALUES ('q', '1', '" + key4k + "')",
       "task key is 4096 bytes long; the most is 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql.substr(0, 120));
    auto r = conn.Exec(kNever, c.sql);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().What();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(c.want), std::string::npos) << r.error().What();
  }
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task"), "2");
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.paused_queue"), "0");
}

// A task whose cancel was requested is never claimed again: a release of
// it, after a run or without one, ends it as cancelled.
TEST_F(ScheduleStatements, ATaskWhoseCancelWasRequestedEndsAtItsReleaseAndIsNeverClaimed) {
  Queries q(conn);
  struct Case {
    std::string name;
    // Gives the run's claim back once the cancel was requested.
    std::function<void(const ClaimRef&)> release;
    std::string want;  // the failure rows: log|exit status|reason
  };
  const std::vector<Case> cases = {
      {"released after a run",
       [&](const ClaimRef& ref) {
         auto n = q.CreateTaskFailure(
             kNever, {.Log = "try later", .Claim = ref, .ExitStatus = 75, .Reason = "retry", .GivesBack = true});
         ASSERT_TRUE(n) << n.error().What();
         EXPECT_EQ(*n, 1);
         auto released = q.ReleaseTask(kNever, ref);
         ASSERT_TRUE(released) << released.error().What();
         EXPECT_EQ(*released, 0);
       },
       "try later|75|cancelled"},
      {"given back before its run",
       [&](const ClaimRef& ref) { ASSERT_TRUE(q.ReturnUnstartedTask(kNever, ref, false)); }, "|none|cancelled"},
      {"given back for want of resources",
       [&](const ClaimRef& ref) { ASSERT_TRUE(q.ReturnUnstartedTask(kNever, ref, true)); }, "|none|cancelled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb.Exec("DELETE FROM drovane.failed_task");
    const auto id = Add({.Queue = "q", .Data = "1"});
    ASSERT_EQ(Claim("q"), id);
    ASSERT_TRUE(q.CancelTask(kNever, id).value_or(false));
    c.release(ClaimRef{id, me, 1});
    EXPECT_EQ(Claim("q"), 0);
    EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task"), "0");
    EXPECT_EQ(tdb.Column("SELECT concat_ws('|', log, coalesce(exit_status::text, 'none'), reason) "
                         "FROM drovane.failed_task WHERE task_id = " +
                         std::to_string(id)),
              (std::vector<std::string>{c.want}));
  }

  // A row marked by hand waits and is never claimed.
  tdb.Exec("INSERT INTO drovane.task(queue, in_data, cancel_requested) VALUES ('q', '1', true)");
  EXPECT_EQ(Claim("q"), 0);
  // A release of a task nobody cancelled gives it back as before.
  const auto kept = Add({.Queue = "r", .Data = "1"});
  ASSERT_EQ(Claim("r"), kept);
  ASSERT_TRUE(q.CreateTaskFailure(
      kNever, {.Log = "", .Claim = {kept, me, 1}, .ExitStatus = 1, .Reason = "signal", .GivesBack = true}));
  EXPECT_EQ(q.ReleaseTask(kNever, {kept, me, 1}).value_or(0), 1);
  EXPECT_EQ(tdb.Value("SELECT reason FROM drovane.failed_task WHERE task_id = " + std::to_string(kept)), "signal");
  EXPECT_EQ(Claim("r"), kept);
}

TEST_F(ScheduleStatements, PausedQueueIsNotClaimedAndResumeNotifies) {
  Add({.Queue = "q", .Data = "1"});
  Add({.Queue = "other", .Data = "2"});
  Queries q(conn);
  EXPECT_EQ(q.PauseQueue(kNever, "q").value_or(false), true);
  EXPECT_EQ(q.PauseQueue(kNever, "q").value_or(true), false);
  EXPECT_EQ(Claim("q"), 0);
  EXPECT_NE(Claim("other"), 0);
  EXPECT_EQ(q.NextWake(kNever, "q").value_or(0), -1);

  auto listener = MustAcquire(*pool);
  MustExec(listener, "LISTEN q");
  EXPECT_EQ(q.ResumeQueue(kNever, "q").value_or(false), true);
  EXPECT_EQ(q.ResumeQueue(kNever, "q").value_or(true), false);
  auto note = listener.WaitForNotification(kNever);
  ASSERT_TRUE(note) << note.error().What();
  EXPECT_EQ(note->channel, "q");
  EXPECT_NE(Claim("q"), 0);
}

TEST_F(ScheduleStatements, NextWakeIsTheEarliestRunAtToComeOfTheQueue) {
  Queries q(conn);
  EXPECT_EQ(q.NextWake(kNever, "q").value_or(0), -1);
  tdb.Exec(
      "INSERT INTO drovane.task(queue, in_data, priority, run_at) VALUES "
      "('q', '1', 3, now() + interval '40 seconds'), ('q', '2', -1, now() + interval '20 seconds'), "
      "('q', '3', 0, now() + interval '60 seconds'), ('other', '4', 0, now() + interval '5 seconds')");
  auto ms = q.NextWake(kNever, "q");
  ASSERT_TRUE(ms) << ms.error().What();
  EXPECT_GT(*ms, 15000);
  EXPECT_LE(*ms, 20000);
  // A back-off window that ends first wins.
  tdb.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('q', '{\"k\": 1}')");
  tdb.Exec(
      "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) VALUES "
      "('q', '{k}', '1', now() + interval '10 seconds')");
  ms = q.NextWake(kNever, "q");
  ASSERT_TRUE(ms) << ms.error().What();
  EXPECT_GT(*ms, 5000);
  EXPECT_LE(*ms, 10000);
}

// A run_at centuries ahead gives a wake-up that fits the worker's type; the
// worker caps it (kMaxWakeWait).
TEST_F(ScheduleStatements, NextWakeOfAFarRunAtIsAFiniteNumber) {
  tdb.Exec("INSERT INTO drovane.task(queue, in_data, run_at) VALUES ('q', '1', '9999-12-31 23:59:59+00')");
  auto ms = Queries(conn).NextWake(kNever, "q");
  ASSERT_TRUE(ms) << ms.error().What();
  EXPECT_GT(*ms, std::int64_t{250000} * 365 * 24 * 3600);
}

TEST_F(ScheduleStatements, CancelRemovesAWaitingTaskAndMarksARunningOne) {
  const auto waiting = Add({.Queue = "q", .Data = R"({"w": 1})", .Key = "k"});
  const auto running = Add({.Queue = "r", .Data = R"({"r": 1})"});
  ASSERT_EQ(Claim("r"), running);
  Queries q(conn);

  auto listener = MustAcquire(*pool);
  MustExec(listener, R"(LISTEN "drovane:cancel")");
  EXPECT_EQ(q.CancelTask(kNever, waiting).value_or(false), true);
  EXPECT_EQ(q.CancelTask(kNever, running).value_or(false), true);
  EXPECT_EQ(q.CancelTask(kNever, 424242).value_or(true), false);
  EXPECT_EQ(q.CancelTask(kNever, waiting).value_or(true), false);

  EXPECT_EQ(tdb.Column("SELECT concat_ws('|', task_id = " + std::to_string(waiting) +
                       ", queue, in_data::text, coalesce(node_id::text, 'none'), attempts, "
                       "coalesce(exit_status::text, 'none'), reason) FROM drovane.failed_task"),
            (std::vector<std::string>{R"(t|q|{"w": 1}|none|0|none|cancelled)"}));
  EXPECT_EQ(tdb.Column("SELECT task_id::text || '|' || cancel_requested FROM drovane.task"),
            (std::vector<std::string>{std::to_string(running) + "|true"}));
  // Only the running task's node is told, by its id.
  auto note = listener.WaitForNotification(kNever);
  ASSERT_TRUE(note) << note.error().What();
  EXPECT_EQ(note->channel, "drovane:cancel");
  EXPECT_EQ(note->payload, std::to_string(running));
}

// Every way a failure row is written keeps the task's priority and key, which
// a retry gives back to the task it enqueues.
TEST_F(ScheduleStatements, FailureRowsKeepThePriorityAndKeyOfTheirTask) {
  Queries q(conn);
  struct Case {
    std::string name;
    bool claim;                                    // the task is claimed before it fails
    std::function<void(std::int64_t id)> failing;  // writes the failure row
  };
  const std::vector<Case> cases = {
      {"a run that failed", true,
       [&](std::int64_t id) {
         ASSERT_EQ(q.CreateTaskFailure(kNever, {.Log = "", .Claim = {id, me, 1}, .ExitStatus = 1, .Reason = "exit"})
                       .value_or(0),
                   1);
       }},
      {"cancelled before its run", true,
       [&](std::int64_t id) {
         ASSERT_TRUE(q.CancelTask(kNever, id).value_or(false));
         ASSERT_TRUE(q.ReturnUnstartedTask(kNever, {id, me, 1}, false));
       }},
      {"its claim's owner stopped", true,
       [&](std::int64_t) {
         const std::vector<std::int64_t> gone{me};
         ASSERT_EQ(q.RenewLeases(kNever, me + 1, 60, {}, gone).value_or(std::vector<RenewLeasesRow>{}).size(), 1u);
       }},
      {"cancelled while waiting", false,
       [&](std::int64_t id) { ASSERT_TRUE(q.CancelTask(kNever, id).value_or(false)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb.Exec("DELETE FROM drovane.task; DELETE FROM drovane.failed_task");
    const auto id = Add({.Queue = "q", .Data = "1", .Priority = 4, .Key = "k"});
    if (c.claim) {
      ASSERT_EQ(Claim("q"), id);
    }
    c.failing(id);
    EXPECT_EQ(
        tdb.Column("SELECT priority || '|' || key FROM drovane.failed_task WHERE task_id = " + std::to_string(id)),
        (std::vector<std::string>{"4|k"}));
  }
}

TEST_F(ScheduleStatements, ACancelledTaskWhoseProcessDiedEndsWhenItsLeaseIsTakenBack) {
  const auto id = Add({.Queue = "q", .Data = "1"});
  ASSERT_EQ(Claim("q"), id);
  ASSERT_TRUE(Queries(conn).CancelTask(kNever, id).value_or(false));
  // Another instance finds that the claim's owner stopped renewing.
  const std::vector<std::int64_t> gone{me};
  auto rows = Queries(conn).RenewLeases(kNever, me + 1, 60, {}, gone);
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE(rows->front().Exhausted);
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(tdb.Value("SELECT reason FROM drovane.failed_task"), "cancelled");
}

// The functions run with the rights of the schema's owner: a producer's role
// needs the schema and the function, nothing on the tables.
TEST_F(ScheduleStatements, FunctionsAreForTheRolesTheyAreGrantedTo) {
  const std::string role = "producer_" + tdb.Name();
  tdb.Exec("CREATE ROLE " + role);
  // Whether the statement succeeds under the role; the role is reset after.
  auto as = [&](const std::string& who, const std::string& sql) -> Status {
    auto st = conn.SimpleExec(kNever, "SET ROLE " + who + "; " + sql);
    MustExec(conn, "RESET ROLE");
    return st;
  };
  EXPECT_FALSE(as(role, "SELECT drovane.add_task('q', '1')"));
  tdb.Exec("GRANT USAGE ON SCHEMA drovane TO " + role +
           "; GRANT EXECUTE ON FUNCTION drovane.add_task(text, jsonb, "
           "timestamptz, integer, text, bigint[], text, text) TO " +
           role);
  auto ok = as(role, "SELECT drovane.add_task('q', '1', key => 'k')");
  EXPECT_TRUE(ok) << ok.error().What();
  EXPECT_FALSE(as(role, "SELECT drovane.cancel_task(1)"));
  EXPECT_FALSE(as(role, "SELECT count(*) FROM drovane.task"));
  for (const auto& sql : {"SELECT drovane.add_task('q', '2')", "SELECT drovane.cancel_task(424242)",
                          "SELECT drovane.pause_queue('q')", "SELECT drovane.resume_queue('q')"}) {
    SCOPED_TRACE(sql);
    auto r = as("drovane", sql);
    EXPECT_TRUE(r) << r.error().What();
  }
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task"), "2");
  tdb.Exec("DROP OWNED BY " + role + "; DROP ROLE " + role);
}

}  // namespace
}  // namespace drovane::db::test
