// Clocks for tests: the pauses of retries handed to a function instead of
// being waited out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "core/retry.hpp"

namespace drovane::test {

class HookClock final : public Clock {
 public:
  using Fn = std::function<void(std::chrono::nanoseconds, const RetryPolicy&, const Scope&)>;
  explicit HookClock(Fn fn) : fn_(std::move(fn)) {}
  void Pause(std::chrono::nanoseconds d, const RetryPolicy& policy, const Scope& scope) override {
    fn_(d, policy, scope);
  }

 private:
  Fn fn_;
};

// Every pause goes to fn, none is waited out.
inline ClockPtr PauseHook(std::function<void(std::chrono::nanoseconds)> fn) {
  return std::make_shared<HookClock>(
      [fn = std::move(fn)](std::chrono::nanoseconds d, const RetryPolicy&, const Scope&) { fn(d); });
}

}  // namespace drovane::test
