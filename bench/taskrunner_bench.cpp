// Runs of a trivial command through ProcessTaskRunner::RunTask against a bare
// spawn-feed-drain-wait loop over the same three pipes, in the same process,
// interleaved in rounds so that both see the same machine.
//
//   build/bench/taskrunner_bench [runs]     (default 1000)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/scope.hpp"
#include "taskrunner/processrunner.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const char* const kCommand = "cat";
const std::string_view kInput = "{\"n\":1,\"x\":\"y\"}";

bool drain(int fd, std::string& out) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// The least a run needs: three pipes, spawn, feed, drain, wait.
bool bareRun(const std::string& sh) {
  int out[2], err[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(kCommand), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, sh.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  ::close(in[0]);
  bool ok = rc == 0;
  if (ok) ok = ::write(in[1], kInput.data(), kInput.size()) == static_cast<ssize_t>(kInput.size());
  ::close(in[1]);
  std::string o, e;
  ok = drain(out[0], o) && drain(err[0], e) && ok;
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  return ok && status == 0 && o == kInput;
}

bool runnerRun(drovane::taskrunner::ProcessTaskRunner& runner, const drovane::Scope& ctx) {
  drovane::taskrunner::Task task;
  task.Command = kCommand;
  task.InData = std::string(kInput);
  auto r = runner.RunTask(task, ctx);
  return r && r->Status == drovane::taskrunner::TaskStatus::TaskStatusCompleted && r->OutData == kInput;
}

}  // namespace

int main(int argc, char** argv) {
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
    return 2;
  }
  const char* path = std::getenv("PATH");
  auto sh = drovane::taskrunner::lookPath("sh", path != nullptr ? path : "");
  if (!sh) {
    std::fprintf(stderr, "%s\n", sh.error().What().c_str());
    return 1;
  }
  drovane::taskrunner::ProcessTaskRunner runner;
  drovane::CancelSource cancel;
  const drovane::Scope ctx = cancel.scope();

  for (int i = 0; i < 20; ++i) {  // warm-up
    if (!bareRun(*sh) || !runnerRun(runner, ctx)) {
      std::fprintf(stderr, "warm-up run failed\n");
      return 1;
    }
  }

  const long round = 50;
  Clock::duration bare{}, task{};
  for (long done = 0; done < runs; done += round) {
    const long n = std::min(round, runs - done);
    auto t0 = Clock::now();
    for (long i = 0; i < n; ++i) {
      if (!bareRun(*sh)) {
        std::fprintf(stderr, "bare run failed\n");
        return 1;
      }
    }
    auto t1 = Clock::now();
    for (long i = 0; i < n; ++i) {
      if (!runnerRun(runner, ctx)) {
        std::fprintf(stderr, "RunTask failed\n");
        return 1;
      }
    }
    auto t2 = Clock::now();
    bare += t1 - t0;
    task += t2 - t1;
  }

  auto rate = [runs](Clock::duration d) {
    return static_cast<double>(runs) / std::chrono::duration<double>(d).count();
  };
  const double bareRate = rate(bare);
  const double taskRate = rate(task);
  const double ratio = taskRate / bareRate * 100.0;
  std::printf("taskrunner_bench: %ld runs each of sh -c '%s' with a %zu-byte input\n", runs, kCommand,
              kInput.size());
  std::printf("  RunTask          %8.1f runs/s  (%.1f us/run)\n", taskRate, 1e6 / taskRate);
  std::printf("  bare spawn loop  %8.1f runs/s  (%.1f us/run)\n", bareRate, 1e6 / bareRate);
  std::printf("  ratio            %8.1f %%       (target >= 90 %%: %s)\n", ratio,
              ratio >= 90.0 ? "met" : "NOT met");
  return 0;
}
