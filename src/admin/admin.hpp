// Operator and producer work on the queue tables, outside the service: enqueue
// a task, retry a task that failed for good, prune finished rows, and read the
// state of queues and nodes. Each operation runs over a pool and a scope; the
// command-line wrappers (commands.hpp) load the configuration and print.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "db/queries.hpp"

namespace drovane::admin {

// When and how a task runs, beyond its queue and input.
struct EnqueueOptions {
  // Not claimed before this instant; nullopt: delay after now.
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> runAt;
  // Not claimed before this long after the server's now().
  std::optional<std::chrono::seconds> delay;
  std::int32_t priority = 0;  // higher runs first
  // While a task of the queue with this key waits or runs, its id is
  // returned and nothing is added.
  std::optional<std::string> key;
  // Tasks that must complete before this one is due.
  std::vector<std::int64_t> after;
  // The producer's W3C trace context, which the task's runs continue; the
  // database refuses a malformed one.
  std::optional<std::string> traceParent;
  std::optional<std::string> traceState;
};

// What Enqueue came to.
struct Enqueued {
  std::int64_t id = 0;
  // False when a waiting or running task held the key: id is that task's,
  // and nothing was added.
  bool added = true;
};

// Adds a task and notifies its queue in one transaction (drovane.add_task);
// returns the new task id, or that of the task that holds the key. The queue
// must be non-empty and input exactly one JSON value (white space around it
// allowed); otherwise nothing is sent.
Result<Enqueued> Enqueue(db::Pool& pool, const Scope& scope, const std::string& queue, const std::string& input,
                         const EnqueueOptions& options = {});

// An RFC 3339 date and time with its offset: 2026-03-09T08:15:42Z,
// 2026-03-09 08:15:42.5+01:00.
Result<std::chrono::sys_time<std::chrono::microseconds>> ParseTime(std::string_view text);

// Cancels a task (drovane.cancel_task): a waiting one is removed at once,
// the command of a running one is stopped by its node; either leaves a
// failure row of reason cancelled. Fails when no such task waits or runs.
Status Cancel(db::Pool& pool, const Scope& scope, std::int64_t task_id);

// Makes a waiting task whose run_at is still to come due now, and wakes its
// queue. Fails when no such task waits (unknown, due already, running or
// ended).
Status RunNow(db::Pool& pool, const Scope& scope, std::int64_t task_id);

// Pauses or resumes a queue (drovane.pause_queue, drovane.resume_queue);
// whether its state changed. Resuming wakes the queue's workers on every node.
Result<bool> Pause(db::Pool& pool, const Scope& scope, const std::string& queue);
Result<bool> Resume(db::Pool& pool, const Scope& scope, const std::string& queue);

// What a retry did, and the task it names.
struct Retried {
  enum class How {
    kEnqueued,        // task_id was enqueued now
    kRetriedAlready,  // an earlier retry enqueued task_id; nothing was added
    kKeyHeld,         // task_id, waiting or running, holds the failed task's key; nothing was added
  };
  How how = How::kEnqueued;
  std::int64_t task_id = 0;
};

// Enqueues a task that failed for good again, as a new task with the queue,
// input, priority and key of its newest failure row, and notifies the queue.
// Refused while the task still waits or runs, after it completed, and when it
// has no failure row. A task is retried once: a later retry adds nothing and
// names the task the first one enqueued. While another task of the queue holds
// the key, nothing is added either and that task is named; the failure row
// stays retriable.
Result<Retried> Retry(db::Pool& pool, const Scope& scope, std::int64_t task_id);

struct PruneCounts {
  std::int64_t completed = 0;  // rows of drovane.completed_task
  std::int64_t failed = 0;     // rows of drovane.failed_task
  std::int64_t backoffs = 0;   // ended windows of drovane.task_backoff
};

struct PruneOptions {
  // Rows per statement; each batch is a transaction of its own, so row locks
  // are held only for one batch.
  int batchSize = 1000;
};

// Deletes completed and failure rows older than the age, and every back-off
// window that has ended, in batches. Rows that another pruner holds are
// skipped. On an error the counts so far stay in *partial.
Result<PruneCounts> Prune(db::Pool& pool, const Scope& scope, std::chrono::seconds older_than,
                          const PruneOptions& options = {}, PruneCounts* partial = nullptr);

// "removed 3 completed tasks, 1 failure row, 0 ended back-off windows".
std::string DescribePrune(const PruneCounts& c);

// How many minutes the activity of a queue covers, one count each.
inline constexpr int kActivityMinutes = 60;

struct QueueStatus {
  std::string name;
  std::int64_t waiting = 0;   // not claimed (held-back tasks included)
  std::int64_t running = 0;   // claimed by a node
  std::int64_t heldBack = 0;  // waiting, but hidden by a live back-off window
  std::optional<double> oldestWaitingSeconds;
  std::int64_t failuresLastHour = 0;   // failure rows written in the last hour
  std::int64_t completedLastHour = 0;  // tasks completed in the last hour
  std::int64_t workers = 0;            // workers of live instances serving it
  // Completions and failure rows per minute of the last hour, the oldest
  // minute first.
  std::vector<std::int64_t> completedPerMinute = std::vector<std::int64_t>(kActivityMinutes);
  std::vector<std::int64_t> failedPerMinute = std::vector<std::int64_t>(kActivityMinutes);
  std::int64_t due = 0;        // waiting and due now
  std::int64_t scheduled = 0;  // waiting for their run_at
  bool paused = false;
  std::int64_t waitingOnDependencies = 0;  // waiting for other tasks to complete
};

struct NodeStatus {
  std::int64_t id = 0;
  std::string hostname;
  bool up = false;
  double heartbeatAgeSeconds = 0;
  std::int64_t running = 0;  // tasks it has claimed
};

// How many tasks of the newest kFailureWindow failure rows the status lists
// (the newest row of each, with how many there were), and how much of the
// start of each log, and of each output that was not taken as a result, it
// keeps (at most kFailureLogLines lines).
inline constexpr std::int32_t kLatestFailuresShown = 20;
inline constexpr std::int32_t kFailureWindow = 1000;
inline constexpr std::int32_t kFailureLogChars = 2000;
inline constexpr int kFailureLogLines = 12;

// How many tasks whose claim lease has ended ReadStatus lists at most.
inline constexpr std::int32_t kEndedLeasesShown = 100;

// How many running tasks with progress ReadStatus lists at most.
inline constexpr std::int32_t kProgressShown = 100;

struct SystemStatus {
  std::vector<QueueStatus> queues;  // configured queues and every queue with rows, by name
  std::vector<NodeStatus> nodes;    // by node id
  // Claimed tasks whose lease has ended and that no live process has given
  // back yet (their process is gone, or no process runs to rescue them), the
  // longest ended first; at most kEndedLeasesShown of ended_leases_total.
  std::vector<db::EndedLeasesRow> ended_leases;
  std::int64_t ended_leases_total = 0;
  // Process runs that have not signed off (renewed within the last hour), by
  // node and id.
  std::vector<db::ListInstancesRow> instances;
  // The tasks that failed last, each with its newest failure row, newest
  // first; log_head (and output_head) hold the first lines.
  std::vector<db::LatestFailuresRow> failures;
  // Running tasks whose commands reported progress, by id, each with its
  // latest report; at most kProgressShown of progress_total.
  std::vector<db::RunningProgressRow> progress;
  std::int64_t progress_total = 0;
};

// What FormatStatusJson lists of the queues.
struct JsonOptions {
  // Only queues whose name holds this text, in any case of ASCII letters.
  std::string queueFilter;
  // The most queues listed: those with the most to see (running, due, held
  // back, failed and completed in the last hour), in name order. All of the
  // queues that match are counted in "queues_total".
  std::size_t maxQueues = SIZE_MAX;
};

// Reads the state of the given (configured) queues, of every other queue that
// has tasks, recent failures or a worker on a live instance, of every node
// and its instances, and the newest failures, in one read-only snapshot.
Result<SystemStatus> ReadStatus(db::Pool& pool, const Scope& scope, const std::vector<std::string>& queues);

// Unclaimed tasks of each given queue (0 for a queue without any).
Result<std::map<std::string, std::int64_t>> CountWaiting(db::Pool& pool, const Scope& scope,
                                                         const std::vector<std::string>& queues);

// Prunes on a thread of its own, about once a period, from Start until Stop
// or the cancellation of ctx (core/lifecycle.hpp; a prune under way is cut
// off at once, so Stop ends at once). The first run comes after a random
// part of a period, so that nodes started together spread their runs.
class RetentionLoop final : public Service {
 public:
  RetentionLoop(std::shared_ptr<db::Pool> pool, std::chrono::seconds olderThan, std::chrono::nanoseconds period,
                const Scope& ctx);
  ~RetentionLoop() override;
  RetentionLoop(const RetentionLoop&) = delete;
  RetentionLoop& operator=(const RetentionLoop&) = delete;

  Status Start() override;
  void Stop(Deadline deadline) override;

 private:
  void run(const Scope& stop);
  std::shared_ptr<db::Pool> pool_;
  const std::chrono::seconds olderThan_;
  const std::chrono::nanoseconds period_;
  ServiceThread thread_;  // last: joined before the members it uses go
};

// A fixed-width table for people.
std::string FormatStatusTable(const SystemStatus& s);
// One JSON object, for scripts.
std::string FormatStatusJson(const SystemStatus& s, const JsonOptions& options = {});

}  // namespace drovane::admin
