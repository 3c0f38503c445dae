// The decision after a run, as a table: every ending, with and without the
// stop, on an attempt with attempts left and on the last one.
#include "queue/decide.hpp"

#include <set>

#include <gtest/gtest.h>

#include "queue/queue.hpp"

namespace drovane::queue {
namespace {

using taskrunner::TaskResult;
using taskrunner::TaskStatus;

// Wraps a result in a Result that holds a value, not an error. The two flags are set independently
// of the status, so a row can pair a completed run with output that was too large, or an
// interrupted one with both flags.
Result<TaskResult> Ended(TaskStatus status, bool timedOut = false, bool tooLarge = false) {
  TaskResult r;
  r.Status = status;
  r.TimedOut = timedOut;
  r.OutputTooLarge = tooLarge;
  return r;
}

// Shares its status with a run ended by a signal or a timeout; the Stalled flag is what tells it
// apart, and the table expects that flag to choose both the reason and the note.
Result<TaskResult> Stalled() {
  TaskResult r;
  r.Status = TaskStatus::TaskStatusInterrupted;
  r.ExitCode = -1;
  r.Stalled = true;
  return r;
}

TEST(Decide, EveryEndingStoppingOrNotWithAttemptsLeftOrNot) {
  // These four runs hold an error in place of a TaskResult. They carry different kinds or codes,
  // except the plain "pipe failed", and the table expects a different treatment for each: release,
  // release until the last attempt, permanent failure, and giving back.
  const Result<TaskResult> cancelled = Fail(Error("context canceled", ErrorKind::kCanceled));
  const Result<TaskResult> notStarted = Fail(Error("no such directory", taskrunner::kStartFailed));
  const Result<TaskResult> broken = Fail("pipe failed");
  const Result<TaskResult> shortage = Fail(Error("too many open files", taskrunner::kNoResources));
  struct Case {
    const char* name;
    Result<TaskResult> run;
    bool stopping;
    bool last;  // the attempt is the last one allowed
    // Outcome, reason and note are all compared, so an empty field is an expectation too: success
    // and giving back carry no reason, and runs that ended in an error carry no note.
    Decision want;
  };
  using O = Outcome;
  // The rows also fix which condition wins when several hold. Output that is too large fails the
  // task even with a timeout and the stop. The stop turns the last attempt of an interrupted run
  // from exhausted into released, but a retry at the stop still backs off. A shortage of resources
  // gives the task back even on the last attempt.
  const Case cases[] = {
      {"success",
       Ended(TaskStatus::TaskStatusCompleted),
       false,
       false,
       {O::kComplete, {}, "Task completed successfully"}},
      {"success at the stop",
       Ended(TaskStatus::TaskStatusCompleted),
       true,
       true,
       {O::kComplete, {}, "Task completed successfully"}},
      {"exit", Ended(TaskStatus::TaskStatusFailed), false, false, {O::kFail, reason::kExit, "Task failed permanently"}},
      {"exit at the stop",
       Ended(TaskStatus::TaskStatusFailed),
       true,
       true,
       {O::kRelease, reason::kShutdown, "Task ended after the stop signal, releasing it"}},
      {"retry",
       Ended(TaskStatus::TaskStatusRetry),
       false,
       false,
       {O::kBackoff, reason::kRetry, "Task failed, retrying"}},
      {"retry on the last attempt",
       Ended(TaskStatus::TaskStatusRetry),
       false,
       true,
       {O::kExhausted, reason::kRetry, "Task failed, retrying"}},
      {"retry at the stop",
       Ended(TaskStatus::TaskStatusRetry),
       true,
       false,
       {O::kBackoff, reason::kRetry, "Task failed, retrying"}},
      {"aborted", Ended(TaskStatus::TaskStatusAborted), false, false, {O::kRelease, reason::kShutdown, "Task aborted"}},
      {"aborted on the last attempt",
       Ended(TaskStatus::TaskStatusAborted),
       true,
       true,
       {O::kRelease, reason::kShutdown, "Task aborted"}},
      {"signal",
       Ended(TaskStatus::TaskStatusInterrupted),
       false,
       false,
       {O::kRelease, reason::kSignal, "Task interrupted externally"}},
      {"signal on the last attempt",
       Ended(TaskStatus::TaskStatusInterrupted),
       false,
       true,
       {O::kExhausted, reason::kSignal, "Task interrupted externally"}},
      {"signal at the stop",
       Ended(TaskStatus::TaskStatusInterrupted),
       true,
       true,
       {O::kRelease, reason::kShutdown, "Task interrupted externally"}},
      {"timeout",
       Ended(TaskStatus::TaskStatusInterrupted, true),
       false,
       false,
       {O::kRelease, reason::kTimeout, "Task timed out"}},
      {"timeout on the last attempt",
       Ended(TaskStatus::TaskStatusInterrupted, true),
       false,
       true,
       {O::kExhausted, reason::kTimeout, "Task timed out"}},
      {"timeout at the stop",
       Ended(TaskStatus::TaskStatusInterrupted, true),
       true,
       true,
       {O::kRelease, reason::kShutdown, "Task timed out"}},
      {"stalled", Stalled(), false, false, {O::kRelease, reason::kStalled, "Task stalled"}},
      {"stalled on the last attempt", Stalled(), false, true, {O::kExhausted, reason::kStalled, "Task stalled"}},
      {"stalled at the stop", Stalled(), true, true, {O::kRelease, reason::kShutdown, "Task stalled"}},
      {"output too large",
       Ended(TaskStatus::TaskStatusCompleted, false, true),
       false,
       false,
       {O::kFail, reason::kOutputTooLarge, "Task failed permanently"}},
      {"output too large at the stop",
       Ended(TaskStatus::TaskStatusInterrupted, true, true),
       true,
       false,
       {O::kFail, reason::kOutputTooLarge, "Task failed permanently"}},
      {"cancelled run", cancelled, false, true, {O::kRelease, reason::kShutdown, {}}},
      {"run error at the stop", broken, true, true, {O::kRelease, reason::kShutdown, {}}},
      {"not started", notStarted, false, false, {O::kRelease, reason::kStartFailed, {}}},
      {"not started on the last attempt", notStarted, false, true, {O::kExhausted, reason::kStartFailed, {}}},
      {"run error", broken, false, false, {O::kFail, reason::kRunError, {}}},
      {"no resources", shortage, false, true, {O::kGiveBack, {}, {}}},
      {"no resources at the stop", shortage, true, false, {O::kGiveBack, {}, {}}},
  };
  for (const auto& c : cases) {
    // With a maximum of 3, attempt 3 is the last one and attempt 2 still leaves one. The cancelled
    // argument is left to its default here.
    const Decision got = Decide(c.run, c.stopping, c.last ? 3 : 2, 3);
    // Compared as integers, so a mismatch prints two plain numbers next to the row's name.
    EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(c.want.outcome)) << c.name;
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
    EXPECT_EQ(got.note, c.want.note) << c.name;
  }
}

// Attempt 1 of 3 leaves attempts to spare, so the permanent failure can come only from the
// cancelled flag: it overrides a success, a retry, a timeout and an error, with or without the
// stop.
TEST(Decide, ACancelledTaskFailsForGoodWhateverItsRunCameTo) {
  const Result<TaskResult> runs[] = {Ended(TaskStatus::TaskStatusCompleted), Ended(TaskStatus::TaskStatusRetry),
                                     Ended(TaskStatus::TaskStatusInterrupted, true),
                                     Fail(Error("context canceled", ErrorKind::kCanceled))};
  for (const auto& run : runs) {
    for (bool stopping : {false, true}) {
      const Decision got = Decide(run, stopping, 1, 3, /*cancelled=*/true);
      EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(Outcome::kFail));
      EXPECT_EQ(got.reason, reason::kCancelled);
    }
  }
}

