/*
 * Counts the holds on each task id and keeps the runs going on for them, all behind mu_. A Hold
 * adds its id when constructed and takes it out in Reset, which ends its run first. Cancel marks
 * and cancels the registered runs of a task, or notes the id in recent_ for a later AddRun to
 * find. A Hold keeps a plain pointer, so the HeldClaims must outlive it.
 */
#include "db/held_claims.hpp"

#include <utility>

namespace drovane::db {

HeldClaims::Hold::Hold(HeldClaims* claims, std::int64_t task_id) : claims_(claims), task_id_(task_id) {
  if (claims_ != nullptr) claims_->Add(task_id_);
}

HeldClaims::Hold::Hold(Hold&& other) noexcept
    : claims_(std::exchange(other.claims_, nullptr)), task_id_(other.task_id_), run_(std::move(other.run_)) {}

HeldClaims::Hold& HeldClaims::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    // Without this the count of the task held so far would stay in held_ once its id is
    // overwritten.
    Reset();
    claims_ = std::exchange(other.claims_, nullptr);
    task_id_ = other.task_id_;
    run_ = std::move(other.run_);
  }
  return *this;
}

Scope HeldClaims::Hold::StartRun(const Scope& ctx) {
  if (claims_ == nullptr) return ctx;
  (void)EndRun();
  run_ = std::make_shared<Run>();
  // Set before AddRun publishes the run, while no other thread can reach it.
  run_->forward = ctx.OnCancel([source = run_->source]() mutable { source.Cancel(); });
  claims_->AddRun(task_id_, run_);
  return run_->source.scope();
}

bool HeldClaims::Hold::EndRun() {
  if (!run_) return false;
  const bool requested = claims_->RemoveRun(task_id_, run_);
  run_.reset();
  return requested;
}

void HeldClaims::Hold::Reset() {
  if (claims_ == nullptr) return;
  (void)EndRun();
  std::exchange(claims_, nullptr)->Remove(task_id_);
}

std::vector<std::int64_t> HeldClaims::Snapshot() const {
  MutexLock lock(mu_);
  std::vector<std::int64_t> ids;
  ids.reserve(held_.size());
  for (const auto& [id, count] : held_) ids.push_back(id);
  return ids;
}

std::size_t HeldClaims::Size() const {
  MutexLock lock(mu_);
  return held_.size();
}

std::vector<std::int64_t> HeldClaims::Running() const {
  MutexLock lock(mu_);
  std::vector<std::int64_t> ids;
  ids.reserve(runs_.size());
  for (const auto& [id, run] : runs_) ids.push_back(id);
  return ids;
}

void HeldClaims::Cancel(std::int64_t task_id) {
  MutexLock lock(mu_);
  auto [first, last] = runs_.equal_range(task_id);
  if (first != last) {
    for (auto it = first; it != last; ++it) {
      // Kept apart from the source, which ctx cancels too, so that EndRun can tell the two causes
      // apart.
      it->second->requested = true;
      it->second->source.Cancel();
    }
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Entries stand in order of arrival, so expired ones are at the front. At 4096 entries the
  // oldest goes even if still fresh.
  while (!recent_.empty() && (recent_.size() >= kRecentMax || now - recent_.front().second >= kRecentFor)) {
    recent_.pop_front();
  }
  recent_.emplace_back(task_id, now);
}

void HeldClaims::Add(std::int64_t task_id) {
  MutexLock lock(mu_);
  ++held_[task_id];
}

void HeldClaims::Remove(std::int64_t task_id) {
  MutexLock lock(mu_);
  auto it = held_.find(task_id);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

void HeldClaims::AddRun(std::int64_t task_id, const std::shared_ptr<Run>& run) {
  MutexLock lock(mu_);
  // Registering and searching recent_ share one lock, so a Cancel lands either in recent_ before
  // it or on the run after it.
  runs_.emplace(task_id, run);
  const auto now = std::chrono::steady_clock::now();
  // Cancel alone trims the list, so the age is checked again here. A match is not removed: another
  // run of the task within the 30 seconds is cancelled too.
  for (const auto& [id, at] : recent_) {
    if (id == task_id && now - at < kRecentFor) {
      run->requested = true;
      run->source.Cancel();
    }
  }
}

bool HeldClaims::RemoveRun(std::int64_t task_id, const std::shared_ptr<Run>& run) {
  MutexLock lock(mu_);
  auto [first, last] = runs_.equal_range(task_id);
  for (auto it = first; it != last; ++it) {
    // Compared by pointer, since a second run of the same task has the same key.
    if (it->second == run) {
      runs_.erase(it);
      break;
    }
  }
  return run->requested;
}

}  // namespace drovane::db
