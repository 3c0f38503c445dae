// Work a worker does besides its tasks: removing ended back-off windows so
// that they never pile up.
#include "core/log.hpp"
#include "queue/queue.hpp"

namespace drovane::queue {

namespace {
// Windows removed per statement: small, so that each removal is short and
// holds few row locks.
constexpr std::int32_t kPruneBatch = 500;
}  // namespace

void Queue::pruneEndedWindows() {
  const auto now = std::chrono::steady_clock::now();
  // Nothing of it is done once the stop has come.
  if (now < nextPrune_ || ctx.Cancelled() || dbCtx.Cancelled()) return;
  std::int64_t removed = 0;
  // Upkeep, not an outcome: the stop ends its retries (and their pauses).
  auto st = runTx(
      [&](db::Queries& q) -> Status {
        auto n = q.DeleteEndedBackoffs(dbCtx, kPruneBatch);
        if (!n) return Fail(n.error());
        removed = *n;
        return {};
      },
      false, &ctx);
  if (!st && !ctx.Cancelled()) log::Warn("Failed to remove ended back-off windows", {log::Err(st.error())});
  // A full batch: more may be left, so go on after the next task.
  nextPrune_ = st && removed >= kPruneBatch ? now : now + kPruneInterval;
}

}  // namespace drovane::queue
