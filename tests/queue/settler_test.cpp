// The settler: one job at a time on its own thread, errors handed back.
#include "queue/settler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <semaphore>

namespace drovane::queue {
namespace {

TEST(Settler, RunsOneJobAtATimeAndReportsEachErrorOnce) {
  Settler settler;
  std::binary_semaphore release(0);
  std::atomic<int> running = 0, most = 0, ran = 0;
  auto job = [&](const char* what, bool block) {
    return [&, what, block]() -> std::optional<Error> {
      const int now = ++running;
      if (now > most) most = now;
      if (block) release.acquire();
      --running;
      ++ran;
      return Error(what);
    };
  };
  EXPECT_FALSE(settler.Hand(job("first", true)));
  std::jthread opener([&] { release.release(); });
  // Hand waits for the job in hand and reports how it ended.
  auto err = settler.Hand(job("second", false));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "first");
  err = settler.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->What(), "second");
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(settler.Wait());
}

TEST(Settler, WhatAJobHoldsIsGoneWhenItsEndIsReported) {
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    Settler settler;
    settler.Hand([h = std::move(held)]() -> std::optional<Error> { return std::nullopt; });
    EXPECT_FALSE(settler.Wait());
    EXPECT_TRUE(watch.expired());
    settler.Hand([h = std::make_shared<int>(2), &watch]() mutable -> std::optional<Error> {
      watch = h;
      return std::nullopt;
    });
  }  // the destructor waits for the job in hand
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace drovane::queue
