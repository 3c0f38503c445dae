// The claims that this process's workers hold right now: a task id goes in
// when a worker's claim has committed and comes out when the worker lets go
// of the task (settled, or left for the lease to end). The lease statement
// renews exactly these, so a claim that no worker holds (its transaction's
// answer was lost, its worker gave up on it) runs out like the claim of a
// dead process and is given back.
//
//   auto held = std::make_shared<db::HeldClaims>();
//   {
//     db::HeldClaims::Hold hold(held.get(), task_id);   // worker side
//     ... run and settle the task ...
//   }                                                    // no longer held
//   auto ids = held->Snapshot();                         // lease side
//
// Thread-safe; a null HeldClaims makes Hold a no-op.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/mutex.hpp"

namespace drovane::db {

class HeldClaims {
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

    // Lets go of the task now.
    void Reset();

   private:
    HeldClaims* claims_ = nullptr;
    std::int64_t task_id_ = 0;
  };

  // The ids held at this moment, in no particular order.
  std::vector<std::int64_t> Snapshot() const;
  std::size_t Size() const;

 private:
  void Add(std::int64_t task_id);
  void Remove(std::int64_t task_id);

  mutable Mutex mu_;
  // Counted: the same task may briefly be held twice (given back and claimed
  // again by a sibling worker of this process).
  std::unordered_map<std::int64_t, int> held_ DROVANE_GUARDED_BY(mu_);
};

}  // namespace drovane::db
