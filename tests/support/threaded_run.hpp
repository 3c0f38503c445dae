// A run for the tests' own runners: a function that computes a result on a
// thread of the run's own, watched like any ActiveRun through an eventfd
// that the thread raises when it has the result. Dropping the run before its
// end waits for the thread: the function is expected to honour the
// cancellation of the scope it was given.
//
//   std::unique_ptr<taskrunner::ActiveRun> Begin(const Task& task, const Scope& ctx) override {
//     return test::RunOnThread([=] { return Compute(task, ctx); });
//   }
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "core/fd.hpp"
#include "core/lifecycle.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::test {

class ThreadedRun final : public taskrunner::ActiveRun {
 public:
  explicit ThreadedRun(UniqueFd done) : done_(std::move(done)) {}
  ~ThreadedRun() override {
    if (thread_.joinable()) thread_.join();
  }
  ThreadedRun(const ThreadedRun&) = delete;
  ThreadedRun& operator=(const ThreadedRun&) = delete;

  void Start(std::function<Result<taskrunner::TaskResult>()> compute) {
    thread_ = std::thread([this, compute = std::move(compute)] {
      result_ = compute();
      const std::uint64_t one = 1;
      while (::write(done_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
    });
    NameThread(thread_.native_handle(), "run");
  }

  std::optional<Clock::time_point> Watch(std::vector<pollfd>& fds) override {
    fds.push_back(pollfd{done_.get(), POLLIN, 0});
    return std::nullopt;
  }
  bool Advance(std::span<const pollfd> fds, Clock::time_point) override {
    return !fds.empty() && fds.front().revents != 0;
  }
  Result<taskrunner::TaskResult> Finish() override {
    if (thread_.joinable()) thread_.join();
    return std::move(result_);
  }

 private:
  UniqueFd done_;
  Result<taskrunner::TaskResult> result_ = Fail("no result");
  std::thread thread_;
};

// Starts compute on a thread of its own; a run that cannot get its eventfd
// or thread is over at once with an error of kind kNoResources.
inline std::unique_ptr<taskrunner::ActiveRun> RunOnThread(std::function<Result<taskrunner::TaskResult>()> compute) {
  const int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return taskrunner::EndedRun(Fail(Error(ErrnoError("eventfd", errno).What(), taskrunner::kNoResources)));
  auto run = std::make_unique<ThreadedRun>(UniqueFd(fd));
  try {
    run->Start(std::move(compute));
  } catch (const std::system_error& e) {
    return taskrunner::EndedRun(Fail(Error("cannot start a thread: " + e.code().message(), taskrunner::kNoResources)));
  }
  return run;
}

}  // namespace drovane::test
