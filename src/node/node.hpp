// This process's row in the node table: registration by host name and
// address, a heartbeat every period, and the sign-off that marks the row down.
//
//   auto node = node::New(pool, ctx);   // registers; no thread yet
//   (*node)->Start();                   // heartbeat thread
//   ... ctx cancelled ...
//   (*node)->Done().Wait();             // row marked down, thread finished
//
// The heartbeat thread ends on the cancellation of ctx (after the sign-off) or
// after too many failed heartbeats in a row (after a sign-off attempt); either
// way Done is raised. The Node owns the thread and joins it on destruction;
// destroying a Node whose heartbeat still runs acts like the cancellation of
// ctx.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/done.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "metrics/metrics.hpp"

namespace drovane::node {

// The host name and the address text under which a node registers.
struct Identity {
  std::string hostname;
  std::string ip;
};

struct Options {
  // The heartbeat ticker's period; the first tick comes one period after Start.
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  // The sleep after the first failure in a row; doubled after each further
  // failure up to maxBackoff.
  std::chrono::nanoseconds initialBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds maxBackoff = std::chrono::seconds(60);
  // This many failed heartbeats in a row end the heartbeat.
  int failureLimit = 5;
  // How the back-off sleep is taken; empty means sleeping for real.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Where the identity comes from; empty means the machine's host name and
  // its address through the system resolver.
  std::function<Result<Identity>()> identity;
  // Where heartbeats are counted; may be null.
  std::shared_ptr<metrics::Registry> metrics;
};

class Node;

// Resolves this machine's identity, registers it in the node table and
// returns the Node; does not start the heartbeat.
Result<std::unique_ptr<Node>> New(std::shared_ptr<db::Pool> pool, Scope ctx, Options options = {});

class Node {
 public:
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // node_id of this node's row; fixed once New returns.
  std::int64_t NodeID() const { return nodeID_; }

  // Starts the heartbeat thread and returns at once. Later calls do nothing.
  void Start();

  // Raised once the heartbeat thread has finished, whichever way it ended.
  const drovane::Done& Done() const { return done_; }

  // Waits for the heartbeat thread to end (it ends on the cancellation of ctx
  // or after too many failures in a row). Returns at once if never started.
  void Join();

 private:
  friend Result<std::unique_ptr<Node>> New(std::shared_ptr<db::Pool> pool, Scope ctx, Options options);
  Node(std::int64_t nodeID, std::shared_ptr<db::Pool> pool, CancelSource dbCtx, Scope ctx, Options options);

  void run();
  Status heartbeat();
  Status Close();

  const std::int64_t nodeID_;
  std::shared_ptr<db::Pool> pool_;
  CancelSource dbCtx_;  // dbCancel is dbCtx_.Cancel()
  Scope ctx_;
  drovane::Done done_;
  Options options_;
  // Cancelled by ctx or by the destructor; the heartbeat waits on it.
  CancelSource stop_;
  std::jthread thread_;
};

}  // namespace drovane::node
