// What a queue worker hands to a task runner and gets back, and the shape of
// a run in progress (ActiveRun) that one thread can watch among many.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "taskrunner/progress.hpp"

namespace drovane::taskrunner {

// A task's command could not be started at all, for a reason of its own (a
// missing directory, a program that cannot be run).
inline const ErrorKind kStartFailed{"start failed"};
// A task's command was not started because the service itself lacked a
// resource for it (descriptors, processes, memory). Nothing about the command
// is known; a later start may well succeed.
inline const ErrorKind kNoResources{"no resources"};

// How long what is left of a command's process group may keep standard
// output or standard error open after the shell has exited.
inline constexpr std::chrono::milliseconds kExitGrace{1000};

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
  // After the shell has exited: how long the rest of its group may hold the
  // output open before the group is killed.
  std::chrono::milliseconds ExitGrace = kExitGrace;
  // Set: every command gets a progress descriptor (taskrunner/progress.hpp),
  // and what it reports there goes to this board.
  std::shared_ptr<ProgressBoard> Progress = nullptr;
  // With Progress: a command that has reported nothing valid on its
  // descriptor for this long (counted from its start) is stopped as the
  // time limit stops it; 0: never.
  std::chrono::milliseconds HeartbeatTimeout{0};
};

// One claimed task, as its run needs it.
struct Task {
  std::int64_t Id = 0;
  std::string InData;        // the task's JSON input, byte for byte
  std::int32_t Attempt = 0;  // 1 for the task's first run
  // The W3C trace context of the run's span (TRACEPARENT and TRACESTATE in
  // the command's environment); empty: none.
  std::string TraceParent = {};
  std::string TraceState = {};
};

// What every command finds in its environment about its task, after the
// queue's entries.
inline constexpr std::string_view kTaskIdEnv = "DROVANE_TASK_ID";
inline constexpr std::string_view kQueueEnv = "DROVANE_QUEUE";
inline constexpr std::string_view kAttemptEnv = "DROVANE_ATTEMPT";
// When the run has a trace context (Task::TraceParent).
inline constexpr std::string_view kTraceParentEnv = "TRACEPARENT";
inline constexpr std::string_view kTraceStateEnv = "TRACESTATE";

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
  bool Stalled = false;         // killed so, having reported no progress for HeartbeatTimeout
  bool OutputTooLarge = false;  // standard output passed MaxOutputBytes
};

// A run that has started: its descriptors and deadlines are watched by one
// thread (taskrunner/runloop.hpp, or Drive), which may watch many runs at
// once. Only one thread at a time calls its methods. The watching thread
// keeps SIGPIPE blocked (SigpipeHold), so that feeding a command whose input
// has closed fails with EPIPE instead of ending the service.
class ActiveRun {
 public:
  using Clock = std::chrono::steady_clock;
  // A run dropped before its end is stopped: its process group is killed
  // and reaped.
  virtual ~ActiveRun() = default;
  // Appends the descriptors that the run waits on, in poll's form; returns
  // the time at which it must be looked at again whatever they report
  // (nullopt: only when one of them does).
  virtual std::optional<Clock::time_point> Watch(std::vector<pollfd>& fds) = 0;
  // Acts on what the descriptors that the last Watch appended report (fds
  // holds exactly those, in that order, with their revents) and on the time
  // now; true once the run is over.
  virtual bool Advance(std::span<const pollfd> fds, Clock::time_point now) = 0;
  // The run's result, once Advance has returned true. Called once, on the
  // watching thread; it does not block.
  virtual Result<TaskResult> Finish() = 0;
};

// A run that is over before it started (one that could not start, say):
// Advance returns true at once and Finish gives result.
std::unique_ptr<ActiveRun> EndedRun(Result<TaskResult> result);

// Watches one run on the calling thread until it is over; its result.
Result<TaskResult> Drive(ActiveRun& run);

// One wait of a loop that watches runs: polls fds until one of them is
// ready or due comes (none: no limit). A failed poll leaves every revents
// at 0 (after a short pause when the kernel is out of memory).
void PollUntil(std::vector<pollfd>& fds, std::optional<ActiveRun::Clock::time_point> due);

// Holds SIGPIPE blocked on the calling thread for its lifetime; a SIGPIPE
// raised meanwhile is taken off the thread before the mask is restored.
class SigpipeHold {
 public:
  SigpipeHold();
  ~SigpipeHold();
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

 private:
  sigset_t pipeSet_{};
  sigset_t old_{};
};

// What a worker runs its tasks with: the process runner in the service
// (processrunner.hpp), a runner of their own in tests.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Starts the task's run and returns at once; the run's result comes from
  // the ActiveRun's Finish: a result, or an error when no result could be
  // produced, never both. An error of kind kStartFailed means the command
  // could not be started at all; of kind kNoResources, that the service
  // lacked what it takes to start one. A run that cannot start is returned
  // as ended, with the error. Cancelling ctx stops the run. Nothing here
  // starts a thread: the caller watches the run (a RunLoop, or Drive).
  virtual std::unique_ptr<ActiveRun> Begin(const Task& task, const Scope& ctx) = 0;
};

}  // namespace drovane::taskrunner
