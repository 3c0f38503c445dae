// Cost of the worker's two database transactions, and of the claim as the
// backlog and the number of live back-off windows grow, and with tasks spread
// over priorities whose highest are not due yet.
//
//   build/bench/db_bench            uses DROVANE_TEST_PG when set, otherwise
//                                   starts a throwaway cluster of its own
//
// Each transaction runs as a worker runs it: acquire a pooled connection,
// BEGIN, the statements, COMMIT, release.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/embedded.hpp"
#include "db/db.hpp"
#include "db/migrate.hpp"
#include "db/queries.hpp"

namespace {

using namespace drovane;
using namespace drovane::db;

using bench::BenchDatabase;
using bench::Clock;
using bench::Die;
using bench::Failure;
using bench::Micros;
using bench::Must;
using bench::Server;

const Scope kNever = Scope::Never();

// A fresh database with the schema, dropped at the end.
struct SchemaDatabase {
  SchemaDatabase(const std::string& admin, const std::string& tag)
      : db(admin, "drovane_bench_" + std::to_string(::getpid()) + "_" + tag) {
    BenchDatabase::Exec(db.ConnString(), SchemaText("'bench-" + std::to_string(std::random_device{}()) + "'"),
                        "migrate");
  }
  const std::string& ConnString() const { return db.ConnString(); }

  BenchDatabase db;
};

// One transaction as the worker runs it.
void InTx(Pool& pool, const std::function<void(Queries&)>& step, const TxOptions& options = {}) {
  auto conn = Must(pool.Acquire(kNever), "acquire");
  auto tx = Must(conn.Begin(kNever, options), "begin");
  Queries q(tx);
  step(q);
  Must(tx.Commit(kNever), "commit");
}

struct Figures {
  double mean_us = 0;
  double median_us = 0;
};

Figures Summarise(std::vector<double> us) {
  Figures f;
  for (double u : us) f.mean_us += u;
  f.mean_us /= static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  return f;
}

// One database of the claim benchmark: its own pool, a registered node, and
// the queues it holds.
struct ClaimDb {
  explicit ClaimDb(const Server& server, const std::string& tag) : db(server.ConnString(), tag) {
    pool = Must(Pool::New(kNever, db.ConnString() + " pool_max_conns=2"), "pool");
    admin = Must(pool->Acquire(kNever), "acquire");
    Queries q(admin);
    node = Must(q.UpsertNode(kNever, {"bench-host", "127.0.0.1"}), "register node").NodeID;
  }

  // Adds `tasks` waiting tasks to the queue, oldest first, whose inputs carry
  // the user key u<(n + key_shift) % 1000> for the n-th task.
  void AddTasks(const std::string& queue, int tasks, int key_shift) {
    Must(admin.Exec(kNever,
                    "INSERT INTO drovane.task(queue, in_data, created_at) "
                    "SELECT $1, jsonb_build_object('user', 'u' || ((g + $3::int) % 1000), 'n', g), "
                    "now() - (($2::int - g) * interval '1 millisecond') FROM generate_series(1, $2::int) g",
                    std::vector<Param>{Param::Text(queue), Param::Int32(tasks), Param::Int32(key_shift)}),
         "insert tasks");
  }

  // Adds `tasks` waiting tasks to the queue spread evenly over the priorities
  // 0 to 9; those of priority 5 and above are not due for a day (each a
  // millisecond later than the one before), the others are due, oldest first.
  void AddScheduledTasks(const std::string& queue, int tasks) {
    Must(admin.Exec(kNever,
                    "INSERT INTO drovane.task(queue, in_data, created_at, priority, run_at) "
                    "SELECT $1, jsonb_build_object('user', 'u' || (g % 1000), 'n', g), "
                    "now() - (($2::int - g) * interval '1 millisecond'), g % 10, "
                    "CASE WHEN g % 10 >= 5 THEN now() + interval '1 day' + g * interval '1 millisecond' "
                    "ELSE now() - (($2::int - g) * interval '1 millisecond') END "
                    "FROM generate_series(1, $2::int) g",
                    std::vector<Param>{Param::Text(queue), Param::Int32(tasks)}),
         "insert scheduled tasks");
  }

  // Opens live windows on the user keys u<first> .. u<first + count - 1>.
  void AddWindows(int first, int count) {
    Must(admin.Exec(kNever,
                    "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) "
                    "SELECT 'any', '{user}', to_jsonb('u' || g), now() + interval '1 day' "
                    "FROM generate_series($1::int, $1::int + $2::int - 1) g",
                    std::vector<Param>{Param::Int32(first), Param::Int32(count)}),
         "insert windows");
  }

  // Adds windows that ended a day ago on the user keys u0 .. u<count % 5000>.
  void AddEndedWindows(int count) {
    Must(admin.Exec(kNever,
                    "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) "
                    "SELECT 'any', '{user}', to_jsonb('u' || (g % 5000)), now() - interval '1 day' "
                    "FROM generate_series(1, $1::int) g",
                    std::vector<Param>{Param::Int32(count)}),
         "insert ended windows");
  }

