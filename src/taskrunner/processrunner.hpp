// ProcessTaskRunner: runs a task's command as a child process of the service.
//
// The command runs as "sh" "-c" <command>, with "sh" found through the
// service's own PATH, in the task's directory, with the service's environment
// followed by the task's entries. The task's input is written to the child's
// standard input while two reader threads collect standard output and standard
// error whole; a watcher kills the child with SIGKILL as soon as the scope is
// cancelled. How the child ended decides the TaskStatus.
//
// The free functions below are the runner's building blocks, declared here so
// that tests can reach them; other components use taskrunner.hpp only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::taskrunner {

// What RunCommand reports about a child that has ended.
struct cmdResult {
  std::int64_t ExitCode = -1;  // 0..255, or -1 when the child did not exit
  bool Interrupted = false;    // the child was terminated by a signal
  std::string OutData;         // standard output
  std::string ErrData;         // standard error
};

// The system calls used to feed the child's standard input. Tests replace them
// to reach the failure paths that a real pipe does not produce on demand.
struct StdinOps {
  ssize_t (*write)(int fd, const void* buf, std::size_t count);
  int (*close)(int fd);
};
StdinOps SystemStdinOps();

// A child process ready to be started.
struct Cmd {
  explicit Cmd(Scope scope) : ctx(std::move(scope)) {}

  std::string Path;               // the program, as found through PATH
  std::vector<std::string> Args;  // the argument vector, Args[0] included
  std::string Dir;                // empty: the service's working directory
  std::vector<std::string> Env;   // before reduction to one entry per key
  Scope ctx;                      // cancelling it kills the child
  std::optional<Error> Err;       // a failure found while preparing, reported at start
  StdinOps Stdin = SystemStdinOps();
};

// Owns the clean-up of runs that returned early (the input could not be
// written or closed): each such run is finished on a thread of its own, which
// reaps the child and joins the run's threads. The destructor joins them all.
class Reaper {
 public:
  Reaper() = default;
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;
  ~Reaper();

  // Runs work on an owned thread; runs it here if no thread can be started.
  void Adopt(std::function<void()> work);
  // Waits until every adopted piece of work has finished.
  void Drain();
  // Number of adopted pieces of work not yet joined (tests).
  std::size_t Pending();

 private:
  struct Job {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void joinFinishedLocked();

  std::mutex mu_;
  std::list<Job> jobs_;
};

class ProcessTaskRunner final : public TaskRunner {
 public:
  Result<TaskResult> RunTask(Task task, const Scope& ctx) override;

  // Starts the child, feeds it stdinData, collects its output and waits for it.
  Result<cmdResult> RunCommand(Cmd cmd, std::string_view stdinData);

  // Runs that returned early but whose child was still being cleaned up.
  Reaper& reaper() { return reaper_; }

 private:
  Reaper reaper_;
};

// The child that RunTask starts for a task: "sh" "-c" <command>.
Cmd prepareCommand(const Task& task, const Scope& ctx);

// Finds an executable file in the colon-separated directory list pathList (an
// empty entry is the current directory). A match in a relative entry is refused.
Result<std::string> lookPath(std::string_view file, std::string_view pathList);

// Reduces an environment so that each key occurs once: the last entry of a key
// wins and keeps its place; entries without "=" stay; empty entries go. An
// entry holding a NUL byte is an error.
Result<std::vector<std::string>> dedupEnv(std::vector<std::string> env);

// Decodes a wait status. killed tells whether the watcher sent SIGKILL, in
// which case an exit status of 0 is reported as the scope's error.
Result<cmdResult> decodeWaitStatus(int status, bool killed, const Scope& ctx);

// The TaskStatus of a run that ended as r describes.
TaskStatus classify(const cmdResult& r, bool cancelled);

}  // namespace drovane::taskrunner
