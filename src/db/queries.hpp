// The named statements of the system, run over a DBTX. Their texts live in
// db/queries.sql, from which the build generates a table of statement ids
// (db/statement_table.hpp); Queries runs each by its id, so a statement that
// is missing from the file, or marked with another result kind, does not
// compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"

namespace drovane::db {

// One run of a task: the claim that the outcome statements require. A claim
// raises attempts, so (task, instance, attempt) names exactly one run; once
// the run is settled (or its lease expired and it was given back) no task row
// matches it any more, and every statement that takes a ClaimRef does nothing.
struct ClaimRef {
  std::int64_t TaskID = 0;
  std::int64_t InstanceID = 0;
  std::int32_t Attempt = 0;
};

struct CreateCompletedTaskParams {
  std::optional<std::string> OutData;  // bound to jsonb; nullopt is SQL null
  std::string Log;
  ClaimRef Claim;
};

struct CreateTaskParams {
  std::string Queue;
  std::optional<std::string> InData;  // bound to jsonb; nullopt is SQL null
  // Tasks added earlier in the same transaction that must complete before
  // this one is due; distinct ids.
  std::vector<std::int64_t> After = {};
  // The W3C trace context it continues; nullopt: none.
  std::optional<std::string> TraceParent = {};
  std::optional<std::string> TraceState = {};
};

struct CreateTaskFailureParams {
  std::string Log;
  ClaimRef Claim;
  std::optional<std::int32_t> ExitStatus;  // nullopt: the command did not exit
  std::string Reason;
  // Standard output that was not taken as a result, and why; nullopt for
  // every other failure.
  std::optional<std::string> Output = std::nullopt;
  std::optional<std::string> OutputError = std::nullopt;
  // The task is to be given back after the row (ReleaseTask): when its cancel
  // was requested, the row's reason is cancelled instead.
  bool GivesBack = false;
};

// A task for drovane.add_task: found instead of added while a task of the
// queue with the same key waits or runs.
struct AddTaskParams {
  std::string Queue = {};
  std::string Data = {};                                                       // one JSON document
  std::optional<std::chrono::sys_time<std::chrono::microseconds>> RunAt = {};  // nullopt: DelaySeconds from now
  std::optional<std::int64_t> DelaySeconds = {};                               // from the server's now(); nullopt: 0
  std::int32_t Priority = 0;
  std::optional<std::string> Key = {};
  std::vector<std::int64_t> After = {};  // tasks that must complete before this one is due
  // The producer's W3C trace context; nullopt: none. The database refuses
  // one that is malformed.
  std::optional<std::string> TraceParent = {};
  std::optional<std::string> TraceState = {};
};

struct DequeTasksParams {
  const std::int64_t* NodeID = nullptr;
  std::string Queue;
  std::int32_t Limit = 0;
  std::int64_t InstanceID = 0;
  std::int32_t LeaseSeconds = 0;
};

struct RegisterInstanceParams {
  std::int64_t NodeID = 0;
  std::int32_t Pid = 0;
  std::int32_t LeaseSeconds = 0;
  std::vector<std::string> Queues;  // the queue of each of its workers
};

struct UpsertNodeParams {
  std::string Hostname;
  std::string Ip;
};

// A limited queue's limits as a node's configuration gives them; zero (or
// an empty path) where a limit is not set.
struct UpsertQueueFlowParams {
  std::string Queue{};
  std::vector<std::string> GroupPath{};
  std::int32_t ConcurrencyPerGroup = 0;
  std::int32_t RateTasks = 0;
  std::int64_t RatePerMs = 0;
  bool RatePerGroup = false;
  bool Fair = false;
};

struct DequeTasksRow {
  std::int64_t TaskID = 0;
  std::string Queue;
  Timestamp CreatedAt;
  std::string InData;
  std::int32_t Attempts = 0;     // including this claim
  std::int32_t MaxAttempts = 0;  // the queue's max_attempts, 10 without a queue row
  std::optional<std::string> TraceParent;  // the task's W3C trace context, if any
  std::optional<std::string> TraceState;
};

// A task whose lease had ended and that RenewLeases gave back (Exhausted:
// deleted instead, its attempts used up).
struct RenewLeasesRow {
  std::int64_t TaskID = 0;
  std::string Queue;
  std::int32_t Attempts = 0;
  bool Exhausted = false;
};

// An instance that holds claims: its renewal counter and its lease (-1 and 0
// when the instance has no row).
struct ClaimOwnersRow {
  std::int64_t InstanceID = 0;
  std::int64_t Renewals = 0;
  std::int32_t LeaseSeconds = 0;
};

// A claimed task whose lease has ended (or that was claimed before leases
// existed and has none) and that no live instance has given back yet.
struct EndedLeasesRow {
  std::int64_t task_id = 0;
  std::string queue;
  std::int64_t node_id = 0;                 // locked_by
  std::string hostname;                     // of that node; empty when the row is gone
  std::optional<std::int64_t> instance_id;  // claimed_by; nullopt for a claim without a lease
  std::int32_t attempts = 0;
  std::optional<double> ended_seconds_ago;  // nullopt for a claim without a lease
  std::int64_t total = 0;                   // matching tasks, also those beyond the limit
};

// A running task and the latest progress its command reported.
struct RunningProgressRow {
  std::int64_t task_id = 0;
  std::string queue;
  std::int32_t attempts = 0;
  std::string progress;    // a JSON object, as the database writes it
  std::int64_t total = 0;  // running tasks with progress, also those beyond the limit
};

struct GetSecretsRow {
  std::string Name;
  std::string Value;
};

struct UpsertNodeRow {
  std::int64_t NodeID = 0;
  Timestamp CreatedAt;
  std::string Hostname;
  std::string IpAddress;
  Timestamp HeartbeatAt;
};

// What Retry must know of a task: whether a task row (waiting or running) or
// a completion row exists, and the id of its newest failure row.
struct RetryCheckRow {
  bool queued = false;
  bool completed = false;
  std::optional<std::int64_t> failure_id;  // nullopt: no failure row
  std::optional<std::int64_t> retried_as;  // the task that an earlier retry of it enqueued
};

// What RetryInsert did: the task it enqueued again, or nullopt when a task of
// the queue holds the failed task's key.
struct RetryInsertRow {
  std::optional<std::int64_t> task_id;
  std::string queue;
  std::optional<std::string> key;
};

// The state of one queue, as the status command shows it.
struct ListQueuesRow {
  std::string queue;
  std::int64_t waiting = 0;                      // not claimed (held-back tasks included)
  std::int64_t running = 0;                      // claimed
  std::int64_t held_back = 0;                    // waiting, but hidden by a live back-off window
  std::optional<double> oldest_waiting_seconds;  // nullopt when none waits
  std::int64_t failures_last_hour = 0;
  std::int64_t due = 0;        // waiting and due now (held-back tasks included)
  std::int64_t scheduled = 0;  // waiting for their run_at
  bool paused = false;
  std::int64_t waiting_on_dependencies = 0;  // waiting for other tasks to complete (not due, not scheduled)
};

struct ListNodesRow {
  std::int64_t node_id = 0;
  std::string hostname;
  bool up = false;
  std::optional<double> heartbeat_age_seconds;
  std::int64_t running = 0;  // tasks claimed by the node
};

struct CountWaitingRow {
  std::string queue;
  std::int64_t waiting = 0;
};

// A process run that has not signed off, as the dashboard shows it.
struct ListInstancesRow {
  std::int64_t instance_id = 0;
  std::int64_t node_id = 0;
  std::int32_t pid = 0;
  std::optional<double> age_seconds;          // since it started
  std::optional<double> renewed_age_seconds;  // since it last renewed its leases
  bool live = false;                          // renewed within its lease
  std::int64_t running = 0;                   // tasks it holds
  std::string queues;                         // its queues, ", "-separated
  std::int32_t workers = 0;
};

struct WorkerQueuesRow {
  std::string queue;
  std::int64_t workers = 0;  // on live instances
};

struct QueueActivityRow {
  std::string queue;
  std::int32_t minute = 0;  // 0 the oldest of the last 60, 59 the current one
  std::int64_t completed = 0;
  std::int64_t failed = 0;
};

struct LatestFailuresRow {
  std::int64_t id = 0;
  std::int64_t task_id = 0;
  std::string queue;
  std::string reason;  // empty for rows from before reasons were recorded
  std::optional<std::int64_t> exit_status;
  std::int32_t attempts = 0;
  std::string created_at;  // UTC, as 2026-03-09T08:15:42Z
  std::optional<double> age_seconds;
  std::string log_head;  // the start of the log
  // The start of the standard output that was not taken as a result, and
  // why; nullopt when the output was not refused.
  std::optional<std::string> output_head;
  std::optional<std::string> output_error;
  std::int64_t failed_runs = 1;  // the task's rows among those read
  std::string first_failed_at;   // the oldest of them, as created_at
};

// A task that waits or runs, as its page shows it. Texts of the task are cut
// (see Queries::TaskNow); times are UTC, as 2026-03-09T08:15:42Z.
struct TaskNowRow {
  std::string queue;
  std::string created_at;
  std::string in_data;  // cut
  std::int64_t in_data_length = 0;
  std::int32_t attempts = 0;
  std::optional<std::string> locked_by;  // the node that holds it; nullopt while it waits
  std::string hostname;                  // of that node
  std::string run_at;
  bool scheduled = false;  // run_at is still to come
  std::int32_t priority = 0;
  std::optional<std::string> key;
  bool cancel_requested = false;
  std::optional<std::string> lease_until;
  std::optional<std::string> progress;  // a JSON object (at most 16 KB); nullopt: none reported
};

// The completion of a task; texts cut as in TaskNowRow.
struct TaskCompletedRow {
  std::string queue;
  std::optional<std::string> task_created_at;
  std::string completed_at;
  std::string in_data;
  std::int64_t in_data_length = 0;
  std::string out_data;
  std::int64_t out_data_length = 0;
  std::string log;
  std::int64_t log_length = 0;
  std::int32_t attempts = 0;
  std::optional<std::string> node_id;
  std::string hostname;
};

// One failure row of a task; texts cut as in TaskNowRow.
struct TaskFailureRow {
  std::int64_t id = 0;
  std::string queue;
  std::string task_created_at;
  std::string failed_at;
  std::int32_t attempts = 0;
  std::string reason;
  std::optional<std::string> exit_status;
  std::string in_data;
  std::int64_t in_data_length = 0;
  std::string log;
  std::int64_t log_length = 0;
  std::optional<std::string> output;  // standard output not taken as a result
  std::int64_t output_length = 0;
  std::optional<std::string> output_error;
  std::optional<std::string> retried_as;  // the task that a retry of it enqueued
  std::optional<std::string> node_id;
  std::string hostname;
  std::int32_t priority = 0;
  std::optional<std::string> key;
  std::int64_t total = 0;  // failure rows of the task, also those not read
};

// An edge of a task's dependencies, as the task page shows it.
struct TaskDependencyRow {
  bool waits_for = false;  // true: the task waits for task_id; false: task_id waits for it
  std::int64_t task_id = 0;
};

// The lists of tasks that the dashboard's search pages through.
enum class TaskList { kWaiting, kScheduled, kRunning, kCompleted, kFailed };

// One task (or, in the failed list, one failed run) of a search.
struct TaskListRow {
  std::int64_t task_id = 0;
  std::string queue;
  std::string state;  // waiting, scheduled, running, completed or failed
  std::string at;     // created, or completed or failed for those lists; UTC
  std::int32_t attempts = 0;
  std::optional<std::string> key;
  std::string detail;  // when it runs, where, or why it failed
};

// The text of a named statement from db/queries.sql, "-- name:" line
// included, ending with one newline; empty for an unknown name.
std::string_view StatementText(std::string_view name);

class Queries {
 public:
  explicit Queries(DBTX& db) : db_(&db) {}

