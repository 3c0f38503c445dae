/*
 * Passes states to the service manager through sd_notify and repeats the watchdog ping on a thread
 * until its scope stops.
 */
#include "systemd/notify.hpp"

#include <string>

#include <systemd/sd-daemon.h>

namespace drovane::systemd {

void Notify(std::string_view state) {
  // A view need not end in NUL, which sd_notify relies on.
  const std::string text(state);
  (void)sd_notify(0, text.c_str());
}

Watchdog::Watchdog() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  interval_ = std::chrono::microseconds(usec / 2);
}

Watchdog::~Watchdog() { Stop(StopSoon()); }

Status Watchdog::Start() {
  if (interval_.count() == 0) return {};
  return thread_.Start("watchdog", "the watchdog", [interval = interval_](const Scope& stop) {
    // The first ping goes out before any wait.
    do {
      Notify("WATCHDOG=1");
    } while (!stop.WaitFor(interval));
  });
}

void Watchdog::Stop(Deadline) { thread_.Stop(); }

}  // namespace drovane::systemd
