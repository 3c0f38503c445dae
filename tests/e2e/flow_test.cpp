// Flow control across a fleet: three services on one database hold each
// queue's limits together, also while one of them is killed and its claims
// are given back.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/service.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A run as the command noted it: its task's input, and when it started and
// ended (ns; 0: it did not end).
struct NotedRun {
  std::string in;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// A command that notes its start and its end ("S input time", "E input
// time", each line one write) in the file runs, and takes a little while.
std::string NotingCommand(const std::string& pause) {
  return Cmd("x=$(cat); echo \"S $x $(date +%s%N)\" >> runs; sleep " + pause +
             "; echo \"E $x $(date +%s%N)\" >> runs; echo null");
}

// The runs noted in the file, in the order they started.
std::vector<NotedRun> ReadRuns(const std::string& text) {
  std::vector<NotedRun> runs;
  std::map<std::string, std::vector<std::size_t>> open;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const auto last = line.rfind(' ');
    if (line.size() < 3 || last == std::string::npos || last < 2) continue;
    const std::string in = line.substr(2, last - 2);
    const std::int64_t at = std::stoll(line.substr(last + 1));
    if (line[0] == 'S') {
      open[in].push_back(runs.size());
      runs.push_back(NotedRun{in, at, 0});
    } else if (!open[in].empty()) {
      // Runs of one task never overlap, so an end belongs to its latest
      // start: an earlier start without an end is a run that was killed.
      runs[open[in].back()].end = at;
      open[in].pop_back();
    }
  }
  std::stable_sort(runs.begin(), runs.end(), [](const NotedRun& a, const NotedRun& b) { return a.start < b.start; });
  return runs;
}

// The value of "c" in a task's input as the database writes it.
std::string GroupOf(const std::string& in) {
  const auto at = in.find("\"c\": \"");
  if (at == std::string::npos) return "";
  const auto from = at + 6;
  return in.substr(from, in.find('"', from) - from);
}

class Flow : public ServiceTest {
 protected:
  std::vector<std::unique_ptr<ServiceProcess>> StartNodes(int n) {
    std::vector<std::unique_ptr<ServiceProcess>> nodes;
    for (int i = 0; i < n; ++i) {
      nodes.push_back(std::make_unique<ServiceProcess>(dir.Path(), "node" + std::to_string(i)));
    }
    for (auto& p : nodes) EXPECT_TRUE(p->WaitForLine("Drovane started, waiting for tasks")) << p->Out() << p->Err();
    return nodes;
  }
};

// Three services with concurrency 4 each and one place per group never run
// two tasks of a group at once, also while one of them is killed (with its
// commands) and its claims are given back by the others; every task
// completes once.
TEST_F(Flow, ConcurrencyPerGroupHoldsAcrossNodesAndAKill) {
  constexpr int kGroups = 6;
  constexpr int kPerGroup = 8;
  WriteConfig("  - name: g\n    command: " + NotingCommand("0.2") +
                  "\n    concurrency: 4\n    group_by: [c]\n    concurrency_per_group: 1\n",
              "info", "claim_lease_seconds: 2\n");
  for (int i = 0; i < kPerGroup; ++i) {
    for (int g = 0; g < kGroups; ++g) {
      Enqueue("g", R"({"c": "g)" + std::to_string(g) + R"(", "n": )" + std::to_string(i) + "}", false);
    }
  }
  auto nodes = StartNodes(3);
  // The victim holds a claim when it dies.
  const std::string victimPid = std::to_string(nodes[0]->Pid());
  ASSERT_TRUE(
      Eventually("SELECT count(*) > 0 FROM drovane.task t JOIN drovane.instance i ON i.instance_id = "
                 "t.claimed_by WHERE t.locked_by IS NOT NULL AND i.pid = " +
                     victimPid,
                 "t"));
  ::kill(-nodes[0]->Pid(), SIGKILL);  // the service and its commands
  // A process that SIGKILL was sent to runs no more code of its own once
  // kill() has returned: a killed command's run ended by now.
  const std::int64_t killedAt = NowNs();
  (void)nodes[0]->Wait();

  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", std::to_string(kGroups * kPerGroup), 60s));
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(db.Value("SELECT count(DISTINCT task_id) FROM drovane.completed_task"),
            std::to_string(kGroups * kPerGroup));
  EXPECT_NE(db.Value("SELECT count(*) FROM drovane.failed_task WHERE reason = 'lease expired'"), "0");

  std::map<std::string, std::vector<NotedRun>> byGroup;
  for (NotedRun r : ReadRuns(dir.Read("runs"))) {
    if (r.end == 0) r.end = killedAt;
    byGroup[GroupOf(r.in)].push_back(r);
  }
  ASSERT_EQ(byGroup.size(), static_cast<std::size_t>(kGroups));
  int overlaps = 0;
  for (const auto& [group, runs] : byGroup) {
    for (std::size_t i = 1; i < runs.size(); ++i) {
      if (runs[i].start < runs[i - 1].end) {
        ++overlaps;
        ADD_FAILURE() << group << ": " << runs[i - 1].in << " ran until " << runs[i - 1].end << ", " << runs[i].in
                      << " started at " << runs[i].start;
      }
    }
  }
  EXPECT_EQ(overlaps, 0);
  for (std::size_t i = 1; i < nodes.size(); ++i) Stop(*nodes[i]);
}

