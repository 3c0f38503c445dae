// The transaction runner: every database step of a worker runs in one
// transaction on a pooled connection. Acquiring the connection is retried
// with a growing pause, and so is a BEGIN that met a dead connection (nothing
// of the transaction has run yet). Outcomes written on their own go through
// outcomeTx, which also sends again a transaction that the connection or the
// server's state broke off; the claim guard of its statements makes that
// harmless. sendBatch sends a claim and the outcomes of the runs before it
// in one exchange.
#include "core/log.hpp"
#include "core/retry.hpp"
#include "queue/queue.hpp"

namespace drovane::queue {

namespace {
constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(5);

}  // namespace

Pauses Queue::dbPauses() const {
  // Only the scope that ends the retries cuts a pause short.
  return Pauses(RetryPolicy{.first = backoffDuration, .cap = kMaxDelay, .stopOnScope = true, .what = kDatabasePauses},
                clock_);
}

Status Queue::queriesTx(const Step& step) { return runTx(step); }

Status Queue::runTx(const Step& step, bool async, const Scope* giveUp) {
  // Without a scope of its own the retries end with dbCtx alone.
  const Scope& until = giveUp != nullptr ? *giveUp : dbCtx;
  Pauses pauses = dbPauses();
  bool beganAgain = false;
  while (!dbCtx.Cancelled()) {
    auto conn = pool->Acquire(dbCtx);
    if (!conn) {
      log::Warn("Failed to acquire connection", {log::Err(conn.error())});
      if (until.Cancelled()) return Fail("failed to acquire connection", until.Err());
      (void)pauses.Wait(until);
      if (until.Cancelled()) return Fail("failed to acquire connection", until.Err());
      continue;
    }
    // From here the connection goes back to the pool on every way out.

    auto tx = conn->Begin(dbCtx, db::TxOptions{.lockTimeout = lockTimeout_, .asyncCommit = async});
    if (!tx) {
      const Error& beginErr = tx.error();
      if (!db::Retryable(beginErr) || dbCtx.Cancelled()) return Fail("failed to begin transaction", beginErr);
      // Nothing has run: take a new connection, at once the first time.
      log::Warn("Failed to begin transaction, retrying", {log::Err(beginErr)});
      if (until.Cancelled()) return Fail("failed to begin transaction", beginErr);
      if (beganAgain) (void)pauses.Wait(until);
      beganAgain = true;
      continue;
    }
    db::Queries queries(*tx);
    Status outcome = step(queries);

    if (outcome) {
      if (auto st = tx->Commit(dbCtx); !st) outcome = Fail("failed to commit transaction", st.error());
    }
    if (outcome) return {};

    if (auto rb = tx->Rollback(dbCtx); !rb) {
      log::Severe("Failed to rollback transaction", {{"rberror", rb.error()}, {"txerror", outcome.error()}});
    }
    return outcome;
  }
  return Fail("failed to acquire connection", dbCtx.Err());
}

Result<std::vector<db::BatchAnswer>> Queue::sendBatch(Exchange& ex, std::vector<db::BatchAnswer>* arrived) {
  Pauses pauses = dbPauses();
  // A claim alone is abandoned at the stop, its connection's start-up too;
  // an outcome is not (the worker's dbCtx bounds it after the stop).
  const Scope& scope = ex.sent.empty() ? ctx : dbCtx;
  for (;;) {
    auto conn = pool->Acquire(scope);
    if (conn) {
      ex.conn = std::move(*conn);
      return ex.conn.Send(scope, ex.batch, arrived, 1);
    }
    // A start-up cut off by the stop is no failure of the database's.
    if (!conn.error().Is(ErrorKind::kCanceled)) log::Warn("Failed to acquire connection", {log::Err(conn.error())});
    // After the stop nothing is waited out.
    if (ctx.Cancelled() || dbCtx.Cancelled()) return Fail("failed to acquire connection", conn.error());
    (void)pauses.Wait(ctx);
    if (ctx.Cancelled()) return Fail("failed to acquire connection", conn.error());
  }
}

Queue::OutcomeTx Queue::outcomeTx(const Step& step) {
  // A transaction that the connection or the server broke off is sent again
  // on a fresh connection, whether or not its COMMIT landed: every statement
  // is guarded by the run's claim, so a rerun after a landed COMMIT writes
  // nothing, and the caller asks what the first run left (OutcomeWritten).
  Pauses pauses = dbPauses();
  OutcomeTx run;
  // After the stop nothing is waited out: what cannot be written at once
  // keeps its claim, and the lease gives the task back.
  bool told = false;
  for (;;) {
    run.status = runTx(step, false, &ctx);
    const Status& st = run.status;
    if (st || !db::Retryable(st.error()) || dbCtx.Cancelled() || ctx.Cancelled()) return run;
    // The reason is told once per outcome; the reruns after it only at debug level.
    log::Log(told ? log::kDebug : log::kWarn, "Failed to write outcome, retrying", {log::Err(st.error())});
    told = true;
    run.reran = true;
    if (pauses.Wait(ctx)) return run;
  }
}

bool Queue::writtenBefore(const Claimed& claim, std::optional<std::string_view> why) {
  Pauses pauses = dbPauses();
  while (!dbCtx.Cancelled()) {
    auto conn = pool->Acquire(dbCtx);
    if (conn) {
      auto written = db::Queries(*conn).OutcomeWritten(dbCtx, claim.task.Id, claim.task.Attempt, why);
      if (written) return *written;
      if (!db::Retryable(written.error())) {
        log::Severe("Cannot tell whether the outcome was written", {log::Err(written.error())});
        return false;
      }
    }
    if (pauses.Wait(ctx)) break;
  }
  return false;
}

}  // namespace drovane::queue
