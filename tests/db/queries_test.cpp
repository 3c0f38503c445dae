// The named statements against a migrated database.
#include "db/queries.hpp"

#include <algorithm>
#include <future>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "core/embedded.hpp"
#include "db/statement_table.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;
using namespace std::chrono_literals;

// Runs the SQL statement table and the typed calls built on it against a real PostgreSQL server.
// Two tests look at the table itself: its texts against the embedded query file, then each text
// prepared and described by the server. The others share a fixture with its own database, one
// connection and two registered nodes; rows go in by plain SQL or by a call, the call under test
// runs, and plain SQL reads back what it left. A claim stamps a task with node, instance and
// attempt, and the later calls that complete, fail, release or delete it act on a matching stamp,
// so tests of those writes claim or stamp the task first.
const Scope kNever = Scope::Never();

// Gives the annotation that ends a statement's marker line in the query file, so that the table
// test can rebuild that line from a name and a kind.
std::string_view KindText(ResultKind kind) {
  switch (kind) {
    case ResultKind::kOne: return ":one";
    case ResultKind::kMany: return ":many";
    case ResultKind::kExec: return ":exec";
    case ResultKind::kExecRows: return ":execrows";
  }
  // Reached when the value is none of the four enumerators; the switch has no default, so a
  // compiler that warns about unhandled enumerators can point at a kind added later.
  return "?";
}

// The table holds every statement of the file, each exactly as written there,
// and a name outside the file has no text.
TEST(StatementSet, TheTableHoldsEveryStatementOfTheFileAsWritten) {
  // A file that was not embedded turns into an empty view, and the assertion below stops the test
  // there instead of letting each later check fail for the same cause.
  std::string_view file = FindEmbeddedFile("db/queries.sql").value_or("");
  ASSERT_FALSE(file.empty());
  std::size_t markers = 0;
  // The search resumes one character after the last hit. The marker cannot overlap itself, so each
  // occurrence is counted once.
  for (std::size_t p = file.find("-- name: "); p != std::string_view::npos; p = file.find("-- name: ", p + 1))
    ++markers;
  // The loop below walks the table, so it cannot notice a statement that stands in the file but
  // not in the table; this count does.
  EXPECT_EQ(markers, kStatementCount);
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < kStatements.size(); ++i) {
    const Statement& st = kStatements[i];
    SCOPED_TRACE(st.name);
    // The id doubles as the index into the table, so reordering the entries without renumbering
    // them fails here.
    EXPECT_EQ(st.id, i);
    EXPECT_TRUE(names.insert(st.name).second) << "named twice";
    EXPECT_EQ(StatementText(st.name), st.text);
    // A statement X of kind kMany must begin with "-- name: X :many" and a newline, which ties the
    // name and the kind in the table to the text beside them.
    EXPECT_TRUE(st.text.starts_with("-- name: " + std::string(st.name) + " " + std::string(KindText(st.kind)) + "\n"))
        << st.text;
    EXPECT_TRUE(st.text.ends_with("\n"));
    // Exactly one newline ends a text: blank lines that separate statements in the file belong to
    // neither neighbour.
    EXPECT_FALSE(st.text.ends_with("\n\n"));
    EXPECT_NE(file.find(st.text), std::string_view::npos) << "not a slice of the file";
  }
  EXPECT_TRUE(StatementText("NoSuchStatement").empty());
}

