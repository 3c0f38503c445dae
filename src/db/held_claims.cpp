#include "db/held_claims.hpp"

#include <utility>

namespace drovane::db {

HeldClaims::Hold::Hold(HeldClaims* claims, std::int64_t task_id) : claims_(claims), task_id_(task_id) {
  if (claims_ != nullptr) claims_->Add(task_id_);
}

HeldClaims::Hold::Hold(Hold&& other) noexcept
    : claims_(std::exchange(other.claims_, nullptr)), task_id_(other.task_id_) {}

HeldClaims::Hold& HeldClaims::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Reset();
    claims_ = std::exchange(other.claims_, nullptr);
    task_id_ = other.task_id_;
  }
  return *this;
}

void HeldClaims::Hold::Reset() {
  if (claims_ != nullptr) std::exchange(claims_, nullptr)->Remove(task_id_);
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

void HeldClaims::Add(std::int64_t task_id) {
  MutexLock lock(mu_);
  ++held_[task_id];
}

void HeldClaims::Remove(std::int64_t task_id) {
  MutexLock lock(mu_);
  auto it = held_.find(task_id);
  if (it != held_.end() && --it->second == 0) held_.erase(it);
}

}  // namespace drovane::db
