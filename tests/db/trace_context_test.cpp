// The trace context that a producer gives a task: what add_task and the task
// table take and refuse, and where the context goes with the task (the
// claim, a failure row, a retry, a follow-up added by the worker).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "admin/admin.hpp"
#include "db/queries.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;

const Scope kNever = Scope::Never();

const std::string kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

class TraceContext : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::stoll(tdb.Value(
        "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('h', '10.0.0.1', true) RETURNING node_id"));
    me = *Queries(conn).RegisterInstance(kNever, {node, 100, 60, {}});
  }

  TempDatabase tdb;
  std::shared_ptr<Pool> pool = MustPool(tdb.ConnString());
  Conn conn = MustAcquire(*pool);
  std::int64_t node = 0;
  std::int64_t me = 0;
};

// Calls of five or six arguments work as before; the context goes in by
// name, or as the seventh and eighth argument, and an empty tracestate is
// none.
TEST_F(TraceContext, AddTaskTakesTheContextByNameAndKeepsOlderCalls) {
  EXPECT_FALSE(tdb.Value("SELECT drovane.add_task('q', '{}', now(), 0, NULL)").empty());
  EXPECT_FALSE(tdb.Value("SELECT drovane.add_task('q', '{}', now(), 0, NULL, NULL)").empty());
  const std::string a = tdb.Value("SELECT drovane.add_task('q', '{}', traceparent => '" + kParent + "')");
  const std::string b =
      tdb.Value("SELECT drovane.add_task('q', '{}', now(), 0, NULL, NULL, '" + kParent + "', 'vendor=abc, x@y=1')");
  const std::string c =
      tdb.Value("SELECT drovane.add_task('q', '{}', traceparent => '" + kParent + "', tracestate => '')");
  auto ctx = [&](const std::string& id) {
    return tdb.Value(
        "SELECT coalesce(traceparent, '-') || ' ' || coalesce(tracestate, '-') FROM drovane.task "
        "WHERE task_id = " +
        id);
  };
  EXPECT_EQ(ctx(a), kParent + " -");
  EXPECT_EQ(ctx(b), kParent + " vendor=abc, x@y=1");
  EXPECT_EQ(ctx(c), kParent + " -");
  // A later version is read as its first four fields.
  EXPECT_FALSE(
      tdb.Value("SELECT drovane.add_task('q', '{}', traceparent => '01" + kParent.substr(2) + "-whatever-comes')")
          .empty());
  // The rights stay as they were: the login role may call it, PUBLIC may not.
  EXPECT_EQ(tdb.Value("SELECT has_function_privilege('drovane', 'drovane.add_task(text, jsonb, timestamptz, integer, "
                      "text, bigint[], text, text)', 'EXECUTE')::text || ' ' || "
                      "has_function_privilege('public', 'drovane.add_task(text, jsonb, timestamptz, integer, text, "
                      "bigint[], text, text)', 'EXECUTE')::text"),
            "true false");
}