// Every statement prepares on the server against the current schema, and
// what it gives back fits its kind: columns for :one and :many, none for
// :execrows (whose count of written rows is what the caller reads).
TEST(StatementSet, EveryStatementPreparesAndItsResultFitsItsKind) {
  TempDatabase db;
  // libpq hands back a connection object even when connecting failed; it carries the error message
  // and still has to be finished, so the handle is owned before its status is looked at.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(db.ConnString().c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  for (const Statement& st : kStatements) {
    SCOPED_TRACE(st.name);
    // The empty name is the server's unnamed statement, which the next prepare replaces, so
    // nothing has to be deallocated between rounds. No parameter types are passed and the server
    // infers them. The copy into a string supplies the terminating zero that a string_view does
    // not promise.
    std::unique_ptr<PGresult, decltype(&PQclear)> prepared(
        PQprepare(conn.get(), "", std::string(st.text).c_str(), 0, nullptr), &PQclear);
    ASSERT_EQ(PQresultStatus(prepared.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(prepared.get());
    // Describing returns the result columns without executing, so statements that write or claim
    // can be examined here without parameters and without changing a row.
    std::unique_ptr<PGresult, decltype(&PQclear)> described(PQdescribePrepared(conn.get(), ""), &PQclear);
    ASSERT_EQ(PQresultStatus(described.get()), PGRES_COMMAND_OK) << PQresultErrorMessage(described.get());
    const int columns = PQnfields(described.get());
    if (st.kind == ResultKind::kOne || st.kind == ResultKind::kMany) {
      EXPECT_GT(columns, 0) << "a statement read for its rows gives no columns";
    } else if (st.kind == ResultKind::kExecRows) {
      EXPECT_EQ(columns, 0) << "a statement counted by the rows it writes gives columns";
    }  // :exec ignores whatever comes back (pg_notify gives one void column)
  }
}

// Holds what each test starts from. The test framework builds a new fixture object per test, so
// rows, settings and prepared statements of one test do not reach the next.
class Statements : public ::testing::Test {
 protected:
  void SetUp() override {
    // The message after the assertion is evaluated only when the check fails, so error() is not
    // called on a result that holds a value.
    auto n = q.UpsertNode(kNever, {"node-a", "10.0.0.1"});
    ASSERT_TRUE(n) << n.error().What();
    node = n->NodeID;
    auto m = q.UpsertNode(kNever, {"node-b", "10.0.0.2"});
    ASSERT_TRUE(m);
    other = m->NodeID;
  }

  // Inserts a waiting task created `age_s` seconds ago; returns its id.
  std::int64_t AddTask(const std::string& queue, const std::string& in, int age_s = 0) {
    // Both times move back together, so a larger age_s means an older task that is already due,
    // and claims take it earlier. A negative age would put run_at in the future and the task would
    // not be due.
    return std::stoll(Value(conn,
                            // Added age_s ago: created and due then.
                            "INSERT INTO drovane.task(queue, in_data, created_at, run_at) "
                            "VALUES ($1, $2::jsonb, now() - make_interval(secs => $3), "
                            "now() - make_interval(secs => $3)) RETURNING task_id",
                            {Param::Text(queue), Param::Json(in), Param::Int32(age_s)}));
  }

  // The instances that claim for node and for other.
  static constexpr std::int64_t kMine = 11;
  // The two numbers must differ: several tests repeat a call with the right task and attempt but
  // this instance, and expect it to change nothing.
  static constexpr std::int64_t kTheirs = 22;

  // Claims at most one task with a lease of 60 seconds. The instance is chosen by comparing the
  // address of who with that of node, not the ids, so a pointer to a copy of node would claim as
  // kTheirs. A failed call is recorded as a test failure and returns an empty list, since a fatal
  // assertion cannot be used in a function that returns a value.
  std::vector<DequeTasksRow> Claim(DBTX& db, const std::string& queue, std::int64_t* who) {
    auto r = Queries(db).DequeTasks(kNever, {who, queue, 1, who == &node ? kMine : kTheirs, 60});
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : std::vector<DequeTasksRow>{};
  }

  // The order of these members matters: each is built from the one before it, and destruction runs
  // backwards, so the connection and the pool are gone before the database object is.
  TempDatabase tdb;
  std::shared_ptr<Pool> pool = MustPool(tdb.ConnString());
  Conn conn = MustAcquire(*pool);
  Queries q{conn};
  // Both ids are filled in by SetUp. Claims take their addresses, and Claim tells the two apart by
  // address.
  std::int64_t node = 0;
  std::int64_t other = 0;
};

// The settings a transaction begins with last as long as the transaction.
TEST_F(Statements, TransactionSettingsEndWithTheTransaction) {
  auto other_conn = MustAcquire(*pool);
  // Sets the session's value to the opposite of what asyncCommit asks for, so that both the change
  // inside the transaction and the return to "on" after it can be seen.
  ASSERT_TRUE(other_conn.Exec(kNever, "SET synchronous_commit = on"));  // the test server's own is off
  auto running =
      other_conn.Begin(kNever, TxOptions{.lockTimeout = std::chrono::milliseconds(100), .asyncCommit = true});
  ASSERT_TRUE(running);
  EXPECT_EQ(Value(other_conn, "SHOW lock_timeout"), "100ms");
  EXPECT_EQ(Value(other_conn, "SHOW synchronous_commit"), "off");
  ASSERT_TRUE(running->Rollback(kNever));
  // The server's own lock_timeout is not set by this test, so the check says what it must no
  // longer be; synchronous_commit was set above and can be compared exactly.
  EXPECT_NE(Value(other_conn, "SHOW lock_timeout"), "100ms");
  EXPECT_EQ(Value(other_conn, "SHOW synchronous_commit"), "on");
}

// A claim in a transaction that plans once keeps the first plan of its
// connection, and a plan made while the table was empty (and analysed so)
// still walks the claim's index once thousands of tasks wait: it is neither
// planned per call nor a read of the whole table, and it is never compiled,
// whatever its estimated cost (the session here would compile any plan).
TEST_F(Statements, AClaimPlannedOnAnEmptyTableWalksItsIndexOnceTheTableGrows) {
  MustExec(conn, "ANALYZE drovane.task");
  MustExec(conn, "SET jit_above_cost = 0");
  const TxOptions once{.asyncCommit = true, .planOnce = true};
  // A fatal assertion inside a lambda leaves only the lambda. The test goes on after a failed
  // claim, and the plan count further down then differs as well.
  auto claim = [&] {
    auto tx = conn.Begin(kNever, once);
    ASSERT_TRUE(tx) << tx.error().What();
    auto rows = Queries(*tx).DequeTasks(kNever, {&node, "q", 1, kMine, 60});
    ASSERT_TRUE(rows) << rows.error().What();
    ASSERT_TRUE(tx->Commit(kNever));
  };
  for (int i = 0; i < 3; ++i) claim();
  // The test runs no ANALYZE after this insert: new statistics would make the server discard the
  // cached plan, and the plan under test is the one made while the table was empty.
  MustExec(conn, "INSERT INTO drovane.task(queue, in_data) SELECT 'q', '{}' FROM generate_series(1, 20000)");
  claim();

  // pg_prepared_statements lists the statements of the current session, so this must run on the
  // connection that claimed. The pattern matches the marker line that opens the statement's text,
  // and the blank after the name keeps out longer names that begin alike.
  const std::string plans = Value(conn,
                                  "SELECT name || ' ' || generic_plans || ' ' || custom_plans "
                                  "FROM pg_prepared_statements WHERE statement LIKE '-- name: DequeTasks %'");
  // The connection chose the name of the prepared statement, so it is read back here and used
  // again for the EXPLAIN below.
  const std::string name = plans.substr(0, plans.find(' '));
  // Three claims on the empty table and one on the full one make four generic plans and no custom
  // one. Under PostgreSQL's default plan_cache_mode the first five executions get custom plans, so
  // these four would then show up in the other counter.
  EXPECT_EQ(plans, name + " 4 0");
  // Planning once is an option of the transaction, so the EXPLAIN runs in a transaction begun like
  // those of the claims. EXPLAIN without ANALYZE plans but does not execute, so no task is
  // claimed.
  auto tx = conn.Begin(kNever, once);
  ASSERT_TRUE(tx);
  std::string plan;
  for (const auto& line : Column(conn, "EXPLAIN EXECUTE " + name + "(" + std::to_string(node) + ", 'q', 1, " +
                                           std::to_string(kMine) + ", 60)")) {
    plan += line + "\n";
  }
  ASSERT_TRUE(tx->Rollback(kNever));
  EXPECT_NE(plan.find("Index Scan using task_claim_idx"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("Seq Scan"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("JIT"), std::string::npos) << plan;
}

// Every read of the task pages and search walks an index on tables of many
// rows: no statement reads a whole table, whatever it looks for.
TEST_F(Statements, EveryReadOfTheTaskPagesWalksAnIndex) {
  // Spliced into the SQL text below, because the inserts compute their other columns from the
  // series number i. Each table gets 1,000 rows for each of the 20 queues.
  const std::string n = std::to_string(node);
  // 20,000 rows in each table, over 20 queues; some keyed, some delayed,
  // some claimed.
  MustExec(conn,
           "INSERT INTO drovane.task(queue, in_data, key, run_at, locked_by) SELECT 'q' || (i % 20), '{}', "
           "CASE WHEN i % 3 = 0 THEN 'k' || i END, now() + CASE WHEN i % 4 = 0 THEN interval '1 hour' ELSE "
           "interval '0' END, CASE WHEN i % 5 = 0 THEN " +
               n + " END FROM generate_series(1, 20000) i");
  MustExec(conn,
           "INSERT INTO drovane.completed_task(task_id, queue, in_data, out_data, log, attempts, node_id) "
           "SELECT 100000 + i, 'q' || (i % 20), '{}', '{}', '', 1, " +
               n + " FROM generate_series(1, 20000) i");
  // Integer division gives two successive values of i the same task id: 14 and 15 both make
  // 200007, so the task that the TaskFailures case looks up has two failed runs.
  MustExec(conn,
           "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts, "
           "reason) SELECT 200000 + i / 2, 'q' || (i % 20), now(), " +
               n + ", '{}', '', 1, 'exit' FROM generate_series(1, 20000) i");
  // Gives the planner the real table sizes. Its choice of an index then rests on 20,000 rows and
  // not on what it assumed about new tables.
  MustExec(conn, "ANALYZE drovane.task; ANALYZE drovane.completed_task; ANALYZE drovane.failed_task");
  struct Case {
    std::string statement;
    std::string args;
  };
  // The ids and keys hit rows made above: 100007 is the completed row with i = 7, and 'k300'
  // exists because 300 is divisible by 3; its queue is 'q0', as 300 % 20 is 0. FindTasksByKey
  // stands twice because its queue argument may be NULL, and both forms must avoid a full read.
  const Case cases[] = {
      {"TaskNow", "(7, 1000)"},
      {"TaskCompleted", "(100007, 1000)"},
      {"TaskFailures", "(200007, 1000, 100)"},
      {"FindTasksByKey", "('k300', NULL, 51, 0)"},
      {"FindTasksByKey", "('k300', 'q0', 51, 0)"},
      {"ListWaitingTasks", "('q3', 51, 500)"},
      {"ListScheduledTasks", "('q4', 51, 0)"},
      {"ListRunningTasks", "('q5', 51, 0)"},
      {"ListCompletedTasks", "('q6', 51, 500)"},
      {"ListFailedRuns", "('q7', 51, 0)"},
      {"RunTaskNow", "(8)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statement + c.args);
    // Prepared names must be unique within a session, and one statement appears in two cases, so
    // the names are numbered, plan0 to plan10, and not taken from the statement.
    const std::string name = "plan" + std::to_string(i++);
    // The statement's text opens with its marker comment, which ends at the newline, so the SQL
    // after it still follows AS. A name missing from the table would give empty text, and PREPARE
    // would fail on it.
    MustExec(conn, "PREPARE " + name + " AS " + std::string(StatementText(c.statement)));
    std::string plan;
    // The first runs of a statement are planned for their values, the later
    // ones once for all: both walk an index.
    for (const char* mode : {"force_custom_plan", "force_generic_plan"}) {
      // Forces one kind of plan at a time. The output of both rounds is gathered in the same
      // string, so a full read in either of them is found below.
      MustExec(conn, std::string("SET plan_cache_mode = ") + mode);
      for (const auto& line : Column(conn, "EXPLAIN EXECUTE " + name + c.args)) plan += line + "\n";
    }
    MustExec(conn, "RESET plan_cache_mode");
    // The node table holds a row per host: read whole, it costs nothing.
    for (const char* table : {"Seq Scan on task ", "Seq Scan on completed_task ", "Seq Scan on failed_task "}) {
      // The blank after each table name keeps "task" from matching a longer name that starts the
      // same way. The names carry no schema because EXPLAIN prints it only when asked to be
      // verbose.
      EXPECT_EQ(plan.find(table), std::string::npos) << plan;
    }
    EXPECT_NE(plan.find("Index"), std::string::npos) << plan;
  }
}

// What a rerun finds of its own earlier write: the completion, or the
// failure row with the run's reason; another instance's rescue is not it.
TEST_F(Statements, OutcomeWrittenFindsOnlyTheRunsOwnRow) {
  const std::string n = std::to_string(node);
  MustExec(conn,
           "INSERT INTO drovane.completed_task(task_id, queue, in_data, out_data, log, attempts, node_id) "
           "VALUES (501, 'q', '{}', '{}', '', 2, " +
               n + ")");
  MustExec(conn,
           "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, in_data, log, attempts, node_id, "
           "reason) VALUES (502, 'q', now(), '{}', '', 1, " +
               n + ", 'exit'), (503, 'q', now(), '{}', '', 1, " + n + ", 'lease expired')");
  struct Case {
    std::int64_t task;
    std::int32_t attempt;
    std::optional<std::string_view> reason;
    bool want;
  };
  // No reason asks for a completion, a reason asks for a failure row. Task 501 was completed at
  // attempt 2, so attempt 1 and the reason "exit" both miss; 502 failed at attempt 1 with "exit";
  // 503 has a row, but with the reason of an expired lease; 504 has no row at all.
  const Case cases[] = {
      {501, 2, std::nullopt, true}, {501, 1, std::nullopt, false}, {501, 2, "exit", false},
      {502, 1, "exit", true},       {502, 1, std::nullopt, false}, {502, 2, "exit", false},
      {503, 1, "exit", false},      {504, 1, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto got = q.OutcomeWritten(kNever, c.task, c.attempt, c.reason);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, c.want) << c.task << " " << c.attempt << " " << c.reason.value_or("(none)");
  }
}

// Registering a known hostname again must update the row in place: tasks and outcome rows refer to
// the node by its id.
TEST_F(Statements, UpsertNodeKeepsIdAndCreationAndMarksTheRowUp) {
  std::string created =
      Value(conn, "SELECT created_at::text FROM drovane.node WHERE node_id = $1", {Param::Int64(node)});
  // Marks the node down first, so that the "up" read at the end can only come from the second
  // upsert.
  ASSERT_TRUE(q.NodeShutdown(kNever, node));
  EXPECT_EQ(Value(conn, "SELECT up FROM drovane.node WHERE node_id = $1", {Param::Int64(node)}), "f");

  auto again = q.UpsertNode(kNever, {"node-a", "fe80::1"});
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(again->NodeID, node);
  EXPECT_EQ(again->Hostname, "node-a");
  EXPECT_EQ(again->IpAddress, "fe80::1");
  EXPECT_TRUE(again->CreatedAt.valid);
  EXPECT_TRUE(again->HeartbeatAt.valid);
  // Joining a boolean to text spells it "true", while selecting it alone gives "t" or "f"; hence
  // the different spellings in this test.
  EXPECT_EQ(
      Value(conn, "SELECT created_at::text || ' ' || up FROM drovane.node WHERE node_id = $1", {Param::Int64(node)}),
      created + " true");
  // Still the two nodes of SetUp: the second upsert of "node-a" added no row.
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.node"), "2");
}

TEST_F(Statements, HeartbeatAndShutdownTouchOnlyTheirRow) {
  // Moves both heartbeats far into the past, so a row touched afterwards stands out without
  // comparing times that lie milliseconds apart.
  MustExec(conn, "UPDATE drovane.node SET heartbeat_at = '2000-01-01 00:00:00+00'");
  ASSERT_TRUE(q.NodeHeartbeat(kNever, node));
  // SetUp registers node before other, so in id order the first value belongs to node and the
  // second to other.
  EXPECT_EQ(Column(conn, "SELECT heartbeat_at > '2001-01-01' FROM drovane.node ORDER BY node_id"),
            (std::vector<std::string>{"t", "f"}));
  ASSERT_TRUE(q.NodeShutdown(kNever, other));
  EXPECT_EQ(Column(conn, "SELECT up FROM drovane.node ORDER BY node_id"), (std::vector<std::string>{"t", "f"}));
  // An id without a row is no error: the update matches nothing and the call still succeeds.
  EXPECT_TRUE(q.NodeHeartbeat(kNever, 999999));
  EXPECT_TRUE(q.NodeShutdown(kNever, 999999));
}

// The names are sent as one array, so the test uses some that need quoting in PostgreSQL's array
// syntax: unquoted, "c,d" would split into two elements and NULL would be read as a null.
TEST_F(Statements, GetSecrets) {
  MustExec(conn,
           "INSERT INTO drovane.secret(name, value) VALUES ('a', '1'), ('b', '2'), ('b', '3'), ('c,d', '4'), "
           "('NULL', '5'), ('', '6')");
  auto none = q.GetSecrets(kNever, {});
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->empty());

  // Asking for "a" twice gives its row once, "b" gives both of its rows, and "missing" gives none
  // and raises no error.
  auto got = q.GetSecrets(kNever, {"a", "a", "b", "c,d", "NULL", "", "missing"});
  ASSERT_TRUE(got) << got.error().What();
  // A multiset ignores the order of the rows but still counts duplicates, so a secret returned
  // twice would fail the comparison.
  std::multiset<std::string> pairs;
  for (const auto& r : *got) pairs.insert(r.Name + "=" + r.Value);
  EXPECT_EQ(pairs, (std::multiset<std::string>{"a=1", "b=2", "b=3", "c,d=4", "NULL=5", "=6"}));
}

// Two older tasks stand in the way of a wrong choice: one of 60 seconds in another queue and one
// of 90 seconds that is already claimed. The claims must return the task aged 30 seconds, then the
// one aged 10, then nothing.
TEST_F(Statements, ClaimTakesOldestWaitingTaskOfItsQueue) {
  auto empty = Claim(conn, "q", &node);
  EXPECT_TRUE(empty.empty());

  std::int64_t newer = AddTask("q", R"({"n": 2})", 10);
  std::int64_t oldest = AddTask("q", R"({"n":   1})", 30);
  AddTask("other", R"({"n": 0})", 60);
  std::int64_t held = AddTask("q", R"({"n": 0})", 90);
  MustExec(conn, "UPDATE drovane.task SET locked_by = $1 WHERE task_id = $2",
           {Param::Int64(other), Param::Int64(held)});

  auto first = Claim(conn, "q", &node);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].TaskID, oldest);
  EXPECT_EQ(first[0].Queue, "q");
  // The input was written with extra blanks; the column is jsonb, which stores the value and not
  // the text, so it comes back with one blank.
  EXPECT_EQ(first[0].InData, R"({"n": 1})");
  EXPECT_TRUE(first[0].CreatedAt.valid);
  EXPECT_EQ(
      Value(conn, "SELECT locked_by || ' ' || attempts FROM drovane.task WHERE task_id = $1", {Param::Int64(oldest)}),
      std::to_string(node) + " 1");

  auto second = Claim(conn, "q", &node);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].TaskID, newer);
  EXPECT_TRUE(Claim(conn, "q", &node).empty());
}

