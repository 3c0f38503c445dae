#include "core/lifecycle.hpp"

#include <string>
#include <system_error>

namespace drovane {

Result<std::jthread> StartThread(std::move_only_function<void()> fn) {
  try {
    return std::jthread(std::move(fn));
  } catch (const std::system_error& e) {
    return Fail("cannot start a thread: " + e.code().message());
  }
}

ServiceThread::ServiceThread(const Scope& ctx) : forward_(ctx.OnCancel([stop = stop_]() mutable { stop.Cancel(); })) {}

ServiceThread::~ServiceThread() { Stop(); }

Status ServiceThread::Start(const char* what, std::move_only_function<void(const Scope& stop)> body) {
  if (started_ || stop_.Cancelled()) return {};
  started_ = true;
  auto started = StartThread([body = std::move(body), stop = stop_.scope()]() mutable { body(stop); });
  if (!started) return Fail(std::string("failed to start ") + what, std::move(started.error()));
  thread_ = std::move(*started);
  return {};
}

void ServiceThread::Stop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace drovane