  Result<UpsertNodeRow> UpsertNode(const Scope& scope, const UpsertNodeParams& arg);
  Status NodeHeartbeat(const Scope& scope, std::int64_t nodeID);
  Status NodeShutdown(const Scope& scope, std::int64_t nodeID);
  Result<std::vector<GetSecretsRow>> GetSecrets(const Scope& scope, const std::vector<std::string>& names);
  Result<std::vector<DequeTasksRow>> DequeTasks(const Scope& scope, const DequeTasksParams& arg);
  // The number of rows written: 0 when the run no longer holds its claim.
  Result<std::int64_t> CreateCompletedTask(const Scope& scope, const CreateCompletedTaskParams& arg);
  Status DeleteTask(const Scope& scope, const ClaimRef& claim);
  Result<std::int64_t> CreateTask(const Scope& scope, const CreateTaskParams& arg);
  Status NotifyChannel(const Scope& scope, std::string_view channel);
  // Flow control: a limited queue's limits, kept at start; a queue without
  // limits loses its row. A limited queue's claim is LockQueueFlow and then
  // DequeFlowTasks (or DequeFairTasks) in one transaction.
  Status UpsertQueueFlow(const Scope& scope, const UpsertQueueFlowParams& arg);
  Status DeleteQueueFlows(const Scope& scope, const std::vector<std::string>& queues);
  Status LockQueueFlow(const Scope& scope, std::string_view queue);
  Result<std::vector<DequeTasksRow>> DequeFlowTasks(const Scope& scope, const DequeTasksParams& arg);
  Result<std::vector<DequeTasksRow>> DequeFairTasks(const Scope& scope, const DequeTasksParams& arg);
  // Milliseconds until a full rate window of the queue lets a start in; -1
  // when none is full.
  Result<std::int64_t> FlowWake(const Scope& scope, std::string_view queue);
  // Removes up to limit back-off windows that have ended; how many it removed.
  Result<std::int64_t> DeleteEndedBackoffs(const Scope& scope, std::int32_t limit);
  // The number of rows written: 0 when the run no longer holds its claim.
  Result<std::int64_t> CreateTaskFailure(const Scope& scope, const CreateTaskFailureParams& arg);
  // Gives the claimed task back after its failure row. A release with a
  // delay makes the task due that long after now() (never earlier than it
  // was); unlessHeldBack: no delay while a live back-off window holds the
  // task back. A task whose cancel was requested ends instead. 1 when the
  // task was given back, 0 when it ended or the claim was gone.
  Result<std::int64_t> ReleaseTask(const Scope& scope, const ClaimRef& claim, std::chrono::milliseconds delay = {},
                                   bool unlessHeldBack = false);
  // Releases the claim of a run that never started, without a failure row,
  // and with returnAttempt gives its attempt back as well. A task whose cancel
  // was requested ends instead, with a failure row of reason cancelled.
  Status ReturnUnstartedTask(const Scope& scope, const ClaimRef& claim, bool returnAttempt);
  Status TaskSetBackoff(const Scope& scope, const ClaimRef& claim);
  // Whether the run still holds its claim (its outcome has not been written).
  Result<bool> ClaimHeld(const Scope& scope, const ClaimRef& claim);
  // Milliseconds until a waiting task of the queue becomes claimable that no
  // notification would announce: the earliest end of a live back-off window
  // holding one back, or the earliest run_at still to come; -1 when there is
  // none or the queue is paused.
  Result<std::int64_t> NextWake(const Scope& scope, std::string_view queue);
  Result<std::int64_t> RegisterInstance(const Scope& scope, const RegisterInstanceParams& arg);
  // Raises the instance's renewal counter, renews the leases of its claims
  // that its workers hold (held, task ids) and gives back every claim of the
  // instances in dead and the claims in orphans (this instance's own, unless
  // held); returns the tasks given back.
  Result<std::vector<RenewLeasesRow>> RenewLeases(const Scope& scope, std::int64_t instanceID,
                                                  std::int32_t leaseSeconds, std::span<const std::int64_t> held,
                                                  std::span<const std::int64_t> dead = {},
                                                  std::span<const std::int64_t> orphans = {});
  // The other instances that hold claims, with their renewal counters.
  Result<std::vector<ClaimOwnersRow>> ClaimOwners(const Scope& scope, std::int64_t instanceID);
  // The tasks that this instance has claimed.
  Result<std::vector<std::int64_t>> OwnClaims(const Scope& scope, std::int64_t instanceID);
  // Claimed tasks whose lease has ended, the longest ended first, at most
  // limit of them.
  Result<std::vector<EndedLeasesRow>> EndedLeases(const Scope& scope, std::int32_t limit);
  // Running tasks with progress, by id, at most limit.
  Result<std::vector<RunningProgressRow>> RunningProgress(const Scope& scope, std::int32_t limit);
  Status InstanceStopped(const Scope& scope, std::int64_t instanceID);
  // Instances that have not signed off and renewed within the last hour.
  Result<std::vector<ListInstancesRow>> ListInstances(const Scope& scope);
  // Queues served by live instances, with their number of workers.
  Result<std::vector<WorkerQueuesRow>> WorkerQueues(const Scope& scope);
  // Completions and failures of the last hour per queue and minute.
  Result<std::vector<QueueActivityRow>> QueueActivity(const Scope& scope);
  // The tasks of the newest window failure rows, the one that failed last
  // first, at most limit: of each its newest row, its log cut to logBytes.
  Result<std::vector<LatestFailuresRow>> LatestFailures(const Scope& scope, std::int32_t limit, std::int32_t logBytes,
                                                        std::int32_t window);
  // Whether the outcome of the run at this attempt is in place: its
  // completion row (reason empty) or its failure row with this reason. Asked
  // when a rerun finds the claim gone, to tell its own earlier write from a
  // claim lost to another instance.
  Result<bool> OutcomeWritten(const Scope& scope, std::int64_t taskID, std::int32_t attempt,
                              std::optional<std::string_view> reason);