// A claim with a limit takes up to that many tasks, the oldest due ones,
// each once; a limit beyond what waits takes what waits.
TEST_F(Statements, AClaimTakesUpToItsLimitOfTheOldestTasks) {
  const std::int64_t a = AddTask("q", "{}", 4);
  const std::int64_t b = AddTask("q", "{}", 3);
  const std::int64_t c = AddTask("q", "{}", 2);
  AddTask("other", "{}", 9);
  // Sorts the ids, so the test pins down which tasks were claimed and not the order in which the
  // rows are returned.
  auto ids = [](const std::vector<db::DequeTasksRow>& rows) {
    std::vector<std::int64_t> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(r.TaskID);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto two = q.DequeTasks(kNever, {&node, "q", 2, kMine, 60});
  ASSERT_TRUE(two) << two.error().What();
  EXPECT_EQ(ids(*two), (std::vector<std::int64_t>{a, b}));
  auto rest = q.DequeTasks(kNever, {&node, "q", 5, kMine, 60});
  ASSERT_TRUE(rest) << rest.error().What();
  EXPECT_EQ(ids(*rest), (std::vector<std::int64_t>{c}));
  // An attempts value of 1 on all three rows shows that neither claim took a task the other had
  // already taken.
  EXPECT_EQ(
      Value(conn, "SELECT count(*) FROM drovane.task WHERE queue = 'q' AND attempts = 1 AND locked_by IS NOT NULL"),
      "3");
}

TEST_F(Statements, TwoConcurrentClaimsOfOneTaskExactlyOneWins) {
  std::int64_t id = AddTask("q", "{}");
  auto c1 = MustAcquire(*pool);
  auto c2 = MustAcquire(*pool);
  // Both transactions stay open across the claims, so the first still holds its row lock when the
  // second one looks for a task.
  auto tx1 = c1.Begin(kNever);
  auto tx2 = c2.Begin(kNever);
  ASSERT_TRUE(tx1 && tx2);
  auto won = Claim(*tx1, "q", &node);
  ASSERT_EQ(won.size(), 1u);
  EXPECT_EQ(won[0].TaskID, id);
  // The second claim does not wait for the first transaction's row lock.
  auto lost = std::async(std::launch::async, [&] { return Claim(*tx2, "q", &other); });
  ASSERT_EQ(lost.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(lost.get().empty());
  ASSERT_TRUE(tx1->Commit(kNever));
  // The commit has released the row lock, so from here on the stored locked_by must keep the task
  // from the second claim.
  EXPECT_TRUE(Claim(*tx2, "q", &other).empty());
  ASSERT_TRUE(tx2->Commit(kNever));
  EXPECT_EQ(Value(conn, "SELECT locked_by || ' ' || attempts FROM drovane.task"), std::to_string(node) + " 1");
}

// A queue row names the path to a task's back-off key, and task_backoff holds the open windows.
// "ann" has a window for another hour and "bob" one that ended a second ago, so the claims pass
// over the two oldest tasks and take bob's, then the one that has no "user" at all.
TEST_F(Statements, BackedOffTaskIsSkippedForTheNextOldest) {
  MustExec(conn, "INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('q', '{user}', '1 hour')");
  std::int64_t oldest = AddTask("q", R"({"user": "ann"})", 30);
  std::int64_t twin = AddTask("q", R"({"user": "ann", "x": 1})", 20);
  std::int64_t next = AddTask("q", R"({"user": "bob"})", 10);
  std::int64_t keyless = AddTask("q", R"({"other": "ann"})", 5);
  MustExec(conn,
           "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) "
           "VALUES ('q', '{user}', '\"ann\"', now() + interval '1 hour'), "
           "('q', '{user}', '\"bob\"', now() - interval '1 second')");
  // The view lists both of ann's tasks: the extra field in the second does not matter, because
  // only the value at the path is compared.
  EXPECT_EQ(Column(conn, "SELECT task_id FROM drovane.task_backedoff ORDER BY 1"),
            (std::vector<std::string>{std::to_string(oldest), std::to_string(twin)}));
  auto r = Claim(conn, "q", &node);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].TaskID, next);
  auto r2 = Claim(conn, "q", &node);
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].TaskID, keyless);
  EXPECT_TRUE(Claim(conn, "q", &node).empty());
}

