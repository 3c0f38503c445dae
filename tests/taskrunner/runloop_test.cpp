// The run loop: one thread watches many runs and tells each end once.
#include "taskrunner/runloop.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "taskrunner/processrunner.hpp"

namespace drovane::taskrunner {
namespace {

using namespace std::chrono_literals;

// Ends told by the loop, by task id.
struct Told {
  RunLoop::Ended For(std::int64_t id) {
    return [this, id](Result<TaskResult> r) {
      std::lock_guard lock(mu);
      results.emplace(id, std::move(r));
    };
  }
  std::size_t Count() {
    std::lock_guard lock(mu);
    return results.size();
  }
  std::mutex mu;
  std::map<std::int64_t, Result<TaskResult>> results;
};

// Runs of three runners, one of them past its time limit and one cancelled,
// all watched by the loop's one thread; each end is told once, with its own
// output. The first two end only once all four have started, so they end
// only when they run side by side.
TEST(RunLoop, WatchesManyRunsAndTellsEachEnd) {
  const auto dir = std::filesystem::temp_directory_path() / ("runloop-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string started = (dir / "started").string();
  ProcessTaskRunner echo(CommandSpec{
      .Queue = "a",
      .Command = "echo start >> '" + started + "'; while [ $(wc -l < '" + started +
                 "') -lt 4 ]; do sleep 0.01; done; cat; echo \" $DROVANE_TASK_ID\"",
  });
  ProcessTaskRunner slow(CommandSpec{.Queue = "b",
                                     .Command = "echo start >> '" + started + "'; exec sleep 30",
                                     .Timeout = std::chrono::milliseconds(300)});
  ProcessTaskRunner forever(CommandSpec{.Queue = "c", .Command = "echo start >> '" + started + "'; exec sleep 30"});
  RunLoop loop;
  ASSERT_TRUE(loop.Start());
  Told told;
  CancelSource cancel;
  loop.Watch(echo.Begin(Task{.Id = 1, .InData = "one", .Attempt = 1}, Scope::Never()), told.For(1));
  loop.Watch(echo.Begin(Task{.Id = 2, .InData = "two", .Attempt = 1}, Scope::Never()), told.For(2));
  loop.Watch(slow.Begin(Task{.Id = 3, .InData = "", .Attempt = 1}, Scope::Never()), told.For(3));
  loop.Watch(forever.Begin(Task{.Id = 4, .InData = "", .Attempt = 1}, cancel.scope()), told.For(4));
  ASSERT_TRUE(test::Eventually([&] { return told.Count() == 3; }, 20s, 5ms));
  cancel.Cancel();
  ASSERT_TRUE(test::Eventually([&] { return told.Count() == 4; }, 20s, 5ms));
  loop.Stop(StopSoon());
  std::filesystem::remove_all(dir);

  ASSERT_TRUE(told.results.at(1)) << told.results.at(1).error().What();
  EXPECT_EQ(told.results.at(1)->OutData, "one 1\n");
  EXPECT_EQ(told.results.at(1)->Status, TaskStatus::TaskStatusCompleted);
  ASSERT_TRUE(told.results.at(2));
  EXPECT_EQ(told.results.at(2)->OutData, "two 2\n");
  ASSERT_TRUE(told.results.at(3));
  EXPECT_TRUE(told.results.at(3)->TimedOut);
  ASSERT_TRUE(told.results.at(4));
  EXPECT_EQ(told.results.at(4)->Status, TaskStatus::TaskStatusAborted);
}

// A loop that does not run ends what it is handed at once, as a shortage of
// the service's; a loop stopped with runs in hand kills them.
TEST(RunLoop, ALoopThatDoesNotRunEndsWhatItIsHanded) {
  ProcessTaskRunner runner(CommandSpec{.Queue = "a", .Command = "exec sleep 30"});
  Told told;
  {
    RunLoop never;
    never.Watch(runner.Begin(Task{.Id = 1, .InData = "", .Attempt = 1}, Scope::Never()), told.For(1));
    ASSERT_EQ(told.Count(), 1u);
    ASSERT_FALSE(told.results.at(1));
    EXPECT_TRUE(told.results.at(1).error().Is(kNoResources));
  }
  RunLoop loop;
  ASSERT_TRUE(loop.Start());
  loop.Watch(runner.Begin(Task{.Id = 2, .InData = "", .Attempt = 1}, Scope::Never()), told.For(2));
  loop.Stop(StopSoon());
  EXPECT_EQ(told.Count(), 1u);  // a dropped run is not told
  loop.Watch(runner.Begin(Task{.Id = 3, .InData = "", .Attempt = 1}, Scope::Never()), told.For(3));
  ASSERT_EQ(told.Count(), 2u);
  EXPECT_TRUE(told.results.at(3).error().Is(kNoResources));
}

}  // namespace
}  // namespace drovane::taskrunner