  // Adds `tasks` tasks to the queue, older than every other, that each wait
  // for a task that runs.
  void AddDependentTasks(const std::string& queue, int tasks) {
    Must(admin.Exec(kNever,
                    "WITH first AS (INSERT INTO drovane.task(queue, in_data, locked_by) "
                    "VALUES ('elsewhere', '{}', $3::bigint) RETURNING task_id), "
                    "waiting AS (INSERT INTO drovane.task(queue, in_data, created_at, run_at, waiting_on) "
                    "SELECT $1, jsonb_build_object('user', 'u' || (g % 1000), 'n', g), "
                    "now() - interval '1 day' + g * interval '1 millisecond', "
                    "now() - interval '1 day' + g * interval '1 millisecond', 1 "
                    "FROM generate_series(1, $2::int) g RETURNING task_id) "
                    "INSERT INTO drovane.task_dependency(task_id, after_id) "
                    "SELECT w.task_id, f.task_id FROM waiting w, first f",
                    std::vector<Param>{Param::Text(queue), Param::Int32(tasks), Param::Int64(node)}),
         "insert dependent tasks");
  }

  void Analyze() {
    Must(admin.SimpleExec(kNever, "VACUUM ANALYZE drovane.task"), "vacuum");
    Must(admin.SimpleExec(kNever, "ANALYZE drovane.task_backoff"), "analyze");
  }

  // One claim transaction; its time in microseconds.
  double Claim(const std::string& queue) {
    auto start = Clock::now();
    std::size_t got = 0;
    // With the worker's settings: the claim keeps one plan per connection.
    InTx(
        *pool,
        [&](Queries& q) {
          got = Must(q.DequeTasks(kNever, {&node, queue, 1, 1, 60}), "claim").size();
        },
        TxOptions{.asyncCommit = true, .planOnce = true});
    double us = Micros(Clock::now() - start);
    if (got != 1) Die("a claim in " + queue + " found no task");
    return us;
  }

  // Gives every claimed task back, so the backlog is as it was (not timed).
  void Reset() {
    Must(admin.SimpleExec(kNever, "UPDATE drovane.task SET locked_by = NULL WHERE locked_by IS NOT NULL"), "reset");
  }

  SchemaDatabase db;
  std::shared_ptr<Pool> pool;
  Conn admin;
  std::int64_t node = 0;
};

struct Case {
  const char* label;
  ClaimDb* db;
  std::string queue;
  std::vector<double> us;
};

}  // namespace

