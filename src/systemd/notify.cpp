#include "systemd/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace drovane::systemd {

void Notify(std::string_view state) {
  const std::string text(state);
  (void)sd_notify(0, text.c_str());
}

Watchdog::Watchdog() {
  std::uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return;
  interval_ = std::chrono::microseconds(usec / 2);
  thread_ = std::jthread([this, stop = stop_.scope()] {
    do {
      Notify("WATCHDOG=1");
    } while (!stop.WaitFor(interval_));
  });
}

Watchdog::~Watchdog() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace drovane::systemd
