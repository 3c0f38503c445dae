/*
 * Turns typed calls into SQL statements and their rows back into records. A Queries method binds
 * its arguments, picks the helper that fits the statement's kind (Exec, ExecRows, One or Many)
 * and, where rows come back, passes a function that scans them. Parameters and columns are matched
 * by position alone, so a change to a statement's parameter or column order has to be made here as
 * well. Failures travel up as failed results, and a record or list that was only partly read is
 * dropped. The methods keep nothing between calls; the work goes through db_.
 */
#include "db/queries.hpp"

#include <cstdlib>

#include "db/statement_table.hpp"
#include "db/timestamp.hpp"

namespace drovane::db {
namespace {

// Runs a statement that yields no rows.
template <StatementId Id>
Status Exec(DBTX& db, const Scope& scope, std::initializer_list<Param> params) {
  // The kind is checked while compiling, so a wrong pairing never reaches the server. CreateTask,
  // for example, is run through One, and naming it here instead would stop the build.
  static_assert(StatementOf(Id).kind == ResultKind::kExec, "statement is not marked :exec in db/queries.sql");
  // The span points into the caller's braced list. That array lives until the caller's full
  // expression ends, which covers this call but nothing that would keep the span longer.
  auto r = db.Exec(scope, StatementOf(Id), std::span<const Param>(params.begin(), params.size()));
  if (!r) return Fail(r.error());
  return {};
}

// Runs a statement that yields no rows and gives the number of rows it wrote.
template <StatementId Id>
Result<std::int64_t> ExecRows(DBTX& db, const Scope& scope, std::initializer_list<Param> params) {
  static_assert(StatementOf(Id).kind == ResultKind::kExecRows, "statement is not marked :execrows in db/queries.sql");
  auto r = db.Exec(scope, StatementOf(Id), std::span<const Param>(params.begin(), params.size()));
  if (!r) return Fail(r.error());
  // Zero rows is a success with the value 0, not an error. A caller that must know whether
  // anything was written has to look at the number.
  return r->RowsAffected();
}

// Runs a statement that yields one row; scan fills the record.
template <StatementId Id, class Rec, class ScanFn>
Result<Rec> One(DBTX& db, const Scope& scope, std::initializer_list<Param> params, ScanFn scan) {
  static_assert(StatementOf(Id).kind == ResultKind::kOne, "statement is not marked :one in db/queries.sql");
  // No status is checked at this point: a failed query or a missing row shows up only when scan
  // reads from the reader. A scan function must therefore return the status of its Scan call and
  // not swallow it.
  auto reader = db.QueryRow(scope, StatementOf(Id), std::span<const Param>(params.begin(), params.size()));
  // Value-initialized, so a field that scan leaves alone has a defined content. Several scan
  // functions rely on this for columns that are NULL.
  Rec rec{};
  if (auto s = scan(reader, rec); !s) return Fail(s.error());
  return rec;
}

// Runs a statement that yields any number of rows; scan fills one record.
template <StatementId Id, class Rec, class ScanFn>
Result<std::vector<Rec>> Many(DBTX& db, const Scope& scope, std::initializer_list<Param> params, ScanFn scan) {
  static_assert(StatementOf(Id).kind == ResultKind::kMany, "statement is not marked :many in db/queries.sql");
  auto rows = db.Query(scope, StatementOf(Id), std::span<const Param>(params.begin(), params.size()));
  if (!rows) return Fail(rows.error());
  // No rows gives an empty vector and a success, unlike One. Methods for which "nothing found" is
  // a normal answer use this helper even when they expect a single row.
  std::vector<Rec> out;
  while (rows->Next()) {
    // A fresh record for each row; reusing one would let an optional field set by one row leak
    // into the next row whose column is NULL.
    Rec rec{};
    if (auto s = scan(*rows, rec); !s) {
      // The loop is left before the rows are used up, so they are closed explicitly before the
      // error is returned.
      rows->Close();
      return Fail(s.error());
    }
    out.push_back(std::move(rec));
  }
  // Next() returns false both at the end and after a failure in mid-stream. Without this check a
  // broken read would pass for a complete, shorter list.
  if (rows->Err()) return Fail(*rows->Err());
  return out;
}

}  // namespace

// Looks a statement up by name at run time with a linear search, whereas the helpers above pick
// theirs by StatementId while compiling. An unknown name gives an empty view, not an error.
std::string_view StatementText(std::string_view name) {
  for (const Statement& s : kStatements) {
    if (s.name == name) return s.text;
  }
  return {};
}

Result<UpsertNodeRow> Queries::UpsertNode(const Scope& scope, const UpsertNodeParams& arg) {
  return One<StatementId::UpsertNode, UpsertNodeRow>(
      *db_, scope, {Param::Text(arg.Hostname), Param::Text(arg.Ip)}, [](RowReader& row, UpsertNodeRow& r) {
        // The pointers follow the order of the statement's result columns. Reordering the fields
        // of the struct is harmless; reordering this list is not.
        return row.Scan(&r.NodeID, &r.CreatedAt, &r.Hostname, &r.IpAddress, &r.HeartbeatAt);
      });
}

// Exec drops the row count, so a node ID that matches nothing looks the same to the caller as one
// that was updated. NodeShutdown behaves likewise.
Status Queries::NodeHeartbeat(const Scope& scope, std::int64_t nodeID) {
  return Exec<StatementId::NodeHeartbeat>(*db_, scope, {Param::Int64(nodeID)});
}

Status Queries::NodeShutdown(const Scope& scope, std::int64_t nodeID) {
  return Exec<StatementId::NodeShutdown>(*db_, scope, {Param::Int64(nodeID)});
}

// The names go as one array parameter, so the statement text stays the same for any number of
// them. The result is not compared with the request: fewer rows than names is still a success, and
// callers should go by r.Name rather than by position.
Result<std::vector<GetSecretsRow>> Queries::GetSecrets(const Scope& scope, const std::vector<std::string>& names) {
  return Many<StatementId::GetSecrets, GetSecretsRow>(
      *db_, scope, {Param::TextArray(names)},
      [](Rows& rows, GetSecretsRow& r) { return rows.Scan(&r.Name, &r.Value); });
}

// The parameter order is node, queue, limit, instance, lease seconds. DequeFlowTasks and
// DequeFairTasks bind the same struct in the same order, so a change to DequeTasksParams touches
// all three.
Result<std::vector<DequeTasksRow>> Queries::DequeTasks(const Scope& scope, const DequeTasksParams& arg) {
  return Many<StatementId::DequeTasks, DequeTasksRow>(
      *db_, scope,
      {Param::Int64Ref(arg.NodeID), Param::Text(arg.Queue), Param::Int32(arg.Limit), Param::Int64(arg.InstanceID),
       Param::Int32(arg.LeaseSeconds)},
      [](Rows& rows, DequeTasksRow& r) {
        return rows.Scan(&r.TaskID, &r.Queue, &r.CreatedAt, &r.InData, &r.Attempts, &r.MaxAttempts, &r.TraceParent,
                         &r.TraceState);
      });
}

namespace {
// Shared by the flow and fair dequeues, whose statements return six columns. DequeTasks reads two
// more, TraceParent and TraceState; rows scanned here leave those two fields as Many initialized
// them.
Status ScanDequeRow(Rows& rows, DequeTasksRow& r) {
  return rows.Scan(&r.TaskID, &r.Queue, &r.CreatedAt, &r.InData, &r.Attempts, &r.MaxAttempts);
}
}  // namespace

Status Queries::UpsertQueueFlow(const Scope& scope, const UpsertQueueFlowParams& arg) {
  // Maps "not set" to NULL: zero and negative values both count as no limit given. The wide flag
  // picks a 64-bit or a 32-bit parameter, and a value sent as 32-bit must fit, so at most
  // 2147483647.
  auto intOrNull = [](std::int64_t v, bool wide) {
    if (v <= 0) return Param::Null();
    return wide ? Param::Int64(v) : Param::Int32(static_cast<std::int32_t>(v));
  };
  // An empty GroupPath is sent as NULL, not as an empty array. The rate period only counts
  // together with a task number: RateTasks 10 with RatePerMs 60000 sends 10 and 60000, while
  // RateTasks 0 with RatePerMs 60000 sends NULL for both.
  return Exec<StatementId::UpsertQueueFlow>(
      *db_, scope,
      {Param::Text(arg.Queue), arg.GroupPath.empty() ? Param::Null() : Param::TextArray(arg.GroupPath),
       intOrNull(arg.ConcurrencyPerGroup, false), intOrNull(arg.RateTasks, false),
       intOrNull(arg.RateTasks > 0 ? arg.RatePerMs : 0, true), Param::Bool(arg.RatePerGroup), Param::Bool(arg.Fair)});
}

// An empty list is not skipped; the statement still runs, with an empty array.
Status Queries::DeleteQueueFlows(const Scope& scope, const std::vector<std::string>& queues) {
  return Exec<StatementId::DeleteQueueFlows>(*db_, scope, {Param::TextArray(queues)});
}

Status Queries::LockQueueFlow(const Scope& scope, std::string_view queue) {
  return Exec<StatementId::LockQueueFlow>(*db_, scope, {Param::Text(queue)});
}

Result<std::vector<DequeTasksRow>> Queries::DequeFlowTasks(const Scope& scope, const DequeTasksParams& arg) {
  return Many<StatementId::DequeFlowTasks, DequeTasksRow>(
      *db_, scope,
      {Param::Int64Ref(arg.NodeID), Param::Text(arg.Queue), Param::Int32(arg.Limit), Param::Int64(arg.InstanceID),
       Param::Int32(arg.LeaseSeconds)},
      ScanDequeRow);
}

Result<std::vector<DequeTasksRow>> Queries::DequeFairTasks(const Scope& scope, const DequeTasksParams& arg) {
  return Many<StatementId::DequeFairTasks, DequeTasksRow>(
      *db_, scope,
      {Param::Int64Ref(arg.NodeID), Param::Text(arg.Queue), Param::Int32(arg.Limit), Param::Int64(arg.InstanceID),
       Param::Int32(arg.LeaseSeconds)},
      ScanDequeRow);
}

// Expects exactly one row with one integer. No default is put in for a missing row, which comes
// back as an error from Scan.
Result<std::int64_t> Queries::FlowWake(const Scope& scope, std::string_view queue) {
  return One<StatementId::FlowWake, std::int64_t>(*db_, scope, {Param::Text(queue)},
                                                  [](RowReader& row, std::int64_t& ms) { return row.Scan(&ms); });
}

// Sends the whole claim (task, instance and attempt) and not just the task ID, and gives the row
// count back so that the caller can see whether the outcome was written.
Result<std::int64_t> Queries::CreateCompletedTask(const Scope& scope, const CreateCompletedTaskParams& arg) {
  return ExecRows<StatementId::CreateCompletedTask>(
      *db_, scope,
      {Param::Json(arg.OutData), Param::Text(arg.Log), Param::Int64(arg.Claim.TaskID),
       Param::Int64(arg.Claim.InstanceID), Param::Int32(arg.Claim.Attempt)});
}

// Takes the same claim triple as CreateCompletedTask but reports only failure of the statement,
// not how many rows it hit.
Status Queries::DeleteTask(const Scope& scope, const ClaimRef& claim) {
  return Exec<StatementId::DeleteTask>(
      *db_, scope, {Param::Int64(claim.TaskID), Param::Int64(claim.InstanceID), Param::Int32(claim.Attempt)});
}

// Optional arguments become NULL when absent. An empty After list is also sent as NULL, so the
// statement never sees an empty array in that place.
Result<std::int64_t> Queries::CreateTask(const Scope& scope, const CreateTaskParams& arg) {
  return One<StatementId::CreateTask, std::int64_t>(*db_, scope,
                                                    {Param::Text(arg.Queue), Param::Json(arg.InData),
                                                     arg.After.empty() ? Param::Null() : Param::Int64Array(arg.After),
                                                     arg.TraceParent ? Param::Text(*arg.TraceParent) : Param::Null(),
                                                     arg.TraceState ? Param::Text(*arg.TraceState) : Param::Null()},
                                                    [](RowReader& row, std::int64_t& id) { return row.Scan(&id); });
}

Status Queries::NotifyChannel(const Scope& scope, std::string_view channel) {
  return Exec<StatementId::NotifyChannel>(*db_, scope, {Param::Text(channel)});
}

// The log comes before the claim here, unlike in ReleaseTask, where the claim is first. Absent
// optionals become NULL, but present ones are sent even when they look empty: ExitStatus 0 goes as
// 0, and an Output of no characters goes as text.
Result<std::int64_t> Queries::CreateTaskFailure(const Scope& scope, const CreateTaskFailureParams& arg) {
  return ExecRows<StatementId::CreateTaskFailure>(
      *db_, scope,
      {Param::Text(arg.Log), Param::Int64(arg.Claim.TaskID), Param::Int64(arg.Claim.InstanceID),
       Param::Int32(arg.Claim.Attempt), arg.ExitStatus ? Param::Int32(*arg.ExitStatus) : Param::Null(),
       Param::Text(arg.Reason), arg.Output ? Param::Text(*arg.Output) : Param::Null(),
       arg.OutputError ? Param::Text(*arg.OutputError) : Param::Null(), Param::Bool(arg.GivesBack)});
}

// The delay is sent as a plain count of milliseconds. The chrono type converts coarser units on
// the way in, so a caller passing 2 seconds sends 2000.
Result<std::int64_t> Queries::ReleaseTask(const Scope& scope, const ClaimRef& claim, std::chrono::milliseconds delay,
                                          bool unlessHeldBack) {
  return ExecRows<StatementId::ReleaseTask>(
      *db_, scope,
      {Param::Int64(claim.TaskID), Param::Int64(claim.InstanceID), Param::Int32(claim.Attempt),
       Param::Int64(delay.count()), Param::Bool(unlessHeldBack)});
}

Status Queries::ReturnUnstartedTask(const Scope& scope, const ClaimRef& claim, bool returnAttempt) {
  return Exec<StatementId::ReturnUnstartedTask>(*db_, scope,
                                                {Param::Int64(claim.TaskID), Param::Int64(claim.InstanceID),
                                                 Param::Int32(claim.Attempt), Param::Bool(returnAttempt)});
}

Status Queries::TaskSetBackoff(const Scope& scope, const ClaimRef& claim) {
  return Exec<StatementId::TaskSetBackoff>(
      *db_, scope, {Param::Int64(claim.TaskID), Param::Int64(claim.InstanceID), Param::Int32(claim.Attempt)});
}

// Keeps two questions apart: a failed result means that the query did not answer, while a
// successful one may well hold false. Testing only the result would take every answered query for
// a held claim.
Result<bool> Queries::ClaimHeld(const Scope& scope, const ClaimRef& claim) {
  return One<StatementId::ClaimHeld, bool>(
      *db_, scope, {Param::Int64(claim.TaskID), Param::Int64(claim.InstanceID), Param::Int32(claim.Attempt)},
      [](RowReader& row, bool& held) { return row.Scan(&held); });
}

Result<std::int64_t> Queries::NextWake(const Scope& scope, std::string_view queue) {
  return One<StatementId::NextWake, std::int64_t>(*db_, scope, {Param::Text(queue)},
                                                  [](RowReader& row, std::int64_t& ms) { return row.Scan(&ms); });
}

Result<std::int64_t> Queries::RegisterInstance(const Scope& scope, const RegisterInstanceParams& arg) {
  return One<StatementId::RegisterInstance, std::int64_t>(
      *db_, scope,
      {Param::Int64(arg.NodeID), Param::Int32(arg.Pid), Param::Int32(arg.LeaseSeconds), Param::TextArray(arg.Queues)},
      [](RowReader& row, std::int64_t& id) { return row.Scan(&id); });
}

// held, dead and orphans have the same type, so swapping two of them would compile. They are bound
// as the third, fourth and fifth parameter in this order. An empty list is sent as an empty array,
// not as NULL.
Result<std::vector<RenewLeasesRow>> Queries::RenewLeases(const Scope& scope, std::int64_t instanceID,
                                                         std::int32_t leaseSeconds, std::span<const std::int64_t> held,
                                                         std::span<const std::int64_t> dead,
                                                         std::span<const std::int64_t> orphans) {
  return Many<StatementId::RenewLeases, RenewLeasesRow>(
      *db_, scope,
      {Param::Int64(instanceID), Param::Int32(leaseSeconds), Param::Int64Array(held), Param::Int64Array(dead),
       Param::Int64Array(orphans)},
      [](Rows& rows, RenewLeasesRow& r) { return rows.Scan(&r.TaskID, &r.Queue, &r.Attempts, &r.Exhausted); });
}

Result<std::vector<ClaimOwnersRow>> Queries::ClaimOwners(const Scope& scope, std::int64_t instanceID) {
  return Many<StatementId::ClaimOwners, ClaimOwnersRow>(
      *db_, scope, {Param::Int64(instanceID)},
      [](Rows& rows, ClaimOwnersRow& r) { return rows.Scan(&r.InstanceID, &r.Renewals, &r.LeaseSeconds); });
}

// The record type is the integer itself, so the scan function writes straight into the vector's
// element type with no row struct between.
Result<std::vector<std::int64_t>> Queries::OwnClaims(const Scope& scope, std::int64_t instanceID) {
  return Many<StatementId::OwnClaims, std::int64_t>(*db_, scope, {Param::Int64(instanceID)},
                                                    [](Rows& rows, std::int64_t& id) { return rows.Scan(&id); });
}

Result<std::vector<EndedLeasesRow>> Queries::EndedLeases(const Scope& scope, std::int32_t limit) {
  // The return type is spelled out because "return {}" gives the compiler nothing to deduce it
  // from. Lambdas that only return the result of Scan do without it.
  return Many<StatementId::EndedLeases, EndedLeasesRow>(
      *db_, scope, {Param::Int32(limit)}, [](Rows& rows, EndedLeasesRow& r) -> Status {
        // These two columns may be NULL, so they are read as optional text first and converted
        // after. A NULL leaves the record's field as it was initialized; "12.5" in ended becomes
        // 12.5.
        std::optional<std::string> instance, ended;
        if (auto st =
                rows.Scan(&r.task_id, &r.queue, &r.node_id, &r.hostname, &instance, &r.attempts, &ended, &r.total);
            !st) {
          return st;
        }
        if (instance) r.instance_id = std::strtoll(instance->c_str(), nullptr, 10);
        if (ended) r.ended_seconds_ago = std::strtod(ended->c_str(), nullptr);
        return {};
      });
}

Result<std::vector<RunningProgressRow>> Queries::RunningProgress(const Scope& scope, std::int32_t limit) {
  return Many<StatementId::RunningProgress, RunningProgressRow>(
      *db_, scope, {Param::Int32(limit)}, [](Rows& rows, RunningProgressRow& r) {
        return rows.Scan(&r.task_id, &r.queue, &r.attempts, &r.progress, &r.total);
      });
}

Status Queries::InstanceStopped(const Scope& scope, std::int64_t instanceID) {
  return Exec<StatementId::InstanceStopped>(*db_, scope, {Param::Int64(instanceID)});
}

// Reads the number from a row that the statement returns, whereas PruneCompleted and PruneFailed
// use the affected row count. The statement must therefore keep its single result row.
Result<std::int64_t> Queries::DeleteEndedBackoffs(const Scope& scope, std::int32_t limit) {
  return One<StatementId::DeleteEndedBackoffs, std::int64_t>(
      *db_, scope, {Param::Int32(limit)}, [](RowReader& row, std::int64_t& n) { return row.Scan(&n); });
}

// Writes a whole batch with one statement: three arrays, bound side by side. Their lengths are not
// compared here, so the caller has to build them together. Attempts travel as 64-bit integers in
// this call, while a claim's attempt goes as 32-bit elsewhere.
Result<std::int64_t> Queries::WriteProgress(const Scope& scope, std::int64_t nodeID, std::int64_t instanceID,
                                            std::span<const std::int64_t> taskIDs,
                                            std::span<const std::int64_t> attempts,
                                            const std::vector<std::string>& docs) {
  return ExecRows<StatementId::WriteProgress>(
      *db_, scope,
      {Param::Int64(nodeID), Param::Int64(instanceID), Param::Int64Array(taskIDs), Param::Int64Array(attempts),
       Param::TextArray(docs)});
}

// No reason is sent as NULL, which the statement can tell from a reason that is present but has no
// characters.
Result<bool> Queries::OutcomeWritten(const Scope& scope, std::int64_t taskID, std::int32_t attempt,
                                     std::optional<std::string_view> reason) {
  return One<StatementId::OutcomeWritten, bool>(
      *db_, scope, {Param::Int64(taskID), Param::Int32(attempt), reason ? Param::Text(*reason) : Param::Null()},
      [](RowReader& row, bool& written) { return row.Scan(&written); });
}

namespace {

// Keeps "no value" apart from zero: absent text stays absent, "0" gives 0.0 and "3.25" gives 3.25.
// The conversion reports no error, so the column must hold a plain decimal number.
std::optional<double> ParseSeconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::strtod(text->c_str(), nullptr);
}

}  // namespace

