// Pools for a fleet: closing connections that sat idle too long, and talking
// to the server through a transaction pooler (no statement or setting that
// outlives its transaction).
#include <chrono>
#include <thread>
#include <vector>

#include "db/migrate.hpp"
#include "db/queries.hpp"
#include "db_test_util.hpp"
#include "support/eventually.hpp"
#include "support/pgbouncer.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::EventuallyEquals;
using drovane::test::TempDatabase;
using namespace std::chrono_literals;

TEST(PoolCreate, MaxConnIdleTimeSettingIsTakenOut) {
  for (const char* ok : {"host=/tmp pool_max_conn_idle_time=500ms dbname=x", "pool_max_conn_idle_time=90s",
                         "pool_max_conn_idle_time='1h30m' pool_max_conns=2",
                         "postgresql://localhost/db?pool_max_conn_idle_time=5m&application_name=x"}) {
    auto p = Pool::New(Scope::Never(), ok);
    EXPECT_TRUE(p) << ok << ": " << p.error().What();
  }
  for (const char* bad : {"pool_max_conn_idle_time=0s", "pool_max_conn_idle_time=5", "pool_max_conn_idle_time=1d",
                          "pool_max_conn_idle_time=soon", "postgresql://h/d?pool_max_conn_idle_time=-1s"}) {
    auto p = Pool::New(Scope::Never(), bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_NE(p.error().What().find("cannot parse pool_max_conn_idle_time"), std::string::npos) << p.error().What();
  }
}

// A pool that served a burst on four connections and is then used by one
// periodic caller (as the heartbeat uses an idle node's pool) keeps one
// connection; without any use it keeps none, and opens again on demand.
TEST(PoolIdle, ConnectionsIdleTooLongAreClosed) {
  TempDatabase tdb{false};
  auto pool = MustPool(tdb.ConnString() + " pool_max_conns=4 pool_max_conn_idle_time=300ms");
  {
    std::vector<Conn> burst;
    for (int i = 0; i < 4; ++i) burst.push_back(MustAcquire(*pool));
    for (auto& c : burst) MustExec(c, "SELECT 1");
  }
  EXPECT_EQ(pool->GetStats().open, 4);
  const auto periodicUse = [&] {
    auto c = MustAcquire(*pool);
    MustExec(c, "SELECT 1");
    c.Release();
    std::this_thread::sleep_for(50ms);  // the caller's period, not a synchronisation
    return pool->GetStats().open;
  };
  EXPECT_TRUE(EventuallyEquals(periodicUse, 1, 20s));
  EXPECT_EQ(pool->GetStats().closedIdle, 3);
  EXPECT_EQ(pool->GetStats().opened, 4);

  EXPECT_TRUE(EventuallyEquals([&] { return pool->GetStats().open; }, 0, 20s));
  EXPECT_EQ(pool->GetStats().closedIdle, 4);
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
                      "pg_backend_pid()"),
            "0");
  auto again = MustAcquire(*pool);
  EXPECT_EQ(Value(again, "SELECT 2"), "2");
  EXPECT_EQ(pool->GetStats().opened, 5);
}

TEST(PoolIdle, TheDefaultKeepsAConnectionThroughTheHeartbeatsPeriod) {
  EXPECT_GT(kDefaultMaxConnIdleTime, std::chrono::seconds(30));
}

std::shared_ptr<Pool> PoolerPool(const std::string& conn) {
  auto p = Pool::New(Scope::Never(), conn, PoolOptions{.transactionPooling = true});
  EXPECT_TRUE(p) << (p ? "" : p.error().What());
  return p ? *p : nullptr;
}

