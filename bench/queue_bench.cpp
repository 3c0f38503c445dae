// Throughput of the queue workers against the cost of their parts, measured
// in one run on a server with default durability (fsync and synchronous
// commit on), reached over TCP.
//
//   bench/run queue_bench                 (build/bench/queue_bench [tasks])
//
// DROVANE_BENCH_PG may name a server to use instead (a superuser connection
// string); otherwise a throwaway cluster with default durability is started.
// Each figure is the best of a few rounds, the phases interleaved in every
// round so that load on the machine falls on all of them alike, and each C
// loop run just before the drain that it is set against (the ratios of each
// round are printed too):
//   t_bare  the minimal C spawn loop of bench/spawn_loop.c running the command
//   t_tx    one worker draining with a runner that returns at once: the claim
//           and the outcome transaction of each task, without a command
//   drain   one worker draining with the process runner, split into the time
//           spent in runs and the rest; each outcome goes with the next
//           claim, and its answer is read while the next task runs; the same
//           drain with each outcome written before the next claim is printed
//           beside it
// and, with several workers of one queue sharing its wake-up channel, the
// drain of a command that sleeps 20 ms and of the spawn-bound command, each
// beside C spawn loops running the same command side by side (the machine's
// own ceiling for that many commands at once).
// Claim leases: two workers draining the spawn-bound command under a node
// instance whose lease thread runs, once with a lease so long that no renewal
// comes due during the drain and once with a 1 s lease, renewed every third
// of a second.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/doorbell.hpp"
#include "core/log.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "db/migrate.hpp"
#include "latency_relay.hpp"
#include "node/node.hpp"
#include "queue/queue.hpp"
#include "spawn_loop.h"
#include "taskrunner/processrunner.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::queue {

// Drives the worker's drain loop directly. Batched, as its own thread does
// it: the outcome of one task goes to the server with the next claim. In
// line: each outcome is written on its own before the next claim.
struct QueuePeer {
  // Drains the queue, then waits for the runs still going and drains again
  // until none is left.
  static void Drain(Queue& q, bool batched) {
    for (;;) {
      if (batched) {
        q.drain();
      } else {
        while (q.executeTasks()) (void)q.flushUnsent();
        (void)q.flushUnsent();
      }
      if (q.running_.empty()) return;
      q.awaitRunEnd();
    }
  }
};

namespace {

using bench::Clock;
using bench::Die;
using bench::LoadAverage;
using bench::Must;
using bench::Seconds;
using bench::Server;

const char* const kCommand = R"(cat >/dev/null; echo '{"data":{"ok":true}}')";
const char* const kSleepCommand = R"(cat >/dev/null; sleep 0.02; echo '{"data":{"ok":true}}')";
const char* const kInput = R"({"i": 1})";

// A fresh database with every migration applied, dropped at the end.
struct MigratedDatabase {
  explicit MigratedDatabase(const std::string& admin) : db(admin, "drovane_queue_bench_" + std::to_string(::getpid())) {
    ::setenv(db::kRolePasswordEnv, "queue-bench", 1);
    Must(db::MigrateDb(db.ConnString()), "migrate");
  }
  const std::string& ConnString() const { return db.ConnString(); }

  bench::BenchDatabase db;
};

class ScriptedRunner : public taskrunner::TaskRunner {
 public:
  Result<taskrunner::TaskResult> RunTask(const taskrunner::Task&, const Scope&) {
    taskrunner::TaskResult r;
    r.Status = taskrunner::TaskStatus::TaskStatusCompleted;
    r.OutData = R"({"data":{"ok":true}})";
    r.OutData += '\n';
    return r;
  }
  // Over as it starts: no thread or descriptor per run.
  std::unique_ptr<taskrunner::ActiveRun> Begin(const taskrunner::Task& task, const Scope& ctx) override {
    return taskrunner::EndedRun(RunTask(task, ctx));
  }
};

// A run whose time, from its start to its end, is added to a total.
class Timed final : public taskrunner::ActiveRun {
 public:
  Timed(Clock::time_point start, std::unique_ptr<taskrunner::ActiveRun> inner, double* total)
      : start_(start), inner_(std::move(inner)), total_(total) {}
  std::optional<Clock::time_point> Watch(std::vector<pollfd>& fds) override { return inner_->Watch(fds); }
  bool Advance(std::span<const pollfd> fds, Clock::time_point now) override {
    if (!inner_->Advance(fds, now)) return false;
    *total_ += Seconds(now - start_);
    return true;
  }
  Result<taskrunner::TaskResult> Finish() override { return inner_->Finish(); }