Result<RetryCheckRow> Queries::RetryCheck(const Scope& scope, std::int64_t task_id) {
  return One<StatementId::RetryCheck, RetryCheckRow>(
      *db_, scope, {Param::Int64(task_id)}, [](RowReader& row, RetryCheckRow& r) -> Status {
        // Both IDs may be NULL, each independently of the other. Text "41" in failure sets
        // failure_id to 41, and a NULL leaves the field untouched, so the caller has to look at
        // both fields and not only at the success of the call.
        std::optional<std::string> failure, again;
        if (auto st = row.Scan(&r.queued, &r.completed, &failure, &again); !st) return st;
        if (failure) r.failure_id = std::strtoll(failure->c_str(), nullptr, 10);
        if (again) r.retried_as = std::strtoll(again->c_str(), nullptr, 10);
        return {};
      });
}

Result<RetryInsertRow> Queries::RetryInsert(const Scope& scope, std::int64_t failure_id) {
  return One<StatementId::RetryInsert, RetryInsertRow>(*db_, scope, {Param::Int64(failure_id)},
                                                       [](RowReader& row, RetryInsertRow& r) -> Status {
                                                         std::optional<std::string> id;
                                                         if (auto st = row.Scan(&id, &r.queue, &r.key); !st) return st;
                                                         // A row with a NULL id is still a success, with
                                                         // task_id left as initialized. Callers must test
                                                         // task_id before treating the retry as queued.
                                                         if (id) r.task_id = std::strtoll(id->c_str(), nullptr, 10);
                                                         return {};
                                                       });
}

