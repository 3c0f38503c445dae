/*
 * A flag that is set and never cleared; waiters re-test it under the mutex, so a raise just before
 * a wait is not missed.
 */
#include "core/done.hpp"

#include "core/mutex.hpp"

namespace drovane {

struct DoneSignal::State {
  Mutex mu;
  CondVar cv;
  bool raised DROVANE_GUARDED_BY(mu) = false;
};

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

void DoneSignal::Raise() {
  MutexLock lock(state_->mu);
  state_->raised = true;
  state_->cv.SignalAll();
}

bool DoneSignal::Raised() const {
  MutexLock lock(state_->mu);
  return state_->raised;
}

void DoneSignal::Wait() const {
  MutexLock lock(state_->mu);
  while (!state_->raised) state_->cv.Wait(lock);
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  MutexLock lock(state_->mu);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!state_->raised) {
    // A time-out still reports the flag, which may be raised before the lock is retaken.
    if (!state_->cv.WaitUntil(lock, deadline)) return state_->raised;
  }
  return true;
}

}  // namespace drovane
