// Notices to the service manager: readiness, stopping, and watchdog pings.
// Everything here does nothing when the process was not started by a service
// manager that asked for notices (no NOTIFY_SOCKET in the environment).
#pragma once

#include <chrono>
#include <string_view>
#include <thread>

#include "core/lifecycle.hpp"
#include "core/scope.hpp"

namespace drovane::systemd {

// Sends a state such as "READY=1" or "STOPPING=1"; failures are ignored.
void Notify(std::string_view state);

// Pings the watchdog ("WATCHDOG=1") every half of the interval the service
// manager set (WatchdogSec), on a thread of its own, from Start until Stop
// (core/lifecycle.hpp). Starts no thread when no watchdog was asked for.
class Watchdog final : public Service {
 public:
  Watchdog();
  ~Watchdog() override;
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  Status Start() override;
  void Stop(Deadline deadline) override;

  // The ping interval; zero when the watchdog is off.
  std::chrono::microseconds Interval() const { return interval_; }

 private:
  std::chrono::microseconds interval_{0};
  ServiceThread thread_{Scope::Never()};
};

}  // namespace drovane::systemd
