/*
 * Keeps the migration version in a PostgreSQL table and guards it with a session-level advisory
 * lock, all over one connection. New resolves the database and schema names first, because the
 * quoted table name and the lock key are built from them, and then creates the table under the
 * lock. Lock, Version, SetVersion and Run fetch the connection through Connection(), which
 * replaces a broken one and clears locked_. Version, SetVersion and Run do not check that the lock
 * is held, so the caller has to order Lock, the work and Unlock.
 */
#include "db/postgres_target.hpp"

#include <charconv>

namespace drovane::db {

// ---- PostgreSQL target -----------------------------------------------------

namespace {

constexpr std::string_view kLockSql = "SELECT pg_advisory_lock($1)";
constexpr std::string_view kUnlockSql = "SELECT pg_advisory_unlock($1)";

}  // namespace

// The key goes as its unsigned decimal text, which the server reads as the
// bigint the lock functions take.
Param PostgresTarget::lockParam() const {
  std::int64_t key = 0;
  std::from_chars(lockKey_.data(), lockKey_.data() + lockKey_.size(), key);
  return Param::Int64(key);
}

Result<std::unique_ptr<PostgresTarget>> PostgresTarget::New(std::shared_ptr<Pool> pool) {
  // The constructor is private, so std::make_unique could not call it; a plain new inside this
  // member can.
  std::unique_ptr<PostgresTarget> t(new PostgresTarget(std::move(pool)));
  auto conn = t->Connection();
  if (!conn) return Fail(conn.error());
  const Scope scope = Scope::Never();
  if (auto st = (*conn)->SimpleExec(scope, "SELECT 1"); !st) return Fail(st.error());

  if (auto st = (*conn)->QueryRow(scope, "SELECT CURRENT_DATABASE()").Scan(&t->database_); !st) {
    return Fail(st.error());
  }
  // CURRENT_SCHEMA() is NULL when no schema on the search path exists. The optional keeps that
  // case apart from a failed query.
  std::optional<std::string> schema;
  if (auto st = (*conn)->QueryRow(scope, "SELECT CURRENT_SCHEMA()").Scan(&schema); !st) return Fail(st.error());
  if (!schema) return Fail("no schema: the search path names no existing schema");
  t->schema_ = *schema;

  auto s = (*conn)->QuoteIdentifier(t->schema_);
  if (!s) return Fail(s.error());
  auto tb = (*conn)->QuoteIdentifier(kTable);
  if (!tb) return Fail(tb.error());
  t->qualified_ = *s + "." + *tb;
  // Must be set before ensureVersionTable, whose Lock call parses this key.
  t->lockKey_ = LockKey(t->schema_, kTable, t->database_);

  if (auto st = t->ensureVersionTable(); !st) return Fail(st.error());
  return t;
}

// Members are destroyed in reverse order of declaration, so conn_ goes while pool_ still holds its
// reference to the pool.
PostgresTarget::~PostgresTarget() = default;

// The pointer leads into conn_ itself, so a later call that replaces a broken connection
// invalidates it. Fetch it anew for each operation instead of storing it.
Result<Conn*> PostgresTarget::Connection() {
  if (conn_ && conn_->Broken()) {
    // A connection that broke holds no lock any more; start over on a new one.
    conn_.reset();
    locked_ = false;
  }
  if (!conn_) {
    auto c = pool_->Acquire(Scope::Never());
    if (!c) return Fail(c.error());
    conn_.emplace(std::move(*c));
  }
  return &*conn_;
}

Status PostgresTarget::ensureVersionTable() {
  if (auto st = Lock(std::nullopt); !st) return st;
  // The work sits in a lambda so that its early returns still reach the Unlock below.
  Status result = [&]() -> Status {
    auto conn = Connection();
    if (!conn) return Fail(conn.error());
    const std::string table(kTable);
    const Param params[] = {Param::Text(schema_), Param::Text(table)};
    std::int64_t count = 0;
    auto st = (*conn)
                  ->QueryRow(Scope::Never(),
                             "SELECT COUNT(1) FROM information_schema.tables WHERE table_schema = $1 AND "
                             "table_name = $2 LIMIT 1",
                             params)
                  .Scan(&count);
    if (!st) return Fail("failed to look for the migrations table", st.error());
    if (count == 1) return {};
    auto created = (*conn)->Exec(Scope::Never(), "CREATE TABLE IF NOT EXISTS " + qualified_ +
                                                     " (version bigint not null primary key, dirty boolean not null)");
    if (!created) return Fail("failed to create the migrations table", created.error());
    return {};
  }();
  // Neither error may hide the other: a good unlock passes on the result of the work, a failed
  // unlock after good work is itself the failure, and two failures are joined as "first; second".
  Status unlocked = Unlock();
  if (unlocked) return result;
  if (result) return unlocked;
  return Fail(Error(result.error().What() + "; " + unlocked.error().What()));
}

Status PostgresTarget::Lock(std::optional<std::chrono::nanoseconds> timeout) {
  // PostgreSQL counts repeated advisory locks of one session, so a second request would succeed
  // and then need a second unlock. The flag refuses it instead.
  if (locked_) return Fail("can't acquire lock: already locked");
  auto conn = Connection();
  if (!conn) return Fail(conn.error());
  const Param params[] = {lockParam()};
  if (!timeout) {
    auto r = (*conn)->Exec(Scope::Never(), kLockSql, params);
    if (!r) return Fail("can't acquire lock", r.error());
    locked_ = true;
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  auto r = (*conn)->ExecUntil(Scope::Never(), deadline, kLockSql, params);
  if (r) {
    locked_ = true;
    return {};
  }
  // Only a passed deadline together with a broken connection is reported as a timeout. Any other
  // failure, such as an error before the deadline, keeps its own cause.
  if (std::chrono::steady_clock::now() >= deadline && (*conn)->Broken()) {
    // The wait was cut off: the connection may be left broken, in which case
    // the next call takes a fresh one (a broken one holds no lock).
    (void)Connection();
    return Fail("timeout: can't acquire database lock");
  }
  return Fail("can't acquire lock", r.error());
}

Status PostgresTarget::Unlock() {
  if (!locked_) return {};
  locked_ = false;
  if (!conn_ || conn_->Broken()) return {};  // the session that held the lock is gone, and the lock with it
  const Param params[] = {lockParam()};
  auto r = conn_->Exec(Scope::Never(), kUnlockSql, params);
  if (!r) return Fail("failed to release the migration lock", r.error());
  return {};
}

Result<VersionState> PostgresTarget::Version() {
  auto conn = Connection();
  if (!conn) return Fail(conn.error());
  std::int64_t version = 0;
  bool dirty = false;
  auto st = (*conn)->QueryRow(Scope::Never(), "SELECT version, dirty FROM " + qualified_ + " LIMIT 1")
                .Scan(&version, &dirty);
  if (!st) {
    // 42P01 is PostgreSQL's code for an undefined table. A missing table and an empty one both
    // mean that no version is recorded yet.
    if (st.error().Kind() == db::kNoRows || st.error().FindCode() == "42P01") return Fail(NilVersionError());
    return Fail("failed to read the migration version", st.error());
  }
  return VersionState{static_cast<std::uint64_t>(version), dirty};
}

Status PostgresTarget::SetVersion(std::uint64_t version, bool dirty) {
  auto conn = Connection();
  if (!conn) return Fail(conn.error());
  const Scope scope = Scope::Never();
  // TRUNCATE and INSERT share one transaction, so a failure between them cannot leave the table
  // committed without a version row, and a success leaves exactly one.
  auto tx = (*conn)->Begin(scope);
  if (!tx) return Fail("transaction start failed", tx.error());
  if (auto r = tx->Exec(scope, "TRUNCATE " + qualified_); !r) {
    return Fail("failed to record the migration version", r.error());
  }
  // bigint is signed, so the value is stored with its bits unchanged and Version casts it back:
  // 18446744073709551615 is stored as -1 and read again as 18446744073709551615.
  const Param params[] = {Param::Int64(static_cast<std::int64_t>(version)), Param::Bool(dirty)};
  if (auto r = tx->Exec(scope, "INSERT INTO " + qualified_ + " (version, dirty) VALUES ($1, $2)", params); !r) {
    return Fail("failed to record the migration version", r.error());
  }
  if (auto st = tx->Commit(scope); !st) return Fail("transaction commit failed", st.error());
  return {};
}

std::expected<void, RunFailure> PostgresTarget::Run(std::string_view text) {
  auto conn = Connection();
  if (!conn) return std::unexpected(RunFailure{conn.error(), std::nullopt});
  // Filled by SimpleExec and handed on beside the error. It may stay empty, so readers of
  // RunFailure must test it.
  std::optional<ServerReport> report;
  if (auto st = (*conn)->SimpleExec(Scope::Never(), text, &report); !st) {
    return std::unexpected(RunFailure{st.error(), std::move(report)});
  }
  return {};
}

}  // namespace drovane::db
