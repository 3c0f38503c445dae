// Growing pauses between the attempts of a retried call. Every retried call
// of the service takes its pauses from one RetryPolicy: the first pause, the
// cap that doubling stops at, and whether a cancelled scope ends a pause.
//
//   Pauses pauses({.first = 100ms, .cap = 5s, .stopOnScope = false});
//   while (!try_once()) pauses.Wait(scope);   // 100 ms, 200 ms, ... 5 s, 5 s
//
// The wait itself can be replaced (Options of the components that retry):
// tests record the pauses instead of taking them.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

#include "core/scope.hpp"

namespace drovane {

struct RetryPolicy {
  std::chrono::nanoseconds first{0};
  std::chrono::nanoseconds cap{0};
  // The cancellation of the scope passed to Wait ends a pause at once;
  // otherwise a pause is a plain timed wait.
  bool stopOnScope = false;
};

// Takes a pause of the given length in place of the real wait.
using PauseFn = std::function<void(std::chrono::nanoseconds)>;

class Pauses {
 public:
  explicit Pauses(RetryPolicy policy, PauseFn pause = {})
      : policy_(policy), pause_(std::move(pause)), next_(policy.first) {}

  // Waits out the next pause, then doubles the one after up to the cap.
  // True when the scope is cancelled once the pause is over.
  bool Wait(const Scope& scope) {
    const auto d = next_;
    next_ = std::min(next_ * 2, policy_.cap);
    if (pause_) {
      pause_(d);
    } else if (policy_.stopOnScope) {
      (void)scope.WaitFor(d);
    } else {
      SleepFor(d);
    }
    return scope.Cancelled();
  }
  // The pause that Wait takes next.
  std::chrono::nanoseconds Next() const { return next_; }
  // Starts the series again at the first pause (after a success).
  void Reset() { next_ = policy_.first; }

 private:
  RetryPolicy policy_;
  PauseFn pause_;
  std::chrono::nanoseconds next_;
};

}  // namespace drovane
