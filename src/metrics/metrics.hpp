// What a node counts about its work, and the HTTP endpoint that shows it.
//
// A Registry collects counters, gauges and histograms from the worker loops,
// the listener and the heartbeat (each method is safe from any thread), and
// renders them in the Prometheus text format. A Server serves GET /metrics and
// GET /healthz from a registry on a thread it owns.
//
//   auto reg = std::make_shared<metrics::Registry>();
//   reg->TaskCompleted("emails");
//   auto server = metrics::Server::Start({"127.0.0.1", 9187}, reg);
//   ... destroying the server stops it and joins its thread ...
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace drovane::metrics {

// Cumulative histogram with fixed upper bounds (seconds).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double seconds);
  // Lines "<name>_bucket{<labels>le=...} n", _sum and _count.
  void Render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; last is +Inf
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

class Registry;

// The guards below do nothing when the registry is null.

// Counts a running command: busy while alive, and its run time on destruction.
class TaskRun {
 public:
  TaskRun(Registry* reg, std::string queue);
  TaskRun(TaskRun&&) = delete;
  ~TaskRun();

 private:
  Registry* reg_;
  std::string queue_;
  std::chrono::steady_clock::time_point start_;
};

// Observes the time of a claim on destruction.
class ClaimTimer {
 public:
  explicit ClaimTimer(Registry* reg) : reg_(reg), start_(std::chrono::steady_clock::now()) {}
  ClaimTimer(ClaimTimer&&) = delete;
  ~ClaimTimer();

 private:
  Registry* reg_;
  std::chrono::steady_clock::time_point start_;
};

// The listener's connection: connected while alive.
class ListenerConnection {
 public:
  explicit ListenerConnection(Registry* reg);
  ListenerConnection(ListenerConnection&&) = delete;
  ~ListenerConnection();

 private:
  Registry* reg_;
};

// Waiting tasks per queue, read from the database.
using WaitingCounter = std::function<Result<std::map<std::string, std::int64_t>>()>;

class Registry {
 public:
  Registry();

  // Queues that get series (at zero) before anything happened on them.
  void DeclareQueues(const std::vector<std::string>& queues);

  void TaskCompleted(std::string_view queue);
  // One per failure row written.
  void TaskFailed(std::string_view queue);
  // A task given back for another attempt; reason such as "aborted",
  // "interrupted" or "backoff".
  void TaskReleased(std::string_view queue, std::string_view reason);
  void ObserveTaskDuration(std::string_view queue, std::chrono::nanoseconds d);
  void ObserveClaimDuration(std::chrono::nanoseconds d);
  void WorkerBusy(std::string_view queue, int delta);

  void ListenerConnected(bool connected);
  // The outcome of a heartbeat (or of the registration, which counts as one).
  void Heartbeat(bool reachedDatabase);

  // Reads waiting tasks at scrape time; a result is reused for cacheFor.
  void SetWaitingCounter(WaitingCounter counter, std::chrono::nanoseconds cacheFor = std::chrono::seconds(5));

  // The text exposition of every metric.
  std::string Render();

  struct Health {
    bool ok = false;
    std::string reason;  // one line; "ok" when healthy
  };
  // Healthy while the last heartbeat reached the database and the listener is
  // connected.
  Health CheckHealth() const;

 private:
  friend class TaskRun;
  struct QueueCounters {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::map<std::string, std::uint64_t, std::less<>> released;
    std::int64_t busy = 0;
    Histogram duration;
    QueueCounters();
  };
  QueueCounters& queueLocked(std::string_view queue);
  std::map<std::string, std::int64_t> waiting();

  mutable std::mutex mu_;
  std::map<std::string, QueueCounters, std::less<>> queues_;
  Histogram claim_;
  bool listenerConnected_ = false;
  bool heartbeatOk_ = false;
  bool heartbeatSeen_ = false;
  std::uint64_t heartbeatFailures_ = 0;

  std::mutex waitingMu_;  // one database read at a time
  WaitingCounter waitingCounter_;
  std::chrono::nanoseconds waitingCacheFor_{};
  std::chrono::steady_clock::time_point waitingAt_{};
  std::map<std::string, std::int64_t> waiting_;
  bool waitingValid_ = false;
};

// Escapes a label value: backslash, double quote and newline.
std::string LabelValue(std::string_view v);

struct Address {
  std::string host;
  int port = 0;  // 0: any free port
};

// The HTTP endpoint over a registry, on a thread of its own.
class Server {
 public:
  // Binds the address (the error names it when that fails) and starts serving.
  static Result<std::unique_ptr<Server>> Start(const Address& address, std::shared_ptr<Registry> registry);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port.
  int Port() const { return port_; }

 private:
  struct Impl;
  Server() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace drovane::metrics
