// The built executable against a real server, as a user runs it.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/service.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

// Runs the built service as a child process over small shell scripts and judges it by the rows it
// leaves in the database, its log lines and its exit status. A test writes its scripts and
// configuration into dir before it starts ServiceProcess there, then waits for a log line that
// shows how far the start has come. The service works on its own time, so Eventually polls for the
// awaited row count first, and db.Value then reads details once. Those single reads depend on the
// poll before them.
class EndToEnd : public ServiceTest {
 protected:
  // A shell script in the service's directory, run by a queue as "sh ./name".
  void Script(const std::string& name, const std::string& body) { dir.Write(name, body); }
};

TEST_F(EndToEnd, ProducerTasksCompleteWithFollowUpsInOtherQueues) {
  // The input is pasted unquoted into the output, so "seen" holds the JSON object itself and not a
  // string. Standard error gets its own line, which ends up in the log column.
  Script("a.sh",
         "input=$(cat)\n"
         "echo \"got $input\" >&2\n"
         "printf '{\"data\": {\"seen\": %s}, \"new_tasks\": [{\"queue\": \"b\", \"data\": {\"n\": 1}}, "
         "{\"queue\": \"b\", \"data\": {\"n\": 2}}]}' \"$input\"\n");
  // The output names no new tasks, so the chain ends here and the task table can become empty.
  Script("b.sh", "cat >/dev/null\necho '{\"data\": \"archived\"}'\n");
  WriteConfig("  - name: a\n    command: sh ./a.sh\n  - name: b\n    command: sh ./b.sh\n");
  // Waiting before the start, without a notification: drained at start.
  Enqueue("a", R"({"x": 1})", false);
  Enqueue("a", R"({"x": 2})", false);

  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'a'", "2");
  // Each run of a adds two tasks for b: the two waiting tasks give 4, and the third one below
  // brings the total to 6.
  Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'b'", "4");

  Enqueue("a", R"({"x": 3})");
  Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'a'", "3");
  Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'b'", "6");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");

  // The whole output document and the standard error are kept.
  EXPECT_EQ(db.Value("SELECT out_data = '{\"data\": {\"seen\": {\"x\": 3}}, \"new_tasks\": [{\"queue\": \"b\", "
                     "\"data\": {\"n\": 1}}, {\"queue\": \"b\", \"data\": {\"n\": 2}}]}'::jsonb AND log = "
                     "'got {\"x\": 3}' || chr(10) FROM drovane.completed_task WHERE in_data = '{\"x\": 3}'"),
            "t");
  // Three runs of a each add n = 1 and n = 2. Sorting the values makes the result independent of
  // the order in which the b tasks completed.
  EXPECT_EQ(db.Value("SELECT string_agg(in_data->>'n', ',' ORDER BY in_data->>'n') FROM drovane.completed_task "
                     "WHERE queue = 'b'"),
            "1,1,1,2,2,2");
  EXPECT_EQ(db.Value("SELECT count(DISTINCT node_id) FROM drovane.completed_task"), "1");
  EXPECT_EQ(db.Value("SELECT bool_and(attempts = 1) FROM drovane.completed_task"), "t");
  Stop(p);
}

