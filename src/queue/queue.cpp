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

Result<Queue> New(std::shared_ptr<db::Pool> pool, std::int64_t nodeId, DoorbellPtr bell, config::QueueConfig config,
                  Scope ctx, Options options) {
  if (config.QueueName.empty()) return Fail("queue name is required");
  if (!options.runs) return Fail("a run loop is required");
  if (!options.heldClaims) return Fail("a set of held claims is required");

  Queue q;
  q.NodeId = nodeId;
  q.Name = config.QueueName;
  q.config = std::move(config);
  q.pool = std::move(pool);
  q.bell_ = std::move(bell);
  // The command's settings are checked before anything is asked of the
  // database; the runner is made once the secrets are known.
  std::optional<taskrunner::CommandSetup> setup;
  if (!options.taskRunner) {
    auto prepared = taskrunner::PrepareQueueCommands(q.config);
    if (!prepared) return Fail(prepared.error());
    setup = std::move(*prepared);
  }
  q.ctx = std::move(ctx);
  q.giveUpForward_ = options.giveUp.OnCancel([dbCancel = q.dbCancel]() mutable { dbCancel.Cancel(); });
  q.backoffDuration = std::chrono::milliseconds(100);
  q.nextPrune_ = std::chrono::steady_clock::now() + Queue::kPruneInterval;
  q.clock_ = std::move(options.clock);
  // A stop cuts a claim's pause short.
  q.shortagePauses_ = Pauses(
      RetryPolicy{.first = kFirstShortagePause, .cap = kMaxShortagePause, .stopOnScope = true, .what = kShortagePauses},
      q.clock_);
  q.claimPauses_ =
      Pauses(RetryPolicy{.first = kFirstClaimPause, .cap = kMaxClaimPause, .stopOnScope = true, .what = kClaimPauses},
             q.clock_);
  q.instanceId_ = options.instanceId;
  q.heldClaims_ = std::move(options.heldClaims);
  q.claimLease_ = options.claimLease;
  q.lockTimeout_ = options.lockTimeout;
  q.tracer_ = std::move(options.tracer);
  q.metrics_ = std::move(options.metrics);
  q.slots_ = std::max(1, q.config.Concurrency);
  q.runs_ = std::move(options.runs);

  if (auto st = q.setSecrets(); !st) return Fail("failed to set secrets", st.error());
  if (options.taskRunner) {
    q.taskRunner = std::move(options.taskRunner);
  } else {
    q.taskRunner =
        taskrunner::NewQueueRunner(std::move(*setup), taskrunner::CommandSpec{
                                                          .Queue = q.Name,
                                                          .Command = q.config.Command,
                                                          .Dir = q.config.Dir,
                                                          .EnvVars = q.envVars,
                                                          .Timeout = std::chrono::seconds(q.config.TimeoutSeconds),
                                                          .StopGrace = options.stopGrace,
                                                          .MaxOutputBytes = q.config.MaxOutputBytes,
                                                          .Progress = std::move(options.progress),
                                                          .HeartbeatTimeout = q.config.HeartbeatTimeout,
                                                      });
  }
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
  while (processTaskAndWait()) {}
}

bool Queue::flushUnsent() {
  bool ok = true;
  std::vector<Settlement> held;
  held.swap(unsent_);
  for (auto& s : held) {
    if (auto st = writeAlone(s, s.mayHaveLanded); !st) {
      log::Severe("Failed to process task", {log::Err(st.error())});
      ok = false;
    }
  }
  return ok;
}

bool Queue::holdOutcome(Settlement s) {
  bool ok = true;
  const bool oneFailed = std::any_of(unsent_.begin(), unsent_.end(), [](const Settlement& u) { return u.told; });
  if (oneFailed && !flushUnsent()) ok = false;
  unsent_.push_back(std::move(s));
  return ok;
}

void Queue::drain() {
  while (executeTasks()) {}
  // Nothing is left unwritten while the worker waits, nor once it stops.
  (void)flushUnsent();
}

