// Many services on one database: through a transaction pooler (a real
// PgBouncer in transaction mode), and across a failover to a streaming
// standby.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/db.hpp"
#include "db/migrate.hpp"
#include "support/conn_string.hpp"
#include "support/eventually.hpp"
#include "support/pg.hpp"
#include "support/pgbouncer.hpp"
#include "support/service.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

// A command that notes every run of a task (one line with its input, added
// with a single write) in the file runs and echoes the input as its output.
std::string NotingCommand(const std::string& runs, const std::string& pause = "") {
  std::string cmd = "x=$(cat); printf '%s\\n' \"$x\" >> " + runs + "; ";
  if (!pause.empty()) cmd += "sleep " + pause + "; ";
  return Cmd(cmd + "printf '%s' \"$x\"");
}

// How often each line occurs in the file.
std::map<std::string, int> LineCounts(const std::string& text) {
  std::map<std::string, int> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) ++out[line];
  return out;
}

class Fleet : public ServiceTest {};

// A service whose pool goes through PgBouncer in transaction mode and whose
// listener connects to the server directly runs its queues, follow-ups and
// notifications included.
TEST_F(Fleet, AServiceThroughPgBouncerInTransactionModeRunsItsQueues) {
  PgBouncer bouncer(AdminConnString(), PgBouncerOptions{.poolSize = 2});
  dir.Write("follow.sh",
            "x=$(cat)\nprintf '{\"data\": %s, \"new_tasks\": [{\"queue\": \"b\", \"data\": %s}]}' \"$x\" \"$x\"\n");
  dir.Write("config.yaml", "pg_conn_str: \"" + bouncer.ConnString(db.Name()) +
                               "\"\ntransaction_pooling: true\nlisten_conn_str: \"" + db.ConnString() +
                               "\"\nlog_level: info\nqueues:\n"
                               "  - name: a\n    command: sh ./follow.sh\n    concurrency: 2\n"
                               "  - name: b\n    command: " +
                               NotingCommand("runs-b") + "\n");
  for (int i = 0; i < 10; ++i) Enqueue("a", "{\"n\": " + std::to_string(i) + "}", false);
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  Eventually("SELECT count(*) FROM drovane.completed_task", "20");
  // A task enqueued now is announced by its notification alone.
  Enqueue("a", R"({"n": 10})");
  Eventually("SELECT count(*) FROM drovane.completed_task", "22");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
  EXPECT_EQ(db.Value("SELECT bool_and(attempts = 1) FROM drovane.completed_task"), "t");
  EXPECT_EQ(LineCounts(dir.Read("runs-b")).size(), 11u);
  EXPECT_TRUE(p.LinesWith("Failed to take task").empty()) << p.Out();
  Stop(p);
}

// Makes the pooler open two server connections: two clients in a
// transaction at once.
void OpenTwoServerConnections(const std::string& conn) {
  auto pool = db::Pool::New(Scope::Never(), conn, db::PoolOptions{.transactionPooling = true});
  ASSERT_TRUE(pool) << pool.error().What();
  auto c1 = (*pool)->Acquire(Scope::Never());
  auto c2 = (*pool)->Acquire(Scope::Never());
  ASSERT_TRUE(c1 && c2);
  auto t1 = c1->Begin(Scope::Never());
  auto t2 = c2->Begin(Scope::Never());
  ASSERT_TRUE(t1 && t2);
  ASSERT_TRUE(t1->Exec(Scope::Never(), "SELECT 1") && t2->Exec(Scope::Never(), "SELECT 1"));
  ASSERT_TRUE(t1->Commit(Scope::Never()) && t2->Commit(Scope::Never()));
}