// A malformed context is refused with why, and adds nothing, through
// add_task and through a row that a producer inserts itself.
TEST_F(TraceContext, MalformedContextsAreRefusedAndAddNothing) {
  struct Case {
    std::string parent;  // SQL literal
    std::string state;   // SQL literal
    std::string error;
  };
  const std::string ids = kParent.substr(2, 51);  // "-<trace id>-<span id>-"
  const std::vector<Case> cases = {
      {"''", "NULL", "not a W3C trace context"},
      {"'00-0AF7651916CD43DD8448EB211C80319C-B7AD6B7169203331-01'", "NULL", "not a W3C trace context"},
      {"'00" + ids + "1'", "NULL", "not a W3C trace context"},
      {"'" + kParent + "-more'", "NULL", "not a W3C trace context"},
      {"'01" + ids + "01x'", "NULL", "not a W3C trace context"},
      {"'ff" + ids + "01'", "NULL", "version ff is invalid"},
      {"'00-00000000000000000000000000000000-b7ad6b7169203331-01'", "NULL", "trace id of all zeros"},
      {"'00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01'", "NULL", "parent id of all zeros"},
      {"'01" + ids + "01-' || repeat('a', 300)", "NULL", "the most is 256"},
      {"E'00" + ids + "01\\n'", "NULL", "not a W3C trace context"},
      {"E'" + kParent + "\\r\\nX-Injected: 1'", "NULL", "not a W3C trace context"},
      {"NULL", "'a=1'", "a tracestate needs a traceparent"},
      {"'" + kParent + "'", "repeat('a=1,', 130)", "the most is 512"},
      {"'" + kParent + "'", "'Upper=1'", "not a W3C list"},
      {"'" + kParent + "'", "'a=1,b'", "member 2"},
      {"'" + kParent + "'", "E'a=1\\nb=2'", "not a W3C list"},
      {"'" + kParent + "'", "'a=x=y'", "not a W3C list"},
      {"'" + kParent + "'", "'a=1,a=2'", "names key a twice"},
      {"'" + kParent + "'", "(SELECT string_agg('k' || i || '=1', ',') FROM generate_series(1, 33) i)",
       "33 members; the most is 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.parent + " / " + c.state);
    auto r = conn.Exec(
        kNever, "SELECT drovane.add_task('q', '{}', traceparent => " + c.parent + ", tracestate => " + c.state + ")");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
    auto direct = conn.Exec(kNever,
                            "INSERT INTO drovane.task(queue, in_data, traceparent, tracestate) VALUES ('q', "
                            "'{}', " +
                                c.parent + ", " + c.state + ")");
    ASSERT_FALSE(direct);
    EXPECT_NE(direct.error().What().find("task_trace_context_valid"), std::string::npos) << direct.error().What();
  }
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task"), "0");
  // The enqueue command's path says the same.
  admin::EnqueueOptions bad;
  bad.traceParent = "00-nothex";
  auto e = admin::Enqueue(*pool, kNever, "q", "{}", bad);
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().What().find("not a W3C trace context"), std::string::npos) << e.error().What();
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task"), "0");
}

// The claim hands the context to the worker; a failed run's row keeps it,
// and a retry of the task carries it on; a follow-up gets the one it is
// given.
TEST_F(TraceContext, TheContextGoesWithTheClaimTheFailureAndTheRetry) {
  admin::EnqueueOptions traced;
  traced.traceParent = kParent;
  traced.traceState = "v=1";
  auto added = admin::Enqueue(*pool, kNever, "q", "{}", traced);
  ASSERT_TRUE(added) << added.error().What();
  auto rows = Queries(conn).DequeTasks(kNever, {&node, "q", 1, me, 60});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().TraceParent.value_or(""), kParent);
  EXPECT_EQ(rows->front().TraceState.value_or(""), "v=1");
  const ClaimRef ref{added->id, me, 1};
  ASSERT_TRUE(Queries(conn).CreateTaskFailure(kNever, {"log", ref, 1, "exit"}));
  ASSERT_TRUE(Queries(conn).DeleteTask(kNever, ref));
  EXPECT_EQ(tdb.Value("SELECT traceparent || ' ' || tracestate FROM drovane.failed_task"), kParent + " v=1");
  auto again = admin::Retry(*pool, kNever, added->id);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_EQ(tdb.Value("SELECT traceparent || ' ' || tracestate FROM drovane.task WHERE task_id = " +
                      std::to_string(again->task_id)),
            kParent + " v=1");

  const std::string child = "00-0af7651916cd43dd8448eb211c80319c-1111111111111111-01";
  auto id = Queries(conn).CreateTask(kNever, {"f", std::string("{}"), {}, child, std::nullopt});
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(tdb.Value("SELECT traceparent || coalesce(tracestate, '-') FROM drovane.task WHERE task_id = " +
                      std::to_string(*id)),
            child + "-");
}

}  // namespace
}  // namespace drovane::db::test