// With transaction pooling nothing is prepared under a name: every statement
// with parameters is parsed in the exchange that runs it, and each
// transaction of a batch goes in an exchange of its own.
TEST(TransactionPooling, StatementsGoUnnamedInTheirOwnExchange) {
  TempDatabase tdb{true};
  auto pool = PoolerPool(tdb.ConnString());
  auto conn = MustAcquire(*pool);
  auto before = pool->GetStats();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Value(conn, "SELECT $1::bigint * 2", {Param::Int64(i)}), std::to_string(2 * i));
  auto after = pool->GetStats();
  EXPECT_EQ(after.prepares - before.prepares, 0);
  EXPECT_EQ(after.statements - before.statements, 3);
  EXPECT_EQ(after.roundTrips - before.roundTrips, 3);

  Queries q(conn);
  auto node = q.UpsertNode(Scope::Never(), UpsertNodeParams{"pooled-host", "127.0.0.1"});
  ASSERT_TRUE(node) << node.error().What();
  for (int i = 0; i < 2; ++i) {
    before = pool->GetStats();
    auto tx = conn.Begin(Scope::Never(), TxOptions{.lockTimeout = 1500ms});
    ASSERT_TRUE(tx);
    Queries tq(*tx);
    ASSERT_TRUE(tq.NodeHeartbeat(Scope::Never(), node->NodeID));
    MustExec(*tx, "UPDATE drovane.node SET ip_address = $1 WHERE node_id = $2",
             {Param::Text("127.0.0.2"), Param::Int64(node->NodeID)});
    ASSERT_TRUE(tx->Commit(Scope::Never()));
    after = pool->GetStats();
    EXPECT_EQ(after.roundTrips - before.roundTrips, 4);  // BEGIN with its setting, the heartbeat, the update, COMMIT
    EXPECT_EQ(after.prepares - before.prepares, 0);
  }
  // A pooler may hand each transaction to another server connection, so a
  // batch goes one transaction per exchange, with its settings.
  Batch batch;
  for (int i = 0; i < 2; ++i) {
    batch.Begin(TxOptions{.lockTimeout = 1500ms});
    (void)Queries(batch.Add()).NodeHeartbeat(Scope::Never(), node->NodeID);
  }
  before = pool->GetStats();
  auto answers = conn.Send(Scope::Never(), batch);
  ASSERT_TRUE(answers) << answers.error().What();
  ASSERT_EQ(answers->size(), 2u);
  for (auto& a : *answers) EXPECT_TRUE(a.Committed()) << a.Err()->What();
  after = pool->GetStats();
  EXPECT_EQ(after.roundTrips - before.roundTrips, 2);
  EXPECT_EQ(after.statements - before.statements, 6);
  EXPECT_EQ(after.prepares - before.prepares, 0);
  // In two parts: the first transaction now, the other when the rest is
  // asked for.
  before = pool->GetStats();
  auto head = conn.Send(Scope::Never(), batch, nullptr, 1);
  ASSERT_TRUE(head) << head.error().What();
  ASSERT_EQ(head->size(), 1u);
  EXPECT_TRUE((*head)[0].Committed());
  EXPECT_EQ(pool->GetStats().roundTrips - before.roundTrips, 1);
  auto rest = conn.SendRest(Scope::Never());
  ASSERT_TRUE(rest) << rest.error().What();
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_TRUE((*rest)[0].Committed());
  EXPECT_EQ(pool->GetStats().roundTrips - before.roundTrips, 2);
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM pg_prepared_statements"), "0");
  EXPECT_EQ(Value(conn, "SELECT ip_address FROM drovane.node WHERE hostname = 'pooled-host'"), "127.0.0.2");
}

// The one session setting the pool would make (an ISO DateStyle for reading
// time stamps) is not made behind a pooler: a server whose DateStyle is
// another is refused with a word on how to set it.
TEST(TransactionPooling, NoSessionSettingIsSent) {
  TempDatabase tdb{false};
  tdb.Exec("ALTER DATABASE " + tdb.Name() + " SET DateStyle = 'SQL, DMY'");
  auto direct = MustPool(tdb.ConnString());
  auto conn = MustAcquire(*direct);
  EXPECT_EQ(Value(conn, "SHOW DateStyle"), "ISO, DMY");

  auto pooled = PoolerPool(tdb.ConnString());
  auto refused = pooled->Acquire(Scope::Never());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().What().find("the server's DateStyle is \"SQL, DMY\", and with transaction_pooling the "
                                        "service sends no session setting: set DateStyle to ISO"),
            std::string::npos)
      << refused.error().What();

  tdb.Exec("ALTER DATABASE " + tdb.Name() + " SET DateStyle = 'ISO, DMY'");
  auto ok = MustAcquire(*pooled);
  EXPECT_EQ(Value(ok, "SHOW DateStyle"), "ISO, DMY");
}

