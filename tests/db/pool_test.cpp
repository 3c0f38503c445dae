// The connection pool, connections, transactions and cancellation.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "db_test_util.hpp"
#include "support/eventually.hpp"
#include "support/silent_server.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;
using namespace std::chrono_literals;
using drovane::test::EventuallyEquals;

// Creating a pool reads the connection string but opens no connection. Connecting is left to
// Acquire, so a string that points at a server that isn't there still gives a pool.
TEST(PoolCreate, MakesNoConnection) {
  auto pool = MustPool("host=127.0.0.1 port=" + std::to_string(drovane::test::FreePort()) + " dbname=x");
  ASSERT_TRUE(pool);
  auto st = pool->GetStats();
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(st.opened, 0);
  // Without pool_max_conns the limit is the larger of 4 and the hardware thread count: 16 threads
  // give 16, 2 give 4. hardware_concurrency may return 0 when the count is unknown, and that gives
  // 4 as well.
  EXPECT_EQ(st.max, std::max(4, static_cast<int>(std::thread::hardware_concurrency())));
}

TEST(PoolCreate, UnusableStringsFailWithoutShowingTheirText) {
  // libpq quotes the part of the string it stumbled on; that part may belong
  // to a password, so it is left out.
  struct Case {
    const char* conn;
    const char* text;
  };
  // Each text is compared whole, after the common prefix. The second case quotes nothing from the
  // string, so libpq's wording stays complete; in the others the quoted part is replaced by a
  // marker.
  const Case cases[] = {
      {"host=localhost frobnicate=1", "invalid connection option (value not shown)"},
      {"host='unterminated", "unterminated quoted string in connection info string"},
      {"postgresql://host/db?frobnicate=1", "invalid URI query parameter: (value not shown)"},
      {"dbname", "missing \"=\" after (value not shown) in connection info string"},
  };
  for (const auto& c : cases) {
    auto p = Pool::New(Scope::Never(), c.conn);
    ASSERT_FALSE(p) << c.conn;
    EXPECT_EQ(p.error().What(), std::string("invalid connection string: ") + c.text);
  }
  // The search is for the prefix "s3cr" because some strings break the password up, by a space or
  // by the bad escape %zz, and the longer "s3cret" would not be found there.
  const char* secret = "s3cr";
  for (const char* conn : {"host=x password=s3cr et=1", "postgresql://u:s3cr%zzet@h/db", "postgresql://u:s3cret@[h/db",
                           "host=x password='s3cret", "postgresql://u:s3cret@h/db?s3cret=1", "host=x s3cret",
                           "host=x password=s3cret=x y"}) {
    auto p = Pool::New(Scope::Never(), conn);
    ASSERT_FALSE(p) << conn;
    EXPECT_EQ(p.error().What().find(secret), std::string::npos) << p.error().What();
    EXPECT_TRUE(p.error().What().starts_with("invalid connection string: ")) << p.error().What();
  }
}

// libpq refuses options it doesn't know, as the frobnicate cases above show. A string with
// pool_max_conns is accepted because the pool removes the setting before libpq reads the rest.
TEST(PoolCreate, MaxConnsSettingIsTakenOut) {
  struct Case {
    const char* conn;
    int max;
  };
  // The rows cover spaces around the equals sign, quoted values, and a URI with the setting alone
  // or between two others. In the fourth row pool_max_conns=9 is text inside a quoted value, so it
  // must be left alone and the limit is 5.
  const Case cases[] = {
      {"host=/tmp pool_max_conns=7 dbname=x", 7},
      {"pool_max_conns = 2", 2},
      {"host=/tmp dbname='a b' pool_max_conns='3'", 3},
      {"application_name='pool_max_conns=9' pool_max_conns=5", 5},
      {"postgresql://localhost/db?pool_max_conns=6", 6},
      {"postgresql://localhost/db?sslmode=disable&pool_max_conns=11&application_name=x", 11},
  };
  for (const auto& c : cases) {
    auto p = Pool::New(Scope::Never(), c.conn);
    ASSERT_TRUE(p) << c.conn << ": " << p.error().What();
    EXPECT_EQ((*p)->GetStats().max, c.max) << c.conn;
  }
  // Zero, a word and a negative number are refused when the pool is created, in both string forms,
  // and not replaced by the default.
  for (const char* bad : {"pool_max_conns=0", "pool_max_conns=many", "postgresql://h/d?pool_max_conns=-1"}) {
    EXPECT_FALSE(Pool::New(Scope::Never(), bad)) << bad;
  }
}

TEST(PoolCreate, KeptSettingsReachTheServer) {
  TempDatabase tdb{false};
  // Taking pool_max_conns out must leave the quoting around it whole: the value with a space in it
  // would otherwise be cut to "my". SHOW asks the server, so this checks what arrived there.
  auto pool = MustPool(tdb.ConnString() + " pool_max_conns=2 application_name='my app'");
  auto conn = MustAcquire(*pool);
  EXPECT_EQ(Value(conn, "SHOW application_name"), "my app");
}

