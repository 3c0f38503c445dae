// Reading and rewriting connection strings without connecting.
#include "db/conn_string.hpp"

#include <gtest/gtest.h>

namespace drovane::db {
namespace {

// Checks that a value can be read from a keyword string or a URL, and that a rewritten string
// still means the same apart from the changed value. Reading tells an unset keyword, which gives
// nullopt, from a quoted or escaped one, which comes back plain. The rewriting test reads its own
// result back, so it does not depend on how the new string is spelled.
TEST(ConnString, ValuesAreReadFromBothForms) {
  struct Case {
    const char* conn;
    const char* keyword;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"host=/tmp port=5433 dbname=x", "port", "5433"},
      {"host=/tmp dbname='a b' user=me", "dbname", "a b"},
      {"host=/tmp dbname='it\\'s'", "dbname", "it's"},
      {"postgresql://me@db.example:6000/work?sslmode=disable", "port", "6000"},
      {"postgresql://me@db.example:6000/work?sslmode=disable&pool_max_conns=3", "sslmode", "disable"},
      {"host=/tmp pool_max_conns=3", "pool_max_conns", std::nullopt},
      {"host=/tmp", "port", std::nullopt},
      {"host=/tmp dbname", "host", std::nullopt},  // not a connection string
  };
  for (const auto& c : cases) EXPECT_EQ(ConnStringValue(c.conn, c.keyword), c.want) << c.conn;
}

TEST(ConnString, AValueIsReplacedOrAddedAndReadsBackTheSame) {
  struct Case {
    const char* conn;
    const char* value;
  };
  const Case cases[] = {
      {"host=/tmp port=5433 dbname=old", "new"},
      {"host=/tmp port=5433", "new"},
      {"postgresql://me@db.example:6000/work?pool_max_conns=3", "other"},
      {"host=/tmp", "with blank"},
      {"host=/tmp", "quote'and\\backslash"},
      {"host=/tmp", ""},
  };
  for (const auto& c : cases) {
    auto changed = WithConnStringValue(c.conn, "dbname", c.value);
    ASSERT_TRUE(changed) << c.conn;
    // For the empty value this demands a keyword that is set to "", not one that is missing.
    EXPECT_EQ(ConnStringValue(*changed, "dbname"), c.value) << *changed;
    EXPECT_EQ(ConnStringValue(*changed, "host"), ConnStringValue(c.conn, "host")) << *changed;
    std::optional<std::string> max;
    auto spec = ParseConnString(*changed, &max);
    ASSERT_TRUE(spec) << *changed;
    std::optional<std::string> max_before;
    ASSERT_TRUE(ParseConnString(c.conn, &max_before));
    // ConnStringValue finds nothing for pool_max_conns, so its survival has to be checked through
    // ParseConnString.
    EXPECT_EQ(max, max_before) << *changed;
  }
  EXPECT_FALSE(WithConnStringValue("host=/tmp dbname", "dbname", "x"));
}

}  // namespace
}  // namespace drovane::db