// Runs the statement once and returns its affected row count. Nothing here repeats it until no old
// rows remain; that is up to the caller, as it is for PruneFailed.
Result<std::int64_t> Queries::PruneCompleted(const Scope& scope, std::int64_t older_than_seconds, std::int32_t limit) {
  return ExecRows<StatementId::PruneCompleted>(*db_, scope, {Param::Int64(older_than_seconds), Param::Int32(limit)});
}

Result<std::int64_t> Queries::PruneFailed(const Scope& scope, std::int64_t older_than_seconds, std::int32_t limit) {
  return ExecRows<StatementId::PruneFailed>(*db_, scope, {Param::Int64(older_than_seconds), Param::Int32(limit)});
}

Result<std::vector<ListQueuesRow>> Queries::ListQueues(const Scope& scope, const std::vector<std::string>& queues) {
  return Many<StatementId::ListQueues, ListQueuesRow>(
      *db_, scope, {Param::TextArray(queues)}, [](Rows& rows, ListQueuesRow& r) -> Status {
        std::optional<std::string> oldest;
        // The nullable age is the fifth column, in the middle of the list, so its temporary has to
        // keep that place among the record's own fields.
        if (auto st = rows.Scan(&r.queue, &r.waiting, &r.running, &r.held_back, &oldest, &r.failures_last_hour, &r.due,
                                &r.scheduled, &r.paused, &r.waiting_on_dependencies);
            !st) {
          return st;
        }
        r.oldest_waiting_seconds = ParseSeconds(oldest);
        return {};
      });
}

