#include "taskrunner/spawn.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/startup.hpp"

namespace drovane::taskrunner {
namespace {

// The child runs on the service's memory until its program starts, so it must
// not go through anything that a sanitizer's runtime or the C library keeps
// state for: only system calls, through syscall(2).
#define DROVANE_CHILD_CODE __attribute__((noinline, no_sanitize("address", "thread", "undefined")))

// The kernel's own sigaction record and signal set (64 signals).
#if defined(__x86_64__) || defined(__aarch64__)
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  unsigned long mask;
};
#else
#error "the kernel's sigaction record is not known for this architecture"
#endif
constexpr unsigned long kKernelSigsetSize = sizeof(unsigned long);
constexpr int kLastSignal = 64;

// The steps of the child, in order; a failed one is reported by number.
enum Step : int {
  kSetpgid = 1,
  kDup,
  kCloseRange,
  kSetrlimit,
  kSetgroups,
  kSetresgid,
  kSetresuid,
  kCapset,
  kDeathSignal,
  kChdir,
  kExec,
};

const char* stepName(int step) {
  switch (step) {
    case kSetpgid: return "setpgid";
    case kDup: return "dup2";
    case kCloseRange: return "close_range";
    case kSetrlimit: return "setrlimit";
    case kSetgroups: return "setgroups";
    case kSetresgid: return "setresgid";
    case kSetresuid: return "setresuid";
    case kCapset: return "capset";
    case kDeathSignal: return "prctl";
    case kChdir: return "chdir";
    default: return "exec";
  }
}

// What a failed child writes to the error pipe before it ends.
struct ChildFailure {
  int step;
  int err;
};

// Everything the child needs, prepared before it exists: the child only reads it.
struct ChildPlan {
  const SpawnRequest* req = nullptr;
  int errFd = -1;
  pid_t parent = 0;
  unsigned long startMask = 0;
  int maxFd = 0;  // for closing descriptors where close_range is missing
  const ResourceLimit* limits = nullptr;
  std::size_t limitCount = 0;
  bool switchUser = false;
  uid_t uid = 0;
  gid_t gid = 0;
  const gid_t* groups = nullptr;
  std::size_t groupCount = 0;
  bool dropCapabilities = false;
};

[[noreturn]] DROVANE_CHILD_CODE void childFail(const ChildPlan* p, int step, int err) {
  ChildFailure f{step, err};
  while (::syscall(SYS_write, p->errFd, &f, sizeof f) < 0 && errno == EINTR) {
  }
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

[[noreturn]] DROVANE_CHILD_CODE void runChild(const ChildPlan* p) {
  const SpawnRequest& r = *p->req;
  if (::syscall(SYS_setpgid, 0, 0) != 0) childFail(p, kSetpgid, errno);

  // Every signal at its default action: a start resets the caught ones by
  // itself but would keep the ignored ones.
  KernelSigaction dfl{};
  for (int sig = 1; sig <= kLastSignal; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
  }
  // Except SIGXFSZ, which stays ignored through the start of the program and
  // into its children: a write beyond the file size limit then fails with
  // EFBIG, which the command can report, instead of killing the writer.
  KernelSigaction ign{};
  ign.handler = SIG_IGN;
  (void)::syscall(SYS_rt_sigaction, SIGXFSZ, &ign, nullptr, kKernelSigsetSize);

  if (::syscall(SYS_dup3, r.stdinFd, 0, 0) < 0 || ::syscall(SYS_dup3, r.stdoutFd, 1, 0) < 0 ||
      ::syscall(SYS_dup3, r.stderrFd, 2, 0) < 0) {
    childFail(p, kDup, errno);
  }
  // The progress pipe becomes 3, without close-on-exec (the error pipe is
  // above it).
  if (r.progressFd >= 0 && ::syscall(SYS_dup3, r.progressFd, 3, 0) < 0) childFail(p, kDup, errno);
  // No other descriptor of the service, whether close-on-exec or not; the
  // error pipe closes itself when the program starts.
  const unsigned int first = r.progressFd >= 0 ? 4U : 3U;
  const unsigned int errFd = static_cast<unsigned int>(p->errFd);
  bool closed = true;
  if (errFd > first && ::syscall(SYS_close_range, first, errFd - 1, 0U) != 0) closed = false;
  if (closed && ::syscall(SYS_close_range, errFd + 1, ~0U, 0U) != 0) closed = false;
  if (!closed) {
    // Older kernels lack the call, and a system call filter may refuse it.
    if (errno != ENOSYS && errno != EPERM) childFail(p, kCloseRange, errno);
    for (int fd = static_cast<int>(first); fd < p->maxFd; ++fd) {
      if (fd != p->errFd) (void)::syscall(SYS_close, fd);
    }
  }

  // Limits first: raising a hard limit may need a capability that the
  // change of user below gives up.
  for (std::size_t i = 0; i < p->limitCount; ++i) {
    struct rlimit rl {
      p->limits[i].Value, p->limits[i].Value
    };
    if (::syscall(SYS_prlimit64, 0, p->limits[i].Resource, &rl, nullptr) != 0) childFail(p, kSetrlimit, errno);
  }

  if (p->switchUser) {
    if (::syscall(SYS_setgroups, p->groupCount, p->groups) != 0) childFail(p, kSetgroups, errno);
    if (::syscall(SYS_setresgid, p->gid, p->gid, p->gid) != 0) childFail(p, kSetresgid, errno);
    if (::syscall(SYS_setresuid, p->uid, p->uid, p->uid) != 0) childFail(p, kSetresuid, errno);
  }
  if (p->dropCapabilities) {
    // A service that holds capabilities without being root (the unit's
    // ambient ones) keeps them through a change between two other users:
    // the command gets none of them.
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &hdr, none) != 0) childFail(p, kCapset, errno);
  }