// The window is opened by a task of queue "a" but compared by path and value, so it also stops the
// task in "b", which has no queue row of its own.
TEST_F(Statements, WindowHoldsBackMatchingTasksOfEveryQueue) {
  MustExec(conn, "INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('a', '{k}', '1 hour')");
  std::int64_t ta = AddTask("a", R"({"k": 7})");
  std::int64_t tb = AddTask("b", R"({"k": 7})");
  auto claimed = Claim(conn, "a", &node);
  ASSERT_EQ(claimed.size(), 1u);
  ASSERT_TRUE(q.TaskSetBackoff(kNever, {ta, kMine, 1}));
  // The window lasts an hour from the call; asking for more than 59 minutes leaves a minute for a
  // slow test run.
  EXPECT_EQ(Value(conn,
                  "SELECT queue || ' ' || backoff_path::text || ' ' || backoff_key::text || ' ' || "
                  "(until > now() + interval '59 minutes') FROM drovane.task_backoff"),
            "a {k} 7 true");
  // The release comes after the window is set: TaskSetBackoff acts on the run's claim, and a
  // released task has none. The task then waits again, so the window is what makes the next claim
  // of "a" come back empty.
  ASSERT_TRUE(q.ReleaseTask(kNever, {ta, kMine, 1}));
  EXPECT_TRUE(Claim(conn, "a", &node).empty());
  EXPECT_TRUE(Claim(conn, "b", &node).empty());
  // Ends the window by moving it into the past instead of waiting for it to run out.
  MustExec(conn, "UPDATE drovane.task_backoff SET until = now() - interval '1 second'");
  auto now_b = Claim(conn, "b", &node);
  ASSERT_EQ(now_b.size(), 1u);
  EXPECT_EQ(now_b[0].TaskID, tb);
}

