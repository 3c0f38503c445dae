// The claimer of one configured queue entry. With concurrency N it keeps up
// to N runs going: one claim statement takes as many tasks as there are
// free run slots, each task's command is started (TaskRunner::Begin) and
// handed to the run loop (taskrunner/runloop.hpp), which watches every run of
// the service from one thread and rings the entry's Doorbell
// (core/doorbell.hpp) when one is over. The claimer then settles it. When the
// queue runs dry it waits on the bell until it is rung (a notification, a
// reconnection, the end of a run), the earliest end of a back-off window or
// run_at of its waiting tasks comes, or ctx is cancelled.
//
//   auto q = queue::New(pool, nodeId, bell, queueConfig, ctx, {.runs = loop, .heldClaims = held});
//   std::thread t([w = std::move(*q)]() mutable { w.ProcessTasksForever(); });
//
// ProcessTasksForever returns once ctx is cancelled and every run in hand has
// ended and been settled; Done is raised just before. A run's outcome goes to
// the server together with the claimer's next claim, each in a transaction
// of its own but all in one round trip; an outcome that cannot (one that adds
// tasks), and one still held when the claimer waits or stops, is written on
// its own first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/done.hpp"
#include "core/doorbell.hpp"
#include "core/error.hpp"
#include "core/mutex.hpp"
#include "core/retry.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "db/held_claims.hpp"
#include "db/queries.hpp"
#include "metrics/metrics.hpp"
#include "queue/cancel.hpp"
#include "queue/decide.hpp"
#include "queue/taskoutput.hpp"
#include "taskrunner/runloop.hpp"
#include "taskrunner/taskrunner.hpp"
#include "trace/trace.hpp"

