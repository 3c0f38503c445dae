// The queue worker: one per configured queue. It claims the queue's tasks one
// at a time, runs each through its task runner and settles the outcome, each
// database step in a transaction of its own; when the queue runs dry it sleeps
// on its MessageChan until the listener wakes it.
//
//   auto q = queue::New(pool, nodeId, chan, queueConfig, ctx);
//   std::thread t([w = std::move(*q)]() mutable { w.ProcessTasksForever(); });
//
// ProcessTasksForever returns once ctx is cancelled and the task in hand has
// been settled; Done is raised just before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/done.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "db/queries.hpp"
#include "listener/message.hpp"
#include "metrics/metrics.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::queue {

// What New uses in place of its defaults (tests).
struct Options {
  // The runner of the tasks; empty: the "proc" runner.
  std::unique_ptr<taskrunner::TaskRunner> taskRunner;
  // The wait between attempts to acquire a connection; empty: SleepFor.
  std::function<void(std::chrono::nanoseconds)> sleep;
  // Where the worker's work is counted; may be null.
  std::shared_ptr<metrics::Registry> metrics;
};

class Queue;

// Creates the worker of one queue and loads its secrets. Fails with "queue
// name is required" for an empty name and "failed to set secrets: %w" when
// the secrets cannot be read.
Result<Queue> New(std::shared_ptr<db::Pool> pool, std::int64_t nodeId, listener::MessageChanPtr checkChan,
                  config::QueueConfig config, Scope ctx, Options options = {});

class Queue {
 public:
  Queue(Queue&&) noexcept = default;
  Queue& operator=(Queue&&) noexcept = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() = default;

  // Runs the worker until ctx is cancelled; returns after Done was raised.
  // Only one thread may call it, and nothing else may use the Queue meanwhile.
  void ProcessTasksForever();

  std::int64_t NodeId = 0;
  std::string Name;
  // Raised once, when the worker has stopped. Copies share the signal.
  drovane::Done Done;

 private:
  friend Result<Queue> New(std::shared_ptr<db::Pool> pool, std::int64_t nodeId, listener::MessageChanPtr checkChan,
                           config::QueueConfig config, Scope ctx, Options options);
  friend struct QueuePeer;  // tests
  Queue() = default;

  using Step = std::function<Status(db::Queries&)>;

  Status setSecrets();
  bool processTaskAndWait();
  bool executeTasks();
  Result<std::optional<taskrunner::Task>> takeTask();
  Status queriesTx(const Step& step);
  Status completeTask(const taskrunner::Task& task, const taskrunner::TaskResult& result);
  Status failTask(const taskrunner::Task& task, const taskrunner::TaskResult& result, bool permanently);
  Status failWithBackoff(const taskrunner::Task& task, const taskrunner::TaskResult& result);

  config::QueueConfig config;
  std::shared_ptr<db::Pool> pool;
  listener::MessageChanPtr checkChan;
  std::unique_ptr<taskrunner::TaskRunner> taskRunner;
  std::vector<std::string> envVars;
  Scope ctx = Scope::Never();
  CancelSource dbCancel;
  Scope dbCtx = dbCancel.scope();
  std::chrono::nanoseconds backoffDuration = std::chrono::milliseconds(100);
  std::function<void(std::chrono::nanoseconds)> sleep;
  std::shared_ptr<metrics::Registry> metrics;
};

}  // namespace drovane::queue
