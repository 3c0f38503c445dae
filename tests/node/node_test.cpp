/*
 * Tests how a node finds its identity, keeps its row in drovane.node fresh and signs off, and how
 * claims of owners that died are found. The address, ticker and OwnerWatch tests pass in plain
 * values, time included, and need no database. The Node tests follow one path: New() resolves the
 * identity and registers the row, Start() begins the heartbeats, cancelling the scope asks for the
 * stop, and Join() waits for its end. Heartbeats are made to fail by renaming the table or
 * stopping the server, and the outcome is read from the row and the recorded log.
 */
#include "node/node.hpp"

#include <arpa/inet.h>
#include <sys/utsname.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/scope.hpp"
#include "db/db.hpp"
#include "node/internal.hpp"
#include "support/clock.hpp"
#include "support/eventually.hpp"
#include "support/log_recorder.hpp"
#include "support/pg.hpp"

namespace drovane::node {
namespace {

using namespace std::chrono_literals;
using test::LogRecorder;
using test::TempDatabase;

// A colon marks IPv6, since a dotted IPv4 address has none. inet_pton returns 1 only for a valid
// text, so a mistyped address in a table fails the test that uses it.
IpAddress Ip(const char* text) {
  IpAddress a;
  a.family = std::string_view(text).find(':') != std::string_view::npos ? AF_INET6 : AF_INET;
  EXPECT_EQ(::inet_pton(a.family, text, a.bytes.data()), 1) << text;
  return a;
}

// Keeps the given order, which matters because ChooseAddress takes the first address that fits.
std::vector<IpAddress> Ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddress> out;
  for (const char* t : texts) out.push_back(Ip(t));
  return out;
}

TEST(NodeAddress, ChoiceFollowsTheHostName) {
  struct Case {
    const char* host;
    std::vector<IpAddress> addrs;
    const char* want;
  };
  // For a plain name the first IPv4 address wins, even behind an IPv6 one. For the host fe80::9
  // the first IPv6 address wins, although an IPv4 one stands before it. When a list has only the
  // other family, its first address is taken instead of none.
  const Case cases[] = {
      {"worker1", Ips({"fe80::1", "10.0.0.7", "10.0.0.8"}), "10.0.0.7"},
      {"worker1", Ips({"10.0.0.7", "2001:db8::1"}), "10.0.0.7"},
      {"worker1", Ips({"2001:db8::5", "2001:db8::6"}), "2001:db8::5"},
      {"fe80::9", Ips({"10.0.0.7", "2001:db8::2", "2001:db8::3"}), "2001:db8::2"},
      {"a:b", Ips({"10.0.0.7", "10.0.0.8"}), "10.0.0.7"},
      {"a:b", Ips({"2001:db8::4"}), "2001:db8::4"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AddressText(ChooseAddress(c.host, c.addrs)), c.want) << c.host;
  }
}

TEST(NodeAddress, TextIsCanonical) {
  // Different spellings of one address must give one text, so leading zeros and capitals go.
  // 2001:0:0:1:0:0:0:1 has runs of two and of three zero groups; only the longer one shrinks,
  // since a second double colon would make the text ambiguous.
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.33", "192.0.2.33"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // the longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // the first of equal runs
      {"0:0:0:0:0:0:0:1", "::1"},
      {"0:0:0:0:0:0:0:0", "::"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AddressText(Ip(in)), want) << in;
}

TEST(NodeIdentity, ThisMachineResolves) {
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  auto id = resolveNodeIdentity();
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(id->hostname, u.nodename);
  IpAddress parsed;
  // Which address comes out depends on the machine, so the test only asks that it parses as one of
  // the two families.
  EXPECT_TRUE(::inet_pton(AF_INET, id->ip.c_str(), parsed.bytes.data()) == 1 ||
              ::inet_pton(AF_INET6, id->ip.c_str(), parsed.bytes.data()) == 1)
      << id->ip;
}

TEST(NodeTicker, StaysOnItsGridAndDropsMissedTicks) {
  using TP = std::chrono::steady_clock::time_point;
  const auto p = std::chrono::nanoseconds(30s);
  const TP t0{};
  struct Case {
    TP next, now;
    bool due;
    TP following;
  };
  // The following tick is the first grid point after now, never now plus a period. With a period
  // of 30 s, a tick due at 30 s and looked at 100 s is followed by the one at 120 s, not 130 s. If
  // now falls exactly on a grid point, as in the last case at 120 s, that point counts as
  // delivered and 150 s comes next. A tick that is not due yet stays where it is.
  const Case cases[] = {
      {t0 + p, t0 + p - 1ns, false, t0 + p},        {t0 + p, t0 + p, true, t0 + 2 * p},
      {t0 + p, t0 + p + 5s, true, t0 + 2 * p},       // late by a heartbeat
      {t0 + p, t0 + 3 * p + 10s, true, t0 + 4 * p},  // two ticks missed: one delivered
      {t0 + 2 * p, t0 + 4 * p, true, t0 + 5 * p},
  };
  for (const auto& c : cases) {
    auto step = TickAt(c.next, c.now, p);
    EXPECT_EQ(step.due, c.due);
    EXPECT_EQ(step.next, c.following);
  }
}

using drovane::test::MustPool;

// Puts a fixed answer in place of the look-up of this machine, so a test can play several hosts,
// or one host whose address changed. The strings belong to the lambda and are copied into each
// answer, so it can be called more than once.
Options WithIdentity(std::string host, std::string ip) {
  Options o;
  o.identity = [host = std::move(host), ip = std::move(ip)]() -> Result<Identity> { return Identity{host, ip}; };
  return o;
}

// cols is pasted into the SELECT as SQL, so an expression works as well as a column. The cast to
// text makes a boolean read as true or false.
std::string RowOf(const TempDatabase& db, std::int64_t id, const std::string& cols) {
  return db.Value("SELECT (" + cols + ")::text FROM drovane.node WHERE node_id = " + std::to_string(id));
}

TEST(Node, FirstStartInsertsTheRowUp) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  CancelSource ctx;
  // Start() is not called in this test: New() alone has to insert the row and mark it up.
  auto node = New(pool, ctx.scope(), WithIdentity("host-a", "10.1.1.1"));
  ASSERT_TRUE(node) << node.error().What();
  EXPECT_EQ(RowOf(db, (*node)->NodeID(), "hostname || ' ' || ip_address || ' ' || up"), "host-a 10.1.1.1 true");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.node"), "1");
}