bool Queue::processTaskAndWait() {
  wakeAt_.reset();
  drain();

  log::Debug("Waiting for notification or termination");
  // The wait takes the pending ring, if any: the drain that follows is the
  // check for work, and a ring during it ends the next wait at once. When a
  // ring and the cancellation are both ready, the cancellation wins. While
  // back-off windows hold back waiting tasks, or tasks wait for their
  // run_at, the wait ends when the earliest of them does.
  const Doorbell::Wake wake = bell_->Wait(ctx, wakeAt_);
  switch (wake.woke) {
    case Doorbell::Woke::kDeadline: log::Debug("Back-off window ended, reloading task", {{"queue", Name}}); return true;
    case Doorbell::Woke::kRung:
      log::Debug("Received check message, reloading task", {{"reason", Doorbell::Describe(wake.reasons)}});
      return true;
    case Doorbell::Woke::kClosed:
      // The listener has ended: every wait returns at once.
      log::Debug("Received check message, reloading task", {{"reason", ""}});
      // While runs go on, their ends are what there is to wait for.
      if (!running_.empty()) awaitRunEnd();
      return true;
    case Doorbell::Woke::kStopped: break;
  }

  log::Debug("Queue Ctx is done, canceling dbCtx");
  // The runs in hand were stopped with ctx: each is settled as it ends, and
  // the database steps end with that.
  log::Debug("Waiting for tasks to finish");
  while (!running_.empty()) {
    awaitRunEnd();
    (void)settleEnded();
  }
  (void)flushUnsent();
  dbCancel.Cancel();
  dbCtx.Wait();
  log::Debug("Tasks finished, shutting down");
  Done.Raise();
  log::Info("Queue Done", {{"queue", Name}});
  return false;
}

bool Queue::executeTasks() {
  bool ok = settleEnded();
  if (ctx.Cancelled()) {
    log::Debug("Queue worker: Context is done, exiting");
    return false;
  }
  const auto free = static_cast<std::int32_t>(slots_ - static_cast<std::int32_t>(running_.size()));
  if (free <= 0) {
    awaitRunEnd();
    return settleEnded() && ok;
  }

  // The timer ends with the statement: it measures the call alone.
  ClaimPass pass = (metrics::ClaimTimer(metrics_.get()), takeTasks(free));
  if (!pass.tasks) return claimFailed(pass.tasks.error(), pass.outcome_failed);
  claimPauses_.Reset();
  claimsFailing_ = false;
  if (pass.tasks->empty()) {
    if (pass.look_again && !pass.outcome_failed) return true;
    log::Debug("No task available, waiting for notification");
    return false;
  }
  if (!startClaimed(std::move(*pass.tasks))) pass.outcome_failed = true;
  // The queue had fewer tasks than free slots: the pass ends, and the wait
  // that follows ends with a ring or a run's end (unless a task given back
  // by an outcome of this exchange may wait).
  if (static_cast<std::int32_t>(running_.size()) < slots_) return pass.look_again && !pass.outcome_failed;
  // Every slot is taken: a run's end comes next (also after the stop, which
  // ends the runs).
  awaitRunEnd();
  return settleEnded() && ok && !pass.outcome_failed;
}

bool Queue::claimFailed(const Error& err, bool outcomeFailed) {
  // A failure that passes with time (a lost connection, a read-only server
  // during a failover) is an error the first time in a row; the retries
  // after it are told at debug level until a claim works again.
  const bool passing = db::Retryable(err);
  if ((passing && claimsFailing_) || ctx.Cancelled()) {
    // A claim that the stop cut short is no error either.
    log::Debug("Failed to take task", {log::Err(err)});
  } else {
    log::Severe("Failed to take task", {log::Err(err)});
  }
  claimsFailing_ = passing;
  if (outcomeFailed) return false;
  // A claim that keeps failing (a read-only server after a failover, say)
  // is retried after a growing pause, not at once; a stop cuts it short.
  (void)claimPauses_.Wait(ctx);
  return true;
}

bool Queue::startClaimed(std::vector<Claimed> claimed) {
  std::vector<Claimed> notStarted;
  for (auto& claim : claimed) {
    if (ctx.Cancelled()) {
      notStarted.push_back(std::move(claim));
      continue;
    }
    startRun(std::move(claim));
  }
  // The runs go on while the outcomes sent with the claim are read.
  const bool ok = finishExchange();
  for (auto& claim : notStarted) {
    // The stop came while the claim went with an outcome: this task has not
    // started, so it goes back at once, without a run.
    log::Debug("Stopping before the run, giving the task back", {{"taskId", claim.task.Id}});
    if (auto back = giveBack(claim); !back) log::Warn("Failed to give back a claim", {log::Err(back.error())});
  }
  return ok;
}