  // Writes the progress documents (JSON objects) of running tasks of this
  // node and instance, each where the task's attempt is still the one
  // given; the number of rows written.
  Result<std::int64_t> WriteProgress(const Scope& scope, std::int64_t nodeID, std::int64_t instanceID,
                                     std::span<const std::int64_t> taskIDs, std::span<const std::int64_t> attempts,
                                     const std::vector<std::string>& docs);

  // The operator commands' statements (admin/).
  Result<RetryCheckRow> RetryCheck(const Scope& scope, std::int64_t task_id);
  // Enqueues the task of a failure row again, with that row's queue and
  // input, and records the new task in the failure row.
  Result<RetryInsertRow> RetryInsert(const Scope& scope, std::int64_t failure_id);
  // Remove up to limit completion (failure) rows older than the age; how many
  // they removed. Rows that another transaction holds are skipped.
  Result<std::int64_t> PruneCompleted(const Scope& scope, std::int64_t older_than_seconds, std::int32_t limit);
  Result<std::int64_t> PruneFailed(const Scope& scope, std::int64_t older_than_seconds, std::int32_t limit);
  // The given queues and every queue with tasks or with failures in the last
  // hour, by name.
  Result<std::vector<ListQueuesRow>> ListQueues(const Scope& scope, const std::vector<std::string>& queues);
  // Every node, by id.
  Result<std::vector<ListNodesRow>> ListNodes(const Scope& scope);
  // Unclaimed tasks of those of the given queues that have any.
  Result<std::vector<CountWaitingRow>> CountWaiting(const Scope& scope, const std::vector<std::string>& queues);

