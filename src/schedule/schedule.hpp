// Recurring tasks: the schedules of config.yaml become tasks at their ticks.
//
//   schedule::Loop loop(pool, cfg.Schedules, ctx);
//   if (auto st = loop.Start(); !st) ...            // a thread until Stop or ctx
//
// Every node that declares a schedule runs it; the database keeps the last
// tick of each schedule that became a task, and a tick's task is added in
// the same statement that moves the schedule to that tick, so each tick
// becomes exactly one task however many nodes declare it. A node that starts
// after ticks were missed (no node ran) adds one task for the newest of them
// at once; a schedule seen for the first time starts with the next tick.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/scope.hpp"
#include "cron/cron.hpp"
#include "db/db.hpp"

namespace drovane::schedule {

struct Options {
  // The clock that ticks are read from; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> now;
  // The pause after a failed database step before it is tried again.
  std::chrono::nanoseconds retryPause = std::chrono::seconds(1);
  // The longest sleep, so that a change of the system clock is noticed.
  std::chrono::nanoseconds longestSleep = std::chrono::seconds(60);
};

// Checks the schedules as a start needs them (LoadConfig has checked them
// already): every cron expression and time zone can be read.
Result<std::vector<cron::Schedule>> Compile(const std::vector<config::ScheduleConfig>& schedules);

// Runs the schedules on a thread of its own from Start until Stop or the
// cancellation of ctx (core/lifecycle.hpp; a statement under way is cut off
// at once, so Stop ends at once).
class Loop final : public Service {
 public:
  // The schedules must have passed Compile.
  Loop(std::shared_ptr<db::Pool> pool, std::vector<config::ScheduleConfig> schedules, const Scope& ctx,
       Options options = {});
  ~Loop() override;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  Status Start() override;
  void Stop(Deadline deadline) override;

 private:
  struct Entry {
    config::ScheduleConfig config;
    cron::Schedule cron;
    bool seen = false;                                // its state row exists
    std::optional<std::chrono::sys_seconds> handled;  // the newest tick dealt with by this node
  };
  void run(const Scope& stop);
  // One pass over the schedules; the time of the next one.
  std::chrono::system_clock::time_point pass(std::chrono::sys_seconds now, const Scope& stop);

  std::shared_ptr<db::Pool> pool_;
  std::vector<Entry> entries_;
  Options options_;
  ServiceThread thread_;  // last: joined before the members it uses go
};

}  // namespace drovane::schedule
