// PostgreSQL client layer: connections, the connection pool, transactions and
// the statement executor (DBTX) that the named statements run over.
//
// Every call that can block takes a Scope and waits with poll() on the
// connection's socket together with the scope; a cancelled scope ends the call
// at once with the scope's error (ErrorKind::kCanceled). A statement cancelled
// while it runs leaves its connection broken, and the pool discards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/statement.hpp"

// libpq's result, as libpq-fe.h declares it.
struct pg_result;

namespace drovane::db {

// A single-row read found no row.
inline const ErrorKind kNoRows{"no rows"};
// The connection broke or timed out before the server answered.
inline const ErrorKind kConnectionLost{"connection lost"};

// An instant at the server's precision. Microseconds since 1970 in 64 bits
// reach from before 4713 BC, the server's earliest, to the year 294247.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;

// An instant read from a timestamptz column; valid is false for SQL null.
struct Timestamp {
  Instant time{};
  bool valid = false;
};

// One statement parameter.
class Param {
 public:
  static Param Int64(std::int64_t v);
  static Param Int32(std::int32_t v);
  static Param Text(std::string_view v);
  static Param TextArray(const std::vector<std::string>& v);
  static Param Int64Array(std::span<const std::int64_t> v);
  // Bytes holding a JSON document, bound to a jsonb parameter; nullopt is SQL
  // null. The parameter refers to the text of v, which must outlive it (a
  // payload is not copied); a temporary is kept in the parameter.
  static Param Json(const std::optional<std::string>& v);
  static Param Json(std::optional<std::string>&& v);
  // The referenced value, or SQL null for nullptr.
  static Param Int64Ref(const std::int64_t* v);
  static Param Bool(bool v);
  static Param Null();

  unsigned Oid() const { return oid_; }
  // The value's text; nullptr for SQL null.
  const std::string* Value() const { return ref_ != nullptr ? ref_ : (value_ ? &*value_ : nullptr); }

 private:
  Param(unsigned oid, std::optional<std::string> value) : oid_(oid), value_(std::move(value)) {}
  unsigned oid_;
  std::optional<std::string> value_;
  const std::string* ref_ = nullptr;  // the caller's text, in place of value_
};

// The server's command tag, such as "UPDATE 1".
struct CommandTag {
  std::string text;
  std::int64_t RowsAffected() const;
};

// One row of a result. Scan fills typed destinations in column order.
class Row {
 public:
  Row(std::shared_ptr<const void> result, int index);
  int Columns() const;
  bool IsNull(int col) const;

  // Supported destinations: std::int64_t, std::int32_t, bool, std::string,
  // std::optional<std::string> (null as nullopt), Timestamp.
  template <class... T>
  Status Scan(T*... dest) const {
    if (static_cast<int>(sizeof...(T)) != Columns()) return ColumnCountError(static_cast<int>(sizeof...(T)));
    int col = 0;
    Status st;
    ((st = st ? ScanColumn(col++, dest) : st), ...);
    return st;
  }

  Status ScanColumn(int col, std::int64_t* dest) const;
  Status ScanColumn(int col, std::int32_t* dest) const;
  Status ScanColumn(int col, bool* dest) const;
  Status ScanColumn(int col, std::string* dest) const;
  Status ScanColumn(int col, std::optional<std::string>* dest) const;
  Status ScanColumn(int col, Timestamp* dest) const;

 private:
  Status ColumnCountError(int wanted) const;
  std::shared_ptr<const void> result_;  // the PGresult
  int index_;
};

// A row cursor. Next() advances (false at the end or on error); Err() is the
// error that ended the iteration. Closes on destruction.
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::shared_ptr<const void> result);
  bool Next();
  const Row& Current() const { return *current_; }
  template <class... T>
  Status Scan(T*... dest) const {
    return current_->Scan(dest...);
  }
  const std::optional<Error>& Err() const { return err_; }
  void Close();

 private:
  std::shared_ptr<const void> result_;
  int next_ = 0;
  std::optional<Row> current_;
  std::optional<Error> err_;
};