int Bench(const Server& server) {
  std::printf("database benchmark (each figure: acquire, BEGIN, statements, COMMIT, release)\n\n");

  // Claim time against the backlog and the number of live windows. Windows
  // are not per queue, so the cases with and without windows live in two
  // databases; the cases run interleaved so that load on the machine falls on
  // all of them alike. Each round claims the 100 oldest tasks of every queue
  // and then gives them back. The windows hold back 10% of the tasks, none
  // among the 100 oldest, so every claim tests every window once; the "head"
  // queue has held-back tasks before its first free one.
  ClaimDb plain(server, "plain");
  ClaimDb windowed(server, "windows");
  ClaimDb ended(server, "ended");
  ClaimDb scheduled(server, "scheduled");
  ClaimDb dependent(server, "dependent");
  dependent.AddTasks("small", 1000, 0);
  dependent.AddDependentTasks("small", 10000);
  for (ClaimDb* d : {&plain, &windowed}) {
    d->AddTasks("small", 1000, 0);
    d->AddTasks("large", 100000, 0);
  }
  windowed.AddTasks("head", 100000, 899);
  windowed.AddWindows(900, 100);
  ended.AddTasks("large", 100000, 0);
  ended.AddEndedWindows(200000);
  scheduled.AddScheduledTasks("large", 100000);
  plain.Analyze();
  windowed.Analyze();
  ended.Analyze();
  scheduled.Analyze();
  dependent.Analyze();

  std::vector<Case> cases = {
      {"  1,000 waiting tasks,   0 live windows", &plain, "small", {}},
      {"  1,000 waiting tasks, 100 live windows", &windowed, "small", {}},
      {"100,000 waiting tasks,   0 live windows", &plain, "large", {}},
      {"100,000 waiting tasks, 100 live windows", &windowed, "large", {}},
      {"100,000 waiting tasks, 100 live windows holding back the 100 oldest", &windowed, "head", {}},
      {"100,000 waiting tasks, 200,000 ended windows", &ended, "large", {}},
      {"100,000 waiting tasks over 10 priorities, the 5 highest not due for a day", &scheduled, "large", {}},
      {"  1,000 waiting tasks behind 10,000 older ones that wait for a running task", &dependent, "small", {}},
  };
  // The last case is held to its own limit, against the plain claim of the
  // same number of due tasks.
  const std::size_t dependent_case = cases.size() - 1;
  const int rounds = 8;
  const int per_round = 100;
  for (int r = 0; r <= rounds; ++r) {  // round 0 warms up: prepared statements, caches
    for (int i = 0; i < per_round; ++i) {
      for (auto& c : cases) {
        double us = c.db->Claim(c.queue);
        if (r > 0) c.us.push_back(us);
      }
    }
    plain.Reset();
    windowed.Reset();
    ended.Reset();
    scheduled.Reset();
    dependent.Reset();
  }
  std::vector<Figures> figures;
  for (auto& c : cases) figures.push_back(Summarise(c.us));
  double lo = figures[0].median_us;
  double hi = lo;
  for (std::size_t i = 0; i < 4; ++i) {
    lo = std::min(lo, figures[i].median_us);
    hi = std::max(hi, figures[i].median_us);
    std::printf("claim, %s: median %8.1f us, mean %8.1f us\n", cases[i].label, figures[i].median_us,
                figures[i].mean_us);
  }
  double spread = hi / lo;
  std::printf("claim spread of these four (slowest / fastest median): %.2fx   limit 2.00x   %s\n", spread,
              spread <= 2.0 ? "ok" : "OVER THE LIMIT");
  // Against the claim on a clean table of the same size.
  const double clean = figures[2].median_us;
  bool within = spread <= 2.0;
  for (std::size_t i = 4; i < dependent_case; ++i) {
    const double ratio = figures[i].median_us / clean;
    within = within && ratio <= 2.0;
    std::printf("claim, %s: median %8.1f us, mean %8.1f us = %.2fx the clean claim   limit 2.00x   %s\n",
                cases[i].label, figures[i].median_us, figures[i].mean_us, ratio,
                ratio <= 2.0 ? "ok" : "OVER THE LIMIT");
  }
  {
    const double ratio = figures[dependent_case].median_us / figures[0].median_us;
    within = within && ratio <= 1.2;
    std::printf("claim, %s: median %8.1f us, mean %8.1f us = %.2fx the plain claim of 1,000   limit 1.20x   %s\n",
                cases[dependent_case].label, figures[dependent_case].median_us, figures[dependent_case].mean_us, ratio,
                ratio <= 1.2 ? "ok" : "OVER THE LIMIT");
  }
  std::printf("\n");

  // One completion: copy to completed_task, delete; and with one follow-up
  // task and its notification.
  ClaimDb done(server, "done");
  auto& admin = done.admin;
  auto& pool = done.pool;
  std::int64_t node = done.node;
  const int completions = 500;
  Must(admin.Exec(kNever,
                  "INSERT INTO drovane.task(queue, in_data, locked_by, claimed_by, attempts, lease_until) "
                  "SELECT 'done', jsonb_build_object('n', g), $2::bigint, 1, 1, now() + interval '1 hour' "
                  "FROM generate_series(1, $1::int) g",
                  std::vector<Param>{Param::Int32(2 * completions + 100), Param::Int64(node)}),
       "insert claimed tasks");
  std::vector<std::int64_t> ids;
  {
    auto rows = Must(admin.Query(kNever, "SELECT task_id FROM drovane.task ORDER BY task_id"), "ids");
    while (rows.Next()) {
      std::int64_t id = 0;
      Must(rows.Scan(&id), "scan id");
      ids.push_back(id);
    }
  }
  std::size_t next = 0;
  auto complete = [&](bool follow_up) {
    std::int64_t id = ids.at(next++);
    InTx(*pool, [&](Queries& q) {
      const ClaimRef claim{id, 1, 1};
      Must(q.CreateCompletedTask(kNever, {std::string(R"({"result": "ok"})"), "log line", claim}), "complete");
      Must(q.DeleteTask(kNever, claim), "delete");
      if (follow_up) {
        Must(q.CreateTask(kNever, {"next", std::string(R"({"from": 1})")}), "follow-up");
        Must(q.NotifyChannel(kNever, "next"), "notify");
      }
    });
  };
  for (int i = 0; i < 50; ++i) complete(i % 2 == 0);  // warm-up
  for (bool follow_up : {false, true}) {
    std::vector<double> us;
    for (int i = 0; i < completions; ++i) {
      auto start = Clock::now();
      complete(follow_up);
      us.push_back(Micros(Clock::now() - start));
    }
    auto f = Summarise(us);
    std::printf("completion%s: mean %8.1f us, median %8.1f us   (no limit of its own)\n",
                follow_up ? " with one follow-up and its notification" : ", no follow-up", f.mean_us, f.median_us);
  }

  auto st = pool->GetStats();
  std::printf("\nstatements sent %lld, prepared %lld, connections opened %lld\n", static_cast<long long>(st.statements),
              static_cast<long long>(st.prepares), static_cast<long long>(st.opened));
  return within ? 0 : 1;
}

int main() {
  try {
    Server server(Server::Options{});
    try {
      return Bench(server);
    } catch (const Failure&) {
      return 1;
    }
  } catch (const Failure&) {
    return 1;
  }
}