Result<std::vector<ListNodesRow>> Queries::ListNodes(const Scope& scope) {
  // The statement takes no parameters; the empty braces become an empty list and thus a span of
  // size 0.
  return Many<StatementId::ListNodes, ListNodesRow>(*db_, scope, {}, [](Rows& rows, ListNodesRow& r) -> Status {
    std::optional<std::string> age;
    if (auto st = rows.Scan(&r.node_id, &r.hostname, &r.up, &age, &r.running); !st) return st;
    r.heartbeat_age_seconds = ParseSeconds(age);
    return {};
  });
}

Result<std::vector<CountWaitingRow>> Queries::CountWaiting(const Scope& scope, const std::vector<std::string>& queues) {
  return Many<StatementId::CountWaiting, CountWaitingRow>(
      *db_, scope, {Param::TextArray(queues)},
      [](Rows& rows, CountWaitingRow& r) { return rows.Scan(&r.queue, &r.waiting); });
}

Result<std::vector<ListInstancesRow>> Queries::ListInstances(const Scope& scope) {
  return Many<StatementId::ListInstances, ListInstancesRow>(
      *db_, scope, {}, [](Rows& rows, ListInstancesRow& r) -> Status {
        // The two ages can be NULL separately, so each has its own temporary and is converted on
        // its own.
        std::optional<std::string> age, renewed;
        if (auto st = rows.Scan(&r.instance_id, &r.node_id, &r.pid, &age, &renewed, &r.live, &r.running, &r.queues,
                                &r.workers);
            !st) {
          return st;
        }
        r.age_seconds = ParseSeconds(age);
        r.renewed_age_seconds = ParseSeconds(renewed);
        return {};
      });
}