 private:
  Clock::time_point start_;
  std::unique_ptr<taskrunner::ActiveRun> inner_;
  double* total_;
};

// Passes runs on to the process runner and adds up the time they take, so
// that a drain can be split into its runs and the rest.
class TimedRunner : public taskrunner::TaskRunner {
 public:
  TimedRunner(double* total, const std::string& command)
      : inner_(taskrunner::CommandSpec{.Queue = "bench", .Command = command}), total_(total) {}
  // From the start (the clock read before the command is started: the
  // arguments of one call may be evaluated in any order) to the end that the
  // run loop sees.
  std::unique_ptr<taskrunner::ActiveRun> Begin(const taskrunner::Task& task, const Scope& ctx) override {
    const auto start = Clock::now();
    return std::make_unique<Timed>(start, inner_.Begin(task, ctx), total_);
  }

 private:
  taskrunner::ProcessTaskRunner inner_;
  double* total_;
};

// The queue's own runner, as the service makes it.
std::unique_ptr<taskrunner::TaskRunner> Proc(const std::string&) { return nullptr; }

// CPU seconds spent so far by this process (the workers, or the C loops'
// threads), by the commands that it has reaped and by the server's
// processes (none when the server is not on this machine).
struct CpuSpent {
  double process = 0;
  double commands = 0;
  double server = 0;

  double Total() const { return process + commands + server; }
  CpuSpent& operator+=(const CpuSpent& o) {
    process += o.process;
    commands += o.commands;
    server += o.server;
    return *this;
  }
  CpuSpent operator-(const CpuSpent& o) const {
    return {process - o.process, commands - o.commands, server - o.server};
  }
};

double SecondsOf(const rusage& r) {
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(r.ru_utime) + tv(r.ru_stime);
}

CpuSpent CpuNow(int postmaster) {
  rusage self{};
  rusage children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return {SecondsOf(self), SecondsOf(children), postmaster > 0 ? bench::ServerCpu(postmaster) : 0};
}

struct Bench {
  Bench(const Server& server) : db(server.ConnString()) {
    pool = Must(db::Pool::New(Scope::Never(), db.ConnString(), db::PoolOptions{.lockTimeout = kLockTimeout}), "pool");
    auto conn = Must(pool->Acquire(Scope::Never()), "acquire");
    db::Queries q(conn);
    node = Must(q.UpsertNode(Scope::Never(), {"bench-host", "127.0.0.1"}), "register node").NodeID;
  }

  void Sql(const std::string& sql) {
    auto conn = Must(pool->Acquire(Scope::Never()), "acquire");
    Must(conn.SimpleExec(Scope::Never(), sql), sql.c_str());
  }

