// One libpq connection driven through libpq's asynchronous interface.
//
// Every wait is a poll() on the connection's socket together with the
// caller's scope, so a cancelled scope ends any call at once. Private to db/.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <libpq-fe.h>

#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/scope.hpp"
#include "db/conn_string.hpp"
#include "db/db.hpp"

namespace drovane::db {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

// Sends cancel requests for statements abandoned by a cancelled scope. A
// cancel request opens a connection of its own and blocks, with no limit,
// until the server closes it: each is sent by a child process, which the
// thread owned here waits for, and kills after kCancelLimit or at once when
// the canceller is destroyed, so that a server that says nothing holds
// neither the caller nor the destruction.
class Canceller {
 public:
  // How long one cancel request may take.
  static constexpr std::chrono::seconds kCancelLimit{5};

  Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  ~Canceller();

  // Takes ownership of the cancel handle.
  void Post(PGcancel* cancel);

 private:
  void Loop();
  // Sends one request from a child process; returns when the child has
  // ended (by itself, at the limit, or at the stop) and has been reaped.
  void Send(PGcancel* cancel);
  UniqueFd wake_;  // an eventfd, readable once the canceller is destroyed
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<PGcancel*> queue_;
  bool stop_ = false;
  std::thread thread_;
};

// What every connection of one pool shares.
struct PoolShared {
  std::atomic<std::int64_t> statements{0};  // statements sent (simple or prepared executions)
  std::atomic<std::int64_t> prepares{0};    // statements prepared
  std::atomic<std::int64_t> roundTrips{0};  // requests sent and waited for (a pipeline is one)
  std::atomic<std::int64_t> opened{0};      // connections opened
  // A write was refused as read-only, and no connection has found the
  // server writable since.
  std::atomic<bool> readOnly{false};
  Canceller canceller;
};

// The raw outcome of one statement: the last result the server gave.
using ResultPtr = std::shared_ptr<const PGresult>;

class Connection {
 public:
  // Connects; ends early with the scope's error when either scope is
  // cancelled, or with "timeout expired" after the connect timeout.
  // unnamed: nothing sent may depend on the session (a transaction pooler
  // may run each transaction on another server connection), so statements
  // are never prepared under a name and no session setting is sent.
  static Result<std::unique_ptr<Connection>> Open(const Scope& scope, const Scope& pool_scope, const ConnectSpec& spec,
                                                  PoolShared* shared, bool unnamed = false);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement. With parameters it is prepared once per text and
  // parameter types and then executed by name (on an unnamed connection:
  // parsed and executed unnamed in one exchange); without, it goes as a
  // simple query. A deadline, when given, is treated like a cancellation.
  Result<ResultPtr> Run(const Scope& scope, std::string_view sql, std::span<const Param> params,
                        Deadline deadline = std::nullopt);
  // Runs a named statement, prepared once per connection by its id.
  Result<ResultPtr> Run(const Scope& scope, const Statement& stmt, std::span<const Param> params,
                        Deadline deadline = std::nullopt);
  // Sends sql as one simple query (several statements allowed).
  // A rejected statement leaves the server's result in *rejected when given.
  Result<ResultPtr> Simple(const Scope& scope, std::string_view sql, Deadline deadline = std::nullopt,
                           ResultPtr* rejected = nullptr);

  // One statement of a pipeline: a named statement (prepared once per
  // connection, as Run does; sent unnamed with its execution on an unnamed
  // connection) or text, which goes on its own (unnamed) and so must hold
  // exactly one statement.
  struct PipelineItem {
    std::string_view text;
    const Statement* statement = nullptr;
    std::span<const Param> params;
    bool counted = true;  // false: counted with the item before it (a setting sent with BEGIN)
    // A sync point follows this item (the last item always has one): a
    // failure before it makes the server skip the items up to it, and only
    // those.
    bool sync = false;
  };
  // Sends the items together and reads every answer: one round trip. Each
  // item's answer is its last result or its error (an item that the server
  // skipped after an earlier failure says so). Fails only when the exchange
  // itself broke off; nothing is known then of what the server did, beyond
  // the answers that arrived before the break (left in *arrived when given).
  //
  // With syncs given, the reading stops after that many sync points: the
  // answers after them stay in flight, ReadPipeline reads them, and the
  // connection runs nothing else until it has.
  Result<std::vector<Result<ResultPtr>>> RunPipeline(const Scope& scope, std::span<const PipelineItem> items,
                                                     Deadline deadline = std::nullopt,
                                                     std::vector<Result<ResultPtr>>* arrived = nullptr,
                                                     std::size_t syncs = SIZE_MAX);
  // Reads the answers that RunPipeline left in flight, up to the next syncs
  // sync points (the same rules; none left: an empty list).
  Result<std::vector<Result<ResultPtr>>> ReadPipeline(const Scope& scope, Deadline deadline = std::nullopt,
                                                      std::vector<Result<ResultPtr>>* arrived = nullptr,
                                                      std::size_t syncs = SIZE_MAX);
  // Whether a pipeline's answers are still to be read.
  bool PipelineInFlight() const { return rest_.has_value(); }
  // Whether a transaction block is open and failed (only ROLLBACK ends it).
  bool InFailedTransaction() const { return PQtransactionStatus(conn_) == PQTRANS_INERROR; }
  // The lock_timeout that the connection's start-up parameters set, 0 for none.
  std::chrono::milliseconds SessionLockTimeout() const { return session_lock_timeout_; }
  void SetSessionLockTimeout(std::chrono::milliseconds t) { session_lock_timeout_ = t; }

