// What a queue worker hands to a task runner and gets back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"

namespace drovane::taskrunner {

// A task's command could not be started at all, for a reason of its own (a
// missing directory, a program that cannot be run).
inline const ErrorKind kStartFailed{"start failed"};
// A task's command was not started because the service itself lacked a
// resource for it (descriptors, processes, memory). Nothing about the command
// is known; a later start may well succeed.
inline const ErrorKind kNoResources{"no resources"};

// What every run of one queue's command shares: set once, when the queue's
// runner is made.
struct CommandSpec {
  std::string Queue = {};
  std::string Command = {};
  std::string Dir = {};                    // empty: the service's working directory
  std::vector<std::string> EnvVars = {};   // the queue's own entries (its secrets), KEY=value
  std::chrono::milliseconds Timeout{0};    // 0: no limit
  std::chrono::milliseconds StopGrace{0};  // on cancellation: SIGTERM, this long, then SIGKILL; 0: SIGKILL at once
  std::size_t MaxOutputBytes = std::size_t{64} << 20;
};

// One claimed task, as its run needs it.
struct Task {
  std::int64_t Id = 0;
  std::string InData;        // the task's JSON input, byte for byte
  std::int32_t Attempt = 0;  // 1 for the task's first run
};

// What every command finds in its environment about its task, after the
// queue's entries.
inline constexpr std::string_view kTaskIdEnv = "DROVANE_TASK_ID";
inline constexpr std::string_view kQueueEnv = "DROVANE_QUEUE";
inline constexpr std::string_view kAttemptEnv = "DROVANE_ATTEMPT";

enum class TaskStatus : int {
  TaskStatusCompleted = 0,
  TaskStatusAborted = 1,
  TaskStatusInterrupted = 2,
  TaskStatusRetry = 3,
  TaskStatusFailed = 4,
};

struct TaskResult {
  std::int64_t ExitCode = 0;
  TaskStatus Status = TaskStatus::TaskStatusFailed;
  std::string OutData;          // standard output
  std::string Logs;             // standard error
  bool TimedOut = false;        // the time limit killed the command's process group
  bool OutputTooLarge = false;  // standard output passed MaxOutputBytes
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // A result, or an error when no result could be produced; never both. An
  // error of kind kStartFailed means the command could not be started at all;
  // of kind kNoResources, that the service lacked what it takes to start one.
  virtual Result<TaskResult> RunTask(const Task& task, const Scope& ctx) = 0;
};

// "proc" gives a ProcessTaskRunner; anything else "unknown task runner type".
Result<std::unique_ptr<TaskRunner>> NewTaskRunnerFunc(std::string_view runner_type);

}  // namespace drovane::taskrunner
