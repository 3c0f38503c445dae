#include "core/scope.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace drovane {
namespace detail {

struct ScopeState {
  ScopeState() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ScopeState() {
    if (fd >= 0) ::close(fd);
  }
  ScopeState(const ScopeState&) = delete;
  ScopeState& operator=(const ScopeState&) = delete;

  std::atomic<bool> cancelled{false};
  int fd;
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t next_id = 1;
  // Callback currently running on the cancelling thread, and that thread.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
};

}  // namespace detail

namespace {
void CancelState(detail::ScopeState& s) {
  std::unique_lock lock(s.mu);
  if (s.cancelled.load()) return;
  s.cancelled.store(true);
  if (s.fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(s.fd, &one, sizeof one);
  }
  s.cv.notify_all();
  s.running_thread = std::this_thread::get_id();
  while (!s.callbacks.empty()) {
    auto it = s.callbacks.begin();
    auto fn = std::move(it->second);
    s.running_id = it->first;
    s.callbacks.erase(it);
    lock.unlock();
    fn();
    lock.lock();
    s.running_id = 0;
    s.cv.notify_all();
  }
}
}  // namespace

Scope Scope::Never() {
  return Scope(std::make_shared<detail::ScopeState>());
}

bool Scope::Cancelled() const { return state_->cancelled.load(); }

Error Scope::Err() const { return Error("context canceled", ErrorKind::Canceled); }

void Scope::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->cancelled.load(); });
}

bool Scope::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->cancelled.load(); });
}

int Scope::Fd() const { return state_->fd; }

Scope::Registration Scope::OnCancel(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  fn();
  return reg;
}

Scope::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) {
  o.id_ = 0;
}

Scope::Registration& Scope::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Scope::Registration::~Registration() { Reset(); }

void Scope::Registration::Reset() {
  if (!state_) return;
  {
    std::unique_lock lock(state_->mu);
    if (state_->callbacks.erase(id_) == 0) {
      // Already taken by the cancelling thread: wait until it has run, unless
      // we are that thread (a callback dropping its own registration).
      if (state_->running_thread != std::this_thread::get_id()) {
        state_->cv.wait(lock, [&] { return state_->running_id != id_; });
      }
    }
  }
  state_.reset();
  id_ = 0;
}

CancelSource::CancelSource() : state_(std::make_shared<detail::ScopeState>()) {}

void CancelSource::Cancel() const { CancelState(*state_); }

bool CancelSource::Cancelled() const { return state_->cancelled.load(); }

void SleepFor(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

}  // namespace drovane
