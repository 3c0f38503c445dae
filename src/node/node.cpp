#include "node/node.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "core/retry.hpp"
#include "db/queries.hpp"
#include "node/internal.hpp"

namespace drovane::node {

Result<std::unique_ptr<Node>> New(std::shared_ptr<db::Pool> pool, Scope ctx, Options options) {
  auto id = options.identity ? options.identity() : resolveNodeIdentity();
  if (!id) return Fail("failed to resolve node identity", id.error());

  CancelSource dbCtx;
  auto nodeID = registerNodeInDB(*pool, dbCtx.scope(), id->hostname, id->ip);
  if (!nodeID) {
    dbCtx.Cancel();
    return Fail("failed to register node in database", SchemaHint(std::move(nodeID.error())));
  }
  auto instanceID = RegisterInstanceInDb(*pool, dbCtx.scope(), *nodeID, static_cast<std::int32_t>(::getpid()),
                                         static_cast<std::int32_t>(options.claimLease.count()), options.queues);
  if (!instanceID) {
    dbCtx.Cancel();
    return Fail("failed to register node in database", SchemaHint(std::move(instanceID.error())));
  }
  return std::unique_ptr<Node>(
      new Node(*nodeID, *instanceID, std::move(pool), std::move(dbCtx), std::move(ctx), std::move(options)));
}

Node::Node(std::int64_t nodeID, std::int64_t instanceID, std::shared_ptr<db::Pool> pool, CancelSource dbCtx, Scope ctx,
           Options options)
    : nodeID_(nodeID),
      instanceID_(instanceID),
      pool_(std::move(pool)),
      dbCtx_(std::move(dbCtx)),
      ctx_(std::move(ctx)),
      options_(std::move(options)) {
  if (!options_.heldClaims) options_.heldClaims = std::make_shared<db::HeldClaims>();
}

Node::~Node() { Stop(StopSoon()); }

Status Node::Start() {
  if (started_) return {};
  started_ = true;
  auto heartbeat = StartThread("heartbeat", [this] { run(); });
  if (!heartbeat) return Fail("failed to start the heartbeat", std::move(heartbeat.error()));
  thread_ = std::move(*heartbeat);
  auto leases = StartThread("leases", [this] { runLeases(); });
  if (!leases) {
    Stop(StopSoon());
    return Fail("failed to start the lease renewal", std::move(leases.error()));
  }
  leaseThread_ = std::move(*leases);
  return {};
}

namespace {

// What is left of the time until deadline; zero once it has passed.
std::chrono::nanoseconds until(Deadline deadline) {
  return std::max<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0));
}

}  // namespace

void Node::Stop(Deadline deadline) {
  leaseStop_.Cancel();
  stop_.Cancel();
  // The instance's end and the sign-off each get until the deadline; a
  // database that does not answer by then has them cancelled.
  if (leaseThread_.joinable() && !leasesDone_.WaitFor(until(deadline))) leaseDb_.Cancel();
  if (thread_.joinable() && !done_.WaitFor(until(deadline))) dbCtx_.Cancel();
  StopLeases();
  Join();
}

void Node::StopLeases() {
  leaseStop_.Cancel();
  if (leaseThread_.joinable()) leaseThread_.join();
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
      const auto step = TickAt(next, now, period);
      next = step.next;
      if (step.due) return true;
      if (stop.WaitFor(next - now)) return false;
    }
  };

  for (;;) {
    int consecutiveFailures = 0;
    // A stop cuts a pause short: the sign-off follows at once. Otherwise the
    // next attempt still waits for a tick.
    Pauses backoff(
        RetryPolicy{
            .first = options_.initialBackoff, .cap = options_.maxBackoff, .stopOnScope = true, .what = "heartbeat"},
        options_.clock);
    for (;;) {
      if (!waitTick()) {
        if (auto st = Close(); !st) {
          log::Severe("Failed to close node", {log::Err(st.error())});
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

      // However long the database stays away, the heartbeat goes on trying:
      // a node row whose heartbeat is stale must mean that its process is gone.
      ++consecutiveFailures;
      log::Severe("Failed to send heartbeat", {log::Err(st.error()), {"consecutiveFailures", consecutiveFailures}});
      (void)backoff.Wait(stop);
    }
  }
}

void Node::runLeases() {
  // A third of the lease, so that one failed renewal still leaves time for
  // two more before the leases run out.
  const auto period = std::max<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.claimLease) / 3, std::chrono::milliseconds(1));
  const Scope stop = leaseStop_.scope();
  while (!stop.WaitFor(period)) {
    if (auto st = renewLeases(); !st) log::Severe("Failed to renew claim leases", {log::Err(st.error())});
  }
  const Scope dbScope = leaseDb_.scope();
  auto conn = pool_->Acquire(dbScope);
  Status st = conn ? db::Queries(*conn).InstanceStopped(dbScope, instanceID_) : Status(Fail(conn.error()));
  if (!st) log::Severe("Failed to mark instance stopped", {log::Err(st.error())});
  leasesDone_.Raise();
}

