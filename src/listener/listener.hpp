// The notification listener: one connection of its own that listens on one
// channel per queue name and rings that queue's Doorbell for each
// notification. After every (re)connection it rings every bell again
// (Doorbell::kConnected), so that workers look for tasks notified while no
// connection listened. Channels named in Options::mailboxes keep their
// payloads instead: each notification becomes a Message in the channel's
// Mailbox, and every (re)connection puts a "Connected" message there.
//
//   auto listener = listener::ListenQueues(names, connString, ctx);
//   DoorbellPtr bell = listener.Bells().at(name).front();
//   if (auto st = listener.Start(); !st) ...
//   ... Stop (or ctx cancelled): the listener closes its connection, then
//   ... every bell and mailbox ...
//   listener.Stop(deadline);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "listener/message.hpp"
#include "metrics/metrics.hpp"

namespace drovane::listener {

struct Options {
  // The pause after a failed acquire; not cut short by the cancellation of ctx.
  std::chrono::nanoseconds acquirePause = std::chrono::seconds(1);
  // Where the connection state is shown; may be null.
  std::shared_ptr<metrics::Registry> metrics;
  // Channels whose payloads are read: each gets a Mailbox, not a bell.
  std::vector<std::string> mailboxes;
};

// Owns the listener thread, with the shape of core/lifecycle.hpp: Start
// starts it, Stop (or the cancellation of ctx) ends it, Stop and the
// destructor join it. The way out does no work that waits on the server, so
// Stop ends at once whatever its deadline.
class Listener final : public Service {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  ~Listener() override = default;

  // Starts the listener thread, which makes its connection; "cannot start a
  // thread" when it cannot be started. Later calls do nothing.
  Status Start() override;
  // Ends the thread (it closes its connection, then every bell and mailbox)
  // and joins it. Closes the bells and mailboxes too when Start failed or
  // was never called, so nobody waits on them forever.
  void Stop(Deadline deadline) override;

  // The bells and mailboxes; filled before the thread starts and never
  // changed afterwards.
  const BellMap& Bells() const { return channels_.bells; }
  const MailboxMap& Mailboxes() const { return channels_.mailboxes; }

  // Waits for the listener thread to end: after ctx was cancelled it closes
  // its connection, then every bell and mailbox; it also ends at once when
  // the connection string cannot be used. Returns at once if never started.
  void Join();

 private:
  friend Listener ListenQueues(const std::vector<std::string>& queues, const std::string& connString, Scope ctx,
                               Options options);
  struct Thread;
  struct ThreadDeleter {
    void operator()(Thread* t) const;
  };

  Channels channels_;
  std::unique_ptr<Thread, ThreadDeleter> thread_;
};

// Makes one Doorbell per name of queues that is not one of
// options.mailboxes (a name given twice gets two), and one Mailbox (capacity 1024) per distinct name of
// options.mailboxes; starts no thread yet (Listener::Start does).
Listener ListenQueues(const std::vector<std::string>& queues, const std::string& connString, Scope ctx,
                      Options options = {});

// The body of the listener thread: its own connection from connString,
// passes until ctx is cancelled, then the connection closed and every bell
// and mailbox closed.
void listen(const Channels& chans, const std::string& connString, const Scope& ctx, const Options& options = {});

// One pass on the connection of source (opened afresh if it broke): LISTEN
// on every name, every bell rung (kConnected) and a "Connected" message to
// every mailbox, then notifications until the wait fails. Returns an error
// for a cancelled pass or an unknown channel. The connection stays open for
// the next pass.
Status listenOnPool(const Channels& chans, db::SingleConn& source, const Scope& ctx, const Options& options = {});

}  // namespace drovane::listener
