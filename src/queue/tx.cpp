// The transaction runner: every database step of a worker runs in one
// transaction on a pooled connection. Acquiring the connection is retried
// with a growing pause, and so is a BEGIN that met a dead connection (nothing
// of the transaction has run yet). Outcomes go through outcomeTx, which also
// retries a transaction that the connection or the server's state broke off,
// after finding out whether a COMMIT whose answer was lost did land.
#include <algorithm>

#include "core/log.hpp"
#include "queue/queue.hpp"

namespace drovane::queue {

namespace {
constexpr std::chrono::nanoseconds kMaxDelay = std::chrono::seconds(5);
// Statements of the worker's transactions wait at most this long for a lock
// (for example one that maintenance holds on a table); the outcome is then
// tried again later instead of waiting without end.
constexpr std::chrono::milliseconds kLockTimeout = std::chrono::seconds(5);

std::chrono::nanoseconds Grow(std::chrono::nanoseconds delay) { return std::min(delay * 2, kMaxDelay); }
}  // namespace

Status Queue::queriesTx(const Step& step) { return runTx(step, nullptr); }

Status Queue::runTx(const Step& step, TxAttempt* attempt, bool async) {
  std::chrono::nanoseconds delay = backoffDuration;
  bool beganAgain = false;
  while (!dbCtx.Cancelled()) {
    auto conn = pool->Acquire(dbCtx);
    if (!conn) {
      log::Warn("Failed to acquire connection", {log::Err(conn.error())});
      sleep(delay);  // a plain timed wait: no scope cuts it short
      delay = Grow(delay);
      continue;
    }
    // From here the connection goes back to the pool on every way out.

    // BEGIN travels with the step's first statement: one round trip less.
    auto tx = conn->Begin(dbCtx, db::TxOptions{.lockTimeout = kLockTimeout,
                                               .recordXid = attempt != nullptr,
                                               .withFirstStatement = true,
                                               .asyncCommit = async});
    std::optional<Error> beginErr;
    Status outcome;
    if (!tx) {
      beginErr = tx.error();
    } else {
      db::Queries queries(*tx);
      outcome = step(queries);
      beginErr = tx->BeginError();
    }
    if (beginErr) {
      if (!db::Retryable(*beginErr) || dbCtx.Cancelled()) return Fail("failed to begin transaction", *beginErr);
      // Nothing has run: take a new connection, at once the first time.
      log::Warn("Failed to begin transaction, retrying", {log::Err(*beginErr)});
      if (beganAgain) {
        sleep(delay);
        delay = Grow(delay);
      }
      beganAgain = true;
      continue;
    }
    if (attempt != nullptr) attempt->xid = tx->Xid();

    if (outcome) {
      if (auto st = tx->Commit(dbCtx); !st) {
        // A COMMIT cut off by the connection may have landed all the same.
        if (attempt != nullptr) attempt->commitUnknown = db::Retryable(st.error());
        outcome = Fail("failed to commit transaction", st.error());
      }
    }
    if (outcome) return {};

    if (auto rb = tx->Rollback(dbCtx); !rb) {
      log::Severe("Failed to rollback transaction", {{"rberror", rb.error()}, {"txerror", outcome.error()}});
    }
    return outcome;
  }
  return Fail("failed to acquire connection", dbCtx.Err());
}

Status Queue::outcomeTx(const Step& step) {
  std::chrono::nanoseconds delay = backoffDuration;
  for (;;) {
    TxAttempt attempt;
    Status st = runTx(step, &attempt);
    if (st) return st;
    if (attempt.commitUnknown) {
      auto landed = commitLanded(attempt.xid);
      if (!landed) return st;  // the worker's scope ended first
      if (*landed) {
        log::Info("Outcome was written before the connection was lost", {log::Err(st.error())});
        return {};
      }
    }
    if (!db::Retryable(st.error()) || dbCtx.Cancelled()) return st;
    log::Warn("Failed to write outcome, retrying", {log::Err(st.error())});
    sleep(delay);
    delay = Grow(delay);
  }
}

Result<bool> Queue::commitLanded(const std::string& xid) {
  std::chrono::nanoseconds delay = backoffDuration;
  while (!dbCtx.Cancelled()) {
    auto conn = pool->Acquire(dbCtx);
    if (conn) {
      db::Queries q(*conn);
      auto status = q.TransactionStatus(dbCtx, xid);
      if (status) {
        if (*status == "committed") return true;
        if (*status == "aborted") return false;
        if (!*status) {
          log::Severe("Cannot tell whether the outcome was written", {{"error", "unknown transaction " + xid}});
          return false;
        }
        // "in progress": the old session is still ending; ask again.
      } else if (status.error().FindCode() == "22023") {
        return false;  // the server lost the transaction's id in a crash: it never committed
      } else if (!db::Retryable(status.error())) {
        log::Severe("Cannot tell whether the outcome was written", {log::Err(status.error())});
        return false;
      }
    }
    sleep(delay);
    delay = Grow(delay);
  }
  return Fail(dbCtx.Err());
}

}  // namespace drovane::queue
