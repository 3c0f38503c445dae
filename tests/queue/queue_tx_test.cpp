// The transaction runner of the worker: commit, roll-back, the acquire retry
// and the failures of begin, commit and roll-back.
#include "queue/queue_test_util.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::queue {
namespace {

using namespace testing_util;

// The worker's pool goes through a relay that the test can break.
class QueriesTx : public QueueFixture {
 protected:
  void SetUp() override {
    QueueFixture::SetUp();
    proxy = std::make_unique<test::TcpProxy>(ServerPort());
    proxied = MustPool(TcpConn(proxy->Port()));
  }

  Queue MakeProxied() {
    return Make(Always(RunResult(TaskStatus::TaskStatusCompleted)), "work", sleeps.Hook(), proxied);
  }

  // A step that inserts a task and then returns what it is given.
  std::function<Status(db::Queries&)> InsertThen(Status result, int* runs) {
    return [result, runs](db::Queries& q) -> Status {
      ++*runs;
      auto id = q.CreateTask(Scope::Never(), db::CreateTaskParams{"elsewhere", R"({"a": 1})"});
      if (!id) return Fail(id.error());
      return result;
    };
  }

  // The pool holds no connection that the relay could still serve.
  void BreakServer() {
    proxy->Refuse(true);
    proxy->CutAll();
  }

  std::unique_ptr<test::TcpProxy> proxy;
  std::shared_ptr<db::Pool> proxied;
  SleepLog sleeps;
};

TEST_F(QueriesTx, CommitsAStepThatSucceedsAndReturnsTheConnection) {
  Queue q = MakeProxied();
  int runs = 0;
  auto st = QueuePeer::queriesTx(q, InsertThen({}, &runs));
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Count("task"), "1");
  auto stats = proxied->GetStats();
  EXPECT_EQ(stats.open, 1);
  EXPECT_EQ(stats.idle, 1);
  EXPECT_EQ(logs.Count("Failed to acquire connection"), 0u);
}

TEST_F(QueriesTx, AFailingStepIsRolledBackAndItsErrorComesBackUnchanged) {
  Queue q = MakeProxied();
  int runs = 0;
  auto st = QueuePeer::queriesTx(q, InsertThen(Fail("step went wrong"), &runs));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "step went wrong");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Count("task"), "0");
  EXPECT_EQ(logs.Count("Failed to rollback transaction"), 0u);
  auto stats = proxied->GetStats();
  EXPECT_EQ(stats.open, stats.idle);
}

// The acquire retry against a relay that refuses every connection until it
// heals: the delays double from 0.1 s up to 5 s, every call starts again at
// the first delay, and only the worker's db scope ends the retry.
struct AcquireCase {
  const char* name;
  bool cancel_service;       // the service scope is cancelled first
  int calls;                 // queriesTx calls, the server broken anew before each
  std::size_t heal_every;    // the relay accepts again at every n-th sleep (0: never)
  std::size_t cancel_db_at;  // the db scope is cancelled at this sleep (0: never)
  std::string error;         // empty: every call succeeds
  int runs;                  // runs of the step
  std::vector<int> delays_ms;
  std::size_t failures;  // "Failed to acquire connection" records
  std::string tasks;     // tasks inserted and committed
};

void PrintTo(const AcquireCase& c, std::ostream* os) { *os << c.name; }

class AcquireRetry : public QueriesTx, public ::testing::WithParamInterface<AcquireCase> {};

TEST_P(AcquireRetry, WaitsWithDoublingDelays) {
  const AcquireCase& c = GetParam();
  Queue q = MakeProxied();
  if (c.cancel_service) ctxSrc.Cancel();
  sleeps.on_sleep = [&](std::size_t n) {
    if (c.heal_every != 0 && n % c.heal_every == 0) proxy->Refuse(false);
    if (n == c.cancel_db_at) QueuePeer::cancelDb(q);
  };
  int runs = 0;
  for (int call = 0; call < c.calls; ++call) {
    BreakServer();
    auto st = QueuePeer::queriesTx(q, InsertThen({}, &runs));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().What();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.error);
      EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
    }
  }
  EXPECT_EQ(runs, c.runs);
  std::vector<std::chrono::milliseconds> delays;
  for (int d : c.delays_ms) delays.emplace_back(d);
  EXPECT_EQ(sleeps.Delays(), delays);
  EXPECT_EQ(logs.Count("Failed to acquire connection"), c.failures);
  EXPECT_FALSE(logs.Attr("Failed to acquire connection", "error").empty());
  EXPECT_EQ(Count("task"), c.tasks);
}