Result<std::vector<WorkerQueuesRow>> Queries::WorkerQueues(const Scope& scope) {
  return Many<StatementId::WorkerQueues, WorkerQueuesRow>(
      *db_, scope, {}, [](Rows& rows, WorkerQueuesRow& r) { return rows.Scan(&r.queue, &r.workers); });
}

Result<std::vector<QueueActivityRow>> Queries::QueueActivity(const Scope& scope) {
  return Many<StatementId::QueueActivity, QueueActivityRow>(*db_, scope, {}, [](Rows& rows, QueueActivityRow& r) {
    return rows.Scan(&r.queue, &r.minute, &r.completed, &r.failed);
  });
}

// All three numbers are 32-bit integers and are bound in the order limit, logBytes, window, so the
// compiler would not notice two of them swapped.
Result<std::vector<LatestFailuresRow>> Queries::LatestFailures(const Scope& scope, std::int32_t limit,
                                                               std::int32_t logBytes, std::int32_t window) {
  return Many<StatementId::LatestFailures, LatestFailuresRow>(
      *db_, scope, {Param::Int32(limit), Param::Int32(logBytes), Param::Int32(window)},
      [](Rows& rows, LatestFailuresRow& r) -> Status {
        std::optional<std::string> exit, age;
        if (auto st = rows.Scan(&r.id, &r.task_id, &r.queue, &r.reason, &exit, &r.attempts, &r.created_at, &age,
                                &r.log_head, &r.output_head, &r.output_error, &r.failed_runs, &r.first_failed_at);
            !st) {
          return st;
        }
        // A NULL exit leaves exit_status as initialized, which keeps "no exit status" from being
        // written as a parsed 0. Text "137" gives 137.
        if (exit) r.exit_status = std::strtoll(exit->c_str(), nullptr, 10);
        r.age_seconds = ParseSeconds(age);
        return {};
      });
}

