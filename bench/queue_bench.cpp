// Drain rate of one queue worker against the cost of its parts.
//
//   build/bench/queue_bench [tasks] [connection string]
//
// The connection string defaults to $DROVANE_TEST_PG (a superuser connection,
// as scripts/pg-cluster prints it). A fresh database is created and dropped.
// Measured in one run, each over the same number of tasks:
//   spawn  the process runner alone running the queue's command
//   tx     the worker draining with a runner that returns at once: the claim
//          and the outcome transaction of every task
//   drain  the worker draining with the process runner
// The drain should reach 90% of 1 / (spawn + tx).
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/embedded.hpp"
#include "db/migrate.hpp"
#include "core/log.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "listener/message.hpp"
#include "queue/queue.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::queue {

// Drives the worker's drain loop directly, as its own thread would.
struct QueuePeer {
  static void Drain(Queue& q) {
    while (q.executeTasks()) {
    }
  }
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCommand = "echo null";

bool Exec(const std::string& conn, const std::string& sql) {
  PGconn* c = PQconnectdb(conn.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, sql.c_str());
    ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) std::fprintf(stderr, "%s\n", PQresultErrorMessage(r));
    PQclear(r);
  } else {
    std::fprintf(stderr, "%s\n", PQerrorMessage(c));
  }
  PQfinish(c);
  return ok;
}

std::string Value(const std::string& conn, const std::string& sql) {
  PGconn* c = PQconnectdb(conn.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  std::string v = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
  PQclear(r);
  PQfinish(c);
  return v;
}

// The connection string with its dbname replaced (or added).
std::string WithDatabase(const std::string& conn, const std::string& db) {
  std::string out;
  std::size_t pos = 0;
  while (pos < conn.size()) {
    std::size_t end = conn.find(' ', pos);
    if (end == std::string::npos) end = conn.size();
    std::string item = conn.substr(pos, end - pos);
    if (!item.empty() && !item.starts_with("dbname=")) out += item + " ";
    pos = end + 1;
  }
  return out + "dbname=" + db;
}

class ScriptedRunner : public taskrunner::TaskRunner {
 public:
  Result<taskrunner::TaskResult> RunTask(taskrunner::Task, const Scope&) override {
    taskrunner::TaskResult r;
    r.Status = taskrunner::TaskStatus::TaskStatusCompleted;
    r.OutData = "null\n";
    return r;
  }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Passes runs on to another runner and adds up the time they take, so that
// a drain can be split into its runs and the rest.
class TimedRunner : public taskrunner::TaskRunner {
 public:
  TimedRunner(std::unique_ptr<taskrunner::TaskRunner> inner, double* total) : inner_(std::move(inner)), total_(total) {}
  Result<taskrunner::TaskResult> RunTask(taskrunner::Task task, const Scope& ctx) override {
    auto start = Clock::now();
    auto r = inner_->RunTask(std::move(task), ctx);
    *total_ += Seconds(Clock::now() - start);
    return r;
  }

 private:
  std::unique_ptr<taskrunner::TaskRunner> inner_;
  double* total_;
};

}  // namespace
}  // namespace drovane::queue

