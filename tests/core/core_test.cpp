/*
 * Tests errors, cancellation scopes, the done signal, service threads and the bounded queue. Most
 * of the threaded tests start a thread that waits or cancels, trigger the event from the other
 * side and then join. The joins matter: results written by another thread are read after them or
 * are atomics. Where a wake-up must reach a reader already blocked in Pop, the helper thread first
 * polls the queue's count of waiters.
 */
#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bounded_queue.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/scope.hpp"
#include "support/eventually.hpp"

namespace drovane {
namespace {

using namespace std::chrono_literals;
using test::Eventually;

TEST(Error, WrapKeepsCauseAndPrintsChain) {
  Error base("context canceled", ErrorKind::kCanceled);
  // The cause sits two levels down, so Is has to walk the whole chain, while Message gives the
  // outermost text alone.
  Error e = Error::Wrap("failed to take task", Error::Wrap("failed to acquire connection", base));
  EXPECT_EQ(e.What(), "failed to take task: failed to acquire connection: context canceled");
  EXPECT_EQ(e.Message(), "failed to take task");
  EXPECT_TRUE(e.Is(ErrorKind::kCanceled));
  // Kinds compare by identity, not by name.
  static const ErrorKind kOther{"canceled"};
  EXPECT_FALSE(e.Is(kOther));
  // The code belongs to the inner error; the wrapper "x" has none of its own.
  Error coded = Error::Wrap("x", Error("boom").WithCode("42P01"));
  EXPECT_EQ(coded.FindCode(), "42P01");
}

TEST(Scope, CancelWakesWaitersFdAndCallbacksOnce) {
  CancelSource src;
  Scope s = src.scope();
  EXPECT_FALSE(s.Cancelled());
  EXPECT_FALSE(s.WaitFor(1ms));
  int calls = 0;
  auto reg = s.OnCancel([&] { ++calls; });
  // This thread may reach Wait before or after the cancel. Both orders must return, so the test
  // needs no handshake.
  std::thread t([&] { s.Wait(); });
  src.Cancel();
  // A repeated cancel must not run the callback again: calls stays at 1.
  src.Cancel();
  t.join();
  EXPECT_TRUE(s.Cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.Err().What(), "context canceled");
  EXPECT_TRUE(s.Err().Is(ErrorKind::kCanceled));
  pollfd pfd{s.Fd(), POLLIN, 0};
  // With a timeout of 0, poll only reports the present state, so 1 means the descriptor is
  // readable already.
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  int late = 0;
  // Registering on a cancelled scope runs the callback during the registration; no further Cancel
  // follows.
  auto reg2 = s.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Scope, DroppedRegistrationNeverRuns) {
  CancelSource src;
  int calls = 0;
  {
    auto reg = src.scope().OnCancel([&] { ++calls; });
  }
  src.Cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Scope, NeverIsOneSharedScopeThatNothingCancels) {
  Scope a = Scope::Never();
  Scope b = Scope::Never();
  ASSERT_GE(a.Fd(), 0);
  EXPECT_EQ(a.Fd(), b.Fd());
  EXPECT_FALSE(a.Token().stop_possible());
  int calls = 0;
  auto reg = a.OnCancel([&] { ++calls; });
  EXPECT_FALSE(b.WaitFor(1ms));
  pollfd pfd{a.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 0);
  EXPECT_FALSE(a.Cancelled());
  EXPECT_EQ(calls, 0);
}

TEST(Scope, FdOpenedAfterCancellationIsReadableAndSharedByCopies) {
  CancelSource src;
  Scope s = src.scope();
  src.Cancel();
  Scope copy = s;  // NOLINT(performance-unnecessary-copy-initialization): the copy is what is tested
  // Nobody asked for a descriptor before the cancel, so the first one handed out must already be
  // readable.
  EXPECT_EQ(copy.Fd(), s.Fd());
  pollfd pfd{copy.Fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  EXPECT_TRUE(s.WaitFor(0ms));
  EXPECT_TRUE(s.Token().stop_requested());
}

TEST(Scope, RegistrationWaitsForItsRunningCallback) {
  CancelSource src;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
  auto reg = src.scope().OnCancel([&] {
    entered = true;
    std::this_thread::sleep_for(20ms);
    finished = true;
  });
  std::thread canceller([&] { src.Cancel(); });
  while (!entered) std::this_thread::yield();
  // The spin above makes sure the callback has begun. Without it Reset could remove the callback
  // before it ran, and finished would stay false. Reset must now block through the 20 ms sleep.
  reg.Reset();
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Done, RaiseOnceWaitMany) {
  DoneSignal d;
  EXPECT_FALSE(d.WaitFor(1ms));
  std::thread a([&] { d.Wait(); });
  std::thread b([&] { d.Wait(); });
  d.Raise();
  a.join();
  b.join();
  EXPECT_TRUE(d.Raised());
  EXPECT_TRUE(d.WaitFor(0ms));
}

// A part's thread starts once, ends with the scope the part was made with
// (no Stop needed for that), and does not start again after the stop.
TEST(ServiceThread, StartsOnceEndsWithItsScopeAndNotAfterTheStop) {
  CancelSource ctx;
  std::atomic<int> runs{0};
  std::atomic<bool> ended{false};
  ServiceThread t(ctx.scope());
  auto loop = [&](const Scope& stop) {
    ++runs;
    stop.Wait();
    ended = true;
  };
  ASSERT_TRUE(t.Start("loop", "a loop", loop));
  // A second Start also reports success but adds no run; otherwise runs would end at 2.
  ASSERT_TRUE(t.Start("loop", "a loop", loop));
  ctx.Cancel();
  // Checked before Stop is called, so the cancelled context alone must have ended the loop.
  EXPECT_TRUE(Eventually([&] { return ended.load(); }));
  t.Stop();
  ASSERT_TRUE(t.Start("loop", "a loop", loop));
  t.Stop();
  EXPECT_EQ(runs.load(), 1);

  ServiceThread never(Scope::Never());
  // A Stop before the first Start counts too: the Start below succeeds without running the loop,
  // and runs keeps its 1.
  never.Stop();
  ASSERT_TRUE(never.Start("loop", "a loop", loop));
  never.Stop();
  EXPECT_EQ(runs.load(), 1);
}

// The name that ps and top show: at most 15 bytes, never half a character.
TEST(StartThread, NamesTheThreadAsFarAsTheKernelHoldsIt) {
  struct Case {
    std::string name;
    std::string shown;
  };
  // "q:nightly-reports" has 17 bytes and keeps 15. The accented name reaches 14 bytes with its
  // "t"; the last é would take bytes 15 and 16, so 14 are shown.
  const std::vector<Case> cases = {
      {"runloop", "runloop"},
      {"metrics-handler", "metrics-handler"},                                            // 15 bytes: whole
      {"q:nightly-reports", "q:nightly-repor"},                                          // cut at 15
      {"q:r\xc3\xa9sum\xc3\xa9-\xc3\xa9t\xc3\xa9", "q:r\xc3\xa9sum\xc3\xa9-\xc3\xa9t"},  // "é" across byte 15: left out
      {"", ""},
  };
  for (const Case& c : cases) {
    // Named before StartThread returns, whatever the new thread has done.
    CancelSource end;
    // The thread blocks on its own copy of the scope, which keeps it alive while its name is read.
    auto t = StartThread(c.name, [stop = end.scope()] { stop.Wait(); });
    ASSERT_TRUE(t) << t.error().What();
    char buf[32] = {};
    ASSERT_EQ(::pthread_getname_np(t->native_handle(), buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), c.shown) << c.name;
    end.Cancel();
  }
}

TEST(BoundedQueue, FullClosedAndDrainedAfterClose) {
  BoundedQueue<std::string> q(2);
  EXPECT_EQ(q.TryPut("a"), BoundedQueue<std::string>::PutResult::kPut);
  EXPECT_EQ(q.TryPut("b"), BoundedQueue<std::string>::PutResult::kPut);
  EXPECT_EQ(q.TryPut("c"), BoundedQueue<std::string>::PutResult::kFull);
  q.Close();
  // The queue is still full here, so closed takes precedence over full.
  EXPECT_EQ(q.TryPut("d"), BoundedQueue<std::string>::PutResult::kClosed);
  EXPECT_EQ(q.Pop(), "a");
  EXPECT_EQ(q.Pop(), "b");
  // Once closed and empty, Pop returns an empty string at once, however often it is called. An
  // empty string put as an item would look the same.
  EXPECT_EQ(q.Pop(), "");
  EXPECT_EQ(q.Pop(), "");
}

TEST(BoundedQueue, PopEndsOnMessageOrCancellation) {
  BoundedQueue<int> q(4);
  CancelSource src;
  // Each wake-up comes while the reader is blocked in Pop.
  std::thread writer([&] {
    EXPECT_TRUE(Eventually([&] { return q.Waiting() == 1; }));
    q.TryPut(7);
  });
  EXPECT_EQ(q.Pop(src.scope()), std::optional<int>(7));
  writer.join();
  std::thread canceller([&] {
    EXPECT_TRUE(Eventually([&] { return q.Waiting() == 1; }));
    src.Cancel();
  });
  EXPECT_EQ(q.Pop(src.scope()), std::nullopt);
  canceller.join();
  // Cancelled and closed at once: the cancellation is taken.
  q.Close();
  EXPECT_EQ(q.Pop(src.scope()), std::nullopt);
}

}  // namespace
}  // namespace drovane
