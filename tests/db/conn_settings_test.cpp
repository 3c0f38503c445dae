// What the pool adds to a connection string: a connect timeout, TCP
// keepalives and a user timeout, each only where the string sets nothing.
#include <gtest/gtest.h>

#include <map>

#include "db/connection.hpp"
#include "db_test_util.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::db::test {
namespace {

using namespace std::chrono_literals;

std::map<std::string, std::string> Settings(const std::string& conn) {
  std::optional<std::string> max;
  auto spec = ParseConnString(conn, &max);
  EXPECT_TRUE(spec) << conn;
  std::map<std::string, std::string> out;
  if (!spec) return out;
  for (std::size_t i = 0; i < spec->keywords.size(); ++i) out[spec->keywords[i]] = spec->values[i];
  return out;
}

TEST(ConnSettings, DeadPeersAreNoticedUnlessTheStringSaysOtherwise) {
  struct Case {
    const char* conn;
    const char* connect_timeout;
    const char* idle;
    const char* interval;
    const char* count;
    const char* user_timeout;
  };
  const Case cases[] = {
      {"host=db.example dbname=x", "10", "10", "5", "3", "30000"},
      {"host=db.example connect_timeout=3 keepalives_idle=60", "3", "60", "5", "3", "30000"},
      {"host=db.example keepalives_interval=1 keepalives_count=9 tcp_user_timeout=0", "10", "10", "1", "9", "0"},
      {"postgresql://db.example/x?tcp_user_timeout=5000&connect_timeout=4", "4", "10", "5", "3", "5000"},
  };
  for (const auto& c : cases) {
    auto s = Settings(c.conn);
    EXPECT_EQ(s["connect_timeout"], c.connect_timeout) << c.conn;
    EXPECT_EQ(s["keepalives_idle"], c.idle) << c.conn;
    EXPECT_EQ(s["keepalives_interval"], c.interval) << c.conn;
    EXPECT_EQ(s["keepalives_count"], c.count) << c.conn;
    EXPECT_EQ(s["tcp_user_timeout"], c.user_timeout) << c.conn;
  }
  std::optional<std::string> max;
  auto spec = ParseConnString("host=db.example", &max);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->connect_timeout, 10s);
}

// Slow (about 10 s): a connection idle for longer than the pool's check age
// is asked for an answer before it is handed out; one that no longer answers
// (its peer gone silent) is replaced.
TEST(SlowPool, AnIdleConnectionThatNoLongerAnswersIsReplaced) {
  drovane::test::TempDatabase tdb{false};
  auto direct = MustPool(tdb.ConnString());
  auto admin = MustAcquire(*direct);
  drovane::test::TcpProxy relay(std::stoi(Value(admin, "SHOW port")));
  const std::string user = Value(admin, "SELECT current_user");
  admin.Release();
  auto pool = MustPool("host=127.0.0.1 port=" + std::to_string(relay.Port()) + " user=" + user +
                       " dbname=" + tdb.Name());
  std::string pid;
  {
    auto c = MustAcquire(*pool);
    pid = Value(c, "SELECT pg_backend_pid()");
  }
  relay.Freeze(true);
  SleepFor(5500ms);
  auto c = MustAcquire(*pool);
  EXPECT_NE(Value(c, "SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(pool->GetStats().opened, 2);
}

}  // namespace
}  // namespace drovane::db::test