  // Seconds per task of one worker with concurrency `workers` draining n
  // fresh tasks; its runner comes from make (null: the queue's own).
  double Drain(int n, int workers, const std::string& command,
               const std::function<std::unique_ptr<taskrunner::TaskRunner>(const std::string&)>& make,
               std::int64_t instance = 0, std::chrono::seconds claimLease = std::chrono::seconds(60),
               bool overlap = true, std::shared_ptr<db::HeldClaims> held = nullptr) {
    Sql("TRUNCATE drovane.completed_task, drovane.failed_task");
    Sql("INSERT INTO drovane.task(queue, in_data) SELECT 'bench', jsonb_build_object('i', i) "
        "FROM generate_series(1, " +
        std::to_string(n) + ") i");
    Sql("VACUUM ANALYZE drovane.task");
    auto bell = std::make_shared<Doorbell>();
    config::QueueConfig cfg;
    cfg.QueueName = "bench";
    cfg.Command = command;
    cfg.Concurrency = workers;
    Options opts;
    opts.taskRunner = make(command);
    opts.instanceId = instance;
    opts.claimLease = claimLease;
    opts.runs = runs;
    // The instance's own set where one runs, so that its lease thread renews
    // the worker's claims.
    opts.heldClaims = held ? std::move(held) : std::make_shared<db::HeldClaims>();
    Queue q = Must(New(pool, node, bell, cfg, ctx.scope(), std::move(opts)), "new worker");
    const std::int64_t tripsBefore = pool->GetStats().roundTrips;
    const CpuSpent cpuBefore = CpuNow(postmaster);
    auto start = Clock::now();
    QueuePeer::Drain(q, overlap);
    const double s = Seconds(Clock::now() - start);
    lastCpu = CpuNow(postmaster) - cpuBefore;
    lastTripsPerTask = static_cast<double>(pool->GetStats().roundTrips - tripsBefore) / n;
    auto conn = Must(pool->Acquire(Scope::Never()), "acquire");
    auto rows = Must(conn.Query(Scope::Never(),
                                "SELECT (SELECT count(*) FROM drovane.task), "
                                "(SELECT count(*) FROM drovane.completed_task)"),
                     "count");
    std::int64_t left = -1, done = -1;
    if (!rows.Next()) Die("count: no row");
    Must(rows.Scan(&left, &done), "scan");
    if (left != 0 || done != n) Die("drain left " + std::to_string(left) + " tasks, completed " + std::to_string(done));
    return s / n;
  }

  // Drain of `workers` process-runner workers whose claims belong to a fresh
  // instance of the node with the given lease, its lease thread running
  // throughout; *renewals: how many renewals came due during the drain.
  double DrainLeased(int n, int workers, std::chrono::seconds lease, int* renewals) {
    CancelSource nodeCtx;
    node::Options o;
    o.claimLease = lease;
    o.identity = [] { return Result<node::Identity>(node::Identity{"bench-host", "127.0.0.1"}); };
    auto instance = Must(node::New(pool, nodeCtx.scope(), o), "register instance");
    Must(instance->Start(), "start instance");
    const double s = Drain(n, workers, kCommand, Proc, instance->InstanceID(), lease, true, instance->HeldClaims());
    *renewals = static_cast<int>(s * n / (static_cast<double>(lease.count()) / 3.0));
    nodeCtx.Cancel();
    instance->StopLeases();
    instance->Join();
    return s;
  }

  // Drain through the given pool instead of the bench's own.
  double DrainVia(std::shared_ptr<db::Pool> via, int n, bool overlap) {
    std::swap(pool, via);
    const double s = Drain(n, 1, kCommand, Proc, 0, std::chrono::seconds(60), overlap);
    std::swap(pool, via);
    return s;
  }

