#include "core/scope.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "core/fd.hpp"

namespace drovane {
namespace detail {

// Makes the scope's eventfd readable; runs on the cancelling thread.
struct SignalFd {
  int fd;
  void operator()() const noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

struct ScopeState {
  ScopeState() = default;
  explicit ScopeState(std::nostopstate_t) : source(std::nostopstate) {}
  ScopeState(const ScopeState&) = delete;
  ScopeState& operator=(const ScopeState&) = delete;

  std::stop_source source;
  // The eventfd, opened on the first Fd() call. Members are destroyed in
  // reverse order: the callback goes before the descriptor it writes to.
  std::once_flag fd_once;
  UniqueFd fd;
  std::optional<std::stop_callback<SignalFd>> fd_signal;
};

}  // namespace detail

Scope Scope::Never() {
  // Shared by the whole process and never destroyed, so that threads still
  // running at exit can hold it. It has no stop state: nothing can cancel it.
  static const auto* const never =
      new std::shared_ptr<detail::ScopeState>(std::make_shared<detail::ScopeState>(std::nostopstate));
  return Scope(*never);
}

bool Scope::Cancelled() const { return state_->source.stop_requested(); }

Error Scope::Err() const { return Error("context canceled", ErrorKind::kCanceled); }

std::stop_token Scope::Token() const { return state_->source.get_token(); }

void Scope::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, Token(), [] { return false; });
}

bool Scope::WaitFor(std::chrono::nanoseconds timeout) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = Token();
  cv.wait_for(lock, token, timeout, [] { return false; });
  return token.stop_requested();
}

int Scope::Fd() const {
  detail::ScopeState& s = *state_;
  std::call_once(s.fd_once, [&s] {
    s.fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    // Runs at once when the scope is already cancelled.
    if (s.fd) s.fd_signal.emplace(s.source.get_token(), detail::SignalFd{s.fd.get()});
  });
  return s.fd.get();
}

Scope::Registration Scope::OnCancel(std::function<void()> fn) const {
  Registration reg;
  std::stop_token token = Token();
  if (!token.stop_possible()) return reg;
  reg.callback_ = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(token), std::move(fn));
  return reg;
}

Scope::Registration::Registration(Registration&& o) noexcept = default;

Scope::Registration& Scope::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    callback_ = std::move(o.callback_);
  }
  return *this;
}

Scope::Registration::~Registration() { Reset(); }

void Scope::Registration::Reset() { callback_.reset(); }

CancelSource::CancelSource() : state_(std::make_shared<detail::ScopeState>()) {}

void CancelSource::Cancel() { state_->source.request_stop(); }

bool CancelSource::Cancelled() const { return state_->source.stop_requested(); }

void SleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

}  // namespace drovane
