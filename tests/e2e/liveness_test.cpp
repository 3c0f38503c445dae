// Every task reaches an end by itself: the built executable against a real
// server, with processes that die, runs that outlast their lease, commands
// that crash or ask for retries for ever, and back-off windows that end.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/service.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Liveness : public ServiceTest {};

// A process killed while its task runs; a sibling on the same host lives on
// and runs the task again once the lease has ended.
TEST_F(Liveness, TaskOfAKilledProcessRunsAgainOnItsSibling) {
  WriteConfig("  - name: work\n    command: " +
                  Cmd("cat >/dev/null; if [ ! -f first ]; then touch first; exec sleep 60; fi; echo '{\"data\": 1}'") +
                  "\n",
              "info", "claim_lease_seconds: 2\n");
  std::vector<std::unique_ptr<ServiceProcess>> nodes;
  for (int i = 0; i < 2; ++i) nodes.push_back(std::make_unique<ServiceProcess>(dir.Path(), "node" + std::to_string(i)));
  for (auto& n : nodes) ASSERT_TRUE(n->WaitForLine("Drovane started, waiting for tasks")) << n->Out() << n->Err();
  Enqueue("work", "{}");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.task WHERE claimed_by IS NOT NULL", "1"));
  const std::string pid =
      db.Value("SELECT i.pid FROM drovane.task t JOIN drovane.instance i ON i.instance_id = t.claimed_by");
  auto& victim = nodes[0]->Pid() == std::stoi(pid) ? nodes[0] : nodes[1];
  auto& sibling = nodes[0]->Pid() == std::stoi(pid) ? nodes[1] : nodes[0];
  ASSERT_EQ(victim->Pid(), std::stoi(pid));
  ::kill(-victim->Pid(), SIGKILL);  // the process and its command
  victim->Wait(10s);

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "1", 15s)) << sibling->Out() << sibling->Err();
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 2s + 5s);
  EXPECT_EQ(db.Value("SELECT attempts FROM drovane.completed_task"), "2");
  EXPECT_EQ(db.Value("SELECT string_agg(concat_ws('|', attempts, coalesce(exit_status::text, 'none'), reason), ',') "
                     "FROM drovane.failed_task"),
            "1|none|lease expired");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(sibling->LinesWith("Task lease expired, released").size(), 1u) << sibling->Out();
  // Both processes registered an instance of the one node of this host.
  EXPECT_EQ(db.Value("SELECT count(*) || '/' || count(DISTINCT node_id) FROM drovane.instance"), "2/1");
  Stop(*sibling);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.instance WHERE stopped_at IS NOT NULL"), "1");
}

// A run that lasts several leases on a live process keeps its claim.
TEST_F(Liveness, ARunLongerThanTheLeaseIsNotRescued) {
  WriteConfig("  - name: long\n    command: " + Cmd("cat >/dev/null; sleep 4; echo '{\"data\": 1}'") + "\n", "info",
              "claim_lease_seconds: 1\n");
  ServiceProcess a(dir.Path(), "a");
  ServiceProcess b(dir.Path(), "b");
  ASSERT_TRUE(a.WaitForLine("Drovane started, waiting for tasks")) << a.Out() << a.Err();
  ASSERT_TRUE(b.WaitForLine("Drovane started, waiting for tasks")) << b.Out() << b.Err();
  Enqueue("long", "{}");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "1", 30s));
  EXPECT_EQ(db.Value("SELECT attempts FROM drovane.completed_task"), "1");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
  EXPECT_TRUE(a.LinesWith("Task lease expired, released").empty());
  EXPECT_TRUE(b.LinesWith("Task lease expired, released").empty());
  Stop(a);
  Stop(b);
}

// A claim of a live process that none of its workers holds (its claim
// committed but the answer never reached the worker, say) is not renewed:
// its lease runs out and the process itself gives it back.
TEST_F(Liveness, AClaimNoWorkerHoldsIsGivenBackByItsOwnProcess) {
  WriteConfig("  - name: work\n    command: " + Cmd("cat >/dev/null; echo '{\"data\": 1}'") + "\n", "info",
              "claim_lease_seconds: 1\n");
  ServiceProcess a(dir.Path(), "a");
  ASSERT_TRUE(a.WaitForLine("Drovane started, waiting for tasks")) << a.Out() << a.Err();
  db.Exec(
      "INSERT INTO drovane.task(queue, in_data, locked_by, claimed_by, attempts, lease_until) "
      "SELECT 'work', '{}', node_id, instance_id, 1, now() + interval '1 second' FROM drovane.instance");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "1", 20s)) << a.Out();
  EXPECT_EQ(db.Value("SELECT attempts FROM drovane.completed_task"), "2");
  EXPECT_EQ(db.Value("SELECT string_agg(concat_ws('|', attempts, coalesce(exit_status::text, 'none'), reason), ',') "
                     "FROM drovane.failed_task"),
            "1|none|lease expired");
  EXPECT_EQ(a.LinesWith("Task lease expired, released").size(), 1u) << a.Out();
  Stop(a);
}

