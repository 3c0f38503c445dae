// Starting a command's process: what it is given between its creation and the
// start of its program.
//
// SpawnAttrs are fixed once per queue, at start: the user and groups its
// commands run as and their resource limits. Spawn starts one child and
// applies them in it with system calls only (the child shares the service's
// memory until its program starts), together with what every command gets: a
// process group of its own, only its three pipes (and the progress pipe as
// descriptor 3 when asked for), every signal at its
// default action but SIGXFSZ, which is ignored (so that a write beyond the
// file size limit fails instead of killing the writer), the signal mask the
// service started with, and death by SIGKILL when the service's thread that
// started it ends.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovane::taskrunner {

// The credentials a command runs with instead of the service's own.
struct RunAs {
  std::string User;           // the user's name
  uid_t Uid = 0;
  gid_t Gid = 0;              // primary group
  std::vector<gid_t> Groups;  // supplementary groups
  std::string Home;           // the user's home directory
  // false: the service already runs with exactly these credentials, so
  // they need no change (nor the right to make one).
  bool Change = true;
};

// One resource limit; the soft and the hard limit are both set to Value.
struct ResourceLimit {
  int Resource = 0;  // an RLIMIT_* number
  rlim_t Value = 0;
};

struct SpawnAttrs {
  // Unset: the service's own credentials.
  std::optional<RunAs> runAs;
  std::vector<ResourceLimit> limits;
};

// One child to start.
struct SpawnRequest {
  const char* path = nullptr;    // the program, an absolute path
  char* const* argv = nullptr;   // null-terminated
  char* const* envp = nullptr;   // null-terminated
  const char* dir = nullptr;     // null: the service's working directory
  int stdinFd = -1;              // these three become the child's 0, 1 and 2;
  int stdoutFd = -1;             // each must be 3 or above
  int stderrFd = -1;
  // When 0 or above: becomes the child's descriptor 3 (inherited by what it
  // starts), for the command's progress reports. It must be 4 or above.
  int progressFd = -1;
  const SpawnAttrs* attrs = nullptr;  // null: none
};

// Why a start failed: the step (a system call's name; "exec" for the start
// of the program itself) and the system's error number.
struct SpawnError {
  std::string_view step;
  int err = 0;
};

// Starts the child described above and returns its process id once its
// program runs. A step that fails, in the child or before it exists, fails
// the start; a child that existed is then reaped already.
//
// The death signal belongs to the thread that calls Spawn: the caller keeps
// that thread alive until the child has been reaped.
std::expected<pid_t, SpawnError> Spawn(const SpawnRequest& req);

}  // namespace drovane::taskrunner
