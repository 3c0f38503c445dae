// The transactions of the operator commands, on a connection of the pool
// (private to admin/).
#pragma once

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"

namespace drovane::admin {

// Begins a read-only transaction whose reads all see one snapshot.
inline Result<db::Tx> BeginSnapshot(db::Conn& conn, const Scope& scope) {
  auto tx = conn.Begin(scope);
  if (!tx) return Fail("failed to begin transaction", tx.error());
  if (auto st = tx->Exec(scope, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"); !st) {
    return Fail("failed to begin transaction", st.error());
  }
  return tx;
}

// Runs fn in a transaction on a connection of the pool and commits; with
// snapshot, in a read-only one whose reads see one snapshot (BeginSnapshot).
template <class Fn>
Status InTx(db::Pool& pool, const Scope& scope, Fn fn, bool snapshot = false) {
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  auto tx = snapshot ? BeginSnapshot(*conn, scope) : conn->Begin(scope);
  if (!tx) return snapshot ? Fail(tx.error()) : Fail("failed to begin transaction", tx.error());
  if (auto st = fn(*tx); !st) return st;
  if (auto st = tx->Commit(scope); !st) return Fail("failed to commit transaction", st.error());
  return {};
}

}  // namespace drovane::admin