INSTANTIATE_TEST_SUITE_P(
    QueriesTx, AcquireRetry,
    ::testing::Values(AcquireCase{"TenFailuresUntilTheDbScopeEnds",
                                  false,
                                  1,
                                  0,
                                  10,
                                  "failed to acquire connection: context canceled",
                                  0,
                                  {100, 200, 400, 800, 1600, 3200, 5000, 5000, 5000, 5000},
                                  10,
                                  "0"},
                      AcquireCase{"ThreeRefusalsThenTheStepRunsOnce", false, 1, 3, 0, "", 1, {100, 200, 400}, 3, "1"},
                      AcquireCase{"EveryCallStartsAgainAtTheFirstDelay", false, 2, 1, 0, "", 2, {100, 100}, 2, "2"},
                      AcquireCase{"TheServiceScopeIsIgnored", true, 1, 3, 0, "", 1, {100, 200, 400}, 3, "1"}),
    [](const ::testing::TestParamInfo<AcquireCase>& c) { return std::string(c.param.name); });

TEST_F(QueriesTx, ACancelledDbScopeTriesNoAcquire) {
  Queue q = MakeProxied();
  const int accepted = proxy->Accepted();
  const auto opened = proxied->GetStats().opened;
  QueuePeer::cancelDb(q);
  int runs = 0;
  auto st = QueuePeer::queriesTx(q, InsertThen({}, &runs));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to acquire connection: context canceled");
  EXPECT_TRUE(st.error().Is(ErrorKind::kCanceled));
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(proxy->Accepted(), accepted);
  EXPECT_EQ(proxied->GetStats().opened, opened);
  EXPECT_EQ(logs.Count("Failed to acquire connection"), 0u);
}

// Nothing of the transaction has run when BEGIN meets a dead connection (one
// that broke while it sat in the pool): a new connection is taken at once.
TEST_F(QueriesTx, ABeginCutByTheConnectionIsSentAgainAtOnceOnANewConnection) {
  Queue q = MakeProxied();
  int runs = 0;
  ASSERT_TRUE(QueuePeer::queriesTx(q, InsertThen({}, &runs)));
  const auto opened = proxied->GetStats().opened;
  proxy->CutOn("BEGIN");
  auto st = QueuePeer::queriesTx(q, InsertThen({}, &runs));
  ASSERT_TRUE(st) << st.error().What();
  // BEGIN goes before the step: the step ran only on the new connection.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Count("task"), "2");
  EXPECT_TRUE(sleeps.Delays().empty());
  EXPECT_EQ(logs.Count("Failed to begin transaction, retrying"), 1u);
  EXPECT_EQ(logs.Count("Failed to acquire connection"), 0u);
  auto stats = proxied->GetStats();
  EXPECT_EQ(stats.opened, opened + 1);
  EXPECT_EQ(stats.open, stats.idle);
}

TEST_F(QueriesTx, CommitFailureIsReportedAndTheFailedRollbackLogged) {
  Queue q = MakeProxied();
  proxy->CutOn("COMMIT");
  int runs = 0;
  auto st = QueuePeer::queriesTx(q, InsertThen({}, &runs));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().What().starts_with("failed to commit transaction: ")) << st.error().What();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(Count("task"), "0");
  ASSERT_EQ(logs.Count("Failed to rollback transaction"), 1u);
  EXPECT_FALSE(logs.Attr("Failed to rollback transaction", "rberror").empty());
  EXPECT_EQ(logs.Attr("Failed to rollback transaction", "txerror"), st.error().What());
  auto stats = proxied->GetStats();
  EXPECT_EQ(stats.open, stats.idle);
}

TEST_F(QueriesTx, AFailedRollbackNeverReplacesTheStepError) {
  Queue q = MakeProxied();
  proxy->CutOn("ROLLBACK");
  int runs = 0;
  auto st = QueuePeer::queriesTx(q, InsertThen(Fail("step went wrong"), &runs));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "step went wrong");
  ASSERT_EQ(logs.Count("Failed to rollback transaction"), 1u);
  EXPECT_FALSE(logs.Attr("Failed to rollback transaction", "rberror").empty());
  EXPECT_EQ(logs.Attr("Failed to rollback transaction", "txerror"), "step went wrong");
  EXPECT_EQ(Count("task"), "0");
}

}  // namespace
}  // namespace drovane::queue