Status Node::renewLeases() {
  const Scope dbScope = leaseDb_.scope();
  auto conn = pool_->Acquire(dbScope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  db::Queries q(*conn);
  auto owners = q.ClaimOwners(dbScope, instanceID_);
  if (!owners) return Fail(owners.error());
  const std::vector<std::int64_t> held = options_.heldClaims->Snapshot();
  auto own = q.OwnClaims(dbScope, instanceID_);
  if (!own) return Fail(own.error());
  const std::vector<std::int64_t> gone = watch_.Gone(OwnerWatch::Clock::now(), *owners, options_.claimLease);
  const std::vector<std::int64_t> orphans = watch_.Orphans(*own, held);
  auto rows =
      q.RenewLeases(dbScope, instanceID_, static_cast<std::int32_t>(options_.claimLease.count()), held, gone, orphans);
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) {
    if (r.Exhausted) {
      log::Warn("Task failed for good, attempts exhausted",
                {{"taskId", r.TaskID}, {"queue", r.Queue}, {"attempts", r.Attempts}, {"reason", "lease expired"}});
    } else {
      log::Warn("Task lease expired, released", {{"taskId", r.TaskID}, {"queue", r.Queue}, {"attempts", r.Attempts}});
    }
  }
  return {};
}

std::vector<std::int64_t> OwnerWatch::Gone(Clock::time_point now, std::span<const db::ClaimOwnersRow> owners,
                                           std::chrono::seconds fallback) {
  std::map<std::int64_t, Seen> next;
  std::vector<std::int64_t> gone;
  for (const auto& o : owners) {
    auto it = owners_.find(o.InstanceID);
    Seen seen{o.Renewals, now};
    if (it != owners_.end() && it->second.renewals == o.Renewals) {
      seen.since = it->second.since;
      const std::chrono::seconds lease = o.LeaseSeconds > 0 ? std::chrono::seconds(o.LeaseSeconds) : fallback;
      if (now - seen.since >= lease) gone.push_back(o.InstanceID);
    }
    next.emplace(o.InstanceID, seen);
  }
  owners_ = std::move(next);
  return gone;
}

std::vector<std::int64_t> OwnerWatch::Orphans(std::span<const std::int64_t> own, std::span<const std::int64_t> held) {
  const std::set<std::int64_t> holding(held.begin(), held.end());
  std::set<std::int64_t> unheld;
  std::vector<std::int64_t> orphans;
  for (std::int64_t id : own) {
    if (holding.contains(id)) continue;
    unheld.insert(id);
    if (unheld_.contains(id)) orphans.push_back(id);
  }
  unheld_ = std::move(unheld);
  return orphans;
}

TickStep TickAt(std::chrono::steady_clock::time_point next, std::chrono::steady_clock::time_point now,
                std::chrono::nanoseconds period) {
  if (now < next) return {false, next};
  return {true, next + ((now - next) / period + 1) * period};
}

Status Node::heartbeat() {
  const Scope dbScope = dbCtx_.scope();
  auto conn = pool_->Acquire(dbScope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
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
      return Fail("failed to acquire connection", conn.error());
    }
    db::Queries q(*conn);
    if (auto sh = q.NodeShutdown(dbScope, nodeID_); !sh) st = Fail("failed to shut down node", sh.error());
  }  // the connection goes back to the pool before dbCtx ends
  dbCtx_.Cancel();
  return st;
}

}  // namespace drovane::node