TEST(Node, RegistersUnderThisMachinesName) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  CancelSource ctx;
  // No options are given, so the real look-up runs instead of a fixed identity.
  auto node = New(pool, ctx.scope());
  ASSERT_TRUE(node) << node.error().What();
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(RowOf(db, (*node)->NodeID(), "hostname"), u.nodename);
}

TEST(Node, RestartKeepsTheIdRefreshesTheAddressAndMarksItUp) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  CancelSource ctx;
  auto first = New(pool, ctx.scope(), WithIdentity("host-a", "10.1.1.1"));
  ASSERT_TRUE(first) << first.error().What();
  const auto id = (*first)->NodeID();
  ASSERT_TRUE((*first)->Start());
  // Cancelling is the clean stop. The sign-off writes the row, so Join() has to return before the
  // row is read.
  ctx.Cancel();
  (*first)->Join();
  ASSERT_EQ(RowOf(db, id, "up"), "false");

  // The second node needs a scope of its own, since the first one is already cancelled.
  CancelSource ctx2;
  auto second = New(pool, ctx2.scope(), WithIdentity("host-a", "10.1.1.2"));
  ASSERT_TRUE(second) << second.error().What();
  // The address differs from the first start and the id is still the same, so the row is found by
  // host name alone.
  EXPECT_EQ((*second)->NodeID(), id);
  // The process runs again: the row a clean stop marked down is up again.
  EXPECT_EQ(RowOf(db, id, "ip_address || ' ' || up"), "10.1.1.2 true");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.node"), "1");
}

