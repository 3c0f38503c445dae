#include "core/done.hpp"

#include <condition_variable>
#include <mutex>

namespace drovane {

struct DoneSignal::State {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
};

DoneSignal::DoneSignal() : state_(std::make_shared<State>()) {}

void DoneSignal::Raise() {
  std::lock_guard lock(state_->mu);
  state_->raised = true;
  state_->cv.notify_all();
}

bool DoneSignal::Raised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

void DoneSignal::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->raised; });
}

bool DoneSignal::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->raised; });
}

}  // namespace drovane
