// The claim holds back exactly the tasks that the view drovane.task_backedoff
// lists, whatever the mix of windows, keys, claimed and locked rows.
#include <algorithm>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "db/queries.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;

// Builds a random state of tasks and windows from a seed, then drains each queue one task at a
// time and compares the claimed ids with a plain query. The expected ids are the queue's unclaimed
// tasks, minus those in the view, minus those whose rows a second connection keeps locked. The
// claims of a queue share one transaction, so each sees the ones before it, and a rollback undoes
// them. The locking transaction has to stay open until the last queue is compared.
const Scope kNever = Scope::Never();

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// The parameter seeds the generator and, modulo 9, selects the task ids that the second connection
// locks.
class ClaimEquivalence : public ::testing::TestWithParam<unsigned> {};

TEST_P(ClaimEquivalence, ClaimHoldsBackExactlyWhatTheViewLists) {
  std::mt19937 rng(GetParam());
  // An empty list would make this a remainder by zero.
  auto pick = [&](const auto& options) { return options[rng() % options.size()]; };

  TempDatabase tdb;
  auto pool = MustPool(tdb.ConnString());
  auto conn = MustAcquire(*pool);
  Queries q(conn);
  auto n1 = q.UpsertNode(kNever, {"n1", "ip"});
  auto n2 = q.UpsertNode(kNever, {"n2", "ip"});
  ASSERT_TRUE(n1 && n2);

  const std::vector<std::string> queues = {"q0", "q1", "q2"};
  // 1.0 and 1.00 equal 1 as jsonb although their text differs.
  const std::vector<std::string> keys = {"1",      "2",    "1.0", "\"x\"", "\"y\"", R"({"z": 1})", R"({"z": 1.00})",
                                         "[1, 2]", "null", "true"};
  // A path that leads nowhere gives SQL NULL, which equals no key, while a JSON null at the path
  // does equal the key null.
  const std::vector<std::string> paths = {"{user}", "{a,b}", "{arr,1}", "{user,id}"};

  // Tasks: values at some of the paths, a few distinct creation times (ties).
  std::vector<std::string> values;
  for (int i = 0; i < 160; ++i) {
    std::vector<std::string> fields;
    // Case 0 lets {user} match a key and leaves {user,id} without a value. Case 1 does the
    // reverse: {user} then yields an object with an id, which equals none of the keys.
    switch (rng() % 4) {
      case 0: fields.push_back("\"user\": " + pick(keys)); break;
      case 1: fields.push_back(R"("user": {"id": )" + pick(keys) + "}"); break;
      case 2: break;  // no value at any path
      default: fields.push_back(R"("other": )" + pick(keys));
    }
    if (rng() % 2 == 0) fields.push_back(R"("a": {"b": )" + pick(keys) + "}");
    if (rng() % 3 == 0) fields.push_back(R"("arr": [0, )" + pick(keys) + "]");
    // If "a" was already added as an object, the text now has that key twice. jsonb keeps the last
    // one, so the array wins and {a,b} finds nothing.
    if (rng() % 5 == 0) fields.push_back(R"("a": [)" + pick(keys) + "]");  // a non-object at a path step
    std::string in = "{";
    for (std::size_t f = 0; f < fields.size(); ++f) in += (f ? ", " : "") + fields[f];
    in += "}";
    std::string locked = rng() % 5 == 0 ? std::to_string(rng() % 2 ? n1->NodeID : n2->NodeID) : "NULL";
    // Added so long ago: created and due then.
    const std::string at = "now() - interval '" + std::to_string(rng() % 12) + " seconds'";
    values.push_back("('" + pick(queues) + "', '" + in + "'::jsonb, " + at + ", " + at + ", " + locked + ")");
  }
  // One statement inserts all rows because now() is fixed within it: 160 tasks then share at most
  // 12 creation times.
  std::string insert = "INSERT INTO drovane.task(queue, in_data, created_at, run_at, locked_by) VALUES ";
  for (std::size_t i = 0; i < values.size(); ++i) insert += (i ? ", " : "") + values[i];
  MustExec(conn, insert);

  // Windows: live and expired, on every path, for every queue.
  std::string windows = "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) VALUES ";
  for (int i = 0; i < 14; ++i) {
    // Of the 14 windows, i = 0, 3, 6, 9 and 12 ended an hour ago; the other nine last another
    // hour.
    windows += std::string(i ? ", " : "") + "('" + pick(queues) + "', '" + pick(paths) + "', '" + pick(keys) +
               "'::jsonb, now() " + (i % 3 == 0 ? "-" : "+") + " interval '1 hour')";
  }
  MustExec(conn, windows);

  // Rows that another transaction has locked are skipped, not waited for.
  auto locker = MustAcquire(*pool);
  auto ltx = locker.Begin(kNever);
  ASSERT_TRUE(ltx);
  // With seed 3 this locks the unclaimed tasks 3, 12, 21 and so on, until ltx ends.
  auto locked = AsSet(Column(*ltx,
                             "SELECT task_id FROM drovane.task WHERE locked_by IS NULL AND task_id % 9 = $1 "
                             "FOR UPDATE",
                             {Param::Int64(GetParam() % 9)}));

  // The state covers the interesting cases.
  const auto held_back = AsSet(Column(conn, "SELECT task_id FROM drovane.task_backedoff"));
  EXPECT_GT(held_back.size(), 0u);
  // These tasks must stay claimable; a claim that ignored the end of a window would wrongly hold
  // them back.
  EXPECT_GT(std::stoi(Value(conn,
                            "SELECT count(*) FROM drovane.task t WHERE locked_by IS NULL AND EXISTS "
                            "(SELECT 1 FROM drovane.task_backoff b WHERE b.until < now() "
                            "AND t.in_data #> b.backoff_path = b.backoff_key) "
                            "AND task_id NOT IN (SELECT task_id FROM drovane.task_backedoff)")),
            0)
      << "no task matches only an expired window";
  EXPECT_GT(locked.size(), 0u);

  for (const auto& queue : queues) {
    SCOPED_TRACE(queue);
    std::set<std::string> expected;
    for (const auto& id : Column(conn,
                                 "SELECT task_id FROM drovane.task WHERE queue = $1 AND locked_by IS NULL "
                                 "AND task_id NOT IN (SELECT task_id FROM drovane.task_backedoff)",
                                 {Param::Text(queue)})) {
      if (!locked.contains(id)) expected.insert(id);
    }

    auto tx = conn.Begin(kNever);
    ASSERT_TRUE(tx);
    Queries qt(*tx);
    std::set<std::string> claimed;
    std::chrono::system_clock::time_point last{};
    for (;;) {
      auto r = qt.DequeTasks(kNever, {&n1->NodeID, queue, 1});
      ASSERT_TRUE(r) << r.error().What();
      if (r->empty()) break;
      ASSERT_EQ(r->size(), 1u);
      const auto& row = r->front();
      EXPECT_EQ(row.Queue, queue);
      // Equal times are allowed, since tied tasks have no order that this test relies on.
      EXPECT_GE(row.CreatedAt.time, last) << "claims come oldest first";
      last = row.CreatedAt.time;
      EXPECT_TRUE(claimed.insert(std::to_string(row.TaskID)).second);
      ASSERT_LE(claimed.size(), values.size());
    }
    ASSERT_TRUE(tx->Rollback(kNever));
    EXPECT_EQ(claimed, expected);
  }
  ASSERT_TRUE(ltx->Rollback(kNever));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ClaimEquivalence, ::testing::Values(1u, 2u, 3u, 4u));

}  // namespace
}  // namespace drovane::db::test