TEST(Node, TwoNodesOnOneHostShareTheRow) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  // Nodes a and b share an identity but not a scope, so one can be stopped while the other goes
  // on.
  CancelSource ctxA, ctxB;
  auto a = New(pool, ctxA.scope(), WithIdentity("shared", "10.0.0.1"));
  auto b = New(pool, ctxB.scope(), WithIdentity("shared", "10.0.0.1"));
  auto other = New(pool, ctxB.scope(), WithIdentity("elsewhere", "10.0.0.2"));
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ((*a)->NodeID(), (*b)->NodeID());
  EXPECT_NE((*a)->NodeID(), (*other)->NodeID());

  ASSERT_TRUE((*a)->Start());
  ASSERT_TRUE((*b)->Start());
  ctxA.Cancel();
  (*a)->Join();
  EXPECT_EQ(RowOf(db, (*b)->NodeID(), "up"), "false");  // either one signs off the shared row
  // The row is shared but the running state is not: b has not stopped, although its row now reads
  // down.
  EXPECT_FALSE((*b)->Done().Raised());
}

TEST(Node, ShutdownSignsOffAndRaisesDone) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  // Created before the node, so that no message of the node is missed.
  LogRecorder rec;
  CancelSource ctx;
  auto node = New(pool, ctx.scope(), WithIdentity("host-a", "10.1.1.1"));
  ASSERT_TRUE(node) << node.error().What();
  ASSERT_TRUE((*node)->Start());
  // Gives a signal raised too early 50 ms to show itself while the node should simply be running.
  EXPECT_FALSE((*node)->Done().WaitFor(50ms));
  ctx.Cancel();
  ASSERT_TRUE((*node)->Done().WaitFor(30s));
  (*node)->Join();
  EXPECT_EQ(RowOf(db, (*node)->NodeID(), "up"), "false");
  // The whole list is compared, so any further message recorded in a run without trouble would
  // fail this too.
  EXPECT_EQ(rec.Messages(), (std::vector<std::string>{"Node: Closing node", "Node: Closed", "Node: Done"}));
}

TEST(Node, NameThatDoesNotResolveFailsNew) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  CancelSource ctx;
  Options o;
  // Names under .invalid are reserved and never resolve, so this does not depend on the network
  // the test runs in.
  o.identity = [] { return ResolveNodeIdentityOf("no-such-host.invalid"); };
  auto node = New(pool, ctx.scope(), o);
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().What().starts_with("failed to resolve node identity: ")) << node.error().What();
  EXPECT_NE(node.error().Cause(), nullptr);
  // No row was written: the identity has to be known before the node registers.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.node"), "0");
}

TEST(Node, UnreachableDatabaseFailsNew) {
  // Port 1 on the loopback: nothing listens there.
  auto pool = MustPool("host=127.0.0.1 port=1 dbname=postgres connect_timeout=5");
  CancelSource ctx;
  auto node = New(pool, ctx.scope(), WithIdentity("host-a", "10.1.1.1"));
  // Making the pool went through without a server, so it falls to New() to report that the
  // database cannot be reached.
  ASSERT_FALSE(node);
  EXPECT_TRUE(node.error().What().starts_with("failed to register node in database: ")) << node.error().What();
}

// A database that lacks a migration the statements need (here the columns
// of refused output) is refused at start, with a hint to migrate, and not at
// the first failure row.
TEST(Node, ASchemaWithoutTheNewestMigrationFailsNewWithAHint) {
  TempDatabase db;
  // The column belongs to failed_task and not to the node table, so writing the node's row would
  // not notice that it is gone.
  db.Exec("ALTER TABLE drovane.failed_task DROP COLUMN output_error");
  auto pool = MustPool(db.ConnString());
  CancelSource ctx;
  auto node = New(pool, ctx.scope(), WithIdentity("host-a", "10.1.1.1"));
  ASSERT_FALSE(node);
  EXPECT_NE(node.error().What().find("the database schema is older than this version of drovane; run \"drovane "
                                     "migrate <connection_string>\" first"),
            std::string::npos)
      << node.error().What();
}

// Every "consecutiveFailures" value logged so far.
std::vector<std::string> FailureCounts(const LogRecorder& rec) {
  // The values keep the order of the log, so the first entry belongs to the first failed
  // heartbeat. They are compared as text, in the form the log gives them.
  std::vector<std::string> out;
  for (const auto& r : rec.Records()) {
    if (r.message != "Failed to send heartbeat") continue;
    for (const auto& a : r.attrs) {
      if (a.key == "consecutiveFailures") out.push_back(log::FormatValue(a.value));
    }
  }
  return out;
}

