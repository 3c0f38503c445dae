// Delayed, prioritised and unique tasks, the task's context in the command's
// environment, and paused queues: the built executable against a real
// server, driven through its command line and the schema's functions.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "support/eventually.hpp"
#include "support/service.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

class Scheduling : public ServiceTest {
 protected:
  // The executable's command in the test's directory; fails the test when
  // it does not end with want.
  Outcome Run(const std::vector<std::string>& args, int want = 0) {
    Outcome r = RunDrovane(args, dir.Path());
    EXPECT_EQ(r.status, want) << r.out << r.err;
    return r;
  }
  // The id that enqueue printed.
  std::string Enq(const std::vector<std::string>& args) {
    std::vector<std::string> all{"enqueue"};
    all.insert(all.end(), args.begin(), args.end());
    Outcome r = Run(all);
    return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
  }
  // How many times a service claimed (or tried to) in the queue.
  static std::size_t Tries(const ServiceProcess& p, const std::string& queue) {
    auto lines = p.LinesWith("taking task from queue");
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(" queue=" + queue) != std::string::npos;
    }));
  }
};

// The command appends its input to order.txt and completes.
const std::string kRecord = Cmd("cat >> order.txt; echo >> order.txt; echo '{}'");

TEST_F(Scheduling, DelayedTaskStartsAtItsRunAtWithoutAnotherNotification) {
  WriteConfig("  - name: later\n    command: " + Cmd("cat >/dev/null; echo \"{\\\"data\\\": $(date +%s.%N)}\"") + "\n");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  // The listener's connection has rung the bell and the worker has looked:
  // the notification below is a ring of its own.
  ASSERT_TRUE(p.WaitForLine("Received check message, reloading task")) << p.Out() << p.Err();

  // add_task notifies at once; the worker finds nothing due and sets its own
  // wake-up for the task's time.
  const std::string id = db.Value("SELECT drovane.add_task('later', '{}', now() + interval '2 seconds')");
  const double runAt = std::stod(db.Value("SELECT extract(epoch FROM run_at) FROM drovane.task WHERE task_id = " + id));
  Eventually("SELECT count(*) FROM drovane.completed_task", "1");
  const double started = std::stod(db.Value("SELECT out_data->>'data' FROM drovane.completed_task"));
  EXPECT_GE(started, runAt);
  EXPECT_LT(started - runAt, 1.0);
  EXPECT_EQ(p.LinesWith("Received check message, reloading task").size(), 2u);  // Connected, add_task
  // The worker's own timer woke it.
  EXPECT_GE(p.LinesWith("Back-off window ended, reloading task").size(), 1u);
  Stop(p);
}

TEST_F(Scheduling, PriorityThenAgeDecideTheOrderAndAKeyHoldsItsTaskUntilItEnds) {
  WriteConfig("  - name: q\n    command: " + kRecord + "\n");
  Run({"pause", "q"});
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();

  Enq({"q", "\"low-old\""});
  Enq({"--priority", "5", "q", "\"high-old\""});
  const std::string keyed = Enq({"--key", "k1", "q", "\"low-keyed\""});
  Enq({"--priority=5", "q", "\"high-new\""});
  Enq({"--priority", "-1", "q", "\"negative\""});
  Enq({"q", "\"low-new\""});
  // The key is taken: the same id, nothing added, nothing changed.
  EXPECT_EQ(Enq({"--key", "k1", "--priority", "9", "q", "\"other\""}), keyed);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "6");

  Run({"resume", "q"});
  Eventually("SELECT count(*) FROM drovane.completed_task", "6");
  EXPECT_EQ(dir.Read("order.txt"),
            "\"high-old\"\n\"high-new\"\n\"low-old\"\n\"low-keyed\"\n\"low-new\"\n\"negative\"\n");
  // The keyed task has ended: the key is free again.
  const std::string again = Enq({"--key", "k1", "q", "\"again\""});
  EXPECT_NE(again, keyed);
  Eventually("SELECT count(*) FROM drovane.completed_task", "7");
  Stop(p);
}

