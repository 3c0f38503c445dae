// Slow: three service processes, two on this host and one under a host name
// of its own, drain 1,000 tasks with random run times while processes are
// killed with SIGKILL and started again, and the database server crashes and
// comes back once. Every task ends exactly once as its command decides, none
// is left claimed, and a task runs more than once only when a run of it was
// lost: its process died, or its claim was taken back while its process could
// not reach the database.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

constexpr int kTasks = 1000;
constexpr int kFailEvery = 10;  // every tenth task's command fails for good
constexpr int kKills = 8;
constexpr int kRestartAfterKill = 2;  // the server crashes and comes back after this kill

// Each run appends "<task number> <service name>" to the file runs before it
// sleeps for the task's run time; then it fails or prints its number.
constexpr const char* kCommand =
    "x=$(cat); x=${x#\\\"}; x=${x%\\\"}; set -- $x; echo \"$1 $CHAOS_SERVICE\" >> runs; sleep $2; "
    "if [ \"$3\" = fail ]; then echo \"failed by the command\" >&2; exit 3; fi; printf '{\"data\": %s}' \"$1\"";

// A started service process and its name, which its commands find in
// CHAOS_SERVICE (their parent's pid would not do: a command whose service
// was just killed already has another parent).
struct Started {
  std::unique_ptr<ServiceProcess> process;
  std::string name;
};

// taskId=N of every "outcome dropped" line in a service log.
std::set<std::string> DroppedTasks(const ServiceProcess& p) {
  std::set<std::string> ids;
  for (const auto& line : p.LinesWith("Task no longer claimed by this run, outcome dropped")) {
    auto at = line.find(" taskId=");
    if (at == std::string::npos) continue;
    at += 8;
    ids.insert(line.substr(at, line.find(' ', at) - at));
  }
  return ids;
}