int main(int argc, char** argv) {
  using namespace drovane;
  using namespace drovane::queue;
  const int n = argc > 1 ? std::atoi(argv[1]) : 500;
  const char* env = std::getenv("DROVANE_TEST_PG");
  const std::string admin = argc > 2 ? argv[2] : (env != nullptr ? env : "");
  constexpr int kRounds = 3;
  if (admin.empty() || n <= 0) {
    std::fprintf(stderr, "usage: queue_bench [tasks] [connection string]  (or set DROVANE_TEST_PG)\n");
    return 1;
  }
  log::UseServiceLog(log::kWarn);  // the service's default threshold

  const std::string dbname = "queue_bench_" + std::to_string(::getpid());
  if (!Exec(admin, "CREATE DATABASE " + dbname)) return 1;
  struct DropDatabase {
    std::string admin, name;
    ~DropDatabase() { Exec(admin, "DROP DATABASE IF EXISTS " + name + " WITH (FORCE)"); }
  } drop{admin, dbname};
  const std::string conn = WithDatabase(admin, dbname);

  const std::string up = db::SchemaText("'queue-bench'");
  if (!Exec(conn, "SET client_min_messages = warning; " + up)) return 1;
  const std::int64_t node = std::stoll(Value(
      conn, "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('bench', '127.0.0.1', true) RETURNING node_id"));
  auto pool = db::Pool::Create(Scope::Never(), conn);
  if (!pool) return 1;
  auto chan = std::make_shared<listener::MessageChan>(listener::kMessageChanCapacity);
  CancelSource ctx;
  config::QueueConfig cfg;
  cfg.QueueName = "bench";
  cfg.Command = kCommand;

  // Seconds per task of one drain of n fresh tasks.
  auto drain = [&](std::unique_ptr<taskrunner::TaskRunner> runner) -> double {
    Options opts;
    opts.taskRunner = std::move(runner);
    auto q = New(*pool, node, chan, cfg, ctx.scope(), std::move(opts));
    if (!q) {
      std::fprintf(stderr, "%s\n", q.error().What().c_str());
      std::exit(1);
    }
    Exec(conn, "INSERT INTO drovane.task(queue, in_data) SELECT 'bench', jsonb_build_object('i', i) "
               "FROM generate_series(1, " + std::to_string(n) + ") i");
    Exec(conn, "VACUUM ANALYZE drovane.task");
    auto start = Clock::now();
    QueuePeer::Drain(*q);
    double s = Seconds(Clock::now() - start);
    if (Value(conn, "SELECT count(*) FROM drovane.task") != "0") std::fprintf(stderr, "tasks left over\n");
    return s / n;
  };
  auto process_runner = [] {
    auto r = taskrunner::NewTaskRunnerFunc("proc");
    if (!r) std::exit(1);
    return std::move(*r);
  };
  // Seconds per task of running the command n times with the runner alone.
  auto spawn = [&]() -> double {
    auto runner = process_runner();
    taskrunner::Task task;
    task.Command = kCommand;
    task.InData = R"({"i": 1})";
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      auto r = runner->RunTask(task, ctx.scope());
      if (!r || r->Status != taskrunner::TaskStatus::TaskStatusCompleted) {
        std::fprintf(stderr, "the command failed\n");
        std::exit(1);
      }
    }
    return Seconds(Clock::now() - start) / n;
  };

  // Warm up: connections opened, statements prepared, the binary paged in.
  drain(std::make_unique<ScriptedRunner>());

  // The best of a few rounds, each phase measured in every round.
  double best_spawn = 1e9, best_tx = 1e9, best_drain = 1e9, drain_runs = 0;
  for (int round = 0; round < kRounds; ++round) {
    best_spawn = std::min(best_spawn, spawn());
    best_tx = std::min(best_tx, drain(std::make_unique<ScriptedRunner>()));
    double runs = 0;
    double d = drain(std::make_unique<TimedRunner>(process_runner(), &runs));
    if (d < best_drain) {
      best_drain = d;
      drain_runs = runs / n;
    }
  }

  const double combined = 1.0 / (best_spawn + best_tx);
  const double rate = 1.0 / best_drain;
  std::printf("queue drain, %d tasks of \"%s\", best of %d rounds\n", n, kCommand, kRounds);
  std::printf("  bare spawn           %8.3f ms/task\n", best_spawn * 1e3);
  std::printf("  two transactions     %8.3f ms/task\n", best_tx * 1e3);
  std::printf("  combined limit       %8.1f tasks/s  (1 / (spawn + transactions))\n", combined);
  std::printf("  drain                %8.1f tasks/s  (%.3f ms/task)\n", rate, best_drain * 1e3);
  std::printf("    of which runs      %8.3f ms/task, the rest %.3f ms/task\n", drain_runs * 1e3,
              (best_drain - drain_runs) * 1e3);
  std::printf("  drain / limit        %8.1f %%       (target >= 90 %%)\n", 100.0 * rate / combined);
  return 0;
}
