// Cancelling running tasks. drovane.cancel_task marks a running task
// (cancel_requested) and notifies the channel "drovane:cancel" with the
// task's id; every node's listener hears it. Any login may notify any
// channel, so a notification is only a hint: the task's own row decides.
// The process's db::HeldClaims knows which tasks this process runs: a worker
// registers each run with its claim's hold and runs the command under the
// run's scope, and CancelWatcher, a thread of the service, reads the channel,
// asks the database which of the tasks named there or running here this
// process claimed and were marked, and cancels those runs.
//
//   CancelWatcher watcher(pool, instanceId, listener.Mailboxes().at(kCancelChannel), held, ctx);
//   if (auto st = watcher.Start(); !st) ...
//   ... in a worker:
//   Scope run = hold.StartRun(ctx);
//   runs->Watch(runner->Begin(task, run), ...);
//   if (hold.EndRun()) ... the run was cancelled: record it, run it no more ...
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/lifecycle.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "db/held_claims.hpp"
#include "listener/message.hpp"

namespace drovane::queue {

// The channel on which drovane.cancel_task names the running task to stop.
using config::kCancelChannel;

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
                std::shared_ptr<db::HeldClaims> held, const Scope& ctx);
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
  std::shared_ptr<db::HeldClaims> held_;
  ServiceThread thread_;  // last: joined before the members it uses go
};

}  // namespace drovane::queue