// Asks about one task but uses Many, so a task that is not found gives an empty vector and not an
// error. TaskCompleted does the same, which lets a caller try one after the other.
Result<std::vector<TaskNowRow>> Queries::TaskNow(const Scope& scope, std::int64_t task_id, std::int32_t max_chars) {
  return Many<StatementId::TaskNow, TaskNowRow>(
      *db_, scope, {Param::Int64(task_id), Param::Int32(max_chars)}, [](Rows& rows, TaskNowRow& r) {
        return rows.Scan(&r.queue, &r.created_at, &r.in_data, &r.in_data_length, &r.attempts, &r.locked_by, &r.hostname,
                         &r.run_at, &r.scheduled, &r.priority, &r.key, &r.cancel_requested, &r.lease_until,
                         &r.progress);
      });
}

Result<std::vector<TaskCompletedRow>> Queries::TaskCompleted(const Scope& scope, std::int64_t task_id,
                                                             std::int32_t max_chars) {
  return Many<StatementId::TaskCompleted, TaskCompletedRow>(
      *db_, scope, {Param::Int64(task_id), Param::Int32(max_chars)}, [](Rows& rows, TaskCompletedRow& r) {
        return rows.Scan(&r.queue, &r.task_created_at, &r.completed_at, &r.in_data, &r.in_data_length, &r.out_data,
                         &r.out_data_length, &r.log, &r.log_length, &r.attempts, &r.node_id, &r.hostname);
      });
}