// Milliseconds in place of the usual times, so that many heartbeats and failures fit into a test.
// With doubling, the pauses run 1, 2, 4 and then 4 ms again.
Options Fast(std::string host) {
  Options o = WithIdentity(std::move(host), "10.9.9.9");
  o.period = 20ms;
  o.initialBackoff = 1ms;
  o.maxBackoff = 4ms;
  return o;
}

TEST(Node, HeartbeatRefreshesTheRow) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  CancelSource ctx;
  auto node = New(pool, ctx.scope(), Fast("host-a"));
  ASSERT_TRUE(node);
  const auto id = (*node)->NodeID();
  // The row was registered a moment ago and would pass the check below by itself. Set back an
  // hour, it can only become fresh through a heartbeat.
  db.Exec("UPDATE drovane.node SET heartbeat_at = now() - interval '1 hour'");
  ASSERT_TRUE((*node)->Start());
  EXPECT_TRUE(test::Eventually([&] { return RowOf(db, id, "heartbeat_at > now() - interval '1 minute'") == "true"; },
                               10s, 10ms));
  ctx.Cancel();
  (*node)->Join();
}

TEST(Node, SuccessResetsTheFailureCount) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  LogRecorder rec;
  CancelSource ctx;
  Options o = Fast("host-a");
  auto node = New(pool, ctx.scope(), o);
  ASSERT_TRUE(node);
  const auto id = (*node)->NodeID();
  ASSERT_TRUE((*node)->Start());

  // The heartbeat's statement fails while its table is away.
  db.Exec("ALTER TABLE drovane.node RENAME TO node_away");
  // Two failures in a row, so the count has gone past 1 before the success that has to reset it.
  ASSERT_TRUE(rec.WaitFor("Failed to send heartbeat", 2));
  db.Exec("ALTER TABLE drovane.node_away RENAME TO node");
  // Aged again after the table is back, so a fresh time proves that a heartbeat has succeeded
  // since.
  db.Exec("UPDATE drovane.node SET heartbeat_at = now() - interval '1 hour'");
  ASSERT_TRUE(test::Eventually([&] { return RowOf(db, id, "heartbeat_at > now() - interval '1 minute'") == "true"; },
                               10s, 10ms));
  // Retries come every few milliseconds, so there may be more than two failures by now. The number
  // is taken after the success and is therefore also the index of the next failure.
  const auto before = FailureCounts(rec).size();
  db.Exec("ALTER TABLE drovane.node RENAME TO node_away");
  // The earlier failures are still in the recorder and count as well, hence one more than before.
  ASSERT_TRUE(rec.WaitFor("Failed to send heartbeat", before + 1));
  db.Exec("ALTER TABLE drovane.node_away RENAME TO node");
  ctx.Cancel();
  (*node)->Join();

  const auto counts = FailureCounts(rec);
  ASSERT_GT(counts.size(), before);
  EXPECT_EQ(counts[0], "1");
  EXPECT_EQ(counts[1], "2");
  // If five failures came first, the counts read 1, 2, 3, 4, 5 and then 1: the entry at index 5
  // shows the reset.
  EXPECT_EQ(counts[before], "1");
  EXPECT_TRUE(rec.Attr("Failed to send heartbeat", "error").find("node") != std::string::npos);
}

