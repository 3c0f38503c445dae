// Runs of the spawn-bound command through ProcessTaskRunner::RunTask against
// the minimal C spawn loop of bench/spawn_loop.c, in the same process,
// interleaved in rounds so that both see the same machine.
//
//   build/bench/taskrunner_bench [runs]     (default 1000)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/scope.hpp"
#include "spawn_loop.h"
#include "taskrunner/processrunner.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// cat drains the input before echo answers, so each run covers handing over kInput as well as
// starting a shell.
const char* const kCommand = "cat >/dev/null; echo '{\"data\":{\"ok\":true}}'";
const std::string_view kInput = "{\"n\":1,\"x\":\"y\"}";
// echo ends its line with a line break, and runnerRun compares the output byte for byte. This text
// must change together with kCommand.
const std::string_view kOutput = "{\"data\":{\"ok\":true}}\n";

// True only for a completed run with exactly the expected output, so a wrong answer stops the
// benchmark instead of counting towards its rate.
bool runnerRun(drovane::taskrunner::ProcessTaskRunner& runner, const drovane::Scope& ctx) {
  drovane::taskrunner::Task task;
  task.InData = std::string(kInput);
  auto r = runner.RunTask(task, ctx);
  return r && r->Status == drovane::taskrunner::TaskStatus::TaskStatusCompleted && r->OutData == kOutput;
}

}  // namespace

int main(int argc, char** argv) {
  // strtol gives 0 for text that does not start with a number, so "abc" ends in the usage message
  // just as 0 and -5 do.
  const long runs = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: %s [runs]\n", argv[0]);
    return 2;
  }
  const char* path = std::getenv("PATH");
  auto sh = drovane::taskrunner::LookPath("sh", path != nullptr ? path : "");
  if (!sh) {
    std::fprintf(stderr, "%s\n", sh.error().What().c_str());
    return 1;
  }
  drovane::taskrunner::ProcessTaskRunner runner(
      drovane::taskrunner::CommandSpec{.Queue = "bench", .Command = kCommand});
  drovane::CancelSource cancel;
  const drovane::Scope ctx = cancel.scope();

  for (int i = 0; i < 20; ++i) {  // warm-up
    if (spawn_loop_seconds_per_run(sh->c_str(), kCommand, kInput.data(), kInput.size(), 1) < 0 ||
        !runnerRun(runner, ctx)) {
      std::fprintf(stderr, "warm-up run failed\n");
      return 1;
    }
  }

  const long round = 50;
  Clock::duration bare{}, task{};
  for (long done = 0; done < runs; done += round) {
    // The last round takes what is left: 120 runs go as 50, 50 and 20. With n at most 50, the cast
    // to int below cannot overflow.
    const long n = std::min(round, runs - done);
    auto t0 = Clock::now();
    if (spawn_loop_seconds_per_run(sh->c_str(), kCommand, kInput.data(), kInput.size(), static_cast<int>(n)) < 0) {
      return 1;
    }
    // t1 both ends the C loop's share and starts RunTask's, so a round has no untimed gap.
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
  // With 1000 runs/s for the C loop and 920 for RunTask this is 92.0, and the target is met. The
  // ratio is only printed; the exit status is 0 either way.
  const double ratio = taskRate / bareRate * 100.0;
  std::printf("taskrunner_bench: %ld runs each of sh -c '%s' with a %zu-byte input\n", runs, kCommand, kInput.size());
  std::printf("  RunTask          %8.1f runs/s  (%.1f us/run)\n", taskRate, 1e6 / taskRate);
  std::printf("  C spawn loop     %8.1f runs/s  (%.1f us/run)\n", bareRate, 1e6 / bareRate);
  std::printf("  ratio            %8.1f %%       (target >= 90 %%: %s)\n", ratio, ratio >= 90.0 ? "met" : "NOT met");
  return 0;
}