// The result of QueryRow: Scan reports db::kNoRows when there was no
// row, otherwise the statement's error, if any.
class RowReader {
 public:
  explicit RowReader(Result<Rows> rows) : rows_(std::move(rows)) {}
  template <class... T>
  Status Scan(T*... dest) {
    if (!rows_) return std::unexpected(rows_.error());
    if (!rows_->Next()) {
      if (rows_->Err()) return std::unexpected(*rows_->Err());
      return std::unexpected(Error("no rows in result set", db::kNoRows));
    }
    return rows_->Scan(dest...);
  }

 private:
  Result<Rows> rows_;
};

// The statement executor: a pooled connection or an open transaction.
class DBTX {
 public:
  virtual ~DBTX() = default;
  Result<CommandTag> Exec(const Scope& scope, std::string_view sql, std::span<const Param> params = {});
  Result<Rows> Query(const Scope& scope, std::string_view sql, std::span<const Param> params = {});
  RowReader QueryRow(const Scope& scope, std::string_view sql, std::span<const Param> params = {}) {
    return RowReader(Query(scope, sql, params));
  }

  // A named statement of db/queries.sql, prepared once per connection by its
  // id.
  Result<CommandTag> Exec(const Scope& scope, const Statement& stmt, std::span<const Param> params);
  Result<Rows> Query(const Scope& scope, const Statement& stmt, std::span<const Param> params);
  RowReader QueryRow(const Scope& scope, const Statement& stmt, std::span<const Param> params) {
    return RowReader(Query(scope, stmt, params));
  }

 protected:
  // One statement to run: a named one (statement set) or ad-hoc text, and
  // optionally a time past which it is abandoned like a cancelled one.
  struct Sql {
    std::string_view text;
    const Statement* statement = nullptr;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // Runs the statement; the server's last result, opaque outside db/.
  virtual Result<std::shared_ptr<const void>> Run(const Scope& scope, const Sql& sql,
                                                  std::span<const Param> params) = 0;
};

// A notification received on a listening connection.
struct Notification {
  std::string channel;
  std::string payload;
};

// The fields of the server's report on a statement that it rejected.
struct ServerReport {
  std::string severity;  // "ERROR"
  std::string code;      // SQLSTATE
  std::string message;
  std::string detail;  // empty when none
  int position = 0;    // 1-based character position in the statement text, 0 when none
};

// True when an error says nothing against the statement itself: the
// connection broke or timed out, the server went away or refused work for a
// while (shutting down, out of resources, read-only, a lock or statement
// timeout, a serialization failure or deadlock). The same work may succeed
// when it is sent again on a fresh connection. Errors that the server raised
// against the statement (a refused value, a broken rule) are not retryable.
bool Retryable(const Error& error);

// How a transaction begins.
struct TxOptions {
  // How long a statement of the transaction may wait for a lock before it
  // fails (SQLSTATE 55P03); zero: the server's setting.
  std::chrono::milliseconds lockTimeout{0};
  // COMMIT returns without waiting for the server to flush the transaction to
  // disk (synchronous_commit off). Only for a transaction whose loss in a
  // server crash does no harm: the server keeps the order of commits, so any
  // later durable commit flushes it too.
  bool asyncCommit = false;
  // The transaction's prepared statements keep one plan per connection, made
  // the first time, on indexes only and never compiled (plan_cache_mode
  // force_generic_plan, enable_seqscan off, jit off): a statement that is
  // costly to plan and always walks an index then costs no planning per
  // call, and a plan made while its tables were still empty cannot read a
  // grown table from end to end.
  bool planOnce = false;
};

// How long a pooled connection may stay idle before the pool closes it,
// unless the connection string sets pool_max_conn_idle_time: longer than the
// heartbeat's period, so an idle service keeps one warm connection.
inline constexpr std::chrono::seconds kDefaultMaxConnIdleTime{60};

class Connection;  // one libpq connection; defined in the implementation
class Pool;
class Tx;
class BatchAnswer;

// Transactions that go to the server together, in one round trip: each as
// BEGIN, its settings, its statements and COMMIT, followed by a sync point,
// so that a failure ends its own transaction only. A statement joins the
// open transaction by running against Add() (through Queries, say): nothing
// is sent then, and the call's answer is an error to be ignored. Once the
// batch is sent (Conn::Send), the same calls in the same order against the
// transaction's BatchAnswer return what the server answered.
//
// The parameters of a statement may refer to the caller's values (a JSON
// payload is not copied): they must outlive Send.
class Batch final : public DBTX {
 public:
  // Opens the next transaction; the statements added after it join it.
  void Begin(const TxOptions& options = {});
  // The executor that adds statements to the open transaction.
  DBTX& Add() { return *this; }
  std::size_t Transactions() const { return txs_.size(); }
  bool Empty() const { return txs_.empty(); }

