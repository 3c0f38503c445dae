// RunLoop: one thread that watches every started run of the service (their
// pipes, pidfds, cancellations and deadlines, through ActiveRun) in one
// poll loop, so that the number of threads does not grow with the number of
// commands running at once. The workers start runs on their own threads
// (TaskRunner::Begin) and hand them over; the loop tells each worker, on the
// loop's thread, when one of its runs is over.
//
//   RunLoop runs;
//   if (auto st = runs.Start(); !st) ...
//   runs.Watch(runner.Begin(task, scope), [](Result<TaskResult> r) { ... });
//   ...
//   runs.Stop(deadline);  // the runs still watched are killed
//
// It has the shape of core/lifecycle.hpp. The owner stops the workers (which
// wait for their runs) before the loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/fd.hpp"
#include "core/lifecycle.hpp"
#include "core/mutex.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::taskrunner {

class RunLoop final : public Service {
 public:
  // Called once per run, on the loop's thread, with the run's result. It
  // must not block.
  using Ended = std::move_only_function<void(Result<TaskResult>)>;

  RunLoop();
  ~RunLoop() override;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  // Starts the loop's thread; "cannot start a thread: ..." when it cannot.
  Status Start() override;
  // Ends the thread; runs still watched are dropped (their process groups
  // killed) and their Ended never called. Idempotent.
  void Stop(Deadline deadline) override;

  // Hands a started run over. A loop that does not run (never started,
  // stopped, or without an eventfd) ends the run at once and calls ended on
  // the calling thread with an error of kind kNoResources.
  void Watch(std::unique_ptr<ActiveRun> run, Ended ended) DROVANE_EXCLUDES(mu_);

 private:
  struct Entry {
    std::unique_ptr<ActiveRun> run;
    Ended ended;
  };
  void loop();
  void wake();

  // ---- Constant after construction.
  UniqueFd wakeFd_;  // an eventfd: readable when new runs wait or the stop came

  Mutex mu_;
  std::vector<Entry> inbox_ DROVANE_GUARDED_BY(mu_);  // handed over, not yet taken by the loop
  bool running_ DROVANE_GUARDED_BY(mu_) = false;      // the loop takes runs

  // ---- Set by Start and Stop, read by the loop.
  std::atomic<bool> quit_{false};
  // ---- The starting and stopping thread.
  std::jthread thread_;
};

}  // namespace drovane::taskrunner