  MigratedDatabase db;
  std::shared_ptr<db::Pool> pool;
  double lastTripsPerTask = 0;  // database round trips per task of the last drain
  int postmaster = 0;           // the server's, whose processes' CPU the drains count (0: not on this machine)
  CpuSpent lastCpu;             // the CPU that the last drain spent
  std::int64_t node = 0;
  CancelSource ctx;
  // One loop watches the runs of every drain, as in the service.
  std::shared_ptr<taskrunner::RunLoop> runs = [] {
    auto loop = std::make_shared<taskrunner::RunLoop>();
    Must(loop->Start(), "start the run loop");
    return loop;
  }();
};

std::unique_ptr<taskrunner::TaskRunner> Scripted(const std::string&) { return std::make_unique<ScriptedRunner>(); }

const char* Verdict(bool met) { return met ? "met" : "NOT MET"; }

// Seconds per run of `threads` C spawn loops running the command side by
// side, runs in all: what the machine itself allows for that many commands
// at once, without a database or a worker.
double SideBySideLoops(const std::string& sh, int threads, const char* command, int runs) {
  std::vector<int> share(static_cast<std::size_t>(threads), runs / threads);
  for (int i = 0; i < runs % threads; ++i) ++share[static_cast<std::size_t>(i)];
  bool failed = false;
  std::mutex mu;
  auto start = Clock::now();
  {
    std::vector<std::jthread> loops;
    loops.reserve(share.size());
    for (int k : share) {
      loops.emplace_back([&, k] {
        if (spawn_loop_seconds_per_run(sh.c_str(), command, kInput, std::strlen(kInput), k) < 0) {
          std::lock_guard lock(mu);
          failed = true;
        }
      });
    }
  }
  if (failed) Die("a spawn loop failed");
  return Seconds(Clock::now() - start) / runs;
}

// The database's connection string with its TCP port on 127.0.0.1 replaced;
// empty when the server is not reached that way.
std::string ViaPort(const std::string& conn, int port) {
  static const std::regex kPort(R"(\bport=\d+)");
  if (conn.find("host=127.0.0.1") == std::string::npos || !std::regex_search(conn, kPort)) return "";
  return std::regex_replace(conn, kPort, "port=" + std::to_string(port));
}

int UpstreamPort(const std::string& conn) {
  static const std::regex kPort(R"(\bport=(\d+))");
  std::smatch m;
  return std::regex_search(conn, m, kPort) ? std::stoi(m[1]) : 0;
}

// Seconds per round trip of an empty statement on one connection: back to
// back, or each after an idle wait of `idle` (as the claim after a run
// waits). The difference is what waking an idle server process and an idle
// client thread costs on this machine, which every claim after a run pays
// and a C loop never does.
double RoundTrip(db::Pool& pool, std::chrono::duration<double> idle, int trips) {
  auto conn = Must(pool.Acquire(Scope::Never()), "acquire");
  Clock::duration total{};
  for (int i = 0; i < trips; ++i) {
    if (idle.count() > 0) std::this_thread::sleep_for(idle);
    const auto start = Clock::now();
    Must(conn.SimpleExec(Scope::Never(), "SELECT 1"), "SELECT 1");
    total += Clock::now() - start;
  }
  return Seconds(total) / trips;
}

int Run(int n) {
  const char* path = std::getenv("PATH");
  auto sh = Must(taskrunner::LookPath("sh", path != nullptr ? path : ""), "look up sh");
  Server server(Server::Options{.env = "DROVANE_BENCH_PG", .durable_tcp = true});
  Bench b(server);
  const std::string loadBefore = LoadAverage();
  const int sleepTasks = std::max(40, n / 5);

  b.Drain(std::min(n, 200), 1, kCommand, Scripted);  // warm-up: connections, prepared statements
  constexpr int kRounds = 3;
  constexpr std::chrono::seconds kLeaseDefault{60};
  double bare = 1e9, tx = 1e9, drain = 1e9, inLine = 1e9, drainRuns = 0, spawn2 = 1e9, sleep1 = 1e9, sleep4 = 1e9;
  // The same commands side by side in C spawn loops: the machine's own
  // ceiling for running them at once.
  double loopSleep1 = 1e9, loopSleep4 = 1e9, loop2 = 1e9;
  double tripsPerTask = 0;
  double drainTrips = 0;
  constexpr std::chrono::seconds kLeaseNeverDue{3600};
  constexpr std::chrono::seconds kLeaseShort{1};
  double leaseIdle = 1e9, leaseBusy = 1e9;
  int renewals = 0;
  // A server one network hop away: every chunk is held 250 us each way.
  constexpr std::chrono::microseconds kOneWay{250};
  const int remoteTasks = std::max(100, n / 4);
  std::optional<bench::LatencyRelay> relay;
  std::shared_ptr<db::Pool> remotePool;
  if (const int up = UpstreamPort(b.db.ConnString()); up > 0) {
    relay.emplace(up, kOneWay);
    if (auto via = ViaPort(b.db.ConnString(), relay->Port()); !via.empty()) {
      remotePool =
          Must(db::Pool::New(Scope::Never(), via, db::PoolOptions{.lockTimeout = kLockTimeout}), "relayed pool");
      b.DrainVia(remotePool, 50, true);  // warm-up
    }
  }
  double remoteInLine = 1e9, remoteOverlap = 1e9;
  // CPU and time of the two-at-a-time phases over every round: on a machine
  // whose CPUs they keep busy, their CPU per task bounds their ratio.
  {
    auto conn = Must(b.pool->Acquire(Scope::Never()), "acquire");
    b.postmaster = bench::Postmaster(conn);
  }
  CpuSpent cpuDrain2, cpuLoop2;
  double wallDrain2 = 0, wallLoop2 = 0;
  // Each drain's ratio to the C loop measured just before it, round by round.
  std::vector<double> pairOne, pairTwo, pairFour;
  for (int round = 0; round < kRounds; ++round) {
    double s = spawn_loop_seconds_per_run(sh.c_str(), kCommand, kInput, std::strlen(kInput), n);
    if (s < 0) Die("the spawn loop failed");
    bare = std::min(bare, s);
    double runs = 0;
    double d = b.Drain(n, 1, kCommand,
                       [&runs](const std::string& command) { return std::make_unique<TimedRunner>(&runs, command); });
    pairOne.push_back(s / d);
    if (d < drain) {
      drain = d;
      drainRuns = runs / n;
      drainTrips = b.lastTripsPerTask;
    }
    // The transactions one after the other, as their sum.
    tx = std::min(tx, b.Drain(n, 1, kCommand, Scripted, 0, kLeaseDefault, false));
    tripsPerTask = b.lastTripsPerTask;
    inLine = std::min(inLine, b.Drain(n, 1, kCommand, Proc, 0, kLeaseDefault, false));
    const CpuSpent before = CpuNow(b.postmaster);
    const double l2 = SideBySideLoops(sh, 2, kCommand, n);
    cpuLoop2 += CpuNow(b.postmaster) - before;
    wallLoop2 += l2;
    loop2 = std::min(loop2, l2);
    const double drain2 = b.Drain(n, 2, kCommand, Proc);
    cpuDrain2 += b.lastCpu;
    wallDrain2 += drain2;
    spawn2 = std::min(spawn2, drain2);
    pairTwo.push_back(l2 / drain2);
    sleep1 = std::min(sleep1, b.Drain(sleepTasks, 1, kSleepCommand, Proc));
    loopSleep1 = std::min(loopSleep1, SideBySideLoops(sh, 1, kSleepCommand, sleepTasks));
    const double l4 = SideBySideLoops(sh, 4, kSleepCommand, sleepTasks);
    loopSleep4 = std::min(loopSleep4, l4);
    const double d4 = b.Drain(sleepTasks, 4, kSleepCommand, Proc);
    sleep4 = std::min(sleep4, d4);
    pairFour.push_back(l4 / d4);
    if (remotePool) {
      remoteInLine = std::min(remoteInLine, b.DrainVia(remotePool, remoteTasks, false));
      remoteOverlap = std::min(remoteOverlap, b.DrainVia(remotePool, remoteTasks, true));
    }
    int r = 0;
    leaseIdle = std::min(leaseIdle, b.DrainLeased(n, 2, kLeaseNeverDue, &r));
    const double d2 = b.DrainLeased(n, 2, kLeaseShort, &r);
    if (d2 < leaseBusy) {
      leaseBusy = d2;
      renewals = r;
    }
  }

  const double tripWarm = RoundTrip(*b.pool, std::chrono::duration<double>(0), 500);
  const double tripIdle = RoundTrip(*b.pool, std::chrono::duration<double>(bare), 150);
  const double limit = 1.0 / (bare + tx);
  const double rate = 1.0 / drain;
  const double share = rate / limit;
  const double c4 = sleep1 / sleep4;
  const double c2 = drain / spawn2;
  std::printf("queue_bench: best of %d rounds; %d tasks of sh -c '%s'\n", kRounds, n, kCommand);
  std::printf("server: default durability, TCP; load average before %s, after %s; %u CPUs\n", loadBefore.c_str(),
              LoadAverage().c_str(), std::thread::hardware_concurrency());
  std::printf("  t_bare  C spawn loop          %8.3f ms/task  (%7.1f /s)\n", bare * 1e3, 1 / bare);
  std::printf("  t_tx    claim + outcome        %8.3f ms/task  (%7.1f /s)  %.2f round trips/task\n", tx * 1e3, 1 / tx,
              tripsPerTask);
  std::printf("  limit   1 / (t_bare + t_tx)                     (%7.1f /s)\n", limit);
  std::printf("  drain   one worker             %8.3f ms/task  (%7.1f /s)\n", drain * 1e3, rate);
  std::printf("            in runs              %8.3f ms/task  (t_bare %+.3f)\n", drainRuns * 1e3,
              (drainRuns - bare) * 1e3);
  std::printf("            the rest             %8.3f ms/task  (t_tx %+.3f)\n", (drain - drainRuns) * 1e3,
              (drain - drainRuns - tx) * 1e3);
  std::printf("            outcomes in line     %8.3f ms/task  (each written before the next claim)\n", inLine * 1e3);
  std::printf("  drain / limit                  %8.2f        target >= 0.90   %s\n", share, Verdict(share >= 0.9));
  // Against what the machine can do at best in this same run: the C loops.
  const double ofLoop = bare / drain;
  const double ofLoop2 = loop2 / spawn2;
  const double ofLoop4 = loopSleep4 / sleep4;
  std::printf("  one worker / C spawn loop      %8.2f        target >= 0.90   %s\n", ofLoop, Verdict(ofLoop >= 0.9));
  std::printf("  concurrency 2 / 2 C loops      %8.2f        target >= 0.90   %s\n", ofLoop2, Verdict(ofLoop2 >= 0.9));
  std::printf("  concurrency 4 / 4 C loops      %8.2f        target >= 0.90   %s  (sleep 20 ms)\n", ofLoop4,
              Verdict(ofLoop4 >= 0.9));
  // The same ratios round by round, each drain against the C loop run just
  // before it: how far the machine's own speed moved during the run.
  auto rounds = [](const std::vector<double>& v) {
    std::string text;
    for (double r : v) {
      char buf[16];
      std::snprintf(buf, sizeof buf, " %.2f", r);
      text += buf;
    }
    return text;
  };
  std::printf("    round by round, each against the C loop run just before it:\n");
  std::printf("      one worker%s;  concurrency 2%s;  concurrency 4%s\n", rounds(pairOne).c_str(),
              rounds(pairTwo).c_str(), rounds(pairFour).c_str());
  std::printf("  round trips per task, drain    %8.2f        target <= 1.05   %s\n", drainTrips,
              Verdict(drainTrips <= 1.05));
  std::printf("  concurrency 2, spawn-bound     %8.3f ms/task  %.2fx of one worker   target >= 1.50x   %s\n",
              spawn2 * 1e3, c2, Verdict(c2 >= 1.5));
  std::printf("  sleep 20 ms, concurrency 1     %8.3f ms/task  (%d tasks)\n", sleep1 * 1e3, sleepTasks);
  std::printf("  sleep 20 ms, concurrency 4     %8.3f ms/task  %.2fx of one worker   target >= 3.50x   %s\n",
              sleep4 * 1e3, c4, Verdict(c4 >= 3.5));
  std::printf("  reference: C spawn loops side by side, no database\n");
  std::printf("    2 loops, spawn-bound         %8.3f ms/run   %.2fx of one loop\n", loop2 * 1e3, bare / loop2);
  std::printf("    sleep 20 ms, 1 loop          %8.3f ms/run\n", loopSleep1 * 1e3);
  std::printf("    sleep 20 ms, 4 loops         %8.3f ms/run   %.2fx of one loop\n", loopSleep4 * 1e3,
              loopSleep1 / loopSleep4);
  {
    // Per task over every round; busy: the share of all CPUs' time that the
    // phase used while it ran.
    const double tasks = static_cast<double>(n) * kRounds;
    const double cpus = std::thread::hardware_concurrency();
    auto row = [&](const char* label, const CpuSpent& c, double wall) {
      std::printf("    %-26s %8.3f %8.3f %8.3f %8.3f %6.0f%%\n", label, c.commands / tasks * 1e3,
                  c.process / tasks * 1e3, c.server / tasks * 1e3, c.Total() / tasks * 1e3,
                  c.Total() / (wall * n * cpus) * 100);
    };
    std::printf("  CPU ms per task, spawn-bound, two at a time: commands  process   server    total   busy\n");
    row("concurrency 2", cpuDrain2, wallDrain2);
    row("2 C loops", cpuLoop2, wallLoop2);
    std::printf("    with every CPU busy, concurrency 2 reaches at most %.2f of 2 C loops (their CPU per task)\n",
                cpuLoop2.Total() / cpuDrain2.Total());
  }
  if (remotePool) {
    std::printf("  server one hop away (+%.1f ms per round trip), one worker, %d tasks:\n",
                2 * static_cast<double>(kOneWay.count()) / 1000, remoteTasks);
    std::printf("    outcomes in line             %8.3f ms/task\n", remoteInLine * 1e3);
    std::printf("    outcome with the next claim  %8.3f ms/task  %.0f%% less\n", remoteOverlap * 1e3,
                (1 - remoteOverlap / remoteInLine) * 100);
  }
  std::printf("  reference: one round trip of an empty statement to the server\n");
  std::printf("    back to back                 %8.3f ms\n", tripWarm * 1e3);
  std::printf("    after an idle wait of t_bare %8.3f ms   (an idle server process and thread woken)\n",
              tripIdle * 1e3);
  const double leaseCost = leaseBusy / leaseIdle - 1;
  std::printf("  leases, concurrency 2, spawn-bound:\n");
  const std::string idleLabel = "no renewal due (lease " + std::to_string(kLeaseNeverDue.count()) + " s)";
  char busyLabel[64];
  std::snprintf(busyLabel, sizeof busyLabel, "renewed every %.2f s (lease %lld s)",
                static_cast<double>(kLeaseShort.count()) / 3, static_cast<long long>(kLeaseShort.count()));
  std::printf("    %-34s %8.3f ms/task\n", idleLabel.c_str(), leaseIdle * 1e3);
  std::printf("    %-34s %8.3f ms/task  %+.1f%%, ~%d renewals in the drain   target within 3%%   %s\n", busyLabel,
              leaseBusy * 1e3, leaseCost * 100, renewals, Verdict(leaseCost <= 0.03));
  return share >= 0.9 && c2 >= 1.5 && c4 >= 3.5 && leaseCost <= 0.03 ? 0 : 1;
}

}  // namespace
}  // namespace drovane::queue

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  if (n <= 0) {
    std::fprintf(stderr, "usage: queue_bench [tasks]\n");
    return 2;
  }
  drovane::log::UseServiceLog(drovane::log::kWarn);  // the service's default threshold
  try {
    return drovane::queue::Run(n);
  } catch (const drovane::bench::Failure&) {
    return 1;
  }
}