// A task whose command crashes every time and one that asks for a retry every
// time both end failed for good after max_attempts runs; a younger task of the
// same queue then completes.
TEST_F(Liveness, EndlessCrashesAndRetriesEndAfterMaxAttempts) {
  db.Exec(
      "INSERT INTO drovane.queue (queue, backoff_path, backoff_int, max_attempts) "
      "VALUES ('loop', '{k}', '0 seconds', 3)");
  WriteConfig("  - name: loop\n    command: " +
                  Cmd("input=$(cat); case $input in *crash*) kill -9 $$;; *retry*) exit 75;; esac; echo '{}'") + "\n",
              "info");
  Enqueue("loop", R"({"k": "crash"})", false);
  Enqueue("loop", R"({"k": "retry"})", false);
  db.Exec(
      "INSERT INTO drovane.task (queue, in_data, created_at) VALUES ('loop', '{\"k\": \"ok\"}', now() + "
      "interval '1 second')");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "1"));
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.task", "0"));
  EXPECT_EQ(db.Value("SELECT in_data->>'k' || ' ' || attempts FROM drovane.completed_task"), "ok 1");
  EXPECT_EQ(db.Column("SELECT concat_ws('|', in_data->>'k', attempts, coalesce(exit_status::text, 'none'), reason) "
                      "FROM drovane.failed_task ORDER BY in_data->>'k', attempts"),
            (std::vector<std::string>{"crash|1|none|signal", "crash|2|none|signal", "crash|3|none|attempts exhausted",
                                      "retry|1|75|retry", "retry|2|75|retry", "retry|3|75|attempts exhausted"}));
  EXPECT_EQ(p.LinesWith("Task failed for good, attempts exhausted").size(), 2u) << p.Out();
  Stop(p);
}

// Tasks of two queues held back by a back-off window run once it ends, with
// no notification after the one that found them held back.
TEST_F(Liveness, HeldBackTasksRunWhenTheirWindowEnds) {
  WriteConfig("  - name: a\n    command: " + Cmd("cat >/dev/null; echo '{}'") +
                  "\n  - name: b\n    command: " + Cmd("cat >/dev/null; echo '{}'") + "\n",
              "debug");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("No task available, waiting for notification", 2)) << p.Out() << p.Err();
  db.Exec(
      "INSERT INTO drovane.task_backoff (queue, backoff_path, backoff_key, until) "
      "VALUES ('a', '{user}', '7', now() + interval '3 seconds')");
  Enqueue("a", R"({"user": 7})");
  Enqueue("b", R"({"user": 7})");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "2", 20s));
  EXPECT_EQ(db.Value("SELECT bool_and(c.created_at >= b.until) FROM drovane.completed_task c, drovane.task_backoff b"),
            "t");
  EXPECT_EQ(p.LinesWith("Back-off window ended, reloading task").size() >= 2, true) << p.Out();
  Stop(p);
}

// Whether a process has ended (a zombie that nobody reaped yet counts).
bool Gone(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return line.empty() || (paren != std::string::npos && line.compare(paren, 3, ") Z") == 0);
}

