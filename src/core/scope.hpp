// Cancellation scopes.
//
// A CancelSource owns the cancel operation; the Scope handles it gives out can be
// copied freely and shared between threads. A scope is cancelled once; after
// that Err() gives "context canceled". Waiting works three ways:
//   - Wait()/WaitFor() block the calling thread;
//   - Fd() is an eventfd that becomes readable on cancellation, for poll();
//   - OnCancel() registers a callback that runs once on cancellation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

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
  // Owned by the scope; never read from or closed by callers.
  int Fd() const;

  // Runs fn once when the scope is cancelled (at once, on this thread, if it
  // already is). Destroying the registration before that unregisters fn and
  // waits for a running call of it to finish.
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
    std::shared_ptr<detail::ScopeState> state_;
    std::uint64_t id_ = 0;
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
  void Cancel() const;
  bool Cancelled() const;

 private:
  std::shared_ptr<detail::ScopeState> state_;
};

// Sleeps for the duration, whatever happens to any scope.
void SleepFor(std::chrono::nanoseconds d);

}  // namespace drovane
