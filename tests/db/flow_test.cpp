// The claims of limited queues, statement by statement: what each limit
// lets through, the groups that tasks get, and the wake-up of a full rate
// window.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/queries.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;

const Scope kNever = Scope::Never();

class FlowClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = MustPool(tdb.ConnString());
    conn = MustAcquire(*pool);
    auto n = Queries(conn).UpsertNode(kNever, {"n1", "ip"});
    ASSERT_TRUE(n);
    node = n->NodeID;
  }

  void Limit(const UpsertQueueFlowParams& p) { ASSERT_TRUE(Queries(conn).UpsertQueueFlow(kNever, p)); }

  // Adds a task; the input's value "c" names its group.
  std::int64_t Add(const std::string& queue, const std::string& in, int priority = 0) {
    return std::stoll(Value(conn,
                            "INSERT INTO drovane.task(queue, in_data, priority) VALUES ($1, $2::jsonb, $3) "
                            "RETURNING task_id",
                            {Param::Text(queue), Param::Text(in), Param::Int32(priority)}));
  }

  // One claim of up to limit tasks, as a worker makes it: the lock, then the
  // claim, in one transaction. The groups of the tasks claimed, in id order.
  std::vector<std::string> Claim(const std::string& queue, int limit, bool fair = false) {
    auto tx = conn.Begin(kNever);
    EXPECT_TRUE(tx);
    if (!tx) return {};
    Queries q(*tx);
    EXPECT_TRUE(q.LockQueueFlow(kNever, queue));
    const DequeTasksParams p{&node, queue, limit, 1, 60};
    auto rows = fair ? q.DequeFairTasks(kNever, p) : q.DequeFlowTasks(kNever, p);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().What());
    EXPECT_TRUE(tx->Commit(kNever));
    std::vector<std::string> groups;
    if (!rows) return groups;
    for (const auto& r : *rows) {
      groups.push_back(Value(conn, "SELECT coalesce(in_data->>'c', '-') FROM drovane.task WHERE task_id = $1",
                             {Param::Int64(r.TaskID)}));
    }
    return groups;
  }

  // Ends the running tasks of a group, as a completion would.
  void End(const std::string& queue, const std::string& group) {
    MustExec(
        conn,
        "DELETE FROM drovane.task WHERE queue = $1 AND locked_by IS NOT NULL AND coalesce(in_data->>'c', '-') = $2",
        {Param::Text(queue), Param::Text(group)});
  }

  TempDatabase tdb;
  std::shared_ptr<Pool> pool;
  Conn conn;
  std::int64_t node = 0;
};

// At most concurrency_per_group tasks of one group run; tasks without a
// value at the path are not held back, and a group's ended task frees its
// place.
TEST_F(FlowClaim, ConcurrencyPerGroupHoldsBackTheGroupsThatAreFull) {
  Limit({.Queue = "f", .GroupPath = {"c"}, .ConcurrencyPerGroup = 1});
  for (const char* in : {R"({"c": "a"})", R"({"c": "a"})", R"({"c": "b"})", R"({"c": "a"})", R"({"x": 1})",
                         R"({"c": "b"})", R"({"c": null})"}) {
    Add("f", in);
  }
  EXPECT_EQ(Claim("f", 10), (std::vector<std::string>{"a", "b", "-", "-"}));
  EXPECT_EQ(Claim("f", 10), std::vector<std::string>{});
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.task WHERE queue = 'f' AND locked_by IS NULL"), "3");
  EXPECT_EQ(Value(conn, "SELECT sum(attempts) FROM drovane.task WHERE queue = 'f' AND locked_by IS NULL"), "0");
  End("f", "a");
  EXPECT_EQ(Claim("f", 10), (std::vector<std::string>{"a"}));
  End("f", "a");
  End("f", "b");
  EXPECT_EQ(Claim("f", 10), (std::vector<std::string>{"a", "b"}));
}