  // After the change of credentials, which clears it. The service may have
  // ended before the signal was asked for: then the child ends by itself.
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) childFail(p, kDeathSignal, errno);
  if (::syscall(SYS_getppid) != p->parent) ::syscall(SYS_exit_group, 127);

  // As the command's user, so that it needs the right to enter the directory.
  if (r.dir != nullptr && ::syscall(SYS_chdir, r.dir) != 0) childFail(p, kChdir, errno);

  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &p->startMask, nullptr, kKernelSigsetSize);
  ::syscall(SYS_execve, r.path, r.argv, r.envp);
  childFail(p, kExec, errno);
}

// The child shares this thread's memory and stack until its program starts
// (or it ends), and this thread waits until then.
DROVANE_CHILD_CODE pid_t startChild(const ChildPlan* p) {
  pid_t pid = ::vfork();
  if (pid == 0) runChild(p);
  return pid;
}

unsigned long firstWord(const sigset_t& set) {
  unsigned long w = 0;
  std::memcpy(&w, &set, sizeof w);
  return w;
}

}  // namespace

std::expected<pid_t, SpawnError> Spawn(const SpawnRequest& req) {
  auto fail = [](std::string_view step, int err) { return std::unexpected(SpawnError{step, err}); };
  ChildPlan plan;
  plan.req = &req;
  plan.parent = ::getpid();
  plan.startMask = firstWord(StartupSignalMask());
  struct rlimit nofile {};
  plan.maxFd = ::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < 65536
                   ? static_cast<int>(nofile.rlim_cur)
                   : 65536;
  uid_t commandUid = ::geteuid();
  if (req.attrs != nullptr) {
    plan.limits = req.attrs->limits.data();
    plan.limitCount = req.attrs->limits.size();
    if (const auto& as = req.attrs->runAs) {
      plan.switchUser = as->Change;
      plan.uid = as->Uid;
      plan.gid = as->Gid;
      plan.groups = as->Groups.data();
      plan.groupCount = as->Groups.size();
      commandUid = as->Uid;
    }
  }
  plan.dropCapabilities = commandUid != 0;

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe", errno);
  UniqueFd errR(fds[0]);
  UniqueFd errW(fds[1]);
  // Clear of 0, 1 and 2, and of 3 when that is the progress pipe's.
  const int lowest = req.progressFd >= 0 ? 4 : 3;
  if (req.progressFd >= 0 && req.progressFd < lowest) return fail("dup2", EBADF);
  if (errW.get() < lowest) {
    int moved = ::fcntl(errW.get(), F_DUPFD_CLOEXEC, lowest);
    if (moved < 0) return fail("pipe", errno);
    errW.reset(moved);
  }
  plan.errFd = errW.get();

  // No handler of the service may run in the child before its dispositions
  // are reset: every signal, the C library's own included, stays blocked on
  // this thread until the child's program has started.
  unsigned long all = ~0UL;
  unsigned long old = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &all, &old, kKernelSigsetSize);
  const pid_t pid = startChild(&plan);
  const int forkErr = errno;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &old, nullptr, kKernelSigsetSize);
  if (pid < 0) return fail("vfork", forkErr);

  errW.reset();
  ChildFailure f{};
  ssize_t n;
  while ((n = ::read(errR.get(), &f, sizeof f)) < 0 && errno == EINTR) {
  }
  if (n == 0) return pid;  // the pipe closed as the program started

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that ended without a word cannot have started its program.
  if (n != static_cast<ssize_t>(sizeof f)) return fail("exec", ECHILD);
  return fail(stepName(f.step), f.err);
}

}  // namespace drovane::taskrunner