// The path {a,0} means the first element of an array, or the key "0" of an object. A number under
// "a" has no such step and yields SQL NULL, so no window opens, whereas a JSON null found at the
// path is a value and does open one.
TEST_F(Statements, BackoffWithoutQueueRowOrWithoutKeyOpensNoWindow) {
  MustExec(conn, "INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('q', '{a,0}', '1 minute')");
  std::int64_t no_queue = AddTask("elsewhere", R"({"a": [1]})");
  std::int64_t no_key = AddTask("q", R"({"a": {"0": 1}, "b": 2})");
  std::int64_t json_null = AddTask("q", R"({"a": [null]})");
  std::int64_t array_key = AddTask("q", R"({"a": [{"x": 1}]})");
  std::int64_t wrong_shape = AddTask("q", R"({"a": 5})");
  // Stamps all five tasks as claimed by hand, so the calls below fail to open a window because of
  // the queue or the key and not for want of a claim.
  MustExec(conn, "UPDATE drovane.task SET locked_by = $1, claimed_by = $2, attempts = 1",
           {Param::Int64(node), Param::Int64(kMine)});
  for (std::int64_t id : {no_queue, wrong_shape}) {
    auto s = q.TaskSetBackoff(kNever, {id, kMine, 1});
    EXPECT_TRUE(s) << s.error().What();
  }
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.task_backoff"), "0");
  // An object key "0" is a path step too, as #> defines it.
  ASSERT_TRUE(q.TaskSetBackoff(kNever, {no_key, kMine, 1}));
  ASSERT_TRUE(q.TaskSetBackoff(kNever, {json_null, kMine, 1}));
  ASSERT_TRUE(q.TaskSetBackoff(kNever, {array_key, kMine, 1}));
  // Another run's claim opens no window.
  ASSERT_TRUE(q.TaskSetBackoff(kNever, {array_key, kTheirs, 1}));
  ASSERT_TRUE(q.TaskSetBackoff(kNever, {array_key, kMine, 2}));
  // Three windows in the order of the calls above; the calls naming another instance or attempt
  // added none.
  EXPECT_EQ(Column(conn, "SELECT backoff_key::text FROM drovane.task_backoff ORDER BY id"),
            (std::vector<std::string>{"1", "null", R"({"x": 1})"}));
}

