// The transaction runner: every database step of a worker runs in one
// transaction on a pooled connection; only acquiring the connection is retried.
#include <algorithm>

#include "core/log.hpp"
#include "queue/queue.hpp"

namespace drovane::queue {

namespace {
constexpr std::chrono::nanoseconds kMaxAcquireDelay = std::chrono::seconds(5);
}

Status Queue::queriesTx(const Step& step) {
  std::chrono::nanoseconds delay = backoffDuration;
  while (!dbCtx.Cancelled()) {
    auto conn = pool->Acquire(dbCtx);
    if (!conn) {
      log::Warn("Failed to acquire connection", {log::Err(conn.error())});
      sleep(delay);  // a plain timed wait: no scope cuts it short
      delay = std::min(delay * 2, kMaxAcquireDelay);
      continue;
    }
    // From here the connection goes back to the pool on every way out.

    auto tx = conn->Begin(dbCtx);
    if (!tx) return Wrapf("failed to begin transaction", tx.error());

    db::Queries queries(*tx);
    Status txErr = step(queries);
    if (txErr) {
      if (auto st = tx->Commit(dbCtx); !st) txErr = Wrapf("failed to commit transaction", st.error());
    }
    if (txErr) return {};

    if (auto rb = tx->Rollback(dbCtx); !rb) {
      log::Error("Failed to rollback transaction", {{"rberror", rb.error()}, {"txerror", txErr.error()}});
    }
    return txErr;
  }
  return Wrapf("failed to acquire connection", dbCtx.Err());
}

}  // namespace drovane::queue
