// Slow: three service processes drain 2,000 tasks while the server terminates
// their backends again and again and crashes twice. Every task whose command
// succeeded ends in completed_task with its output; nothing is failed that
// the command did not fail.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "support/service.hpp"
#include "support/pg.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

constexpr int kTasks = 2000;
constexpr int kFailEvery = 10;  // every tenth task's command fails for good
constexpr int kTerminations = 30;
constexpr int kProcesses = 3;

std::string LastLines(const std::string& text, int n) {
  std::size_t at = text.size();
  for (int i = 0; i <= n && at != std::string::npos && at > 0; ++i) at = text.rfind('\n', at - 1);
  return text.substr(at == std::string::npos ? 0 : at + 1);
}

TEST(SlowLoad, EverySucceededTaskIsCompletedThroughTerminationsAndCrashes) {
  PrivateCluster cluster;
  TempDatabase db(true, cluster.ConnString());
  // Durable, as in production: a commit that was answered survives a crash.
  db.Exec("ALTER SYSTEM SET fsync = on");
  db.Exec("ALTER SYSTEM SET synchronous_commit = on");
  db.Exec("SELECT pg_reload_conf()");

  // With claim leases in the schema, a short lease brings back what a crash
  // left claimed.
  const bool leases = db.Value("SELECT count(*) FROM information_schema.columns WHERE table_schema = 'drovane' "
                               "AND table_name = 'task' AND column_name = 'lease_until'") == "1";
  TempDir dir;
  dir.Write("config.yaml", "pg_conn_str: \"" + db.ConnString() + "\"\nlog_level: info\n" +
                               (leases ? "claim_lease_seconds: 3\n" : "") +
                               "queues:\n  - name: load\n    command: 'x=$(cat); case \"$x\" in *fail*) echo "
                               "failed-by-command >&2; exit 3;; esac; printf \"%s\" \"$x\"'\n");
  db.Exec("INSERT INTO drovane.task (queue, in_data) SELECT 'load', CASE WHEN g % " + std::to_string(kFailEvery) +
          " = 0 THEN jsonb_build_object('data', g, 'fail', true) ELSE jsonb_build_object('data', g) END "
          "FROM generate_series(1, " + std::to_string(kTasks) + ") g");

  std::vector<std::unique_ptr<ServiceProcess>> nodes;
  for (int i = 0; i < kProcesses; ++i) {
    nodes.push_back(std::make_unique<ServiceProcess>(dir.Path(), "node" + std::to_string(i)));
  }
  // The terminations hit running services, not their start.
  for (auto& n : nodes) ASSERT_TRUE(n->WaitForLine("Drovane started, waiting for tasks")) << n->Out() << n->Err();

  const std::string others = "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = '" +
                             db.Name() + "' AND pid <> pg_backend_pid() AND backend_type = 'client backend'";
  int terminated = 0;
  for (int round = 1; round <= kTerminations; ++round) {
    terminated += std::stoi(db.Value(others));
    if (round == 10 || round == 20) {
      cluster.Crash();
      std::this_thread::sleep_for(300ms);
      cluster.Restart();
    }
    std::this_thread::sleep_for(500ms);
  }

  const int wantCompleted = kTasks - kTasks / kFailEvery;
  const std::string settled = "SELECT (SELECT count(*) FROM drovane.completed_task) + "
                              "(SELECT count(DISTINCT task_id) FROM drovane.failed_task WHERE in_data ? 'fail')";
  Eventually([&] { return db.Value(settled) == std::to_string(kTasks); }, 240s);
  if (leases) {
    Eventually([&] { return db.Value("SELECT count(*) FROM drovane.task") == "0"; }, 60s);
  }

  const std::string completed = db.Value("SELECT count(*) FROM drovane.completed_task");
  const std::string wrongOutput =
      db.Value("SELECT count(*) FROM drovane.completed_task WHERE out_data <> in_data OR in_data ? 'fail'");
  // A run whose process could not renew its lease while the server was away
  // (a restart can outlast a short lease) is given back to another process:
  // its failure row says "lease expired" and the task runs again. Any other
  // failure row of a task whose command succeeded is a lost result.
  const std::string failedByLoss =
      db.Value(std::string("SELECT count(*) FROM drovane.failed_task WHERE NOT in_data ? 'fail'") +
               (leases ? " AND reason IS DISTINCT FROM 'lease expired'" : ""));
  const std::string leaseExpired =
      leases ? db.Value("SELECT count(*) FROM drovane.failed_task WHERE reason = 'lease expired'") : "0";
  const std::string failedForGood =
      db.Value("SELECT count(DISTINCT task_id) FROM drovane.failed_task WHERE in_data ? 'fail'");
  const std::string claimed = db.Value("SELECT count(*) FROM drovane.task WHERE locked_by IS NOT NULL");
  const std::string waiting = db.Value("SELECT count(*) FROM drovane.task WHERE locked_by IS NULL");
  const std::string reruns = db.Value("SELECT count(*) FROM drovane.completed_task WHERE attempts > 1");
  std::size_t retried = 0;
  std::size_t resolved = 0;
  for (auto& n : nodes) {
    retried += n->LinesWith("Failed to write outcome, retrying").size();
    resolved += n->LinesWith("Outcome was written before the connection was lost").size();
  }
  std::printf(
      "load: %d tasks, %d processes, %d backends terminated in %d rounds, 2 crashes; completed %s (want %d), "
      "failed by the command %s, failed otherwise %s, completed with other output %s, still claimed %s, "
      "waiting %s, completed after more than one claim %s, runs given back at lease end %s; outcome retries %zu, "
      "lost commits found landed %zu; leases %s\n",
      kTasks, kProcesses, terminated, kTerminations, completed.c_str(), wantCompleted, failedForGood.c_str(),
      failedByLoss.c_str(), wrongOutput.c_str(), claimed.c_str(), waiting.c_str(), reruns.c_str(), leaseExpired.c_str(),
      retried, resolved,      leases ? "on" : "not in the schema");

  EXPECT_EQ(completed, std::to_string(wantCompleted));
  EXPECT_EQ(wrongOutput, "0");
  EXPECT_EQ(failedByLoss, "0");
  EXPECT_EQ(failedForGood, std::to_string(kTasks / kFailEvery));
  if (leases) {
    EXPECT_EQ(claimed, "0");
    if (claimed != "0") {
      // What the processes said about each task left claimed.
      for (const auto& row : db.Column("SELECT concat_ws(' ', task_id, claimed_by, attempts, lease_until - now()) "
                                       "FROM drovane.task WHERE locked_by IS NOT NULL")) {
        std::printf("still claimed: %s\n", row.c_str());
        const std::string id = "taskId=" + row.substr(0, row.find(' '));
        for (auto& n : nodes) {
          const std::string out = n->Out();
          std::size_t at = 0;
          while ((at = out.find(id, at)) != std::string::npos) {
            const std::size_t begin = out.rfind('\n', at) + 1;
            const std::size_t end = out.find('\n', at);
            const char next = at + id.size() < out.size() ? out[at + id.size()] : ' ';
            if (next < '0' || next > '9') std::printf("  %s\n", out.substr(begin, end - begin).c_str());
            at = end;
          }
        }
      }
    }
  }
  EXPECT_EQ(waiting, "0");

  for (auto& n : nodes) {
    n->Signal(SIGTERM);
    auto status = n->Wait(40s);
    EXPECT_EQ(status, std::optional<int>(0)) << n->Err() << LastLines(n->Out(), 30);
  }
}

}  // namespace
}  // namespace drovane::test
