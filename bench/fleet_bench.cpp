// The database's share of a task, for one node and for a fleet behind a
// transaction pooler, and the server's ceiling.
//
//   bench/run fleet_bench            (build/bench/fleet_bench [tasks])
//
// On a throwaway cluster with default durability (fsync and synchronous
// commit on), reached over TCP, unless DROVANE_BENCH_PG names a server (a
// superuser connection string over TCP, on this machine, with
// pg_stat_statements loaded). A real PgBouncer in transaction mode (pool
// size 4) is started in front of it for the fleet rows.
//
// Steady drain: services built as `drovane process` builds them (the
// service object with its node, listener and workers, one queue with two
// workers each, the process runner) drain a backlog; once the drain runs,
// a window of [tasks] completed tasks is measured, and each figure is per
// completed task in that window:
//   statements   what the server ran for the database (pg_stat_statements)
//   round trips  what the services' pools sent and waited for
//   WAL bytes    the server's write-ahead log
//   server CPU   user and system time of the server's processes (the live
//                ones, and the ones that ended, through the postmaster)
// for one node on a direct connection (named statements), one node through
// the pooler (transaction_pooling: unnamed statements) and 8 nodes through
// the pooler.
//
// Server ceiling: workers whose runner returns at once (no command), 8 on
// one server, drain a backlog with Drovane's own statements; beside them,
// the same number of connections run the claim and the completion of a
// minimal hand-written queue (one table, claim by UPDATE ... SKIP LOCKED,
// completion by DELETE ... RETURNING into a done table, each statement its
// own durable transaction). Printed: tasks per second as measured on this
// machine (client and server share its cores), the server CPU per task, and
// what one server core sustains at that cost.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/drovane.hpp"
#include "bench_support.hpp"
#include "config/config.hpp"
#include "core/doorbell.hpp"
#include "core/log.hpp"
#include "core/scope.hpp"
#include "db/conn_string.hpp"
#include "db/db.hpp"
#include "db/held_claims.hpp"
#include "db/migrate.hpp"
#include "db/queries.hpp"
#include "queue/queue.hpp"
#include "taskrunner/runloop.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::fleetbench {
namespace {

using bench::Clock;
using bench::Die;
using bench::Must;
using bench::Seconds;
using bench::ServerCpu;
using namespace std::chrono_literals;

const char* const kCommand = R"(cat >/dev/null; echo '{"data":{"ok":true}}')";
constexpr int kPoolSize = 4;

// One value of a one-row query on a connection.
std::string Value(db::Conn& conn, const std::string& sql) {
  auto rows = Must(conn.Query(Scope::Never(), sql), sql.c_str());
  std::optional<std::string> v;
  if (!rows.Next()) Die(sql + ": no row");
  Must(rows.Current().ScanColumn(0, &v), "scan");
  return v.value_or("");
}

// A PgBouncer in transaction mode in front of the server, run as a daemon
// (as the server's user when we are root) and stopped at the end.
class Pooler {
 public:
  Pooler(const std::string& host, const std::string& port, const std::string& user) : user_(user) {
    char tmpl[] = "/tmp/drovane-pooler-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0777);
    port_ = bench::Sh(
        "python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
        "print(s.getsockname()[1])'");
    std::ofstream(dir_ + "/users.txt") << "\"" << user << "\" \"\"\n";
    std::ofstream(dir_ + "/pgbouncer.ini")
        << "[databases]\n* = host=" << host << " port=" << port << " user=" << user << "\n"
        << "[pgbouncer]\nlisten_addr = 127.0.0.1\nlisten_port = " << port_ << "\nunix_socket_dir =\n"
        << "auth_type = trust\nauth_file = " << dir_ << "/users.txt\npool_mode = transaction\n"
        << "default_pool_size = " << kPoolSize << "\nmax_client_conn = 1000\n"
        << "logfile = " << dir_ << "/pgbouncer.log\npidfile = " << dir_ << "/pgbouncer.pid\n";
    const std::string as = ::geteuid() == 0 ? "setpriv --reuid=" + user + " --regid=" + user + " --init-groups " : "";
    bench::Sh(as + "pgbouncer -d -q " + dir_ + "/pgbouncer.ini");
    // Up once it answers.
    for (int i = 0; i < 200; ++i) {
      auto pool = db::Pool::New(Scope::Never(), ConnString("postgres") + " connect_timeout=2");
      if (pool) {
        if (auto c = (*pool)->Acquire(Scope::Never()); c && c->SimpleExec(Scope::Never(), "SELECT 1")) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    Die("pgbouncer did not start; see " + dir_ + "/pgbouncer.log");
  }
  ~Pooler() {
    (void)std::system(("kill $(cat " + dir_ + "/pgbouncer.pid) 2>/dev/null; sleep 0.2; rm -rf " + dir_).c_str());
  }
  Pooler(const Pooler&) = delete;
  Pooler& operator=(const Pooler&) = delete;

  std::string ConnString(const std::string& dbname) const {
    return "host=127.0.0.1 port=" + port_ + " user=" + user_ + " dbname=" + dbname;
  }

 private:
  std::string user_;
  std::string dir_;
  std::string port_;
};

// What the server and the services have done so far.
struct Snapshot {
  double statements = 0;
  double roundTrips = 0;
  double walBytes = 0;
  double cpu = 0;
  double completed = 0;
  Clock::time_point at;
};

class Bench {
 public:
  explicit Bench(const bench::Server& server) : admin_(server.ConnString()) {
    dbname_ = "drovane_fleet_bench_" + std::to_string(::getpid());
    bench::BenchDatabase::Exec(admin_, "CREATE DATABASE " + dbname_);
    direct_ = Must(db::WithConnStringValue(admin_, "dbname", dbname_), "connection string");
    ::setenv(db::kRolePasswordEnv, "fleet-bench", 1);
    Must(db::MigrateDb(direct_), "migrate");
    monitorPool_ = Must(db::Pool::New(Scope::Never(), admin_ + " pool_max_conns=1"), "pool");
    monitor_ = Must(monitorPool_->Acquire(Scope::Never()), "connect");
    Must(monitor_.SimpleExec(Scope::Never(), "CREATE EXTENSION IF NOT EXISTS pg_stat_statements"),
         "pg_stat_statements (is it in shared_preload_libraries?)");
    postmaster_ = bench::Postmaster(monitor_);
    oid_ = Value(monitor_, "SELECT oid FROM pg_database WHERE datname = '" + dbname_ + "'");
    work_ = Must(db::Pool::New(Scope::Never(), direct_ + " pool_max_conns=1"), "pool");
    pooler_ = std::make_unique<Pooler>(db::ConnStringValue(admin_, "host").value_or("127.0.0.1"),
                                       db::ConnStringValue(admin_, "port").value_or("5432"),
                                       db::ConnStringValue(admin_, "user").value_or("postgres"));
  }
  ~Bench() {
    pooler_.reset();
    work_->Close();
    (void)monitor_.SimpleExec(Scope::Never(), "DROP DATABASE IF EXISTS " + dbname_ + " WITH (FORCE)");
  }

  void Sql(const std::string& sql) {
    auto c = Must(work_->Acquire(Scope::Never()), "acquire");
    Must(c.SimpleExec(Scope::Never(), sql), sql.c_str());
  }

  Snapshot Take(const std::vector<std::shared_ptr<db::Pool>>& pools, const std::string& completedSql) {
    Snapshot s;
    // The benchmark's own look at the count of completed tasks is no
    // statement of the services'.
    s.statements =
        std::stod(Value(monitor_, "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE dbid = " + oid_ +
                                      " AND query <> '" + completedSql + "'"));
    s.walBytes = std::stod(Value(monitor_, "SELECT pg_current_wal_lsn() - '0/0'::pg_lsn"));
    s.cpu = ServerCpu(postmaster_);
    for (const auto& p : pools) s.roundTrips += static_cast<double>(p->GetStats().roundTrips);
    auto c = Must(work_->Acquire(Scope::Never()), "acquire");
    s.completed = std::stod(Value(c, completedSql));
    s.at = Clock::now();
    return s;
  }

  void WaitCompleted(const std::string& completedSql, double atLeast) {
    const auto limit = Clock::now() + 600s;
    for (;;) {
      auto c = Must(work_->Acquire(Scope::Never()), "acquire");
      if (std::stod(Value(c, completedSql)) >= atLeast) return;
      c.Release();
      if (Clock::now() > limit) Die("the drain did not get far enough in time");
      std::this_thread::sleep_for(20ms);
    }
  }

  // Prints the row; statements and round trips per task.
  static std::pair<double, double> Row(const char* label, const Snapshot& a, const Snapshot& b) {
    const double n = b.completed - a.completed;
    std::printf("  %-34s %8.1f %8.2f %8.2f %9.0f %8.3f\n", label, n / Seconds(b.at - a.at),
                (b.statements - a.statements) / n, (b.roundTrips - a.roundTrips) / n, (b.walBytes - a.walBytes) / n,
                (b.cpu - a.cpu) / n * 1000);
    return {(b.statements - a.statements) / n, (b.roundTrips - a.roundTrips) / n};
  }

  // Services draining one queue: nodes of them, each with its own pool over
  // conn (as the service makes it), concurrency workers each. Statements and
  // round trips per task.
  std::pair<double, double> Steady(const char* label, int nodes, const std::string& conn, bool pooling, int window,
                                   int concurrency = 2) {
    Sql("TRUNCATE drovane.task, drovane.completed_task, drovane.failed_task");
    const int backlog = window * 2 + 40 * nodes + 200;
    Sql("INSERT INTO drovane.task(queue, in_data) SELECT 'bench', jsonb_build_object('i', i) "
        "FROM generate_series(1, " +
        std::to_string(backlog) + ") i");
    Sql("VACUUM ANALYZE drovane.task");
    config::Config cfg;
    cfg.PGConnStr = conn;
    cfg.ListenConnStr = direct_;
    cfg.TransactionPooling = pooling;
    config::QueueConfig q;
    q.QueueName = "bench";
    q.Command = kCommand;
    q.Concurrency = concurrency;
    cfg.Queues.push_back(q);

    CancelSource ctx;
    CancelSource dbCtx;
    std::vector<std::shared_ptr<db::Pool>> pools;
    std::vector<std::unique_ptr<app::Drovane>> services;
    for (int i = 0; i < nodes; ++i) {
      pools.push_back(Must(
          app::DrovaneFactory().NewPool(dbCtx.scope(), conn, db::PoolOptions{.transactionPooling = pooling}), "pool"));
      app::Options o;
      o.node.identity = [i] {
        return Result<node::Identity>(node::Identity{"fleet-bench-" + std::to_string(i), "127.0.0.1"});
      };
      services.push_back(Must(app::NewDrovane(cfg, pools.back(), ctx.scope(), std::move(o)), "service"));
    }
    for (auto& s : services) Must(s->Start(), "start");

    const std::string completed = "SELECT count(*) FROM drovane.completed_task";
    WaitCompleted(completed, 20 * nodes + 50);  // past the start
    const Snapshot a = Take(pools, completed);
    WaitCompleted(completed, a.completed + window);
    const Snapshot b = Take(pools, completed);
    const auto perTask = Row(label, a, b);

    ctx.Cancel();
    for (auto& s : services) s->Stop(StopSoon());
    services.clear();
    dbCtx.Cancel();
    for (auto& p : pools) p->Close();
    return perTask;
  }

  // Drovane's workers with a runner that returns at once.
  void CeilingDrovane(int workers, int n) {
    Sql("TRUNCATE drovane.task, drovane.completed_task, drovane.failed_task");
    Sql("INSERT INTO drovane.task(queue, in_data) SELECT 'ceiling', jsonb_build_object('i', i) "
        "FROM generate_series(1, " +
        std::to_string(n) + ") i");
    Sql("VACUUM ANALYZE drovane.task");
    auto pool = Must(db::Pool::New(Scope::Never(), direct_ + " pool_max_conns=" + std::to_string(workers),
                                   db::PoolOptions{.lockTimeout = queue::kLockTimeout}),
                     "pool");
    std::int64_t node = 0;
    {
      auto c = Must(pool->Acquire(Scope::Never()), "acquire");
      db::Queries q(c);
      node = Must(q.UpsertNode(Scope::Never(), {"fleet-bench-ceiling", "127.0.0.1"}), "register node").NodeID;
    }
    // Entries of one queue, each with a bell of its own, as a queue listed
    // several times gets: each claims on a connection of its own.
    std::vector<DoorbellPtr> bells;
    config::QueueConfig cfg;
    cfg.QueueName = "ceiling";
    cfg.Command = "true";
    CancelSource ctx;
    // One run loop and one set of held claims for every worker, as the
    // service wires them.
    auto runs = std::make_shared<taskrunner::RunLoop>();
    Must(runs->Start(), "start the run loop");
    auto held = std::make_shared<db::HeldClaims>();
    std::vector<queue::Queue> qs;
    for (int i = 0; i < workers; ++i) {
      queue::Options o;
      o.taskRunner = std::make_unique<Instant>();
      o.runs = runs;
      o.heldClaims = held;
      bells.push_back(std::make_shared<Doorbell>());
      qs.push_back(Must(queue::New(pool, node, bells.back(), cfg, ctx.scope(), std::move(o)), "worker"));
    }
    const std::string completed = "SELECT count(*) FROM drovane.completed_task";
    const Snapshot a = Take({pool}, completed);
    std::vector<std::jthread> threads;
    for (auto& q : qs) threads.emplace_back([&q] { q.ProcessTasksForever(); });
    for (const auto& bell : bells) bell->Ring(Doorbell::kConnected);
    WaitCompleted(completed, n);
    const Snapshot b = Take({pool}, completed);
    ctx.Cancel();
    threads.clear();
    Ceiling("Drovane's claim and outcome", a, b);
  }

  // A minimal queue by hand: claim and completion, each its own transaction.
  void CeilingByHand(int workers, int n) {
    Sql("DROP TABLE IF EXISTS mq, mq_done; "
        "CREATE TABLE mq(id bigserial PRIMARY KEY, payload jsonb NOT NULL, locked boolean NOT NULL DEFAULT false); "
        "CREATE INDEX mq_free ON mq(id) WHERE NOT locked; "
        "CREATE TABLE mq_done(id bigint PRIMARY KEY, payload jsonb NOT NULL, result jsonb, "
        "done_at timestamptz NOT NULL DEFAULT now()); "
        "INSERT INTO mq(payload) SELECT jsonb_build_object('i', i) FROM generate_series(1, " +
        std::to_string(n) + ") i");
    // VACUUM cannot run in the implicit transaction of a multi-statement query.
    Sql("VACUUM ANALYZE mq");
    auto pool = Must(db::Pool::New(Scope::Never(), direct_ + " pool_max_conns=" + std::to_string(workers),
                                   db::PoolOptions{.lockTimeout = queue::kLockTimeout}),
                     "pool");
    const std::string completed = "SELECT count(*) FROM mq_done";
    const Snapshot a = Take({pool}, completed);
    std::atomic<bool> failed{false};
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < workers; ++i) {
        threads.emplace_back([&] {
          auto c = pool->Acquire(Scope::Never());
          if (!c) {
            failed = true;
            return;
          }
          for (;;) {
            auto rows = c->Query(Scope::Never(),
                                 "UPDATE mq SET locked = true WHERE id = (SELECT id FROM mq WHERE NOT locked "
                                 "ORDER BY id LIMIT 1 FOR UPDATE SKIP LOCKED) RETURNING id, payload::text",
                                 std::vector<db::Param>{});
            if (!rows) {
              failed = true;
              return;
            }
            std::int64_t id = 0;
            std::string payload;
            if (!rows->Next()) return;  // drained
            if (!rows->Scan(&id, &payload)) {
              failed = true;
              return;
            }
            const std::optional<std::string> result = R"({"ok":true})";
            const db::Param params[] = {db::Param::Int64(id), db::Param::Json(result)};
            if (!c->Exec(Scope::Never(),
                         "WITH d AS (DELETE FROM mq WHERE id = $1 RETURNING id, payload) "
                         "INSERT INTO mq_done(id, payload, result) SELECT id, payload, $2::jsonb FROM d",
                         params)) {
              failed = true;
              return;
            }
          }
        });
      }
    }
    if (failed) Die("the hand-written queue failed");
    const Snapshot b = Take({pool}, completed);
    Ceiling("a minimal hand-written queue", a, b);
  }

