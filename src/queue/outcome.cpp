// Settling a task after its run: completion with follow-up tasks, failure
// (for good or released) and back-off. Each is one transaction under dbCtx.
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

using taskrunner::Task;
using taskrunner::TaskResult;

namespace {

// The command's exit status, when it exited at all.
std::optional<std::int32_t> exitStatus(const TaskResult& result) {
  if (result.TimedOut || result.ExitCode < 0 || result.ExitCode > 255) return std::nullopt;
  return static_cast<std::int32_t>(result.ExitCode);
}

// The failure row of a run whose output was refused as a result keeps the
// start of that output after the command's standard error, so that what the
// command printed is not lost; the rest is cut off.
constexpr std::size_t kKeptOutputBytes = 64 * 1024;

TaskResult withOutputInLog(const TaskResult& result, const Error& why) {
  TaskResult kept;
  kept.ExitCode = result.ExitCode;
  kept.Status = result.Status;
  kept.TimedOut = result.TimedOut;
  kept.Logs = result.Logs;
  if (!kept.Logs.empty() && kept.Logs.back() != '\n') kept.Logs += '\n';
  const std::size_t shown = std::min(result.OutData.size(), kKeptOutputBytes);
  kept.Logs += "--- standard output, not taken as a result (" + why.What() + ")";
  if (shown < result.OutData.size()) {
    kept.Logs += ", its first " + std::to_string(shown) + " of " + std::to_string(result.OutData.size()) + " bytes";
  }
  kept.Logs += " ---\n";
  kept.Logs.append(result.OutData, 0, shown);
  return kept;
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
            {{"taskId", claim.task.Id}, {"attempts", claim.Attempt}});
  return false;
}

db::ClaimRef Queue::claimRef(const Claimed& claim) const {
  return db::ClaimRef{claim.task.Id, instanceId, claim.Attempt};
}

std::optional<Error> Queue::settleCompletion(const Claimed& claim, const TaskResult& result) {
  auto st = completeTask(claim, result);
  if (st) return std::nullopt;
  log::Severe("Failed to complete task", {log::Err(st.error())});
  if (dbCtx.Cancelled() || st.error().Is(ErrorKind::kCanceled) || db::Retryable(st.error())) {
    // Not written before the worker's scope ended: the task keeps its claim
    // and runs again rather than losing its result.
    return st.error();
  }
  // Only a completion that the statements refused is failed instead. The
  // failure is recorded when the fallback can write it, and the pass goes on;
  // it ends only when nothing could be written.
  auto fst = failTask(claim, withOutputInLog(result, st.error()), true, reason::kInvalidOutput);
  if (fst) return std::nullopt;
  log::Severe("Failed to fail task", {log::Err(fst.error())});
  return fst.error();
}

Status Queue::completeTask(const Claimed& claim, const TaskResult& result) {
  const Task& task = claim.task;
  // The attribute would copy the whole output: only when the record is wanted.
  if (log::Enabled(log::kInfo)) {
    log::Info("Completing task",
              {{"taskId", task.Id}, {"status", static_cast<int>(result.Status)}, {"outData", result.OutData}});
  }

  auto output = DecodeTaskOutput(result.OutData);
  if (!output) return Fail("failed to unmarshal task output", output.error());

  const db::ClaimRef ref = claimRef(claim);
  // Built once: every attempt of the transaction sends the same values.
  const db::CreateCompletedTaskParams completed{result.OutData, ToDatabaseText(result.Logs), ref};
  bool lost = false;
  bool reran = false;
  auto st = outcomeTx(
      [&](db::Queries& q) -> Status {
        lost = false;
        auto n = q.CreateCompletedTask(dbCtx, completed);
        if (!n) {
          log::Severe("Failed to complete task", {log::Err(n.error())});
          return Fail(n.error());
        }
        if (*n == 0) {
          lost = true;
          return {};
        }
        if (auto s = q.DeleteTask(dbCtx, ref); !s) {
          log::Severe("Failed to delete task", {log::Err(s.error())});
          return s;
        }
        std::set<std::string, std::less<>> notified;
        for (const auto& nt : output->NewTasks) {
          log::Debug("Creating new task", {{"queue", nt.Queue}});
          if (auto id = q.CreateTask(dbCtx, db::CreateTaskParams{nt.Queue, nt.Data}); !id) {
            return Fail("failed to create new task", id.error());
          }
          if (notified.contains(nt.Queue)) continue;
          log::Debug("Notifying channel", {{"queue", nt.Queue}});
          if (auto s = q.NotifyChannel(dbCtx, nt.Queue); !s) return Fail("failed to notify channel", s.error());
          notified.insert(nt.Queue);
        }
        return {};
      },
      &reran);
  if (!st) return Fail("failed to complete task", st.error());
  if (lost && !claimGone(claim, reran, std::nullopt)) return {};
  if (metrics) metrics->TaskCompleted(Name);
  return {};
}