void Queue::startRun(Claimed claim) {
  const std::int64_t id = claim.task.Id;
  Running r;
  // Held until the task is settled or left: only held claims are renewed.
  r.hold = db::HeldClaims::Hold(heldClaims_.get(), id);
  log::Debug("Task available, processing", {{"taskId", id}});
  // A cancel of the task stops its command as the service's stop would, and
  // the task ends: its run is recorded as cancelled and not tried again.
  const Scope runScope = r.hold.StartRun(ctx);
  r.timer = std::make_unique<metrics::TaskRun>(metrics_.get(), Name);
  auto active = taskRunner->Begin(claim.task, runScope);
  // The run has its own copy of the input.
  std::string().swap(claim.task.InData);
  r.claim = std::move(claim);
  running_.emplace(id, std::move(r));
  runs_->Watch(std::move(active), [ends = ends_, bell = bell_, id](Result<TaskResult> result) {
    ends->Tell(RunEnds::Ended{id, std::move(result)}, *bell);
  });
}

void RunEnds::Tell(Ended ended, Doorbell& bell) {
  {
    MutexLock lock(mu_);
    ended_.push_back(std::move(ended));
    bell.Ring(Doorbell::kRunEnded);
  }
  told_.SignalAll();
}

void RunEnds::Await() {
  MutexLock lock(mu_);
  while (ended_.empty()) told_.Wait(lock);
}

std::vector<RunEnds::Ended> RunEnds::Take(Doorbell& bell) {
  std::vector<Ended> taken;
  MutexLock lock(mu_);
  bell.Clear(Doorbell::kRunEnded);
  taken.swap(ended_);
  return taken;
}

void Queue::awaitRunEnd() {
  // The bell is left alone: a ring that comes meanwhile stays pending for
  // the next wait.
  ends_->Await();
}

bool Queue::settleEnded() {
  // The ring of the ends taken here goes with them; an end told later rings
  // again.
  std::vector<RunEnds::Ended> ended = ends_->Take(*bell_);
  bool ok = true;
  for (auto& e : ended) {
    auto it = running_.find(e.taskId);
    if (it == running_.end()) continue;
    Running run = std::move(it->second);
    running_.erase(it);
    if (!settleRun(std::move(run), std::move(e.result))) ok = false;
  }
  return ok;
}

bool Queue::settleRun(Running run, Result<TaskResult> result) {
  run.timer.reset();
  Claimed& claim = run.claim;
  claim.run_trace.settleStart = std::chrono::system_clock::now();
  if (result && !result->TimedOut && result->ExitCode >= 0 && result->ExitCode <= 255) {
    claim.run_trace.exitStatus = static_cast<std::int32_t>(result->ExitCode);
  }
  const std::int64_t id = claim.task.Id;
  const bool cancelled = run.hold.EndRun();
  const Decision decision = Decide(result, ctx.Cancelled(), claim.task.Attempt, claim.max_attempts, cancelled);
  if (cancelled) {
    log::Info("Task cancelled", {{"taskId", id}});
    TaskResult stopped = result ? std::move(*result) : TaskResult{};
    if (!result) stopped.ExitCode = -1;
    if (auto st = settle(claim, stopped, decision); !st) {
      log::Severe("Failed to process task", {log::Err(st.error())});
      return false;
    }
    return true;
  }
  if (decision.outcome == Outcome::kGiveBack) {
    shortOfResources(claim, result.error());
    return true;
  }
  if (shortage_) {
    shortage_ = false;
    shortagePauses_.Reset();
    log::Info("Commands start again", {{"queue", Name}});
  }
  // A run that the stop kept from starting is no error of its own.
  if (!result) {
    log::Log(ctx.Cancelled() ? log::kDebug : log::kError, "Failed to run task", {log::Err(result.error())});
  }
  if (!decision.note.empty()) log::Debug(decision.note, {{"taskId", id}});
  if (!result) {
    // A run without a result is settled with an empty one; a failure to write
    // that does not end the pass.
    TaskResult none;
    none.ExitCode = -1;
    (void)settle(claim, none, decision);
    return true;
  }

  // The outcome goes with the next claim (or on its own before the worker
  // waits or stops); one that adds tasks is written now.
  std::optional<Error> processErr;
  Settlement s = prepare(std::move(claim), std::move(*result), decision, std::move(run.hold));
  if (batchable(s)) {
    if (!holdOutcome(std::move(s))) processErr = Error("an earlier outcome could not be written");
  } else if (auto st = writeAlone(s, false); !st) {
    processErr = st.error();
  }

  pruneEndedWindows();
  if (processErr) log::Severe("Failed to process task", {log::Err(*processErr)});
  return !processErr;
}