TEST(Node, BackoffDoublesUpToItsCap) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  CancelSource ctx;
  Options o = Fast("host-a");
  o.initialBackoff = 1s;
  o.maxBackoff = 60s;
  // The hook can run on another thread than the test, which reads the list while it grows, so both
  // sides take the lock.
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> sleeps;
  // Receives the length of each pause. The nine pauses compared below add up to 243 s, far more
  // than the 30 s allowed for them, so the hook has to stand in for the real waiting.
  o.clock = test::PauseHook([&](std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    sleeps.push_back(d);
  });
  auto node = New(pool, ctx.scope(), o);
  ASSERT_TRUE(node);
  db.Exec("ALTER TABLE drovane.node RENAME TO node_away");
  ASSERT_TRUE((*node)->Start());
  auto count = [&] {
    std::lock_guard lock(mu);
    return sleeps.size();
  };
  test::Eventually([&] { return count() >= 9; }, 30s, 10ms);
  ctx.Cancel();
  // The table is still away, so the sign-off cannot update the row. Done has to be raised all the
  // same, or a stop during an outage would never end.
  ASSERT_TRUE((*node)->Done().WaitFor(60s));
  (*node)->Join();
  std::lock_guard lock(mu);
  ASSERT_GE(sleeps.size(), 9u);
  // More pauses may have been recorded before the stop took effect. Of the first nine, the seventh
  // would be 64 s by doubling and is held at the cap of 60 s.
  sleeps.resize(9);
  EXPECT_EQ(sleeps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s}));
}