// Takes one service through the ways a run can end without completing its task: a plain failure, a
// request to retry, death by signal and unusable output. The queues run one after another, because
// the list of failure rows at the end is compared in id order.
TEST_F(EndToEnd, FailureRetryWithBackoffSignalAndInvalidOutput) {
  Script("fail.sh", "cat >/dev/null\necho 'it broke' >&2\nexit 1\n");
  Script("retry.sh", "cat >/dev/null\necho 'try later' >&2\nexit 75\n");
  Script("other.sh", "cat >/dev/null\necho '{\"data\": 1}'\n");
  Script("invalid.sh", "cat >/dev/null\necho 'not json'\n");
  // The killed command leaves the file killed-once before it kills its shell. The second run finds
  // that file and goes on to print a valid document.
  WriteConfig(
      "  - name: fail\n    command: sh ./fail.sh\n"
      "  - name: retry\n    command: sh ./retry.sh\n"
      "  - name: other\n    command: sh ./other.sh\n"
      // Kills its own shell the first time, completes the second time.
      "  - name: killed\n    command: " +
      Cmd("if [ ! -f killed-once ]; then touch killed-once; kill -9 $$; fi; cat >/dev/null; echo '{}'") +
      "\n"
      "  - name: invalid\n    command: sh ./invalid.sh\n");
  // The path picks the value of "user" from the task's input, so {"user": 7} gives the back-off
  // key 7. An hour is far longer than the test, so the retried task can't run a second time while
  // its counts are checked.
  db.Exec("INSERT INTO drovane.queue (queue, backoff_path, backoff_int) VALUES ('retry', '{user}', '1 hour')");

  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();

  Enqueue("fail", R"({"job": 1})");
  Eventually("SELECT count(*) FROM drovane.failed_task WHERE queue = 'fail'", "1");
  Eventually("SELECT count(*) FROM drovane.task WHERE queue = 'fail'", "0");
  EXPECT_EQ(db.Value("SELECT log FROM drovane.failed_task WHERE queue = 'fail'"), "it broke\n");

  Enqueue("retry", R"({"user": 7})");
  Eventually("SELECT count(*) FROM drovane.task_backoff WHERE backoff_key = '7'", "1");
  Eventually("SELECT count(*) FROM drovane.task WHERE queue = 'retry' AND locked_by IS NULL", "1");
  // A retry writes a failure row too, although the task itself stays in the queue, unlocked and
  // with one attempt used.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task WHERE queue = 'retry'"), "1");
  EXPECT_EQ(db.Value("SELECT attempts FROM drovane.task WHERE queue = 'retry'"), "1");
  // A task of another queue with the same key is held back; another key is not.
  Enqueue("other", R"({"user": 7})");
  // Key 8 goes in after key 7, so its completion shows that the queue passed over the older task.
  // The zero attempts checked below show that the held task wasn't started at all.
  Enqueue("other", R"({"user": 8})");
  Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'other'", "1");
  EXPECT_EQ(db.Value("SELECT in_data->>'user' FROM drovane.completed_task WHERE queue = 'other'"), "8");
  EXPECT_EQ(db.Value("SELECT attempts FROM drovane.task WHERE queue = 'other'"), "0");

  Enqueue("killed", R"({"k": 1})");
  Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'killed'", "1");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task WHERE queue = 'killed'"), "1");
  // The first attempt ended by signal and left the one failure row; the second completed the task.
  EXPECT_EQ(db.Value("SELECT attempts FROM drovane.completed_task WHERE queue = 'killed'"), "2");

  Enqueue("invalid", R"({"i": 1})");
  Eventually("SELECT count(*) FROM drovane.failed_task WHERE queue = 'invalid'", "1");
  Eventually("SELECT count(*) FROM drovane.task WHERE queue = 'invalid'", "0");
  // The script exits with status 0, yet its task ends as failed and isn't retried: a good exit
  // status doesn't make up for output that isn't JSON.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task WHERE queue = 'invalid'"), "0");
  EXPECT_TRUE(p.WaitForLine("Failed to complete task"));
  // Each failure row says why.
  EXPECT_EQ(
      db.Column("SELECT concat_ws('|', queue, coalesce(exit_status::text, 'none'), reason) FROM "
                "drovane.failed_task ORDER BY id"),
      (std::vector<std::string>{"fail|1|exit", "retry|75|retry", "killed|none|signal", "invalid|0|invalid output"}));
  Stop(p);
}

