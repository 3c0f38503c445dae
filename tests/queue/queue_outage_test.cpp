// A database server that goes away and comes back while a worker is idle,
// while it claims and while it settles.
#include <mutex>
#include <vector>

#include "queue/queue_test_util.hpp"

namespace drovane::queue {
namespace {

using namespace testing_util;

TEST(QueueOutage, TheWorkerWaitsOutTheServerAndLosesNothing) {
  test::PrivateCluster cluster;
  test::TempDatabase db(true, cluster.ConnString());
  test::LogRecorder logs;
  const std::string node = db.Value(
      "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('worker-host', '127.0.0.1', true) "
      "RETURNING node_id");
  auto pool = MustPool(db.ConnString());
  auto bell = std::make_shared<Doorbell>();
  CancelSource ctx;

  auto script = std::make_shared<Script>([&](const Task& t, const Scope&) -> Result<TaskResult> {
    if (t.InData.find("stop") != std::string::npos) cluster.Stop();  // gone while the command runs
    return RunResult(TaskStatus::TaskStatusCompleted, "null");
  });
  SleepLog sleeps;
  std::atomic<std::size_t> restart_at{0};
  std::mutex restarting;
  sleeps.on_sleep = [&](std::size_t n) {
    // A second waiting thread waits here for the restart instead of spinning.
    std::lock_guard lock(restarting);
    if (n == restart_at.load()) cluster.Restart();
  };
  Options opts;
  opts.taskRunner = std::make_unique<ScriptedRunner>(script);
  opts.clock = WorkerClock(sleeps.Hook());
  Wiring wiring;
  auto q = New(pool, std::stoll(node), bell, Cfg("work"), ctx.scope(), wiring.Wire(std::move(opts)));
  ASSERT_TRUE(q) << q.error().What();
  WorkerThread w(std::move(*q), ctx);
  ASSERT_TRUE(WaitIdle(*bell));

  auto insert = [&](const std::string& in) {
    db.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('work', '" + in + "')");
  };

  // Idle: the pooled connection dies with the server; the next pass opens a new one.
  cluster.Stop();
  cluster.Restart();
  insert(R"({"phase": "idle"})");
  bell->Ring(Doorbell::kNotification);
  ASSERT_TRUE(WaitIdle(*bell));
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task"), "1");
  EXPECT_TRUE(sleeps.Delays().empty());

  // Claiming: the server is down when the message comes.
  insert(R"({"phase": "claim"})");
  restart_at = 3;
  cluster.Stop();
  bell->Ring(Doorbell::kNotification);
  ASSERT_TRUE(WaitIdle(*bell));
  EXPECT_EQ(sleeps.Delays(), Ms({100, 200, 400}));
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task"), "2");

  // Settling: the server goes away while the command runs. The outcome and
  // the next claim, which goes on meanwhile, each wait it out with pauses of
  // their own that start again at 100 ms.
  insert(R"({"phase": "stop"})");
  restart_at = 6;
  bell->Ring(Doorbell::kNotification);
  ASSERT_TRUE(WaitIdle(*bell));
  auto delays = sleeps.Delays();
  ASSERT_GE(delays.size(), 6u);
  EXPECT_LE(delays.size(), 7u);
  EXPECT_EQ(std::vector(delays.begin(), delays.begin() + 3), Ms({100, 200, 400}));
  EXPECT_EQ(delays[3], std::chrono::milliseconds(100));
  for (std::size_t i = 3; i < delays.size(); ++i) EXPECT_LE(delays[i], std::chrono::milliseconds(400)) << i;
  EXPECT_EQ(logs.Count("Failed to acquire connection"), delays.size());

  EXPECT_EQ(db.Value("SELECT count(*) || '|' || sum(attempts) FROM drovane.completed_task"), "3|3");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(script->Ran().size(), 3u);
  EXPECT_EQ(logs.Count("Failed to process task"), 0u);
  w.Stop();
}

}  // namespace
}  // namespace drovane::queue