namespace drovane::queue {

// Statements of the worker's transactions wait at most this long for a lock
// (for example one that maintenance holds on a table); the outcome is then
// tried again later instead of waiting without end.
inline constexpr std::chrono::milliseconds kLockTimeout = std::chrono::seconds(5);

// What the service wires into a worker beyond the queue's own entry.
struct Options {
  // The runner of the tasks; empty: the "proc" runner.
  std::unique_ptr<taskrunner::TaskRunner> taskRunner;
  // The loop that watches the runs, shared by every queue of the service;
  // required.
  std::shared_ptr<taskrunner::RunLoop> runs;
  // The clock of the worker's pauses (between attempts of a database call,
  // after a failed claim, after a start that the service had no resources
  // for); null: the real clock.
  ClockPtr clock;
  // Where the worker's work is counted; may be null.
  std::shared_ptr<metrics::Registry> metrics;
  // This process run's instance id, written to claimed_by by each claim.
  std::int64_t instanceId = 0;
  // Where the worker holds its claim while it runs and settles the task, so
  // that the node's lease thread renews it and the cancel watcher can stop
  // its run (the node's set); required.
  std::shared_ptr<db::HeldClaims> heldClaims;
  // How long a claim stays valid; the node's lease thread renews it.
  std::chrono::seconds claimLease = std::chrono::seconds(60);
  // At shutdown, how long a running command has between SIGTERM and SIGKILL.
  std::chrono::milliseconds stopGrace{0};
  // Where the runs' progress reports go; null: commands get no progress
  // descriptor.
  std::shared_ptr<taskrunner::ProgressBoard> progress;
  // How long a statement of the worker's transactions waits for a lock.
  std::chrono::milliseconds lockTimeout = kLockTimeout;
  // Where each run is exported as spans; null: no export (a task without a
  // trace context then runs without one).
  std::shared_ptr<trace::Exporter> tracer;
  // Cancelled by the owner when the worker's database work after the stop
  // (the outcomes of its last runs) is to be given up: it cancels the
  // worker's dbCtx, which ends whatever connects, runs or waits under it.
  Scope giveUp = Scope::Never();
};

// Why a run failed, as failed_task.reason records it.
namespace reason {
inline constexpr std::string_view kExit = "exit";                     // exit status other than 0 and 75
inline constexpr std::string_view kSignal = "signal";                 // killed by a signal from outside
inline constexpr std::string_view kRetry = "retry";                   // exit status 75
inline constexpr std::string_view kInvalidOutput = "invalid output";  // exit 0, output refused
inline constexpr std::string_view kRunError = "run error";            // the runner failed
inline constexpr std::string_view kStartFailed = "start failed";      // the command could not start
inline constexpr std::string_view kTimeout = "timeout";               // stopped at the queue's time limit
inline constexpr std::string_view kStalled = "stalled";  // stopped: no progress for the queue's heartbeat_timeout
inline constexpr std::string_view kShutdown = "shutdown";             // stopped or ended by the service's stop
inline constexpr std::string_view kLeaseExpired = "lease expired";    // its process stopped renewing the claim
inline constexpr std::string_view kOutputTooLarge = "output too large";
inline constexpr std::string_view kAttemptsExhausted = "attempts exhausted";  // the final run of a task
inline constexpr std::string_view kCancelled = "cancelled";                   // drovane.cancel_task
}  // namespace reason

// The trace of one run: its context (the span of the run, which the command
// and the follow-up tasks continue) and the times of its parts.
struct RunTrace {
  std::optional<trace::Context> context;  // nullopt: the run is not traced
  std::optional<trace::SpanId> parent;    // the producer's span
  std::chrono::system_clock::time_point claimStart;
  std::chrono::system_clock::time_point claimEnd;
  std::chrono::system_clock::time_point settleStart;
  std::optional<std::int32_t> exitStatus;
};

// A claimed task (with the attempt number of this run, task.Attempt) and the
// queue's limit of attempts.
struct Claimed {
  taskrunner::Task task;
  std::int32_t max_attempts = 0;
  RunTrace run_trace;
};

// A failed claim is retried after a pause that starts here and doubles up to
// the limit; a successful claim starts the series again.
inline constexpr std::chrono::milliseconds kFirstClaimPause{100};
inline constexpr std::chrono::milliseconds kMaxClaimPause{5000};

// The longest that an idle worker waits for a back-off window's end or a
// task's run_at: one further away is looked at again after this long.
inline constexpr std::chrono::hours kMaxWakeWait{1};

// What each of the worker's series of pauses is for (RetryPolicy::what).
inline constexpr std::string_view kClaimPauses = "claim";
inline constexpr std::string_view kShortagePauses = "shortage";
inline constexpr std::string_view kDatabasePauses = "database";

// A run that could not start because the service lacked a resource for it
// gives its task back with its attempt, and the worker pauses before the next
// claim: this long at first, doubling up to the limit until a start succeeds.
inline constexpr std::chrono::milliseconds kFirstShortagePause{250};
inline constexpr std::chrono::milliseconds kMaxShortagePause{10000};

class Queue;

// Keeps the flow limits of the configured queues in the database, as the
// service starts and before its workers claim: a row per limited queue
// (its claims read their limits there), and none for the others. Fails with
// the first statement that fails.
Status SyncFlowLimits(db::Pool& pool, const std::vector<config::QueueConfig>& queues, const Scope& scope);

// A run's outcome, ready to be written: the values its statements send, built
// once (every attempt sends the same), and the hold on its claim.
struct Settlement {
  Claimed claim;
  db::ClaimRef ref;
  // What the run comes to, as Decide said (a completion whose output was
  // refused: kFail). The statements, the log records and the counts all
  // follow from it.
  Outcome outcome = Outcome::kFail;
  // How long a released task waits before it is due again (the queue's
  // retry_delay); zero: at once. After a back-off, only where no live window
  // holds the task back.
  std::chrono::milliseconds releaseDelay{0};
  db::CreateCompletedTaskParams completed;
  db::CreateTaskFailureParams failed;
  std::vector<NewTask> newTasks;  // a completion's follow-up tasks
  db::HeldClaims::Hold hold;
  // An exchange that carried it broke off: it may have been written then.
  bool mayHaveLanded = false;
  // Its failure to be written has been told (once; later ones at debug level).
  bool told = false;
};

// A run in progress: its claim, held (with its run registered) so that the
// node's lease thread renews it and a cancel of the task stops it, and its
// timer.
struct Running {
  Claimed claim;
  db::HeldClaims::Hold hold;
  std::unique_ptr<metrics::TaskRun> timer;
};

// Runs that have ended, told by the run loop's thread, taken by the
// claimer's. The ring of the entry's bell that tells an end
// (Doorbell::kRunEnded) is made and cleared under the same lock as the list,
// so a ring never outlives the ends it announced and never misses one.
class RunEnds {
 public:
  struct Ended {
    std::int64_t taskId = 0;
    Result<taskrunner::TaskResult> result;
  };
  // On the run loop's thread: records the end and rings bell.
  void Tell(Ended ended, Doorbell& bell) DROVANE_EXCLUDES(mu_);
  // Waits until at least one end has been told and not taken.
  void Await() DROVANE_EXCLUDES(mu_);
  // Takes every end told so far, and clears the bell's ring for them.
  std::vector<Ended> Take(Doorbell& bell) DROVANE_EXCLUDES(mu_);