TEST_F(Scheduling, EnqueueOptions) {
  WriteConfig("  - name: q\n    command: cat\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;  // priority|key|run_at - created_at (whole seconds) or run_at in UTC
  };
  const std::vector<Case> cases = {
      {{"q", "1"}, "0|none|0"},
      {{"--in", "90s", "q", "2"}, "0|none|90"},
      {{"--in=1h30m", "--priority", "-4", "q", "3"}, "-4|none|5400"},
      {{"--run-at", "2031-03-09T08:15:42Z", "--key", "a", "q", "4"}, "0|a|2031-03-09 08:15:42"},
      {{"--run-at=2031-03-09T08:15:42.25+01:30", "q", "5"}, "0|none|2031-03-09 06:45:42.25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const std::string id = Enq(c.args);
    EXPECT_EQ(db.Value("SELECT concat_ws('|', priority, coalesce(key, 'none'), CASE WHEN run_at > '2030-01-01' "
                       "THEN (run_at AT TIME ZONE 'UTC')::text ELSE extract(epoch FROM run_at - created_at)::int::text "
                       "END) FROM drovane.task WHERE task_id = " +
                       id),
              c.want);
  }

  struct Bad {
    std::vector<std::string> args;
    std::string errPart;
  };
  const std::vector<Bad> bad = {
      {{"--run-at", "tomorrow", "q", "1"}, "is not an RFC 3339 time"},
      {{"--run-at", "2031-02-30T00:00:00Z", "q", "1"}, "is not an RFC 3339 time"},
      {{"--run-at", "2031-03-09T08:15:42", "q", "1"}, "is not an RFC 3339 time"},
      {{"--in", "soon", "q", "1"}, "is not a duration"},
      {{"--in", "1m", "--run-at", "2031-03-09T08:15:42Z", "q", "1"}, "give either --run-at or --in, not both"},
      {{"--priority", "high", "q", "1"}, "the priority must be a whole number"},
      {{"--priority", "99999999999", "q", "1"}, "the priority must be a whole number"},
      {{"--key", "", "q", "1"}, "the key must not be empty"},
      {{"--key", "a", "--key", "b", "q", "1"}, "option --key given twice"},
      {{"--priority"}, "option --priority needs a value"},
  };
  const std::string before = db.Value("SELECT count(*) FROM drovane.task");
  for (const auto& b : bad) {
    SCOPED_TRACE(b.errPart);
    std::vector<std::string> all{"enqueue"};
    all.insert(all.end(), b.args.begin(), b.args.end());
    Outcome r = Run(all, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(b.errPart), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: drovane enqueue"), std::string::npos) << r.err;
  }
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), before);
}

TEST_F(Scheduling, CommandsKnowTheirTaskQueueAndAttempt) {
  // Kills its own shell on the first attempt, so the second one reports 2.
  WriteConfig("  - name: ctx\n    command: " +
              Cmd("cat >/dev/null; if [ \"$DROVANE_ATTEMPT\" = 1 ]; then kill -9 $$; fi; "
                  "echo \"{\\\"data\\\": \\\"$DROVANE_TASK_ID $DROVANE_QUEUE $DROVANE_ATTEMPT\\\"}\"") +
              "\n");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  const std::string id = Enq({"ctx", "{}"});
  Eventually("SELECT count(*) FROM drovane.completed_task", "1");
  EXPECT_EQ(db.Value("SELECT out_data->>'data' FROM drovane.completed_task"), id + " ctx 2");
  EXPECT_EQ(db.Value("SELECT reason FROM drovane.failed_task"), "signal");
  Stop(p);
}

