// The worker loop: creation, secrets, draining, waiting and stopping.
#include "queue/queue.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "core/log.hpp"
#include "queue/decide.hpp"
#include "taskrunner/isolation.hpp"

namespace drovane::queue {

using taskrunner::Task;
using taskrunner::TaskResult;
using taskrunner::TaskStatus;

Result<Queue> New(std::shared_ptr<db::Pool> pool, std::int64_t nodeId, DoorbellPtr bell, config::QueueConfig config,
                  Scope ctx, Options options) {
  if (config.QueueName.empty()) return Fail("queue name is required");

  Queue q;
  q.NodeId = nodeId;
  q.Name = config.QueueName;
  q.config = std::move(config);
  q.pool = std::move(pool);
  q.bell = std::move(bell);
  if (options.taskRunner) {
    q.taskRunner = std::move(options.taskRunner);
  } else {
    auto runner = taskrunner::NewQueueRunner(q.config);
    if (!runner) return Fail(runner.error());
    q.taskRunner = std::move(*runner);
  }
  q.ctx = std::move(ctx);
  q.backoffDuration = std::chrono::milliseconds(100);
  q.nextPrune = std::chrono::steady_clock::now() + Queue::kPruneInterval;
  q.sleep = std::move(options.sleep);
  // A stop cuts a claim's pause short.
  q.shortagePauses = Pauses(RetryPolicy{.first = kFirstShortagePause, .cap = kMaxShortagePause, .stopOnScope = true},
                            options.claimPause);
  q.claimPauses = Pauses(RetryPolicy{.first = kFirstClaimPause, .cap = kMaxClaimPause, .stopOnScope = true},
                         std::move(options.claimPause));
  q.instanceId = options.instanceId;
  q.heldClaims = options.heldClaims ? std::move(options.heldClaims) : std::make_shared<db::HeldClaims>();
  q.claimLease = options.claimLease;
  q.stopGrace = options.stopGrace;
  q.cancels = std::move(options.cancels);
  q.metrics = std::move(options.metrics);

  if (auto st = q.setSecrets(); !st) return Fail("failed to set secrets", st.error());
  return q;
}

Status Queue::setSecrets() {
  std::vector<std::string> names;
  names.reserve(config.Secrets.size());
  for (const auto& s : config.Secrets) names.push_back(s.Name);

  // A connection that the server closes as the statement goes out (a
  // terminated backend, a restart) fails it without saying anything against
  // it: the read is sent again at once on a fresh connection, a few times.
  // A server that cannot be reached at all fails at once.
  constexpr int kAttempts = 3;
  Result<std::vector<db::GetSecretsRow>> rows = Fail("no attempt");
  for (int attempt = 1;; ++attempt) {
    auto conn = pool->Acquire(dbCtx);
    if (!conn) return Fail("failed to acquire connection", conn.error());
    rows = db::Queries(*conn).GetSecrets(dbCtx, names);
    if (rows || attempt == kAttempts || !db::Retryable(rows.error()) || dbCtx.Cancelled()) break;
    log::Warn("Failed to get secrets, retrying", {{"queue", Name}, log::Err(rows.error())});
  }
  if (!rows) return Fail("failed to get secrets", rows.error());

  std::map<std::string, std::string> values;
  for (auto& row : *rows) values[row.Name] = std::move(row.Value);
  envVars = config.Secrets.GenerateEnvSlice(values);
  return {};
}

void Queue::ProcessTasksForever() {
  settler = std::make_unique<Settler>();
  while (processTaskAndWait()) {}
  settler.reset();
}

bool Queue::handDeferred() {
  if (!deferred) return true;
  auto err = settler->Hand(std::exchange(deferred, nullptr));
  if (err) log::Severe("Failed to process task", {log::Err(*err)});
  return !err;
}

void Queue::awaitSettled() {
  if (!settler) return;
  (void)handDeferred();
  if (auto err = settler->Wait()) log::Severe("Failed to process task", {log::Err(*err)});
}

void Queue::drain() {
  while (executeTasks()) {}
  // Nothing is left in flight while the worker waits, nor once it stops.
  awaitSettled();
}

bool Queue::processTaskAndWait() {
  wakeAt.reset();
  drain();

  log::Debug("Waiting for notification or termination");
  // The wait takes the pending ring, if any: the drain that follows is the
  // check for work, and a ring during it ends the next wait at once. When a
  // ring and the cancellation are both ready, the cancellation wins. While
  // back-off windows hold back waiting tasks, or tasks wait for their
  // run_at, the wait ends when the earliest of them does.
  const Doorbell::Wake wake = bell->Wait(ctx, wakeAt);
  switch (wake.woke) {
    case Doorbell::Woke::kDeadline: log::Debug("Back-off window ended, reloading task", {{"queue", Name}}); return true;
    case Doorbell::Woke::kRung:
      log::Debug("Received check message, reloading task", {{"reason", Doorbell::Describe(wake.reasons)}});
      return true;
    case Doorbell::Woke::kClosed:
      // The listener has ended: every wait returns at once.
      log::Debug("Received check message, reloading task", {{"reason", ""}});
      return true;
    case Doorbell::Woke::kStopped: break;
  }

  log::Debug("Queue Ctx is done, canceling dbCtx");
  dbCancel.Cancel();
  log::Debug("Waiting for tasks to finish");
  dbCtx.Wait();
  log::Debug("Tasks finished, shutting down");
  Done.Raise();
  log::Info("Queue Done", {{"queue", Name}});
  return false;
}

bool Queue::executeTasks() {
  if (ctx.Cancelled()) {
    log::Debug("Queue worker: Context is done, exiting");
    return false;
  }

  // The timers end with the statement: they measure the call alone.
  auto taken = (metrics::ClaimTimer(metrics.get()), takeTask());
  if (!taken) {
    // A failure that passes with time (a lost connection, a read-only server
    // during a failover) is an error the first time in a row; the retries
    // after it are told at debug level until a claim works again.
    const bool passing = db::Retryable(taken.error());
    if ((passing && claimsFailing) || ctx.Cancelled()) {
      // A claim that the stop cut short is no error either.
      log::Debug("Failed to take task", {log::Err(taken.error())});
    } else {
      log::Severe("Failed to take task", {log::Err(taken.error())});
    }
    claimsFailing = passing;
    (void)handDeferred();
    // A claim that keeps failing (a read-only server after a failover, say)
    // is retried after a growing pause, not at once; a stop cuts it short.
    (void)claimPauses.Wait(ctx);
    return true;
  }
  claimPauses.Reset();
  claimsFailing = false;
  if (!*taken) {
    log::Debug("No task available, waiting for notification");
    return false;
  }
  const Claimed& claim = **taken;
  const Task& task = claim.task;
  // Held until the task is settled or left: only held claims are renewed.
  db::HeldClaims::Hold hold(heldClaims.get(), task.Id);
  // The completion held back while this claim was made goes to the settler
  // now, to be written while this task runs (this claim is held meanwhile,
  // however long that hand-over waits). Should the one before it have
  // failed, the pass ends after this task.
  const bool handing = static_cast<bool>(deferred);
  const bool earlierFailed = !handDeferred();
  if (handing && ctx.Cancelled()) {
    // The stop came while the hand-over waited for the outcome before: this
    // task has not started, so it goes back at once, without a run.
    log::Debug("Stopping before the run, giving the task back", {{"taskId", task.Id}});
    if (auto back = giveBack(claim); !back) log::Warn("Failed to give back a claim", {log::Err(back.error())});
    return false;
  }
  log::Debug("Task available, processing", {{"taskId", task.Id}});
  wakeIdleSibling();

  // A cancel of the task stops its command as the service's stop would, and
  // the task ends: its run is recorded as cancelled and not tried again.
  auto run = cancels ? cancels->Start(task.Id, ctx) : nullptr;
  auto result = (metrics::TaskRun(metrics.get(), Name), taskRunner->RunTask(task, run ? run->scope() : ctx));
  if (run && run->Requested()) {
    log::Info("Task cancelled", {{"taskId", task.Id}});
    TaskResult stopped = result ? std::move(*result) : TaskResult{};
    if (!result) stopped.ExitCode = -1;
    if (auto st = settle(claim, stopped, Decision{Outcome::kFail, reason::kCancelled, {}}); !st) {
      log::Severe("Failed to process task", {log::Err(st.error())});
      return false;
    }
    return !earlierFailed;
  }
  run.reset();
  const Decision decision = Decide(result, ctx.Cancelled(), claim.Attempt, claim.MaxAttempts);
  if (decision.outcome == Outcome::kGiveBack) {
    shortOfResources(claim, result.error());
    return !earlierFailed;
  }
  if (shortage) {
    shortage = false;
    shortagePauses.Reset();
    log::Info("Commands start again", {{"queue", Name}});
  }
  // A run that the stop kept from starting is no error of its own.
  if (!result) {
    log::Log(ctx.Cancelled() ? log::kDebug : log::kError, "Failed to run task", {log::Err(result.error())});
  }
  if (!decision.note.empty()) log::Debug(decision.note, {{"taskId", task.Id}});
  if (!result) {
    // A run without a result is settled with an empty one; a failure to write
    // that does not end the pass.
    TaskResult none;
    none.ExitCode = -1;
    (void)settle(claim, none, decision);
    return !earlierFailed;
  }

  std::optional<Error> processErr;
  if (decision.outcome == Outcome::kComplete && settler) {
    // Written once the next claim is made, while that task runs (the claim,
    // alone, is the faster for it); the claim stays held until the outcome
    // is written.
    deferred = [this, done = std::move(**taken), run = std::move(*result), held = std::move(hold)]() {
      return settleCompletion(done, run);
    };
  } else if (decision.outcome == Outcome::kComplete) {
    processErr = settleCompletion(claim, *result);
  } else if (auto st = settle(claim, *result, decision); !st) {
    processErr = st.error();
  }

  pruneEndedWindows();
  if (processErr) log::Severe("Failed to process task", {log::Err(*processErr)});
  return !processErr && !earlierFailed;
}

Result<std::optional<Claimed>> Queue::takeTask() {
  log::Debug("taking task from queue", {{"queue", Name}});
  std::optional<Claimed> claim;
  std::int64_t wakeInMs = -1;
  // The claim's COMMIT does not wait for the disk: a claim is a lock, not a
  // result. One that a server crash loses leaves its task waiting, to be
  // claimed and run again (at least once, as after any lost claim); the claim
  // guard still lets only one outcome per claim be written. The outcome's
  // durable COMMIT flushes the claim to disk before it.
  auto st = runTx(
      [&](db::Queries& q) -> Status {
        claim.reset();
        wakeInMs = -1;
        auto rows = q.DequeTasks(
            ctx, db::DequeTasksParams{&NodeId, Name, 1, instanceId, static_cast<std::int32_t>(claimLease.count())});
        if (!rows && !rows.error().Is(db::kNoRows)) return Fail(rows.error());
        if (!rows || rows->empty()) {
          // Nothing to claim: the tasks still waiting may be held back by a
          // back-off window or not be due yet, and nothing else would announce
          // either end.
          auto next = q.NextWake(ctx, Name);
          if (!next) return Fail(next.error());
          wakeInMs = *next;
          return {};
        }
        if (rows->size() > 1) return Fail("multiple tasks returned, expected only one");
        auto& row = rows->front();
        claim = Claimed{
            .task =
                Task{
                    .Id = row.TaskID,
                    .Queue = std::move(row.Queue),
                    .CreatedAt = row.CreatedAt.time,
                    .Command = config.Command,
                    .Dir = config.Dir,
                    .EnvVars = envVars,
                    .InData = std::move(row.InData),
                    .Timeout = std::chrono::seconds(config.TimeoutSeconds),
                    .StopGrace = stopGrace,
                    .MaxOutputBytes = config.MaxOutputBytes,
                    .Attempt = row.Attempts,
                },
            .Attempt = row.Attempts,
            .MaxAttempts = row.MaxAttempts,
        };
        return {};
      },
      /*async=*/true, &ctx);
  if (!st) {
    // The transaction broke off after the claim statement had answered, so
    // the claim may have been committed all the same (only the answer to
    // COMMIT was lost). No worker holds it, so its lease would run out and
    // the lease thread would give it back; give it back now instead. The
    // statement is guarded by this run's claim and changes nothing when the
    // claim did not land.
    if (claim) {
      if (auto back = giveBack(*claim); !back) {
        log::Warn("Failed to give back a claim whose transaction broke off", {log::Err(back.error())});
      }
    }
    return Fail("failed to take task", st.error());
  }
  if (!claim && wakeInMs >= 0) {
    wakeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(wakeInMs, 1));
  }
  return claim;
}

Status Queue::giveBack(const Claimed& claim) {
  const db::ClaimRef ref = claimRef(claim);
  return outcomeTx([&](db::Queries& q) -> Status { return q.ReleaseTask(dbCtx, ref); });
}

// A start the service had no resources for (descriptors, processes, memory)
// is no failure of the task's.
void Queue::shortOfResources(const Claimed& claim, const Error& err) {
  if (!shortage) {
    shortage = true;
    log::Warn("Cannot start commands for want of resources, pausing the worker until one starts",
              {{"queue", Name}, log::Err(err)});
  }
  // Nothing ran: the task goes back as it was claimed, its attempt unused.
  const db::ClaimRef ref = claimRef(claim);
  if (auto st = outcomeTx([&](db::Queries& q) -> Status { return q.ReturnUnstartedTask(dbCtx, ref); }); !st) {
    log::Warn("Failed to give back a claim", {log::Err(st.error())});
  } else if (metrics) {
    metrics->TaskReleased(Name, "no resources");
  }
  (void)shortagePauses.Wait(ctx);
}

}  // namespace drovane::queue
