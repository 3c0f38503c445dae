// The notification listener: one connection of its own that listens on one
// channel per queue name and turns each notification into a Message in that
// queue's MessageChan. After every (re)connection every queue also gets a
// "Connected" message.
//
//   auto listener = listener::ListenQueues(names, connString, ctx);
//   MessageChanPtr chan = listener.Chans().at(name);
//   ... ctx cancelled: the listener closes its connection, then every queue ...
//   listener.Join();
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "listener/message.hpp"
#include "metrics/metrics.hpp"

namespace drovane::listener {

// Queue name to its message queue; one entry per distinct name.
using MessageChans = std::map<std::string, MessageChanPtr>;

struct Options {
  // The pause after a failed acquire; not cut short by the cancellation of ctx.
  std::chrono::nanoseconds acquirePause = std::chrono::seconds(1);
  // Where the connection state is shown; may be null.
  std::shared_ptr<metrics::Registry> metrics;
};

// Owns the listener thread: joins it on destruction, and a destroyed listener
// whose ctx is still live stops as if ctx had been cancelled.
class Listener {
 public:
  Listener() = default;
  Listener(Listener&&) noexcept = default;
  Listener& operator=(Listener&&) noexcept = default;
  ~Listener() = default;

  // The map of message queues; filled before the thread starts and never
  // changed afterwards.
  const MessageChans& Chans() const { return chans_; }

  // Waits for the listener thread to end: after ctx was cancelled it closes
  // its connection, then every queue; it also ends at once when the
  // connection string cannot be used.
  void Join();

 private:
  friend Listener ListenQueues(const std::vector<std::string>& queues, const std::string& connString, Scope ctx,
                               Options options);
  struct Thread;
  struct ThreadDeleter {
    void operator()(Thread* t) const;
  };

  MessageChans chans_;
  std::unique_ptr<Thread, ThreadDeleter> thread_;
};

// Makes one MessageChan (capacity 1024) per distinct name (a repeated name
// keeps the queue made for its last occurrence), starts the listener thread
// and returns at once, before any connection is made.
Listener ListenQueues(const std::vector<std::string>& queues, const std::string& connString, Scope ctx,
                      Options options = {});

// The body of the listener thread: its own connection from connString,
// passes until ctx is cancelled, then the connection closed and every queue
// closed.
void listen(const MessageChans& chans, const std::string& connString, const Scope& ctx, const Options& options = {});

// One pass on the connection of source (opened afresh if it broke): LISTEN
// on every queue name, a "Connected" message to every queue, then
// notifications until the wait fails. Returns an error for a cancelled put or
// an unknown channel. The connection stays open for the next pass.
Status listenOnPool(const MessageChans& chans, db::SingleConn& source, const Scope& ctx,
                    const Options& options = {});

}  // namespace drovane::listener