 private:
  friend class Conn;
  struct Call {
    const Statement* statement = nullptr;
    std::string text;
    std::vector<Param> params;
  };
  struct Transaction {
    TxOptions options;
    std::vector<Call> calls;
  };
  Result<std::shared_ptr<const void>> Run(const Scope& scope, const Sql& sql, std::span<const Param> params) override;
  std::vector<Transaction> txs_;
};

// Marks the answer of a statement that was only added to a Batch.
inline const ErrorKind kBatched{"batched, not yet sent"};

// What one transaction of a sent Batch came to: committed, with an answer
// for each statement, or not, with the reason (a refused statement, a lock
// timeout, a failed COMMIT). Run the transaction's calls against it again,
// in the same order, to read their answers (past the last answer that
// arrived, the reason).
class BatchAnswer final : public DBTX {
 public:
  // Empty when the transaction committed.
  const std::optional<Error>& Err() const { return err_; }
  bool Committed() const { return !err_; }

 private:
  friend class Conn;
  Result<std::shared_ptr<const void>> Run(const Scope& scope, const Sql& sql, std::span<const Param> params) override;
  std::optional<Error> err_;
  std::vector<const Statement*> statements_;
  std::vector<Result<std::shared_ptr<const void>>> results_;
  std::size_t next_ = 0;
};

// A connection acquired from a Pool; released to the pool on destruction (or
// Release()). Statements with parameters are prepared once per connection and
// text (a named statement: once per id), then executed by name.
class Conn final : public DBTX {
 public:
  Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn() override;

  // Exec that also ends at the deadline, as a cancellation would: the
  // statement is abandoned with the connection, and the error is "timeout
  // expired".
  Result<CommandTag> ExecUntil(const Scope& scope, std::chrono::steady_clock::time_point deadline, std::string_view sql,
                               std::span<const Param> params = {});

  // Sends sql as one simple-protocol query (it may hold several statements).
  Status SimpleExec(const Scope& scope, std::string_view sql);
  // The same; when the server rejects the text, *report receives its fields.
  Status SimpleExec(const Scope& scope, std::string_view sql, std::optional<ServerReport>* report);
  // Begins a transaction on this connection, in the same round trip as the
  // options' settings.
  Result<Tx> Begin(const Scope& scope, const TxOptions& options = {});
  // Sends the batch's transactions in one exchange (through a transaction
  // pooler, one exchange each: the pooler may hand each to another server
  // connection) and returns what each came to, in order. Fails only when
  // the exchange broke off: nothing is known then of what the server did,
  // and the connection is not used again. A transaction that failed leaves
  // the ones after it untouched: they are sent again once the failed one is
  // rolled back. When an exchange breaks off, *arrived (when given) holds an
  // answer for each transaction sent: those of earlier exchanges as they
  // came, and those of the broken one failed with the break, reading the
  // statements whose answers came before it.
  Result<std::vector<BatchAnswer>> Send(const Scope& scope, Batch& batch, std::vector<BatchAnswer>* arrived = nullptr);
  // The same in two parts: returns once the answers of the batch's first
  // `first` transactions are in, and SendRest gives what the others came to
  // (they are in flight meanwhile; through a transaction pooler, not yet
  // sent). Between the two, the connection runs nothing else, and the batch
  // and its values must live on.
  Result<std::vector<BatchAnswer>> Send(const Scope& scope, Batch& batch, std::vector<BatchAnswer>* arrived,
                                        std::size_t first);
  // The answers of the transactions that Send(..., first) left, with the
  // same rules (*arrived holds only theirs); none left: an empty list.
  Result<std::vector<BatchAnswer>> SendRest(const Scope& scope, std::vector<BatchAnswer>* arrived = nullptr);
  // Waits for the next notification. Cancelling the scope ends the wait with
  // the scope's error and leaves the connection usable.
  Result<Notification> WaitForNotification(const Scope& scope);
  // The text quoted as an SQL identifier (libpq's escaping).
  Result<std::string> QuoteIdentifier(std::string_view text);
  // The text quoted as an SQL string literal (libpq's escaping, which knows
  // the connection's encoding and string syntax).
  Result<std::string> QuoteLiteral(std::string_view text);
  // The SCRAM-SHA-256 verifier of a password for a role (client-side; the
  // password is not sent).
  Result<std::string> EncryptPassword(const std::string& password, const std::string& role);