 private:
  Mutex mu_;
  CondVar told_;  // signalled with each end told
  std::vector<Ended> ended_ DROVANE_GUARDED_BY(mu_);
};

// Creates the worker of one queue and loads its secrets. Fails with "queue
// name is required" for an empty name, "a run loop is required" and "a set
// of held claims is required" without them in options, and "failed to set
// secrets: %w" when the secrets cannot be read.
Result<Queue> New(std::shared_ptr<db::Pool> pool, std::int64_t nodeId, DoorbellPtr bell, config::QueueConfig config,
                  Scope ctx, Options options = {});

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
  DoneSignal Done;

 private:
  friend Result<Queue> New(std::shared_ptr<db::Pool> pool, std::int64_t nodeId, DoorbellPtr bell,
                           config::QueueConfig config, Scope ctx, Options options);
  friend struct QueuePeer;  // tests
  Queue() = default;

  using Step = std::function<Status(db::Queries&)>;

  Status setSecrets();
  // Flow control (queue/flow.cpp). Whether the queue has limits; adds the
  // claim's statements to the batch, and reads their answer; the time until
  // a waiting task may become claimable (NextWake, and a full rate window).
  bool limited() const;
  void addClaim(db::Batch& batch, const db::DequeTasksParams& params);
  Result<std::vector<db::DequeTasksRow>> readClaim(db::DBTX& answer, const db::DequeTasksParams& params);
  Result<std::int64_t> nextWake(db::Conn& conn);
  bool processTaskAndWait();
  // Claims, runs and settles tasks until none is left or the pass ends; every
  // outcome is written when it returns.
  void drain();
  // One step of the pass: settles the runs that have ended, claims tasks for
  // the free slots and starts them, then reads what became of the outcomes
  // sent with the claim; when every slot is busy, waits for a run to end and
  // settles it. False when the pass ends: the queue had fewer tasks than free
  // slots (and no outcome of the exchange gave a task back), a write failed,
  // or the stop came.
  bool executeTasks();
  // What one claim came to.
  struct ClaimPass {
    // The tasks claimed (none: the queue had none due), or why the claim
    // failed.
    Result<std::vector<Claimed>> tasks = std::vector<Claimed>{};
    // An outcome sent with the claim could not be written (logged).
    bool outcome_failed = false;
    // The claim came back short, and an outcome that went after it gave its
    // task back for another attempt, so another claim may find it.
    bool look_again = false;
  };
  // Claims up to limit tasks, sending the held outcomes, if any, in the same
  // exchange after the claim. With tasks claimed, the outcomes' answers are
  // left to finishExchange, which the caller runs once the tasks have
  // started; otherwise they are read before it returns.
  ClaimPass takeTasks(std::int32_t limit);
  // A claim failed: logs it (an error the first time in a row) and pauses
  // before the next. False when the pass ends (an outcome failed too).
  bool claimFailed(const Error& err, bool outcomeFailed);
  // Starts the claimed tasks (after the stop: gives them back unstarted)
  // and reads the answers of the outcomes sent with the claim; false when
  // one of those could not be written.
  bool startClaimed(std::vector<Claimed> claimed);
  // The claims whose rows arrived before an exchange broke off.
  std::vector<Claimed> claimsThatArrived(std::vector<db::BatchAnswer>& arrived, const db::DequeTasksParams& params);
  // Gives back claims whose exchange broke off, without a run.
  void giveBackLost(const std::vector<Claimed>& lost);
  // After a claim that found nothing: sets wakeAt_ to when a back-off window
  // ends or a waiting task's run_at comes, if any.
  Status lookForWake();
  // Reads the answers of the outcomes that went with the last claim and
  // settles them (broke: the exchange broke off with this error). False
  // when one could not be written (logged).
  bool finishExchange(const Error* broke = nullptr);
  // Starts the claimed task's run and hands it to the run loop.
  void startRun(Claimed claim);
  // Waits until a run has ended (and been told to the inbox).
  void awaitRunEnd();
  // Settles every run that has ended; false when an outcome could not be
  // written.
  bool settleEnded();
  // What a run's ending comes to: its outcome held for the next claim, or
  // written now; false when it could not be written.
  bool settleRun(Running run, Result<taskrunner::TaskResult> result);
  // Releases a claim whose task did not run, without a failure row (a task
  // whose cancel was requested ends instead, as cancelled); changes nothing
  // when the claim is no longer this run's.
  Status giveBack(const Claimed& claim);
  // The run could not start for want of the service's own resources: gives
  // the task back with its attempt and without a failure row, then pauses
  // (WARN once per shortage).
  void shortOfResources(const Claimed& claim, const Error& err);
  // The pauses of one retried database call.
  Pauses dbPauses() const;
  Status queriesTx(const Step& step);
  // queriesTx; an async transaction does not wait for its COMMIT to reach
  // the disk. The cancellation of giveUp (when given) also ends the retries
  // of the acquire and of a broken BEGIN: a claim or an outcome after the
  // stop is not waited out.
  Status runTx(const Step& step, bool async = false, const Scope* giveUp = nullptr);
  // Runs an outcome's step until it is written: a transaction broken off by
  // the connection or the server's state is sent again on a fresh connection
  // with a growing pause, for as long as dbCtx is live and the stop has not
  // come. Only an error the statements raise themselves comes back (or the
  // cancellation of dbCtx).
  struct OutcomeTx {
    Status status;
    bool reran = false;  // sent more than once: an earlier send may have written it
  };
  OutcomeTx outcomeTx(const Step& step);
  // After a rerun found the claim gone: whether the run's own outcome (its
  // completion, or its failure with this reason) was written by the attempt
  // whose answer was lost, rather than the claim lost to another instance.
  bool writtenBefore(const Claimed& claim, std::optional<std::string_view> why);
  // Logs what became of an outcome that found its claim gone.
  // True when the run's own outcome is in place.
  bool claimGone(const Claimed& claim, bool reran, std::optional<std::string_view> why);
  // Removes back-off windows that have ended, one small batch at a time.
  void pruneEndedWindows();
  // The outcome of a run as decided, logged as it is decided ("Completing
  // task", "Failing task", "Backing off task"). A completion whose output is
  // no document becomes a failure ("invalid output").
  Settlement prepare(Claimed claim, taskrunner::TaskResult result, const Decision& decision, db::HeldClaims::Hold hold);
  Settlement failure(Claimed claim, const taskrunner::TaskResult& result, const Decision& decision, Settlement s);
  // Whether the outcome can go in a batch with the next claim: not when it
  // adds tasks, which only a claim found held may do.
  static bool batchable(const Settlement& s);
  // What an outcome's statements found.
  struct Written {
    bool lost = false;       // the claim was no longer held: nothing was written
    bool cancelled = false;  // a release ended the task instead, its cancel having been requested
  };
  // The outcome's statements, all guarded by the run's claim. Against a
  // batch, only adds them.
  Result<Written> outcomeStatements(db::Queries& q, const Settlement& s);
  // Adds the outcome to the batch as a transaction of its own.
  void addOutcome(db::Batch& batch, const Settlement& s);
  // What the outcome's transaction in a batch came to (an error: the
  // exchange broke off); writes it alone when it was not committed.
  Status settleSent(Settlement& s, const Result<db::BatchAnswer*>& answer);
  // Writes the outcome in a transaction of its own, sent again on a fresh
  // connection when the connection breaks; mayHaveLanded: an earlier send may
  // have written it. A completion that the statements refuse is failed
  // instead ("invalid output").
  Status writeAlone(Settlement& s, bool mayHaveLanded);
  // Logs and counts a written outcome.
  Status finish(const Settlement& s, Written written, bool reran);
  // The run's trace context, from the task's (run_trace.cpp).
  RunTrace startTrace(const db::DequeTasksRow& row, std::chrono::system_clock::time_point claimStart) const;
  // Exports the settled run as its span with the claim and the settle as
  // children, when it is traced and sampled and an exporter is set.
  void exportRun(const Settlement& s, std::string_view outcome) const;
  // Writes the held outcomes on their own, if any; false when one failed
  // (logged).
  bool flushUnsent();
  // Holds a run's outcome for the next claim. One held back by a failed
  // write goes on its own first, so that at most one such waits.
  bool holdOutcome(Settlement s);
  // Writes a decision at once (a cancelled run, a run without a result).
  Status settle(const Claimed& claim, const taskrunner::TaskResult& result, const Decision& decision);
  // What went to the server with the last claim: the connection, the
  // batch, and the outcomes whose answers are still to be read.
  struct Exchange {
    db::Conn conn;
    db::Batch batch;
    std::vector<Settlement> sent;
  };
  // Sends the exchange's batch on a pooled connection, and returns the
  // claim's answer (the first transaction); the outcomes' answers stay in
  // flight for finishExchange. A connection that cannot be had is waited
  // for with growing pauses until the stop. *arrived: as Conn::Send. An
  // exchange that carries an outcome is not abandoned at the stop.
  Result<std::vector<db::BatchAnswer>> sendBatch(Exchange& ex, std::vector<db::BatchAnswer>* arrived);
  db::ClaimRef claimRef(const Claimed& claim) const;

