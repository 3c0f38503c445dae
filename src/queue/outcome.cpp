// Settling a task after its run: completion with follow-up tasks, failure
// (for good or released) and back-off. Each is one transaction under dbCtx,
// sent with the worker's next claim when it can be (Queue::takeTask), on its
// own otherwise (writeAlone).
//
// Every statement acts only on the run's own claim (task, instance, attempt).
// When the claim is gone (the lease ran out and another instance gave the
// task back, or this very outcome was already written) the first statement
// writes nothing and the step ends there, so running a step again never
// writes a second outcome for one run.
#include <algorithm>
#include <set>

#include "core/log.hpp"
#include "queue/decide.hpp"
#include "queue/queue.hpp"
#include "queue/taskoutput.hpp"

namespace drovane::queue {

using taskrunner::TaskResult;

namespace {

// The command's exit status, when it exited at all.
std::optional<std::int32_t> exitStatus(const TaskResult& result) {
  if (result.TimedOut || result.Stalled || result.ExitCode < 0 || result.ExitCode > 255) return std::nullopt;
  return static_cast<std::int32_t>(result.ExitCode);
}

// The failure row of a run whose output was refused as a result keeps the
// start of that output beside the command's standard error, with why it was
// refused, so that what the command printed is not lost; the rest is cut off.
constexpr std::size_t kKeptOutputBytes = std::size_t{64} * 1024;

void keepRefusedOutput(db::CreateTaskFailureParams& row, std::string_view output, const Error& why) {
  row.Output = ToDatabaseText(output.substr(0, std::min(output.size(), kKeptOutputBytes)));
  row.OutputError = ToDatabaseText(why.What());
}

}  // namespace

bool Queue::claimGone(const Claimed& claim, bool reran, std::optional<std::string_view> why) {
  // Only a rerun can find its own earlier write: the claim guard, not the
  // server's memory of a transaction, tells what happened.
  if (reran && writtenBefore(claim, why)) {
    log::Info("Outcome was written before the connection was lost", {{"taskId", claim.task.Id}});
    return true;
  }
  log::Warn("Task no longer claimed by this run, outcome dropped",
            {{"taskId", claim.task.Id}, {"attempts", claim.task.Attempt}});
  return false;
}

db::ClaimRef Queue::claimRef(const Claimed& claim) const {
  return db::ClaimRef{claim.task.Id, instanceId_, claim.task.Attempt};
}

Settlement Queue::prepare(Claimed claim, TaskResult result, const Decision& decision, db::HeldClaims::Hold hold) {
  Settlement s;
  s.ref = claimRef(claim);
  s.hold = std::move(hold);
  if (decision.outcome == Outcome::kComplete) {
    // The attribute would copy the whole output: only when the record is wanted.
    if (log::Enabled(log::kInfo)) {
      log::Info("Completing task",
                {{"taskId", claim.task.Id}, {"status", static_cast<int>(result.Status)}, {"outData", result.OutData}});
    }
    auto output = DecodeTaskOutput(result.OutData);
    if (output) {
      s.outcome = Outcome::kComplete;
      s.newTasks = std::move(output->NewTasks);
      s.completed = db::CreateCompletedTaskParams{std::move(result.OutData), ToDatabaseText(result.Logs), s.ref};
      s.claim = std::move(claim);
      return s;
    }
    const Error why = Error::Wrap("failed to unmarshal task output", output.error());
    log::Severe("Failed to complete task", {log::Err(why)});
    s = failure(std::move(claim), result, Decision{Outcome::kFail, reason::kInvalidOutput, {}}, std::move(s));
    keepRefusedOutput(s.failed, result.OutData, why);
    return s;
  }
  return failure(std::move(claim), result, decision, std::move(s));
}

Settlement Queue::failure(Claimed claim, const TaskResult& result, const Decision& decision, Settlement s) {
  const std::string_view why = decision.reason;
  std::string_view reason = why;
  switch (decision.outcome) {
    case Outcome::kBackoff:
      log::Info("Backing off task", {{"taskId", claim.task.Id}});
      reason = reason::kRetry;
      break;
    case Outcome::kRelease: log::Info("Failing task", {{"taskId", claim.task.Id}, {"reason", why}}); break;
    case Outcome::kExhausted:
      log::Warn("Task failed for good, attempts exhausted",
                {{"taskId", claim.task.Id}, {"queue", Name}, {"attempts", claim.task.Attempt}, {"reason", why}});
      reason = reason::kAttemptsExhausted;
      log::Info("Failing task", {{"taskId", claim.task.Id}, {"reason", reason}});
      break;
    default: log::Info("Failing task", {{"taskId", claim.task.Id}, {"reason", why}}); break;
  }
  // Only Decide's outcomes of a failure reach here; anything else fails.
  s.outcome = decision.outcome == Outcome::kComplete || decision.outcome == Outcome::kGiveBack ? Outcome::kFail
                                                                                               : decision.outcome;
  if (GivesBack(s.outcome) && config.RetryDelay && DelaysRetry(reason)) {
    s.releaseDelay = RetryDelay(*config.RetryDelay, claim.task.Attempt, claim.task.Id);
  }
  s.newTasks.clear();
  s.failed = db::CreateTaskFailureParams{ToDatabaseText(result.Logs), s.ref, exitStatus(result), std::string(reason)};
  s.failed.GivesBack = GivesBack(s.outcome);
  s.claim = std::move(claim);
  return s;
}

Result<Queue::Written> Queue::outcomeStatements(db::Queries& q, const Settlement& s) {
  // Every statement acts on the run's claim alone, so all of them go
  // whatever the first one finds: when the claim is gone, none writes. An
  // answer of kind kBatched only says that the statement joined a batch.
  auto failed = [](const Error& e) { return !e.Is(db::kBatched); };
  Written w;
  // The first statement takes the task row's lock and tells whether the run
  // still holds its claim.
  const bool completion = s.outcome == Outcome::kComplete;
  const bool backoff = s.outcome == Outcome::kBackoff;
  auto n = completion ? q.CreateCompletedTask(dbCtx, s.completed) : q.CreateTaskFailure(dbCtx, s.failed);
  if (!n && failed(n.error())) {
    if (completion) {
      log::Severe("Failed to complete task", {log::Err(n.error())});
      return Fail(n.error());
    }
    return Fail("failed to create task failure", n.error());
  }
  if (n && *n == 0) w.lost = true;
  if (backoff) {
    if (auto st = q.TaskSetBackoff(dbCtx, s.ref); !st && failed(st.error())) {
      return Fail("failed to set backoff", st.error());
    }
  }
  if (!GivesBack(s.outcome)) {
    if (auto st = q.DeleteTask(dbCtx, s.ref); !st && failed(st.error())) {
      if (completion) log::Severe("Failed to delete task", {log::Err(st.error())});
      return Fail("failed to delete task", st.error());
    }
  } else if (auto released = q.ReleaseTask(dbCtx, s.ref, s.releaseDelay, backoff);
             !released && failed(released.error())) {
    return Fail("failed to release task", released.error());
  } else if (released && *released == 0 && !w.lost) {
    // The claim was held, yet the task was not given back: its cancel was
    // requested, and it ended here.
    w.cancelled = true;
  }
  if (w.lost) return w;
  // Follow-up tasks are added only where the claim was found held (never in a
  // batch: see batchable).
  std::set<std::string, std::less<>> notified;
  std::vector<std::int64_t> ids;  // of the follow-ups added so far, for those that wait for them
  ids.reserve(s.newTasks.size());
  for (const auto& nt : s.newTasks) {
    log::Debug("Creating new task", {{"queue", nt.Queue}});
    std::vector<std::int64_t> after;
    after.reserve(nt.After.size());
    for (std::size_t i : nt.After) after.push_back(ids.at(i));
    // A follow-up continues the trace of the run that asked for it.
    db::CreateTaskParams add{nt.Queue, nt.Data, std::move(after)};
    if (const auto& run_ctx = s.claim.run_trace.context) {
      add.TraceParent = run_ctx->TraceParent();
      if (!run_ctx->state.empty()) add.TraceState = run_ctx->state;
    }
    auto id = q.CreateTask(dbCtx, add);
    if (!id) return Fail("failed to create new task", id.error());
    ids.push_back(*id);
    if (notified.contains(nt.Queue)) continue;
    log::Debug("Notifying channel", {{"queue", nt.Queue}});
    if (auto st = q.NotifyChannel(dbCtx, nt.Queue); !st) return Fail("failed to notify channel", st.error());
    notified.insert(nt.Queue);
  }
  return w;
}

void Queue::addOutcome(db::Batch& batch, const Settlement& s) {
  batch.Begin(db::TxOptions{.lockTimeout = lockTimeout_});
  db::Queries q(batch.Add());
  (void)outcomeStatements(q, s);
}

Status Queue::settleSent(Settlement& s, const Result<db::BatchAnswer*>& answer) {
  if (answer && (*answer)->Committed()) {
    db::Queries q(**answer);
    auto written = outcomeStatements(q, s);
    if (!written) return Fail(std::move(written.error()));
    return finish(s, *written, s.mayHaveLanded);
  }
  const Error& why = answer ? *(*answer)->Err() : answer.error();
  // Refused by the statements themselves: on its own, where a refused
  // completion is failed instead.
  if (answer && !db::Retryable(why)) return writeAlone(s, s.mayHaveLanded);
  // A lock that did not come in time, or a broken exchange (whose COMMIT may
  // have landed, which a later write finds out): held, still claimed, for the
  // next exchange, or written on its own before the worker waits or stops.
  if (!answer) s.mayHaveLanded = true;
  log::Log(s.told ? log::kDebug : log::kWarn, "Failed to write outcome, retrying", {log::Err(why)});
  s.told = true;
  unsent_.push_back(std::move(s));
  return {};
}

Status Queue::writeAlone(Settlement& s, bool mayHaveLanded) {
  mayHaveLanded = mayHaveLanded || s.mayHaveLanded;
  Written written;
  auto [st, reran] = outcomeTx([&](db::Queries& q) -> Status {
    auto w = outcomeStatements(q, s);
    if (!w) return Fail(std::move(w.error()));
    written = *w;
    return {};
  });
  if (st) return finish(s, written, reran || mayHaveLanded);
  if (s.outcome == Outcome::kBackoff) return Fail("failed to backoff task", st.error());
  if (s.outcome != Outcome::kComplete) {
    log::Severe("Failed to release task", {log::Err(st.error())});
    return st;
  }
  log::Severe("Failed to complete task", {log::Err(Error::Wrap("failed to complete task", st.error()))});
  if (dbCtx.Cancelled() || st.error().Is(ErrorKind::kCanceled) || db::Retryable(st.error())) {
    // Not written before the worker's scope ended: the task keeps its claim
    // and runs again rather than losing its result.
    return Fail("failed to complete task", st.error());
  }
  // Only a completion that the statements refused is failed instead. The
  // failure is recorded when the fallback can write it, and the pass goes on;
  // it ends only when nothing could be written.
  TaskResult run;
  run.ExitCode = 0;
  run.Status = taskrunner::TaskStatus::TaskStatusCompleted;
  run.OutData = s.completed.OutData.value_or("");
  run.Logs = s.completed.Log;
  const Error why = Error::Wrap("failed to complete task", st.error());
  Settlement base;
  base.ref = s.ref;
  Settlement fallback =
      failure(std::move(s.claim), run, Decision{Outcome::kFail, reason::kInvalidOutput, {}}, std::move(base));
  keepRefusedOutput(fallback.failed, run.OutData, why);
  fallback.hold = std::move(s.hold);
  if (auto fst = writeAlone(fallback, mayHaveLanded); !fst) {
    log::Severe("Failed to fail task", {log::Err(fst.error())});
    return fst;
  }
  return {};
}

Status Queue::finish(const Settlement& s, Written written, bool reran) {
  const bool completion = s.outcome == Outcome::kComplete;
  const std::optional<std::string_view> why =
      completion ? std::nullopt : std::optional<std::string_view>(s.failed.Reason);
  if (written.lost && !claimGone(s.claim, reran, why)) {
    exportRun(s, "claim lost");
    return {};
  }
  exportRun(s, written.cancelled ? std::string_view("cancelled") : OutcomeName(s.outcome));
  if (completion) {
    if (metrics_) metrics_->TaskCompleted(Name);
    return {};
  }
  if (written.cancelled) {
    // Its cancel was requested while it ran or its outcome waited: it is not
    // given back but ends, recorded as cancelled.
    log::Info("Task cancelled", {{"taskId", s.claim.task.Id}});
    if (metrics_) metrics_->TaskFailed(Name);
    return {};
  }
  // Beside "Failing task", which a release at a stop writes as well: a task
  // gone for good is worth a warning (exhausted attempts have their own).
  if (s.outcome == Outcome::kFail) {
    log::Warn("Task failed for good", {{"taskId", s.claim.task.Id},
                                       {"queue", Name},
                                       {"attempts", s.claim.task.Attempt},
                                       {"reason", s.failed.Reason}});
  }
  if (!metrics_) return {};
  metrics_->TaskFailed(Name);
  if (s.outcome == Outcome::kBackoff) metrics_->TaskReleased(Name, "backoff");
  if (s.outcome == Outcome::kRelease) metrics_->TaskReleased(Name, s.failed.Reason);
  return {};
}

bool Queue::batchable(const Settlement& s) { return s.newTasks.empty(); }

Status Queue::settle(const Claimed& claim, const TaskResult& result, const Decision& decision) {
  Settlement s = prepare(claim, result, decision, {});
  return writeAlone(s, false);
}

}  // namespace drovane::queue
