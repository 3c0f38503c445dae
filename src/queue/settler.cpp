#include "queue/settler.hpp"

#include <utility>

namespace drovane::queue {

Settler::Settler() : thread_([this](const std::stop_token& stop) { loop(stop); }) {}

Settler::~Settler() {
  {
    std::unique_lock lock(mu_);
    (void)drain(lock);
  }
  thread_.request_stop();
  // jthread's destructor joins; the wait in loop ends on the stop request.
}

std::optional<Error> Settler::Hand(Job job) {
  std::unique_lock lock(mu_);
  auto err = drain(lock);
  job_.emplace(std::move(job));
  cv_.notify_all();
  return err;
}

std::optional<Error> Settler::Wait() {
  std::unique_lock lock(mu_);
  return drain(lock);
}

std::optional<Error> Settler::drain(std::unique_lock<std::mutex>& lock) {
  cv_.wait(lock, [&] { return !job_ && !busy_; });
  return std::exchange(err_, std::nullopt);
}

void Settler::loop(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  while (cv_.wait(lock, stop, [&] { return job_.has_value(); })) {
    Job job = std::move(*job_);
    job_.reset();
    busy_ = true;
    lock.unlock();
    std::optional<Error> err = job();
    job = nullptr;  // what the job captured goes before the worker learns it ended
    lock.lock();
    busy_ = false;
    err_ = std::move(err);  // empty here: Hand took any earlier one before this job started
    cv_.notify_all();
  }
}

}  // namespace drovane::queue
