#include "app/drovane.hpp"

#include <unistd.h>

#include <array>
#include <map>
#include <system_error>

#include "core/log.hpp"
#include "dashboard/dashboard.hpp"
#include "systemd/notify.hpp"

namespace drovane::app {

Result<std::unique_ptr<Drovane>> NewDrovane(const config::Config& cfg, std::shared_ptr<db::Pool> pool, Scope ctx,
                                            Options options) {
  auto registry = std::make_shared<metrics::Registry>();
  std::vector<std::string> names;
  names.reserve(cfg.Queues.size());
  for (const auto& q : cfg.Queues) names.push_back(q.QueueName);
  registry->DeclareQueues(names);
  registry->SetWaitingCounter([pool, names, ctx] { return admin::CountWaiting(*pool, ctx, names); });
  // The endpoint comes first, so that an address in use ends the start
  // before the node is registered.
  std::unique_ptr<metrics::Server> server;
  if (auto address = cfg.MetricsAddress()) {
    // The dashboard reads the whole status at most once a second, whatever
    // the number of browsers.
    auto cache =
        std::make_shared<dashboard::Cache>([pool, names, ctx]() -> Result<std::shared_ptr<const admin::SystemStatus>> {
          auto status = admin::ReadStatus(*pool, ctx, names);
          if (!status) {
            log::Warn("Failed to read the status", {log::Err(status.error())});
            return Fail(std::move(status.error()));
          }
          return std::make_shared<const admin::SystemStatus>(std::move(*status));
        });
    // Actions need the token of the file that the configuration names; a
    // file that cannot serve ends the start here.
    dashboard::TaskAccess access{.pool = pool, .scope = ctx, .token = nullptr};
    if (!cfg.DashboardTokenFile.empty()) {
      auto token = dashboard::Token::ReadFile(cfg.DashboardTokenFile);
      if (!token) return Fail("failed to start the dashboard", std::move(token.error()));
      access.token = std::make_shared<const dashboard::Token>(std::move(*token));
    }
    auto bound = metrics::Server::Bind({address->Host, address->Port, cfg.MetricsHosts}, registry,
                                       dashboard::Routes(cache, std::move(access)));
    if (!bound) return Fail("failed to start metrics server", std::move(bound.error()));
    server = std::move(*bound);
  }

  options.node.metrics = registry;
  options.node.claimLease = std::chrono::seconds(cfg.ClaimLeaseSeconds);
  for (const auto& q : cfg.Queues) options.node.queues.insert(options.node.queues.end(), q.Concurrency, q.QueueName);
  // Named statements and LISTEN need a session of their own on the server;
  // through a transaction pooler they fail or go unheard, so such a start
  // ends here, before anything is written.
  if (!cfg.TransactionPooling) {
    auto kept = pool->SessionsKept(Scope::Never());
    if (!kept) return Fail("failed to create node", std::move(kept.error()));
    if (!*kept) {
      return Fail(
          "pg_conn_str leads to a transaction pooler (a connection's statements reach more than one server "
          "session, or share one with other connections): set transaction_pooling: true, and listen_conn_str "
          "to a direct connection to the server");
    }
  }
  // The workers run under the service's own stop, which ctx cancels, and so
  // do Stop and a start that fails half-way. The node ends on its Stop only.
  CancelSource stop;
  auto forward = ctx.OnCancel([stop]() mutable { stop.Cancel(); });
  auto node = node::New(pool, Scope::Never(), options.node);
  if (!node) return Fail("failed to create node", std::move(node.error()));
  registry->Heartbeat(true);  // the registration reached the database
  return std::unique_ptr<Drovane>(new Drovane(cfg, std::move(pool), std::move(stop), std::move(forward),
                                              std::move(*node), std::move(options), std::move(registry),
                                              std::move(server)));
}

Drovane::Drovane(config::Config cfg, std::shared_ptr<db::Pool> pool, CancelSource stop, Scope::Registration forward,
                 std::unique_ptr<node::Node> node, Options options, std::shared_ptr<metrics::Registry> metrics,
                 std::unique_ptr<metrics::Server> metricsServer)
    : cfg_(std::move(cfg)),
      pool_(std::move(pool)),
      stop_(std::move(stop)),
      forward_(std::move(forward)),
      ctx_(stop_.scope()),
      node_(std::move(node)),
      options_(std::move(options)),
      metrics_(std::move(metrics)),
      metricsServer_(std::move(metricsServer)) {
  progress_ = std::make_shared<taskrunner::ProgressBoard>(metrics_);
}

Drovane::~Drovane() { Stop(StopSoon()); }

Status Drovane::Start() {
  if (started_) return {};
  started_ = true;
  if (metricsServer_) {
    if (auto st = metricsServer_->Start(); !st) return failStart(Fail("failed to start metrics server", st.error()));
  }
  if (auto st = node_->Start(); !st) return failStart(Fail(st.error()));
  setupListeners();
  if (auto st = listener_.Start(); !st) return failStart(Fail(st.error()));
  const auto& cancelBox = listener_.Mailboxes().at(std::string(queue::kCancelChannel));
  cancelWatcher_ = std::make_unique<queue::CancelWatcher>(pool_, node_->InstanceID(), cancelBox, node_->HeldClaims(),
                                                          Scope::Never());
  if (auto st = cancelWatcher_->Start(); !st) return failStart(Fail(st.error()));
  progressWriter_ =
      std::make_unique<node::ProgressWriter>(pool_, progress_, node_->NodeID(), node_->InstanceID(), Scope::Never());
  if (auto st = progressWriter_->Start(); !st) return failStart(Fail(st.error()));
  if (auto st = runs_->Start(); !st) return failStart(Fail("failed to start queues", std::move(st.error())));
  if (!cfg_.OtlpEndpoint.empty()) {
    std::array<char, 256> host{};
    if (gethostname(host.data(), host.size() - 1) != 0) host[0] = '\0';
    auto tracer = trace::Exporter::Start({.endpoint = cfg_.OtlpEndpoint,
                                          .resource = {{"service.name", "drovane"}, {"host.name", host.data()}},
                                          .metrics = metrics_});
    if (!tracer) return failStart(Fail(std::move(tracer.error())));
    tracer_ = std::move(*tracer);
  }
  if (auto st = startQueues(); !st) return failStart(Fail("failed to start queues", std::move(st.error())));
  if (auto age = cfg_.RetentionAge()) {
    retention_ = std::make_unique<admin::RetentionLoop>(pool_, *age, options_.retentionPeriod, Scope::Never());
    if (auto st = retention_->Start(); !st) return failStart(Fail(st.error()));
  }
  if (!cfg_.Schedules.empty()) {
    schedules_ = std::make_unique<schedule::Loop>(pool_, cfg_.Schedules, Scope::Never());
    if (auto st = schedules_->Start(); !st) return failStart(Fail(st.error()));
  }
  log::Info("Drovane started, waiting for tasks");
  systemd::Notify("READY=1");
  return {};
}

void Drovane::Stop(Deadline deadline) {
  // The reverse of the start. Each part's way out is bounded by its
  // deadline; the workers settle the task in hand (a running command gets
  // stop_grace_seconds), give up on new database steps once ctx_ is
  // cancelled, and on those still running at the give-up time.
  if (schedules_) schedules_->Stop(deadline);
  if (retention_) retention_->Stop(deadline);
  stop_.Cancel();
  if (!workers_.empty()) {
    log::Debug("Waiting for all queues to finish");
    // The running commands get stop_grace_seconds, and the outcomes of the
    // last runs kStopWithin after that: a database that does not answer by
    // then has the workers' steps cancelled (their claims stay, and the
    // lease gives the tasks back).
    const Deadline giveUpAt = std::min(
        deadline, std::chrono::steady_clock::now() + std::chrono::seconds(cfg_.StopGraceSeconds) + kStopWithin);
    for (auto& done : workersDone_) {
      const auto left = std::max<std::chrono::nanoseconds>(giveUpAt - std::chrono::steady_clock::now(), {});
      if (!done.WaitFor(left)) {
        giveUp_.Cancel();
        break;
      }
    }
    // A worker's thread ends when its ProcessTasksForever returns.
    for (auto& worker : workers_) worker.join();
    workers_.clear();
    workersDone_.clear();
    log::Debug("All queues finished gracefully");
  }
  // Every run has ended and been settled by its worker.
  runs_->Stop(deadline);
  // The last runs' spans go within the exporter's own short bound.
  if (tracer_) tracer_->Stop();
  // No worker claims or settles a task any more: the leases can lapse, and
  // the node signs off. Every part but the workers gets kStopWithin.
  const Deadline soon = std::min(deadline, StopSoon());
  if (progressWriter_) progressWriter_->Stop(soon);
  if (cancelWatcher_) cancelWatcher_->Stop(soon);
  listener_.Stop(soon);
  node_->Stop(soon);
  if (metricsServer_) metricsServer_->Stop(soon);
}

void Drovane::setupListeners() {
  std::vector<std::string> names;
  names.reserve(cfg_.Queues.size());
  for (const auto& q : cfg_.Queues) names.push_back(q.QueueName);
  // Cancels of running tasks come on a channel of their own, whose payloads
  // (task ids) are read.
  options_.listener.mailboxes = {std::string(queue::kCancelChannel)};
  options_.listener.metrics = metrics_;
  // LISTEN needs a session of its own: with a transaction pooler in
  // pg_conn_str, listen_conn_str leads to the server directly.
  listener_ = listener::ListenQueues(names, cfg_.ListenConnString(), ctx_, options_.listener);
}

Status Drovane::startQueues() {
  // One worker per entry, which keeps up to its concurrency of runs going;
  // each entry has a bell of its own, which the listener rings with those of
  // the other entries of the same queue.
  std::map<std::string, std::size_t> taken;
  if (auto st = queue::SyncFlowLimits(*pool_, cfg_.Queues, ctx_); !st) {
    log::Severe("Failed to create queue", {log::Err(st.error())});
    return st;
  }
  for (const auto& qc : cfg_.Queues) {
    log::Info("Queue config", {{"name", qc.QueueName}});
    const auto& bell = listener_.Bells().at(qc.QueueName).at(taken[qc.QueueName]++);
    if (auto st = startWorker(qc, bell); !st) return st;
  }
  return {};
}

Status Drovane::startWorker(const config::QueueConfig& qc, const DoorbellPtr& bell) {
  queue::Options qo;
  qo.instanceId = node_->InstanceID();
  qo.heldClaims = node_->HeldClaims();
  qo.claimLease = std::chrono::seconds(cfg_.ClaimLeaseSeconds);
  qo.stopGrace = std::chrono::seconds(cfg_.StopGraceSeconds);
  qo.metrics = metrics_;
  qo.tracer = tracer_;
  qo.runs = runs_;
  qo.progress = progress_;
  qo.giveUp = giveUp_.scope();
  auto q = queue::New(pool_, node_->NodeID(), bell, qc, ctx_, std::move(qo));
  if (!q) {
    log::Severe("Failed to create queue", {log::Err(q.error())});
    return Fail("failed to create queue " + qc.QueueName, std::move(q.error()));
  }
  // "q:" and the queue's name, as far as the thread's name holds it.
  DoneSignal done;
  auto started = startThread("q:" + qc.QueueName, [worker = std::move(*q), done]() mutable {
    worker.ProcessTasksForever();
    done.Raise();
  });
  if (!started) {
    log::Severe("Failed to create queue", {log::Err(started.error())});
    return Fail("failed to create queue " + qc.QueueName, std::move(started.error()));
  }
  workers_.push_back(std::move(*started));
  workersDone_.push_back(std::move(done));
  return {};
}

Result<std::jthread> Drovane::startThread(std::string_view name, std::move_only_function<void()> fn) {
  if (!options_.startThread) return StartThread(name, std::move(fn));
  try {
    std::jthread t = options_.startThread(std::move(fn));
    if (t.joinable()) NameThread(t.native_handle(), name);
    return t;
  } catch (const std::system_error& e) {
    // Out of processes or memory: the caller reports it instead of the
    // process ending on an uncaught exception.
    return Fail("cannot start a thread: " + e.code().message());
  }
}

Status Drovane::failStart(Status err) {
  // What started stops now, so that the process ends at once on its signal.
  Stop(StopSoon());
  return err;
}

Result<std::shared_ptr<db::Pool>> DrovaneFactory::NewPool(const Scope& dbCtx, const std::string& connStr,
                                                          const db::PoolOptions& options) {
  // Every worker transaction waits this long at most for a lock: set once
  // per connection rather than per transaction.
  db::PoolOptions withLocks = options;
  withLocks.lockTimeout = queue::kLockTimeout;
  return db::Pool::New(dbCtx, connStr, withLocks);
}

Result<std::unique_ptr<Service>> DrovaneFactory::NewDrovane(const config::Config& cfg, std::shared_ptr<db::Pool> pool,
                                                            const Scope& ctx) {
  auto d = app::NewDrovane(cfg, std::move(pool), ctx, options_);
  if (!d) return std::unexpected(std::move(d.error()));
  return std::unique_ptr<Service>(std::move(*d));
}

}  // namespace drovane::app