// A claim is identified by task, instance and attempt together; a release that has one of them
// wrong succeeds but leaves the task held.
TEST_F(Statements, ReleaseOnlyByTheHoldingRun) {
  std::int64_t id = AddTask("q", "{}");
  ASSERT_EQ(Claim(conn, "q", &node).size(), 1u);
  EXPECT_EQ(Value(conn,
                  "SELECT concat_ws(' ', locked_by, claimed_by, lease_until > now() + interval '59 seconds') "
                  "FROM drovane.task"),
            std::to_string(node) + " 11 t");
  ASSERT_TRUE(q.ReleaseTask(kNever, {id, kTheirs, 1}));  // another instance
  ASSERT_TRUE(q.ReleaseTask(kNever, {id, kMine, 2}));    // another run
  EXPECT_EQ(Value(conn, "SELECT locked_by FROM drovane.task"), std::to_string(node));
  ASSERT_TRUE(q.ReleaseTask(kNever, {id, kMine, 1}));
  EXPECT_EQ(Value(conn, "SELECT concat_ws(' ', locked_by, claimed_by, lease_until) FROM drovane.task"), "");
  auto again = Claim(conn, "q", &other);
  ASSERT_EQ(again.size(), 1u);
  // A release keeps the attempt count, so the next claim makes it 2. An old reference with attempt
  // 1 therefore no longer matches, even if the same instance claims the task again.
  EXPECT_EQ(Value(conn, "SELECT attempts FROM drovane.task"), "2");
}

