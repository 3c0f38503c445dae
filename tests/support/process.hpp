// A child process of the test: usually the built executable, started in a
// directory of the test's choosing, with its standard output and error going
// to pipes that Finish() collects or to files that the test reads while it
// runs. Destroying it kills (with SIGKILL) and reaps what is still running.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drovane::test {

struct ProcessOptions {
  // The program and its arguments; the program is looked up through PATH.
  std::vector<std::string> argv;
  // Working directory; empty: the test's own.
  std::filesystem::path dir;
  // Added to (or replacing in) the test's environment, as NAME=value.
  std::vector<std::string> env;
  // Where standard output and standard error go: a file (created or
  // truncated), or, when empty, a pipe that Finish() reads.
  std::filesystem::path out_file;
  std::filesystem::path err_file;
  // The signals blocked at start (default: none). Every disposition starts
  // at its default either way.
  std::optional<sigset_t> blocked;
  // A process group of its own: the destructor's SIGKILL then reaches the
  // commands it starts too.
  bool own_group = false;
  // When set, the size of the standard output pipe.
  int out_pipe_size = 0;
};

// How a process ended, with what it wrote to its pipes.
struct Outcome {
  bool exited = false;
  int status = -1;  // exit status, or the signal that ended it
  std::string out;
  std::string err;
};

class Process {
 public:
  explicit Process(ProcessOptions options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // To the process alone (its commands, if any, are its own business).
  void Signal(int sig) const;

  // Waits until the process has SIGINT and SIGTERM blocked, which the
  // service does first thing; false after 10 s.
  bool WaitSignalsBlocked() const;

  // Waits up to the limit for the process to end, reading nothing; its exit
  // status, or nullopt when it has not ended in time or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Whether Wait has seen it end.
  bool Ended() const { return ended_.has_value(); }

  // Collects the pipes until they close (at most 60 s), then reaps the
  // process; the output of a file goes unread here.
  Outcome Finish();

  // Bytes written to the standard output pipe and not read yet.
  int OutQueued() const;
  // Closes the reading end of the standard output pipe.
  void CloseOut();

 private:
  ProcessOptions options_;
  pid_t pid_ = -1;
  std::optional<int> ended_;  // wait status once reaped
  int out_ = -1;
  int err_ = -1;
};

// The built executable with these arguments, run to its end in dir, its
// output collected through pipes.
Outcome RunDrovane(const std::vector<std::string>& args,
                   const std::filesystem::path& dir = std::filesystem::temp_directory_path());

}  // namespace drovane::test
