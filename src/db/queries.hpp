// The named statements of the system, run over a DBTX. Their texts live in
// db/queries.sql, from which the build generates a table of statement ids
// (db/statement_table.hpp); Queries runs each by its id, so a statement that
// is missing from the file, or marked with another result kind, does not
// compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"

namespace drovane::db {

struct CreateCompletedTaskParams {
  std::optional<std::string> OutData;  // bound to jsonb; nullopt is SQL null
  std::string Log;
  std::int64_t TaskID = 0;
};

struct CreateTaskParams {
  std::string Queue;
  std::optional<std::string> InData;  // bound to jsonb; nullopt is SQL null
};

struct CreateTaskFailureParams {
  std::string Log;
  std::int64_t TaskID = 0;
};

struct DequeTasksParams {
  const std::int64_t* NodeID = nullptr;
  std::string Queue;
  std::int32_t Limit = 0;
};

struct ReleaseTaskParams {
  std::int64_t TaskID = 0;
  const std::int64_t* NodeID = nullptr;
};

struct UpsertNodeParams {
  std::string Hostname;
  std::string Ip;
};

struct DequeTasksRow {
  std::int64_t TaskID = 0;
  std::string Queue;
  Timestamp CreatedAt;
  std::string InData;
};

struct GetSecretsRow {
  std::string Name;
  std::string Value;
};

struct UpsertNodeRow {
  std::int64_t NodeID = 0;
  Timestamp CreatedAt;
  std::string Hostname;
  std::string IpAddress;
  Timestamp HeartbeatAt;
};

// The text of a named statement from db/queries.sql, "-- name:" line
// included, ending with one newline; empty for an unknown name.
std::string_view StatementText(std::string_view name);

class Queries {
 public:
  explicit Queries(DBTX& db) : db_(&db) {}

  Result<UpsertNodeRow> UpsertNode(const Scope& scope, const UpsertNodeParams& arg);
  Status NodeHeartbeat(const Scope& scope, std::int64_t nodeID);
  Status NodeShutdown(const Scope& scope, std::int64_t nodeID);
  Result<std::vector<GetSecretsRow>> GetSecrets(const Scope& scope, const std::vector<std::string>& names);
  Result<std::vector<DequeTasksRow>> DequeTasks(const Scope& scope, const DequeTasksParams& arg);
  Status CreateCompletedTask(const Scope& scope, const CreateCompletedTaskParams& arg);
  Status DeleteTask(const Scope& scope, std::int64_t taskID);
  Result<std::int64_t> CreateTask(const Scope& scope, const CreateTaskParams& arg);
  Status NotifyChannel(const Scope& scope, std::string_view channel);
  Status CreateTaskFailure(const Scope& scope, const CreateTaskFailureParams& arg);
  Status ReleaseTask(const Scope& scope, const ReleaseTaskParams& arg);
  Status TaskSetBackoff(const Scope& scope, std::int64_t taskID);
  // What became of a transaction, by the id that Tx::Xid gave: "committed",
  // "aborted" or "in progress"; nullopt when the server no longer knows.
  // A server that lost the transaction's id in a crash refuses it as lying in
  // the future (SQLSTATE 22023): it never committed.
  Result<std::optional<std::string>> TransactionStatus(const Scope& scope, const std::string& xid);

 private:
  DBTX* db_;
};

}  // namespace drovane::db