TEST_F(Statements, CompletionCopiesTheTaskAndDeletes) {
  std::int64_t id = AddTask("q", R"({"in": true})");
  ASSERT_EQ(Claim(conn, "q", &node).size(), 1u);
  auto tx = conn.Begin(kNever);
  ASSERT_TRUE(tx);
  Queries qt(*tx);
  // Has to run before DeleteTask: the queue, the input and the creation time are copied from the
  // task's row, which must still exist. One transaction around both keeps the task from being lost
  // or left behind if a step fails.
  auto n = qt.CreateCompletedTask(kNever, {std::string(R"({"out":[1,2]})"), "stderr text", {id, kMine, 1}});
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 1);
  ASSERT_TRUE(qt.DeleteTask(kNever, {id, kMine, 1}));
  auto follow = qt.CreateTask(kNever, {"next", std::string(R"({"from": 1})")});
  ASSERT_TRUE(follow) << follow.error().What();
  ASSERT_TRUE(tx->Commit(kNever));
  // The output was given as [1,2] and comes back as [1, 2], since jsonb prints its own spacing.
  EXPECT_EQ(Value(conn,
                  "SELECT c.queue || '|' || c.in_data::text || '|' || c.out_data::text || '|' || c.log || '|' || "
                  "c.attempts || '|' || c.node_id || '|' || (c.task_created_at IS NOT NULL) "
                  "FROM drovane.completed_task c WHERE c.task_id = $1",
                  {Param::Int64(id)}),
            std::string(R"(q|{"in": true}|{"out": [1, 2]}|stderr text|1|)") + std::to_string(node) + "|true");
  // The completed task is gone and the follow-up created in the same transaction is the one row
  // left.
  EXPECT_EQ(Column(conn, "SELECT task_id || ' ' || queue || ' ' || in_data::text FROM drovane.task"),
            (std::vector<std::string>{std::to_string(*follow) + R"( next {"from": 1})"}));
}

TEST_F(Statements, CompletionFailures) {
  std::int64_t claimed = AddTask("q", "{}");
  // Never claimed, so its attempt count is 0 and it has no instance. A reference with attempt 0
  // matches the count and must still be refused, because claimed_by is null.
  std::int64_t waiting = AddTask("w", "{}");
  ASSERT_EQ(Claim(conn, "q", &node).size(), 1u);
  struct Case {
    const char* what;
    CreateCompletedTaskParams arg;
    const char* code;
  };
  // 22P02 is PostgreSQL's code for text that cannot be parsed as the type, here jsonb, and 23502
  // the one for a null in a NOT NULL column. Each call runs outside a transaction, so one failure
  // does not block the next.
  const Case cases[] = {
      {"output is no JSON", {std::string("not json"), "", {claimed, kMine, 1}}, "22P02"},
      {"output absent", {std::nullopt, "", {claimed, kMine, 1}}, "23502"},
  };
  for (const auto& c : cases) {
    auto s = q.CreateCompletedTask(kNever, c.arg);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().FindCode(), c.code) << c.what << ": " << s.error().What();
  }
  // Without the run's claim nothing is written: a waiting task, another
  // instance's or another attempt's claim, a task that is gone.
  for (ClaimRef other_run : {ClaimRef{waiting, kMine, 1}, ClaimRef{waiting, kMine, 0}, ClaimRef{claimed, kTheirs, 1},
                             ClaimRef{claimed, kMine, 2}, ClaimRef{987654321, kMine, 1}}) {
    auto none = q.CreateCompletedTask(kNever, {std::string("{}"), "", other_run});
    ASSERT_TRUE(none) << none.error().What();
    // A claim that does not match is reported as zero rows and not as an error, so a caller has to
    // look at the count.
    EXPECT_EQ(*none, 0);
  }
  ASSERT_TRUE(q.CreateCompletedTask(kNever, {std::string("{}"), "", {claimed, kMine, 1}}));
  // Completing does not remove the task or its claim, so a second call still finds the run and
  // fails on the unique constraint, code 23505, instead of adding a second row.
  auto twice = q.CreateCompletedTask(kNever, {std::string("{}"), "", {claimed, kMine, 1}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().FindCode(), "23505");
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.completed_task"), "1");
}

// An absent input becomes SQL NULL and is refused by the column, while the text "null" is a valid
// JSON value and is accepted.
TEST_F(Statements, CreateTaskRejectsAbsentAndInvalidInput) {
  auto absent = q.CreateTask(kNever, {"q", std::nullopt});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().FindCode(), "23502");
  auto invalid = q.CreateTask(kNever, {"q", std::string("{")});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().FindCode(), "22P02");
  auto a = q.CreateTask(kNever, {"q", std::string("[]")});
  auto b = q.CreateTask(kNever, {"q", std::string("null")});
  ASSERT_TRUE(a && b);
  EXPECT_LT(*a, *b);
}

