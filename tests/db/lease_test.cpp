// Claim leases at the statement level: the periodic renewal of an instance's
// own claims and the rescue of other instances' claims whose lease ran out,
// and the look-up of the end of the back-off windows.
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/held_claims.hpp"
#include "db/queries.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;
using namespace std::chrono_literals;

const Scope kNever = Scope::Never();

class Leases : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::stoll(tdb.Value(
        "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('h', '10.0.0.1', true) RETURNING node_id"));
    me = *Queries(conn).RegisterInstance(kNever, {node, 100, 60, {}});
  }

  // A task claimed by instance `by` at attempt `attempts` whose lease ends
  // `lease` from now (negative: it has ended).
  std::int64_t Claimed(const std::string& queue, std::int64_t by, const std::string& lease, int attempts = 1) {
    return std::stoll(
        tdb.Value("INSERT INTO drovane.task(queue, in_data, locked_by, claimed_by, attempts, "
                  "lease_until) VALUES ('" +
                  queue + "', '{}', " + std::to_string(node) + ", " + std::to_string(by) + ", " +
                  std::to_string(attempts) + ", now() + interval '" + lease + "') RETURNING task_id"));
  }
  std::string State(std::int64_t id) {
    auto rows = tdb.Column(
        "SELECT concat_ws('|', coalesce(claimed_by::text, 'free'), attempts, "
        "lease_until > now() + interval '50 seconds') FROM drovane.task WHERE task_id = " +
        std::to_string(id));
    return rows.empty() ? "gone" : rows.front();
  }
  std::vector<std::string> Failures() {
    return tdb.Column("SELECT concat_ws('|', task_id, attempts, node_id = " + std::to_string(node) +
                      ", coalesce(exit_status::text, 'none'), reason, log) FROM drovane.failed_task ORDER BY task_id");
  }

  TempDatabase tdb;
  std::shared_ptr<Pool> pool = MustPool(tdb.ConnString());
  Conn conn = MustAcquire(*pool);
  std::int64_t node = 0;
  std::int64_t me = 0;
};