  bool Broken() const;
  // Returns the connection to the pool (a broken one is discarded).
  void Release();

  // What this connection has sent since it was opened.
  struct Stats {
    std::int64_t statements = 0;  // statements executed (simple or prepared)
    std::int64_t prepares = 0;    // statements prepared
  };
  Stats GetStats() const;

 private:
  friend class Pool;
  friend class SingleConn;
  friend class Tx;
  // Without a pool, a released connection is closed.
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  Result<std::shared_ptr<const void>> Run(const Scope& scope, const Sql& sql, std::span<const Param> params) override;
  // Whether a transaction must set its lock timeout itself.
  bool needsLockSetting(const TxOptions& options) const;
  // The transaction's own settings as one statement sent after its BEGIN;
  // empty: none.
  std::string localSettings(const TxOptions& options) const;
  // Sends transactions [first, end) of the batch in one exchange and reads
  // the answers of the first `read` of them (the others stay in flight).
  Status sendSome(const Scope& scope, Batch& batch, std::size_t first, std::size_t end,
                  std::vector<BatchAnswer>* answers, std::vector<BatchAnswer>* arrived, std::size_t read = SIZE_MAX);
  // Reads the answers of transactions [first, end), in flight on the connection.
  Status readSome(const Scope& scope, Batch& batch, std::size_t first, std::size_t end,
                  std::vector<BatchAnswer>* answers, std::vector<BatchAnswer>* arrived);
  // The answers of transactions [first, end) from the replies of their
  // statements (got), or, when the exchange broke off, from those that came
  // before the break (early).
  using Replies = std::vector<Result<std::shared_ptr<const pg_result>>>;
  Status answersOf(Batch& batch, std::size_t first, std::size_t end, Result<Replies>& got, Replies& early,
                   std::vector<BatchAnswer>* answers, std::vector<BatchAnswer>* arrived);
  // Sends transactions [first, n) in exchanges (one through a transaction
  // pooler), after the answers of those before them, and sends again those
  // that a failed transaction before them refused. read: the exchange that
  // starts at first has been sent and read already.
  Result<std::vector<BatchAnswer>> exchanges(const Scope& scope, Batch& batch, std::size_t first, std::size_t n,
                                             std::vector<BatchAnswer> answers, std::vector<BatchAnswer>* arrived,
                                             bool read = false);
  // What Send(..., first) left for SendRest: transactions [from, end of
  // batch), in flight in the exchange of the whole batch while the
  // connection has a pipeline's answers to read, otherwise (through a
  // transaction pooler) unsent.
  struct Rest {
    Batch* batch = nullptr;
    std::size_t from = 0;
  };
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  std::optional<Rest> rest_;
};

// An open transaction on a Conn; the Conn must outlive it. Destroying an open
// transaction rolls it back.
class Tx final : public DBTX {
 public:
  Tx(Tx&&) noexcept;
  Tx& operator=(Tx&&) noexcept;
  ~Tx() override;

  Status Commit(const Scope& scope);
  Status Rollback(const Scope& scope);