// The first line of a file.
std::string FirstLine(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// SIGTERM while a command runs that started a child of its own and did not
// exec it, so that the child holds the output pipes too: the service still
// ends at once with status 0, the child is gone and the task is released.
TEST_F(Liveness, StopEndsCommandsWithTheirBackgroundChildren) {
  struct Case {
    const char* label;
    std::string top;      // further top-level keys
    std::string command;  // writes child.pid with its child's id, then ready
    std::string failure;  // attempts|exit status|reason of the run's failure row
  };
  const Case cases[] = {
      {"killed at once", "", "cat >/dev/null; sleep 300 & echo $! > child.pid; touch ready; wait", "1|none|shutdown"},
      {"ignores SIGTERM, killed after the grace", "stop_grace_seconds: 2\n",
       "cat >/dev/null; trap \"\" TERM; (trap \"\" TERM; exec sleep 300) & echo $! > child.pid; touch ready; wait",
       "1|none|shutdown"},
      {"ends on SIGTERM with status 1 within the grace", "stop_grace_seconds: 20\n",
       "cat >/dev/null; sleep 300 & echo $! > child.pid; trap \"exit 1\" TERM; touch ready; wait", "1|1|shutdown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    db.Exec("DELETE FROM drovane.task; DELETE FROM drovane.failed_task");
    fs::remove(dir.Path() / "child.pid");
    fs::remove(dir.Path() / "ready");
    WriteConfig("  - name: stop\n    command: " + Cmd(c.command) + "\n", "info", c.top);
    ServiceProcess p(dir.Path());
    ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
    Enqueue("stop", "{}");
    ASSERT_TRUE(test::Eventually([&] { return fs::exists(dir.Path() / "ready"); })) << p.Out();
    const std::string child = FirstLine(dir.Path() / "child.pid");
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(Gone(child));

    const auto start = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    auto status = p.Wait(40s);
    ASSERT_TRUE(status.has_value()) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
    // Well inside the stop limit, which would end the process with status 1.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << p.Out();
    EXPECT_TRUE(test::Eventually([&] { return Gone(child); }, 5s)) << "child " << child << " still runs";
    EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task WHERE locked_by IS NULL AND claimed_by IS NULL AND "
                       "lease_until IS NULL"),
              "1");
    EXPECT_EQ(db.Value("SELECT string_agg(concat_ws('|', attempts, coalesce(exit_status::text, 'none'), reason), "
                       "',') FROM drovane.failed_task"),
              c.failure);
  }
}

// A run past its queue's time limit is stopped, group and all, and the task
// runs again, up to max_attempts runs.
TEST_F(Liveness, RunsOverTheTimeLimitAreStoppedAndRetried) {
  db.Exec(
      "INSERT INTO drovane.queue (queue, backoff_path, backoff_int, max_attempts) "
      "VALUES ('slow', '{k}', '0 seconds', 3)");
  // "once" hangs on its first run only; "always" hangs every time. Each hang
  // leaves a child that holds the output pipes.
  WriteConfig(
      "  - name: slow\n    timeout_seconds: 1\n    command: " +
          Cmd("input=$(cat); echo \"$input\" >> runs; "
              "case $input in *once*) if [ -f once.done ]; then echo \"{}\"; exit 0; fi; touch once.done;; esac; "
              "sleep 300 & echo $! >> children; wait") +
          "\n",
      "info");
  Enqueue("slow", R"({"k": "once"})", false);
  Enqueue("slow", R"({"k": "always"})", false);
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.task", "0", 60s)) << p.Out();
  EXPECT_EQ(db.Value("SELECT in_data->>'k' || ' ' || attempts FROM drovane.completed_task"), "once 2");
  EXPECT_EQ(db.Column("SELECT concat_ws('|', in_data->>'k', attempts, coalesce(exit_status::text, 'none'), reason) "
                      "FROM drovane.failed_task ORDER BY in_data->>'k', attempts"),
            (std::vector<std::string>{"always|1|none|timeout", "always|2|none|timeout",
                                      "always|3|none|attempts exhausted", "once|1|none|timeout"}));
  EXPECT_EQ(p.LinesWith("Task failed for good, attempts exhausted").size(), 1u) << p.Out();
  std::ifstream children(dir.Path() / "children");
  int count = 0;
  for (std::string pid; std::getline(children, pid); ++count) {
    EXPECT_TRUE(test::Eventually([&] { return Gone(pid); }, 5s)) << "child " << pid << " still runs";
  }
  EXPECT_EQ(count, 4);
  Stop(p);
}

// A database that lacks the newer migrations: the service says what to do.
TEST_F(Liveness, AnOutdatedSchemaStopsTheStartWithAHint) {
  db.Exec("DROP TABLE drovane.instance");
  WriteConfig("  - name: q\n    command: cat\n", "info");
  ServiceProcess p(dir.Path());
  auto status = p.Wait(30s);
  ASSERT_TRUE(status.has_value()) << p.Out() << p.Err();
  EXPECT_EQ(*status, 1);
  EXPECT_NE((p.Out() + p.Err()).find("drovane migrate <connection_string>"), std::string::npos) << p.Out() << p.Err();
}

}  // namespace
}  // namespace drovane::test
