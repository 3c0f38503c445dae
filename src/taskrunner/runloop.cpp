/*
 * Hands started runs from other threads to one polling thread through an inbox guarded by mu_,
 * with an eventfd to interrupt the poll. Each round of the loop empties the inbox, gathers
 * descriptors and the earliest due time, waits, then advances its runs and reports the finished
 * ones. Stop refuses new runs before it ends the thread, so nothing is queued after its final
 * sweep.
 */
#include "taskrunner/runloop.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace drovane::taskrunner {

RunLoop::RunLoop() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

RunLoop::~RunLoop() { Stop(StopSoon()); }

Status RunLoop::Start() {
  if (thread_.joinable()) return {};  // started already
  if (!wakeFd_) return Fail(Error(ErrnoError("eventfd", errno).What(), kNoResources));
  {
    MutexLock lock(mu_);
    running_ = true;
  }
  quit_ = false;
  auto started = StartThread("runloop", [this] { loop(); });
  if (!started) {
    MutexLock lock(mu_);
    running_ = false;
    return Fail(std::move(started.error()));
  }
  thread_ = std::move(*started);
  return {};
}

void RunLoop::Stop(Deadline) {
  {
    MutexLock lock(mu_);
    running_ = false;
  }
  if (thread_.joinable()) {
    quit_ = true;
    wake();
    thread_.join();
  }
  std::vector<Entry> left;
  {
    MutexLock lock(mu_);
    left.swap(inbox_);
  }
  // Dropped here: their process groups are killed and reaped.
}

void RunLoop::wake() {
  const std::uint64_t one = 1;
  while (::write(wakeFd_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
}

void RunLoop::Watch(std::unique_ptr<ActiveRun> run, Ended ended) {
  {
    MutexLock lock(mu_);
    if (running_) {
      inbox_.push_back(Entry{std::move(run), std::move(ended)});
      wake();
      return;
    }
  }
  // With mu_ released by now, ended may call Watch again without blocking on its own thread's
  // lock.
  run.reset();
  ended(Fail("the run loop does not run", kNoResources));
}

void RunLoop::loop() {
  // Feeding a command whose input has closed must fail with EPIPE, not end
  // the service.
  SigpipeHold hold;
  std::vector<Entry> runs;
  std::vector<pollfd> fds;
  std::vector<std::size_t> firstFd;  // per run: where its descriptors start in fds
  while (!quit_) {
    {
      MutexLock lock(mu_);
      for (auto& e : inbox_) runs.push_back(std::move(e));
      inbox_.clear();
    }
    fds.clear();
    firstFd.clear();
    fds.push_back(pollfd{wakeFd_.get(), POLLIN, 0});
    std::optional<ActiveRun::Clock::time_point> due;
    for (auto& e : runs) {
      firstFd.push_back(fds.size());
      auto d = e.run->Watch(fds);
      if (d && (!due || *d < *due)) due = d;
    }
    // An end mark for the last run: if the first has two descriptors and the second three, firstFd
    // is 1, 3, 6 (slot 0 is the eventfd's).
    firstFd.push_back(fds.size());
    PollUntil(fds, due);
    if (fds.front().revents != 0) {
      // Reading resets the eventfd's counter to zero; left unread, it would make later polls
      // return at once.
      std::uint64_t n = 0;
      while (::read(wakeFd_.get(), &n, sizeof n) < 0 && errno == EINTR) {}
    }
    const auto now = ActiveRun::Clock::now();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      auto& e = runs[i];
      const std::span<const pollfd> own(fds.data() + firstFd[i], firstFd[i + 1] - firstFd[i]);
      if (!e.run->Advance(own, now)) {
        // Survivors close the gaps in order: if only the second of three is over, the third moves
        // to slot 1.
        if (kept != i) runs[kept] = std::move(e);
        ++kept;
        continue;
      }
      auto result = e.run->Finish();
      e.run.reset();
      e.ended(std::move(result));
    }
    runs.resize(kept);
  }
}

}  // namespace drovane::taskrunner