  static void Ceiling(const char* label, const Snapshot& a, const Snapshot& b) {
    const double n = b.completed - a.completed;
    const double cpu = (b.cpu - a.cpu) / n;
    std::printf("  %-30s %8.0f %8.2f %8.2f %9.0f %8.3f %10.0f\n", label, n / Seconds(b.at - a.at),
                (b.statements - a.statements) / n, (b.roundTrips - a.roundTrips) / n, (b.walBytes - a.walBytes) / n,
                cpu * 1000, cpu > 0 ? 1.0 / cpu : 0.0);
  }

  std::string Pooled() const { return pooler_->ConnString(dbname_); }
  const std::string& Direct() const { return direct_; }

 private:
  class Instant final : public taskrunner::TaskRunner {
   public:
    Result<taskrunner::TaskResult> RunTask(const taskrunner::Task&, const Scope&) {
      taskrunner::TaskResult r;
      r.Status = taskrunner::TaskStatus::TaskStatusCompleted;
      r.OutData = R"({"data":{"ok":true}})";
      return r;
    }
    // Over as it starts: no thread or descriptor per run.
    std::unique_ptr<taskrunner::ActiveRun> Begin(const taskrunner::Task& task, const Scope& ctx) override {
      return taskrunner::EndedRun(RunTask(task, ctx));
    }
  };