Queue::ClaimPass Queue::takeTasks(std::int32_t limit) {
  const auto claimStart = std::chrono::system_clock::now();
  log::Debug("taking task from queue", {{"queue", Name}});
  ClaimPass pass;
  // Without tasks to start, the outcomes' answers are read at once.
  auto finish = [&](const Error* broke = nullptr) {
    if (!finishExchange(broke)) pass.outcome_failed = true;
  };
  // (Every caller has read the last exchange's answers by now.)
  if (exchange_) finish();
  // The claim goes first, then the outcomes of the last runs, if any, each
  // in a transaction of its own, in the same exchange. The claim's answer is
  // read first: its tasks start while the outcomes' durable COMMIT goes to
  // disk, and finishExchange reads their answers after. The claim's COMMIT
  // does not wait for the disk: a claim is a lock, not a result. One that a
  // server crash loses leaves its task waiting, to be claimed and run again
  // (at least once, as after any lost claim); the claim guard still lets
  // only one outcome per claim be written. The outcomes' durable COMMIT
  // flushes the claim before them to disk.
  Exchange& ex = exchange_.emplace();
  ex.sent.swap(unsent_);
  const db::DequeTasksParams params{&NodeId, Name, limit, instanceId_, static_cast<std::int32_t>(claimLease_.count())};
  ex.batch.Begin(db::TxOptions{.lockTimeout = lockTimeout_, .asyncCommit = true, .planOnce = true});
  addClaim(ex.batch, params);
  for (const auto& s : ex.sent) addOutcome(ex.batch, s);
  // An outcome that gives its task back for another attempt does so after
  // the claim has looked (one released with a retry delay is not due yet).
  const bool givesBack = std::any_of(ex.sent.begin(), ex.sent.end(), [](const Settlement& s) {
    return GivesBack(s.outcome) && s.releaseDelay.count() == 0;
  });
  std::vector<db::BatchAnswer> arrived;
  auto answers = sendBatch(ex, &arrived);
  if (!answers) {
    // The exchange broke off, and the claim's COMMIT may have landed all the
    // same. The outcomes' answers are lost with it (or, through a
    // transaction pooler, they were not sent).
    std::vector<Claimed> lost = claimsThatArrived(arrived, params);
    finish(&answers.error());
    giveBackLost(lost);
    pass.tasks = Fail("failed to take task", answers.error());
    return pass;
  }
  db::BatchAnswer& claimed = answers->front();
  if (!claimed.Committed()) {
    finish();
    pass.tasks = Fail("failed to take task", *claimed.Err());
    return pass;
  }
  auto rows = readClaim(claimed, params);
  if (rows && static_cast<std::int32_t>(rows->size()) > limit) {
    rows = Fail(Error("more tasks returned than asked for"));
  }
  if (!rows && !rows.error().Is(db::kNoRows)) {
    finish();
    pass.tasks = Fail("failed to take task", rows.error());
    return pass;
  }
  pass.look_again = givesBack && (!rows || static_cast<std::int32_t>(rows->size()) < limit);
  // A limited claim takes at most one task per group in some cases, and
  // fewer than it could in others: when it took some, another looks again.
  if (limited() && rows && !rows->empty() && static_cast<std::int32_t>(rows->size()) < limit) pass.look_again = true;
  if (!rows || rows->empty()) {
    finish();
    if (auto st = lookForWake(); !st) pass.tasks = Fail("failed to take task", st.error());
    return pass;
  }
  std::vector<Claimed> tasks;
  tasks.reserve(rows->size());
  for (auto& row : *rows) {
    RunTrace rt = startTrace(row, claimStart);
    Task task{.Id = row.TaskID, .InData = std::move(row.InData), .Attempt = row.Attempts};
    if (rt.context) {
      task.TraceParent = rt.context->TraceParent();
      task.TraceState = rt.context->state;
    }
    tasks.push_back(Claimed{
        .task = std::move(task),
        .max_attempts = row.MaxAttempts,
        .run_trace = std::move(rt),
    });
  }
  pass.tasks = std::move(tasks);
  return pass;
}