// However long the database stays away, the heartbeat keeps trying, and the
// row is fresh again once the database is back.
TEST(Node, SlowDatabaseThatStaysAwayKeepsTheHeartbeatTrying) {
  // The whole server is stopped below, so this test needs one that no other test uses.
  test::PrivateCluster cluster;
  std::optional<TempDatabase> db(std::in_place, true, cluster.ConnString());
  auto pool = MustPool(db->ConnString());
  LogRecorder rec;
  CancelSource ctx;
  auto node = New(pool, ctx.scope(), Fast("host-a"));
  ASSERT_TRUE(node) << node.error().What();
  const auto id = (*node)->NodeID();
  // Stopped after New(), which needs the database to register the row, and before Start(), so that
  // the very first heartbeat already fails.
  cluster.Stop();
  ASSERT_TRUE((*node)->Start());
  ASSERT_TRUE(rec.WaitFor("Failed to send heartbeat", 8));
  EXPECT_FALSE((*node)->Done().Raised());
  // Failures alone must not make the node close; only the cancelled scope does.
  EXPECT_EQ(rec.Count("Node: Closing node"), 0u);
  auto counts = FailureCounts(rec);
  // Retries go on while the log is read, so there may be more than eight by now.
  counts.resize(8);
  EXPECT_EQ(counts, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8"}));

  cluster.Restart();
  db->Exec("UPDATE drovane.node SET heartbeat_at = now() - interval '1 hour'");
  EXPECT_TRUE(test::Eventually([&] { return RowOf(*db, id, "heartbeat_at > now() - interval '1 minute'") == "true"; },
                               30s, 10ms));
  ctx.Cancel();
  ASSERT_TRUE((*node)->Done().WaitFor(60s));
  (*node)->Join();
  EXPECT_EQ(rec.Count("Node: Closed"), 1u);
  EXPECT_EQ(RowOf(*db, id, "up"), "false");
}

// A stop during the back-off pause ends the pause at once, however long it
// was to last: the node signs off well inside the process's stop limit.
TEST(Node, ShutdownDuringBackoffCutsThePauseShort) {
  TempDatabase db;
  auto pool = MustPool(db.ConnString());
  LogRecorder rec;
  CancelSource ctx;
  Options o = Fast("host-a");
  // An hour of pause against a wait of 20 s below: the test can pass only if the stop wakes the
  // node.
  o.initialBackoff = 1h;
  o.maxBackoff = 1h;
  auto node = New(pool, ctx.scope(), o);
  ASSERT_TRUE(node);
  const auto id = (*node)->NodeID();
  db.Exec("ALTER TABLE drovane.node RENAME TO node_away");
  ASSERT_TRUE((*node)->Start());
  // The first failure is what leads into the long pause, so the stop must not come before it.
  ASSERT_TRUE(rec.WaitFor("Failed to send heartbeat"));
  // The table is put back before the stop, because the sign-off has to be able to write the row.
  db.Exec("ALTER TABLE drovane.node_away RENAME TO node");
  ctx.Cancel();
  ASSERT_TRUE((*node)->Done().WaitFor(20s));
  (*node)->Join();

  // A single failure shows that the long pause was really in force; with short ones the node would
  // have tried and failed again.
  EXPECT_EQ(FailureCounts(rec), (std::vector<std::string>{"1"}));
  EXPECT_EQ(rec.Count("Node: Closed"), 1u);
  EXPECT_EQ(RowOf(db, id, "up"), "false");
}

TEST(OwnerWatch, AnOwnerIsGoneOnceItsCounterStoodStillForItsLease) {
  using Clock = OwnerWatch::Clock;
  const Clock::time_point t0{};
  OwnerWatch w;
  // A row holds the owner's id, its renewal counter and its lease in seconds. Owner 8 has the
  // counter -1, which stands for an owner without a row, so the 60 s given here apply to it. Time
  // is an argument, so leases run out without waiting.
  auto gone = [&](std::chrono::seconds at, std::vector<db::ClaimOwnersRow> owners) {
    return w.Gone(t0 + at, owners, 60s);
  };
  using Ids = std::vector<std::int64_t>;
  // First sight counts from now, whatever the counter says.
  EXPECT_EQ(gone(0s, {{7, 5, 10}, {8, -1, 0}}), Ids{});
  EXPECT_EQ(gone(9s, {{7, 5, 10}, {8, -1, 0}}), Ids{});
  // The counter of owner 7 has stood at 5 since 0 s. At 9 s that is one second short of its lease;
  // at 10 s the lease is just reached, and that is enough.
  EXPECT_EQ(gone(10s, {{7, 5, 10}, {8, -1, 0}}), Ids{7});  // its own lease
  EXPECT_EQ(gone(12s, {{7, 6, 10}, {8, -1, 0}}), Ids{});   // it moved again: alive from now
  // Counted from the change seen at 12 s, only 9 s have passed.
  EXPECT_EQ(gone(21s, {{7, 6, 10}, {8, -1, 0}}), Ids{});
  // Owner 7 was last looked at 39 s ago, far more than its lease, but its counter went from 6 to
  // 7, and a changed counter means alive. Owner 8 has not changed since 0 s.
  EXPECT_EQ(gone(60s, {{7, 7, 10}, {8, -1, 0}}), Ids{8});  // no row: the fallback lease
  EXPECT_EQ(gone(61s, {{8, -1, 0}}), Ids{8});
  // An owner that dropped out and comes back is seen afresh.
  EXPECT_EQ(gone(62s, {{7, 7, 10}}), Ids{});
  // The counter is the same 7 as at 60 s. Had that look been kept, 11 s would have passed and the
  // owner would be gone; counted afresh from 62 s it is only 9 s.
  EXPECT_EQ(gone(71s, {{7, 7, 10}}), Ids{});
  EXPECT_EQ(gone(72s, {{7, 7, 10}}), Ids{7});
}

TEST(OwnerWatch, AnOrphanIsAClaimUnheldAtTwoLooksInARow) {
  OwnerWatch w;
  using Ids = std::vector<std::int64_t>;
  // The first list holds the claims, the second those that are held. Claims 2 and 3 are unheld
  // here, but there was no earlier look, so none is reported yet.
  EXPECT_EQ(w.Orphans(Ids{1, 2, 3}, Ids{1}), Ids{});
  EXPECT_EQ(w.Orphans(Ids{1, 2, 3, 4}, Ids{1, 3}), Ids{2});  // 3 was being taken up, 4 is new
  // Claim 4 was unheld at the last look and still is. Claim 3 was held then, so this is only its
  // first look without a holder; the next line makes it two.
  EXPECT_EQ(w.Orphans(Ids{1, 3, 4}, Ids{1}), Ids{4});
  EXPECT_EQ(w.Orphans(Ids{3}, Ids{}), Ids{3});
}

// Sets a real node, the rescuer, beside an owner that is no more than a row in drovane.instance. A
// test decides whether that owner seems alive by raising its counter or leaving it alone. Both
// have a lease of one second, so an owner that stands still is found out quickly.
class LeaseClock : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o = Fast("host-a");
    o.claimLease = 1s;
    rescuer = std::move(*New(pool, ctx.scope(), o));
    // The owner is put under the same node row as the rescuer. The two differ only in their
    // instance, so a claim has to be judged by its instance and not by its node.
    owner = std::stoll(db.Value("INSERT INTO drovane.instance(node_id, pid, lease_seconds) VALUES (" +
                                std::to_string(rescuer->NodeID()) + ", 1, 1) RETURNING instance_id"));
  }
  void TearDown() override {
    // The stop is asked for before Join(), which waits for the node to end.
    ctx.Cancel();
    rescuer->StopLeases();
    rescuer->Join();
  }
  // A task of the owner, claimed with a lease that ends `lease` from the
  // server's now.
  std::string ClaimedByOwner(const std::string& lease) {
    // locked_by takes the node and claimed_by the instance. The interval is added to the server's
    // now, so -1 hour makes a lease that ended long ago.
    return db.Value(
        "INSERT INTO drovane.task(queue, in_data, locked_by, claimed_by, attempts, lease_until) VALUES "
        "('q', '{}', " +
        std::to_string(rescuer->NodeID()) + ", " + std::to_string(owner) + ", 1, now() + interval '" + lease +
        "') RETURNING task_id");
  }
  // The counter that rises while an instance is alive. The tests use it both to keep the owner
  // alive and to see how far the rescuer has got.
  std::string Renewals(std::int64_t instance) {
    return db.Value("SELECT renewals FROM drovane.instance WHERE instance_id = " + std::to_string(instance));
  }

  // Members are built in this order and destroyed in reverse: the pool needs the database's
  // connection string, and the rescuer has to go before the scope, the recorder and the pool it
  // was given.
  TempDatabase db;
  std::shared_ptr<db::Pool> pool = MustPool(db.ConnString());
  LogRecorder rec;
  CancelSource ctx;
  std::unique_ptr<Node> rescuer;
  std::int64_t owner = 0;
};