// A group's limit counts the tasks that run now, also those of a claim that
// asks for several at once.
TEST_F(FlowClaim, OneClaimTakesNoMoreOfAGroupThanItsPlaces) {
  Limit({.Queue = "f", .GroupPath = {"c"}, .ConcurrencyPerGroup = 2});
  for (int i = 0; i < 5; ++i) Add("f", R"({"c": "a"})");
  Add("f", R"({"c": "b"})");
  EXPECT_EQ(Claim("f", 4), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(Claim("f", 4), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Claim("f", 4), std::vector<std::string>{});
}

// A rate limit lets tasks starts into its window up to its count; a full
// window says when it lets one in again.
TEST_F(FlowClaim, RateLimitCountsTheStartsOfItsWindow) {
  Limit({.Queue = "r", .RateTasks = 3, .RatePerMs = 3600 * 1000});
  for (int i = 0; i < 5; ++i) Add("r", R"({"c": "a"})");
  EXPECT_EQ(Value(conn, "SELECT bool_and(group_key IS NULL) FROM drovane.task"), "t");
  auto wake = Queries(conn).FlowWake(kNever, "r");
  ASSERT_TRUE(wake);
  EXPECT_EQ(*wake, -1);
  EXPECT_EQ(Claim("r", 2).size(), 2u);
  EXPECT_EQ(Claim("r", 2).size(), 1u);
  EXPECT_EQ(Claim("r", 2).size(), 0u);
  End("r", "a");
  EXPECT_EQ(Claim("r", 2).size(), 0u);  // ended tasks still count: they started
  wake = Queries(conn).FlowWake(kNever, "r");
  ASSERT_TRUE(wake);
  EXPECT_GT(*wake, 3500 * 1000);
  EXPECT_LE(*wake, 3600 * 1000);
  // The window moves on: starts older than it no longer count, and are removed.
  MustExec(conn, "UPDATE drovane.flow_start SET started_at = started_at - interval '59 minutes 59 seconds'");
  EXPECT_EQ(Claim("r", 5).size(), 0u);
  MustExec(conn, "UPDATE drovane.flow_start SET started_at = started_at - interval '2 seconds'");
  EXPECT_EQ(Claim("r", 5).size(), 2u);
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.flow_start"), "2");
}

// With per_group, each group has a window of its own.
TEST_F(FlowClaim, RateLimitPerGroup) {
  Limit({.Queue = "r", .GroupPath = {"c"}, .RateTasks = 1, .RatePerMs = 3600 * 1000, .RatePerGroup = true});
  for (const char* in : {R"({"c": "a"})", R"({"c": "a"})", R"({"c": "b"})", R"({})", R"({})"}) Add("r", in);
  EXPECT_EQ(Claim("r", 10), (std::vector<std::string>{"a", "b", "-", "-"}));
  End("r", "a");
  EXPECT_EQ(Claim("r", 10), std::vector<std::string>{});
  auto wake = Queries(conn).FlowWake(kNever, "r");
  ASSERT_TRUE(wake);
  EXPECT_GT(*wake, 0);
}

// A fair claim takes the groups in turn: one that has not started for the
// longest first, whatever the backlog of another.
TEST_F(FlowClaim, FairClaimsTakeTheGroupsInTurn) {
  Limit({.Queue = "q", .GroupPath = {"c"}, .Fair = true});
  for (int i = 0; i < 50; ++i) Add("q", R"({"c": "big"})");
  Add("q", R"({"c": "x"})");
  Add("q", R"({"c": "y"})");
  Add("q", R"({"c": "y"})");
  Add("q", R"({"n": 1})");
  std::vector<std::string> order;
  for (int i = 0; i < 8; ++i) {
    auto got = Claim("q", 1, true);
    ASSERT_EQ(got.size(), 1u);
    order.push_back(got[0]);
    End("q", got[0]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"big", "x", "y", "-", "big", "y", "big", "big"}));
  // Within a group, priority still comes first.
  const auto id = Add("q", R"({"c": "x"})", 5);
  Add("q", R"({"c": "x"})");
  (void)Claim("q", 1, true);  // big, or x: whichever turn is older
  EXPECT_EQ(Value(conn, "SELECT locked_by IS NOT NULL FROM drovane.task WHERE task_id = $1", {Param::Int64(id)}), "t");
}

// Tasks get their group at insert, whoever inserts them; a new group path
// gives the queue's tasks their groups again, and a queue without limits
// loses them.
TEST_F(FlowClaim, TasksGetTheirGroupFromTheQueuesPath) {
  Add("g", R"({"c": {"id": 7}, "d": "x"})");
  EXPECT_EQ(Value(conn, "SELECT coalesce(group_key, '<none>') FROM drovane.task"), "<none>");
  Limit({.Queue = "g", .GroupPath = {"c", "id"}, .ConcurrencyPerGroup = 1});
  Add("g", R"({"c": {"id": 7}})");
  Add("g", R"({"c": 1})");
  Add("g", std::string(R"({"c": {"id": ")") + std::string(300, 'x') + "\"}}");
  EXPECT_EQ(Column(conn, "SELECT group_key FROM drovane.task ORDER BY task_id"),
            (std::vector<std::string>{"7", "7", "",
                                      "md5:" + Value(conn, "SELECT md5('\"" + std::string(300, 'x') + "\"')")}));
  Limit({.Queue = "g", .GroupPath = {"d"}, .ConcurrencyPerGroup = 1});
  EXPECT_EQ(Column(conn, "SELECT group_key FROM drovane.task ORDER BY task_id"),
            (std::vector<std::string>{"\"x\"", "", "", ""}));
  ASSERT_TRUE(Queries(conn).DeleteQueueFlows(kNever, {"x", "g"}));
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.task WHERE group_key IS NOT NULL"), "0");
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM drovane.queue_flow"), "0");
}

}  // namespace
}  // namespace drovane::db::test
