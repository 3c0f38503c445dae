#include "node/node.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "db/queries.hpp"
#include "node/internal.hpp"

namespace drovane::node {

Result<std::unique_ptr<Node>> New(std::shared_ptr<db::Pool> pool, Scope ctx, Options options) {
  auto id = options.identity ? options.identity() : resolveNodeIdentity();
  if (!id) return Wrapf("failed to resolve node identity", id.error());

  CancelSource dbCtx;
  auto nodeID = registerNodeInDB(*pool, dbCtx.scope(), id->hostname, id->ip);
  if (!nodeID) {
    dbCtx.Cancel();
    return Wrapf("failed to register node in database", nodeID.error());
  }
  return std::unique_ptr<Node>(
      new Node(*nodeID, std::move(pool), std::move(dbCtx), std::move(ctx), std::move(options)));
}

Node::Node(std::int64_t nodeID, std::shared_ptr<db::Pool> pool, CancelSource dbCtx, Scope ctx, Options options)
    : nodeID_(nodeID),
      pool_(std::move(pool)),
      dbCtx_(std::move(dbCtx)),
      ctx_(std::move(ctx)),
      options_(std::move(options)) {}

Node::~Node() {
  stop_.Cancel();
  Join();
}

void Node::Start() {
  if (thread_.joinable() || done_.Raised()) return;
  thread_ = std::jthread([this] { run(); });
}

void Node::Join() {
  if (thread_.joinable()) thread_.join();
}

void Node::run() {
  using Clock = std::chrono::steady_clock;
  // The cancellation of ctx reaches the wait through stop_, which the
  // destructor can cancel as well.
  auto forward = ctx_.OnCancel([stop = stop_]() mutable { stop.Cancel(); });
  const Scope stop = stop_.scope();
  const auto period = options_.period;

  // A ticker on a fixed grid from now: a tick that fell due while the thread
  // was busy is delivered once when it waits again; missed ticks are dropped.
  auto next = Clock::now() + period;
  auto waitTick = [&]() -> bool {
    for (;;) {
      if (stop.Cancelled()) return false;
      const auto now = Clock::now();
      const auto step = tickAt(next, now, period);
      next = step.next;
      if (step.due) return true;
      if (stop.WaitFor(next - now)) return false;
    }
  };

  for (;;) {
    int consecutiveFailures = 0;
    auto backoff = options_.initialBackoff;
    for (;;) {
      if (!waitTick()) {
        if (auto st = Close(); !st) {
          log::Error("Failed to close node", {log::Err(st.error())});
        } else {
          log::Debug("Node: Closed");
        }
        done_.Raise();
        log::Debug("Node: Done");
        return;
      }
      auto st = heartbeat();
      if (options_.metrics) options_.metrics->Heartbeat(st.has_value());
      if (st) break;  // the count and the back-off start afresh

      ++consecutiveFailures;
      log::Error("Failed to send heartbeat", {log::Err(st.error()), {"consecutiveFailures", consecutiveFailures}});
      if (consecutiveFailures >= options_.failureLimit) {
        log::Error("Too many consecutive heartbeat failures, exiting");
        if (auto cst = Close(); !cst) log::Error("Failed to close node", {log::Err(cst.error())});
        done_.Raise();
        return;
      }
      // Not cut short by a shutdown; the next attempt still waits for a tick.
      if (options_.sleep) {
        options_.sleep(backoff);
      } else {
        SleepFor(backoff);
      }
      backoff = std::min(backoff * 2, options_.maxBackoff);
    }
  }
}

TickStep tickAt(std::chrono::steady_clock::time_point next, std::chrono::steady_clock::time_point now,
                std::chrono::nanoseconds period) {
  if (now < next) return {false, next};
  return {true, next + ((now - next) / period + 1) * period};
}

Status Node::heartbeat() {
  const Scope dbScope = dbCtx_.scope();
  auto conn = pool_->Acquire(dbScope);
  if (!conn) return Wrapf("failed to acquire connection", conn.error());
  db::Queries q(*conn);
  return q.NodeHeartbeat(dbScope, nodeID_);
}

Status Node::Close() {
  log::Debug("Node: Closing node");
  const Scope dbScope = dbCtx_.scope();
  Status st;
  {
    auto conn = pool_->Acquire(dbScope);
    if (!conn) {
      dbCtx_.Cancel();
      return Wrapf("failed to acquire connection", conn.error());
    }
    db::Queries q(*conn);
    if (auto sh = q.NodeShutdown(dbScope, nodeID_); !sh) st = Wrapf("failed to shut down node", sh.error());
  }  // the connection goes back to the pool before dbCtx ends
  dbCtx_.Cancel();
  return st;
}

}  // namespace drovane::node