  // The task page's reads; texts cut to max_chars characters.
  Result<std::vector<TaskNowRow>> TaskNow(const Scope& scope, std::int64_t task_id, std::int32_t max_chars);
  Result<std::vector<TaskCompletedRow>> TaskCompleted(const Scope& scope, std::int64_t task_id, std::int32_t max_chars);
  // The newest limit failure rows of the task, oldest first.
  Result<std::vector<TaskFailureRow>> TaskFailures(const Scope& scope, std::int64_t task_id, std::int32_t max_chars,
                                                   std::int32_t limit);
  // The tasks the task waits for and those that wait for it, limit of each.
  Result<std::vector<TaskDependencyRow>> TaskDependencies(const Scope& scope, std::int64_t task_id, std::int32_t limit);
  // Waiting and running tasks with the key (of the queue, when given), newest
  // first: limit of them, after the first offset.
  Result<std::vector<TaskListRow>> FindTasksByKey(const Scope& scope, std::string_view key,
                                                  const std::optional<std::string>& queue, std::int32_t limit,
                                                  std::int32_t offset);
  // The tasks of one list of the queue, newest first: limit of them, after
  // the first offset.
  Result<std::vector<TaskListRow>> ListTasks(const Scope& scope, TaskList list, std::string_view queue,
                                             std::int32_t limit, std::int32_t offset);
  // Makes a waiting task whose run_at is still to come due now; its queue,
  // or nullopt when no such task waits.
  Result<std::optional<std::string>> RunTaskNow(const Scope& scope, std::int64_t task_id);

