/*
 * Provides the wait that loops over runs are built on, and the simplest such loop, which drives
 * one run on the calling thread. A round is Watch, PollUntil, Advance, with Finish once Advance
 * returns true. Runs that were over before they started take the same path with a result stored
 * beforehand.
 */
#include "taskrunner/taskrunner.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>

namespace drovane::taskrunner {
namespace {

class Ended final : public ActiveRun {
 public:
  explicit Ended(Result<TaskResult> result) : result_(std::move(result)) {}
  // The clock's epoch is already past, so PollUntil's timeout clamps to 0 and Advance follows
  // without a wait.
  std::optional<Clock::time_point> Watch(std::vector<pollfd>&) override { return Clock::time_point{}; }
  bool Advance(std::span<const pollfd>, Clock::time_point) override { return true; }
  Result<TaskResult> Finish() override { return std::move(result_); }

 private:
  Result<TaskResult> result_;
};

}  // namespace

std::unique_ptr<ActiveRun> EndedRun(Result<TaskResult> result) { return std::make_unique<Ended>(std::move(result)); }

Result<TaskResult> Drive(ActiveRun& run) {
  SigpipeHold hold;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    PollUntil(fds, run.Watch(fds));
    if (run.Advance(fds, ActiveRun::Clock::now())) return run.Finish();
  }
}

void PollUntil(std::vector<pollfd>& fds, std::optional<ActiveRun::Clock::time_point> due) {
  int timeout = -1;
  if (due) {
    // Rounded up: 0.4 ms left waits 1 ms, where a timeout cut to 0 would spin until due. A time
    // already past gives 0, not a negative, which poll takes as no limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - ActiveRun::Clock::now()).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }
  if (::poll(fds.data(), fds.size(), timeout) < 0) {
    for (auto& p : fds) p.revents = 0;
    if (errno != EINTR) ::poll(nullptr, 0, 10);  // out of kernel memory: look again shortly
  }
}

SigpipeHold::SigpipeHold() {
  sigemptyset(&pipeSet_);
  sigaddset(&pipeSet_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
}

SigpipeHold::~SigpipeHold() {
  // A SIGPIPE that a write raised meanwhile is pending on this thread: taken
  // off, so that restoring the mask does not deliver it.
  timespec zero{0, 0};
  while (::sigtimedwait(&pipeSet_, nullptr, &zero) > 0 || errno == EINTR) {}
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace drovane::taskrunner
