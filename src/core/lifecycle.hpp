// The one shape of every long-lived part of the service: the node, the
// listener, the cancel watcher, the retention loop, the schedules, the
// metrics endpoint, the watchdog, and the service itself.
//
//   Part part(...);                           // made; no thread runs yet
//   if (auto st = part.Start(); !st) ...      // its threads run, or an error
//   ...
//   part.Stop(deadline);                      // asked to stop; threads joined
//
// Start is called at most once; it returns an error value (never throws)
// when a thread cannot be started, and then whatever it had started has
// stopped again. Stop asks the part's threads to end and joins them. It may
// be called any number of times, also when Start failed or was never called,
// and the destructor calls it. The deadline bounds the part's own work on
// the way out (a sign-off statement): what still runs at the deadline is
// cancelled, so that Stop returns soon after it. A part whose way out does
// no such work ends at once, whatever the deadline.
//
// The owner starts its parts in order and stops them in the reverse order.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "core/error.hpp"
#include "core/scope.hpp"

namespace drovane {

using Deadline = std::chrono::steady_clock::time_point;

// How long a part may take to stop when its owner names no deadline (its
// destructor), and what the service gives each part but the workers.
inline constexpr std::chrono::seconds kStopWithin{1};

// The deadline kStopWithin from now.
inline Deadline StopSoon() { return std::chrono::steady_clock::now() + kStopWithin; }

class Service {
 public:
  virtual ~Service() = default;
  // Starts the part's threads; an error when one cannot be started.
  virtual Status Start() = 0;
  // Asks the part to stop and joins its threads; see above.
  virtual void Stop(Deadline deadline) = 0;
};

// Names thread t as `ps -L`, `top -H` and a debugger show it: the first 15
// bytes of name (the kernel's limit), cut before a character that would not
// fit whole. Done by the thread's creator, so that the name is there as soon
// as the thread is.
void NameThread(std::thread::native_handle_type t, std::string_view name);

// A thread named name (see NameThread) running fn, or "cannot start a
// thread: <reason>" when none can be created (out of processes or memory).
Result<std::jthread> StartThread(std::string_view name, std::move_only_function<void()> fn);

// The thread of a part that runs one loop, with a stop of its own: cancelled
// by Stop and by the cancellation of the scope the part was made with. The
// part keeps one as its last member and forwards its Start and Stop:
//
//   Status Start() override {
//     return thread_.Start("retention", "the retention loop", [this](const Scope& stop) { run(stop); });
//   }
//   void Stop(Deadline) override { thread_.Stop(); }
class ServiceThread {
 public:
  explicit ServiceThread(const Scope& ctx);
  // Stops and joins.
  ~ServiceThread();
  ServiceThread(const ServiceThread&) = delete;
  ServiceThread& operator=(const ServiceThread&) = delete;

  // Runs body(stop scope) on a thread of its own, named name. Only the first
  // call starts it; a later one, or one after the stop, does nothing. When no
  // thread can be had: "failed to start <what>: cannot start a thread: ...".
  Status Start(const char* name, const char* what, std::move_only_function<void(const Scope& stop)> body);
  // Cancels the stop and joins the thread; any number of times.
  void Stop();

 private:
  CancelSource stop_;
  Scope::Registration forward_;
  bool started_ = false;  // touched only by the owner
  std::jthread thread_;
};

}  // namespace drovane