// A command that keeps asking for a retry (exit status 75, no back-off row):
// without retry_delay its task runs again at once until its attempts are
// used up; with it, the task waits, due later, its attempts left.
TEST_F(EndToEnd, ARetryDelaySpacesOutTheRunsOfACommandThatAsksForRetries) {
  Script("retry.sh", "cat >/dev/null\necho 'try later' >&2\nexit 75\n");
  WriteConfig(
      "  - name: burst\n    command: sh ./retry.sh\n"
      "  - name: spaced\n    command: sh ./retry.sh\n    retry_delay: {base: 1h, max: 2h}\n");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  // The spaced task goes in first, so a second run of it would have had the time of ten burst runs
  // to show up.
  Enqueue("spaced", "{}");
  Enqueue("burst", "{}");
  Eventually("SELECT count(*) FROM drovane.failed_task WHERE queue = 'burst'", "10");
  Eventually("SELECT count(*) FROM drovane.task WHERE queue = 'burst'", "0");
  EXPECT_EQ(db.Value("SELECT reason FROM drovane.failed_task WHERE queue = 'burst' AND attempts = 10"),
            "attempts exhausted");
  // Meanwhile the spaced task ran once and waits for its delay.
  Eventually("SELECT count(*) FROM drovane.task WHERE queue = 'spaced' AND locked_by IS NULL AND attempts = 1", "1");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task WHERE queue = 'spaced'"), "1");
  // The window accepts a delay between half the base of one hour and the whole of it, with a
  // minute of slack at each end: 30 - 1 = 29 and 60 + 1 = 61. Some of the delay has already passed
  // when now() is read.
  EXPECT_EQ(db.Value("SELECT run_at BETWEEN now() + interval '29 minutes' AND now() + interval '61 minutes' "
                     "FROM drovane.task WHERE queue = 'spaced'"),
            "t");
  Stop(p);
}

TEST_F(EndToEnd, SecretsReachTheCommandInItsDirectory) {
  std::filesystem::create_directory(dir.Path() / "work");
  // The command reads this file by its relative name, so the comparison only succeeds when it runs
  // in the configured directory. The equals sign and the space in the value show that it arrives
  // whole.
  dir.Write("work/expected", "tok=en value");
  db.Exec("INSERT INTO drovane.secret (name, value) VALUES ('api-token', 'tok=en value')");
  // The command compares the token itself and prints only yes or no, so the value doesn't get into
  // the stored output.
  WriteConfig(
      "  - name: s\n"
      "    dir: " +
      (dir.Path() / "work").string() +
      "\n"
      "    command: " +
      Cmd("cat >/dev/null; [ \"$TOKEN\" = \"$(cat expected)\" ] && m=yes || m=no; "
          "printf '{\"data\": {\"token\": \"%s\", \"dir\": \"%s\"}}' \"$m\" \"$(pwd)\"") +
      "\n"
      "    secrets:\n      - name: api-token\n        env_key: TOKEN\n");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  Enqueue("s", "{}");
  Eventually("SELECT count(*) FROM drovane.completed_task", "1");
  EXPECT_EQ(db.Value("SELECT out_data->'data'->>'token' FROM drovane.completed_task"), "yes");
  EXPECT_EQ(db.Value("SELECT out_data->'data'->>'dir' FROM drovane.completed_task"), (dir.Path() / "work").string());
  // The secret's value stands in no log line.
  EXPECT_EQ(p.Out().find("tok=en value"), std::string::npos);
  Stop(p);
}

TEST_F(EndToEnd, SigtermKillsTheRunningCommandAndReleasesItsTask) {
  // With exec, sleep takes the place of the shell, so the process that is running is the sleep
  // itself. Its 60 seconds outlast the limits below: the test can't pass by the command ending on
  // its own.
  WriteConfig("  - name: long\n    command: " + Cmd("cat >/dev/null; touch started; exec sleep 60") + "\n", "info");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  Enqueue("long", R"({"l": 1})");
  // The command itself says that it runs.
  ASSERT_TRUE(test::Eventually([&] { return std::filesystem::exists(dir.Path() / "started"); })) << p.Out();
  Eventually("SELECT count(*) FROM drovane.task WHERE locked_by IS NOT NULL", "1");

  const auto start = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  // The pause lets the first signal take effect before the others come. Further signals during the
  // shutdown must neither spoil the exit status nor force an early end.
  std::this_thread::sleep_for(20ms);
  p.Signal(SIGINT);
  p.Signal(SIGINT);
  // The wait allows more than the 20 seconds checked below, so a stop that is merely slow still
  // yields a status and fails on the time instead.
  auto status = p.Wait(30s);
  ASSERT_TRUE(status.has_value()) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  // The interrupted run is recorded as a failure, but the task stays in its table without a lock,
  // so that it can be claimed again.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task WHERE queue = 'long'"), "1");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task WHERE locked_by IS NULL"), "1");
  EXPECT_EQ(db.Value("SELECT up FROM drovane.node"), "f");
  // The records of the stop, in order.
  std::vector<std::string> want = {"Received shutdown signal, shutting down", "Failing task", "Queue Done",
                                   "Drovane shut down", "Shutdown complete"};
  // Other messages are dropped and repeats are kept, so the comparison demands each wanted message
  // exactly once and in this order.
  std::vector<std::string> got;
  for (const auto& m : p.Messages()) {
    if (std::find(want.begin(), want.end(), m) != want.end()) got.push_back(m);
  }
  EXPECT_EQ(got, want) << p.Out();
}

