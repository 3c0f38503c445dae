// This process's row in the node table and its own instance of it:
// registration by host name and address, a heartbeat every period, the
// sign-off that marks the row down, and the claim leases of this instance.
//
//   auto node = node::New(pool, ctx);   // registers node and instance; no thread yet
//   (*node)->Start();                   // heartbeat and lease threads
//   ... workers finished ...
//   (*node)->Stop(deadline);            // instance marked stopped, row marked down
//
// Processes on one host share the node row (its id goes to locked_by); each
// process run registers an instance of its own (its id goes to claimed_by).
// The lease thread renews every third of the lease: it raises this instance's
// renewal counter, renews the leases of the claims that its workers hold
// (HeldClaims), and gives back (a failure row, the release, a notification of
// their queues) every claim of an instance whose counter it has seen stand
// still for a whole lease on its own steady clock, and every claim of this
// instance that no worker held at two renewals in a row. The server's clock
// (lease_until) decides nothing, so a step of it rescues no live claim and
// keeps no dead one. The heartbeat thread keeps trying while the service runs,
// however long the database stays away, and ends on Stop or the cancellation
// of ctx (after the sign-off); then Done is raised. The Node has the shape of
// core/lifecycle.hpp: it owns both threads, Stop ends and joins them (the
// sign-off and the instance's end cut off at the deadline), and the
// destructor calls Stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/done.hpp"
#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/retry.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "db/held_claims.hpp"
#include "metrics/metrics.hpp"
#include "node/owner_watch.hpp"

namespace drovane::node {

// The host name and the address text under which a node registers.
struct Identity {
  std::string hostname;
  std::string ip;
};

struct Options {
  // The heartbeat ticker's period; the first tick comes one period after Start.
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  // The pause after the first failure in a row; doubled after each further
  // failure up to maxBackoff. A stop cuts the pause short.
  std::chrono::nanoseconds initialBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(60);
  // How long a claim of this instance stays valid without renewal; the
  // leases are renewed every third of it.
  std::chrono::seconds claimLease = std::chrono::seconds(60);
  // The clock of the back-off pauses; null: the real clock (a wait that the
  // stop ends).
  ClockPtr clock;
  // Where the identity comes from; empty means the machine's host name and
  // its address through the system resolver.
  std::function<Result<Identity>()> identity;
  // Where heartbeats are counted; may be null.
  std::shared_ptr<metrics::Registry> metrics;
  // The queue of each worker that this process runs, recorded with its
  // instance so that the status shows which queues are served.
  std::vector<std::string> queues;
  // The claims this process's workers hold, whose leases the lease thread
  // renews; null: the node makes an empty set of its own.
  std::shared_ptr<db::HeldClaims> heldClaims;
};

class Node;

// Resolves this machine's identity, registers it in the node table and
// returns the Node; does not start the heartbeat.
Result<std::unique_ptr<Node>> New(std::shared_ptr<db::Pool> pool, Scope ctx, Options options = {});

class Node final : public Service {
 public:
  ~Node() override;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // node_id of this node's row; fixed once New returns.
  std::int64_t NodeID() const { return nodeID_; }
  // instance_id of this process run; fixed once New returns.
  std::int64_t InstanceID() const { return instanceID_; }
  // The set of held claims that the lease thread renews: the workers of this
  // process put their claims in it.
  const std::shared_ptr<db::HeldClaims>& HeldClaims() const { return options_.heldClaims; }

  // Starts the heartbeat and lease threads and returns at once; "cannot
  // start a thread" when one cannot be started (then neither runs). Later
  // calls do nothing.
  Status Start() override;

  // Ends both threads: the lease thread marks the instance stopped, the
  // heartbeat signs the node off. Their statements still running at the
  // deadline are cancelled. Call it once no worker will claim or settle a
  // task any more. Later calls do nothing.
  void Stop(Deadline deadline) override;

  // Ends the lease thread after marking the instance stopped; the claims that
  // it still holds then expire with their leases. Call it once no worker will
  // claim or settle a task any more. Later calls do nothing.
  void StopLeases();

  // Raised once the heartbeat thread has finished, whichever way it ended.
  const DoneSignal& Done() const { return done_; }

  // Waits for the heartbeat thread to end (it ends on the cancellation of
  // ctx). Returns at once if never started.
  void Join();

 private:
  friend Result<std::unique_ptr<Node>> New(std::shared_ptr<db::Pool> pool, Scope ctx, Options options);
  Node(std::int64_t nodeID, std::int64_t instanceID, std::shared_ptr<db::Pool> pool, CancelSource dbCtx, Scope ctx,
       Options options);

  void run();
  void runLeases();
  Status heartbeat();
  Status renewLeases();
  Status Close();

  const std::int64_t nodeID_;
  const std::int64_t instanceID_;
  std::shared_ptr<db::Pool> pool_;
  CancelSource dbCtx_;  // dbCancel is dbCtx_.Cancel()
  Scope ctx_;
  DoneSignal done_;
  Options options_;
  // Cancelled by ctx or by the destructor; the heartbeat waits on it.
  CancelSource stop_;
  std::jthread thread_;
  // Ends the lease thread's wait; its statements run under leaseDb_, which
  // only Stop cancels, at its deadline.
  CancelSource leaseStop_;
  CancelSource leaseDb_;
  DoneSignal leasesDone_;  // raised as the lease thread ends
  bool started_ = false;   // touched only by the owner
  // Touched only by the lease thread.
  OwnerWatch watch_;
  std::jthread leaseThread_;
};

}  // namespace drovane::node
