#include "taskrunner/taskrunner.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "core/fd.hpp"
#include "core/lifecycle.hpp"
#include "taskrunner/processrunner.hpp"

namespace drovane::taskrunner {
namespace {

class Ended final : public ActiveRun {
 public:
  explicit Ended(Result<TaskResult> result) : result_(std::move(result)) {}
  std::optional<Clock::time_point> Watch(std::vector<pollfd>&) override { return Clock::time_point{}; }
  bool Advance(std::span<const pollfd>, Clock::time_point) override { return true; }
  Result<TaskResult> Finish() override { return std::move(result_); }

 private:
  Result<TaskResult> result_;
};

// RunTask on a thread of the run's own, which raises an eventfd when it has
// a result. Dropping the run before its end waits for the thread: the
// runner's RunTask is expected to honour the cancellation of its scope.
class Threaded final : public ActiveRun {
 public:
  explicit Threaded(UniqueFd done) : done_(std::move(done)) {}
  ~Threaded() override {
    if (thread_.joinable()) thread_.join();
  }
  Threaded(const Threaded&) = delete;
  Threaded& operator=(const Threaded&) = delete;

  void Run(TaskRunner& runner, Task task, Scope ctx) {
    thread_ = std::thread([this, &runner, task = std::move(task), ctx = std::move(ctx)] {
      result_ = runner.RunTask(task, ctx);
      const std::uint64_t one = 1;
      while (::write(done_.get(), &one, sizeof one) < 0 && errno == EINTR) {}
    });
    NameThread(thread_.native_handle(), "run");
  }

  std::optional<Clock::time_point> Watch(std::vector<pollfd>& fds) override {
    fds.push_back(pollfd{done_.get(), POLLIN, 0});
    return std::nullopt;
  }
  bool Advance(std::span<const pollfd> fds, Clock::time_point) override {
    return !fds.empty() && fds.front().revents != 0;
  }
  Result<TaskResult> Finish() override {
    if (thread_.joinable()) thread_.join();
    return std::move(result_);
  }

 private:
  UniqueFd done_;
  Result<TaskResult> result_ = Fail("no result");
  std::thread thread_;
};

}  // namespace

std::unique_ptr<ActiveRun> EndedRun(Result<TaskResult> result) { return std::make_unique<Ended>(std::move(result)); }

Result<TaskResult> Drive(ActiveRun& run) {
  SigpipeHold hold;
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    PollUntil(fds, run.Watch(fds));
    if (run.Advance(fds, ActiveRun::Clock::now())) return run.Finish();
  }
}

void PollUntil(std::vector<pollfd>& fds, std::optional<ActiveRun::Clock::time_point> due) {
  int timeout = -1;
  if (due) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - ActiveRun::Clock::now()).count();
    timeout = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
  }
  if (::poll(fds.data(), fds.size(), timeout) < 0) {
    for (auto& p : fds) p.revents = 0;
    if (errno != EINTR) ::poll(nullptr, 0, 10);  // out of kernel memory: look again shortly
  }
}

SigpipeHold::SigpipeHold() {
  sigemptyset(&pipeSet_);
  sigaddset(&pipeSet_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet_, &old_);
}

SigpipeHold::~SigpipeHold() {
  // A SIGPIPE that a write raised meanwhile is pending on this thread: taken
  // off, so that restoring the mask does not deliver it.
  timespec zero{0, 0};
  while (::sigtimedwait(&pipeSet_, nullptr, &zero) > 0 || errno == EINTR) {}
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

std::unique_ptr<ActiveRun> TaskRunner::Begin(const Task& task, const Scope& ctx) {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return EndedRun(Fail(Error(ErrnoError("eventfd", errno).What(), kNoResources)));
  auto run = std::make_unique<Threaded>(UniqueFd(fd));
  try {
    run->Run(*this, task, ctx);
  } catch (const std::system_error& e) {
    return EndedRun(Fail(Error("cannot start a thread: " + e.code().message(), kNoResources)));
  }
  return run;
}

Result<std::unique_ptr<TaskRunner>> NewTaskRunnerFunc(std::string_view runner_type) {
  if (runner_type == "proc") return std::make_unique<ProcessTaskRunner>(CommandSpec{});
  return Fail("unknown task runner type");
}

}  // namespace drovane::taskrunner
