// ProcessTaskRunner: runs a task's command as a child process of the service.
//
// The command runs as "sh" "-c" <command>, with "sh" found through the
// service's own PATH, in the task's directory, as the leader of a process
// group of its own, with the runner's base environment (by default the
// service's, less the service's own credentials) followed by the task's
// entries and its context (DROVANE_TASK_ID, DROVANE_QUEUE, DROVANE_ATTEMPT),
// and with the runner's spawn attributes (user, limits; spawn.hpp). A run is
// a state machine (an ActiveRun) that the thread watching it drives: it feeds
// the task's input, collects standard output and standard error (each up to a
// bound) and watches the child's end, the cancellation and the time limit.
// Begin leaves the watching to the caller, which may watch many runs from one
// poll loop; RunTask and RunCommand watch their one run on the calling
// thread. No thread is started for a run. Every kill goes to the whole
// process group. Once the shell has exited, what is left of its group may
// hold the output open for ExitGrace at most; the group is killed when the
// run ends. How the shell ended decides the TaskStatus.
//
// The types and free functions below are the runner's building blocks,
// declared here so that tests can reach them; other components use
// taskrunner.hpp only.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "taskrunner/spawn.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::taskrunner {

// What RunCommand reports about a child that has ended.
struct cmdResult {
  std::int64_t ExitCode = -1;   // 0..255, or -1 when the child did not exit
  bool Interrupted = false;     // the child was terminated by a signal
  bool TimedOut = false;        // the time limit killed the process group
  bool Stalled = false;         // the heartbeat timeout killed the process group
  bool OutputTooLarge = false;  // standard output passed its bound; OutData is empty
  std::string OutData;          // standard output
  std::string ErrData;          // standard error, up to its bound, then a truncation notice
};

// The system calls used to feed the child's standard input. Tests replace them
// to reach the failure paths that a real pipe does not produce on demand.
struct StdinOps {
  ssize_t (*write)(int fd, const void* buf, std::size_t count);
  int (*close)(int fd);
};
StdinOps SystemStdinOps();

// The system calls that start a child. Tests replace them to reach the
// shortages that a real system does not produce on demand.
struct StartOps {
  int (*pipe2)(int fds[2], int flags);
  std::expected<pid_t, SpawnError> (*spawn)(const SpawnRequest& req);
};
StartOps SystemStartOps();

// Whether a start that failed with errno err failed for want of a resource of
// the service's (descriptors, processes, memory: kNoResources) rather than
// for a reason of the command's own (kStartFailed).
bool ShortOfResources(int err);

// An environment ready for a child: one entry per key, and the array of
// pointers that the start of a program takes.
class Environment {
 public:
  // base followed by extra, reduced as dedupEnv does. Fails on a NUL byte.
  static Result<std::shared_ptr<const Environment>> New(const std::vector<std::string>& base,
                                                        const std::vector<std::string>& extra);

  // base with the task's entries (KEY=value, free of NUL bytes) in place of
  // any entries of the same keys, at the end.
  static std::shared_ptr<const Environment> WithTask(const Environment& base, const std::vector<std::string>& task);

  const std::vector<std::string>& Entries() const { return entries_; }
  char* const* Envp() const { return ptrs_.data(); }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> ptrs_;
};

// The service's own credentials: never handed down to a command from the
// service's environment (a queue's secrets may still set these names).
inline constexpr std::array<std::string_view, 2> kServiceCredentials = {"PGPASSWORD", "DROVANE_ROLE_PASSWORD"};

// The environment that commands inherit from the service: env (environ's
// form) without the service's credentials.
std::vector<std::string> InheritedEnvironment(const char* const* env);

