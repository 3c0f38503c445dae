#include "core/doorbell.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/scope.hpp"
#include "support/eventually.hpp"

namespace drovane {
namespace {

using namespace std::chrono_literals;
using test::Eventually;
using Woke = Doorbell::Woke;

Doorbell::Clock::time_point In(std::chrono::nanoseconds d) { return Doorbell::Clock::now() + d; }

// Far enough that only a ring, the stop or the closed bell ends a wait before
// it in a passing run; a bell without the rule under test fails with
// kDeadline then, rather than hanging the test.
constexpr auto kFar = 20s;

// A ring that finds nobody waiting is kept for the next wait, however long
// after it that wait comes; rings that come meanwhile are the same one wake.
TEST(Doorbell, ARingBeforeTheWaitIsNotLost) {
  Doorbell bell;
  bell.Ring(Doorbell::kNotification);
  bell.Ring(Doorbell::kConnected);
  bell.Ring(Doorbell::kNotification);
  EXPECT_EQ(bell.Pending(), 1u);
  // Only the kept ring ends this wait before its deadline.
  const auto w = bell.Wait(Scope::Never(), In(kFar));
  EXPECT_EQ(w.woke, Woke::kRung);
  EXPECT_EQ(w.reasons, Doorbell::kNotification | Doorbell::kConnected);
  EXPECT_EQ(Doorbell::Describe(w.reasons), "notification, Connected");
  EXPECT_EQ(bell.Pending(), 0u);
  // Taken: the next wait lasts until its deadline.
  EXPECT_EQ(bell.Wait(Scope::Never(), In(1ms)).woke, Woke::kDeadline);
  // Reasons start afresh with the next ring.
  bell.Ring(Doorbell::kConnected);
  EXPECT_EQ(bell.Wait(Scope::Never()).reasons, Doorbell::kConnected);
}

TEST(Doorbell, ARingWakesAWaiterThatIsAlreadyBlocked) {
  Doorbell bell;
  Doorbell::Wake got;
  std::thread w([&] { got = bell.Wait(Scope::Never()); });
  ASSERT_TRUE(Eventually([&] { return bell.Waiting() == 1; }, 10s, 2ms));
  bell.Ring(Doorbell::kNotification);
  w.join();
  EXPECT_EQ(got.woke, Woke::kRung);
  EXPECT_EQ(got.reasons, Doorbell::kNotification);
  EXPECT_EQ(bell.Waiting(), 0u);
}

// Several workers share a bell: one ring wakes one of them, the others keep
// waiting.
TEST(Doorbell, OneRingWakesOneOfSeveralWaiters) {
  Doorbell bell;
  CancelSource stop;
  std::atomic<int> rung{0};
  std::vector<std::thread> ws;
  for (int i = 0; i < 3; ++i) {
    ws.emplace_back([&] {
      while (bell.Wait(stop.scope()).woke == Woke::kRung) ++rung;
    });
  }
  ASSERT_TRUE(Eventually([&] { return bell.Waiting() == 3; }, 10s, 2ms));
  bell.Ring(Doorbell::kNotification);
  ASSERT_TRUE(Eventually([&] { return rung == 1 && bell.Waiting() == 3; }, 10s, 2ms));
  EXPECT_EQ(bell.Pending(), 0u);
  stop.Cancel();
  for (auto& t : ws) t.join();
  EXPECT_EQ(rung, 1);
}

// A claimer waiting out a back-off window (a wait with a deadline) is woken
// long before its deadline by the end of one of its runs.
TEST(Doorbell, ARingReachesAWaiterWithADeadline) {
  Doorbell bell;
  Doorbell::Wake got;
  std::jthread w([&] { got = bell.Wait(Scope::Never(), In(kFar)); });
  ASSERT_TRUE(Eventually([&] { return bell.Waiting() == 1; }, 10s, 2ms));
  bell.Ring(Doorbell::kRunEnded);
  w.join();
  EXPECT_EQ(got.woke, Woke::kRung);
  EXPECT_EQ(got.reasons, Doorbell::kRunEnded);
  EXPECT_EQ(Doorbell::Describe(got.reasons), "a run ended");
  EXPECT_EQ(bell.Waiting(), 0u);
}

// The stop ends every wait at once, with or without a deadline, and wins
// over a pending ring and a closed bell (the ring stays for whoever waits
// next under a live scope).
TEST(Doorbell, TheStopEndsAWaitAtOnce) {
  for (const bool withDeadline : {false, true}) {
    SCOPED_TRACE(withDeadline);
    Doorbell bell;
    CancelSource stop;
    Doorbell::Wake got;
    std::jthread w([&] { got = withDeadline ? bell.Wait(stop.scope(), In(kFar)) : bell.Wait(stop.scope()); });
    ASSERT_TRUE(Eventually([&] { return bell.Waiting() == 1; }, 10s, 2ms));
    stop.Cancel();
    w.join();
    EXPECT_EQ(got.woke, Woke::kStopped);

    bell.Ring(Doorbell::kNotification);
    bell.Close();
    EXPECT_EQ(bell.Wait(stop.scope()).woke, Woke::kStopped);
    EXPECT_EQ(bell.Pending(), 1u);
  }
}

// The listener has ended: a ring still pending is taken first, then every
// wait returns at once, and rings change nothing any more.
TEST(Doorbell, AClosedBellEndsEveryWaitAtOnce) {
  Doorbell bell;
  bell.Ring(Doorbell::kConnected);
  bell.Close();
  EXPECT_TRUE(bell.Closed());
  EXPECT_EQ(bell.Wait(Scope::Never()).woke, Woke::kRung);
  EXPECT_EQ(bell.Wait(Scope::Never()).woke, Woke::kClosed);
  EXPECT_EQ(bell.Wait(Scope::Never(), In(kFar)).woke, Woke::kClosed);
  bell.Ring(Doorbell::kNotification);
  EXPECT_EQ(bell.Pending(), 0u);
}

// Workers that follow the rule (take the wake, then check for work until
// there is none, then wait) miss no work whatever the interleaving: every
// item a producer publishes before ringing is taken, with no deadline to
// fall back on.
TEST(Doorbell, WorkersThatCheckAfterTheWakeMissNoWork) {
  constexpr int kItems = 20000;
  Doorbell bell;
  CancelSource stop;
  std::atomic<int> published{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      for (;;) {
        // The check: take whatever is published.
        for (int seen = taken.load(); seen < published.load();) {
          if (taken.compare_exchange_weak(seen, seen + 1)) seen = taken.load();
        }
        if (bell.Wait(stop.scope()).woke == Woke::kStopped) return;
      }
    });
  }
  for (int i = 0; i < kItems; ++i) {
    ++published;
    bell.Ring(Doorbell::kNotification);
  }
  // Every item is taken and every worker is back to waiting.
  EXPECT_TRUE(Eventually([&] { return taken == kItems && bell.Waiting() == 3; }, 30s, 2ms))
      << taken << " of " << kItems;
  stop.Cancel();
  for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace drovane