Result<std::vector<TaskFailureRow>> Queries::TaskFailures(const Scope& scope, std::int64_t task_id,
                                                          std::int32_t max_chars, std::int32_t limit) {
  return Many<StatementId::TaskFailures, TaskFailureRow>(
      *db_, scope, {Param::Int64(task_id), Param::Int32(max_chars), Param::Int32(limit)},
      [](Rows& rows, TaskFailureRow& r) {
        // exit_status and retried_as are scanned straight into the record here, without the detour
        // through text that LatestFailures and RetryCheck take. With twenty columns, a new one has
        // to be added at the same place in the statement and in this list.
        return rows.Scan(&r.id, &r.queue, &r.task_created_at, &r.failed_at, &r.attempts, &r.reason, &r.exit_status,
                         &r.in_data, &r.in_data_length, &r.log, &r.log_length, &r.output, &r.output_length,
                         &r.output_error, &r.retried_as, &r.node_id, &r.hostname, &r.priority, &r.key, &r.total);
      });
}

Result<std::vector<TaskDependencyRow>> Queries::TaskDependencies(const Scope& scope, std::int64_t task_id,
                                                                 std::int32_t limit) {
  return Many<StatementId::TaskDependencies, TaskDependencyRow>(
      *db_, scope, {Param::Int64(task_id), Param::Int32(limit)},
      [](Rows& rows, TaskDependencyRow& r) { return rows.Scan(&r.waits_for, &r.task_id); });
}

namespace {

// Six statements use this function: FindTasksByKey and the five behind ListTasks. All of them must
// return these seven columns in this order, so a column added to one has to be added to the others
// too.
Status scanTaskListRow(Rows& rows, TaskListRow& r) {
  return rows.Scan(&r.task_id, &r.queue, &r.state, &r.at, &r.attempts, &r.key, &r.detail);
}

}  // namespace

// Without a queue the parameter is NULL, which the statement can tell from a named queue. Limit
// comes before offset, as in ListTasks.
Result<std::vector<TaskListRow>> Queries::FindTasksByKey(const Scope& scope, std::string_view key,
                                                         const std::optional<std::string>& queue, std::int32_t limit,
                                                         std::int32_t offset) {
  return Many<StatementId::FindTasksByKey, TaskListRow>(
      *db_, scope,
      {Param::Text(key), queue ? Param::Text(*queue) : Param::Null(), Param::Int32(limit), Param::Int32(offset)},
      scanTaskListRow);
}

Result<std::vector<TaskListRow>> Queries::ListTasks(const Scope& scope, TaskList list, std::string_view queue,
                                                    std::int32_t limit, std::int32_t offset) {
  // The statement ID is a template argument and must be known while compiling, so each list needs
  // its own call. There is no default label, which lets compilers warn when a new TaskList value
  // is not handled.
  switch (list) {
    case TaskList::kWaiting:
      return Many<StatementId::ListWaitingTasks, TaskListRow>(
          *db_, scope, {Param::Text(queue), Param::Int32(limit), Param::Int32(offset)}, scanTaskListRow);
    case TaskList::kScheduled:
      return Many<StatementId::ListScheduledTasks, TaskListRow>(
          *db_, scope, {Param::Text(queue), Param::Int32(limit), Param::Int32(offset)}, scanTaskListRow);
    case TaskList::kRunning:
      return Many<StatementId::ListRunningTasks, TaskListRow>(
          *db_, scope, {Param::Text(queue), Param::Int32(limit), Param::Int32(offset)}, scanTaskListRow);
    case TaskList::kCompleted:
      return Many<StatementId::ListCompletedTasks, TaskListRow>(
          *db_, scope, {Param::Text(queue), Param::Int32(limit), Param::Int32(offset)}, scanTaskListRow);
    case TaskList::kFailed:
      return Many<StatementId::ListFailedRuns, TaskListRow>(
          *db_, scope, {Param::Text(queue), Param::Int32(limit), Param::Int32(offset)}, scanTaskListRow);
  }
  // Reached only by a value outside the cases above, for example one cast from an unchecked
  // integer.
  return Fail("unknown task list");
}

// Has three outcomes: an error, a success without a value when the statement returned no row, and
// a success with the string from the first row. Many is used so that the middle case is not an
// error.
Result<std::optional<std::string>> Queries::RunTaskNow(const Scope& scope, std::int64_t task_id) {
  auto rows = Many<StatementId::RunTaskNow, std::string>(*db_, scope, {Param::Int64(task_id)},
                                                         [](Rows& r, std::string& q) { return r.Scan(&q); });
  if (!rows) return Fail(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(rows->front()));
}