// The bounds of one run.
struct Limits {
  std::chrono::milliseconds Timeout{0};    // 0: none
  std::chrono::milliseconds StopGrace{0};  // 0: SIGKILL at once on cancellation
  std::size_t MaxOutputBytes = std::size_t{64} << 20;
  // How long the rest of the process group may keep the output open once the
  // shell has exited; then the group is killed. When the output closes
  // sooner, the group is killed then.
  std::chrono::milliseconds ExitGrace = kExitGrace;
  // How long descendants that left the process group may keep the output
  // open after the group was killed; then the run stops reading.
  std::chrono::milliseconds EscapedOutputWait{2000};
  // How long the command may go without a valid progress line; 0: no limit.
  std::chrono::milliseconds HeartbeatTimeout{0};
};

// Where a run's progress reports go: the board, and the run they belong to.
struct ProgressTarget {
  std::shared_ptr<ProgressBoard> board;
  std::int64_t taskId = 0;
  std::int32_t attempt = 0;
  std::string queue;
};

// A child process ready to be started.
struct Cmd {
  explicit Cmd(Scope scope) : ctx(std::move(scope)) {}

  std::string Path;                         // the program, as found through PATH
  std::vector<std::string> Args;            // the argument vector, Args[0] included
  std::string Dir;                          // empty: the service's working directory
  std::shared_ptr<const Environment> Env;   // null: an empty environment
  Scope ctx;                                // cancelling it stops the child
  std::optional<Error> Err;                 // a failure found while preparing, reported at start
  std::shared_ptr<const SpawnAttrs> Attrs;  // null: none
  Limits limits;
  // Set: the child gets a progress descriptor as its 3.
  std::optional<ProgressTarget> Progress;
  StdinOps Stdin = SystemStdinOps();
  StartOps Start = SystemStartOps();
};

class ProcessTaskRunner final : public TaskRunner {
 public:
  // Runs spec's command. Commands inherit the service's environment as it is
  // now (less the service's credentials); later changes of it do not reach
  // them.
  explicit ProcessTaskRunner(CommandSpec spec = {});
  // Commands inherit baseEnv instead, and start with attrs applied.
  ProcessTaskRunner(CommandSpec spec, std::vector<std::string> baseEnv,
                    std::shared_ptr<const SpawnAttrs> attrs = nullptr);

  // Begin, then the run watched on the calling thread until it is over.
  Result<TaskResult> RunTask(const Task& task, const Scope& ctx);
  // Starts the task's child; the caller watches the run (taskrunner.hpp).
  // The run keeps a copy of the task's input. The child's death signal
  // belongs to the calling thread (spawn.hpp): that thread must outlive the
  // run.
  std::unique_ptr<ActiveRun> Begin(const Task& task, const Scope& ctx) override;

  // The child that RunTask starts for a task: "sh" "-c" <command>, with the
  // shell found and the environment built when the runner was made.
  Cmd Prepare(const Task& task, const Scope& ctx);

  // Starts the child, feeds it stdinData, collects its output and waits for
  // it, all on the calling thread.
  Result<cmdResult> RunCommand(const Cmd& cmd, std::string_view stdinData);

 private:
  CommandSpec spec_;
  std::shared_ptr<const SpawnAttrs> attrs_;
  // "sh", looked up once, when the runner is made, in the service's PATH.
  Result<std::string> shell_;
  // The base environment with the queue's entries, built once; every run
  // adds its task's context to it.
  Result<std::shared_ptr<const Environment>> env_;
};

// Finds an executable file in the colon-separated directory list pathList (an
// empty entry is the current directory). A match in a relative entry is refused.
Result<std::string> LookPath(std::string_view file, std::string_view pathList);

// Reduces an environment so that each key occurs once: the last entry of a key
// wins and keeps its place; entries without "=" stay; empty entries go. An
// entry holding a NUL byte is an error.
Result<std::vector<std::string>> DedupEnv(std::vector<std::string> env);

// Decodes a wait status. killed tells whether the cancellation's kill may have
// cut the run short, in which case an exit status of 0 is reported as the
// scope's error.
Result<cmdResult> DecodeWaitStatus(int status, bool killed, const Scope& ctx);

// The TaskStatus of a run that ended as r describes.
TaskStatus Classify(const cmdResult& r, bool cancelled);

}  // namespace drovane::taskrunner
