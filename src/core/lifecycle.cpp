/*
 * Starts and names threads, turns a failed creation into an error value, and gives a one-loop
 * thread a stop shared by its owner, its parent scope and its body, which must watch that stop for
 * the join to end.
 */
#include "core/lifecycle.hpp"

#include <pthread.h>

#include <algorithm>
#include <string>
#include <system_error>

namespace drovane {

void NameThread(std::thread::native_handle_type t, std::string_view name) {
  constexpr std::size_t kLimit = 15;  // TASK_COMM_LEN less the terminating NUL
  std::size_t n = std::min(name.size(), kLimit);
  if (n < name.size()) {
    // Not in the middle of a UTF-8 character: back to the start of the one
    // that the limit cuts.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0U) == 0x80U) --n;
  }
  const std::string text(name.substr(0, n));
  (void)::pthread_setname_np(t, text.c_str());
}

Result<std::jthread> StartThread(std::string_view name, std::move_only_function<void()> fn) {
  try {
    std::jthread t(std::move(fn));
    NameThread(t.native_handle(), name);
    return t;
  } catch (const std::system_error& e) {
    return Fail("cannot start a thread: " + e.code().message());
  }
}

// A ctx that is already cancelled runs the callback right here, and a later Start then does
// nothing.
ServiceThread::ServiceThread(const Scope& ctx) : forward_(ctx.OnCancel([stop = stop_]() mutable { stop.Cancel(); })) {}

ServiceThread::~ServiceThread() { Stop(); }

Status ServiceThread::Start(const char* name, const char* what, std::move_only_function<void(const Scope& stop)> body) {
  if (started_ || stop_.Cancelled()) return {};
  // Set before the attempt, so a failed start is not tried again.
  started_ = true;
  auto started = StartThread(name, [body = std::move(body), stop = stop_.scope()]() mutable { body(stop); });
  if (!started) return Fail(std::string("failed to start ") + what, std::move(started.error()));
  thread_ = std::move(*started);
  return {};
}

void ServiceThread::Stop() {
  // Cancel comes first, or the join could wait for a body nobody asked to end.
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace drovane
