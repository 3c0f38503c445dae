// A bounded first-in first-out queue.
//
// Writers put without waiting (TryPut) and close the queue. Readers wait for
// the next item; once the queue is closed and drained every read returns an
// empty (value-initialised) item at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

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
      std::lock_guard lock(mu_);
      if (closed_) return PutResult::kClosed;
      if (items_.size() >= capacity_) return PutResult::kFull;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return PutResult::kPut;
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  // Waits for the next item; an empty item once closed and drained.
  T Pop() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    --waiting_;
    return TakeLocked();
  }

  // Waits for the next item or the cancellation of the scope, whichever comes
  // first; nullopt means cancelled. When both are ready the cancellation wins,
  // so a closed queue can never keep a cancelled reader busy.
  std::optional<T> Pop(const Scope& scope) {
    auto reg = scope.OnCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return scope.Cancelled() || !items_.empty() || closed_; });
    --waiting_;
    if (scope.Cancelled()) return std::nullopt;
    return TakeLocked();
  }

  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Capacity() const { return capacity_; }
  // Readers blocked in Pop now.
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  T TakeLocked() {
    if (items_.empty()) return T{};
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t waiting_ = 0;  // readers blocked in Pop
  bool closed_ = false;
};

}  // namespace drovane
