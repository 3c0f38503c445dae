// Cancelling running tasks. drovane.cancel_task marks a running task
// (cancel_requested) and notifies the channel "drovane:cancel" with the
// task's id; every node's listener hears it. Any login may notify any
// channel, so a notification is only a hint: the task's own row decides.
// RunCancels knows which tasks this process runs: a worker starts each run
// through it and runs the command under the run's scope, and CancelWatcher,
// a thread of the service, reads the channel, asks the database which of the
// tasks named there or running here this process claimed and were marked,
// and cancels those runs.
//
//   auto cancels = std::make_shared<RunCancels>();
//   CancelWatcher watcher(pool, instanceId, listener.Mailboxes().at(kCancelChannel), cancels, ctx);
//   if (auto st = watcher.Start(); !st) ...
//   ... in a worker:
//   auto run = cancels->Start(task.Id, ctx);
//   runs->Watch(runner->Begin(task, run->scope()), ...);
//   if (run->Requested()) ... the run was cancelled: record it, run it no more ...
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/lifecycle.hpp"
#include "core/mutex.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "listener/message.hpp"

namespace drovane::queue {

// The channel on which drovane.cancel_task names the running task to stop.
using config::kCancelChannel;

class RunCancels {
 public:
  // One run of a task; unregistered when destroyed.
  class Run {
   public:
    Run(RunCancels* owner, std::int64_t taskId, const Scope& ctx);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Cancelled when ctx is, or when the task is cancelled.
    Scope scope() const { return source_.scope(); }
    // Whether the task was cancelled (rather than the run stopped with ctx).
    bool Requested() const;

   private:
    friend class RunCancels;
    void cancel();

    RunCancels* owner_;
    std::int64_t taskId_;
    CancelSource source_;
    Scope::Registration forward_;
    mutable Mutex mu_;
    bool requested_ DROVANE_GUARDED_BY(mu_) = false;
  };

  // Registers a run of the task. A cancel of the task that came shortly
  // before (its claim and the cancel crossed) stops it at once.
  std::unique_ptr<Run> Start(std::int64_t taskId, const Scope& ctx);

  // Stops the run of the task if this process runs it; otherwise keeps the id
  // for a while, for a run of it that is about to start. Only for a task
  // whose row says that its cancel was requested.
  void Cancel(std::int64_t taskId);

  // The tasks running now.
  std::vector<std::int64_t> Running() const;

  // How long, and how many, cancels of tasks not running here are kept.
  static constexpr std::chrono::seconds kRecentFor{30};
  static constexpr std::size_t kRecentMax = 4096;

 private:
  void finish(std::int64_t taskId, Run* run);

  // Taken before a Run's own mu_ when both are held.
  mutable Mutex mu_;
  std::map<std::int64_t, Run*> running_ DROVANE_GUARDED_BY(mu_);
  std::deque<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> recent_ DROVANE_GUARDED_BY(mu_);
};

// Reads the cancel channel's mailbox (the listener puts each notification
// there, whose payload names a task, a message after every (re)connection,
// and one when it ends) on a
// thread of its own from Start until Stop or the cancellation of ctx
// (core/lifecycle.hpp; a look-up under way is cut off at once, so Stop ends
// at once). Each time messages come it takes all that wait and sends one
// look-up: of the tasks they name and every task running here (after a
// (re)connection of the listener: of every task it holds), those that this
// process claimed and whose cancel was requested. So a payload from anyone
// else cancels nothing, and a notification lost (with the connection, or to
// a full mailbox) is made up for by the next look-up.
class CancelWatcher final : public Service {
 public:
  CancelWatcher(std::shared_ptr<db::Pool> pool, std::int64_t instanceId, listener::MailboxPtr chan,
                std::shared_ptr<RunCancels> cancels, const Scope& ctx);
  ~CancelWatcher() override;
  CancelWatcher(const CancelWatcher&) = delete;
  CancelWatcher& operator=(const CancelWatcher&) = delete;

  Status Start() override;
  void Stop(Deadline deadline) override;

 private:
  // How many task ids of payloads one look-up takes at most; the rest wait
  // for the next one.
  static constexpr std::size_t kMaxNamed = 1024;

  void run(const Scope& stop);
  // Cancels the runs of the named tasks and of those running here (all:
  // of every task this instance holds) whose cancel was requested.
  void lookUp(const Scope& stop, std::vector<std::int64_t> named, bool all);

  std::shared_ptr<db::Pool> pool_;
  std::int64_t instanceId_;
  listener::MailboxPtr chan_;
  std::shared_ptr<RunCancels> cancels_;
  ServiceThread thread_;  // last: joined before the members it uses go
};

}  // namespace drovane::queue