TEST_F(EndToEnd, AnIdleServiceSendsNoStatements) {
  // The server must have the pg_stat_statements library preloaded; without that, creating the
  // extension works but reading its view fails.
  db.Exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
  WriteConfig("  - name: idle1\n    command: cat\n  - name: idle2\n    command: cat\n");
  ServiceProcess p(dir.Path());
  // Two such lines are awaited because there are two queues. The statements of the start have to
  // be over before the counters are reset, or they would count as idle traffic.
  ASSERT_TRUE(p.WaitForLine("No task available, waiting for notification", 2)) << p.Out() << p.Err();
  ASSERT_TRUE(p.WaitForLine("Listener: waiting for notifications")) << p.Out() << p.Err();
  std::this_thread::sleep_for(300ms);
  db.Exec("SELECT pg_stat_statements_reset()");
  std::this_thread::sleep_for(5s);
  // The view covers the whole server, so the query keeps to this database and leaves out the
  // test's own statements by their text. With no rows left sum gives null, which coalesce turns
  // into 0.
  EXPECT_EQ(db.Value("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements s JOIN pg_database d ON d.oid = "
                     "s.dbid WHERE d.datname = current_database() AND s.query NOT LIKE '%pg_stat_statements%'"),
            "0");
  Stop(p);
}

TEST_F(EndToEnd, SeveralNodesRunEveryTaskExactlyOnce) {
  const std::vector<std::string> queues = {"m1", "m2", "m3"};
  std::string yaml;
  for (const auto& q : queues)
    yaml += "  - name: " + q + "\n    command: " + Cmd("cat >/dev/null; echo '{\"data\": 1}'") + "\n";
  WriteConfig(yaml, "warn");
  for (const auto& q : queues) {
    // These 150 tasks are in the table before any node starts; the 150 added later arrive while
    // the nodes are starting or working.
    db.Exec("INSERT INTO drovane.task (queue, in_data) SELECT '" + q +
            "', jsonb_build_object('n', g) FROM "
            "generate_series(1, 50) g");
  }
  // Two processes on this host share one node row; as root a third one runs
  // under a host name of its own (UTS and mount namespaces, with a hosts file
  // that resolves that name).
  std::vector<std::unique_ptr<ServiceProcess>> nodes;
  for (int i = 0; i < 2; ++i) nodes.push_back(std::make_unique<ServiceProcess>(dir.Path(), "node" + std::to_string(i)));
  const bool otherHost = ::geteuid() == 0;
  if (otherHost) {
    nodes.push_back(std::make_unique<ServiceProcess>(dir.Path(), "node2", OtherHostPrefix(dir, "drovane-other-host")));
  }
  for (const auto& q : queues) {
    for (int i = 0; i < 50; ++i) Enqueue(q, "{\"late\": " + std::to_string(i) + "}");
  }
  // Three queues with 50 early and 50 late tasks each make 300. Together with the empty task and
  // failure tables and one attempt per task, this shows that no task was lost or run again.
  Eventually("SELECT count(*) FROM drovane.completed_task", "300", 120s);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
  EXPECT_EQ(db.Value("SELECT bool_and(attempts = 1) FROM drovane.completed_task"), "t");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.node"), otherHost ? "2" : "1");
  if (otherHost) {
    EXPECT_EQ(db.Value("SELECT ip_address FROM drovane.node WHERE hostname = 'drovane-other-host'"), "127.0.0.2");
  }
  for (auto& n : nodes) Stop(*n);
}