 private:
  friend class Conn;
  explicit Tx(Conn* conn) : conn_(conn) {}
  Result<std::shared_ptr<const void>> Run(const Scope& scope, const Sql& sql, std::span<const Param> params) override;
  void Abandon();
  Conn* conn_;
  bool open_ = true;
};

// How a pool talks to the server.
struct PoolOptions {
  // A transaction pooler (PgBouncer in transaction mode, say) stands between
  // the pool and the server and may run each transaction on another server
  // connection. Nothing sent then depends on the session: a statement with
  // parameters is parsed unnamed in the same exchange (or pipeline) that
  // runs it, never prepared under a name, and no session setting is sent.
  bool transactionPooling = false;
  // The lock_timeout of every statement, set once per connection as a
  // start-up parameter (so a transaction that asks for the same costs no
  // statement); 0: none. Not through a transaction pooler, where a
  // transaction sets its own.
  std::chrono::milliseconds lockTimeout{0};
};

// A pool of connections, safe for use from many threads. Creating it makes no
// connection. Acquire reuses an idle connection or opens a new one up to the
// maximum (max(4, CPUs), or pool_max_conns from the connection string);
// otherwise it waits for a release or the scope. A connection that stays idle
// in the pool for pool_max_conn_idle_time (from the connection string, a
// duration such as 90s, 5m or 1h30m; default kDefaultMaxConnIdleTime) is
// closed, so an idle service keeps at most the one connection that its
// periodic work uses.
//
// A write that the server refuses as read-only (SQLSTATE 25006: a standby,
// say, reached during a failover) fails like a lost connection: that
// connection is closed once released, so the next one may reach another
// server, and the first refusal is logged (WARN "Database server is
// read-only, replacing the connection"); the next write that succeeds logs
// INFO "Database server accepts writes again". SingleConn, after such a
// refusal, hands out a connection only once its server accepts writes
// (asked with SHOW transaction_read_only), pausing 100 ms, growing to 2 s,
// between tries, until its scope is cancelled. Connecting is bounded by the
// scope and by libpq's connect_timeout from the string or PGCONNECT_TIMEOUT,
// else 10 s. TCP connections get keepalives (idle 10 s, interval 5 s, 3
// probes) and a 30 s tcp_user_timeout unless the string sets its own, so a
// peer that vanished without a word is noticed within about 30 s. An idle
// connection that the server closed is noticed without a round trip when it
// is handed out; one that sat idle for 5 s or more is first checked with an
// empty statement (answer within 5 s). Either is replaced when dead. A
// connection released broken, or inside a transaction, is closed rather than
// kept.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Fails with libpq's text when the connection string cannot be used.
  static Result<std::shared_ptr<Pool>> New(const Scope& scope, std::string_view conn_string, PoolOptions options = {});
  ~Pool();

  Result<Conn> Acquire(const Scope& scope);
  // Whether each connection of the pool is a session of its own on the
  // server, as a direct connection is; false when a transaction pooler in
  // between hands one client's statements to several server connections, or
  // several clients' to one. Asks over two connections (one of the pool,
  // one opened apart and closed again): a session setting made on the first
  // must stay there, on one backend, and be seen by no other. Fails when
  // the server cannot be reached.
  Result<bool> SessionsKept(const Scope& scope);
  // Closes idle connections; later acquires fail.
  void Close();

  struct Stats {
    int open = 0;  // connections open, idle or in use
    int idle = 0;
    int max = 0;
    std::int64_t statements = 0;  // statements executed on any connection, ever
    std::int64_t prepares = 0;    // statements prepared on any connection, ever
    std::int64_t roundTrips = 0;  // requests sent and answered on any connection, ever (a pipeline is one)
    std::int64_t opened = 0;      // connections opened, ever
    std::int64_t closedIdle = 0;  // connections closed for having been idle too long, ever
  };
  Stats GetStats() const;

 private:
  friend class Conn;
  struct State;
  Pool(const Scope& scope, int max_conns, std::chrono::milliseconds max_idle, PoolOptions options);
  void Put(std::unique_ptr<Connection> conn);
  // The idle closer: closes connections idle for max_idle until the pool closes.
  void CloseIdleLoop();
  std::unique_ptr<State> state_;
};

// One connection of its own, for a part that never needs more than one at a
// time (the notification listener): opened when first asked for, kept
// between uses (with whatever it received meanwhile, such as notifications),
// and opened afresh once it broke. Connecting works as for a Pool.
class SingleConn {
 public:
  // Fails like Pool::New when the connection string cannot be used; makes no
  // connection yet. scope ends any connecting when cancelled.
  static Result<std::unique_ptr<SingleConn>> New(const Scope& scope, std::string_view conn_string);
  ~SingleConn();
  SingleConn(const SingleConn&) = delete;
  SingleConn& operator=(const SingleConn&) = delete;

  // The connection; a new one when there is none or the last one broke.
  Result<Conn*> Get(const Scope& scope);
  // Closes the connection; a later Get opens a new one.
  void Close();

 private:
  struct State;
  explicit SingleConn(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace drovane::db