TEST_F(Scheduling, PauseHoldsTheQueueOnEveryProcessAndResumeWakesThemAllAtOnce) {
  // Each run waits for the file "release", so that two tasks can only run
  // side by side on two processes.
  WriteConfig(
      "  - name: p\n    command: " + Cmd("cat >/dev/null; while [ ! -f release ]; do sleep 0.05; done; echo '{}'") +
      "\n" + "  - name: free\n    command: " + kRecord + "\n");
  ServiceProcess a(dir.Path(), "a");
  ServiceProcess b(dir.Path(), "b");
  ASSERT_TRUE(a.WaitForLine("Drovane started, waiting for tasks")) << a.Out() << a.Err();
  ASSERT_TRUE(b.WaitForLine("Drovane started, waiting for tasks")) << b.Out() << b.Err();

  Outcome paused = Run({"pause", "p"});
  EXPECT_EQ(paused.out, "paused queue p\n");
  EXPECT_EQ(Run({"pause", "p"}).out, "queue p was paused already\n");
  Outcome st = Run({"status"});
  EXPECT_NE(st.out.find("PAUSED"), std::string::npos) << st.out;

  // Both processes are told of the new tasks and look, and claim nothing.
  const std::size_t triesA = Tries(a, "p");
  const std::size_t triesB = Tries(b, "p");
  Enq({"p", "1"});
  Enq({"p", "2"});
  EXPECT_TRUE(test::Eventually([&] { return Tries(a, "p") >= triesA + 2 && Tries(b, "p") >= triesB + 2; }))
      << a.Out() << b.Out();
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task WHERE locked_by IS NULL"), "2");
  Outcome js = Run({"status", "--json"});
  EXPECT_NE(js.out.find(R"("name":"p","waiting":2,"running":0,"held_back":0,"oldest_waiting_seconds":)"),
            std::string::npos)
      << js.out;
  EXPECT_NE(js.out.find(R"("due":2,"scheduled":0,"paused":true,"waiting_on_dependencies":0})"), std::string::npos)
      << js.out;

  // One resume wakes the workers of both processes: each takes one task.
  EXPECT_EQ(Run({"resume", "p"}).out, "resumed queue p\n");
  Eventually("SELECT count(DISTINCT claimed_by) FROM drovane.task WHERE locked_by IS NOT NULL", "2");
  dir.Write("release", "");
  Eventually("SELECT count(*) FROM drovane.completed_task", "2");
  EXPECT_EQ(Run({"resume", "p"}).out, "queue p was not paused\n");
  Stop(a);
  Stop(b);
}

TEST_F(Scheduling, CancelRemovesAWaitingTask) {
  WriteConfig("  - name: q\n    command: " + kRecord + "\n");
  Run({"pause", "q"});
  const std::string id = Enq({"q", "{\"w\": 1}"});
  EXPECT_EQ(Run({"cancel", id}).out, "cancelled task " + id + "\n");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(db.Value("SELECT concat_ws('|', task_id, reason, node_id IS NULL) FROM drovane.failed_task"),
            id + "|cancelled|t");
  Outcome again = Run({"cancel", id}, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("task " + id + " does not wait or run"), std::string::npos) << again.err;
}

// The command ignores SIGTERM, so its group is killed after the grace; each
// run is counted in runs.txt and the shell's pid kept in pid.
TEST_F(Scheduling, CancelStopsARunningTaskOnTheProcessThatRunsIt) {
  WriteConfig("  - name: long\n    command: " +
                  Cmd("cat >/dev/null; trap \"\" TERM; echo run >> runs.txt; sleep 300 & echo $$ > pid.tmp; "
                      "mv pid.tmp pid; wait"),
              "debug", "stop_grace_seconds: 1\n");
  ServiceProcess a(dir.Path(), "a");
  ServiceProcess b(dir.Path(), "b");
  ASSERT_TRUE(a.WaitForLine("Drovane started, waiting for tasks")) << a.Out() << a.Err();
  ASSERT_TRUE(b.WaitForLine("Drovane started, waiting for tasks")) << b.Out() << b.Err();
  const std::string id = Enq({"long", "{}"});
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(dir.Path() / "pid"); })) << db.Value(
      "SELECT coalesce(string_agg(concat_ws('|', exit_status, reason, log), ';'), '') FROM drovane.failed_task");
  const pid_t group = std::stoi(dir.Read("pid"));
  ASSERT_EQ(::kill(-group, 0), 0);

  EXPECT_EQ(Run({"cancel", id}).out, "cancelled task " + id + "\n");
  // The whole group is gone: the shell that ignored SIGTERM and its child.
  EXPECT_TRUE(test::Eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; }, 10s));
  Eventually("SELECT count(*) FROM drovane.failed_task", "1");
  EXPECT_EQ(db.Value("SELECT concat_ws('|', task_id, reason, attempts, exit_status IS NULL) FROM drovane.failed_task"),
            id + "|cancelled|1|t");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(dir.Read("runs.txt"), "run\n");
  EXPECT_EQ(a.LinesWith("Task cancelled").size() + b.LinesWith("Task cancelled").size(), 1u);
  // Both services go on serving the queue.
  Enq({"long", "{}"});
  EXPECT_TRUE(test::Eventually([&] { return dir.Read("runs.txt") == "run\nrun\n"; }));
  Stop(a);
  Stop(b);
}