TEST(Chaos, SlowKilledProcessesAndAServerCrashEndEveryTaskOnce) {
  PrivateCluster cluster;
  TempDatabase db(true, cluster.ConnString());
  // Durable, as in production: a commit that was answered survives the crash.
  db.Exec("ALTER SYSTEM SET fsync = on");
  db.Exec("ALTER SYSTEM SET synchronous_commit = on");
  db.Exec("SELECT pg_reload_conf()");
  db.Exec(
      "INSERT INTO drovane.task (queue, in_data) SELECT 'chaos', to_jsonb(g || ' ' || (random() * 0.3)::numeric(4, "
      "3) || ' ' || CASE WHEN g % " +
      std::to_string(kFailEvery) +
      " = 0 THEN 'fail' ELSE 'ok' END) "
      "FROM generate_series(1, " +
      std::to_string(kTasks) + ") g");

  TempDir dir;
  dir.Write("config.yaml", "pg_conn_str: \"" + db.ConnString() +
                               "\"\nlog_level: info\nclaim_lease_seconds: 3\nqueues:\n  - name: chaos\n"
                               "    concurrency: 2\n    command: " + Cmd(kCommand) + "\n");
  const bool otherHost = ::geteuid() == 0;
  const std::vector<std::string> otherPrefix =
      otherHost ? OtherHostPrefix(dir, "drovane-chaos-host") : std::vector<std::string>{};

  std::vector<Started> started;
  std::vector<std::size_t> slots;  // index into started of each slot's process
  auto start = [&](std::size_t slot) {
    const std::string name = "node" + std::to_string(slot) + "-" + std::to_string(started.size());
    auto p = std::make_unique<ServiceProcess>(dir.Path(), name, slot == 2 ? otherPrefix : std::vector<std::string>{},
                                              std::vector<std::string>{"CHAOS_SERVICE=" + name});
    started.push_back({std::move(p), name});
    return started.size() - 1;
  };
  for (std::size_t i = 0; i < 3; ++i) slots.push_back(start(i));

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::set<std::string> killed;  // names
  int kills = 0;
  bool restarted = false;
  while (kills < kKills && (!restarted || db.Value("SELECT count(*) FROM drovane.task") != "0")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(800, 2500)(random)));
    const std::size_t slot = std::uniform_int_distribution<std::size_t>(0, slots.size() - 1)(random);
    Started& victim = started[slots[slot]];
    killed.insert(victim.name);
    victim.process->Signal(SIGKILL);  // the service alone: its commands run on, as after a real crash
    EXPECT_FALSE(victim.process->Wait(10s).has_value());
    ++kills;
    if (kills == kRestartAfterKill) {
      cluster.Crash();
      std::this_thread::sleep_for(300ms);
      cluster.Restart();
      restarted = true;
    }
    std::this_thread::sleep_for(300ms);
    slots[slot] = start(slot);
  }

  const bool drained =
      Eventually([&] { return db.Value("SELECT count(*) FROM drovane.task") == "0"; }, 240s);

  // The task number each task id carries.
  std::map<std::string, std::string> numberOf;
  for (const auto& row : db.Column("SELECT DISTINCT task_id || ' ' || split_part(in_data #>> '{}', ' ', 1) FROM "
                                   "(SELECT task_id, in_data FROM drovane.completed_task UNION ALL "
                                   "SELECT task_id, in_data FROM drovane.failed_task) t")) {
    const auto sp = row.find(' ');
    numberOf[row.substr(0, sp)] = row.substr(sp + 1);
  }
  // Runs ("number pid") whose outcome their process dropped because the claim
  // had been taken back while it could not reach the database.
  std::set<std::string> dropped;
  for (const auto& s : started) {
    for (const auto& id : DroppedTasks(*s.process)) dropped.insert(numberOf[id] + " " + s.name);
  }
  std::map<std::string, std::vector<std::string>> runs;  // number -> service of each run
  {
    std::ifstream in(dir.Path() / "runs");
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string number, pid;
      words >> number >> pid;
      runs[number].push_back(pid);
    }
  }
  // A run is lost when its process died, or dropped its outcome. Every run of
  // a task but its last (in the order they started) must have been lost:
  // the last one holds the claim that settled the task.
  int neverRun = 0, doubleRuns = 0, unexplained = 0;
  std::string example;
  for (int n = 1; n <= kTasks; ++n) {
    const std::string number = std::to_string(n);
    const auto& pids = runs[number];
    if (pids.empty()) ++neverRun;
    if (pids.size() > 1) ++doubleRuns;
    bool explained = true;
    for (std::size_t r = 0; r + 1 < pids.size(); ++r) {
      if (killed.count(pids[r]) == 0 && dropped.count(number + " " + pids[r]) == 0) explained = false;
    }
    if (!explained) {
      ++unexplained;
      if (example.empty()) {
        example = "task " + number + " ran in";
        for (const auto& pid : pids) example += " " + pid;
      }
    }
  }

  const std::string completed = db.Value("SELECT count(*) FROM drovane.completed_task");
  const std::string completedWrong = db.Value(
      "SELECT count(*) FROM drovane.completed_task WHERE in_data #>> '{}' LIKE '% fail' OR "
      "out_data->>'data' <> split_part(in_data #>> '{}', ' ', 1)");
  const std::string failedByCommand =
      db.Value("SELECT count(*) || '/' || count(DISTINCT task_id) FROM drovane.failed_task WHERE reason = 'exit'");
  const std::string failedWrong =
      db.Value("SELECT count(*) FROM drovane.failed_task WHERE reason = 'exit' AND in_data #>> '{}' NOT LIKE '% fail'");
  const std::string otherReasons = db.Value(
      "SELECT coalesce(string_agg(DISTINCT coalesce(reason, 'none'), ','), '') FROM drovane.failed_task "
      "WHERE reason IS DISTINCT FROM 'exit' AND reason IS DISTINCT FROM 'lease expired'");
  const std::string rescued = db.Value("SELECT count(*) FROM drovane.failed_task WHERE reason = 'lease expired'");
  const std::string left = db.Value("SELECT count(*) FROM drovane.task");
  const std::string nodes = db.Value("SELECT count(*) FROM drovane.node");

  std::printf(
      "chaos: seed %u, %d tasks, %d kills, server crashed once: %s; completed %s, failed by the command "
      "%s rows/tasks, left %s; tasks run more than once %d (runs given back after their lease ended %s, "
      "outcomes dropped by a live process %zu), never run %d, unexplained double runs %d %s\n",
      seed, kTasks, kills, restarted ? "yes" : "no", completed.c_str(), failedByCommand.c_str(), left.c_str(),
      doubleRuns, rescued.c_str(), dropped.size(), neverRun, unexplained, example.c_str());

  EXPECT_TRUE(drained);
  EXPECT_TRUE(restarted);
  EXPECT_EQ(left, "0");
  EXPECT_EQ(completed, std::to_string(kTasks - kTasks / kFailEvery));
  EXPECT_EQ(completedWrong, "0");
  const std::string failTasks = std::to_string(kTasks / kFailEvery);
  EXPECT_EQ(failedByCommand, failTasks + "/" + failTasks);
  EXPECT_EQ(failedWrong, "0");
  EXPECT_EQ(otherReasons, "");
  EXPECT_EQ(nodes, otherHost ? "2" : "1");
  EXPECT_EQ(neverRun, 0);
  EXPECT_EQ(unexplained, 0) << example;

  for (std::size_t i : slots) {
    auto& p = *started[i].process;
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(40s), std::optional<int>(0)) << p.Out() << p.Err();
  }
}

}  // namespace
}  // namespace drovane::test