std::vector<Claimed> Queue::claimsThatArrived(std::vector<db::BatchAnswer>& arrived,
                                              const db::DequeTasksParams& params) {
  // Tasks whose claim was read before the break are given back (the
  // statement is guarded by this run's claim and changes nothing when the
  // claim did not land); those whose answer was lost too are held by no
  // worker, and the lease thread gives them back as orphans.
  std::vector<Claimed> lost;
  if (arrived.empty()) return lost;
  auto rows = readClaim(arrived.front(), params);
  for (const auto& row : rows ? *rows : std::vector<db::DequeTasksRow>{}) {
    Claimed c;
    c.task.Id = row.TaskID;
    c.task.Attempt = row.Attempts;
    lost.push_back(std::move(c));
  }
  return lost;
}

void Queue::giveBackLost(const std::vector<Claimed>& lost) {
  for (const auto& c : lost) {
    if (auto back = giveBack(c); !back) {
      log::Warn("Failed to give back a claim whose transaction broke off", {log::Err(back.error())});
    }
  }
}

Status Queue::lookForWake() {
  // Nothing to claim: the tasks still waiting may be held back by a
  // back-off window or not be due yet, and nothing else would announce
  // either end.
  auto conn = pool->Acquire(ctx);
  if (!conn) return Fail(conn.error());
  auto next = nextWake(*conn);
  if (!next) return Fail(next.error());
  if (*next >= 0) {
    // A wake-up further away than the longest wait comes at that wait (a
    // run_at centuries ahead would overflow the clock), and looks again.
    const auto in = std::clamp<std::int64_t>(*next, 1, std::chrono::milliseconds(kMaxWakeWait).count());
    wakeAt_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(in);
  }
  return {};
}

bool Queue::finishExchange(const Error* broke) {
  if (!exchange_) return true;
  Exchange& ex = *exchange_;
  std::vector<db::BatchAnswer> arrived;
  Result<std::vector<db::BatchAnswer>> answers =
      broke != nullptr ? Result<std::vector<db::BatchAnswer>>(Fail(*broke)) : ex.conn.SendRest(dbCtx, &arrived);
  bool ok = true;
  for (std::size_t i = 0; i < ex.sent.size(); ++i) {
    // Its answer, or the break (an answer that arrived settled it only when
    // it committed, in an earlier exchange through a pooler).
    Result<db::BatchAnswer*> answer = Fail("no answer");
    if (answers && i < answers->size()) {
      answer = &(*answers)[i];
    } else if (!answers && i < arrived.size() && arrived[i].Committed()) {
      answer = &arrived[i];
    } else {
      answer = Fail(answers ? Error("no answer") : answers.error());
    }
    if (auto st = settleSent(ex.sent[i], answer); !st) {
      log::Severe("Failed to process task", {log::Err(st.error())});
      ok = false;
    }
  }
  exchange_.reset();
  return ok;
}

Status Queue::giveBack(const Claimed& claim) {
  const db::ClaimRef ref = claimRef(claim);
  return outcomeTx([&](db::Queries& q) -> Status { return q.ReturnUnstartedTask(dbCtx, ref, false); }).status;
}

// A start the service had no resources for (descriptors, processes, memory)
// is no failure of the task's.
void Queue::shortOfResources(const Claimed& claim, const Error& err) {
  if (!shortage_) {
    shortage_ = true;
    log::Warn("Cannot start commands for want of resources, pausing the worker until one starts",
              {{"queue", Name}, log::Err(err)});
  }
  // Nothing ran: the task goes back as it was claimed, its attempt unused.
  const db::ClaimRef ref = claimRef(claim);
  if (auto st = outcomeTx([&](db::Queries& q) -> Status { return q.ReturnUnstartedTask(dbCtx, ref, true); }).status;
      !st) {
    log::Warn("Failed to give back a claim", {log::Err(st.error())});
  } else if (metrics_) {
    metrics_->TaskReleased(Name, "no resources");
  }
  (void)shortagePauses_.Wait(ctx);
}

}  // namespace drovane::queue