// A session of its own on the test's database, kept open: a transaction
// that holds a lock, or a login other than the superuser.
class Session {
 public:
  explicit Session(const std::string& conn) : conn_(PQconnectdb(conn.c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK) << PQerrorMessage(conn_.get());
  }
  // Runs the statements; false (and a test failure) when one fails.
  bool Exec(const std::string& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(conn_.get(), sql.c_str()), &PQclear);
    const bool ok = PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    EXPECT_TRUE(ok) << sql << ": " << PQerrorMessage(conn_.get());
    return ok;
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// Any login may notify any channel: a login with no right but to connect
// names a running task and the tasks that will be enqueued next on the
// cancel channel, and none of them is cancelled; a cancel through
// cancel_task, sent after those notifications, still stops its task.
TEST_F(Scheduling, ACancelNotificationFromAnyLoginCancelsNothing) {
  // Runs until the file go exists, then completes.
  WriteConfig("  - name: q\n    command: " +
                  Cmd("cat >/dev/null; echo run >> runs.txt; while [ ! -f go ]; do sleep 0.05; done; echo '{}'") +
                  "\n  - name: victim\n    command: " + Cmd("cat >/dev/null; sleep 300") + "\n",
              "debug", "stop_grace_seconds: 1\n");
  const std::string role = "plain_" + db.Name();
  db.Exec("CREATE ROLE " + role + " LOGIN PASSWORD 'plain-password'");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  const std::string running = Enq({"q", "1"});
  ASSERT_TRUE(test::Eventually([&] { return dir.Read("runs.txt") == "run\n"; }));
  const std::string victim = Enq({"victim", "2"});
  Eventually("SELECT count(*) FROM drovane.task WHERE locked_by IS NOT NULL", "2");

  {
    Session plain(db.ConnString() + " user=" + role + " password=plain-password");
    const long next = std::stol(victim) + 1;
    for (const std::string& id : {running, std::to_string(next), std::to_string(next + 1), std::to_string(next + 2)}) {
      ASSERT_TRUE(plain.Exec("NOTIFY \"drovane:cancel\", '" + id + "'"));
    }
  }
  // The real cancel's notification comes after the others: once it has
  // stopped its task, every one before it has been looked at.
  EXPECT_EQ(Run({"cancel", victim}).out, "cancelled task " + victim + "\n");
  Eventually("SELECT string_agg(task_id || '|' || reason, ',') FROM drovane.failed_task", victim + "|cancelled");
  std::vector<std::string> later;
  for (int i = 0; i < 3; ++i) later.push_back(Enq({"q", std::to_string(10 + i)}));
  EXPECT_EQ(later,
            (std::vector<std::string>{std::to_string(std::stol(victim) + 1), std::to_string(std::stol(victim) + 2),
                                      std::to_string(std::stol(victim) + 3)}));
  dir.Write("go", "");
  Eventually("SELECT count(*) FROM drovane.completed_task", "4");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "1");
  EXPECT_EQ(p.LinesWith("Task cancelled").size(), 1u);
  Stop(p);
  db.Exec("DROP ROLE " + role);
}

