// The claims that this process's workers hold right now, the one registry
// of claims in flight: a task id goes in when a worker's claim has committed
// and comes out when the worker lets go of the task (settled, or left for
// the lease to end). The lease statement renews exactly these, so a claim
// that no worker holds (its transaction's answer was lost, its worker gave
// up on it) runs out like the claim of a dead process and is given back.
// While a held task's command runs, its run's scope is registered with the
// hold, so that a cancel of the task (Cancel, from the cancel watcher) stops
// exactly that run.
//
//   auto held = std::make_shared<db::HeldClaims>();
//   {
//     db::HeldClaims::Hold hold(held.get(), task_id);   // worker side
//     Scope run = hold.StartRun(ctx);                    // cancelled by ctx or Cancel(task_id)
//     ... run (under run) and settle the task ...
//   }                                                    // no longer held
//   auto ids = held->Snapshot();                         // lease side
//   held->Cancel(id);                                    // cancel side
//
// Thread-safe; a null HeldClaims makes Hold a no-op (and StartRun gives ctx).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/mutex.hpp"
#include "core/scope.hpp"

namespace drovane::db {

class HeldClaims {
  struct Run;

 public:
  // Holds one task id for its lifetime. Movable, so that a claim can be
  // handed on with its task.
  class Hold {
   public:
    Hold() = default;
    Hold(HeldClaims* claims, std::int64_t task_id);
    ~Hold() { Reset(); }
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    // Registers the run of the held task: the scope returned is cancelled
    // when ctx is, or when the task is cancelled. A cancel of the task that
    // came shortly before (its claim and the cancel crossed) cancels it at
    // once.
    Scope StartRun(const Scope& ctx);
    // Ends the run's registration (a cancel from now on changes nothing
    // here; the task's row still records it). Returns whether the task's
    // cancel reached the run (rather than the run being stopped with ctx).
    bool EndRun();

    // Lets go of the task now.
    void Reset();

   private:
    HeldClaims* claims_ = nullptr;
    std::int64_t task_id_ = 0;
    std::shared_ptr<Run> run_;  // while a run is registered
  };

  // The ids held at this moment, in no particular order.
  std::vector<std::int64_t> Snapshot() const DROVANE_EXCLUDES(mu_);
  std::size_t Size() const DROVANE_EXCLUDES(mu_);
  // The held tasks whose command runs now.
  std::vector<std::int64_t> Running() const DROVANE_EXCLUDES(mu_);

  // Stops the run of the task if this process runs it; otherwise keeps the id
  // for a while, for a run of it that is about to start. Only for a task
  // whose row says that its cancel was requested.
  void Cancel(std::int64_t task_id) DROVANE_EXCLUDES(mu_);

  // How long, and how many, cancels of tasks not running here are kept.
  static constexpr std::chrono::seconds kRecentFor{30};
  static constexpr std::size_t kRecentMax = 4096;

 private:
  struct Run {
    CancelSource source;
    Scope::Registration forward;  // ctx's cancellation → source
    bool requested = false;       // guarded by the HeldClaims' mu_
  };

  void Add(std::int64_t task_id) DROVANE_EXCLUDES(mu_);
  void Remove(std::int64_t task_id) DROVANE_EXCLUDES(mu_);
  void AddRun(std::int64_t task_id, const std::shared_ptr<Run>& run) DROVANE_EXCLUDES(mu_);
  bool RemoveRun(std::int64_t task_id, const std::shared_ptr<Run>& run) DROVANE_EXCLUDES(mu_);

  mutable Mutex mu_;
  // Counted: the same task may briefly be held twice (given back and claimed
  // again by a sibling worker of this process).
  std::unordered_map<std::int64_t, int> held_ DROVANE_GUARDED_BY(mu_);
  // The runs going on, by task (the same task twice, as above, is rare).
  std::unordered_multimap<std::int64_t, std::shared_ptr<Run>> runs_ DROVANE_GUARDED_BY(mu_);
  // Cancels that reached no run, with when they came.
  std::deque<std::pair<std::int64_t, std::chrono::steady_clock::time_point>> recent_ DROVANE_GUARDED_BY(mu_);
};

}  // namespace drovane::db
