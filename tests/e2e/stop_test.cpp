// The stop signal ends the built service soon, whatever its database is
// doing at that moment: refusing connections (at the first failure, or with
// the worker deep in its pauses), or saying nothing at all, with a
// connection's start-up or a statement waiting for an answer that never
// comes. The database sits behind a relay that the test breaks.
#include <signal.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/conn_string.hpp"
#include "support/eventually.hpp"
#include "support/service.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

// How soon after the signal the process must have ended. Every wait of the
// service ends within a second of its part's stop, and the parts stop one
// after the other (the workers, then the node, whose sign-off an unanswering
// database cuts off after a second): about two seconds at most. The waits
// this guards against last until the database is back, or until the
// 30-second stop limit forces the exit.
constexpr auto kStopBound = 4s;

class Stop : public ServiceTest {
 protected:
  // Starts the service with the database behind proxy, one queue "q" running
  // command, and log records down to DEBUG.
  ServiceProcess& Start(TcpProxy& proxy, const std::string& command) {
    dir.Write("config.yaml", "pg_conn_str: \"host=127.0.0.1 port=" + std::to_string(proxy.Port()) +
                                 " user=" + ConnParam(db.ConnString(), "user") + " dbname=" + db.Name() +
                                 "\"\nlog_level: debug\nqueues:\n  - name: q\n    command: " + Cmd(command) + "\n");
    service_.emplace(dir.Path());
    EXPECT_TRUE(service_->WaitForLine("Drovane started, waiting for tasks")) << service_->Out() << service_->Err();
    return *service_;
  }

  // Tasks enough to keep the worker claiming and settling for the whole test.
  void Backlog() {
    db.Exec(
        "INSERT INTO drovane.task (queue, in_data) SELECT 'q', '{}' FROM generate_series(1, 2000); "
        "SELECT pg_notify('q', '')");
  }

  // Sends SIGTERM; the process must end with status 0 within kStopBound,
  // counted from the signal.
  void StopsSoon(ServiceProcess& p) {
    const auto signalled = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    auto status = p.Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopBound));
    const auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status.has_value()) << "no end within " << kStopBound.count() << " s of the signal\n"
                                    << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
    EXPECT_LT(took, kStopBound);
    EXPECT_EQ(p.LinesWith("Shutdown complete").size(), 1u) << p.Out();
  }

  std::optional<ServiceProcess> service_;
};

// Whether the service has logged msg at least count times.
bool Logged(ServiceProcess& p, const std::string& msg, std::size_t count) { return p.WaitForLine(msg, count, 60s); }

TEST_F(Stop, EndsSoonInEveryStateOfTheDatabase) {
  const int serverPort = std::stoi(ConnParam(db.ConnString(), "port"));
  struct Case {
    const char* label;
    // Breaks the relay, once the worker is busy.
    std::function<void(TcpProxy&)> breakIt;
    // Holds once the service is in the state to be stopped in.
    std::function<bool(ServiceProcess&, TcpProxy&)> ready;
  };
  auto refuse = [](TcpProxy& proxy) {
    // Every connection cut and new ones refused, as when the server stops.
    proxy.Refuse(true);
    proxy.CutAll();
  };
  const Case cases[] = {
      {"refused, at the first failed connection", refuse,
       [](ServiceProcess& p, TcpProxy&) { return Logged(p, "Failed to acquire connection", 1); }},
      // By the sixth failure in a row the worker pauses 3.2 s before it tries again.
      {"refused, in a long pause between attempts", refuse,
       [](ServiceProcess& p, TcpProxy&) { return Logged(p, "Failed to acquire connection", 6); }},
      {"silent, while a connection's start-up waits for the server",
       [](TcpProxy& proxy) {
         // The open connections go, so that the next step needs a new one.
         proxy.Silence(true);
         proxy.CutAll();
       },
       [](ServiceProcess&, TcpProxy& proxy) { return test::Eventually([&] { return proxy.Unanswered() > 0; }, 60s); }},
      {"silent, while a statement waits for its answer", [](TcpProxy& proxy) { proxy.Silence(true); },
       [](ServiceProcess&, TcpProxy& proxy) { return test::Eventually([&] { return proxy.Stalled() > 0; }, 60s); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    db.Exec("DELETE FROM drovane.task");
    TcpProxy proxy(serverPort);
    ServiceProcess& p = Start(proxy, "echo null");
    Backlog();
    ASSERT_TRUE(Logged(p, "Task available, processing", 3)) << p.Out() << p.Err();
    c.breakIt(proxy);
    ASSERT_TRUE(c.ready(p, proxy)) << p.Out() << p.Err();
    StopsSoon(p);
    service_.reset();
  }
}

// A worker's first clean-up of ended back-off windows comes with the first
// task that it settles ten seconds or more after its start. Here the server
// has gone away by then: the clean-up fails and pauses like every other
// database step, and the stop ends it.
TEST_F(Stop, SlowEndsTheCleanUpOfBackOffWindowsInAnOutage) {
  TcpProxy proxy(std::stoi(ConnParam(db.ConnString(), "port")));
  // The task runs until the test lets it end.
  ServiceProcess& p = Start(proxy, "while [ ! -e " + (dir / "go") + " ]; do sleep 0.05; done");
  Enqueue("q", "{}");
  ASSERT_TRUE(Logged(p, "Task available, processing", 1)) << p.Out() << p.Err();
  // The worker was made before the service said it had started.
  std::this_thread::sleep_for(10500ms);
  proxy.Refuse(true);
  proxy.CutAll();
  const std::size_t before = p.LinesWith("Failed to acquire connection").size();
  dir.Write("go", "");
  ASSERT_TRUE(Logged(p, "Failed to acquire connection", before + 3)) << p.Out() << p.Err();
  StopsSoon(p);
}

}  // namespace
}  // namespace drovane::test