// The command asks for a retry while something holds a lock that its
// outcome needs; cancel_task marks the task meanwhile. Once the outcome is
// written the task has ended as cancelled: it is not given back, not claimed
// again, and its command ran once.
TEST_F(Scheduling, ACancelWhileTheOutcomeWaitsOnALockEndsTheTask) {
  WriteConfig("  - name: r\n    command: " + Cmd("cat >/dev/null; echo run >> runs.txt; echo later >&2; exit 75") +
              "\n");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  Session locker(db.ConnString());
  ASSERT_TRUE(locker.Exec("BEGIN; LOCK TABLE drovane.failed_task IN SHARE MODE"));
  const std::string id = Enq({"r", "1"});
  // The run is over and its failure row waits for the lock.
  Eventually(
      "SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = 'drovane.failed_task'::regclass "
      "AND pid <> pg_backend_pid()",
      "1");
  EXPECT_EQ(dir.Read("runs.txt"), "run\n");
  EXPECT_EQ(db.Value("SELECT drovane.cancel_task(" + id + ")"), "t");
  ASSERT_TRUE(locker.Exec("ROLLBACK"));

  Eventually("SELECT count(*) FROM drovane.task", "0");
  EXPECT_EQ(db.Column("SELECT concat_ws('|', task_id, log, exit_status, reason) FROM drovane.failed_task"),
            (std::vector<std::string>{id + "|later\n|75|cancelled"}));
  EXPECT_EQ(dir.Read("runs.txt"), "run\n");
  EXPECT_EQ(p.LinesWith("Task cancelled").size(), 1u);
  Stop(p);
}

// Tasks whose run_at is centuries ahead, from the schema's function and from
// the command line, leave an idle worker idle: it looks again at most once
// per kMaxWakeWait, not in a loop.
TEST_F(Scheduling, AFarRunAtLeavesTheWorkerIdle) {
  WriteConfig("  - name: far\n    command: cat\n  - name: distant\n    command: cat\n");
  db.Exec("SELECT drovane.add_task('far', '1', now() + interval '300 years')");
  Enq({"--run-at", "9999-01-01T00:00:00Z", "distant", "2"});
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Listener: waiting for notifications")) << p.Out() << p.Err();
  ASSERT_TRUE(p.WaitForLine("Waiting for notification or termination", 2)) << p.Out() << p.Err();
  const std::size_t far = Tries(p, "far");
  const std::size_t distant = Tries(p, "distant");
  std::this_thread::sleep_for(3s);
  // At most the look that the listener's connection asked for.
  EXPECT_LE(Tries(p, "far"), far + 1);
  EXPECT_LE(Tries(p, "distant"), distant + 1);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task WHERE locked_by IS NULL"), "2");
  Stop(p);
}

TEST_F(Scheduling, EachTickOfAScheduleOnThreeProcessesIsOneTask) {
  WriteConfig("  - name: tick\n    command: cat\n", "info",
              "schedules:\n  - name: every-2s\n    queue: tick\n    cron: \"*/2 * * * * *\"\n"
              "    data: '{\"from\": \"schedule\"}'\n");
  ServiceProcess a(dir.Path(), "a");
  ServiceProcess b(dir.Path(), "b");
  ServiceProcess c(dir.Path(), "c");
  for (const auto* p : {&a, &b, &c}) ASSERT_TRUE(p->WaitForLine("Drovane started, waiting for tasks")) << p->Err();
  EXPECT_TRUE(
      EventuallyEquals([&] { return std::stoi(db.Value("SELECT count(*) FROM drovane.completed_task")) >= 5; }, true));
  Stop(a);
  Stop(b);
  Stop(c);
  // One task per tick: their creations lie a tick (2 s) apart, never a few
  // milliseconds as two tasks of one tick would.
  const auto gaps = db.Column(
      "SELECT extract(epoch FROM task_created_at - lag(task_created_at) OVER (ORDER BY task_created_at)) FROM "
      "drovane.completed_task "
      "ORDER BY task_created_at OFFSET 1");
  ASSERT_GE(gaps.size(), 4u);
  for (const auto& g : gaps) EXPECT_GT(std::stod(g), 1.0) << g;
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
  EXPECT_EQ(db.Value("SELECT string_agg(DISTINCT out_data::text, ',') FROM drovane.completed_task"),
            "{\"from\": \"schedule\"}");
  // The schedule stands at a tick: a whole even second.
  EXPECT_EQ(db.Value("SELECT extract(epoch FROM last_tick)::bigint % 2 = 0 AND last_tick = date_trunc('second', "
                     "last_tick) FROM drovane.schedule_tick WHERE name = 'every-2s'"),
            "t");
  const auto added = a.LinesWith("Scheduled task added").size() + b.LinesWith("Scheduled task added").size() +
                     c.LinesWith("Scheduled task added").size();
  EXPECT_EQ(std::to_string(added), db.Value("SELECT count(*) FROM drovane.completed_task"));
}