Result<std::int64_t> Queries::AddTask(const Scope& scope, const AddTaskParams& arg) {
  // Gives Param::Json a named optional that outlives the call below, so it makes no difference
  // whether the parameter copies the text or refers to it.
  const std::optional<std::string> data = arg.Data;
  // RunAt and DelaySeconds are bound independently, as the third and sixth parameter, and nothing
  // here decides between them if both are set. A DelaySeconds of 0 is sent as 0, not as NULL. The
  // string from FormatTimestamptz is a temporary that lives until this whole expression ends, so
  // it is still there while the statement runs.
  return One<StatementId::AddTask, std::int64_t>(
      *db_, scope,
      {Param::Text(arg.Queue), Param::Json(data),
       arg.RunAt ? Param::Text(FormatTimestamptz(*arg.RunAt)) : Param::Null(), Param::Int32(arg.Priority),
       arg.Key ? Param::Text(*arg.Key) : Param::Null(),
       arg.DelaySeconds ? Param::Int64(*arg.DelaySeconds) : Param::Null(),
       arg.After.empty() ? Param::Null() : Param::Int64Array(arg.After),
       arg.TraceParent ? Param::Text(*arg.TraceParent) : Param::Null(),
       arg.TraceState ? Param::Text(*arg.TraceState) : Param::Null()},
      [](RowReader& row, std::int64_t& id) { return row.Scan(&id); });
}

// If the statement returns no row, the caller gets a failed result, not an ID of 0.
Result<std::int64_t> Queries::KeyHolder(const Scope& scope, std::string_view queue, std::string_view key) {
  return One<StatementId::KeyHolder, std::int64_t>(*db_, scope, {Param::Text(queue), Param::Text(key)},
                                                   [](RowReader& row, std::int64_t& id) { return row.Scan(&id); });
}

// The bool is read from the returned row, so false is a regular answer and separate from a failed
// query. PauseQueue and ResumeQueue report in the same way.
Result<bool> Queries::CancelTask(const Scope& scope, std::int64_t task_id) {
  return One<StatementId::CancelTask, bool>(*db_, scope, {Param::Int64(task_id)},
                                            [](RowReader& row, bool& found) { return row.Scan(&found); });
}

Result<bool> Queries::PauseQueue(const Scope& scope, std::string_view queue) {
  return One<StatementId::PauseQueue, bool>(*db_, scope, {Param::Text(queue)},
                                            [](RowReader& row, bool& changed) { return row.Scan(&changed); });
}

Result<bool> Queries::ResumeQueue(const Scope& scope, std::string_view queue) {
  return One<StatementId::ResumeQueue, bool>(*db_, scope, {Param::Text(queue)},
                                             [](RowReader& row, bool& changed) { return row.Scan(&changed); });
}

// Passes a list of task IDs along with the instance, whereas AllCancelRequested sends the instance
// alone. An empty list still runs the statement, with an empty array.
Result<std::vector<std::int64_t>> Queries::CancelRequested(const Scope& scope, std::int64_t instanceID,
                                                           std::span<const std::int64_t> taskIDs) {
  return Many<StatementId::CancelRequested, std::int64_t>(*db_, scope,
                                                          {Param::Int64(instanceID), Param::Int64Array(taskIDs)},
                                                          [](Rows& rows, std::int64_t& id) { return rows.Scan(&id); });
}

Result<std::vector<std::int64_t>> Queries::AllCancelRequested(const Scope& scope, std::int64_t instanceID) {
  return Many<StatementId::AllCancelRequested, std::int64_t>(
      *db_, scope, {Param::Int64(instanceID)}, [](Rows& rows, std::int64_t& id) { return rows.Scan(&id); });
}

// The time has whole-second precision by its type and is sent as formatted text, as in AddTask and
// EnqueueTick.
Status Queries::ScheduleSeen(const Scope& scope, std::string_view name, std::chrono::sys_seconds at) {
  return Exec<StatementId::ScheduleSeen>(*db_, scope, {Param::Text(name), Param::Text(FormatTimestamptz(at))});
}

Result<std::optional<std::int64_t>> Queries::EnqueueTick(const Scope& scope, std::string_view name,
                                                         std::chrono::sys_seconds tick, std::string_view queue,
                                                         const std::string& data) {
  // Wraps the text in an optional, the form in which AddTask also hands its data to Param::Json,
  // and keeps it alive until the statement has run.
  const std::optional<std::string> json = data;
  auto ids = Many<StatementId::EnqueueTick, std::int64_t>(
      *db_, scope, {Param::Text(name), Param::Text(FormatTimestamptz(tick)), Param::Text(queue), Param::Json(json)},
      [](Rows& rows, std::int64_t& id) { return rows.Scan(&id); });
  if (!ids) return Fail(ids.error());
  // No row means that the statement enqueued nothing and reported no error. The caller gets a
  // success without an ID and must not treat it as a failure.
  if (ids->empty()) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(ids->front());
}

}  // namespace drovane::db