TEST_F(Statements, FailureRowCopiesTheTask) {
  std::int64_t id = AddTask("q", R"({"x": 1})");
  ASSERT_EQ(Claim(conn, "q", &node).size(), 1u);
  const ClaimRef run{id, kMine, 1};
  // An error becomes -1 here, which keeps it apart from 0, the answer for a claim that does not
  // match.
  EXPECT_EQ(q.CreateTaskFailure(kNever, {"boom\nline 2", run, 3, "exit"}).value_or(-1), 1);
  // The same run may write a second failure row: neither the claim nor a unique constraint stops
  // it. The exit status is absent this time and is stored as null.
  EXPECT_EQ(q.CreateTaskFailure(kNever, {"", run, std::nullopt, "signal"}).value_or(-1), 1);
  EXPECT_EQ(q.CreateTaskFailure(kNever, {"", {id, kTheirs, 1}, std::nullopt, "signal"}).value_or(-1), 0);
  EXPECT_EQ(
      Column(conn,
             "SELECT task_id || '|' || queue || '|' || in_data::text || '|' || log || '|' || attempts || '|' || "
             "node_id || '|' || coalesce(exit_status::text, 'none') || '|' || reason "
             "FROM drovane.failed_task ORDER BY id"),
      (std::vector<std::string>{std::to_string(id) +
                                    R"(|q|{"x": 1}|boom)"
                                    "\n"
                                    "line 2|1|" +
                                    std::to_string(node) + "|3|exit",
                                std::to_string(id) + R"(|q|{"x": 1}||1|)" + std::to_string(node) + "|none|signal"}));
  // With another instance's claim the call succeeds but deletes nothing, as the count shows; the
  // run's own claim then removes the row.
  ASSERT_TRUE(q.DeleteTask(kNever, {id, kTheirs, 1}));
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.task"), "1");
  ASSERT_TRUE(q.DeleteTask(kNever, run));
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.task"), "0");
}

TEST_F(Statements, NotifyTwiceInOneTransactionDeliversOnce) {
  auto listener = MustAcquire(*pool);
  // The quotes keep the capitals. Without them PostgreSQL folds the channel name to lower case and
  // the notification for "Mixed_Queue" would not arrive.
  MustExec(listener, "LISTEN \"Mixed_Queue\"");
  MustExec(listener, "LISTEN plain");
  {
    auto tx = conn.Begin(kNever);
    ASSERT_TRUE(tx);
    Queries qt(*tx);
    ASSERT_TRUE(qt.NotifyChannel(kNever, "plain"));
    ASSERT_TRUE(qt.NotifyChannel(kNever, "plain"));
    ASSERT_TRUE(qt.NotifyChannel(kNever, "Mixed_Queue"));
    // Notifications are sent at commit, so these three must never reach the listener.
    ASSERT_TRUE(tx->Rollback(kNever));
  }
  {
    auto tx = conn.Begin(kNever);
    ASSERT_TRUE(tx);
    Queries qt(*tx);
    ASSERT_TRUE(qt.NotifyChannel(kNever, "plain"));
    ASSERT_TRUE(qt.NotifyChannel(kNever, "plain"));
    ASSERT_TRUE(qt.NotifyChannel(kNever, "Mixed_Queue"));
    ASSERT_TRUE(tx->Commit(kNever));
  }
  ASSERT_TRUE(q.NotifyChannel(kNever, "plain"));  // a marker after the transaction's own
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto n = listener.WaitForNotification(kNever);
    ASSERT_TRUE(n) << n.error().What();
    got.push_back(n->channel + "/" + n->payload);
  }
  // The server folds equal notifications of one transaction into one, so the two for "plain"
  // arrive as one, ahead of "Mixed_Queue". The last "plain" comes from the separate call after the
  // commit.
  EXPECT_EQ(got, (std::vector<std::string>{"plain/", "Mixed_Queue/", "plain/"}));
  // Nothing else is pending.
  CancelSource stop;
  auto more = std::async(std::launch::async, [&] { return listener.WaitForNotification(stop.scope()); });
  // Not a fatal check, so the cancel below is reached even if something did arrive. Without the
  // cancel, get() would wait for a notification that never comes.
  EXPECT_EQ(more.wait_for(200ms), std::future_status::timeout);
  stop.Cancel();
  EXPECT_FALSE(more.get());
}

TEST_F(Statements, StatementsArePreparedOncePerConnection) {
  std::int64_t id = AddTask("q", "{}");
  // Taken after the setup calls and AddTask, so the statements those ran and prepared do not enter
  // the differences.
  auto before = conn.GetStats();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(q.ReleaseTask(kNever, {id, kMine, 1}));
    ASSERT_TRUE(q.NodeHeartbeat(kNever, node));
  }
  auto after = conn.GetStats();
  // Three rounds of two statements make 6 executions but 2 prepares. The release matches no claim,
  // yet it still goes to the server and is counted.
  EXPECT_EQ(after.statements - before.statements, 6);
  EXPECT_EQ(after.prepares - before.prepares, 2);
}

TEST_F(Statements, ManyReturnsEmptyListAndErrorOnScanFailure) {
  // A scan failure: a value that does not fit the row record.
  MustExec(conn, "ALTER TABLE drovane.secret ALTER COLUMN value DROP NOT NULL");
  MustExec(conn, "INSERT INTO drovane.secret(name, value) VALUES ('n', NULL)");
  // The row cannot be read into its record, so the call as a whole returns an error and not a list
  // that lacks the row.
  auto r = q.GetSecrets(kNever, {"n"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("NULL"), std::string::npos);
}

}  // namespace
}  // namespace drovane::db::test