// The statement judges nothing by the clock: it gives back exactly the claims
// of the instances it is told are gone and the orphans it is told of, however
// their leases stand, and renews the held claims even when their lease has
// ended.
TEST_F(Leases, RenewalKeepsHeldClaimsAndGivesBackWhatItIsTold) {
  tdb.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int, max_attempts) VALUES ('three', '{}', '1s', 3)");
  const std::int64_t dead = me + 1000;
  const std::int64_t alive = me + 2000;
  auto mineEnded = Claimed("a", me, "-5 seconds");  // the server's clock stepped ahead: still held by its worker
  auto mineLive = Claimed("a", me, "10 seconds");
  auto deadEnded = Claimed("b", dead, "-1 second", 2);
  auto deadLive = Claimed("b", dead, "1 hour");  // the server's clock stood an hour ahead at the claim
  auto exhausted = Claimed("three", dead, "-1 second", 3);
  auto aliveEnded = Claimed("b", alive, "-1 hour");  // its renewals still come
  auto older =
      std::stoll(tdb.Value("INSERT INTO drovane.task(queue, in_data, locked_by, attempts) VALUES ('c', '{}', " +
                           std::to_string(node) + ", 1) RETURNING task_id"));  // no lease
  auto waiting = std::stoll(tdb.Value("INSERT INTO drovane.task(queue, in_data) VALUES ('b', '{}') RETURNING task_id"));
  // Claims of this instance that none of its workers holds.
  auto orphan = Claimed("b", me, "10 seconds");
  auto notYet = Claimed("b", me, "-1 second");
  tdb.Exec("UPDATE drovane.instance SET renewed_at = now() - interval '1 hour'");

  auto listener = MustAcquire(*pool);
  for (const char* ch : {"a", "b", "three"}) MustExec(listener, std::string("LISTEN ") + ch);

  const std::vector<std::int64_t> held{mineEnded, mineLive, deadLive};  // another's claim is never renewed
  const std::vector<std::int64_t> gone{dead};
  // A held claim is never an orphan, whatever the caller says.
  const std::vector<std::int64_t> orphans{orphan, mineEnded};
  auto rows = Queries(conn).RenewLeases(kNever, me, 60, held, gone, orphans);
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 4u);
  EXPECT_EQ((*rows)[0].TaskID, deadEnded);
  EXPECT_EQ((*rows)[0].Queue, "b");
  EXPECT_EQ((*rows)[0].Attempts, 2);
  EXPECT_FALSE((*rows)[0].Exhausted);
  EXPECT_EQ((*rows)[1].TaskID, deadLive);
  EXPECT_EQ((*rows)[2].TaskID, exhausted);
  EXPECT_TRUE((*rows)[2].Exhausted);
  EXPECT_EQ((*rows)[3].TaskID, orphan);
  EXPECT_FALSE((*rows)[3].Exhausted);

  EXPECT_EQ(State(mineEnded), std::to_string(me) + "|1|t");
  EXPECT_EQ(State(mineLive), std::to_string(me) + "|1|t");
  EXPECT_EQ(State(deadEnded), "free|2");
  EXPECT_EQ(State(deadLive), "free|1");
  EXPECT_EQ(State(exhausted), "gone");
  EXPECT_EQ(State(aliveEnded), std::to_string(alive) + "|1|f");
  EXPECT_EQ(State(orphan), "free|1");
  EXPECT_EQ(State(notYet), std::to_string(me) + "|1|f");
  EXPECT_EQ(tdb.Value("SELECT locked_by IS NULL AND lease_until IS NULL FROM drovane.task WHERE task_id = " +
                      std::to_string(deadEnded)),
            "t");
  EXPECT_EQ(tdb.Value("SELECT locked_by IS NOT NULL FROM drovane.task WHERE task_id = " + std::to_string(older)), "t");
  EXPECT_EQ(State(waiting), "free|0");
  EXPECT_EQ(Failures(), (std::vector<std::string>{std::to_string(deadEnded) + "|2|t|none|lease expired|",
                                                  std::to_string(deadLive) + "|1|t|none|lease expired|",
                                                  std::to_string(exhausted) + "|3|t|none|attempts exhausted|",
                                                  std::to_string(orphan) + "|1|t|none|lease expired|"}));
  EXPECT_EQ(tdb.Value("SELECT renewed_at > now() - interval '1 minute' FROM drovane.instance"), "t");
  EXPECT_EQ(tdb.Value("SELECT renewals FROM drovane.instance WHERE instance_id = " + std::to_string(me)), "1");

  // Only the queue of the released tasks hears of it, once.
  auto n = listener.WaitForNotification(kNever);
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(n->channel, "b");
  CancelSource stop;
  auto more = std::async(std::launch::async, [&] { return listener.WaitForNotification(stop.scope()); });
  EXPECT_EQ(more.wait_for(300ms), std::future_status::timeout);
  stop.Cancel();
  EXPECT_FALSE(more.get());

  // What the lease thread looks at: the other owners with their counters,
  // and this instance's own claims.
  auto owners = Queries(conn).ClaimOwners(kNever, me);
  ASSERT_TRUE(owners) << owners.error().What();
  ASSERT_EQ(owners->size(), 1u);
  EXPECT_EQ((*owners)[0].InstanceID, alive);
  EXPECT_EQ((*owners)[0].Renewals, -1);  // no row
  auto own = Queries(conn).OwnClaims(kNever, me);
  ASSERT_TRUE(own);
  EXPECT_EQ(*own, (std::vector<std::int64_t>{mineEnded, mineLive, notYet}));

  // A second round without anyone named gives nothing back.
  auto again = Queries(conn).RenewLeases(kNever, me, 60, held);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(tdb.Value("SELECT renewals FROM drovane.instance WHERE instance_id = " + std::to_string(me)), "2");
}

// A task whose row another transaction holds (its owner settling it right
// now) is skipped, not waited for.
TEST_F(Leases, RescueSkipsRowsBeingSettled) {
  auto id = Claimed("a", me + 1, "-1 second");
  const std::vector<std::int64_t> gone{me + 1};
  auto other = MustAcquire(*pool);
  auto tx = other.Begin(kNever);
  ASSERT_TRUE(tx);
  MustExec(*tx, "SELECT 1 FROM drovane.task WHERE task_id = " + std::to_string(id) + " FOR UPDATE");
  auto rows = std::async(std::launch::async, [&] { return Queries(conn).RenewLeases(kNever, me, 60, {}, gone); });
  ASSERT_EQ(rows.wait_for(10s), std::future_status::ready);
  auto got = rows.get();
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(got->empty());
  ASSERT_TRUE(tx->Rollback(kNever));
  EXPECT_EQ(State(id), std::to_string(me + 1) + "|1|f");
}