// A start that failed has stopped what it started: the signal that follows
// ends the process at once, with no forced exit.
TEST_F(EndToEnd, AFailedStartEndsAtOnceOnASignal) {
  // The third of five queues has an empty name. The start gets as far as that entry, which gives
  // three "Queue config" lines, and doesn't go on to q4 and q5.
  WriteConfig("  - name: q1\n    command: " + Cmd("cat >/dev/null; echo '{}'") +
                  "\n"
                  "  - name: q2\n    command: " +
                  Cmd("cat >/dev/null; echo '{}'") +
                  "\n"
                  "  - name: ''\n    command: 'true'\n"
                  "  - name: q4\n    command: 'true'\n"
                  "  - name: q5\n    command: 'true'\n",
              "info");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane failed")) << p.Out() << p.Err();
  EXPECT_EQ(p.LinesWith("Queue config").size(), 3u) << p.Out();
  EXPECT_EQ(p.LinesWith("Failed to create queue").size(), 1u) << p.Out();
  EXPECT_TRUE(p.LinesWith("Drovane started, waiting for tasks").empty());
  // The queue's name stands before the second colon, and since it is empty only the space remains
  // there.
  EXPECT_NE(p.LinesWith("Drovane failed")
                .front()
                .find("failed to start queues: failed to create queue : queue "
                      "name is required"),
            std::string::npos)
      << p.Out();

  // The process stays up after the failed start until it gets a signal. It then shuts down
  // normally but exits with 1, so the failure still shows in the status.
  p.Signal(SIGTERM);
  auto status = p.Wait(45s);
  ASSERT_TRUE(status.has_value()) << p.Out() << p.Err();
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(p.LinesWith("Drovane did not shut down in time, forcing exit").empty()) << p.Out();
  EXPECT_EQ(p.LinesWith("Shutdown complete").size(), 1u) << p.Out();
}

// Each command waits until three runs of the queue have started, so the
// tasks complete "together" only when three workers run them side by side.
// One notification for the whole backlog is enough: a worker that claims a
// task wakes the next idle one.
TEST_F(EndToEnd, SeveralWorkersOfOneQueueDrainItSideBySide) {
  // Each shell leaves a file named after its process id, and ids differ while the shells live side
  // by side. The loop gives up after 300 rounds of 0.05 seconds, about 15 seconds, and completes
  // with "alone", so a missing worker shows as a wrong value and not as a hang.
  Script("meet.sh",
         "cat >/dev/null\n"
         "touch \"arrived/$$\"\n"
         "i=0\n"
         "while [ \"$(ls arrived | wc -l)\" -lt 3 ]; do\n"
         "  i=$((i + 1)); [ $i -gt 300 ] && { echo '{\"data\": \"alone\"}'; exit 0; }\n"
         "  sleep 0.05\n"
         "done\n"
         "echo '{\"data\": \"together\"}'\n");
  // Both configurations must give three workers: 3 from one entry, or 2 from the first entry and 1
  // from the repeated one, which sets no concurrency.
  const std::pair<const char*, std::string> cases[] = {
      {"concurrency 3", "  - name: a\n    command: sh ./meet.sh\n    concurrency: 3\n"},
      {"an entry with concurrency 2 and the same queue listed again",
       "  - name: a\n    command: sh ./meet.sh\n    concurrency: 2\n  - name: a\n    command: sh ./meet.sh\n"},
  };
  for (const auto& [label, queues] : cases) {
    SCOPED_TRACE(label);
    // Files left by the first case would satisfy the count of three at once, and its completed
    // rows would satisfy the poll below, so both are cleared.
    std::filesystem::remove_all(dir.Path() / "arrived");
    std::filesystem::create_directory(dir.Path() / "arrived");
    db.Exec("DELETE FROM drovane.completed_task");
    WriteConfig(queues);
    ServiceProcess p(dir.Path());
    ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
    for (int i = 0; i < 3; ++i) Enqueue("a", "{\"n\": " + std::to_string(i) + "}", false);
    db.Exec("SELECT pg_notify('a', '')");
    Eventually("SELECT count(*) FROM drovane.completed_task", "3");
    // A single run that gave up would turn the result into "alone,together".
    EXPECT_EQ(db.Value("SELECT string_agg(DISTINCT out_data->>'data', ',') FROM drovane.completed_task"), "together");
    Stop(p);
  }
}

}  // namespace
}  // namespace drovane::test
