// Settling a task after its run: completion with follow-up tasks, failure
// (for good or released) and back-off. Each is one transaction under dbCtx.
#include <set>

#include "core/log.hpp"
#include "queue/queue.hpp"
#include "queue/taskoutput.hpp"

namespace drovane::queue {

using taskrunner::Task;
using taskrunner::TaskResult;

namespace {
// The reason label of a released task.
std::string_view releaseReason(taskrunner::TaskStatus status) {
  return status == taskrunner::TaskStatus::TaskStatusInterrupted ? "interrupted" : "aborted";
}
}  // namespace

Status Queue::completeTask(const Task& task, const TaskResult& result) {
  log::Info("Completing task", {{"taskId", task.Id},
                                {"status", static_cast<int>(result.Status)},
                                {"outData", result.OutData}});

  auto output = DecodeTaskOutput(result.OutData);
  if (!output) return Wrapf("failed to unmarshal task output", output.error());

  const std::string logs = ToDatabaseText(result.Logs);
  auto st = queriesTx([&](db::Queries& q) -> Status {
    if (auto s = q.CreateCompletedTask(dbCtx, db::CreateCompletedTaskParams{result.OutData, logs, task.Id}); !s) {
      log::Error("Failed to complete task", {log::Err(s.error())});
      return s;
    }
    if (auto s = q.DeleteTask(dbCtx, task.Id); !s) {
      log::Error("Failed to delete task", {log::Err(s.error())});
      return s;
    }
    std::set<std::string, std::less<>> notified;
    for (const auto& nt : output->NewTasks) {
      log::Debug("Creating new task", {{"queue", nt.Queue}});
      if (auto id = q.CreateTask(dbCtx, db::CreateTaskParams{nt.Queue, nt.Data}); !id) {
        return Wrapf("failed to create new task", id.error());
      }
      if (notified.contains(nt.Queue)) continue;
      log::Debug("Notifying channel", {{"queue", nt.Queue}});
      if (auto s = q.NotifyChannel(dbCtx, nt.Queue); !s) return Wrapf("failed to notify channel", s.error());
      notified.insert(nt.Queue);
    }
    return {};
  });
  if (!st) return Wrapf("failed to complete task", st.error());
  if (metrics) metrics->TaskCompleted(Name);
  return {};
}

Status Queue::failTask(const Task& task, const TaskResult& result, bool permanently) {
  log::Info("Failing task", {{"taskId", task.Id}});
  const std::string logs = ToDatabaseText(result.Logs);
  auto st = queriesTx([&](db::Queries& q) -> Status {
    if (auto s = q.CreateTaskFailure(dbCtx, db::CreateTaskFailureParams{logs, task.Id}); !s) {
      return Wrapf("failed to create task failure", s.error());
    }
    if (permanently) {
      if (auto s = q.DeleteTask(dbCtx, task.Id); !s) return Wrapf("failed to delete task", s.error());
    } else {
      if (auto s = q.ReleaseTask(dbCtx, db::ReleaseTaskParams{task.Id, &NodeId}); !s) {
        return Wrapf("failed to release task", s.error());
      }
    }
    return {};
  });
  if (!st) {
    log::Error("Failed to release task", {log::Err(st.error())});
    return st;
  }
  if (metrics) metrics->TaskFailed(Name);
  if (metrics && !permanently) metrics->TaskReleased(Name, releaseReason(result.Status));
  return {};
}

Status Queue::failWithBackoff(const Task& task, const TaskResult& result) {
  log::Info("Backing off task", {{"taskId", task.Id}});
  const std::string logs = ToDatabaseText(result.Logs);
  auto st = queriesTx([&](db::Queries& q) -> Status {
    if (auto s = q.TaskSetBackoff(dbCtx, task.Id); !s) return Wrapf("failed to set backoff", s.error());
    if (auto s = q.CreateTaskFailure(dbCtx, db::CreateTaskFailureParams{logs, task.Id}); !s) {
      return Wrapf("failed to create task failure", s.error());
    }
    if (auto s = q.ReleaseTask(dbCtx, db::ReleaseTaskParams{task.Id, &NodeId}); !s) {
      return Wrapf("failed to release task", s.error());
    }
    return {};
  });
  if (!st) return Wrapf("failed to backoff task", st.error());
  if (metrics) metrics->TaskFailed(Name);
  if (metrics) metrics->TaskReleased(Name, "backoff");
  return {};
}

}  // namespace drovane::queue
