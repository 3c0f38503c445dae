#include "db/queries.hpp"

#include <map>

#include "core/embedded.hpp"

namespace drovane::db {
namespace {

// The statements of db/queries.sql by name. Each runs from its "-- name:" line
// up to the next one, without the blank lines between them, and ends with a
// newline.
std::map<std::string, std::string, std::less<>> SplitStatements(std::string_view file) {
  std::map<std::string, std::string, std::less<>> out;
  constexpr std::string_view kMarker = "-- name: ";
  std::string name;
  std::string text;
  auto finish = [&] {
    if (name.empty()) return;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.pop_back();
    text.push_back('\n');
    out.emplace(name, text);
  };
  std::size_t pos = 0;
  while (pos < file.size()) {
    auto end = file.find('\n', pos);
    if (end == std::string_view::npos) end = file.size();
    std::string_view line = file.substr(pos, end - pos);
    if (line.starts_with(kMarker)) {
      finish();
      std::string_view rest = line.substr(kMarker.size());
      name = std::string(rest.substr(0, rest.find(' ')));
      text.clear();
    }
    if (!name.empty()) {
      text.append(line);
      text.push_back('\n');
    }
    pos = end + 1;
  }
  finish();
  return out;
}

const std::map<std::string, std::string, std::less<>>& Statements() {
  static const auto statements = SplitStatements(FindEmbeddedFile("db/queries.sql").value_or(""));
  return statements;
}

Result<std::string_view> Text(std::string_view name) {
  std::string_view t = StatementText(name);
  if (t.empty()) return Fail("statement " + std::string(name) + " is missing from db/queries.sql");
  return t;
}

Status Exec(DBTX& db, const Scope& scope, std::string_view name, std::initializer_list<Param> params) {
  auto sql = Text(name);
  if (!sql) return Fail(sql.error());
  auto r = db.Exec(scope, *sql, std::span<const Param>(params.begin(), params.size()));
  if (!r) return Fail(r.error());
  return {};
}

// Runs a statement that yields any number of rows; scan fills one record.
template <class Rec, class ScanFn>
Result<std::vector<Rec>> Many(DBTX& db, const Scope& scope, std::string_view name,
                              std::initializer_list<Param> params, ScanFn scan) {
  auto sql = Text(name);
  if (!sql) return Fail(sql.error());
  auto rows = db.Query(scope, *sql, std::span<const Param>(params.begin(), params.size()));
  if (!rows) return Fail(rows.error());
  std::vector<Rec> out;
  while (rows->Next()) {
    Rec rec{};
    if (auto s = scan(*rows, rec); !s) {
      rows->Close();
      return Fail(s.error());
    }
    out.push_back(std::move(rec));
  }
  if (rows->Err()) return Fail(*rows->Err());
  return out;
}

}  // namespace

std::string_view StatementText(std::string_view name) {
  const auto& all = Statements();
  auto it = all.find(name);
  if (it == all.end()) return {};
  return it->second;
}

Result<UpsertNodeRow> Queries::UpsertNode(const Scope& scope, const UpsertNodeParams& arg) {
  auto sql = Text("UpsertNode");
  if (!sql) return Fail(sql.error());
  const Param params[] = {Param::Text(arg.Hostname), Param::Text(arg.Ip)};
  UpsertNodeRow row;
  auto s = db_->QueryRow(scope, *sql, params)
               .Scan(&row.NodeID, &row.CreatedAt, &row.Hostname, &row.IpAddress, &row.HeartbeatAt);
  if (!s) return Fail(s.error());
  return row;
}

Status Queries::NodeHeartbeat(const Scope& scope, std::int64_t nodeID) {
  return Exec(*db_, scope, "NodeHeartbeat", {Param::Int64(nodeID)});
}

Status Queries::NodeShutdown(const Scope& scope, std::int64_t nodeID) {
  return Exec(*db_, scope, "NodeShutdown", {Param::Int64(nodeID)});
}

Result<std::vector<GetSecretsRow>> Queries::GetSecrets(const Scope& scope, const std::vector<std::string>& names) {
  return Many<GetSecretsRow>(*db_, scope, "GetSecrets", {Param::TextArray(names)},
                             [](Rows& rows, GetSecretsRow& r) { return rows.Scan(&r.Name, &r.Value); });
}

Result<std::vector<DequeTasksRow>> Queries::DequeTasks(const Scope& scope, const DequeTasksParams& arg) {
  return Many<DequeTasksRow>(
      *db_, scope, "DequeTasks", {Param::Int64Ref(arg.NodeID), Param::Text(arg.Queue), Param::Int32(arg.Limit)},
      [](Rows& rows, DequeTasksRow& r) { return rows.Scan(&r.TaskID, &r.Queue, &r.CreatedAt, &r.InData); });
}

Status Queries::CreateCompletedTask(const Scope& scope, const CreateCompletedTaskParams& arg) {
  return Exec(*db_, scope, "CreateCompletedTask",
              {Param::Json(arg.OutData), Param::Text(arg.Log), Param::Int64(arg.TaskID)});
}

Status Queries::DeleteTask(const Scope& scope, std::int64_t taskID) {
  return Exec(*db_, scope, "DeleteTask", {Param::Int64(taskID)});
}

Result<std::int64_t> Queries::CreateTask(const Scope& scope, const CreateTaskParams& arg) {
  auto sql = Text("CreateTask");
  if (!sql) return Fail(sql.error());
  const Param params[] = {Param::Text(arg.Queue), Param::Json(arg.InData)};
  std::int64_t id = 0;
  auto s = db_->QueryRow(scope, *sql, params).Scan(&id);
  if (!s) return Fail(s.error());
  return id;
}

Status Queries::NotifyChannel(const Scope& scope, std::string_view channel) {
  return Exec(*db_, scope, "NotifyChannel", {Param::Text(channel)});
}

Status Queries::CreateTaskFailure(const Scope& scope, const CreateTaskFailureParams& arg) {
  return Exec(*db_, scope, "CreateTaskFailure", {Param::Text(arg.Log), Param::Int64(arg.TaskID)});
}

Status Queries::ReleaseTask(const Scope& scope, const ReleaseTaskParams& arg) {
  return Exec(*db_, scope, "ReleaseTask", {Param::Int64(arg.TaskID), Param::Int64Ref(arg.NodeID)});
}

Status Queries::TaskSetBackoff(const Scope& scope, std::int64_t taskID) {
  return Exec(*db_, scope, "TaskSetBackoff", {Param::Int64(taskID)});
}

Result<std::optional<std::string>> Queries::TransactionStatus(const Scope& scope, const std::string& xid) {
  auto sql = Text("TransactionStatus");
  if (!sql) return Fail(sql.error());
  const Param params[] = {Param::Text(xid)};
  std::optional<std::string> status;
  auto s = db_->QueryRow(scope, *sql, params).Scan(&status);
  if (!s) return Fail(s.error());
  return status;
}

}  // namespace drovane::db