// Without transaction_pooling, a pool through a transaction pooler would
// fail on its named statements or claim nothing for want of notifications:
// the start is refused, naming the setting, before anything is written. A
// pooler in session mode keeps each client's session and is fine.
TEST_F(Fleet, WithoutTransactionPoolingATransactionPoolerRefusesTheStart) {
  struct Case {
    const char* label;
    PgBouncerOptions options;
    bool twoServerConnections;
    bool starts;
  };
  const Case cases[] = {
      {"a pooler that hands out the server connection freed last", {.poolSize = 2}, false, false},
      {"the same, with two server connections open", {.poolSize = 2}, true, false},
      {"a pooler that rotates its server connections",
       {.poolSize = 2, .extra = "server_round_robin = 1\n"},
       true,
       false},
      {"a pooler in session mode", {.poolMode = "session", .poolSize = 20}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    PgBouncer bouncer(AdminConnString(), c.options);
    if (c.twoServerConnections) OpenTwoServerConnections(bouncer.ConnString(db.Name()));
    dir.Write("config.yaml", "pg_conn_str: \"" + bouncer.ConnString(db.Name()) +
                                 "\"\nlog_level: info\nqueues:\n  - name: a\n    command: cat\n");
    ServiceProcess p(dir.Path());
    if (c.starts) {
      ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
      Stop(p);
      continue;
    }
    EXPECT_EQ(p.Wait(), 1) << p.Out() << p.Err();
    const auto lines = p.LinesWith("Failed to create Drovane");
    ASSERT_EQ(lines.size(), 1u) << p.Out() << p.Err();
    EXPECT_NE(lines[0].find("pg_conn_str leads to a transaction pooler"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("set transaction_pooling: true"), std::string::npos) << lines[0];
    EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.node"), "0");
  }
}

// Slow: twelve services, three queues each with two workers, all through
// one PgBouncer in transaction mode with four server connections, drain a
// backlog of 3,000 tasks: each task runs once, and the server never has
// more connections for the database than the pooler's four and one
// listener per service.
TEST(SlowFleet, TwelveServicesThroughPgBouncerRunEachTaskOnce) {
  constexpr int kNodes = 12;
  constexpr int kQueues = 3;
  constexpr int kPerQueue = 1000;
  constexpr int kPoolSize = 4;
  PrivateCluster cluster;
  TempDatabase db(true, cluster.ConnString());
  PgBouncer bouncer(cluster.ConnString(), PgBouncerOptions{.poolSize = kPoolSize});
  TempDir dir;
  std::string queues;
  for (int q = 0; q < kQueues; ++q) {
    queues +=
        "  - name: q" + std::to_string(q) + "\n    command: " + NotingCommand(dir / "runs") + "\n    concurrency: 2\n";
  }
  dir.Write("config.yaml", "pg_conn_str: \"" + bouncer.ConnString(db.Name()) +
                               " pool_max_conn_idle_time=5s\"\ntransaction_pooling: true\nlisten_conn_str: \"" +
                               db.ConnString() + "\"\nlog_level: warn\nqueues:\n" + queues);
  for (int q = 0; q < kQueues; ++q) {
    db.Exec("INSERT INTO drovane.task (queue, in_data) SELECT 'q" + std::to_string(q) + "', jsonb_build_object('q', " +
            std::to_string(q) + ", 'n', g) FROM generate_series(1, " + std::to_string(kPerQueue) + ") g");
  }

  // The server's connections to the database and the tasks completed,
  // watched on the one connection of the test's own (not counted) for as
  // long as the services run.
  std::atomic<bool> watching{true};
  std::atomic<int> most{0};
  std::atomic<int> samples{0};
  std::atomic<std::int64_t> completed{0};
  std::thread watch([&] {
    auto pool = MustPool(db.ConnString() + " pool_max_conns=1");
    auto conn = pool->Acquire(Scope::Never());
    if (!conn) return;
    while (watching) {
      auto rows = conn->Query(Scope::Never(),
                              "SELECT count(*), (SELECT count(*) FROM drovane.completed_task) FROM pg_stat_activity "
                              "WHERE datname = current_database() AND backend_type = 'client backend' AND "
                              "pid <> pg_backend_pid()");
      std::int64_t n = 0;
      std::int64_t done = 0;
      if (rows && rows->Next() && rows->Scan(&n, &done)) {
        most = std::max(most.load(), static_cast<int>(n));
        completed = done;
        ++samples;
      }
      std::this_thread::sleep_for(20ms);  // the sampling period
    }
  });

  std::vector<std::unique_ptr<ServiceProcess>> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(std::make_unique<ServiceProcess>(dir.Path(), "node" + std::to_string(i)));
  }
  const int total = kQueues * kPerQueue;
  const bool drained = Eventually([&] { return completed == total; }, 600s, 100ms);
  watching = false;
  watch.join();

  const auto runs = LineCounts(ReadFile(dir.Path() / "runs"));
  int twice = 0;
  for (const auto& [line, n] : runs) twice += n > 1 ? 1 : 0;
  std::printf(
      "fleet: %d services x %d queues x 2 workers through a pooler of %d: %zu tasks run (want %d), "
      "%d run more than once; at most %d server connections (pooler %d + %d listeners) in %d samples\n",
      kNodes, kQueues, kPoolSize, runs.size(), total, twice, most.load(), kPoolSize, kNodes, samples.load());
  EXPECT_TRUE(drained);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task WHERE attempts = 1 AND out_data = in_data"),
            std::to_string(total));
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(total));
  EXPECT_EQ(twice, 0);
  EXPECT_GT(samples.load(), 0);
  EXPECT_LE(most.load(), kPoolSize + kNodes);
  for (auto& n : nodes) {
    n->Signal(SIGTERM);
    EXPECT_EQ(n->Wait(40s), std::optional<int>(0)) << n->Err();
    EXPECT_TRUE(n->LinesWith("Failed to take task").empty()) << n->Out();
  }
}