// The two lists pin both answers, so a reason moved from one group to the other fails here. A
// shutdown release, for one, must not hold the task back.
TEST(RetryDelay, OnlyTheRunsOwnFailuresWait) {
  for (auto why : {reason::kSignal, reason::kTimeout, reason::kStalled, reason::kStartFailed, reason::kRetry}) {
    EXPECT_TRUE(DelaysRetry(why)) << why;
  }
  for (auto why :
       {reason::kShutdown, reason::kLeaseExpired, reason::kCancelled, reason::kExit, reason::kAttemptsExhausted}) {
    EXPECT_FALSE(DelaysRetry(why)) << why;
  }
}

TEST(RetryDelay, GrowsWithTheAttemptUpToTheCapWithinHalfOfItsValue) {
  using std::chrono::milliseconds;
  // The first value is the base delay, the second the cap.
  const config::RetryDelayConfig d{std::chrono::seconds(1), std::chrono::seconds(300)};
  struct Case {
    std::int32_t attempt;
    milliseconds full;  // the delay before its random half is taken off
  };
  // The full delay doubles from the base: attempt 4 gives 1 s * 2^3 = 8 s, attempt 9 gives 256 s,
  // and attempt 10 would give 512 s, so the cap of 300 s applies. Attempt 0 counts like attempt 1.
  // Attempts 64 and 2147483647, the largest int32, must reach the cap without the doubling
  // overflowing.
  const Case cases[] = {{1, milliseconds(1000)},   {2, milliseconds(2000)},           {4, milliseconds(8000)},
                        {9, milliseconds(256000)}, {10, milliseconds(300000)},        {64, milliseconds(300000)},
                        {0, milliseconds(1000)},   {2147483647, milliseconds(300000)}};
  for (const auto& c : cases) {
    for (std::int64_t task = 1; task <= 50; ++task) {
      const milliseconds got = RetryDelay(d, c.attempt, task);
      // Both ends are inclusive: for attempt 4 the delay lies between 4000 and 8000 ms.
      EXPECT_GE(got, c.full / 2) << c.attempt << " " << task;
      EXPECT_LE(got, c.full) << c.attempt << " " << task;
      // The random part has to follow from the arguments alone, since a second call with the same
      // ones must agree.
      EXPECT_EQ(got, RetryDelay(d, c.attempt, task)) << "the same run, the same delay";
    }
  }
  // Tasks that fail together spread over the range.
  std::set<std::int64_t> seen;
  // Attempt 3 has a full delay of 4 s, so the 50 tasks share the range from 2 to 4 s. At least 41
  // distinct values are required, which leaves room for a few to coincide.
  for (std::int64_t task = 1; task <= 50; ++task) seen.insert(RetryDelay(d, 3, task).count());
  EXPECT_GT(seen.size(), 40u);
  // A base equal to the cap never grows.
  const config::RetryDelayConfig flat{std::chrono::seconds(60), std::chrono::seconds(60)};
  // Attempt 30 would double the base 29 times; the cap holds the full delay at 60 s, and the
  // random half still applies, giving 30 to 60 s.
  EXPECT_LE(RetryDelay(flat, 30, 7), milliseconds(60000));
  EXPECT_GE(RetryDelay(flat, 30, 7), milliseconds(30000));
}

}  // namespace
}  // namespace drovane::queue