// A rate limit of 5 per second across three services: no window of one
// second holds more than 5 starts (as the claims record them), and every
// task runs once.
TEST_F(Flow, RateLimitHoldsAcrossNodes) {
  constexpr int kTasks = 22;
  WriteConfig(
      "  - name: r\n    command: " + NotingCommand("0") + "\n    concurrency: 4\n    rate_limit: {tasks: 5, per: 1s}\n",
      "info");
  // Every start the claims record, kept.
  db.Exec("CREATE TABLE public.start_log AS SELECT * FROM drovane.flow_start WITH NO DATA");
  db.Exec(
      "CREATE FUNCTION public.log_start() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO public.start_log VALUES (NEW.*); RETURN NULL; END $$");
  db.Exec(
      "CREATE TRIGGER log_start AFTER INSERT ON drovane.flow_start FOR EACH ROW EXECUTE FUNCTION public.log_start()");
  auto nodes = StartNodes(3);
  for (int i = 0; i < kTasks; ++i) Enqueue("r", R"({"n": )" + std::to_string(i) + "}", i % 7 == 0);
  Enqueue("r", R"({"n": "last"})");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", std::to_string(kTasks + 1), 60s))
      << nodes[0]->Out() << nodes[0]->Err();
  EXPECT_EQ(db.Value("SELECT count(*) FROM public.start_log"), std::to_string(kTasks + 1));
  // The most starts in any window of 1 s that begins at a start.
  const int most =
      std::stoi(db.Value("SELECT max((SELECT count(*) FROM public.start_log b WHERE b.started_at >= a.started_at "
                         "AND b.started_at < a.started_at + interval '1 second')) FROM public.start_log a"));
  EXPECT_LE(most, 5);
  EXPECT_GE(most, 1);
  EXPECT_EQ(ReadRuns(dir.Read("runs")).size(), static_cast<std::size_t>(kTasks + 1));
  for (auto& p : nodes) Stop(*p);
}

// With fair, a group's backlog of 1,000 tasks does not hold back the few
// tasks of three other groups that came after it: each of them starts within
// the first claims.
TEST_F(Flow, FairGroupsTakeTurns) {
  WriteConfig("  - name: f\n    command: " + NotingCommand("0.05") +
                  "\n    concurrency: 2\n    group_by: [c]\n    fair: true\n",
              "info");
  db.Exec(
      "INSERT INTO drovane.task(queue, in_data) SELECT 'f', jsonb_build_object('c', 'big', 'n', g) "
      "FROM generate_series(1, 1000) g");
  for (const char* g : {"x", "y", "z"}) {
    for (int i = 0; i < 2; ++i) Enqueue("f", std::string(R"({"c": ")") + g + R"(", "n": )" + std::to_string(i) + "}");
  }
  auto nodes = StartNodes(3);
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task WHERE in_data->>'c' <> 'big'", "6", 60s));
  for (auto& p : nodes) Stop(*p);
  const auto runs = ReadRuns(dir.Read("runs"));
  std::map<std::string, std::size_t> first;
  for (std::size_t i = 0; i < runs.size(); ++i) first.emplace(GroupOf(runs[i].in), i);
  for (const char* g : {"x", "y", "z"}) {
    ASSERT_TRUE(first.count(g)) << g;
    // Three services with two places each: the first claims take every group.
    EXPECT_LT(first[g], 6u) << g;
  }
  // (The stop ends the runs in hand.)
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task WHERE reason <> 'shutdown'"), "0");
}

// A bad flow setting stops the start, naming the queue and the setting.
TEST_F(Flow, ABadSettingRefusesTheStart) {
  WriteConfig("  - name: f\n    command: 'true'\n    fair: true\n", "info");
  ServiceProcess p(dir.Path());
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Err().find("queue \\\"f\\\": fair: needs group_by"), std::string::npos) << p.Err();
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.node"), "0");
}

}  // namespace
}  // namespace drovane::test
