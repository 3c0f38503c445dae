// Time of each read of the dashboard's task pages and search with 1,000,000
// rows in each of the task, completion and failure tables, spread over 50
// queues: the median of 30 runs of each, next to its limit.
//
//   build/bench/task_search_bench   uses DROVANE_TEST_PG when set, otherwise
//                                   starts a throwaway cluster of its own
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "db/migrate.hpp"
#include "db/queries.hpp"

namespace {

using namespace drovane;
using namespace drovane::db;

using bench::BenchDatabase;
using bench::Clock;
using bench::Failure;
using bench::Must;
using bench::Server;

// Fills a scratch database with generated rows, then times a fixed list of Queries reads over one
// connection and prints the median of each. Row contents are arithmetic on the series number g,
// and the reads name ids, keys and queues that follow from it, so the fill statements and the read
// list must change together. A median over its limit, or a Failure, makes the exit status 1.
const Scope kNever = Scope::Never();
// Gives 20,000 rows per queue in each of the three big tables. The reads name fixed rows: with
// 500000 here, completion 2777777 and all the dependencies would be missing.
constexpr int kRows = 1000000;
constexpr int kRuns = 30;

int Bench(const Server& server) {
  BenchDatabase db(server.ConnString(), "drovane_bench_" + std::to_string(::getpid()) + "_search");
  BenchDatabase::Exec(db.ConnString(), SchemaText("'bench-" + std::to_string(std::random_device{}()) + "'"), "migrate");
  auto pool = Must(Pool::New(kNever, db.ConnString() + " pool_max_conns=2"), "pool");
  auto conn = Must(pool->Acquire(kNever), "acquire");
  Queries q(conn);
  // Registered before the fill because claimed tasks, completions and failure rows all carry this
  // node's id.
  const std::int64_t node = Must(q.UpsertNode(kNever, {"bench-host", "127.0.0.1"}), "register node").NodeID;
  const std::string n = std::to_string(node);
  std::printf("filling: %d tasks, %d completions, %d failure rows over 50 queues...\n", kRows, kRows, kRows);
  std::fflush(stdout);
  // Tasks: every third keyed, every fourth due in a day, every tenth claimed.
  Must(conn.SimpleExec(kNever,
                       "INSERT INTO drovane.task(queue, in_data, key, run_at, locked_by) "
                       "SELECT 'q' || (g % 50), jsonb_build_object('n', g), CASE WHEN g % 3 = 0 THEN 'k' || g END, "
                       "now() + CASE WHEN g % 4 = 0 THEN interval '1 day' ELSE interval '0' END, "
                       "CASE WHEN g % 10 = 0 THEN " +
                           n + " END FROM generate_series(1, " + std::to_string(kRows) + ") g"),
       "insert tasks");
  // Completion ids start at 2000001 and failure ids at 4000000, so the two ranges do not meet.
  // Rows are one second apart, which makes g = 1000000 about 11.6 days old.
  Must(conn.SimpleExec(kNever,
                       "INSERT INTO drovane.completed_task(task_id, queue, in_data, out_data, log, attempts, node_id, "
                       "created_at) SELECT 2000000 + g, 'q' || (g % 50), '{}', '{}', '', 1, " +
                           n + ", now() - g * interval '1 second' FROM generate_series(1, " + std::to_string(kRows) +
                           ") g"),
       "insert completions");
  // Integer division puts up to three rows on one task id: g = 233331, 233332 and 233333 all give
  // 4077777, the id read below, in queues q31, q32 and q33.
  Must(conn.SimpleExec(kNever,
                       "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, "
                       "attempts, reason, created_at) SELECT 4000000 + g / 3, 'q' || (g % 50), now(), " +
                           n +
                           ", '{}', 'failed', 1, 'exit', now() - g * interval '1 second' "
                           "FROM generate_series(1, " +
                           std::to_string(kRows) + ") g"),
       "insert failure rows");
  // Dependencies: every task from 500,001 on waits for the one 500,000 before it.
  Must(conn.SimpleExec(kNever,
                       "INSERT INTO drovane.task_dependency(task_id, after_id) SELECT g, g - 500000 "
                       "FROM generate_series(500001, " +
                           std::to_string(kRows) + ") g"),
       "insert dependencies");
  // Comes after all the inserts so that the planner's statistics describe the full tables.
  // PostgreSQL refuses VACUUM inside a transaction block, so keep it a call of its own.
  Must(conn.SimpleExec(kNever,
                       "VACUUM ANALYZE drovane.task, drovane.completed_task, drovane.failed_task, "
                       "drovane.task_dependency"),
       "analyze");

  struct Read {
    const char* name;
    double limit_ms;
    std::function<void()> run;
  };
  auto check = [](auto r, const char* what) { Must(std::move(r), what); };
  // Key k300000 exists because 300000 divides by 3, and 300000 % 50 puts it in q0. Every g in q7
  // ends in 7, so none is put off a day or claimed; half of those in q8 divide by 4, and all in
  // q10 are claimed. 277777 has no dependency row of its own but is the after_id of 777777. The
  // lambdas hold q and check by reference, so they must run before this function returns.
  const std::vector<Read> reads = {
      {"task page, waiting task", 5, [&] { check(q.TaskNow(kNever, 777777, 262144), "TaskNow"); }},
      {"task page, completion", 5, [&] { check(q.TaskCompleted(kNever, 2777777, 262144), "TaskCompleted"); }},
      {"task page, failure rows", 5, [&] { check(q.TaskFailures(kNever, 4077777, 262144, 100), "TaskFailures"); }},
      {"task page, dependencies", 5, [&] { check(q.TaskDependencies(kNever, 277777, 100), "TaskDependencies"); }},
      {"search by key", 5, [&] { check(q.FindTasksByKey(kNever, "k300000", std::nullopt, 51, 0), "by key"); }},
      {"search by key in a queue", 5,
       [&] { check(q.FindTasksByKey(kNever, "k300000", std::string("q0"), 51, 0), "by key in queue"); }},
      {"waiting, page 1", 10, [&] { check(q.ListTasks(kNever, TaskList::kWaiting, "q7", 51, 0), "waiting"); }},
      {"waiting, page 1000", 100,
       [&] { check(q.ListTasks(kNever, TaskList::kWaiting, "q7", 51, 49950), "waiting p1000"); }},
      {"scheduled, page 1", 10, [&] { check(q.ListTasks(kNever, TaskList::kScheduled, "q8", 51, 0), "scheduled"); }},
      {"running, page 1", 10, [&] { check(q.ListTasks(kNever, TaskList::kRunning, "q10", 51, 0), "running"); }},
      {"completed, page 1", 10, [&] { check(q.ListTasks(kNever, TaskList::kCompleted, "q9", 51, 0), "completed"); }},
      {"completed, page 1000", 100,
       [&] { check(q.ListTasks(kNever, TaskList::kCompleted, "q9", 51, 49950), "completed p1000"); }},
      {"failed runs, page 1", 10, [&] { check(q.ListTasks(kNever, TaskList::kFailed, "q11", 51, 0), "failed"); }},
  };
  int status = 0;
  std::printf("%-28s %12s %10s\n", "read", "median ms", "limit ms");
  for (const auto& r : reads) {
    std::vector<double> ms;
    for (int i = 0; i < kRuns; ++i) {
      const auto start = Clock::now();
      r.run();
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 30 sorted times this is index 15, the upper of the two middle values.
    const double median = ms[ms.size() / 2];
    std::printf("%-28s %12.2f %10.0f%s\n", r.name, median, r.limit_ms, median > r.limit_ms ? "  OVER" : "");
    // A median equal to the limit passes. The loop goes on after a miss, so the later reads are
    // still reported.
    if (median > r.limit_ms) status = 1;
  }
  return status;
}

}  // namespace

int main() {
  try {
    Server server(Server::Options{});
    try {
      // Bench's locals, its database and pool among them, are destroyed while server still exists,
      // whether it returns or throws.
      return Bench(server);
    } catch (const Failure&) {
      return 1;
    }
  } catch (const Failure&) {
    return 1;
  }
}
