// A bounded first-in first-out queue.
//
// Writers put without waiting (TryPut) and close the queue. Readers wait for
// the next item; once the queue is closed and drained every read returns an
// empty (value-initialised) item at once.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include "core/mutex.hpp"
#include "core/scope.hpp"

namespace drovane {

template <class T>
class BoundedQueue {
 public:
  enum class PutResult { kPut, kFull, kClosed };

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  PutResult TryPut(T item) {
    {
      MutexLock lock(mu_);
      if (closed_) return PutResult::kClosed;
      if (items_.size() >= capacity_) return PutResult::kFull;
      items_.push_back(std::move(item));
    }
    cv_.Signal();
    return PutResult::kPut;
  }

  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.SignalAll();
  }

  // Waits for the next item; an empty item once closed and drained.
  T Pop() {
    MutexLock lock(mu_);
    ++waiting_;
    while (items_.empty() && !closed_) cv_.Wait(lock);
    --waiting_;
    return takeLocked();
  }

  // Waits for the next item or the cancellation of the scope, whichever comes
  // first; nullopt means cancelled. When both are ready the cancellation wins,
  // so a closed queue can never keep a cancelled reader busy.
  std::optional<T> Pop(const Scope& scope) {
    auto reg = scope.OnCancel([this] {
      MutexLock lock(mu_);
      cv_.SignalAll();
    });
    MutexLock lock(mu_);
    ++waiting_;
    while (!scope.Cancelled() && items_.empty() && !closed_) cv_.Wait(lock);
    --waiting_;
    if (scope.Cancelled()) return std::nullopt;
    return takeLocked();
  }

  std::size_t Size() const {
    MutexLock lock(mu_);
    return items_.size();
  }
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  std::size_t Capacity() const { return capacity_; }
  // Readers blocked in Pop now.
  std::size_t Waiting() const {
    MutexLock lock(mu_);
    return waiting_;
  }

 private:
  T takeLocked() DROVANE_REQUIRES(mu_) {
    if (items_.empty()) return T{};
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable Mutex mu_;
  CondVar cv_;
  std::deque<T> items_ DROVANE_GUARDED_BY(mu_);
  std::size_t waiting_ DROVANE_GUARDED_BY(mu_) = 0;  // readers blocked in Pop
  bool closed_ DROVANE_GUARDED_BY(mu_) = false;
};

}  // namespace drovane
