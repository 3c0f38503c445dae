// The service object: registers this node, then serves it — the heartbeat, the
// notification listener, one worker per configured queue and the recurring
// schedules — until the service-wide scope is cancelled and every part has
// finished.
#pragma once

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "admin/admin.hpp"
#include "config/config.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "listener/listener.hpp"
#include "metrics/metrics.hpp"
#include "node/node.hpp"
#include "process.hpp"
#include "queue/queue.hpp"
#include "schedule/schedule.hpp"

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
  // Joins every thread the service started; ctx must have been cancelled.
  ~Drovane() override;

  // Starts the heartbeat, the listener and one worker thread per queue entry,
  // in configuration order, then waits until all workers and the node have
  // finished. "failed to start queues: %w" when a worker cannot be created;
  // the parts already started are then stopped and Done is raised before it
  // returns.
  Status Serve() override;
  DoneSignal Done() const override { return done_; }

  std::int64_t NodeID() const { return node_->NodeID(); }
  // The port of the metrics endpoint; 0 when metrics_listen is unset.
  int MetricsPort() const { return metricsServer_ ? metricsServer_->Port() : 0; }

 private:
  friend Result<std::unique_ptr<Drovane>> NewDrovane(const config::Config& cfg, std::shared_ptr<db::Pool> pool,
                                                     Scope ctx, Options options);
  Drovane(config::Config cfg, std::shared_ptr<db::Pool> pool, CancelSource stop, Scope::Registration forward,
          std::unique_ptr<node::Node> node, Options options, std::shared_ptr<metrics::Registry> metrics,
          std::unique_ptr<metrics::Server> metricsServer);
  // Stops the parts that a failed start left running, raises Done, returns err.
  Status failStart(Status err);

  void setupListeners();
  Status startQueues();
  Status startWorker(const config::QueueConfig& qc, const DoorbellPtr& bell);
  void waitForShutdown();
  // A thread running fn, or an error when none can be created.
  Result<std::jthread> startThread(std::move_only_function<void()> fn);

  config::Config cfg_;
  std::shared_ptr<db::Pool> pool_;
  // The service's stop: cancelled by ctx, or by a start that failed. Every
  // part runs under ctx_, its scope.
  CancelSource stop_;
  Scope::Registration forward_;
  Scope ctx_;
  std::unique_ptr<node::Node> node_;
  DoneSignal done_;
  Options options_;
  std::shared_ptr<metrics::Registry> metrics_;
  listener::Listener listener_;
  std::vector<std::jthread> workers_;
  // The runs of this process that a cancel of their task stops, and the
  // thread that hears the cancels.
  std::shared_ptr<queue::RunCancels> cancels_ = std::make_shared<queue::RunCancels>();
  std::unique_ptr<queue::CancelWatcher> cancelWatcher_;
  std::unique_ptr<admin::RetentionLoop> retention_;
  std::unique_ptr<schedule::Loop> schedules_;  // when schedules are configured
  // Last: stopped first, while everything its handlers read still exists.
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
