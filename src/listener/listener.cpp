#include "listener/listener.hpp"

#include <thread>

#include "core/log.hpp"

namespace drovane::listener {

namespace {

// The server's identifier limit in bytes. A longer name would be cut short
// into another channel, one that no notification for the queue ever uses, so
// it is refused like any other name the server cannot listen on.
constexpr std::size_t kMaxChannelBytes = 63;

Status listenTo(db::Conn& conn, const Scope& ctx, const std::string& name) {
  if (name.size() > kMaxChannelBytes) return Fail("channel name too long");
  // The name is sent as a quoted identifier, so the channel is exactly the
  // queue name and the name can never become SQL text of its own.
  auto quoted = conn.QuoteIdentifier(name);
  if (!quoted) return Fail(quoted.error());
  return conn.SimpleExec(ctx, "LISTEN " + *quoted);
}

void closeAll(const Channels& chans) {
  for (const auto& [name, bells] : chans.bells) {
    for (const auto& bell : bells) bell->Close();
  }
  for (const auto& [name, box] : chans.mailboxes) box->Close();
}

// LISTEN on name, logged as before each queue's LISTEN.
void subscribe(db::Conn& conn, const Scope& ctx, const std::string& name) {
  log::Debug("Listener: listening to queue", {{"queue", name}});
  if (auto st = listenTo(conn, ctx, name); !st)
    log::Severe("Listener: failed to listen to queue", {{"queue", name}, log::Err(st.error())});
}

}  // namespace

// The thread, what it runs with, and the scope it runs under: cancelled by
// ctx or by Stop.
struct Listener::Thread {
  std::string connString;
  Scope ctx;
  Options options;
  CancelSource stop;
  bool started = false;
  std::jthread thread;
};

void Listener::ThreadDeleter::operator()(Thread* t) const {
  t->stop.Cancel();
  if (t->thread.joinable()) t->thread.join();
  delete t;
}

Status Listener::Start() {
  if (!thread_ || thread_->started) return {};
  thread_->started = true;
  auto started = StartThread("listener", [chans = channels_, t = thread_.get()] {
    auto forward = t->ctx.OnCancel([stop = t->stop]() mutable { stop.Cancel(); });
    listen(chans, t->connString, t->stop.scope(), t->options);
  });
  if (!started) {
    closeAll(channels_);
    return Fail("failed to start the listener", std::move(started.error()));
  }
  thread_->thread = std::move(*started);
  return {};
}

void Listener::Stop(Deadline) {
  if (!thread_) return;
  thread_->stop.Cancel();
  if (thread_->thread.joinable()) {
    thread_->thread.join();
  } else {
    closeAll(channels_);  // no thread will close them
  }
}

void Listener::Join() {
  if (thread_ && thread_->thread.joinable()) thread_->thread.join();
}

Listener ListenQueues(const std::vector<std::string>& queues, const std::string& connString, Scope ctx,
                      Options options) {
  Listener l;
  for (const auto& name : options.mailboxes) l.channels_.mailboxes[name] = std::make_shared<Mailbox>(kMailboxCapacity);
  for (const auto& name : queues) {
    if (!l.channels_.mailboxes.contains(name)) l.channels_.bells[name].push_back(std::make_shared<Doorbell>());
  }

  l.thread_.reset(new Listener::Thread{connString, std::move(ctx), std::move(options), {}, false, {}});
  return l;
}

void listen(const Channels& chans, const std::string& connString, const Scope& ctx, const Options& options) {
  // One connection of its own, kept from pass to pass until it breaks.
  auto conn = db::SingleConn::New(ctx, connString);
  if (!conn) {
    log::Severe("Listener: failed to create connection pool", {log::Err(conn.error())});
    closeAll(chans);
    return;
  }
  while (!ctx.Cancelled()) {
    if (auto st = listenOnPool(chans, **conn, ctx, options); !st && !ctx.Cancelled()) {
      log::Severe("Listener: failed to listen on pool", {log::Err(st.error())});
    }
  }
  log::Debug("Listener: context is done, exiting");
  (*conn)->Close();
  conn->reset();
  closeAll(chans);
}

Status listenOnPool(const Channels& chans, db::SingleConn& source, const Scope& ctx, const Options& options) {
  log::Debug("Listener: Attempting to acquire connection");
  auto conn = source.Get(ctx);
  if (!conn) {
    log::Severe("Listener: failed to acquire connection", {log::Err(conn.error())});
    (void)ctx.WaitFor(options.acquirePause);  // a stop ends the pause
    return {};
  }

  // Each bell is rung once its LISTEN has been sent: a worker that wakes
  // then and finds nothing will be rung by any later notification.
  for (const auto& [name, bells] : chans.bells) {
    subscribe(**conn, ctx, name);
    if (ctx.Cancelled()) return Fail(ctx.Err());
    for (const auto& bell : bells) bell->Ring(Doorbell::kConnected);
    log::Debug("Listener: sent connected message to channel", {{"queue", name}});
  }
  for (const auto& [name, box] : chans.mailboxes) {
    subscribe(**conn, ctx, name);
    if (ctx.Cancelled()) return Fail(ctx.Err());
    if (box->TryPut(Message{Message::Kind::kConnected, name, {}}) == Mailbox::PutResult::kPut) {
      log::Debug("Listener: sent connected message to channel", {{"queue", name}});
    } else {
      log::Warn("Listener: channel is full, skipping connected message", {{"queue", name}});
    }
  }

  const metrics::ListenerConnection connected(options.metrics.get());
  for (;;) {
    log::Debug("Listener: waiting for notifications");
    auto n = (*conn)->WaitForNotification(ctx);
    if (!n) {
      // The stop ends the wait: that is no failure of the connection.
      if (ctx.Cancelled()) return Fail(ctx.Err());
      log::Severe("Listener: failed to receive notification", {log::Err(n.error())});
      return {};
    }
    log::Info("Listener: received notification on channel", {{"channel", n->channel}});
    log::Debug("Listener: sending message to channel", {{"queue", n->channel}, {"data", n->payload}});

    auto bell = chans.bells.find(n->channel);
    auto box = chans.mailboxes.find(n->channel);
    if (bell == chans.bells.end() && box == chans.mailboxes.end()) {
      log::Severe("Listener: channel not found", {{"queue", n->channel}});
      return Fail("Listener: channel not found: " + n->channel);
    }
    if (ctx.Cancelled()) {
      log::Debug("Listener: context is done, exiting");
      return Fail(ctx.Err());
    }
    if (bell != chans.bells.end()) {
      // The payload goes no further than this line: the bell only wakes.
      for (const auto& b : bell->second) b->Ring(Doorbell::kNotification);
      log::Debug("Listener: message sent to channel", {{"queue", n->channel}, {"data", n->payload}});
    } else if (box->second->TryPut(Message{Message::Kind::kNotified, n->channel, n->payload}) ==
               Mailbox::PutResult::kPut) {
      log::Debug("Listener: message sent to channel", {{"queue", n->channel}, {"data", n->payload}});
    } else {
      log::Warn("Listener: channel is full, skipping message", {{"queue", n->channel}, {"data", n->payload}});
    }
  }
}

}  // namespace drovane::listener