  Result<Notification> WaitForNotification(const Scope& scope);
  Result<std::string> QuoteIdentifier(std::string_view text);
  Result<std::string> QuoteLiteral(std::string_view text);
  // The SCRAM-SHA-256 verifier of a password for a role, computed here so
  // that the password itself never reaches the server.
  Result<std::string> EncryptPassword(const std::string& password, const std::string& role);

  bool Broken() const { return broken_; }
  // Marks a connection that still works but is not to be used again (its
  // server refused a write as read-only): it is closed when released.
  void Retire() { retired_ = true; }
  bool Retired() const { return retired_; }
  PoolShared* Shared() const { return shared_; }
  // Whether statements go unnamed (Open's unnamed).
  bool Unnamed() const { return unnamed_; }
  // True when no transaction is open and nothing is in flight.
  bool Idle() const;
  // A check without a round trip: reads what the server sent while the
  // connection was idle (a closed socket shows up here) and reports whether
  // it can still be used.
  bool StillUsable();
  // Marks the start of an idle spell (the connection went back to the pool).
  void MarkIdle() { idle_since_ = Clock::now(); }
  Clock::duration IdleFor() const { return Clock::now() - idle_since_; }

  int Socket() const { return PQsocket(conn_); }
  std::int64_t StatementsSent() const { return statements_; }
  std::int64_t PreparesSent() const { return prepares_; }

 private:
  Connection(PGconn* conn, PoolShared* shared) : conn_(conn), shared_(shared) {}
  Status Configure(const Scope& scope, const Scope& pool_scope);
  Status Wait(const Scope& scope, short events, Deadline deadline, const Scope* also = nullptr);
  Status Flush(const Scope& scope, Deadline deadline);
  // Whether a new exchange may start: the connection works, no pipeline's
  // answers wait to be read, and the scope goes on.
  Status ReadyToSend(const Scope& scope) const;
  // Reads until libpq holds a whole result (or the end of a command's
  // results); a failure leaves the connection abandoned.
  Status AwaitResult(const Scope& scope, Deadline deadline);
  Result<ResultPtr> Collect(const Scope& scope, Deadline deadline, ResultPtr* rejected = nullptr);
  // The answers to one command (up to the end that libpq marks with no
  // result): its last result, or the first error. Ends early only when the
  // exchange broke off, which leaves *broke set.
  Result<ResultPtr> CollectOne(const Scope& scope, Deadline deadline, bool* broke);
  Status Prepare(const Scope& scope, const std::string& name, std::string_view sql, const std::vector<Oid>& types,
                 Deadline deadline);
  // Parameter types and values as libpq takes them; values point into params.
  struct Bound {
    std::vector<Oid> types;
    std::vector<const char*> values;
  };
  static Result<Bound> Bind(std::span<const Param> params);
  Result<ResultPtr> RunPrepared(const Scope& scope, const std::string& name, const Bound& bound, Deadline deadline);
  // Parses, binds and executes sql as the unnamed statement, in one exchange.
  Result<ResultPtr> RunUnnamed(const Scope& scope, std::string_view sql, const Bound& bound, Deadline deadline);
  // The name a statement is prepared under on this connection for these
  // parameter types; *fresh: a new name, not yet prepared.
  std::string PreparedName(const Statement& stmt, const std::vector<Oid>& types, bool* fresh);
  // Records that stmt was prepared as name for these parameter types.
  void Prepared(const Statement& stmt, const std::vector<Oid>& types, const std::string& name);
  // Ends an exchange that was interrupted: the connection is unusable.
  Error Abandon(Error why);
  Error ConnectionError(std::string_view fallback);
  void CountStatement();
  void CountRoundTrip();

  // What a pipeline sent whose answers are still to be read, in order: the
  // preparation or the execution of an item, or a sync point.
  struct PipelineRest {
    struct Item {
      const Statement* statement = nullptr;  // a preparation's statement
      std::vector<Oid> types;                // and its parameter types
      std::string prepared;                  // the name a preparation gives; empty for an execution
      bool sync = false;
    };
    std::vector<Item> items;
    std::size_t next = 0;             // the first item whose answer is unread
    std::optional<Error> prepareErr;  // a failed preparation, for the execution after it
  };
  static constexpr const char* kRestUnread = "the answers of a pipeline are still to be read";

  PGconn* conn_;
  PoolShared* shared_;
  std::optional<PipelineRest> rest_;
  bool unnamed_ = false;
  bool broken_ = false;
  bool retired_ = false;
  std::unordered_map<std::string, std::string> prepared_;  // text + types -> statement name
  struct ByIdEntry {
    std::string name;
    std::vector<Oid> types;
  };
  std::vector<std::optional<ByIdEntry>> prepared_by_id_;  // Statement::id -> prepared statement
  std::uint64_t next_statement_ = 0;
  std::int64_t statements_ = 0;
  std::int64_t prepares_ = 0;
  Clock::time_point idle_since_ = Clock::now();
  std::chrono::milliseconds session_lock_timeout_{0};
};

// "ERROR: message (SQLSTATE xxxxx)" with the SQLSTATE attached as the code.
Error ServerError(const PGresult* result);

}  // namespace drovane::db
