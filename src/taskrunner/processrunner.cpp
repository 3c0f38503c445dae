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
#include <optional>
#include <span>
#include <string>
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

// Starts the child with the three given pipe ends as its 0, 1 and 2 (and the
// progress pipe's end, if any, as its 3), no other descriptor of the service,
// in a process group of its own.
Result<std::unique_ptr<Child>> startChild(const Cmd& cmd, int stdinR, int stdoutW, int stderrW, int progressW) {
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
  req.progressFd = progressW;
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

// The progress descriptor of a run: read whenever it has something, split
// into lines, each bounded; the valid ones go to the board. A line longer
// than the bound is dropped as it comes (counted once, at its newline), so
// neither a command that never ends its line nor one that writes binary
// makes the service hold more than one bound of it.
struct ProgressIn {
  ProgressIn(UniqueFd f, ProgressTarget t) : fd(std::move(f)), target(std::move(t)) {}

  // Takes the bytes read; true when a valid line was among them.
  bool Take(const char* p, std::size_t n) {
    bool reported = false;
    while (n > 0) {
      const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
      const std::size_t len = nl != nullptr ? static_cast<std::size_t>(nl - p) : n;
      if (!skipping) {
        if (line.size() + len > kMaxProgressLine) {
          skipping = true;
          std::string().swap(line);
        } else {
          line.append(p, len);
        }
      }
      if (nl == nullptr) return reported;
      reported = EndLine() || reported;
      p = nl + 1;
      n -= len + 1;
    }
    return reported;
  }

  // The line in hand is complete; true when it was valid.
  bool EndLine() {
    bool valid = false;
    if (skipping) {
      target.board->CountMalformed(target.queue);
    } else if (!line.empty()) {
      valid = ValidProgressLine(line);
      if (valid) {
        target.board->Publish(target.taskId, target.attempt, line);
      } else {
        target.board->CountMalformed(target.queue);
      }
    }
    skipping = false;
    line.clear();
    return valid;
  }

  // Reads what the pipe holds now; *reported: a valid line came. False once
  // the descriptor is over (closed by every writer, or failed).
  bool ReadSome(char* buf, std::size_t size, bool* reported) {
    for (int i = 0; i < 4; ++i) {
      ssize_t n = ::read(fd.get(), buf, size);
      if (n > 0) {
        if (Take(buf, static_cast<std::size_t>(n))) *reported = true;
        if (static_cast<std::size_t>(n) < size) return true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return true;
      // The last line may lack its newline.
      if (!line.empty() || skipping) *reported = EndLine() || *reported;
      return false;
    }
    return true;
  }

  UniqueFd fd;
  ProgressTarget target;
  std::string line;       // the line so far, at most kMaxProgressLine
  bool skipping = false;  // the line passed the bound: the rest of it is dropped
};

// How often a run looks at a cancellation that has no descriptor to poll.
constexpr std::chrono::milliseconds kCancelLookInterval{50};

// The buffer that a thread reads the children's pipes into, made on its first
// use and not filled. What one read brings is copied into the run's Sink
// before the read returns, so the buffer holds nothing from one read to the
// next: all the runs that one thread watches share it, whatever runner
// (queue) they belong to, and runs watched by different threads (RunTask
// called from several at once) never touch the same one. Memory thus grows
// with the threads that watch runs, not with the runs in progress, and no run
// allocates a buffer of its own. Null when there was no memory for it.
char* threadReadBuffer() {
  thread_local const std::unique_ptr<char[]> buf(new (std::nothrow) char[kReadBufferSize]);
  return buf.get();
}

// The input that a run feeds its child: a view of the caller's when the caller
// waits for the run's end, or a copy of the run's own.
struct RunInput {
  std::string_view borrowed;
  std::optional<std::string> owned;
};

// One run of a child, from its start to its end: Watch names what to wait
// for, Advance acts on what came, and Finish reaps the child and tells how it
// ended. Dropping the run before then kills the child's group and reaps it.
class ProcessRun final : public ActiveRun {
 public:
  // child has just started with the other ends of stdinW, outR and errR as
  // its 0, 1 and 2, which nothing else of the service holds.
  ProcessRun(const Cmd& cmd, std::unique_ptr<Child> child, UniqueFd stdinW, UniqueFd outR, UniqueFd errR,
             RunInput input, std::optional<ProgressIn> progress)
      : ctx_(cmd.ctx),
        lim_(cmd.limits),
        stdinOps_(cmd.Stdin),
        cancelFd_(ctx_.Fd()),
        input_(std::move(input.owned)),
        pending_(input_ ? std::string_view(*input_) : input.borrowed),
        out_(std::move(outR), lim_.MaxOutputBytes, false),
        err_(std::move(errR), lim_.MaxOutputBytes, true),
        stdinW_(std::move(stdinW)),
        progress_(std::move(progress)),
        now_(Clock::now()),
        child_(std::move(child)) {
    if (lim_.Timeout.count() > 0) timeLimit_ = now_ + lim_.Timeout;
    if (progress_ && lim_.HeartbeatTimeout.count() > 0) stallAt_ = now_ + lim_.HeartbeatTimeout;
    // The input goes now, as far as the pipe takes it: the child need not
    // wait until a watching thread first looks at its pipes.
    if (pending_.empty()) {
      CloseStdin();
    } else {
      // The calling thread is not the watching one, which holds SIGPIPE
      // blocked: a child that has already closed its input must not end the
      // service.
      SigpipeHold hold;
      Feed();
    }
    if (feedErr_ && !killSent_) SignalGroup(SIGKILL, Why::kFeed);
    (void)Step();  // a run just started is never over
  }
  ProcessRun(const ProcessRun&) = delete;
  ProcessRun& operator=(const ProcessRun&) = delete;
  ~ProcessRun() override {
    // What the run reported and nobody took goes with it.
    if (progress_) progress_->target.board->Forget(progress_->target.taskId, progress_->target.attempt);
  }

  std::optional<Clock::time_point> Watch(std::vector<pollfd>& fds) override {
    const std::size_t base = fds.size();
    auto add = [&](int fd, short events) {
      fds.push_back(pollfd{fd, events, 0});
      return static_cast<int>(fds.size() - base - 1);
    };
    // The cancellation is looked at through ctx_.Cancelled(); its descriptor
    // only wakes the watching thread.
    atCancel_ = !cancelSeen_ && cancelFd_ >= 0 ? add(cancelFd_, POLLIN) : -1;
    atChild_ = !exited_ ? add(child_->Pidfd(), POLLIN) : -1;
    atOut_ = out_.fd ? add(out_.fd.get(), POLLIN) : -1;
    atErr_ = err_.fd ? add(err_.fd.get(), POLLIN) : -1;
    atIn_ = stdinW_ ? add(stdinW_.get(), POLLOUT) : -1;
    atProgress_ = progress_ && progress_->fd ? add(progress_->fd.get(), POLLIN) : -1;

    std::optional<Clock::time_point> due;
    auto consider = [&](const std::optional<Clock::time_point>& d) {
      if (d && (!due || *d < *due)) due = d;
    };
    if (!killSent_) {
      consider(timeLimit_);
      if (!exited_) consider(stallAt_);
      consider(graceEnd_);
      if (out_.fd || err_.fd) consider(exitGraceEnd_);
    }
    if (out_.fd || err_.fd) consider(giveUp_);
    // Without a descriptor for the cancellation, it is looked at now and then.
    if (!cancelSeen_ && cancelFd_ < 0) consider(Clock::now() + kCancelLookInterval);
    return due;
  }

  bool Advance(std::span<const pollfd> fds, Clock::time_point now) override {
    now_ = now;
    auto ready = [&](int at) { return at >= 0 && static_cast<std::size_t>(at) < fds.size() && fds[at].revents != 0; };
    const bool outReady = ready(atOut_) && out_.fd;
    const bool errReady = ready(atErr_) && err_.fd;
    const bool inReady = ready(atIn_) && stdinW_;
    const bool childReady = ready(atChild_);
    const bool progressReady = ready(atProgress_) && progress_ && progress_->fd;
    atCancel_ = atChild_ = atOut_ = atErr_ = atIn_ = atProgress_ = -1;

    if (outReady || errReady || progressReady || (childReady && progress_ && progress_->fd)) {
      char fallback[4096];  // when the thread's buffer could not be made
      char* buf = threadReadBuffer();
      const std::size_t size = buf != nullptr ? kReadBufferSize : sizeof fallback;
      if (buf == nullptr) buf = fallback;
      if (outReady && !out_.ReadSome(buf, size)) out_.fd.reset();
      if (errReady && !err_.ReadSome(buf, size)) err_.fd.reset();
      if (progressReady || childReady) ReadProgress(buf, size, childReady);
    }
    if (inReady) Feed();
    if (childReady && !exited_) {
      exited_ = true;
      exitGraceEnd_ = now_ + lim_.ExitGrace;
    }
    return Step();
  }

  Result<TaskResult> Finish() override {
    auto run = Collect();
    if (!run) return Fail(std::move(run.error()));
    TaskResult result;
    result.Status = TaskStatus::TaskStatusFailed;
    result.OutData = std::move(run->OutData);
    result.Logs = std::move(run->ErrData);
    result.ExitCode = run->ExitCode;
    result.TimedOut = run->TimedOut;
    result.Stalled = run->Stalled;
    result.OutputTooLarge = run->OutputTooLarge;
    // Cancellation counts only as it stands once the child has been waited for.
    result.Status = Classify(*run, ctx_.Cancelled());
    return result;
  }

  // What Finish reports, before it is turned into a task's result.
  Result<cmdResult> Collect() {
    stdinW_.reset();
    if (feedErr_) {
      (void)child_->Reap();
      return Fail(std::move(*feedErr_));
    }
    if (err_.err) log::Severe("ProcessTaskRunner: Error reading stderr", {log::Err(*err_.err)});
    if (out_.err) log::Severe("ProcessTaskRunner: Error reading stdout", {log::Err(*out_.err)});

    log::Debug("waiting for command to finish");
    // The shell has exited: what it left running in its group ends with the
    // run. The unreaped leader keeps the group's id from being reused.
    if (exited_) child_->Signal(SIGKILL);
    auto status = child_->Reap();
    if (!status) return Fail(std::move(status.error()));
    // An exit status of 0 means nothing once a kill may have cut the run
    // short: the leader was killed, or its descendants were signalled after
    // it ended.
    const bool cutShort = why_ == Why::kCancel && (killSent_ || signalledAfterExit_);
    auto res = DecodeWaitStatus(*status, cutShort, ctx_);
    if (!res) return res;
    res->TimedOut = why_ == Why::kTimeLimit;
    res->Stalled = why_ == Why::kStalled;
    res->OutputTooLarge = out_.dropped > 0;
    if (!res->OutputTooLarge) res->OutData = std::move(out_.data);
    res->ErrData = std::move(err_.data);
    if (err_.dropped > 0) {
      res->ErrData += "\n[standard error truncated: " + std::to_string(err_.dropped) + " more bytes not kept]\n";
    }
    return res;
  }

 private:
  enum class Why { kNone, kCancel, kTimeLimit, kStalled, kFeed, kExitGrace };

  // Reads the progress descriptor; once the shell has exited (over: true)
  // what is left in it is read and it is closed, so that a process that
  // kept it keeps no run going.
  void ReadProgress(char* buf, std::size_t size, bool over) {
    if (!progress_ || !progress_->fd) return;
    bool reported = false;
    if (!progress_->ReadSome(buf, size, &reported) || over) progress_->fd.reset();
    if (reported && stallAt_) stallAt_ = now_ + lim_.HeartbeatTimeout;
  }

  // What the run does between two looks at its descriptors: acts on the
  // cancellation and on the deadlines that have passed. True once the child
  // has ended and its output is closed.
  bool Step() {
    for (;;) {
      if (exited_ && !out_.fd && !err_.fd) return true;

      if (!cancelSeen_ && ctx_.Cancelled()) {
        cancelSeen_ = true;
        if (!killSent_) {
          if (lim_.StopGrace.count() > 0) {
            SignalGroup(SIGTERM, Why::kCancel);
            graceEnd_ = now_ + lim_.StopGrace;
          } else {
            SignalGroup(SIGKILL, Why::kCancel);
          }
        }
      }
      if (!killSent_ && graceEnd_ && now_ >= *graceEnd_) SignalGroup(SIGKILL, Why::kCancel);
      if (!killSent_ && timeLimit_ && now_ >= *timeLimit_) SignalGroup(SIGKILL, Why::kTimeLimit);
      // Reported nothing for too long: stopped as the time limit stops it.
      if (!killSent_ && !exited_ && stallAt_ && now_ >= *stallAt_) SignalGroup(SIGKILL, Why::kStalled);
      const bool reading = out_.fd || err_.fd;
      // The shell has exited and its grace is over: whatever of its group
      // still holds the output is killed. The shell's own status stands.
      if (!killSent_ && reading && exitGraceEnd_ && now_ >= *exitGraceEnd_) SignalGroup(SIGKILL, Why::kExitGrace);
      if (giveUp_ && reading && now_ >= *giveUp_) {
        // A descendant that left the process group survived the kill and
        // still holds the output: what it writes from now on is not read.
        log::Warn("Command output still open after its process group was killed, no longer reading it");
        out_.fd.reset();
        err_.fd.reset();
        continue;
      }
      return false;
    }
  }

  // Writes what the child's input takes now of the pending input.
  void Feed() {
    ssize_t w = stdinOps_.write(stdinW_.get(), pending_.data(), std::min<std::size_t>(pending_.size(), SSIZE_MAX));
    if (w > 0) {
      pending_.remove_prefix(static_cast<std::size_t>(w));
      if (pending_.empty()) CloseStdin();
    } else if (w == 0) {
      feedErr_ = Error::Wrap("failed to write to stdin", Error("write: short write"));
    } else if (errno == EPIPE) {
      // A reader that went early is no failure of the run: how the command
      // ended tells what happened.
      stdinW_.reset();
    } else if (errno != EAGAIN && errno != EINTR) {
      feedErr_ = Error::Wrap("failed to write to stdin", ErrnoError("write", errno));
    }
    // The run returns the error; the command is not left running unwatched.
    if (feedErr_ && !killSent_) SignalGroup(SIGKILL, Why::kFeed);
  }

  void CloseStdin() {
    if (!stdinW_) return;
    if (stdinOps_.close(stdinW_.release()) != 0 && !feedErr_) {
      feedErr_ = Error::Wrap("failed to close stdin", ErrnoError("close", errno));
    }
  }

  void SignalGroup(int sig, Why reason) {
    if (why_ == Why::kNone) why_ = reason;
    child_->Signal(sig);
    if (exited_) signalledAfterExit_ = true;
    if (sig == SIGKILL) {
      killSent_ = true;
      giveUp_ = now_ + lim_.EscapedOutputWait;
      // Nobody is left to read the rest.
      stdinW_.reset();
    }
  }

  const Scope ctx_;  // cancelling it stops the child
  const Limits lim_;
  const StdinOps stdinOps_;
  const int cancelFd_;  // ctx_'s descriptor; -1: none
  const std::optional<std::string> input_;
  std::string_view pending_;  // what the child has not taken yet
  Sink out_;
  Sink err_;
  UniqueFd stdinW_;
  std::optional<ProgressIn> progress_;  // none: the command has no progress descriptor
  std::optional<Error> feedErr_;
  Why why_ = Why::kNone;  // what the first signal to the group was sent for
  bool exited_ = false;   // the leader has ended (and waits to be reaped)
  bool cancelSeen_ = false;
  bool killSent_ = false;
  bool signalledAfterExit_ = false;
  std::optional<Clock::time_point> timeLimit_;
  std::optional<Clock::time_point> stallAt_;   // no valid progress line since: stopped then
  std::optional<Clock::time_point> graceEnd_;  // SIGTERM sent; SIGKILL due then
  std::optional<Clock::time_point> giveUp_;    // SIGKILL sent; stop reading then
  std::optional<Clock::time_point> exitGraceEnd_;  // the shell has exited; kill the group then
  Clock::time_point now_;                      // when the descriptors were last looked at
  // Where the last Watch put each descriptor among those it appended; -1:
  // not there.
  int atCancel_ = -1;
  int atChild_ = -1;
  int atOut_ = -1;
  int atErr_ = -1;
  int atIn_ = -1;
  int atProgress_ = -1;
  // Last, so that dropping the run kills and reaps the child before its
  // pipes close: it never sees the run end under it.
  std::unique_ptr<Child> child_;
};

// Starts cmd's child; the run that watches it.
Result<std::unique_ptr<ProcessRun>> startRun(const Cmd& cmd, RunInput input) {
  const Scope& ctx = cmd.ctx;
  if (ctx.Cancelled()) return Fail(ctx.Err());
  if (cmd.Err) return Fail(*cmd.Err);

  auto outPipe = makePipe(cmd.Start, true);
  if (!outPipe) return Fail(std::move(outPipe.error()));
  auto errPipe = makePipe(cmd.Start, true);
  if (!errPipe) return Fail(std::move(errPipe.error()));
  auto inPipe = makePipe(cmd.Start, false);
  if (!inPipe) return Fail(std::move(inPipe.error()));
  std::optional<Pipe> progressPipe;
  if (cmd.Progress) {
    auto p = makePipe(cmd.Start, true);
    if (!p) return Fail(std::move(p.error()));
    // 3 is where the child's end goes.
    if (p->w.get() == kProgressFd) {
      int moved = ::fcntl(p->w.get(), F_DUPFD_CLOEXEC, kProgressFd + 1);
      if (moved < 0) return Fail(startFailed("pipe", errno));
      p->w.reset(moved);
    }
    progressPipe = std::move(*p);
  }

  auto started =
      startChild(cmd, inPipe->r.get(), outPipe->w.get(), errPipe->w.get(), progressPipe ? progressPipe->w.get() : -1);
  if (!started) return Fail(std::move(started.error()));
  std::optional<ProgressIn> progress;
  if (progressPipe) {
    progressPipe->w.reset();
    progress.emplace(std::move(progressPipe->r), *cmd.Progress);
  }
  // Only the child holds these now, so its end (and that of everything that
  // inherited them) brings end of file.
  outPipe->w.reset();
  errPipe->w.reset();
  inPipe->r.reset();
  return std::make_unique<ProcessRun>(cmd, std::move(*started), std::move(inPipe->w), std::move(outPipe->r),
                                      std::move(errPipe->r), std::move(input), std::move(progress));
}

// Lets Drive watch a run whose command's own result is wanted, not the task's.
class CommandRun final : public ActiveRun {
 public:
  explicit CommandRun(ProcessRun& run) : run_(run) {}
  std::optional<Clock::time_point> Watch(std::vector<pollfd>& fds) override { return run_.Watch(fds); }
  bool Advance(std::span<const pollfd> fds, Clock::time_point now) override { return run_.Advance(fds, now); }
  Result<TaskResult> Finish() override {
    result_.emplace(run_.Collect());
    return TaskResult{};
  }
  Result<cmdResult> Take() { return std::move(*result_); }

 private:
  ProcessRun& run_;
  std::optional<Result<cmdResult>> result_;
};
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
  Cmd cmd = Prepare(task, ctx);
  log::Debug("Running command", {{"command", spec_.Command}});
  auto run = startRun(cmd, RunInput{.borrowed = task.InData, .owned = std::nullopt});
  if (!run) return Fail(std::move(run.error()));
  return Drive(**run);
}

std::unique_ptr<ActiveRun> ProcessTaskRunner::Begin(const Task& task, const Scope& ctx) {
  Cmd cmd = Prepare(task, ctx);
  log::Debug("Running command", {{"command", spec_.Command}});
  // The caller's task may go before the run ends: the run feeds a copy.
  auto run = startRun(cmd, RunInput{.borrowed = {}, .owned = task.InData});
  if (!run) return EndedRun(Fail(std::move(run.error())));
  return std::move(*run);
}

Result<cmdResult> ProcessTaskRunner::RunCommand(const Cmd& cmd, std::string_view stdinData) {
  auto run = startRun(cmd, RunInput{.borrowed = stdinData, .owned = std::nullopt});
  if (!run) return Fail(std::move(run.error()));
  CommandRun command(**run);
  (void)Drive(command);
  return command.Take();
}

}  // namespace drovane::taskrunner