  std::string admin_;
  std::string dbname_;
  std::string direct_;
  std::string oid_;
  int postmaster_ = 0;
  std::shared_ptr<db::Pool> monitorPool_;
  db::Conn monitor_;
  std::shared_ptr<db::Pool> work_;
  std::unique_ptr<Pooler> pooler_;
};

int Run(int window) {
  bench::Server server(bench::Server::Options{.env = "DROVANE_BENCH_PG", .durable_tcp = true});
  Bench b(server);
  std::printf("fleet_bench: per completed task in a steady drain of %d tasks (load %s)\n", window,
              bench::LoadAverage().c_str());
  std::printf("  %-34s %8s %8s %8s %9s %8s\n", "", "tasks/s", "stmts", "trips", "WAL B", "CPU ms");
  const auto [stmts, trips] = b.Steady("1 node, 1 worker, direct", 1, b.Direct(), false, window, 1);
  b.Steady("1 node, direct (named statements)", 1, b.Direct(), false, window);
  b.Steady("1 node through the pooler", 1, b.Pooled(), true, window);
  b.Steady("8 nodes through the pooler", 8, b.Pooled(), true, window);
  std::printf(
      "  (stmts: statements the server ran, BEGIN and COMMIT included; trips: round trips of the "
      "services' pools; CPU: server CPU)\n");
  // The node's own periodic statements (heartbeat, leases) come on top of a
  // task's: a few hundredths per task at this rate.
  std::printf(
      "  one worker, direct: %.2f statements per task (limit 8 + 0.1) %s, %.2f round trips (limit 1 + 0.05) %s\n",
      stmts, stmts <= 8.1 ? "ok" : "OVER", trips, trips <= 1.05 ? "ok" : "OVER");

  const int workers = 8;
  const int n = std::max(2000, window * 4);
  std::printf("server ceiling: %d connections draining %d tasks without commands\n", workers, n);
  std::printf("  %-30s %8s %8s %8s %9s %8s %10s\n", "", "tasks/s", "stmts", "trips", "WAL B", "CPU ms", "per core/s");
  b.CeilingDrovane(workers, n);
  b.CeilingByHand(workers, n);
  std::printf(
      "  (tasks/s as measured here, client and server sharing the machine; per core/s: tasks per second "
      "that one server core sustains at that CPU per task)\n");
  return 0;
}

}  // namespace
}  // namespace drovane::fleetbench

int main(int argc, char** argv) {
  const int window = argc > 1 ? std::atoi(argv[1]) : 500;
  if (window <= 0) {
    std::fprintf(stderr, "usage: fleet_bench [tasks]\n");
    return 2;
  }
  drovane::log::UseServiceLog(drovane::log::kError);
  try {
    return drovane::fleetbench::Run(window);
  } catch (const drovane::bench::Failure&) {
    return 1;
  }
}