Status Queue::settle(const Claimed& claim, const TaskResult& result, const Decision& decision) {
  switch (decision.outcome) {
    case Outcome::kBackoff: return failWithBackoff(claim, result);
    case Outcome::kRelease: return failTask(claim, result, false, decision.reason);
    case Outcome::kExhausted:
      log::Warn("Task failed for good, attempts exhausted",
                {{"taskId", claim.task.Id}, {"queue", Name}, {"attempts", claim.Attempt}, {"reason", decision.reason}});
      return failTask(claim, result, true, reason::kAttemptsExhausted);
    case Outcome::kFail:
    case Outcome::kComplete:  // only a completion's fallback comes here
    default: return failTask(claim, result, true, decision.reason);
  }
}

Status Queue::failTask(const Claimed& claim, const TaskResult& result, bool permanently, std::string_view why) {
  log::Info("Failing task", {{"taskId", claim.task.Id}, {"reason", why}});
  const std::string logs = ToDatabaseText(result.Logs);
  const db::ClaimRef ref = claimRef(claim);
  bool lost = false;
  bool reran = false;
  auto st = outcomeTx(
      [&](db::Queries& q) -> Status {
        lost = false;
        auto n =
            q.CreateTaskFailure(dbCtx, db::CreateTaskFailureParams{logs, ref, exitStatus(result), std::string(why)});
        if (!n) return Fail("failed to create task failure", n.error());
        if (*n == 0) {
          lost = true;
          return {};
        }
        if (permanently) {
          if (auto s = q.DeleteTask(dbCtx, ref); !s) return Fail("failed to delete task", s.error());
        } else {
          if (auto s = q.ReleaseTask(dbCtx, ref); !s) return Fail("failed to release task", s.error());
        }
        return {};
      },
      &reran);
  if (!st) {
    log::Severe("Failed to release task", {log::Err(st.error())});
    return st;
  }
  if (lost && !claimGone(claim, reran, why)) return {};
  // Beside "Failing task", which a release at a stop writes as well: a task
  // gone for good is worth a warning (exhausted attempts have their own).
  if (permanently && why != reason::kAttemptsExhausted) {
    log::Warn("Task failed for good",
              {{"taskId", claim.task.Id}, {"queue", Name}, {"attempts", claim.Attempt}, {"reason", why}});
  }
  if (metrics) metrics->TaskFailed(Name);
  if (metrics && !permanently) metrics->TaskReleased(Name, why);
  return {};
}

Status Queue::failWithBackoff(const Claimed& claim, const TaskResult& result) {
  log::Info("Backing off task", {{"taskId", claim.task.Id}});
  const std::string logs = ToDatabaseText(result.Logs);
  const db::ClaimRef ref = claimRef(claim);
  bool lost = false;
  bool reran = false;
  auto st = outcomeTx(
      [&](db::Queries& q) -> Status {
        lost = false;
        // The failure row comes first: it takes the task row's lock and tells
        // whether the run still holds its claim.
        auto n = q.CreateTaskFailure(
            dbCtx, db::CreateTaskFailureParams{logs, ref, exitStatus(result), std::string(reason::kRetry)});
        if (!n) return Fail("failed to create task failure", n.error());
        if (*n == 0) {
          lost = true;
          return {};
        }
        if (auto s = q.TaskSetBackoff(dbCtx, ref); !s) return Fail("failed to set backoff", s.error());
        if (auto s = q.ReleaseTask(dbCtx, ref); !s) return Fail("failed to release task", s.error());
        return {};
      },
      &reran);
  if (!st) return Fail("failed to backoff task", st.error());
  if (lost && !claimGone(claim, reran, reason::kRetry)) return {};
  if (metrics) metrics->TaskFailed(Name);
  if (metrics) metrics->TaskReleased(Name, "backoff");
  return {};
}

}  // namespace drovane::queue
