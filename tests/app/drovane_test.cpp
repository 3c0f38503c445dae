// The service object against a real server: starting its threads.
#include "app/drovane.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_recorder.hpp"
#include "support/pg.hpp"

namespace drovane::app {
namespace {

using namespace std::chrono_literals;

config::Config TwoQueues(const std::string& conn) {
  config::Config cfg;
  cfg.PGConnStr = conn;
  cfg.Queues = {config::QueueConfig{"q1", "true", {}, ""}, config::QueueConfig{"q2", "true", {}, ""}};
  return cfg;
}

// Thread starts that fail with EAGAIN, as under a process limit, from the
// failAt-th call on.
Options FailingThreads(int failAt, int* calls) {
  Options opts;
  opts.startThread = [failAt, calls](std::move_only_function<void()> fn) -> std::jthread {
    if (++*calls >= failAt) throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
    return std::jthread(std::move(fn));
  };
  return opts;
}

TEST(DrovaneThreads, AWorkerThreadThatCannotStartIsAnError) {
  test::TempDatabase db;
  test::LogRecorder logs;
  CancelSource cancel;
  int calls = 0;
  auto d = NewDrovane(TwoQueues(db.ConnString()), test::MustPool(db.ConnString()), cancel.scope(),
                      FailingThreads(2, &calls));
  ASSERT_TRUE(d) << d.error().What();
  auto st = (*d)->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(),
            "failed to start queues: failed to create queue q2: cannot start a thread: Resource temporarily "
            "unavailable");
  EXPECT_EQ(logs.Count("Failed to create queue"), 1u);
  EXPECT_EQ(logs.Count("Drovane started, waiting for tasks"), 0u);
  // The first worker has already been stopped: nothing is left to wait for.
  EXPECT_EQ(logs.Count("Queue Done"), 1u);
  EXPECT_EQ(logs.Count("Node: Done"), 1u);
  cancel.Cancel();
  (*d)->Stop(StopSoon());
  d->reset();
  EXPECT_EQ(logs.Count("Queue Done"), 1u);
  EXPECT_EQ(logs.Count("Node: Done"), 1u);
}

TEST(DrovaneThreads, StartAndStopNeedNoThreadOfTheirOwn) {
  test::TempDatabase db;
  test::LogRecorder logs;
  CancelSource cancel;
  int calls = 0;
  // Two workers start; any further worker thread would fail to start.
  auto d = NewDrovane(TwoQueues(db.ConnString()), test::MustPool(db.ConnString()), cancel.scope(),
                      FailingThreads(3, &calls));
  ASSERT_TRUE(d) << d.error().What();
  auto started = (*d)->Start();
  EXPECT_TRUE(started) << started.error().What();
  EXPECT_EQ(logs.Count("Drovane started, waiting for tasks"), 1u);
  (*d)->Stop(StopSoon());
  EXPECT_EQ(logs.Count("Queue Done"), 2u);
  EXPECT_EQ(logs.Count("Node: Done"), 1u);
  EXPECT_EQ(calls, 2);
}

// The threads of this process now.
std::size_t Threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A queue's concurrency adds run slots, not threads: one worker thread per
// queue entry whatever its concurrency, and the same number of threads in
// the process once the service is idle.
TEST(DrovaneThreads, ConcurrencyAddsNoThreads) {
  test::TempDatabase db;
  std::optional<std::size_t> baseline;
  for (const int concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    test::LogRecorder logs;
    CancelSource cancel;
    auto cfg = TwoQueues(db.ConnString());
    for (auto& q : cfg.Queues) q.Concurrency = concurrency;
    int calls = 0;
    auto d = NewDrovane(cfg, test::MustPool(db.ConnString()), cancel.scope(), FailingThreads(100, &calls));
    ASSERT_TRUE(d) << d.error().What();
    ASSERT_TRUE((*d)->Start());
    EXPECT_EQ(calls, 2);
    // Both workers have looked for work and wait.
    ASSERT_TRUE(
        test::Eventually([&] { return logs.Count("No task available, waiting for notification") >= 2; }, 10s, 5ms));
    if (!baseline) {
      baseline = Threads();
    } else {
      EXPECT_TRUE(test::Eventually([&] { return Threads() == *baseline; }, 10s, 5ms))
          << Threads() << " threads, " << *baseline << " with concurrency 1";
    }
    (*d)->Stop(StopSoon());
  }
}

// The names of this process's threads now, as ps -L shows them.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// An operator tells the service's threads apart in ps -L and top -H: each
// worker by its queue, and every part by its own name.
TEST(DrovaneThreads, EachThreadCarriesTheNameOfItsPart) {
  test::TempDatabase db;
  test::LogRecorder logs;
  CancelSource cancel;
  auto d = NewDrovane(TwoQueues(db.ConnString()), test::MustPool(db.ConnString()), cancel.scope(), Options{});
  ASSERT_TRUE(d) << d.error().What();
  ASSERT_TRUE((*d)->Start());
  ASSERT_TRUE(
      test::Eventually([&] { return logs.Count("No task available, waiting for notification") >= 2; }, 10s, 5ms));
  const auto names = ThreadNames();
  for (const char* want : {"q:q1", "q:q2", "runloop", "listener", "heartbeat", "leases", "cancels"}) {
    EXPECT_EQ(names.count(want), 1u) << want;
  }
  (*d)->Stop(StopSoon());
}

}  // namespace
}  // namespace drovane::app