// Slow: a primary with a synchronous streaming standby; two services on a
// connection string that names both, one with target_session_attrs =
// read-write and one without. The primary stops mid-drain; the one without
// meets the standby while it is still read-only, says why once and keeps
// trying on fresh connections; then the standby is promoted. Every task is completed once, and only runs that
// were in flight at the failover run twice.
TEST(SlowFailover, StandbyPromotedMidDrainCompletesEveryTask) {
  constexpr int kTasks = 400;
  constexpr int kWorkers = 3;  // per service
  PrivateCluster primary;
  const std::string user = ConnParam(primary.ConnString(), "user");
  const std::string dbname = "failover";
  ExecOn(primary.ConnString(), "CREATE DATABASE " + dbname);
  EnsureRole(primary.ConnString());
  const std::string onPrimary = WithDatabase(primary.ConnString(), dbname);
  ExecOn(onPrimary, db::SchemaText(std::string("'") + kRolePassword + "'"));
  // Durable and synchronous: a commit that was answered is on the standby.
  ExecOn(onPrimary, "ALTER SYSTEM SET fsync = on");
  ExecOn(onPrimary, "ALTER SYSTEM SET synchronous_commit = on");
  ExecOn(onPrimary, "SELECT pg_reload_conf()");
  PrivateCluster standby(StandbyOf{primary});
  const std::string onStandby = WithDatabase(standby.ConnString(), dbname);
  // Set after the base backup, which copies the settings file: the promoted
  // standby has no standby of its own to wait for.
  ExecOn(onPrimary, "ALTER SYSTEM SET synchronous_standby_names = '*'");
  ExecOn(onPrimary, "SELECT pg_reload_conf()");
  ASSERT_TRUE(Eventually(
      [&] { return ValueOn(onPrimary, "SELECT count(*) FROM pg_stat_replication WHERE sync_state = 'sync'") == "1"; },
      60s));

  ExecOn(onPrimary,
         "INSERT INTO drovane.task (queue, in_data) SELECT 'f', jsonb_build_object('n', g) FROM "
         "generate_series(1, " +
             std::to_string(kTasks) + ") g");
  TempDir runsDir;
  const std::string both = "host=127.0.0.1,127.0.0.1 port=" + primary.Port() + "," + standby.Port() +
                           " dbname=" + dbname + " user=" + user + " connect_timeout=2";
  auto service = [&](TempDir& dir, const std::string& conn) {
    dir.Write("config.yaml", "pg_conn_str: \"" + conn + "\"\nlog_level: info\nqueues:\n  - name: f\n    command: " +
                                 NotingCommand(runsDir / "runs", "0.02") +
                                 "\n    concurrency: " + std::to_string(kWorkers) + "\n");
    return std::make_unique<ServiceProcess>(dir.Path());
  };
  TempDir dirA;
  TempDir dirB;
  auto a = service(dirA, both + " target_session_attrs=read-write");
  auto b = service(dirB, both);
  ASSERT_TRUE(a->WaitForLine("Drovane started, waiting for tasks")) << a->Out() << a->Err();
  ASSERT_TRUE(b->WaitForLine("Drovane started, waiting for tasks")) << b->Out() << b->Err();

  ASSERT_TRUE(Eventually(
      [&] { return std::stoi(ValueOn(onPrimary, "SELECT count(*) FROM drovane.completed_task")) >= 60; }, 120s));
  primary.Stop();
  // The service without target_session_attrs reaches the standby, whose
  // refusal it logs once; it tries again and again while the standby is
  // read-only.
  ASSERT_TRUE(b->WaitForLine("Database server is read-only, replacing the connection", 1, 60s)) << b->Out();
  const auto sessions = [&] {
    std::string v =
        ValueOn(onStandby, "SELECT sessions FROM pg_stat_database WHERE datname = current_database()", false);
    return v.empty() ? 0 : std::stoi(v);
  };
  const int before = sessions();
  ASSERT_TRUE(Eventually([&] { return sessions() >= before + 5; }, 60s));
  standby.Promote();

  const bool drained = Eventually(
      [&] {
        return ValueOn(onStandby, "SELECT count(*) FROM drovane.completed_task", false) == std::to_string(kTasks);
      },
      240s, 250ms);
  EXPECT_TRUE(drained);
  EXPECT_TRUE(Eventually([&] { return ValueOn(onStandby, "SELECT count(*) FROM drovane.task", false) == "0"; }, 60s));
  const auto runs = LineCounts(ReadFile(runsDir.Path() / "runs"));
  int twice = 0;
  for (const auto& [line, n] : runs) twice += n > 1 ? 1 : 0;
  const std::size_t readOnlyLines = b->LinesWith("Database server is read-only, replacing the connection").size();
  const std::size_t failedTakes = b->LinesWith("Failed to take task").size();
  std::printf(
      "failover: %d tasks, %zu run, %d run more than once (at most %d in flight); service without "
      "target_session_attrs: %zu read-only line(s), %zu failed claims, %d sessions on the read-only standby\n",
      kTasks, runs.size(), twice, 2 * 2 * kWorkers, readOnlyLines, failedTakes, sessions() - before);
  EXPECT_EQ(runs.size(), static_cast<std::size_t>(kTasks));
  // A worker has at most two runs in flight: one running, one whose outcome
  // waits to be written.
  EXPECT_LE(twice, 2 * 2 * kWorkers);
  EXPECT_EQ(ValueOn(onStandby, "SELECT count(*) FROM drovane.completed_task WHERE out_data = in_data"),
            std::to_string(kTasks));
  EXPECT_EQ(ValueOn(onStandby, "SELECT count(*) FROM drovane.failed_task"), "0");
  // Once per connection source (the pool and the listener's connection),
  // not once per attempt.
  EXPECT_GE(readOnlyLines, 1u);
  EXPECT_LE(readOnlyLines, 2u);
  EXPECT_EQ(b->LinesWith("Database server accepts writes again").size() >= 1, true) << b->Out();

  for (auto* s : {a.get(), b.get()}) {
    s->Signal(SIGTERM);
    EXPECT_EQ(s->Wait(40s), std::optional<int>(0)) << s->Err();
  }
}

}  // namespace
}  // namespace drovane::test
