// The worker loop: creation, secrets, draining, waiting and stopping.
#include "queue/queue.hpp"

#include <map>
#include <utility>

#include "core/log.hpp"

namespace drovane::queue {

using taskrunner::Task;
using taskrunner::TaskResult;
using taskrunner::TaskStatus;

Result<Queue> New(std::shared_ptr<db::Pool> pool, std::int64_t nodeId, listener::MessageChanPtr checkChan,
                  config::QueueConfig config, Scope ctx, Options options) {
  if (config.QueueName.empty()) return Fail("queue name is required");

  Queue q;
  q.NodeId = nodeId;
  q.Name = config.QueueName;
  q.config = std::move(config);
  q.pool = std::move(pool);
  q.checkChan = std::move(checkChan);
  if (options.taskRunner) {
    q.taskRunner = std::move(options.taskRunner);
  } else {
    auto runner = taskrunner::NewTaskRunnerFunc("proc");
    if (!runner) return Fail(runner.error());
    q.taskRunner = std::move(*runner);
  }
  q.ctx = std::move(ctx);
  q.backoffDuration = std::chrono::milliseconds(100);
  q.sleep = options.sleep ? std::move(options.sleep) : std::function<void(std::chrono::nanoseconds)>(SleepFor);
  q.metrics = std::move(options.metrics);

  if (auto st = q.setSecrets(); !st) return Wrapf("failed to set secrets", st.error());
  return q;
}

Status Queue::setSecrets() {
  std::vector<std::string> names;
  names.reserve(config.Secrets.size());
  for (const auto& s : config.Secrets) names.push_back(s.Name);

  auto conn = pool->Acquire(dbCtx);
  if (!conn) return Wrapf("failed to acquire connection", conn.error());
  db::Queries q(*conn);
  auto rows = q.GetSecrets(dbCtx, names);
  if (!rows) return Wrapf("failed to get secrets", rows.error());

  std::map<std::string, std::string> values;
  for (auto& row : *rows) values[row.Name] = std::move(row.Value);
  envVars = config.Secrets.GenerateEnvSlice(values);
  return {};
}

void Queue::ProcessTasksForever() {
  while (processTaskAndWait()) {
  }
}

bool Queue::processTaskAndWait() {
  while (executeTasks()) {
  }

  log::Debug("Waiting for notification or termination");
  // When a message and the cancellation are both ready, the cancellation wins.
  std::optional<listener::Message> msg = checkChan->Pop(ctx);
  if (msg) {
    log::Debug("Received check message, reloading task", {{"reason", msg->Data}});
    return true;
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
    log::Error("Failed to take task", {log::Err(taken.error())});
    return true;
  }
  if (!*taken) {
    log::Debug("No task available, waiting for notification");
    return false;
  }
  const Task& task = **taken;
  log::Debug("Task available, processing", {{"taskId", task.Id}});

  auto result = (metrics::TaskRun(metrics.get(), Name), taskRunner->RunTask(task, ctx));
  if (!result) {
    log::Error("Failed to run task", {log::Err(result.error())});
    // A run that produced no result because the service is stopping (never
    // started, or its child killed by the cancellation) is recorded and
    // released like an aborted one; any other failure is final.
    const bool permanently = !result.error().Is(ErrorKind::Canceled) && !ctx.Cancelled();
    (void)failTask(task, TaskResult{}, permanently);
    return true;
  }

  std::optional<Error> processErr;
  switch (result->Status) {
    case TaskStatus::TaskStatusCompleted: {
      log::Debug("Task completed successfully", {{"taskId", task.Id}});
      auto st = completeTask(task, *result);
      if (!st) {
        log::Error("Failed to complete task", {log::Err(st.error())});
        processErr = st.error();
        auto fst = failTask(task, *result, true);
        if (!fst) {
          log::Error("Failed to fail task", {log::Err(fst.error())});
          processErr = fst.error();
        }
      }
      break;
    }
    case TaskStatus::TaskStatusAborted: {
      log::Debug("Task aborted", {{"taskId", task.Id}});
      if (auto st = failTask(task, *result, false); !st) processErr = st.error();
      break;
    }
    case TaskStatus::TaskStatusInterrupted: {
      log::Debug("Task interrupted externally", {{"taskId", task.Id}});
      if (auto st = failTask(task, *result, false); !st) processErr = st.error();
      break;
    }
    case TaskStatus::TaskStatusRetry: {
      log::Debug("Task failed, retrying", {{"taskId", task.Id}});
      if (auto st = failWithBackoff(task, *result); !st) processErr = st.error();
      break;
    }
    case TaskStatus::TaskStatusFailed:
    default: {
      log::Debug("Task failed permanently", {{"taskId", task.Id}});
      if (auto st = failTask(task, *result, true); !st) processErr = st.error();
      break;
    }
  }

  if (!processErr) return true;
  log::Error("Failed to process task", {log::Err(*processErr)});
  return false;
}

Result<std::optional<Task>> Queue::takeTask() {
  log::Debug("taking task from queue", {{"queue", Name}});
  std::optional<Task> task;
  auto st = queriesTx([&](db::Queries& q) -> Status {
    task.reset();
    auto rows = q.DequeTasks(ctx, db::DequeTasksParams{&NodeId, Name, 1});
    if (!rows) {
      if (rows.error().Is(ErrorKind::NoRows)) return {};
      return Fail(rows.error());
    }
    if (rows->empty()) return {};
    if (rows->size() > 1) return Fail("multiple tasks returned, expected only one");
    auto& row = rows->front();
    task = Task{
        .Id = row.TaskID,
        .Queue = std::move(row.Queue),
        .CreatedAt = row.CreatedAt.time,
        .Command = config.Command,
        .Dir = config.Dir,
        .EnvVars = envVars,
        .InData = std::move(row.InData),
    };
    return {};
  });
  if (!st) return Wrapf("failed to take task", st.error());
  return task;
}

}  // namespace drovane::queue