// The server's clock stepped an hour ahead of a claim: its lease reads as
// long ended, but its owner still renews, so the claim stays.
TEST_F(LeaseClock, AClaimWhoseOwnerRenewsStaysWhateverItsLeaseSays) {
  const std::string id = ClaimedByOwner("-1 hour");
  ASSERT_TRUE(rescuer->Start());
  // The owner renews, as a live process does, while the rescuer looks for
  // well over a lease (one look every third of a second).
  while (std::stoll(Renewals(rescuer->InstanceID())) < 10) {
    // Raised about every 100 ms, well within the owner's lease of one second. The loop runs until
    // the rescuer itself has renewed ten times, about three seconds at three looks a second, so a
    // wrong release would have had time to happen.
    db.Exec("UPDATE drovane.instance SET renewals = renewals + 1 WHERE instance_id = " + std::to_string(owner));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(db.Value("SELECT claimed_by FROM drovane.task WHERE task_id = " + id), std::to_string(owner));
  // A release would leave a log message and a failure row as well as clear claimed_by, so the
  // absence of all three is checked.
  EXPECT_EQ(rec.Count("Task lease expired, released"), 0u);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
}

// A claim made while the server's clock stood an hour ahead, by an owner
// that died: its lease reads as an hour away, but the owner's renewals have
// stopped, so the claim goes back after one lease.
TEST_F(LeaseClock, AClaimWhoseOwnerStoppedRenewingGoesBackWhateverItsLeaseSays) {
  // Nothing raises the owner's counter in this test, so it stands still from the rescuer's first
  // look on.
  const std::string id = ClaimedByOwner("1 hour");
  ASSERT_TRUE(rescuer->Start());
  EXPECT_TRUE(test::Eventually(
      [&] {
        // claimed_by is null once the claim is released; coalesce turns that into a word that can
        // be compared. The 20 s allowed are far less than the hour the lease still claims, so
        // waiting for its end would fail.
        return db.Value("SELECT coalesce(claimed_by::text, 'free') FROM drovane.task WHERE task_id = " + id) == "free";
      },
      20s));
  EXPECT_EQ(db.Value("SELECT reason FROM drovane.failed_task WHERE task_id = " + id), "lease expired");
  // One message and no more: a claim that has gone back must not be released again at later looks.
  EXPECT_EQ(rec.Count("Task lease expired, released"), 1u);
}

}  // namespace
}  // namespace drovane::node
