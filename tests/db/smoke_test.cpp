/*
 * Upserts a node, adds a task on its own connection's queries, then claims it inside a transaction
 * and commits, checking that the claimed row has the id and JSON text of the added task.
 */
#include <gtest/gtest.h>

#include "db/queries.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {

TEST(DbSmoke, ClaimAndComplete) {
  drovane::test::TempDatabase tdb;
  auto pool = MustPool(tdb.ConnString());
  ASSERT_TRUE(pool);
  auto conn = MustAcquire(*pool);
  Queries q(conn);
  auto node = q.UpsertNode(Scope::Never(), {"host-a", "10.0.0.1"});
  ASSERT_TRUE(node) << node.error().What();
  auto id = q.CreateTask(Scope::Never(), {"q1", std::string(R"({"a": 1})")});
  ASSERT_TRUE(id) << id.error().What();
  auto tx = conn.Begin(Scope::Never());
  ASSERT_TRUE(tx) << tx.error().What();
  // The claim runs on the transaction, so it lasts only once the commit succeeds.
  Queries qt(*tx);
  auto rows = qt.DequeTasks(Scope::Never(), {&node->NodeID, "q1", 1});
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].TaskID, *id);
  EXPECT_EQ((*rows)[0].InData, R"({"a": 1})");
  EXPECT_TRUE((*rows)[0].CreatedAt.valid);
  ASSERT_TRUE(tx->Commit(Scope::Never()));
}

}  // namespace drovane::db::test