  // ---- Set when the worker is built, constant after. What they point to is
  // safe to share with other threads
  // (the pool, the bell, the registry, the held claims and the run cancels
  // take their own locks).
  config::QueueConfig config;
  std::shared_ptr<db::Pool> pool;
  // Shared with the listener (which rings it) and the queue's other workers.
  DoorbellPtr bell_;
  std::unique_ptr<taskrunner::TaskRunner> taskRunner;  // used by the claimer's thread alone
  std::shared_ptr<taskrunner::RunLoop> runs_;
  // Shared with the run loop, which tells it of the runs that end.
  std::shared_ptr<RunEnds> ends_ = std::make_shared<RunEnds>();
  // Runs kept going at once.
  std::int32_t slots_ = 1;
  std::vector<std::string> envVars;
  Scope ctx = Scope::Never();
  CancelSource dbCancel;
  Scope dbCtx = dbCancel.scope();
  Scope::Registration giveUpForward_;  // Options::giveUp → dbCancel
  std::chrono::nanoseconds backoffDuration = std::chrono::milliseconds(100);
  ClockPtr clock_;  // null: the real clock
  std::shared_ptr<metrics::Registry> metrics_;
  std::int64_t instanceId_ = 0;
  std::shared_ptr<db::HeldClaims> heldClaims_;
  std::chrono::seconds claimLease_ = std::chrono::seconds(60);
  std::chrono::milliseconds lockTimeout_ = kLockTimeout;
  std::shared_ptr<trace::Exporter> tracer_;
  // Windows are removed at most once per interval (the first interval counted
  // from creation), or after every task while batches come back full.
  static constexpr std::chrono::seconds kPruneInterval{10};

  // ---- The worker's thread alone.
  // The pauses after failed claims; a successful claim starts them again.
  Pauses claimPauses_{RetryPolicy{}};
  // Set while claims fail for a reason that passes with time.
  bool claimsFailing_ = false;
  // The pauses for want of resources; a start that succeeds ends the
  // shortage and starts them again.
  Pauses shortagePauses_{RetryPolicy{}};
  bool shortage_ = false;
  std::chrono::steady_clock::time_point nextPrune_{};
  // Set by a claim that found nothing while back-off windows hold back
  // waiting tasks of this queue, or tasks wait for their run_at: when the
  // first of them becomes claimable.
  std::optional<std::chrono::steady_clock::time_point> wakeAt_;
  // The runs in progress, by task id.
  std::map<std::int64_t, Running> running_;
  // The outcomes of the last runs, held to go to the server with the next
  // claim.
  std::vector<Settlement> unsent_;
  // The last claim's exchange, from the claim until its outcomes' answers
  // are read.
  std::optional<Exchange> exchange_;
};

}  // namespace drovane::queue
