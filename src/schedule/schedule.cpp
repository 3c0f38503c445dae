/*
 * Turns cron schedules into queued tasks on one thread. The constructor compiles the schedules
 * into entries; run then alternates between pass, which adds a task for an entry's newest tick
 * unless it was handled, and a sleep until the time pass returns. A failed database step leaves
 * the tick unhandled, so a later pass takes it up again, or a newer one if that has come. After
 * construction only run and pass touch the entries.
 */
#include "schedule/schedule.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "db/queries.hpp"

namespace drovane::schedule {

using std::chrono::sys_seconds;
using std::chrono::system_clock;

Result<std::vector<cron::Schedule>> Compile(const std::vector<config::ScheduleConfig>& schedules) {
  std::vector<cron::Schedule> out;
  out.reserve(schedules.size());
  for (const auto& sc : schedules) {
    auto c = cron::Schedule::Parse(sc.Cron, sc.Timezone);
    if (!c) return Fail("schedule \"" + sc.Name + "\": invalid cron", c.error());
    out.push_back(std::move(*c));
  }
  return out;
}

Loop::Loop(std::shared_ptr<db::Pool> pool, std::vector<config::ScheduleConfig> schedules, const Scope& ctx,
           Options options)
    : pool_(std::move(pool)), options_(std::move(options)), thread_(ctx) {
  if (!options_.now) options_.now = [] { return system_clock::now(); };
  auto compiled = Compile(schedules);
  if (compiled) {
    for (std::size_t i = 0; i < schedules.size(); ++i) {
      entries_.push_back(Entry{std::move(schedules[i]), std::move((*compiled)[i]), false, std::nullopt});
    }
  } else {
    // The entries stay empty, so run returns at once: one bad schedule keeps all of them from
    // running.
    log::Severe("Schedules not run", {log::Err(compiled.error())});
  }
}

Loop::~Loop() { Stop(StopSoon()); }

Status Loop::Start() {
  return thread_.Start("schedules", "the schedules", [this](const Scope& stop) { run(stop); });
}

void Loop::Stop(Deadline) { thread_.Stop(); }

void Loop::run(const Scope& stop) {
  if (entries_.empty()) return;
  for (;;) {
    const auto now = options_.now();
    const auto next = pass(std::chrono::floor<std::chrono::seconds>(now), stop);
    // The clock is read again because the pass takes time: a next of 12:00:31 read at 12:00:32
    // gives -1 s, clamped to no wait.
    const auto wait =
        std::clamp<std::chrono::nanoseconds>(next - options_.now(), std::chrono::nanoseconds(0), options_.longestSleep);
    if (stop.WaitFor(wait)) return;
  }
}

system_clock::time_point Loop::pass(sys_seconds now, const Scope& stop) {
  system_clock::time_point next = now + options_.longestSleep;
  // Can only bring the next pass forward: at 12:00:30 with a pause of 1 s, 12:01:00 becomes
  // 12:00:31.
  const auto retry = [&] { next = std::min(next, system_clock::time_point(now) + options_.retryPause); };
  for (Entry& e : entries_) {
    if (stop.Cancelled()) return next;
    if (auto n = e.cron.Next(now)) next = std::min<system_clock::time_point>(next, *n);
    auto tick = e.cron.Prev(now);
    // The comparison is <= so that a clock set back, which yields an older tick, adds nothing.
    if (!tick || (e.handled && *tick <= *e.handled)) continue;
    auto conn = pool_->Acquire(stop);
    if (!conn) {
      if (!stop.Cancelled()) log::Warn("Failed to run schedule", {{"schedule", e.config.Name}, log::Err(conn.error())});
      retry();
      continue;
    }
    db::Queries q(*conn);
    if (!e.seen) {
      // Ticks before this node first saw the schedule are not its to add.
      if (auto st = q.ScheduleSeen(stop, e.config.Name, now); !st) {
        if (!stop.Cancelled()) log::Warn("Failed to run schedule", {{"schedule", e.config.Name}, log::Err(st.error())});
        retry();
        continue;
      }
      e.seen = true;
    }
    auto id = q.EnqueueTick(stop, e.config.Name, *tick, e.config.Queue, e.config.Data);
    if (!id) {
      if (!stop.Cancelled()) {
        log::Warn("Failed to add a scheduled task", {{"schedule", e.config.Name}, log::Err(id.error())});
      }
      retry();
      continue;
    }
    // Set even when no id came back, so this node does not ask for the tick again.
    e.handled = *tick;
    if (*id) {
      log::Info("Scheduled task added", {{"schedule", e.config.Name}, {"queue", e.config.Queue}, {"taskId", **id}});
    }
  }
  return next;
}

}  // namespace drovane::schedule