TEST_F(Scheduling, ARestartAfterMissedTicksAddsOneTaskForTheNewest) {
  WriteConfig("  - name: yearly\n    command: cat\n", "info",
              "schedules:\n  - name: new-year\n    queue: yearly\n    cron: \"@yearly\"\n    timezone: UTC\n");
  {
    // The first start only records the schedule: the ticks before it are
    // not its own.
    ServiceProcess first(dir.Path(), "first");
    ASSERT_TRUE(first.WaitForLine("Drovane started, waiting for tasks")) << first.Err();
    Eventually("SELECT count(*) FROM drovane.schedule_tick", "1");
    Stop(first);
  }
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task"), "0");
  // No node ran for three years: three new years were missed.
  db.Exec("UPDATE drovane.schedule_tick SET last_tick = last_tick - interval '3 years'");
  ServiceProcess again(dir.Path(), "again");
  ASSERT_TRUE(again.WaitForLine("Drovane started, waiting for tasks")) << again.Err();
  Eventually("SELECT count(*) FROM drovane.completed_task", "1");
  EXPECT_TRUE(again.WaitForLine("Scheduled task added"));
  EXPECT_EQ(db.Value("SELECT last_tick = date_trunc('year', now() AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' "
                     "FROM drovane.schedule_tick"),
            "t");
  Stop(again);
  EXPECT_EQ(again.LinesWith("Scheduled task added").size(), 1u);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task"), "1");
}

TEST_F(Scheduling, MalformedSchedulesRefuseTheStart) {
  struct Case {
    std::string entry;  // one item of schedules:
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name: a\n    queue: q\n    cron: \"61 * * * *\"",
       R"(schedule \"a\": invalid cron \"61 * * * *\": minute: 61 is out of range 0-59)"},
      {"name: b\n    queue: q\n    cron: \"* * * *\"", R"(schedule \"b\": invalid cron)"},
      {"name: c\n    queue: q\n    cron: \"@daily\"\n    timezone: Europe/Atlantis",
       R"(schedule \"c\": unknown time zone \"Europe/Atlantis\")"},
      {"name: g\n    queue: q\n    cron: \"0 0 30 2 *\"", R"(schedule \"g\": cron \"0 0 30 2 *\" never fires)"},
      {"name: d\n    queue: q\n    cron: \"@daily\"\n    data: '{\"a\": '", R"(schedule \"d\": invalid data)"},
      {"name: e\n    cron: \"@daily\"", R"(schedule \"e\": queue is required)"},
      {"name: f\n    queue: q", R"(schedule \"f\": cron is required)"},
      {"queue: q\n    cron: \"@daily\"", "schedules[0]: name is required"},
      {"name: g\n    queue: drovane:cancel\n    cron: \"@daily\"",
       R"(schedule \"g\": queue name \"drovane:cancel\" is reserved for cancelling running tasks)"},
      {"name: h\n    queue: " + std::string(64, 'n') + "\n    cron: \"@daily\"",
       R"(schedule \"h\": queue name is 64 bytes long; the most is 63)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    WriteConfig("  - name: q\n    command: cat\n", "info", "schedules:\n  - " + c.entry + "\n");
    Outcome r = RunDrovane({"process"}, dir.Path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Failed to load config"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
  }
  WriteConfig("  - name: q\n    command: cat\n", "info",
              "schedules:\n  - name: x\n    queue: q\n    cron: \"@daily\"\n"
              "  - name: x\n    queue: q\n    cron: \"@hourly\"\n");
  Outcome r = RunDrovane({"process"}, dir.Path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(R"(schedule \"x\": the name is used twice)"), std::string::npos) << r.err;
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.schedule_tick"), "0");
}

}  // namespace
}  // namespace drovane::test
