// Flow control: a limited queue (rate_limit, concurrency_per_group, fair)
// keeps its limits in the database at start, and claims under them. Its
// claim transaction first locks the queue's row of limits, so that the
// claims of every node take turns and each counts what the ones before it
// took; the claim then takes, in its single statement, only what the limits
// allow. A queue without limits keeps the plain claim.
#include <algorithm>
#include <functional>
#include <set>

#include "core/log.hpp"
#include "queue/queue.hpp"

namespace drovane::queue {

bool Queue::limited() const { return config.Flow.Limited(); }

Status SyncFlowLimits(db::Pool& pool, const std::vector<config::QueueConfig>& queues, const Scope& scope) {
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  db::Queries q(*conn);
  std::vector<std::string> unlimited;
  std::set<std::string, std::less<>> seen;
  for (const auto& qc : queues) {
    if (!seen.insert(qc.QueueName).second) continue;  // entries of one name have the same limits
    const config::FlowConfig& f = qc.Flow;
    if (!f.Limited()) {
      unlimited.push_back(qc.QueueName);
      continue;
    }
    db::UpsertQueueFlowParams p{
        .Queue = qc.QueueName, .GroupPath = f.GroupBy, .ConcurrencyPerGroup = f.ConcurrencyPerGroup};
    if (f.RateLimit) {
      p.RateTasks = f.RateLimit->Tasks;
      p.RatePerMs = std::chrono::duration_cast<std::chrono::milliseconds>(f.RateLimit->Per).count();
      p.RatePerGroup = f.RateLimit->PerGroup;
    }
    p.Fair = f.Fair;
    if (auto st = q.UpsertQueueFlow(scope, p); !st) {
      return Fail("failed to set the flow limits of queue " + qc.QueueName, st.error());
    }
  }
  if (!unlimited.empty()) {
    if (auto st = q.DeleteQueueFlows(scope, unlimited); !st) return Fail("failed to clear flow limits", st.error());
  }
  return {};
}

void Queue::addClaim(db::Batch& batch, const db::DequeTasksParams& params) {
  db::Queries q(batch.Add());
  if (!limited()) {
    (void)q.DequeTasks(ctx, params);
    return;
  }
  (void)q.LockQueueFlow(ctx, Name);
  (void)(config.Flow.Fair ? q.DequeFairTasks(ctx, params) : q.DequeFlowTasks(ctx, params));
}

Result<std::vector<db::DequeTasksRow>> Queue::readClaim(db::DBTX& answer, const db::DequeTasksParams& params) {
  db::Queries q(answer);
  if (!limited()) return q.DequeTasks(ctx, params);
  if (auto st = q.LockQueueFlow(ctx, Name); !st) return Fail(st.error());
  return config.Flow.Fair ? q.DequeFairTasks(ctx, params) : q.DequeFlowTasks(ctx, params);
}

Result<std::int64_t> Queue::nextWake(db::Conn& conn) {
  db::Queries q(conn);
  auto next = q.NextWake(ctx, Name);
  if (!next || !limited() || !config.Flow.RateLimit) return next;
  // A full rate window lets a start in again when its oldest start leaves it.
  auto flow = q.FlowWake(ctx, Name);
  if (!flow) return flow;
  if (*next < 0) return *flow;
  if (*flow < 0) return *next;
  return std::min(*next, *flow);
}

}  // namespace drovane::queue
