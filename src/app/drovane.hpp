// The service object: registers this node, then runs its parts — the metrics
// endpoint, the heartbeat and leases, the notification listener, the cancel
// watcher, one worker per configured queue, the retention loop and the
// recurring schedules. It has the shape of core/lifecycle.hpp: Start starts
// the parts in that order, Stop stops them in the reverse order.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "admin/admin.hpp"
#include "config/config.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "listener/listener.hpp"
#include "metrics/metrics.hpp"
#include "node/node.hpp"
#include "node/progress.hpp"
#include "process.hpp"
#include "queue/queue.hpp"
#include "schedule/schedule.hpp"
#include "taskrunner/runloop.hpp"
#include "trace/trace.hpp"

namespace drovane::app {

// Knobs that tests turn; the defaults are the product's.
struct Options {
  node::Options node;
  listener::Options listener;
  // Starts the worker threads; may throw
  // std::system_error like std::jthread. Empty: std::jthread.
  std::function<std::jthread(std::move_only_function<void()>)> startThread;
  // How often the retention prune runs (when retention is set).
  std::chrono::nanoseconds retentionPeriod = std::chrono::hours(1);
};

class Drovane final : public Service {
 public:
  // Stops whatever still runs.
  ~Drovane() override;

  // Starts the metrics endpoint, the node's threads, the listener, the
  // cancel watcher, one worker thread per queue entry in configuration
  // order, the retention loop and the schedules; then logs "Drovane started,
  // waiting for tasks" and tells the service manager it is ready. "failed to
  // start queues: %w" when a worker cannot be created (and "failed to start
  // the listener: %w" and the like for the other parts); the parts already
  // started are then stopped before it returns. Later calls do nothing.
  Status Start() override;
  // Stops the parts in the reverse order: the schedules and the retention
  // loop, then the workers (each settles the task in hand; a running command
  // gets stop_grace_seconds, and the outcomes kStopWithin after that, by the
  // deadline; what is not written by then keeps its claim, and the lease
  // gives the task back), then the cancel watcher, the listener, the
  // node (the instance marked stopped and the node signed off, each within
  // kStopWithin and by the deadline) and the metrics endpoint. ctx cancelled
  // stops the workers as Stop does; Stop still joins them.
  void Stop(Deadline deadline) override;

  std::int64_t NodeID() const { return node_->NodeID(); }
  // The port of the metrics endpoint; 0 when metrics_listen is unset.
  int MetricsPort() const { return metricsServer_ ? metricsServer_->Port() : 0; }

 private:
  friend Result<std::unique_ptr<Drovane>> NewDrovane(const config::Config& cfg, std::shared_ptr<db::Pool> pool,
                                                     Scope ctx, Options options);
  Drovane(config::Config cfg, std::shared_ptr<db::Pool> pool, CancelSource stop, Scope::Registration forward,
          std::unique_ptr<node::Node> node, Options options, std::shared_ptr<metrics::Registry> metrics,
          std::unique_ptr<metrics::Server> metricsServer);
  // Stops the parts that a failed start left running, returns err.
  Status failStart(Status err);

  void setupListeners();
  Status startQueues();
  Status startWorker(const config::QueueConfig& qc, const DoorbellPtr& bell);
  // A thread named name running fn, or an error when none can be created.
  Result<std::jthread> startThread(std::string_view name, std::move_only_function<void()> fn);

  config::Config cfg_;
  std::shared_ptr<db::Pool> pool_;
  // The workers' stop: cancelled by ctx, or by Stop. The workers run under
  // ctx_, its scope; the other parts end on their own Stop only.
  CancelSource stop_;
  Scope::Registration forward_;
  Scope ctx_;
  std::unique_ptr<node::Node> node_;
  Options options_;
  bool started_ = false;  // touched only by the owner
  std::shared_ptr<metrics::Registry> metrics_;
  listener::Listener listener_;
  // One worker thread per queue entry, each with the signal it raises as
  // its last act, and the one thread that watches every run of theirs.
  std::vector<std::jthread> workers_;
  std::vector<DoneSignal> workersDone_;
  // Cancelled by Stop when the workers' database work after the stop is
  // given up (queue::Options::giveUp).
  CancelSource giveUp_;
  std::shared_ptr<taskrunner::RunLoop> runs_ = std::make_shared<taskrunner::RunLoop>();
  // The thread that hears the cancels and stops the runs of the node's held
  // claims.
  std::unique_ptr<queue::CancelWatcher> cancelWatcher_;
  // What the running commands report of their progress, and the thread that
  // writes it to their tasks once a second.
  std::shared_ptr<taskrunner::ProgressBoard> progress_;
  std::unique_ptr<node::ProgressWriter> progressWriter_;
  std::unique_ptr<admin::RetentionLoop> retention_;
  std::unique_ptr<schedule::Loop> schedules_;  // when schedules are configured
  // The export of runs as spans, when otlp_endpoint is set; stopped after
  // the workers, which hand it their last runs.
  std::shared_ptr<trace::Exporter> tracer_;
  // Bound by NewDrovane; started first and stopped last, so /healthz answers
  // through the stop. Its handlers read the registry and the pool, which
  // they own shares of.
  std::unique_ptr<metrics::Server> metricsServer_;
};

// Registers the node; "failed to create node: %w" when that fails.
Result<std::unique_ptr<Drovane>> NewDrovane(const config::Config& cfg, std::shared_ptr<db::Pool> pool, Scope ctx,
                                            Options options = {});

// Builds the real service for the process command: the main pool and Drovane.
class DrovaneFactory final : public ServiceFactory {
 public:
  explicit DrovaneFactory(Options options = {}) : options_(std::move(options)) {}
  Result<std::shared_ptr<db::Pool>> NewPool(const Scope& dbCtx, const std::string& connStr,
                                            const db::PoolOptions& options) override;
  Result<std::unique_ptr<Service>> NewDrovane(const config::Config& cfg, std::shared_ptr<db::Pool> pool,
                                              const Scope& ctx) override;

 private:
  Options options_;
};

}  // namespace drovane::app
