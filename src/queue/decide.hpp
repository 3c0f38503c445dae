// What becomes of a task after its run: one pure decision from how the run
// ended, whether the service is stopping, and the attempt against the limit.
//
//   auto d = queue::Decide(run, ctx.Cancelled(), claim.task.Attempt, claim.max_attempts);
//   switch (d.outcome) { ... }   // d.reason goes to failed_task.reason
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"
#include "core/error.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::queue {

enum class Outcome {
  kComplete,   // exit status 0: the output is parsed and the task completed
  kBackoff,    // exit status 75 with attempts left: a back-off window, then released
  kRelease,    // a failure row, and the task released for another attempt
  kFail,       // a failure row, and the task deleted
  kExhausted,  // would be released, but the attempts are used up: failed for good
               // with the reason "attempts exhausted" (reason tells why it would
               // have been released)
  kGiveBack,   // the run could not start for want of the service's own
               // resources: given back with its attempt, no failure row
};

// Whether the task goes back to the queue for another attempt (after a
// back-off window, or at once) rather than ending.
constexpr bool GivesBack(Outcome outcome) { return outcome == Outcome::kBackoff || outcome == Outcome::kRelease; }

// The outcome as the run's span names it: completed, backoff, released,
// failed, exhausted, given back.
std::string_view OutcomeName(Outcome outcome);

struct Decision {
  Outcome outcome = Outcome::kFail;
  std::string_view reason;  // a reason:: constant; empty for a completion
  std::string_view note;    // the DEBUG record of the ending; empty: none
  bool operator==(const Decision&) const = default;
};

// The decision for a run that ended with run (a result, or the runner's
// error), stopping when the service's stop had come by then, cancelled when
// its task's cancel was requested while it ran. A run that the stop ended is
// released whatever its attempt; a cancelled run fails for good, whatever
// its ending.
Decision Decide(const Result<taskrunner::TaskResult>& run, bool stopping, std::int32_t attempt,
                std::int32_t maxAttempts, bool cancelled = false);

// Whether a release for this reason waits for the queue's retry_delay: the
// task's own run went wrong (a signal from outside, a time-out, a stall, a
// command that could not start, exit status 75). A release at the stop, of a
// cancelled claim or of a claim whose lease expired is due again at once.
bool DelaysRetry(std::string_view reason);

// How long the task waits before it is due again after attempt went wrong:
// between half and all of base × 2^(attempt − 1), at most max. Where in that
// range is drawn from the task and the attempt, so that tasks that fail
// together spread out, and the same run always gets the same delay.
std::chrono::milliseconds RetryDelay(const config::RetryDelayConfig& delay, std::int32_t attempt, std::int64_t taskId);

}  // namespace drovane::queue