TEST(PoolAcquire, UnreachableServerFailsWithLibpqError) {
  auto pool = MustPool("host=127.0.0.1 port=" + std::to_string(drovane::test::FreePort()) + " dbname=x user=y");
  auto c = pool->Acquire(Scope::Never());
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().What().find("Connection refused"), std::string::npos) << c.error().What();
  // A failed attempt must not stay counted as open, or repeated failures would use up the pool's
  // limit with connections that don't exist.
  EXPECT_EQ(pool->GetStats().open, 0);

  // libpq takes a host that begins with a slash as the directory of a Unix socket, so the failure
  // is a missing file and not a refused connection.
  auto sock = MustPool("host=/nonexistent/dir dbname=x");
  auto c2 = sock->Acquire(Scope::Never());
  ASSERT_FALSE(c2);
  EXPECT_NE(c2.error().What().find("No such file or directory"), std::string::npos) << c2.error().What();
}

// Two separate bounds are checked. With connect_timeout the attempt ends by itself although the
// scope never does; without it, cancelling the scope is what ends the attempt.
TEST(PoolAcquire, HangingServerIsBoundedByConnectTimeoutAndScope) {
  drovane::test::SilentServer server;
  auto timed = MustPool(server.ConnString("connect_timeout=2"));
  auto c = timed->Acquire(Scope::Never());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "timeout expired");

  auto untimed = MustPool(server.ConnString());
  CancelSource cancel;
  auto pending = std::async(std::launch::async, [&] { return untimed->Acquire(cancel.scope()); });
  // The call must still be pending here. Had it already failed for some other reason, the
  // cancellation below would prove nothing.
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  cancel.Cancel();
  auto r = pending.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().What();
  EXPECT_EQ(untimed->GetStats().open, 0);
}

