#include <system_error>

#include "taskrunner/processrunner.hpp"

namespace drovane::taskrunner {

Reaper::~Reaper() { Drain(); }

void Reaper::joinFinishedLocked() {
  // A finished job's thread has returned or is about to: joining is brief.
  jobs_.remove_if([](const Job& j) { return j.done->load(); });
}

void Reaper::Adopt(std::function<void()> work) {
  // One instance of the work, whoever ends up running it.
  auto fn = std::make_shared<std::function<void()>>(std::move(work));
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mu_);
    joinFinishedLocked();
    try {
      jobs_.push_back(Job{std::jthread([fn, done] {
                            (*fn)();
                            done->store(true);
                          }),
                          done});
      return;
    } catch (const std::system_error&) {
      // No thread to spare: do the work here, below, after the lock.
    }
  }
  (*fn)();
}

void Reaper::Drain() {
  for (;;) {
    std::list<Job> jobs;
    {
      std::lock_guard lock(mu_);
      jobs.swap(jobs_);
    }
    if (jobs.empty()) return;
    jobs.clear();  // joins each thread
  }
}

std::size_t Reaper::Pending() {
  std::lock_guard lock(mu_);
  joinFinishedLocked();
  return jobs_.size();
}

}  // namespace drovane::taskrunner
