// Waiting for a condition that another thread or process makes true.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace drovane::test {

// Tests cond every poll until it holds (true) or the timeout has passed
// (false, after one last test). Prefer a signal of the code under test where
// one exists; this is for state that only polling can see (a file, a row, a
// process's status).
inline bool Eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(25)) {
  const auto limit = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < limit) {
    if (cond()) return true;
    std::this_thread::sleep_for(poll);
  }
  return cond();
}

// Eventually for a value read again and again (a count, a row) that must come
// to equal want; the failure names the last value read:
//   EXPECT_TRUE(EventuallyEquals([&] { return db.Value("SELECT count(*) FROM t"); }, "0"));
template <class Get, class Want>
::testing::AssertionResult EventuallyEquals(Get get, const Want& want,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(30),
                                            std::chrono::milliseconds poll = std::chrono::milliseconds(25)) {
  decltype(get()) last{};
  if (Eventually(
          [&] {
            last = get();
            return last == want;
          },
          timeout, poll)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "still " << ::testing::PrintToString(last) << " after " << timeout.count()
                                       << " ms, not " << ::testing::PrintToString(want);
}

}  // namespace drovane::test