TEST(PoolAcquire, ReusesIdleConnections) {
  TempDatabase tdb{false};
  auto pool = MustPool(tdb.ConnString());
  std::string pid;
  {
    // The connection goes back to the pool when this block ends, without a call to Release.
    auto c = MustAcquire(*pool);
    pid = Value(c, "SELECT pg_backend_pid()");
  }
  EXPECT_EQ(pool->GetStats().idle, 1);
  auto c = MustAcquire(*pool);
  // The backend pid identifies the server session, so an equal pid means the same connection came
  // back, and opened stays at 1.
  EXPECT_EQ(Value(c, "SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(pool->GetStats().opened, 1);
}

TEST(PoolAcquire, FullPoolWaitsForReleaseOrScope) {
  TempDatabase tdb{false};
  // With a limit of one, each Acquire has to wait for as long as held is out.
  auto pool = MustPool(tdb.ConnString() + " pool_max_conns=1");
  auto held = MustAcquire(*pool);
  std::string pid = Value(held, "SELECT pg_backend_pid()");

  // The waiter that gives up comes first, so the later part also shows that it left nothing behind
  // that could swallow the released connection.
  CancelSource give_up;
  auto cancelled = std::async(std::launch::async, [&] { return pool->Acquire(give_up.scope()); });
  EXPECT_EQ(cancelled.wait_for(100ms), std::future_status::timeout);
  give_up.Cancel();
  auto r = cancelled.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));

  auto waiting = std::async(std::launch::async, [&] { return pool->Acquire(Scope::Never()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  held.Release();
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().What();
  // The waiter gets the very connection that was released. An equal pid and an opened count of 1
  // rule out that the old one was closed and a new one made.
  EXPECT_EQ(Value(*got, "SELECT pg_backend_pid()"), pid);
  EXPECT_EQ(pool->GetStats().opened, 1);
}

// The scope is looked at before any connecting. The server can be reached and the pool is empty,
// so an attempt made in spite of the cancelled scope would show in opened.
TEST(PoolAcquire, CancelledScopeFailsAtOnce) {
  TempDatabase tdb{false};
  auto pool = MustPool(tdb.ConnString());
  CancelSource cancel;
  cancel.Cancel();
  auto r = pool->Acquire(cancel.scope());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(r.error().What(), "context canceled");
  EXPECT_EQ(pool->GetStats().opened, 0);
}

TEST(PoolAcquire, ManyThreadsShareASmallPool) {
  TempDatabase tdb{false};
  auto pool = MustPool(tdb.ConnString() + " pool_max_conns=3");
  // The threads count into atomics, and the checks are made once after the joins.
  std::atomic<int> failures{0};
  std::atomic<int> over{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        auto c = pool->Acquire(Scope::Never());
        if (!c) {
          ++failures;
          continue;
        }
        // This thread holds a connection while it reads the count, so the limit is sampled under
        // load, up to 200 times in all.
        if (pool->GetStats().open > 3) ++over;
        auto r =
            c->Query(Scope::Never(), "SELECT $1::int + $2::int", std::vector<Param>{Param::Int32(t), Param::Int32(i)});
        // The smallest right answer is 0 + 0 = 0, so the starting value of -1 can't pass for a
        // result.
        std::int64_t sum = -1;
        if (!r || !r->Next() || !r->Scan(&sum) || sum != t + i) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(over, 0);
  auto st = pool->GetStats();
  EXPECT_LE(st.opened, 3);
  // 8 threads run 25 statements each, which makes 200. An Acquire that failed would skip its
  // statement and lower this count too.
  EXPECT_EQ(st.statements, 200);
  // All the threads send the same text, which is prepared once on each connection however many
  // threads use that connection. With three connections opened, 200 statements need three
  // preparations.
  EXPECT_EQ(st.prepares, st.opened);
}

// At Close one connection is idle and one is still held. The idle one is closed at once, so open
// falls from 2 to 1; the held one stays open until its owner releases it, and is then closed
// instead of kept.
TEST(PoolClose, LaterAcquiresFailAndReleasedConnectionsAreClosed) {
  TempDatabase tdb{false};
  auto pool = MustPool(tdb.ConnString());
  auto a = MustAcquire(*pool);
  { auto b = MustAcquire(*pool); }
  EXPECT_EQ(pool->GetStats().open, 2);
  pool->Close();
  EXPECT_EQ(pool->GetStats().open, 1);
  EXPECT_FALSE(pool->Acquire(Scope::Never()));
  a.Release();
  EXPECT_EQ(pool->GetStats().open, 0);
}

// ---- statements and cancellation ----

class PoolDb : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so tdb has to be declared before pool: the fixture
  // lets go of its pool before the database object is destroyed.
  TempDatabase tdb{false};
  std::shared_ptr<Pool> pool = MustPool(tdb.ConnString());
};

TEST_F(PoolDb, CancelledStatementEndsPromptlyAndPoolRecovers) {
  auto conn = MustAcquire(*pool);
  std::string pid = Value(conn, "SELECT pg_backend_pid()");
  CancelSource cancel;
  // The other thread uses conn from here until running.get(). This thread must leave conn alone in
  // between and watches through a different connection.
  auto running = std::async(std::launch::async, [&] { return conn.Exec(cancel.scope(), "SELECT pg_sleep(600)"); });
  // Wait until the server runs it, then cancel.
  auto watcher = MustPool(tdb.ConnString());
  // The watcher has a pool of its own, so the open count of the pool under test covers conn alone
  // and can be expected to reach 0 further down.
  auto w = MustAcquire(*watcher);
  // Cancelling too early would test the case where nothing has been sent. The LIKE pattern is
  // anchored at the start of the text, so the watcher's own query, which begins with SELECT count,
  // doesn't match itself.
  EXPECT_TRUE(EventuallyEquals(
      [&] { return Value(w, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(600)%'"); }, "1",
      5s, 10ms));
  cancel.Cancel();
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  auto r = running.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().What();
  // A statement cancelled halfway leaves answers outstanding, so the connection can't be used for
  // another one. It is marked broken, and Release drops it instead of returning it to the idle
  // ones.
  EXPECT_TRUE(conn.Broken());
  conn.Release();
  EXPECT_EQ(pool->GetStats().open, 0);

  auto fresh = MustAcquire(*pool);
  EXPECT_EQ(Value(fresh, "SELECT 40 + 2"), "42");
  EXPECT_NE(Value(fresh, "SELECT pg_backend_pid()"), pid);

  // The server stops the abandoned statement too: a cancel request was sent.
  EXPECT_TRUE(EventuallyEquals(
      [&] { return Value(w, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {Param::Text(pid)}); }, "0",
      10s, 10ms));
}

// Unlike a cancel in the middle of a statement, this one comes before anything is sent. The
// connection stays in step with the server, so it must not be marked broken and the statement
// count must not move.
TEST_F(PoolDb, AlreadyCancelledScopeSendsNothing) {
  auto conn = MustAcquire(*pool);
  auto before = pool->GetStats().statements;
  CancelSource cancel;
  cancel.Cancel();
  auto r = conn.Exec(cancel.scope(), "SELECT $1::int", std::vector<Param>{Param::Int32(1)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_FALSE(conn.Broken());
  EXPECT_EQ(pool->GetStats().statements, before);
  // Begin is refused the same way and leaves no transaction open on the server.
  EXPECT_FALSE(conn.Begin(cancel.scope()));
  EXPECT_EQ(Value(conn, "SELECT 1"), "1");
}

// While waiting for a notification no statement is in flight, so the wait can be abandoned without
// losing step with the server. That is why the connection survives here but not in the cancelled
// pg_sleep test.
TEST_F(PoolDb, CancelledNotificationWaitLeavesConnectionUsable) {
  auto listener = MustAcquire(*pool);
  MustExec(listener, "LISTEN wake");
  CancelSource cancel;
  auto waiting = std::async(std::launch::async, [&] { return listener.WaitForNotification(cancel.scope()); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  cancel.Cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_FALSE(listener.Broken());

  auto sender = MustAcquire(*pool);
  // This is sent after the cancelled wait. It arrives because the session, and with it the LISTEN,
  // is still the same.
  MustExec(sender, "SELECT pg_notify('wake', 'one')");
  auto n = listener.WaitForNotification(Scope::Never());
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(n->channel, "wake");
  EXPECT_EQ(n->payload, "one");
  EXPECT_EQ(Value(listener, "SELECT 7"), "7");
}

TEST_F(PoolDb, NotificationsArrivingDuringStatementsAreHandedOutInOrder) {
  auto listener = MustAcquire(*pool);
  MustExec(listener, "LISTEN a");
  MustExec(listener, "LISTEN b");
  {
    auto sender = MustAcquire(*pool);
    MustExec(sender, "SELECT pg_notify('a', '1')");
    MustExec(sender, "SELECT pg_notify('b', '2')");
  }
  // The two notifications come in along with this statement's answers, when nobody is waiting for
  // them, so the connection has to store them.
  MustExec(listener, "SELECT pg_sleep(0.1)");
  listener.Release();  // kept by the pool with what it received
  // Two connections are idle now, the sender's and the listener's. The test depends on getting the
  // one released last: the other listens to nothing, and the waits below have no limit.
  auto again = MustAcquire(*pool);
  auto first = again.WaitForNotification(Scope::Never());
  auto second = again.WaitForNotification(Scope::Never());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->channel + first->payload + second->channel + second->payload, "a1b2");
}

TEST_F(PoolDb, LostConnectionIsBrokenAndDiscarded) {
  auto conn = MustAcquire(*pool);
  std::string pid = Value(conn, "SELECT pg_backend_pid()");
  {
    auto killer = MustAcquire(*pool);
    MustExec(killer, "SELECT pg_terminate_backend($1::int)", {Param::Text(pid)});
    // Gone from the server, so its socket is closed.
    ASSERT_TRUE(EventuallyEquals(
        [&] { return Value(killer, "SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {Param::Text(pid)}); },
        "0"));
  }
  // Nothing tells conn that its session has ended until it is used. This call finds the loss and
  // marks the connection broken.
  auto r = conn.Exec(Scope::Never(), "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(conn.Broken());
  conn.Release();
  // This may be the killer's connection, which is idle by now. What matters is that the dead one
  // is not handed out.
  auto fresh = MustAcquire(*pool);
  EXPECT_EQ(Value(fresh, "SELECT 1"), "1");
}

TEST_F(PoolDb, IdleConnectionClosedByServerIsNotHandedOut) {
  std::string pid;
  {
    auto conn = MustAcquire(*pool);
    pid = Value(conn, "SELECT pg_backend_pid()");
  }
  {
    // The killer comes from another pool so that it neither adds to this pool's opened count nor
    // stands ready as a second idle connection.
    auto other = Pool::New(Scope::Never(), tdb.ConnString());
    auto killer = MustAcquire(**other);
    // The second argument makes the server wait up to 5000 ms for the session to end, so no
    // polling is needed before the next Acquire.
    MustExec(killer, "SELECT pg_terminate_backend($1::int, 5000)", {Param::Text(pid)});
  }
  auto conn = MustAcquire(*pool);
  EXPECT_EQ(Value(conn, "SELECT 1"), "1");
  // Acquire has to notice that the idle connection is dead and replace it: one opened at first and
  // one in its place make 2.
  EXPECT_EQ(pool->GetStats().opened, 2);
}

TEST_F(PoolDb, BrokenWaitForNotificationReportsConnectionLoss) {
  auto listener = MustAcquire(*pool);
  MustExec(listener, "LISTEN x");
  std::string pid = Value(listener, "SELECT pg_backend_pid()");
  // The session may be ended before or after this thread begins to wait; both ways the call must
  // return an error and not hang.
  auto waiting = std::async(std::launch::async, [&] { return listener.WaitForNotification(Scope::Never()); });
  {
    auto other = Pool::New(Scope::Never(), tdb.ConnString());
    auto killer = MustAcquire(**other);
    MustExec(killer, "SELECT pg_terminate_backend($1::int)", {Param::Text(pid)});
  }
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto r = waiting.get();
  ASSERT_FALSE(r);
  // The scope was never cancelled, so the error must be distinguishable from a cancellation. A
  // caller has to reconnect here, whereas after a cancelled wait it can go on with the same
  // connection.
  EXPECT_FALSE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(listener.Broken());
}

TEST_F(PoolDb, PreparedStatementsAreReusedPerConnection) {
  auto conn = MustAcquire(*pool);
  const std::string sql = "SELECT $1::bigint * 2";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Value(conn, sql, {Param::Int64(i)}), std::to_string(i * 2));
  }
  auto st = conn.GetStats();
  // Statements are remembered by their text: three runs with different values cost one
  // preparation, and the changed text below costs a second.
  EXPECT_EQ(st.prepares, 1);
  EXPECT_EQ(st.statements, 3);
  EXPECT_EQ(Value(conn, "SELECT $1::bigint * 3", {Param::Int64(1)}), "3");
  EXPECT_EQ(conn.GetStats().prepares, 2);
  // A failed preparation is not remembered; the text works once it is valid.
  EXPECT_FALSE(conn.Exec(Scope::Never(), "SELECT x FROM later WHERE x = $1", std::vector<Param>{Param::Int32(1)}));
  MustExec(conn, "CREATE TABLE later(x int)");
  MustExec(conn, "SELECT x FROM later WHERE x = $1", {Param::Int32(1)});
}

TEST_F(PoolDb, SimpleExecRunsSeveralStatements) {
  auto conn = MustAcquire(*pool);
  ASSERT_TRUE(conn.SimpleExec(Scope::Never(), "CREATE TABLE s(x int); INSERT INTO s VALUES (1), (2);"));
  EXPECT_EQ(Value(conn, "SELECT sum(x) FROM s"), "3");
  // The server runs a string of several statements as one implicit transaction. The failing SELECT
  // therefore undoes the INSERT before it, and the sum stays at 1 + 2 = 3 instead of 6.
  auto bad = conn.SimpleExec(Scope::Never(), "INSERT INTO s VALUES (3); SELECT * FROM nowhere;");
  ASSERT_FALSE(bad);
  // 42P01 is PostgreSQL's code for an undefined table.
  EXPECT_EQ(bad.error().FindCode(), "42P01");
  EXPECT_EQ(Value(conn, "SELECT sum(x) FROM s"), "3");
}

TEST_F(PoolDb, QuoteIdentifier) {
  auto conn = MustAcquire(*pool);
  auto q = conn.QuoteIdentifier("Mixed \"Case\"");
  ASSERT_TRUE(q);
  // The name is wrapped in double quotes, which keeps its capitals, and each quote inside it is
  // doubled.
  EXPECT_EQ(*q, "\"Mixed \"\"Case\"\"\"");
}

// A socket without the close-on-exec flag would be inherited by programs this process starts, and
// they would hold the database connection open after it was closed here.
TEST_F(PoolDb, SocketsAreCloseOnExec) {
  auto conn = MustAcquire(*pool);
  int sockets = 0;
  DIR* d = ::opendir("/proc/self/fd");
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) {
    int fd = std::atoi(e->d_name);
    // This passes over "." and "..", and over the descriptor that reads the directory itself.
    if (e->d_name[0] == '.' || fd == ::dirfd(d)) continue;
    // readlink writes no terminating zero. The zeroed buffer and the size reduced by one make sure
    // there is one.
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
    if (std::string_view(target).starts_with("socket:")) {
      ++sockets;
      EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "socket fd " << fd;
    }
  }
  ::closedir(d);
  // Without a single socket the loop would pass without checking anything; conn is held so that
  // there is at least one.
  EXPECT_GE(sockets, 1);
}

// ---- transactions ----

TEST_F(PoolDb, TransactionsCommitAndRollBack) {
  auto conn = MustAcquire(*pool);
  MustExec(conn, "CREATE TABLE t(x int)");
  {
    auto tx = conn.Begin(Scope::Never());
    ASSERT_TRUE(tx);
    MustExec(*tx, "INSERT INTO t VALUES ($1)", {Param::Int32(1)});
    ASSERT_TRUE(tx->Commit(Scope::Never()));
    // A transaction object is spent after its first Commit or Rollback. Later calls fail, Exec
    // too, which would otherwise run its statement outside the transaction.
    EXPECT_FALSE(tx->Commit(Scope::Never()));
    EXPECT_FALSE(tx->Rollback(Scope::Never()));
    EXPECT_FALSE(tx->Exec(Scope::Never(), "SELECT 1"));
  }
  {
    auto tx = conn.Begin(Scope::Never());
    ASSERT_TRUE(tx);
    MustExec(*tx, "INSERT INTO t VALUES ($1)", {Param::Int32(2)});
    ASSERT_TRUE(tx->Rollback(Scope::Never()));
  }
  EXPECT_EQ(Column(conn, "SELECT x FROM t"), (std::vector<std::string>{"1"}));
}

TEST_F(PoolDb, CommitOfAFailedTransactionFails) {
  auto conn = MustAcquire(*pool);
  MustExec(conn, "CREATE TABLE t(x int)");
  auto tx = conn.Begin(Scope::Never());
  ASSERT_TRUE(tx);
  MustExec(*tx, "INSERT INTO t VALUES (1)");
  EXPECT_FALSE(tx->Exec(Scope::Never(), "SELECT * FROM nowhere"));
  // The server answers COMMIT in a failed transaction with a ROLLBACK and no error. Commit has to
  // tell the two apart, or the caller would believe the row was stored.
  auto c = tx->Commit(Scope::Never());
  ASSERT_FALSE(c);
  EXPECT_FALSE(tx->Rollback(Scope::Never()));  // already ended
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM t"), "0");
}

TEST_F(PoolDb, AbandonedTransactionIsRolledBackAndConnectionKept) {
  {
    // conn is declared before tx, so tx is destroyed first and can roll back while the connection
    // is still held. The connection then returns with no transaction open and is kept as idle.
    auto conn = MustAcquire(*pool);
    MustExec(conn, "CREATE TABLE t(x int)");
    auto tx = conn.Begin(Scope::Never());
    ASSERT_TRUE(tx);
    MustExec(*tx, "INSERT INTO t VALUES (1)");
  }
  EXPECT_EQ(pool->GetStats().idle, 1);
  auto conn = MustAcquire(*pool);
  EXPECT_EQ(Value(conn, "SELECT count(*) FROM t"), "0");
}

// ---- batches: transactions sent together ----

// A named statement as the statement table makes them; its id is far above
// the table's.
const Statement kInsertT{900, "InsertT", ResultKind::kExec, "-- name: InsertT :exec\nINSERT INTO t VALUES ($1)\n"};
const Statement kDouble{905, "Double", ResultKind::kOne, "SELECT $1::int * 2"};

TEST_F(PoolDb, ABatchSendsItsTransactionsInOneRoundTripAndReadsTheirAnswers) {
  auto conn = MustAcquire(*pool);
  MustExec(conn, "CREATE TABLE t(x int)");
  MustExec(conn, "SET synchronous_commit = on");  // the test server's own is off
  // The first round prepares both named statements, the second finds them ready. The rows are 11
  // and 12, then 21 and 22, so each transaction can be told from the others at the end.
  for (int round = 1; round <= 2; ++round) {
    Batch batch;
    batch.Begin(TxOptions{.lockTimeout = std::chrono::milliseconds(1500), .asyncCommit = true});
    const std::vector<Param> one{Param::Int32(round * 10 + 1)};
    (void)batch.Add().Exec(Scope::Never(), kInsertT, one);
    (void)batch.Add().Query(Scope::Never(), "SHOW lock_timeout");
    (void)batch.Add().Query(Scope::Never(), "SHOW synchronous_commit");
    // Begin closes the transaction before it and starts the next; calls made through Add belong to
    // the latest one. Their results are dropped here because nothing has been sent yet.
    batch.Begin();
    const std::vector<Param> two{Param::Int32(round * 10 + 2)};
    const std::vector<Param> twenty{Param::Int32(21)};
    (void)batch.Add().Exec(Scope::Never(), kInsertT, two);
    (void)batch.Add().QueryRow(Scope::Never(), kDouble, twenty).Scan();
    (void)batch.Add().Query(Scope::Never(), "SHOW synchronous_commit");
    EXPECT_EQ(batch.Transactions(), 2u);

    auto before = pool->GetStats();
    auto answers = conn.Send(Scope::Never(), batch);
    ASSERT_TRUE(answers) << answers.error().What();
    auto after = pool->GetStats();
    EXPECT_EQ(after.roundTrips - before.roundTrips, 1);
    // BEGIN (its settings counted with it), three statements, COMMIT; BEGIN,
    // three statements, COMMIT. Each named statement is prepared the first
    // time, in the same exchange.
    EXPECT_EQ(after.statements - before.statements, 10);
    EXPECT_EQ(after.prepares - before.prepares, round == 1 ? 2 : 0);
    ASSERT_EQ(answers->size(), 2u);
    for (auto& a : *answers) EXPECT_TRUE(a.Committed());

    // The same calls against the answers read what the server said.
    BatchAnswer& first = (*answers)[0];
    // Answers are read by repeating the calls in the order they were added.
    EXPECT_EQ(first.Exec(Scope::Never(), kInsertT, one)->RowsAffected(), 1);
    std::string lock, sync;
    ASSERT_TRUE(RowReader(first.Query(Scope::Never(), "SHOW lock_timeout")).Scan(&lock));
    ASSERT_TRUE(RowReader(first.Query(Scope::Never(), "SHOW synchronous_commit")).Scan(&sync));
    EXPECT_EQ(lock, "1500ms");
    EXPECT_EQ(sync, "off");
    BatchAnswer& second = (*answers)[1];
    // Calls that differ from the ones added are refused.
    EXPECT_FALSE(second.Exec(Scope::Never(), kDouble, twenty));
    // The refused call has used up no answer: after the move, reading still starts at the first
    // call that was added.
    BatchAnswer again = std::move((*answers)[1]);
    EXPECT_TRUE(again.Exec(Scope::Never(), kInsertT, two));
    std::int32_t doubled = 0;
    ASSERT_TRUE(again.QueryRow(Scope::Never(), kDouble, twenty).Scan(&doubled));
    EXPECT_EQ(doubled, 42);
    ASSERT_TRUE(RowReader(again.Query(Scope::Never(), "SHOW synchronous_commit")).Scan(&sync));
    EXPECT_EQ(sync, "on");  // the setting ended with its transaction
  }
  EXPECT_EQ(Column(conn, "SELECT x FROM t ORDER BY x"), (std::vector<std::string>{"11", "12", "21", "22"}));
}

// A transaction that fails ends itself only: the server skips the rest of it,
// the ones before and after it commit (those after it are sent again once its
// failed block is rolled back), and the connection stays usable. A value that
// cannot be sent sends nothing at all.
TEST_F(PoolDb, ATransactionOfABatchThatFailsEndsItselfOnly) {
  auto conn = MustAcquire(*pool);
  MustExec(conn, "CREATE TABLE t(x int)");
  struct Case {
    const char* name;
    Statement stmt;
    std::vector<Param> params;
    const char* code;  // SQLSTATE, "" when nothing reached the server
  };
  // The failures arise at different stages: while preparing, as with the unknown table or a text
  // value for an int column, or while running, as with 1 << 40 = 1099511627776, above the int
  // limit of 2147483647. The last value holds a zero byte, which PostgreSQL text can't carry; the
  // explicit length 3 keeps std::string from ending at it.
  const Case cases[] = {
      {"unknown table",
       {901, "Nowhere", ResultKind::kExec, "SELECT x FROM nowhere WHERE x = $1"},
       {Param::Int32(1)},
       "42P01"},
      {"refused preparation",
       {904, "InsertText", ResultKind::kExec, "INSERT INTO t VALUES ($1)"},
       {Param::Text("1")},
       "42804"},
      {"refused value", kInsertT, {Param::Int64(std::int64_t{1} << 40)}, "22003"},
      {"division by zero", {902, "Zero", ResultKind::kOne, "SELECT 1 / 0"}, {}, "22012"},
      {"NUL in a value", {903, "Text", ResultKind::kOne, "SELECT $1::text"}, {Param::Text(std::string("a\0b", 3))}, ""},
  };
  // Each case that reaches the server stores two new numbers. The failing transaction inserts the
  // second of them as well, so if its work survived, that number would show up twice in the final
  // list.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Param> before{Param::Int32(++n)};
    const std::vector<Param> after{Param::Int32(++n)};
    Batch batch;
    batch.Begin();
    (void)batch.Add().Exec(Scope::Never(), kInsertT, before);
    batch.Begin();
    (void)batch.Add().Exec(Scope::Never(), kInsertT, after);  // rolled back with the failure
    (void)batch.Add().Exec(Scope::Never(), c.stmt, c.params);
    batch.Begin();
    (void)batch.Add().Exec(Scope::Never(), kInsertT, after);
    const auto stats = pool->GetStats();
    auto answers = conn.Send(Scope::Never(), batch);
    EXPECT_FALSE(conn.Broken());
    if (*c.code == '\0') {
      ASSERT_FALSE(answers);
      EXPECT_EQ(pool->GetStats().roundTrips, stats.roundTrips);
      // Nothing was stored, so the two numbers are given back and the final list doesn't depend on
      // where this case stands in the table.
      n -= 2;
      continue;
    }
    ASSERT_TRUE(answers) << answers.error().What();
    ASSERT_EQ(answers->size(), 3u);
    EXPECT_TRUE((*answers)[0].Committed());
    ASSERT_FALSE((*answers)[1].Committed());
    EXPECT_EQ((*answers)[1].Err()->FindCode(), c.code) << (*answers)[1].Err()->What();
    // The message after << is evaluated when the check fails, so Err() is not dereferenced for a
    // transaction that committed.
    EXPECT_TRUE((*answers)[2].Committed()) << (*answers)[2].Err()->What();
  }
  // Four cases reach the server and leave two rows each, which gives 1 to 8 without repeats.
  EXPECT_EQ(Column(conn, "SELECT x FROM t ORDER BY x"),
            (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));
}

// A batch sent in two parts: the answers of its first transaction come back
// while the others are still in flight, the connection runs nothing else
// meanwhile, and SendRest gives the rest, all of it in one round trip. When
// the first fails, the ones after it were refused for it and go again.
TEST_F(PoolDb, ABatchSentInTwoPartsGivesTheFirstAnswerBeforeTheRest) {
  auto conn = MustAcquire(*pool);
  MustExec(conn, "CREATE TABLE t(x int)");
  // Dividing by a parameter lets one statement serve both cases: 1 / 1 succeeds and 1 / 0 fails.
  const Statement kZero{902, "Zero", ResultKind::kOne, "SELECT 1 / $1::int"};
  struct Case {
    const char* name;
    int divisor;  // 0: the first transaction fails
  };
  int n = 0;
  for (const Case& c : {Case{"first commits", 1}, Case{"first fails", 0}}) {
    SCOPED_TRACE(c.name);
    const std::vector<Param> first{Param::Int32(++n)};
    const std::vector<Param> divisor{Param::Int32(c.divisor)};
    const std::vector<Param> second{Param::Int32(++n)};
    const std::vector<Param> third{Param::Int32(++n)};
    Batch batch;
    batch.Begin(TxOptions{.asyncCommit = true});
    (void)batch.Add().Exec(Scope::Never(), kInsertT, first);
    (void)batch.Add().QueryRow(Scope::Never(), kZero, divisor).Scan();
    batch.Begin();
    (void)batch.Add().Exec(Scope::Never(), kInsertT, second);
    batch.Begin();
    (void)batch.Add().Exec(Scope::Never(), kInsertT, third);

    const auto before = pool->GetStats();
    // The last argument asks for the answers of one transaction; the other two stay outstanding
    // until SendRest.
    auto head = conn.Send(Scope::Never(), batch, nullptr, 1);
    ASSERT_TRUE(head) << head.error().What();
    ASSERT_EQ(head->size(), 1u);
    EXPECT_EQ((*head)[0].Committed(), c.divisor != 0);
    // Nothing else goes on the connection before the rest is read.
    EXPECT_FALSE(conn.SimpleExec(Scope::Never(), "SELECT 1"));
    // Both refusals must leave the outstanding answers untouched, since SendRest still has to read
    // them, and the connection must not count as broken.
    EXPECT_FALSE(conn.Send(Scope::Never(), batch));
    auto rest = conn.SendRest(Scope::Never());
    ASSERT_TRUE(rest) << rest.error().What();
    ASSERT_EQ(rest->size(), 2u);
    for (auto& a : *rest) EXPECT_TRUE(a.Committed()) << a.Err()->What();
    // The refused ones went again after a ROLLBACK.
    EXPECT_EQ(pool->GetStats().roundTrips - before.roundTrips, c.divisor != 0 ? 1 : 3);
    EXPECT_FALSE(conn.Broken());
    // With nothing outstanding SendRest succeeds and gives an empty list, so a caller may call it
    // without keeping track.
    auto none = conn.SendRest(Scope::Never());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
  }
  // The first case stores 1, 2 and 3. In the second, 4 is rolled back with its failed transaction
  // while 5 and 6 are stored.
  EXPECT_EQ(Column(conn, "SELECT x FROM t ORDER BY x"), (std::vector<std::string>{"1", "2", "3", "5", "6"}));
}

// An exchange that breaks off tells nothing of what the server did: the send
// fails as a lost connection, and the connection is not used again.
TEST_F(PoolDb, ABatchCutOffIsALostConnection) {
  auto admin = MustAcquire(*pool);
  MustExec(admin, "CREATE TABLE t(x int)");
  drovane::test::TcpProxy relay(std::stoi(Value(admin, "SHOW port")));
  const std::string user = Value(admin, "SELECT current_user");
  auto relayed =
      MustPool("host=127.0.0.1 port=" + std::to_string(relay.Port()) + " user=" + user + " dbname=" + tdb.Name());
  auto conn = MustAcquire(*relayed);
  // This is set after the connection is made, so the start-up exchange passes and the cut falls on
  // the batch.
  relay.CutOn("BEGIN");
  Batch batch;
  batch.Begin();
  const std::vector<Param> one{Param::Int32(1)};
  (void)batch.Add().Exec(Scope::Never(), kInsertT, one);
  auto answers = conn.Send(Scope::Never(), batch);
  ASSERT_FALSE(answers);
  // A loss has its own error kind because the caller can't conclude from it whether the
  // transaction took effect. Here the count, read over the direct connection, shows that it
  // didn't.
  EXPECT_TRUE(answers.error().Is(kConnectionLost)) << answers.error().What();
  EXPECT_TRUE(conn.Broken());
  EXPECT_EQ(Value(admin, "SELECT count(*) FROM t"), "0");
}

// A lock timeout set for the pool is a start-up parameter of each connection:
// a transaction that asks for the same sends no setting; one that asks for
// another still does. The string's own options stay.
TEST(PoolLockTimeout, IsSetOncePerConnection) {
  TempDatabase tdb{false};
  auto pool = Pool::New(Scope::Never(), tdb.ConnString() + " options='-c work_mem=8MB'",
                        PoolOptions{.lockTimeout = std::chrono::milliseconds(2500)});
  ASSERT_TRUE(pool) << pool.error().What();
  auto conn = MustAcquire(**pool);
  EXPECT_EQ(Value(conn, "SHOW lock_timeout"), "2500ms");
  EXPECT_EQ(Value(conn, "SHOW work_mem"), "8MB");
  // The first value equals the pool's setting, the second differs. SHOW prints whole seconds in a
  // shorter form, 2000 ms as 2s, so values that are not whole seconds keep the comparison with
  // "ms" simple.
  for (int ms : {2500, 1500}) {
    const auto before = (*pool)->GetStats();
    auto tx = conn.Begin(Scope::Never(), TxOptions{.lockTimeout = std::chrono::milliseconds(ms)});
    ASSERT_TRUE(tx);
    EXPECT_EQ(Value(*tx, "SHOW lock_timeout"), std::to_string(ms) + "ms");
    ASSERT_TRUE(tx->Commit(Scope::Never()));
    EXPECT_EQ((*pool)->GetStats().statements - before.statements, 3);  // BEGIN (and setting), SHOW, COMMIT
  }
  // The 1500 ms held for its transaction alone, and the connection is back at the value it started
  // with.
  EXPECT_EQ(Value(conn, "SHOW lock_timeout"), "2500ms");
}

// BEGIN is sent as plain text, so there is no transaction object that would roll back. The pool
// finds the session still inside a transaction on release and closes it; a later user would
// otherwise work inside a stranger's transaction.
TEST_F(PoolDb, ConnectionReleasedInsideATransactionIsDiscarded) {
  {
    auto conn = MustAcquire(*pool);
    MustExec(conn, "BEGIN");
  }
  auto st = pool->GetStats();
  EXPECT_EQ(st.open, 0);
  EXPECT_EQ(st.idle, 0);
}

}  // namespace
}  // namespace drovane::db::test