// The set the lease thread renews: a task stays in it while any hold on it
// lives, and a moved hold carries the task with it.
TEST(HeldClaims, HoldsLastAsLongAsTheirOwners) {
  HeldClaims held;
  {
    HeldClaims::Hold a(&held, 7);
    HeldClaims::Hold again(&held, 7);  // given back and claimed again by a sibling
    HeldClaims::Hold b(&held, 9);
    EXPECT_EQ(held.Size(), 2u);
    again.Reset();
    EXPECT_EQ(held.Size(), 2u);
    HeldClaims::Hold moved(std::move(b));
    b.Reset();  // a moved-from hold lets go of nothing
    EXPECT_EQ(held.Size(), 2u);
    moved = HeldClaims::Hold();
    EXPECT_EQ(held.Snapshot(), std::vector<std::int64_t>{7});
  }
  EXPECT_EQ(held.Size(), 0u);
  HeldClaims::Hold none(nullptr, 5);  // no set: nothing to hold in
}

// The same set stops runs for the cancel watcher: a cancel reaches the run
// of the held task (also one that came just before the run started, its
// claim and the cancel having crossed), the run's own scope only, and says
// so when the run ends; a stop of the service is no cancel.
TEST(HeldClaims, ACancelStopsTheRunOfTheHeldTaskAlone) {
  HeldClaims held;
  CancelSource service;
  HeldClaims::Hold a(&held, 7);
  HeldClaims::Hold b(&held, 9);
  const Scope runA = a.StartRun(service.scope());
  const Scope runB = b.StartRun(service.scope());
  EXPECT_EQ(held.Running().size(), 2u);
  held.Cancel(7);
  EXPECT_TRUE(runA.Cancelled());
  EXPECT_FALSE(runB.Cancelled());
  EXPECT_TRUE(a.EndRun());
  EXPECT_EQ(held.Running(), std::vector<std::int64_t>{9});
  EXPECT_EQ(held.Size(), 2u);  // the claim stays held until the task is settled

  held.Cancel(11);  // not running here (yet)
  HeldClaims::Hold c(&held, 11);
  const Scope runC = c.StartRun(Scope::Never());
  EXPECT_TRUE(runC.Cancelled());
  EXPECT_TRUE(c.EndRun());

  service.Cancel();
  EXPECT_TRUE(runB.Cancelled());
  EXPECT_FALSE(b.EndRun());
  b.Reset();
  EXPECT_TRUE(held.Running().empty());
  HeldClaims::Hold none(nullptr, 5);
  EXPECT_FALSE(none.StartRun(Scope::Never()).Cancelled());
}

TEST_F(Leases, ClaimHeldUntilTheRunIsSettled) {
  auto id = Claimed("a", me, "10 seconds", 2);
  Queries q(conn);
  EXPECT_EQ(q.ClaimHeld(kNever, {id, me, 2}).value_or(false), true);
  EXPECT_EQ(q.ClaimHeld(kNever, {id, me, 1}).value_or(true), false);
  EXPECT_EQ(q.ClaimHeld(kNever, {id, me + 1, 2}).value_or(true), false);
  ASSERT_TRUE(q.ReleaseTask(kNever, {id, me, 2}));
  EXPECT_EQ(q.ClaimHeld(kNever, {id, me, 2}).value_or(true), false);
}

TEST_F(Leases, NextWakeLooksOnlyAtWindowsHoldingBackWaitingTasksOfTheQueue) {
  Queries q(conn);
  EXPECT_EQ(q.NextWake(kNever, "q").value_or(0), -1);
  tdb.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('q', '{\"k\": 1}'), ('other', '{\"k\": 2}')");
  tdb.Exec(
      "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) VALUES "
      "('x', '{k}', '1', now() + interval '30 seconds'), "  // holds back the task of q
      "('x', '{k}', '1', now() + interval '90 seconds'), "  // later
      "('x', '{k}', '2', now() + interval '5 seconds'), "   // holds back another queue's task
      "('x', '{k}', '3', now() + interval '1 second'), "    // holds back nothing
      "('x', '{k}', '1', now() - interval '1 second')");    // over
  auto ms = q.NextWake(kNever, "q");
  ASSERT_TRUE(ms) << ms.error().What();
  EXPECT_GT(*ms, 25000);
  EXPECT_LE(*ms, 30000);
  // A claimed task is not waiting.
  tdb.Exec("UPDATE drovane.task SET locked_by = " + std::to_string(node) + " WHERE queue = 'q'");
  EXPECT_EQ(q.NextWake(kNever, "q").value_or(0), -1);
}

}  // namespace
}  // namespace drovane::db::test