// A pooler that takes no start-up options (PgBouncer in session mode, reached
// without transaction_pooling): the pool's first connection is refused for
// its lock timeout setting, and the pool then connects without it and sets
// the lock timeout in each transaction.
TEST(PoolLockTimeout, APoolerThatRefusesStartUpOptionsGetsItPerTransaction) {
  TempDatabase tdb{false};
  drovane::test::PgBouncer bouncer{drovane::test::AdminConnString(),
                                   drovane::test::PgBouncerOptions{.poolMode = "session"}};
  auto pool = Pool::New(Scope::Never(), bouncer.ConnString(tdb.Name()), PoolOptions{.lockTimeout = 2500ms});
  ASSERT_TRUE(pool) << pool.error().What();
  for (int i = 0; i < 2; ++i) {
    auto conn = (*pool)->Acquire(Scope::Never());
    ASSERT_TRUE(conn) << conn.error().What();
    auto tx = conn->Begin(Scope::Never(), TxOptions{.lockTimeout = 2500ms});
    ASSERT_TRUE(tx) << tx.error().What();
    EXPECT_EQ(Value(*tx, "SHOW lock_timeout"), "2500ms");
    ASSERT_TRUE(tx->Commit(Scope::Never()));
  }
}

// A real PgBouncer in transaction mode that hands each transaction the
// server connection idle longest (round robin), with two server connections
// open: a statement prepared in one transaction is gone in the next.
class ThroughPgBouncer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two clients in a transaction at once make the pooler open two server
    // connections, which then take turns.
    auto a = MustPool(bouncer.ConnString(tdb.Name()));
    auto c1 = MustAcquire(*a);
    auto c2 = MustAcquire(*a);
    auto t1 = c1.Begin(Scope::Never());
    auto t2 = c2.Begin(Scope::Never());
    ASSERT_TRUE(t1 && t2);
    MustExec(*t1, "SELECT 1");
    MustExec(*t2, "SELECT 1");
    ASSERT_TRUE(t1->Commit(Scope::Never()) && t2->Commit(Scope::Never()));
  }

  TempDatabase tdb{false};
  drovane::test::PgBouncer bouncer{drovane::test::AdminConnString(),
                                   drovane::test::PgBouncerOptions{.extra = "server_round_robin = 1\n"}};
};

TEST_F(ThroughPgBouncer, NamedStatementsBreakAndUnnamedOnesWork) {
  const std::string sql = "SELECT $1::bigint + 1";
  auto named = MustPool(bouncer.ConnString(tdb.Name()));
  auto nc = MustAcquire(*named);
  std::vector<std::string> codes;
  for (int i = 0; i < 4; ++i) {
    auto r = nc.Query(Scope::Never(), sql, std::vector<Param>{Param::Int64(i)});
    if (!r) codes.push_back(r.error().FindCode());
  }
  EXPECT_FALSE(codes.empty()) << "the pooler kept one server connection for the client";

  auto pooled = PoolerPool(bouncer.ConnString(tdb.Name()));
  auto pc = MustAcquire(*pooled);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Value(pc, sql, {Param::Int64(i)}), std::to_string(i + 1));
}

TEST_F(ThroughPgBouncer, MigrateSaysItNeedsADirectConnection) {
  auto st = MigrateDb(bouncer.ConnString(tdb.Name()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().What().starts_with("migrate needs a direct connection to the server, not one through a "
                                    "transaction pooler"))
      << st.error().What();
}

}  // namespace
}  // namespace drovane::db::test
