#include "queue/decide.hpp"

#include <algorithm>

#include "queue/queue.hpp"

namespace drovane::queue {

using taskrunner::TaskStatus;

Decision Decide(const Result<taskrunner::TaskResult>& run, bool stopping, std::int32_t attempt,
                std::int32_t maxAttempts, bool cancelled) {
  if (cancelled) return Decision{Outcome::kFail, reason::kCancelled, {}};
  // A release uses an attempt like any run, except one that the stop ended.
  auto release = [&](std::string_view why, std::string_view note) {
    if (why != reason::kShutdown && attempt >= maxAttempts) return Decision{Outcome::kExhausted, why, note};
    return Decision{Outcome::kRelease, why, note};
  };

  if (!run && run.error().Is(taskrunner::kNoResources)) return Decision{Outcome::kGiveBack, {}, {}};
  if (!run) {
    // No result because the service is stopping (never started, or killed by
    // the cancellation) is released like an aborted run, and so is a command
    // that could not start (a missing directory may come back); any other
    // failure of the runner is final.
    if (run.error().Is(ErrorKind::kCanceled) || stopping) return release(reason::kShutdown, {});
    if (run.error().Is(taskrunner::kStartFailed)) return release(reason::kStartFailed, {});
    return Decision{Outcome::kFail, reason::kRunError, {}};
  }
  const auto& r = *run;
  if (r.OutputTooLarge) return Decision{Outcome::kFail, reason::kOutputTooLarge, "Task failed permanently"};
  if (r.TimedOut) return release(stopping ? reason::kShutdown : reason::kTimeout, "Task timed out");
  if (r.Stalled) return release(stopping ? reason::kShutdown : reason::kStalled, "Task stalled");
  // After the stop signal every ending but success and a retry request is
  // the stop's doing (the signal may have reached the command as well).
  switch (r.Status) {
    case TaskStatus::TaskStatusCompleted: return Decision{Outcome::kComplete, {}, "Task completed successfully"};
    case TaskStatus::TaskStatusAborted: return release(reason::kShutdown, "Task aborted");
    case TaskStatus::TaskStatusInterrupted:
      return release(stopping ? reason::kShutdown : reason::kSignal, "Task interrupted externally");
    case TaskStatus::TaskStatusRetry:
      if (attempt >= maxAttempts) return release(reason::kRetry, "Task failed, retrying");
      return Decision{Outcome::kBackoff, reason::kRetry, "Task failed, retrying"};
    case TaskStatus::TaskStatusFailed:
    default:
      if (stopping) return release(reason::kShutdown, "Task ended after the stop signal, releasing it");
      return Decision{Outcome::kFail, reason::kExit, "Task failed permanently"};
  }
}

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kComplete: return "completed";
    case Outcome::kBackoff: return "backoff";
    case Outcome::kRelease: return "released";
    case Outcome::kFail: return "failed";
    case Outcome::kExhausted: return "exhausted";
    case Outcome::kGiveBack: return "given back";
  }
  return "failed";
}

bool DelaysRetry(std::string_view why) {
  return why == reason::kSignal || why == reason::kTimeout || why == reason::kStalled || why == reason::kStartFailed ||
         why == reason::kRetry;
}

std::chrono::milliseconds RetryDelay(const config::RetryDelayConfig& delay, std::int32_t attempt, std::int64_t taskId) {
  using std::chrono::milliseconds;
  const milliseconds max = delay.Max;
  milliseconds full = delay.Base;
  // Doubling stops at the cap (and long before the count could overflow).
  for (std::int32_t i = 1; i < attempt && full < max; ++i) full *= 2;
  full = std::min(full, max);
  // splitmix64 of the run: a fraction in [0, 1) that differs from task to
  // task and from attempt to attempt.
  std::uint64_t x = static_cast<std::uint64_t>(taskId) * 0x9e3779b97f4a7c15ULL + static_cast<std::uint32_t>(attempt);
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  x ^= x >> 31;
  const double fraction = static_cast<double>(x >> 11) / static_cast<double>(std::uint64_t{1} << 53);
  const auto half = full.count() / 2;
  return milliseconds(half + static_cast<std::int64_t>(static_cast<double>(full.count() - half) * fraction));
}

}  // namespace drovane::queue
