/*
 * Checks that a freshly migrated temporary database lists 16 tables in schema drovane.
 */
#include <gtest/gtest.h>

#include "support/pg.hpp"

namespace drovane::test {

TEST(TestDatabase, FreshMigratedDatabaseHasTheSchema) {
  TempDatabase db;
  EXPECT_EQ(db.Value("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'drovane'"), "16");
}

}  // namespace drovane::test