  // The producer's and operator's functions of the schema.
  // drovane.add_task: the new task's id, or that of the task holding the key.
  Result<std::int64_t> AddTask(const Scope& scope, const AddTaskParams& arg);
  // The id of the task of the queue that holds the key; 0 when none does.
  Result<std::int64_t> KeyHolder(const Scope& scope, std::string_view queue, std::string_view key);
  // drovane.cancel_task: false when no such task waits or runs.
  Result<bool> CancelTask(const Scope& scope, std::int64_t task_id);
  // drovane.pause_queue and drovane.resume_queue: whether the state changed.
  Result<bool> PauseQueue(const Scope& scope, std::string_view queue);
  Result<bool> ResumeQueue(const Scope& scope, std::string_view queue);
  // Records a schedule that has no state yet as being at the instant.
  Status ScheduleSeen(const Scope& scope, std::string_view name, std::chrono::sys_seconds at);
  // Moves the schedule to the tick and adds its task to the queue, when the
  // schedule is before the tick; the new task's id, or nullopt when another
  // node moved it first.
  Result<std::optional<std::int64_t>> EnqueueTick(const Scope& scope, std::string_view name,
                                                  std::chrono::sys_seconds tick, std::string_view queue,
                                                  const std::string& data);
  // Of the given tasks, those that the instance holds and whose cancel was
  // requested.
  Result<std::vector<std::int64_t>> CancelRequested(const Scope& scope, std::int64_t instanceID,
                                                    std::span<const std::int64_t> taskIDs);
  // Every task that the instance holds and whose cancel was requested.
  Result<std::vector<std::int64_t>> AllCancelRequested(const Scope& scope, std::int64_t instanceID);

 private:
  DBTX* db_;
};

}  // namespace drovane::db
