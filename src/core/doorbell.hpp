// A doorbell: wakes the workers of one queue when there may be work for them.
//
// Ringing never blocks and is never lost: a ring that finds nobody waiting is
// kept (a pending wake) until a waiter takes it. Nothing travels through the
// bell but the set of reasons it was rung for. A waiter follows the rule
// "reset before checking for work": Wait returns having taken one pending
// wake, the worker then checks for work until it finds none, and only then
// waits again; a ring that comes while it checks stays pending and ends that
// next wait at once, so work announced during the check is looked at.
//
// The claimer of a queue entry is the one waiter of its bell; the listener
// rings it for a notification or a reconnection, and the run loop for a run
// of the entry that is over.
//
// A wait ends with, in this order of precedence: the stop of its scope (at
// once, also when a wake is pending); a pending wake; the closed bell (the
// listener ended: every wait returns at once from then on); its deadline.
//
//   auto bell = std::make_shared<Doorbell>();
//   ... listener: bell->Ring(Doorbell::kNotification);
//   ... worker:   drain(); auto w = bell->Wait(ctx, deadline);
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "core/mutex.hpp"
#include "core/scope.hpp"

namespace drovane {

class Doorbell {
 public:
  using Clock = std::chrono::steady_clock;

  // What a ring announces; a wake carries the union of the reasons rung
  // since the bell was last quiet (no wake pending).
  enum Reason : unsigned {
    kNotification = 1u << 0,  // a notification on the queue's channel
    kConnected = 1u << 1,     // the listener (re)connected: notifications may have been missed
    kRunEnded = 1u << 2,      // a run of the queue's is over: its slot is free
  };

  enum class Woke {
    kRung,      // a pending wake was taken
    kClosed,    // the bell is closed
    kDeadline,  // the deadline passed with nothing pending
    kStopped,   // the scope was cancelled
  };
  struct Wake {
    Woke woke = Woke::kStopped;
    unsigned reasons = 0;  // for kRung: the Reason bits
  };

  Doorbell() = default;
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // Keeps one wake pending (adds none when one already is) and wakes a
  // waiter. Never blocks; a closed bell ignores it.
  void Ring(Reason why) {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      if (pending_ == 0) pending_ = 1;
      reasons_ |= why;
    }
    cv_.SignalAll();
  }

  // Takes why back from the pending wake: a wake rung for nothing else is
  // no longer pending. The waiter calls it before it looks at what why
  // announced, so that a ring that comes later still counts.
  void Clear(Reason why) {
    MutexLock lock(mu_);
    reasons_ &= ~static_cast<unsigned>(why);
    if (reasons_ == 0) pending_ = 0;
  }

  // From now on every wait that finds no pending wake returns kClosed at once.
  void Close() {
    {
      MutexLock lock(mu_);
      closed_ = true;
    }
    cv_.SignalAll();
  }

  // Waits for a wake, the closed bell, the deadline (none: no deadline) or
  // the cancellation of stop, whichever comes first (see the precedence
  // above). Takes the wake it returns kRung for.
  Wake Wait(const Scope& stop, std::optional<Clock::time_point> deadline = std::nullopt) {
    auto reg = stop.OnCancel([this] {
      MutexLock lock(mu_);
      cv_.SignalAll();
    });
    MutexLock lock(mu_);
    ++waiting_;
    while (!stop.Cancelled() && pending_ == 0 && !closed_) {
      if (!deadline) {
        cv_.Wait(lock);
      } else if (!cv_.WaitUntil(lock, *deadline)) {
        break;
      }
    }
    --waiting_;
    if (stop.Cancelled()) return Wake{Woke::kStopped, 0};
    if (pending_ > 0) {
      Wake w{Woke::kRung, reasons_};
      if (--pending_ == 0) reasons_ = 0;
      return w;
    }
    if (closed_) return Wake{Woke::kClosed, 0};
    return Wake{Woke::kDeadline, 0};
  }

  // Wakes pending now (0 when quiet).
  std::size_t Pending() const {
    MutexLock lock(mu_);
    return pending_;
  }
  // Waiters blocked in Wait now, with or without a deadline.
  std::size_t Waiting() const {
    MutexLock lock(mu_);
    return waiting_;
  }
  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }

  // The reasons as a text for the log: the names of the bits, joined by ", ".
  static std::string Describe(unsigned reasons) {
    std::string out;
    auto add = [&](unsigned bit, const char* name) {
      if (!(reasons & bit)) return;
      if (!out.empty()) out += ", ";
      out += name;
    };
    add(kNotification, "notification");
    add(kConnected, "Connected");
    add(kRunEnded, "a run ended");
    return out;
  }

 private:
  mutable Mutex mu_;
  CondVar cv_;
  std::size_t pending_ DROVANE_GUARDED_BY(mu_) = 0;  // wakes rung and not yet taken
  unsigned reasons_ DROVANE_GUARDED_BY(mu_) = 0;     // Reason bits rung since pending_ was last 0
  std::size_t waiting_ DROVANE_GUARDED_BY(mu_) = 0;  // threads blocked in Wait (tests look)
  bool closed_ DROVANE_GUARDED_BY(mu_) = false;
};

using DoorbellPtr = std::shared_ptr<Doorbell>;

}  // namespace drovane
