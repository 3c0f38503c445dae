// Every long-lived part has one shape (core/lifecycle.hpp): whatever state
// it is in — never started, started, started with the database gone silent,
// or after a Start that failed — Stop returns, a second Stop too, and the
// destructor after them.
#include "core/lifecycle.hpp"

#include <sys/resource.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin.hpp"
#include "app/drovane.hpp"
#include "listener/listener.hpp"
#include "metrics/metrics.hpp"
#include "node/node.hpp"
#include "queue/cancel.hpp"
#include "schedule/schedule.hpp"
#include "support/conn_string.hpp"
#include "support/log_recorder.hpp"
#include "support/pg.hpp"
#include "support/tcp_proxy.hpp"
#include "systemd/notify.hpp"
#include "taskrunner/runloop.hpp"

namespace drovane {
namespace {

using namespace std::chrono_literals;

// What a part is made over.
struct Env {
  std::string conn;
  std::shared_ptr<db::Pool> pool;
};

struct Part {
  const char* name;
  std::function<std::unique_ptr<Service>(const Env&)> make;
};

node::Options Identity() {
  node::Options o;
  o.identity = [] { return Result<node::Identity>(node::Identity{"lifecycle-host", "127.0.0.1"}); };
  o.period = 50ms;  // the heartbeat uses the connection the test freezes
  return o;
}

std::vector<Part> Parts() {
  return {
      {"node",
       [](const Env& e) -> std::unique_ptr<Service> {
         auto n = node::New(e.pool, Scope::Never(), Identity());
         EXPECT_TRUE(n) << n.error().What();
         return n ? std::move(*n) : nullptr;
       }},
      {"listener",
       [](const Env& e) -> std::unique_ptr<Service> {
         return std::make_unique<listener::Listener>(listener::ListenQueues({"q"}, e.conn, Scope::Never()));
       }},
      {"cancel watcher",
       [](const Env& e) -> std::unique_ptr<Service> {
         return std::make_unique<queue::CancelWatcher>(e.pool, 1,
                                                       std::make_shared<listener::Mailbox>(listener::kMailboxCapacity),
                                                       std::make_shared<db::HeldClaims>(), Scope::Never());
       }},
      {"retention",
       [](const Env& e) -> std::unique_ptr<Service> {
         return std::make_unique<admin::RetentionLoop>(e.pool, std::chrono::hours(24), 1ms, Scope::Never());
       }},
      {"schedules",
       [](const Env& e) -> std::unique_ptr<Service> {
         return std::make_unique<schedule::Loop>(
             e.pool, std::vector<config::ScheduleConfig>{{"every-second", "q", "* * * * * *", "", "{}"}},
             Scope::Never());
       }},
      {"metrics endpoint",
       [](const Env&) -> std::unique_ptr<Service> {
         auto s = metrics::Server::Bind({"127.0.0.1", 0}, std::make_shared<metrics::Registry>());
         EXPECT_TRUE(s) << s.error().What();
         return s ? std::move(*s) : nullptr;
       }},
      {"watchdog", [](const Env&) -> std::unique_ptr<Service> { return std::make_unique<systemd::Watchdog>(); }},
      {"run loop", [](const Env&) -> std::unique_ptr<Service> { return std::make_unique<taskrunner::RunLoop>(); }},
      {"service",
       [](const Env& e) -> std::unique_ptr<Service> {
         config::Config cfg;
         cfg.PGConnStr = e.conn;
         cfg.Queues = {config::QueueConfig{"q", "true", {}, ""}};
         cfg.Schedules = {{"every-second", "q", "* * * * * *", "", "{}"}};
         app::Options o;
         o.node = Identity();
         auto d = app::NewDrovane(cfg, e.pool, Scope::Never(), std::move(o));
         EXPECT_TRUE(d) << d.error().What();
         return d ? std::move(*d) : nullptr;
       }},
  };
}

// Stops the part, failing the test instead of hanging when Stop does not
// return. The bound only catches a stop that would wait forever.
::testing::AssertionResult StopReturns(Service& part) {
  auto f = std::async(std::launch::async, [&] { part.Stop(StopSoon()); });
  if (f.wait_for(30s) != std::future_status::ready) {
    // The test cannot go on with the part's threads still running.
    ADD_FAILURE() << "Stop did not return";
    std::abort();
  }
  return ::testing::AssertionSuccess();
}

std::string ThroughProxy(const test::TempDatabase& db, int port) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + test::ConnParam(db.ConnString(), "user") +
         " dbname=" + db.Name();
}

enum class State { kNeverStarted, kStarted, kStartedDatabaseDown, kStartedDatabaseSilent };

TEST(Lifecycle, EveryPartStopsInEveryState) {
  test::TempDatabase db;
  test::LogRecorder logs;
  const int serverPort = std::stoi(test::ConnParam(db.ConnString(), "port"));
  const struct {
    State state;
    const char* label;
  } states[] = {
      {State::kNeverStarted, "never started"},
      {State::kStarted, "started"},
      {State::kStartedDatabaseDown, "started, then the database went down"},
      {State::kStartedDatabaseSilent, "started, then the database went silent"},
  };
  std::size_t signOffs = 0;
  for (const auto& part : Parts()) {
    for (const auto& s : states) {
      SCOPED_TRACE(std::string(part.name) + ", " + s.label);
      const bool hasNode = std::string(part.name) == "node" || std::string(part.name) == "service";
      if (hasNode && s.state != State::kNeverStarted) ++signOffs;
      // A relay of its own for each case, so that a frozen connection stays
      // with the case that froze it.
      // One connection in the pool: once it is frozen, nothing of the part's
      // reaches the server.
      test::TcpProxy proxy(serverPort);
      Env env{ThroughProxy(db, proxy.Port()), test::MustPool(ThroughProxy(db, proxy.Port()) + " pool_max_conns=1")};
      auto p = part.make(env);
      ASSERT_TRUE(p);
      if (s.state != State::kNeverStarted) {
        auto st = p->Start();
        ASSERT_TRUE(st) << st.error().What();
        ASSERT_TRUE(p->Start());  // a later call does nothing
      }
      if (s.state == State::kStartedDatabaseDown) {
        // Every connection is cut and new ones are refused, as when the
        // server stops.
        proxy.Refuse(true);
        proxy.CutAll();
      }
      if (s.state == State::kStartedDatabaseSilent) {
        // The open connections take statements and never answer: a sign-off
        // on the way out waits until its deadline cuts it off.
        proxy.Freeze(true);
      }
      EXPECT_TRUE(StopReturns(*p));
      EXPECT_TRUE(StopReturns(*p));  // a later call does nothing
      p.reset();
      env.pool->Close();
    }
  }
  // Each started node and service signed off (or gave up at its deadline)
  // once, and none that never started did.
  EXPECT_EQ(logs.Count("Node: Done"), signOffs);
}

// In a child process: makes the part, leaves no address space for another
// thread's stack, and starts it. 0 when Start failed with "cannot start a
// thread" and Stop then returned, twice.
int StartWithoutRoom(const Part& part, const std::string& conn) {
  Env env{conn, test::MustPool(conn)};
  auto p = part.make(env);
  if (!p) return 2;
  // The space in use now, and a little more: no room for a stack.
  std::ifstream status("/proc/self/status");
  unsigned long long vmKb = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmSize:", 0) == 0) vmKb = std::stoull(line.substr(7));
  }
  rlimit l{};
  if (::getrlimit(RLIMIT_AS, &l) != 0) return 3;
  l.rlim_cur = static_cast<rlim_t>((vmKb + 1024) * 1024);
  if (::setrlimit(RLIMIT_AS, &l) != 0) return 3;
  auto st = p->Start();
  if (st) return 4;
  if (st.error().What().find("cannot start a thread") == std::string::npos) return 5;
  p->Stop(StopSoon());
  p->Stop(StopSoon());
  p.reset();
  return 0;
}

// A Start that cannot start a thread is an error value, whatever the part,
// and Stop then returns. Run in a child process, whose limit dies with it;
// a fresh one (threadsafe style), since a process that has ended threads
// keeps their stacks for new ones.
TEST(Lifecycle, AFailedStartIsAnErrorAndStopStillReturns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDatabase db;
  for (const auto& part : Parts()) {
    if (std::string(part.name) == "watchdog") continue;  // starts no thread without a service manager
    SCOPED_TRACE(part.name);
    EXPECT_EXIT(std::_Exit(StartWithoutRoom(part, db.ConnString())), ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace drovane
