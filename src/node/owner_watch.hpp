// The lease thread's judgement of who still owns its claims.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "db/queries.hpp"

namespace drovane::node {

// Who still owns its claims, judged the way the lease thread sees it: an
// instance is alive while its renewal counter keeps moving, as seen on this
// process's own steady clock; one whose counter has not moved for a whole
// lease is gone, whatever the server's clock says of its leases. A claim of
// this instance that no worker held at two looks in a row is an orphan.
class OwnerWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The instances among owners whose counter has stayed still for their
  // lease (fallback for an owner without a row) up to now. An owner seen for
  // the first time counts from now.
  std::vector<std::int64_t> Gone(Clock::time_point now, std::span<const db::ClaimOwnersRow> owners,
                                 std::chrono::seconds fallback);
  // The claims among own that held did not hold now and at the look before.
  std::vector<std::int64_t> Orphans(std::span<const std::int64_t> own, std::span<const std::int64_t> held);

 private:
  struct Seen {
    std::int64_t renewals = 0;
    Clock::time_point since;
  };
  std::map<std::int64_t, Seen> owners_;
  std::set<std::int64_t> unheld_;  // at the look before
};

}  // namespace drovane::node
