#include "taskrunner/processrunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <latch>
#include <new>
#include <system_error>
#include <utility>

#include "core/log.hpp"
#include "core/startup.hpp"

namespace drovane::taskrunner {
namespace {

// An owned descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd r;
  Fd w;
};

// Keeps a pipe end off descriptors 0, 1 and 2, so that placing the child's
// three ends there can never overwrite one of the others first.
Status aboveStdio(Fd& fd) {
  if (fd.get() >= 3) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(ErrnoError("pipe", errno));
  fd = Fd(moved);
  return {};
}

// A pipe whose two ends are closed in every child started later: the child
// that should have an end gets it through an explicit dup2.
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  if (auto s = aboveStdio(p.r); !s) return Fail(s.error());
  if (auto s = aboveStdio(p.w); !s) return Fail(s.error());
  return p;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfdKill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0)); }

void reapNow(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

class SpawnFileActions {
 public:
  SpawnFileActions() : err_(::posix_spawn_file_actions_init(&fa_)) {}
  ~SpawnFileActions() {
    if (inited_) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;

  // Each step keeps the first failure; Err() reports it.
  void Dup2(int fd, int target) { step(::posix_spawn_file_actions_adddup2(&fa_, fd, target)); }
  void Chdir(const std::string& dir) { step(::posix_spawn_file_actions_addchdir_np(&fa_, dir.c_str())); }
  void CloseFrom(int from) { step(::posix_spawn_file_actions_addclosefrom_np(&fa_, from)); }
  int Err() const { return err_; }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

 private:
  void step(int rc) {
    if (err_ == 0) err_ = rc;
  }
  posix_spawn_file_actions_t fa_{};
  int err_;
  bool inited_ = err_ == 0;
};

class SpawnAttr {
 public:
  SpawnAttr() : err_(::posix_spawnattr_init(&attr_)) {}
  ~SpawnAttr() {
    if (inited_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  // Every signal at its default action, the mask the service started with.
  void DefaultSignals() {
    // sigfillset leaves out the C library's internal signals, which the
    // child would then get ignored; the child is owed their defaults too.
    sigset_t all;
    std::memset(&all, 0xff, sizeof all);
    step(::posix_spawnattr_setsigdefault(&attr_, &all));
    step(::posix_spawnattr_setsigmask(&attr_, &StartupSignalMask()));
    step(::posix_spawnattr_setflags(&attr_, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)));
  }
  int Err() const { return err_; }
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  void step(int rc) {
    if (err_ == 0) err_ = rc;
  }
  posix_spawnattr_t attr_{};
  int err_;
  bool inited_ = err_ == 0;
};

std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct Child {
  pid_t pid = -1;
  Fd pidfd;
};

// Starts the child with the three given pipe ends as its 0, 1 and 2 and no
// other descriptor of the service.
Result<Child> startChild(const Cmd& cmd, int stdinR, int stdoutW, int stderrW) {
  if (cmd.ctx.Cancelled()) return Fail(cmd.ctx.Err());
  if (cmd.Err) return Fail(*cmd.Err);
  auto env = dedupEnv(cmd.Env);
  if (!env) return Fail(env.error());
  std::vector<std::string> args = cmd.Args;
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return Fail("exec: argument contains NUL");
  }
  if (cmd.Dir.find('\0') != std::string::npos) return Fail("exec: working directory contains NUL");
  if (!cmd.Dir.empty()) {
    struct stat st {};
    if (::stat(cmd.Dir.c_str(), &st) != 0) return Fail(ErrnoError("chdir " + cmd.Dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("chdir " + cmd.Dir, ENOTDIR));
  }

  SpawnFileActions fa;
  fa.Dup2(stdinR, STDIN_FILENO);
  fa.Dup2(stdoutW, STDOUT_FILENO);
  fa.Dup2(stderrW, STDERR_FILENO);
  if (!cmd.Dir.empty()) fa.Chdir(cmd.Dir);
  // Descriptors that other code opened without close-on-exec stay behind too.
  fa.CloseFrom(3);
  SpawnAttr attr;
  attr.DefaultSignals();
  if (fa.Err() != 0) return Fail(ErrnoError("start " + cmd.Path, fa.Err()));
  if (attr.Err() != 0) return Fail(ErrnoError("start " + cmd.Path, attr.Err()));

  auto argv = cStrings(args);
  auto envp = cStrings(*env);
  Child child;
  // The child stays in the service's process group.
  int rc = ::posix_spawn(&child.pid, cmd.Path.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) {
    std::string what = "start " + cmd.Path;
    if (!cmd.Dir.empty()) what += " in " + cmd.Dir;
    return Fail(ErrnoError(what, rc));
  }
  // The child is ours and unreaped, so the id cannot have been reused yet.
  int pidfd = pidfdOpen(child.pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(child.pid, SIGKILL);
    reapNow(child.pid);
    return Fail(ErrnoError("pidfd_open", err));
  }
  child.pidfd = Fd(pidfd);
  return child;
}

// What one reader collected.
struct Collected {
  std::string data;
  std::optional<Error> err;
};

// A started child with the descriptors, watcher and threads that serve it.
// Dropping a run that has not been waited for closes the input, waits for the
// child to end (the watcher still kills it if the scope is cancelled), reaps
// it and joins the readers: callers that must not wait hand it to a Reaper.
struct Run {
  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    if (pid > 0 && !reaped) {
      stdinW.reset();
      (void)wait();
    }
  }

  // Waits for the child to end, with the watcher still armed, then disarms
  // the watcher and reaps the child: the watcher never signals a reaped child.
  Result<int> wait() {
    pollfd p{pidfd.get(), POLLIN, 0};
    while (::poll(&p, 1, -1) < 0) {
      if (errno != EINTR) ::poll(nullptr, 0, 10);  // out of kernel memory: look again shortly
    }
    watcher.Reset();
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(pid, &status, 0);
      if (w == pid) break;
      if (w < 0 && errno == EINTR) continue;
      int err = errno;
      reaped = true;
      return Fail(ErrnoError("wait", err));
    }
    reaped = true;
    return status;
  }

  pid_t pid = -1;
  bool reaped = false;
  Fd pidfd;
  Fd stdoutR;
  Fd stderrR;
  Fd stdinW;
  Collected outData;
  Collected errData;
  std::latch pending{2};
  std::atomic<bool> killed{false};
  // Declared last so that they are stopped before anything they use goes.
  Scope::Registration watcher;
  std::jthread errReader;
  std::jthread outReader;
};

// The cancellation watcher: runs on the thread that cancels the scope (or at
// once, if it already is) and kills the child with SIGKILL, unless the child
// has already ended by itself.
void killOnCancel(Run& r) {
  pollfd p{r.pidfd.get(), POLLIN, 0};
  if (::poll(&p, 1, 0) == 1) return;
  if (pidfdKill(r.pidfd.get()) == 0) r.killed.store(true);
}

// Reads fd until end of file. When memory runs out the rest is still drained,
// so that the child is never left blocked on a full pipe.
void readAll(int fd, Collected& c, std::latch& pending) {
  std::array<char, 64 * 1024> buf;
  bool keep = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (keep) {
        try {
          c.data.append(buf.data(), static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
          c.err = Error("read: out of memory");
          keep = false;
        }
      }
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (!c.err) c.err = ErrnoError("read", errno);
    break;
  }
  pending.count_down();
}

// Holds SIGPIPE off the calling thread while it writes to the child's input,
// so that writing to a pipe whose reader has gone fails with EPIPE instead of
// ending the service, whatever the process's disposition of SIGPIPE is. A
// SIGPIPE raised meanwhile is taken off the thread again before the mask is
// restored.
class SigpipeHold {
 public:
  SigpipeHold() {
    sigemptyset(&pipeSet_);
    sigaddset(&pipeSet_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
  }
  ~SigpipeHold() {
    if (raised_) {
      timespec zero{0, 0};
      while (::sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeHold(const SigpipeHold&) = delete;
  SigpipeHold& operator=(const SigpipeHold&) = delete;

  void Raised() { raised_ = true; }

 private:
  sigset_t pipeSet_{};
  sigset_t old_{};
  bool raised_ = false;
};

enum class Fed { All, ReaderGone };

Result<Fed> feed(const StdinOps& ops, int fd, std::string_view data) {
  while (!data.empty()) {
    std::size_t chunk = std::min<std::size_t>(data.size(), SSIZE_MAX);
    ssize_t n = ops.write(fd, data.data(), chunk);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return Fail("write: short write");
    if (errno == EINTR) continue;
    if (errno == EPIPE) return Fed::ReaderGone;
    return Fail(ErrnoError("write", errno));
  }
  return Fed::All;
}

}  // namespace

StdinOps SystemStdinOps() { return StdinOps{&::write, &::close}; }

Result<TaskResult> ProcessTaskRunner::RunTask(Task task, const Scope& ctx) {
  TaskResult result;
  result.Status = TaskStatus::TaskStatusFailed;
  Cmd cmd = prepareCommand(task, ctx);
  log::Debug("Running command", {{"command", task.Command}});
  auto run = RunCommand(std::move(cmd), task.InData);
  if (!run) return Fail(std::move(run.error()));
  result.OutData = std::move(run->OutData);
  result.Logs = std::move(run->ErrData);
  result.ExitCode = run->ExitCode;
  // Cancellation counts only as it stands once the child has been waited for.
  result.Status = classify(*run, ctx.Cancelled());
  return result;
}

Result<cmdResult> ProcessTaskRunner::RunCommand(Cmd cmd, std::string_view stdinData) {
  auto outPipe = makePipe();
  if (!outPipe) return Fail(std::move(outPipe.error()));
  auto errPipe = makePipe();
  if (!errPipe) return Fail(std::move(errPipe.error()));
  auto inPipe = makePipe();
  if (!inPipe) return Fail(std::move(inPipe.error()));

  auto child = startChild(cmd, inPipe->r.get(), outPipe->w.get(), errPipe->w.get());
  if (!child) return Fail(std::move(child.error()));

  auto run = std::make_unique<Run>();
  run->pid = child->pid;
  run->pidfd = std::move(child->pidfd);
  run->stdoutR = std::move(outPipe->r);
  run->stderrR = std::move(errPipe->r);
  run->stdinW = std::move(inPipe->w);
  // Only the child holds these now, so its end (and that of everything that
  // inherited them) brings end of file.
  outPipe->w.reset();
  errPipe->w.reset();
  inPipe->r.reset();

  // Hands a run that is returned from early to the reaper, which finishes it.
  auto abandon = [this](std::unique_ptr<Run> r) {
    r->stdinW.reset();
    // Dropping the run is its clean-up; it happens wherever the work runs.
    auto holder = std::make_shared<std::unique_ptr<Run>>(std::move(r));
    reaper_.Adopt([holder] { holder->reset(); });
  };

  try {
    Run* r = run.get();
    run->watcher = cmd.ctx.OnCancel([r] { killOnCancel(*r); });
    run->errReader = std::jthread([r] { readAll(r->stderrR.get(), r->errData, r->pending); });
    run->outReader = std::jthread([r] { readAll(r->stdoutR.get(), r->outData, r->pending); });
  } catch (const std::exception& e) {
    // Nobody will look at this child's work: end it now.
    pidfdKill(run->pidfd.get());
    Error err(std::string("failed to start the run: ") + e.what());
    abandon(std::move(run));
    return Fail(std::move(err));
  }

  std::optional<Error> feedErr;
  {
    SigpipeHold hold;
    auto fed = feed(cmd.Stdin, run->stdinW.get(), stdinData);
    if (!fed) {
      feedErr = Error::Wrap("failed to write to stdin", std::move(fed.error()));
    } else {
      // A reader that went early is no failure of the run: how the command
      // ended tells what happened.
      if (*fed == Fed::ReaderGone) hold.Raised();
      if (cmd.Stdin.close(run->stdinW.release()) != 0) {
        feedErr = Error::Wrap("failed to close stdin", ErrnoError("close", errno));
      }
    }
  }
  if (feedErr) {
    abandon(std::move(run));
    return Fail(std::move(*feedErr));
  }

  run->pending.wait();
  if (run->errData.err) log::Error("ProcessTaskRunner: Error reading stderr", {log::Err(*run->errData.err)});
  if (run->outData.err) log::Error("ProcessTaskRunner: Error reading stdout", {log::Err(*run->outData.err)});

  log::Debug("waiting for command to finish");
  auto status = run->wait();
  if (!status) return Fail(std::move(status.error()));
  auto res = decodeWaitStatus(*status, run->killed.load(), cmd.ctx);
  if (!res) return res;
  res->OutData = std::move(run->outData.data);
  res->ErrData = std::move(run->errData.data);
  return res;
}

}  // namespace drovane::taskrunner
