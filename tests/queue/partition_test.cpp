// A silent network partition between the service and the database: packets
// are dropped, nothing closes the connections. The listener and the worker
// notice it, wait it out and carry on; tasks queued meanwhile and later run.
//
// The test runs in a network namespace of its own (it needs root): the relay
// listens on that namespace's loopback and reaches the server through its
// unix socket, and routing rules drop the relay's packets for the partition.
#include <fcntl.h>
#include <sched.h>

#include "core/fd.hpp"
#include "listener/listener.hpp"
#include "queue/queue_test_util.hpp"
#include "support/eventually.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::queue {
namespace {

using namespace testing_util;

class SlowPartition : public QueueFixture {};

TEST_F(SlowPartition, TheListenerAndTheWorkerRecoverAndLaterTasksRun) {
  // Only this thread, and the threads and processes it starts from now on,
  // live in the new namespace; it goes back to its own at the end, so that
  // tests run after this one in the same process reach the server.
  UniqueFd home(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
  if (!home || ::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "needs a network namespace of its own (root)";
  struct Home {
    int fd;
    ~Home() { EXPECT_EQ(::setns(fd, CLONE_NEWNET), 0) << "back to the test's own network namespace"; }
  } back{home.get()};
  // The rules below must come before the look-up of local addresses.
  test::Shell("ip link set lo up && ip rule add pref 100 lookup local && ip rule del pref 0");

  test::TcpProxy relay(ConnParam(db.ConnString(), "host") + "/.s.PGSQL." + ConnParam(db.ConnString(), "port"));
  const std::string port = std::to_string(relay.Port());
  auto partition = [&](bool on) {
    test::Shell(on ? "ip rule add pref 10 ipproto tcp dport " + port +
                         " blackhole && ip rule add pref 11 ipproto tcp sport " + port + " blackhole"
                   : "ip rule del pref 10 && ip rule del pref 11");
  };
  // The connection string's own settings take the place of the defaults, so
  // that the dead peer is noticed within seconds.
  const std::string conn = TcpConn(relay.Port()) +
                           " keepalives_idle=1 keepalives_interval=1 keepalives_count=2 tcp_user_timeout=3000"
                           " connect_timeout=2";

  listener::Listener l = listener::ListenQueues({"work"}, conn, ctxSrc.scope());
  ASSERT_TRUE(l.Start());
  bell = l.Bells().at("work").front();
  auto script = std::make_shared<Script>([&](const Task& t, const Scope&) -> Result<TaskResult> {
    if (t.InData.find("cut") != std::string::npos) partition(true);  // gone while the command runs
    return RunResult(TaskStatus::TaskStatusCompleted, R"({"data": )" + t.InData + "}");
  });
  WorkerThread w(Make(
                     script, "work", [](std::chrono::nanoseconds d) { SleepFor(d); }, MustPool(conn)),
                 ctxSrc);

  auto produce = [&](const std::string& name) {
    db.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('work', '{\"name\": \"" + name + "\"}')");
    db.Exec("SELECT pg_notify('work', '')");
  };
  auto completed = [&](int n) {
    return test::Eventually([&] { return Count("completed_task") == std::to_string(n); }, 60s, 100ms);
  };

  produce("before");
  ASSERT_TRUE(completed(1));

  // The listener waits on a connection whose peer has gone silent.
  partition(true);
  produce("during");
  ASSERT_TRUE(logs.WaitFor("Listener: failed to receive notification", 1, 60s));
  ASSERT_TRUE(logs.WaitFor("Listener: failed to acquire connection", 1, 60s));
  EXPECT_EQ(Count("completed_task"), "1");
  partition(false);
  ASSERT_TRUE(completed(2)) << "the task notified during the partition did not run";

  // The worker's connection goes silent while the command runs: the outcome
  // waits until the database can be reached again.
  produce("cut");
  ASSERT_TRUE(test::Eventually([&] { return logs.Count("Failed to acquire connection") > 0; }, 60s, 100ms));
  EXPECT_EQ(Count("completed_task"), "2");
  partition(false);
  ASSERT_TRUE(completed(3));

  produce("after");
  ASSERT_TRUE(completed(4));
  EXPECT_EQ(Count("failed_task"), "0");
  EXPECT_EQ(Count("task"), "0");
  EXPECT_EQ(db.Value("SELECT string_agg(out_data->'data'->>'name', ',' ORDER BY task_id) FROM drovane.completed_task"),
            "before,during,cut,after");
  w.Stop();
  l.Join();
}

}  // namespace
}  // namespace drovane::queue
