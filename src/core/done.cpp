#include "core/done.hpp"

#include <condition_variable>
#include <mutex>

namespace drovane {

struct Done::State {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
};

Done::Done() : state_(std::make_shared<State>()) {}

void Done::Raise() {
  std::lock_guard lock(state_->mu);
  state_->raised = true;
  state_->cv.notify_all();
}

bool Done::Raised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

void Done::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->raised; });
}

bool Done::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->raised; });
}

}  // namespace drovane
