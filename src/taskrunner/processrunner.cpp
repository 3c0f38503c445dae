#include "taskrunner/processrunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "taskrunner/internal.hpp"

namespace drovane::taskrunner {
namespace {

using Clock = std::chrono::steady_clock;

// A start that failed with errno err: for want of a resource of the
// service's, or for a reason of the command's own.
Error startFailed(std::string_view what, int err) {
  return Error(ErrnoError(what, err).What(),
               ShortOfResources(err) ? taskrunner::kNoResources : taskrunner::kStartFailed);
}

struct Pipe {
  UniqueFd r;
  UniqueFd w;
};

// Keeps a pipe end off descriptors 0, 1 and 2, so that placing the child's
// three ends there can never overwrite one of the others first.
Status aboveStdio(UniqueFd& fd) {
  if (fd.get() >= 3) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail(startFailed("pipe", errno));
  fd.reset(moved);
  return {};
}

Status nonBlocking(const UniqueFd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return Fail(startFailed("pipe", errno));
  return {};
}

// A pipe whose two ends are closed in every child started later: the child
// that should have an end gets it through an explicit dup2. The service's end
// (the read end when serviceReads) does not block; the child's end does.
Result<Pipe> makePipe(const StartOps& ops, bool serviceReads) {
  int fds[2];
  if (ops.pipe2(fds, O_CLOEXEC) != 0) return Fail(startFailed("pipe", errno));
  Pipe p{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto s = aboveStdio(p.r); !s) return Fail(s.error());
  if (auto s = aboveStdio(p.w); !s) return Fail(s.error());
  if (auto s = nonBlocking(serviceReads ? p.r : p.w); !s) return Fail(s.error());
  return p;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void reapNow(pid_t pid, int* status) {
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {}
}

// A started child: the leader of its own process group. The leader stays
// unreaped (a zombie once it has ended) until the run is over, so that its
// process id, which is also the group's id, cannot be reused meanwhile and a
// signal to the group can reach no other process. Dropping an unreaped child
// kills its group and reaps it.
class Child {
 public:
  Child(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) {
      Signal(SIGKILL);
      int status = 0;
      reapNow(pid_, &status);
    }
  }

  int Pidfd() const { return pidfd_.get(); }
  void Signal(int sig) const { ::kill(-pid_, sig); }

  // Reaps the ended leader; its wait status.
  Result<int> Reap() {
    int status = 0;
    for (;;) {
      pid_t w = ::waitpid(pid_, &status, 0);
      if (w == pid_) break;
      if (w < 0 && errno == EINTR) continue;
      int err = errno;
      reaped_ = true;
      return Fail(ErrnoError("wait", err));
    }
    reaped_ = true;
    pidfd_.reset();
    return status;
  }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool reaped_ = false;
};

// Starts the child with the three given pipe ends as its 0, 1 and 2, no other
// descriptor of the service, in a process group of its own.
Result<std::unique_ptr<Child>> startChild(const Cmd& cmd, int stdinR, int stdoutW, int stderrW) {
  for (const auto& a : cmd.Args) {
    if (a.find('\0') != std::string::npos) return Fail("exec: argument contains NUL", taskrunner::kStartFailed);
  }
  if (cmd.Dir.find('\0') != std::string::npos) {
    return Fail("exec: working directory contains NUL", taskrunner::kStartFailed);
  }
  if (!cmd.Dir.empty()) {
    struct stat st {};
    if (::stat(cmd.Dir.c_str(), &st) != 0) return Fail(startFailed("chdir " + cmd.Dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(startFailed("chdir " + cmd.Dir, ENOTDIR));
  }

  std::vector<char*> argv;
  argv.reserve(cmd.Args.size() + 1);
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* noEnv[] = {nullptr};

  SpawnRequest req;
  req.path = cmd.Path.c_str();
  req.argv = argv.data();
  req.envp = cmd.Env ? cmd.Env->Envp() : noEnv;
  req.dir = cmd.Dir.empty() ? nullptr : cmd.Dir.c_str();
  req.stdinFd = stdinR;
  req.stdoutFd = stdoutW;
  req.stderrFd = stderrW;
  req.attrs = cmd.Attrs.get();
  auto spawned = cmd.Start.spawn(req);
  if (!spawned) {
    std::string what = "start " + cmd.Path;
    if (!cmd.Dir.empty()) what += " in " + cmd.Dir;
    const SpawnError& e = spawned.error();
    if (e.step != "exec") what += ": " + std::string(e.step);
    // Once the child has taken on the queue's own limits or user, running
    // short is theirs (a process or memory limit of the queue's), not the
    // service's; before that, and without either, it is the service's.
    static constexpr std::string_view kUnderOwnSettings[] = {"setrlimit", "setgroups", "setresgid", "setresuid",
                                                             "capset",    "prctl",     "chdir",     "exec"};
    const bool ownSettings = cmd.Attrs && (cmd.Attrs->runAs || !cmd.Attrs->limits.empty());
    const bool underOwn = ownSettings && std::find(std::begin(kUnderOwnSettings), std::end(kUnderOwnSettings),
                                                   e.step) != std::end(kUnderOwnSettings);
    if (underOwn) return Fail(Error(ErrnoError(what, e.err).What(), taskrunner::kStartFailed));
    return Fail(startFailed(what, e.err));
  }
  const pid_t pid = *spawned;
  // The child is ours and unreaped, so the id cannot have been reused yet.
  int pidfd = pidfdOpen(pid);
  if (pidfd < 0) {
    int err = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    reapNow(pid, &status);
    return Fail(startFailed("pidfd_open", err));
  }
  return std::make_unique<Child>(pid, UniqueFd(pidfd));
}

// One output stream of the child, collected up to a bound. Beyond the bound
// the bytes are still read (the child must never block on a full pipe) but
// only counted: standard error keeps its first bytes, standard output keeps
// nothing, since a cut document is of no use.
struct Sink {
  Sink(UniqueFd f, std::size_t bound, bool head) : fd(std::move(f)), limit(bound), keepHead(head) {}

  void Take(const char* p, std::size_t n) {
    if (err) return;  // out of memory earlier: the rest is drained, not kept
    if (dropped > 0) {
      dropped += n;
      return;
    }
    const std::size_t room = limit - data.size();
    std::size_t keep = n;
    if (n > room) {
      keep = keepHead ? room : 0;
      dropped = n - keep;
      if (!keepHead) std::string().swap(data);
    }
    try {
      data.append(p, keep);
    } catch (const std::bad_alloc&) {
      err = Error("read: out of memory");
    }
  }

  // Reads what the pipe holds now; false once the stream is over.
  bool ReadSome(char* buf, std::size_t size) {
    for (int i = 0; i < 4; ++i) {
      ssize_t n = ::read(fd.get(), buf, size);
      if (n > 0) {
        Take(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < size) return true;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return true;
      if (!err) err = ErrnoError("read", errno);
      return false;
    }
    return true;
  }

  UniqueFd fd;
  std::string data;
  std::size_t limit;
  bool keepHead;
  std::size_t dropped = 0;  // bytes read beyond the bound
  std::optional<Error> err;
};

int pollTimeout(Clock::time_point now, std::initializer_list<std::optional<Clock::time_point>> deadlines, int cap) {
  int ms = cap;
  for (const auto& d : deadlines) {
    if (!d) continue;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*d - now).count();
    int m = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    ms = ms < 0 ? m : std::min(ms, m);
  }
  return ms;
}

}  // namespace

StdinOps SystemStdinOps() { return StdinOps{&::write, &::close}; }

StartOps SystemStartOps() { return StartOps{&::pipe2, &Spawn}; }

bool ShortOfResources(int err) {
  switch (err) {
    case EMFILE:   // this process has no descriptor left
    case ENFILE:   // the system has none left
    case EAGAIN:   // no process may be added (RLIMIT_NPROC, pid or thread limits)
    case ENOMEM:   // no memory for the pipe, the process or its image
    case ENOBUFS:  // no kernel buffer space
      return true;
    default: return false;
  }
}

Result<TaskResult> ProcessTaskRunner::RunTask(const Task& task, const Scope& ctx) {
  TaskResult result;
  result.Status = TaskStatus::TaskStatusFailed;
  Cmd cmd = Prepare(task, ctx);
  log::Debug("Running command", {{"command", spec_.Command}});
  auto run = RunCommand(cmd, task.InData);
  if (!run) return Fail(std::move(run.error()));
  result.OutData = std::move(run->OutData);
  result.Logs = std::move(run->ErrData);
  result.ExitCode = run->ExitCode;
  result.TimedOut = run->TimedOut;
  result.OutputTooLarge = run->OutputTooLarge;
  // Cancellation counts only as it stands once the child has been waited for.
  result.Status = classify(*run, ctx.Cancelled());
  return result;
}

Result<cmdResult> ProcessTaskRunner::RunCommand(const Cmd& cmd, std::string_view stdinData) {
  const Scope& ctx = cmd.ctx;
  if (ctx.Cancelled()) return Fail(ctx.Err());
  if (cmd.Err) return Fail(*cmd.Err);

  auto outPipe = makePipe(cmd.Start, true);
  if (!outPipe) return Fail(std::move(outPipe.error()));
  auto errPipe = makePipe(cmd.Start, true);
  if (!errPipe) return Fail(std::move(errPipe.error()));
  auto inPipe = makePipe(cmd.Start, false);
  if (!inPipe) return Fail(std::move(inPipe.error()));

  auto started = startChild(cmd, inPipe->r.get(), outPipe->w.get(), errPipe->w.get());
  if (!started) return Fail(std::move(started.error()));
  Child& child = **started;
  const auto startedAt = Clock::now();
  // Only the child holds these now, so its end (and that of everything that
  // inherited them) brings end of file.
  outPipe->w.reset();
  errPipe->w.reset();
  inPipe->r.reset();

  const Limits& lim = cmd.limits;
  Sink out(std::move(outPipe->r), lim.MaxOutputBytes, false);
  Sink err(std::move(errPipe->r), lim.MaxOutputBytes, true);
  UniqueFd stdinW = std::move(inPipe->w);
  std::string_view pending = stdinData;
  std::optional<Error> feedErr;
  // Writing to a pipe whose reader has gone must fail, not end the service.
  SigpipeHold hold;
  auto closeStdin = [&] {
    if (!stdinW) return;
    if (cmd.Stdin.close(stdinW.release()) != 0 && !feedErr) {
      feedErr = Error::Wrap("failed to close stdin", ErrnoError("close", errno));
    }
  };

  enum class Why { kNone, kCancel, kTimeLimit, kFeed };
  Why why = Why::kNone;  // what the first signal to the group was sent for
  bool exited = false;   // the leader has ended (and waits to be reaped)
  bool cancelSeen = false;
  bool killSent = false;
  bool signalledAfterExit = false;
  std::optional<Clock::time_point> timeLimit;
  if (lim.Timeout.count() > 0) timeLimit = startedAt + lim.Timeout;
  std::optional<Clock::time_point> graceEnd;  // SIGTERM sent; SIGKILL due then
  std::optional<Clock::time_point> giveUp;    // SIGKILL sent; stop reading then
  Clock::time_point now = startedAt;

  auto signalGroup = [&](int sig, Why reason) {
    if (why == Why::kNone) why = reason;
    child.Signal(sig);
    if (exited) signalledAfterExit = true;
    if (sig == SIGKILL) {
      killSent = true;
      giveUp = now + lim.EscapedOutputWait;
      // Nobody is left to read the rest.
      stdinW.reset();
    }
  };

  if (pending.empty()) closeStdin();
  if (feedErr) signalGroup(SIGKILL, Why::kFeed);

  char* buf = readBuf_.get();
  const int cancelFd = ctx.Fd();
  for (;;) {
    if (exited && !out.fd && !err.fd) break;

    if (!cancelSeen && ctx.Cancelled()) {
      cancelSeen = true;
      if (!killSent) {
        if (lim.StopGrace.count() > 0) {
          signalGroup(SIGTERM, Why::kCancel);
          graceEnd = now + lim.StopGrace;
        } else {
          signalGroup(SIGKILL, Why::kCancel);
        }
      }
    }
    if (!killSent && graceEnd && now >= *graceEnd) signalGroup(SIGKILL, Why::kCancel);
    if (!killSent && timeLimit && now >= *timeLimit) signalGroup(SIGKILL, Why::kTimeLimit);
    const bool reading = out.fd || err.fd;
    if (giveUp && reading && now >= *giveUp) {
      // A descendant that left the process group survived the kill and still
      // holds the output: what it writes from now on is not read.
      log::Warn("Command output still open after its process group was killed, no longer reading it");
      out.fd.reset();
      err.fd.reset();
      continue;
    }

    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    auto add = [&](int fd, short events) -> pollfd* {
      fds[n] = pollfd{fd, events, 0};
      return &fds[n++];
    };
    if (!cancelSeen && cancelFd >= 0) add(cancelFd, POLLIN);  // looked at through ctx.Cancelled() above
    pollfd* pChild = !exited ? add(child.Pidfd(), POLLIN) : nullptr;
    pollfd* pOut = out.fd ? add(out.fd.get(), POLLIN) : nullptr;
    pollfd* pErr = err.fd ? add(err.fd.get(), POLLIN) : nullptr;
    pollfd* pIn = stdinW ? add(stdinW.get(), POLLOUT) : nullptr;
    // Without a descriptor for the cancellation, it is looked at now and then.
    const int cap = !cancelSeen && cancelFd < 0 ? 50 : -1;
    const int timeout = pollTimeout(
        now, {killSent ? std::nullopt : timeLimit, killSent ? std::nullopt : graceEnd, reading ? giveUp : std::nullopt},
        cap);
    int rc = ::poll(fds.data(), n, timeout);
    now = Clock::now();
    if (rc < 0) {
      if (errno != EINTR) ::poll(nullptr, 0, 10);  // out of kernel memory: look again shortly
      continue;
    }

    if (pOut && pOut->revents != 0 && !out.ReadSome(buf, kReadBufferSize)) out.fd.reset();
    if (pErr && pErr->revents != 0 && !err.ReadSome(buf, kReadBufferSize)) err.fd.reset();
    if (pIn && pIn->revents != 0) {
      ssize_t w = cmd.Stdin.write(stdinW.get(), pending.data(), std::min<std::size_t>(pending.size(), SSIZE_MAX));
      if (w > 0) {
        pending.remove_prefix(static_cast<std::size_t>(w));
        if (pending.empty()) closeStdin();
      } else if (w == 0) {
        feedErr = Error::Wrap("failed to write to stdin", Error("write: short write"));
      } else if (errno == EPIPE) {
        // A reader that went early is no failure of the run: how the command
        // ended tells what happened.
        stdinW.reset();
      } else if (errno != EAGAIN && errno != EINTR) {
        feedErr = Error::Wrap("failed to write to stdin", ErrnoError("write", errno));
      }
      // The run returns the error; the command is not left running unwatched.
      if (feedErr && !killSent) signalGroup(SIGKILL, Why::kFeed);
    }
    if (pChild && pChild->revents != 0) exited = true;
  }
  stdinW.reset();

  if (feedErr) {
    (void)child.Reap();
    return Fail(std::move(*feedErr));
  }
  if (err.err) log::Severe("ProcessTaskRunner: Error reading stderr", {log::Err(*err.err)});
  if (out.err) log::Severe("ProcessTaskRunner: Error reading stdout", {log::Err(*out.err)});

  log::Debug("waiting for command to finish");
  auto status = child.Reap();
  if (!status) return Fail(std::move(status.error()));
  // An exit status of 0 means nothing once a kill may have cut the run short:
  // the leader was killed, or its descendants were signalled after it ended.
  const bool cutShort = why == Why::kCancel && (killSent || signalledAfterExit);
  auto res = decodeWaitStatus(*status, cutShort, ctx);
  if (!res) return res;
  res->TimedOut = why == Why::kTimeLimit;
  res->OutputTooLarge = out.dropped > 0;
  if (!res->OutputTooLarge) res->OutData = std::move(out.data);
  res->ErrData = std::move(err.data);
  if (err.dropped > 0) {
    res->ErrData += "\n[standard error truncated: " + std::to_string(err.dropped) + " more bytes not kept]\n";
  }
  return res;
}

}  // namespace drovane::taskrunner
