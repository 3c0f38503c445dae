// A mutex, its scoped lock and a condition variable that clang's thread-safety
// analysis understands (core/thread_annotations.hpp): members marked
// DROVANE_GUARDED_BY(mu_) may be touched only while mu_ is held, and the
// compiler says where they are not.
//
//   MutexLock lock(mu_);
//   while (!ready_) cv_.Wait(lock);
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/thread_annotations.hpp"

namespace drovane {

class DROVANE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() DROVANE_ACQUIRE() { mu_.lock(); }
  void Unlock() DROVANE_RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the mutex (for callbacks it
  // cannot follow).
  void AssertHeld() const DROVANE_ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex for its scope; a CondVar waits on it.
class DROVANE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) DROVANE_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() DROVANE_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Lets the mutex go for a while (work that must not hold it), and takes it
  // again.
  void Unlock() DROVANE_RELEASE() { lock_.unlock(); }
  void Lock() DROVANE_ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable whose waits take the MutexLock they release and take
// again; the mutex is held again whenever a wait returns.
class CondVar {
 public:
  void Wait(MutexLock& lock) { cv_.wait(lock.lock_); }
  // False when the deadline passed.
  template <class Clock, class Duration>
  bool WaitUntil(MutexLock& lock, std::chrono::time_point<Clock, Duration> deadline) {
    return cv_.wait_until(lock.lock_, deadline) == std::cv_status::no_timeout;
  }
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, std::chrono::duration<Rep, Period> d) {
    return cv_.wait_for(lock.lock_, d) == std::cv_status::no_timeout;
  }
  void Signal() noexcept { cv_.notify_one(); }
  void SignalAll() noexcept { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace drovane
