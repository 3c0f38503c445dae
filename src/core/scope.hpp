// Cancellation scopes, built on std::stop_source and std::stop_callback.
//
// A CancelSource owns the cancel operation; the Scope handles it gives out can be
// copied freely and shared between threads. A scope is cancelled once; after
// that Err() gives "context canceled". Waiting works four ways:
//   - Wait()/WaitFor() block the calling thread;
//   - Fd() is an eventfd that becomes readable on cancellation, for poll(); a
//     scope opens it on first use and all its copies share it;
//   - OnCancel() registers a callback that runs once on cancellation;
//   - Token() gives the std::stop_token, for std::condition_variable_any and
//     std::jthread.
// Scope::Never() is one process-wide scope that nothing cancels.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/error.hpp"

namespace drovane {

namespace detail {
struct ScopeState;
}

class Scope {
 public:
  // A scope that is never cancelled.
  static Scope Never();

  bool Cancelled() const;
  // The cancellation error, "context canceled" (kind Canceled).
  Error Err() const;

  // Blocks until the scope is cancelled.
  void Wait() const;
  // Blocks until cancelled or the time has passed; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const;

  // A descriptor that polls readable (POLLIN) once the scope is cancelled.
  // Owned by the scope; never read from or closed by callers. -1 only when
  // the system has no descriptor left, and then it never polls readable.
  int Fd() const;

  std::stop_token Token() const;

  // Runs fn once when the scope is cancelled (at once, on this thread, if it
  // already is). Destroying the registration before that unregisters fn and
  // waits for a running call of it to finish (unless fn itself destroys it).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Scope;
    std::unique_ptr<std::stop_callback<std::function<void()>>> callback_;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  friend class CancelSource;
  explicit Scope(std::shared_ptr<detail::ScopeState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ScopeState> state_;
};

// Owns a scope and its cancel operation. Cancelling twice has no effect.
class CancelSource {
 public:
  CancelSource();
  Scope scope() const { return Scope(state_); }
  void Cancel();
  bool Cancelled() const;

 private:
  std::shared_ptr<detail::ScopeState> state_;
};

// Sleeps for the duration, whatever happens to any scope.
void SleepFor(std::chrono::nanoseconds d);

}  // namespace drovane
