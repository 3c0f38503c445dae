// Growing pauses between the attempts of a retried call. Every retried call
// of the service takes its pauses from one RetryPolicy: the first pause, the
// cap that doubling stops at, and whether a cancelled scope ends a pause.
//
//   Pauses pauses({.first = 100ms, .cap = 5s, .stopOnScope = false});
//   while (!try_once()) pauses.Wait(scope);   // 100 ms, 200 ms, ... 5 s, 5 s
//
// The pauses are taken on a Clock (Options of the components that retry):
// the real one, or a test's, which records them instead of waiting.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "core/scope.hpp"

namespace drovane {

struct RetryPolicy {
  std::chrono::nanoseconds first{0};
  std::chrono::nanoseconds cap{0};
  // The cancellation of the scope passed to Wait ends a pause at once;
  // otherwise a pause is a plain timed wait.
  bool stopOnScope = false;
  // What the pauses are for ("claim"), so that a clock can tell them apart.
  std::string_view what = {};
};

// The real pause: a timed wait, which the scope's cancellation ends at once
// when the policy says so.
inline void TakePause(std::chrono::nanoseconds d, const RetryPolicy& policy, const Scope& scope) {
  if (policy.stopOnScope) {
    (void)scope.WaitFor(d);
  } else {
    SleepFor(d);
  }
}

// The clock that retries take their pauses on. A component that retries
// takes one in its options; null is the real clock (TakePause). A test's
// clock records the pauses, or acts on them, instead of waiting.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual void Pause(std::chrono::nanoseconds d, const RetryPolicy& policy, const Scope& scope) = 0;
};
using ClockPtr = std::shared_ptr<Clock>;

class Pauses {
 public:
  explicit Pauses(RetryPolicy policy, ClockPtr clock = nullptr)
      : policy_(policy), clock_(std::move(clock)), next_(policy.first) {}

  // Waits out the next pause, then doubles the one after up to the cap.
  // True when the scope is cancelled once the pause is over.
  bool Wait(const Scope& scope) {
    const auto d = next_;
    next_ = std::min(next_ * 2, policy_.cap);
    if (clock_) {
      clock_->Pause(d, policy_, scope);
    } else {
      TakePause(d, policy_, scope);
    }
    return scope.Cancelled();
  }
  // The pause that Wait takes next.
  std::chrono::nanoseconds Next() const { return next_; }
  // Starts the series again at the first pause (after a success).
  void Reset() { next_ = policy_.first; }

 private:
  RetryPolicy policy_;
  ClockPtr clock_;
  std::chrono::nanoseconds next_;
};

}  // namespace drovane
