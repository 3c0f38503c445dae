// Tasks that wait for other tasks, at the statement level: what add_task
// takes and refuses, and how each end of a task that others wait for
// settles them, with the outcome statements that the worker sends.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "db/queries.hpp"
#include "db_test_util.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::TempDatabase;
using namespace std::chrono_literals;

const Scope kNever = Scope::Never();

class Dependencies : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::stoll(tdb.Value(
        "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('h', '10.0.0.1', true) RETURNING node_id"));
    me = *Queries(conn).RegisterInstance(kNever, {node, 100, 60, {}});
  }

  std::int64_t Add(const std::string& queue, std::vector<std::int64_t> after = {}) {
    auto id = Queries(conn).AddTask(kNever, {.Queue = queue, .Data = "{}", .After = std::move(after)});
    EXPECT_TRUE(id) << id.error().What();
    return id.value_or(0);
  }
  // The claim of the worker; 0 when it finds nothing.
  std::int64_t Claim(const std::string& queue) {
    auto rows = Queries(conn).DequeTasks(kNever, {&node, queue, 1, me, 60});
    EXPECT_TRUE(rows) << rows.error().What();
    return rows && !rows->empty() ? rows->front().TaskID : 0;
  }
  // The worker's completion of a claimed task (first attempt), in a
  // transaction of db's own, left open.
  static void Complete(DBTX& db, std::int64_t id, std::int64_t instance) {
    Queries q(db);
    auto n = q.CreateCompletedTask(kNever, {std::string("{}"), "", {id, instance, 1}});
    ASSERT_TRUE(n) << n.error().What();
    ASSERT_EQ(*n, 1);
    ASSERT_TRUE(q.DeleteTask(kNever, {id, instance, 1}));
  }
  void CompleteNow(std::int64_t id) {
    auto tx = conn.Begin(kNever);
    ASSERT_TRUE(tx);
    Complete(*tx, id, me);
    ASSERT_TRUE(tx->Commit(kNever));
  }
  std::string Waiting(std::int64_t id) {
    return tdb.Value("SELECT coalesce((SELECT waiting_on::text FROM drovane.task WHERE task_id = " +
                     std::to_string(id) + "), 'gone')");
  }
  std::string Ids(const std::vector<std::int64_t>& ids) {
    std::string out;
    for (auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return out;
  }

  TempDatabase tdb;
  std::shared_ptr<Pool> pool = MustPool(tdb.ConnString());
  Conn conn = MustAcquire(*pool);
  std::int64_t node = 0;
  std::int64_t me = 0;
};

// A listening session of its own, for the notifications that commits send.
class Listener {
 public:
  Listener(const std::string& conninfo, const std::string& channel) : conn_(PQconnectdb(conninfo.c_str()), &PQfinish) {
    EXPECT_EQ(PQstatus(conn_.get()), CONNECTION_OK);
    PQclear(PQexec(conn_.get(), ("LISTEN \"" + channel + "\"").c_str()));
  }
  // The number of notifications that arrive within the wait.
  int Count(std::chrono::milliseconds wait) {
    int n = 0;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      PQconsumeInput(conn_.get());
      while (PGnotify* note = PQnotifies(conn_.get())) {
        ++n;
        PQfreemem(note);
      }
      std::this_thread::sleep_for(10ms);
    }
    return n;
  }

 private:
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
};

// A chain of three runs in its order: each link becomes due, and its queue is
// told, in the transaction that completes the one before it; a task that
// waits for a completed task is due at once.
TEST_F(Dependencies, AChainOfThreeRunsInOrder) {
  const auto a = Add("q");
  const auto b = Add("q", {a});
  const auto c = Add("next", {b});
  EXPECT_EQ(Waiting(b), "1");
  EXPECT_EQ(Waiting(c), "1");
  Listener next(tdb.ConnString(), "next");

  ASSERT_EQ(Claim("q"), a);
  EXPECT_EQ(Claim("q"), 0) << "b waits for a";
  CompleteNow(a);
  EXPECT_EQ(Waiting(b), "0");
  EXPECT_EQ(Claim("next"), 0) << "c waits for b";
  ASSERT_EQ(Claim("q"), b);
  EXPECT_EQ(next.Count(300ms), 0);
  CompleteNow(b);
  EXPECT_EQ(next.Count(2s), 1);
  EXPECT_EQ(Claim("next"), c);
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task_dependency"), "0");

  // A dependency that completed already is met: due, and told, at once.
  Listener q(tdb.ConnString(), "q");
  const auto d = Add("q", {a, b, a});
  EXPECT_EQ(Waiting(d), "0");
  EXPECT_EQ(q.Count(2s), 1);
  EXPECT_EQ(Claim("q"), d);
}

// Fan-in: a task that waits for several runs once, after the last of them.
TEST_F(Dependencies, FanInRunsAfterTheLastDependency) {
  std::vector<std::int64_t> shards;
  for (int i = 0; i < 5; ++i) shards.push_back(Add("shard"));
  const auto report = Add("report", shards);
  EXPECT_EQ(Waiting(report), "5");
  for (std::size_t i = 0; i < shards.size(); ++i) {
    ASSERT_EQ(Claim("shard"), shards[i]);
    CompleteNow(shards[i]);
    EXPECT_EQ(Claim("report"), i + 1 == shards.size() ? report : 0) << i;
  }
}

// A dependency that ends in any other way ends every task that waits for
// it, directly or not, as failed for good, in the same transaction; each
// failure row names the dependency it failed through.
TEST_F(Dependencies, AnEndOtherThanCompletionEndsEveryTaskThatWaits) {
  struct Case {
    const char* name;
    std::function<void(std::int64_t)> end;
    const char* refusal;  // of a later task that names it
  };
  const Case cases[] = {
      {"failed for good",
       [this](std::int64_t id) {
         ASSERT_EQ(Claim("q"), id);
         auto tx = conn.Begin(kNever);
         ASSERT_TRUE(tx);
         Queries q(*tx);
         ASSERT_EQ(q.CreateTaskFailure(kNever, {"boom", {id, me, 1}, 1, "exit"}).value_or(-1), 1);
         ASSERT_TRUE(q.DeleteTask(kNever, {id, me, 1}));
         ASSERT_TRUE(tx->Commit(kNever));
       },
       "has failed for good"},
      {"cancelled while waiting",
       [this](std::int64_t id) { ASSERT_TRUE(Queries(conn).CancelTask(kNever, id).value_or(false)); },
       "has failed for good"},
      {"deleted by hand",
       [this](std::int64_t id) { tdb.Exec("DELETE FROM drovane.task WHERE task_id = " + std::to_string(id)); },
       "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tdb.Exec("DELETE FROM drovane.failed_task");
    const auto a = Add("q");
    const auto other = Add("q");
    const auto b = Add("q", {a});
    const auto x = Add("q", {a, other});
    const auto d = Add("q", {b, x});  // reached twice
    const auto e = Add("q", {other});
    c.end(a);
    EXPECT_EQ(tdb.Value("SELECT string_agg(task_id::text, ',' ORDER BY task_id) FROM drovane.task"), Ids({other, e}));
    const std::string A = std::to_string(a);
    EXPECT_EQ(tdb.Value("SELECT string_agg(concat_ws('|', task_id, reason, log, node_id IS NULL), ';' "
                        "ORDER BY task_id) FROM drovane.failed_task WHERE reason = 'dependency failed'"),
              std::to_string(b) + "|dependency failed|dependency " + A + " did not complete|t;" + std::to_string(x) +
                  "|dependency failed|dependency " + A + " did not complete|t;" + std::to_string(d) +
                  "|dependency failed|dependency " + std::to_string(b) + " failed: task " + A + " did not complete|t");
    EXPECT_EQ(tdb.Value("SELECT string_agg(task_id || '>' || after_id, ',' ORDER BY task_id) "
                        "FROM drovane.task_dependency"),
              std::to_string(e) + ">" + std::to_string(other));
    // The rest still waits for other, and a new task can no longer wait for a.
    auto r = Queries(conn).AddTask(kNever, {.Queue = "q", .Data = "{}", .After = {a}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find("task " + A + " to wait for " + c.refusal), std::string::npos) << r.error().What();
    tdb.Exec("DELETE FROM drovane.task");
  }
}

// A long chain ends in one step when its head fails.
TEST_F(Dependencies, ALongChainEndsAtOnce) {
  const auto head = Add("q");
  tdb.Exec("DO $$ DECLARE prev bigint := " + std::to_string(head) +
           "; BEGIN FOR i IN 1..2000 LOOP prev := drovane.add_task('q', '{}', after => ARRAY[prev]); END LOOP; END $$");
  ASSERT_TRUE(Queries(conn).CancelTask(kNever, head).value_or(false));
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.failed_task WHERE reason = 'dependency failed'"), "2000");
}

// Two dependencies of the same tasks complete in two transactions at once:
// the second waits for the first, and neither step is lost.
TEST_F(Dependencies, ConcurrentCompletionsOfTwoDependenciesLoseNoStep) {
  const auto x = Add("q");
  const auto y = Add("q");
  const auto d1 = Add("q", {x, y});
  const auto d2 = Add("q", {y, x});
  ASSERT_EQ(Claim("q"), x);
  ASSERT_EQ(Claim("q"), y);
  auto first = MustAcquire(*pool);
  auto tx1 = first.Begin(kNever);
  ASSERT_TRUE(tx1);
  Complete(*tx1, x, me);
  auto second = std::async(std::launch::async, [&] {
    auto c = MustAcquire(*pool);
    auto tx2 = c.Begin(kNever);
    if (!tx2) return std::string("begin: ") + tx2.error().What();
    Complete(*tx2, y, me);
    auto st = tx2->Commit(kNever);
    return st ? std::string("ok") : st.error().What();
  });
  // The second completion waits on the rows the first has settled.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(tx1->Commit(kNever));
  EXPECT_EQ(second.get(), "ok");
  EXPECT_EQ(Waiting(d1), "0");
  EXPECT_EQ(Waiting(d2), "0");
  EXPECT_EQ(Claim("q"), d1);
  EXPECT_EQ(Claim("q"), d2);
}

// A task added while its dependency is being completed waits for that
// transaction, and then sees it completed.
TEST_F(Dependencies, AnAddThatMeetsACompletionInFlightSeesItsEnd) {
  const auto x = Add("q");
  ASSERT_EQ(Claim("q"), x);
  auto first = MustAcquire(*pool);
  auto tx1 = first.Begin(kNever);
  ASSERT_TRUE(tx1);
  Complete(*tx1, x, me);
  auto added = std::async(std::launch::async, [&] {
    auto c = MustAcquire(*pool);
    return Queries(c).AddTask(kNever, {.Queue = "q", .Data = "{}", .After = {x}});
  });
  EXPECT_EQ(added.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(tx1->Commit(kNever));
  auto id = added.get();
  ASSERT_TRUE(id) << id.error().What();
  EXPECT_EQ(Waiting(*id), "0");
  EXPECT_EQ(Claim("q"), *id);
}

// What add_task refuses adds nothing and says why.
TEST_F(Dependencies, AddTaskRefusesWhatCannotBeWaitedFor) {
  const auto failed = Add("q");
  ASSERT_TRUE(Queries(conn).CancelTask(kNever, failed).value_or(false));
  const auto next = std::stoll(tdb.Value("SELECT last_value + 1 FROM drovane.task_task_id_seq"));
  const std::string many = "ARRAY(SELECT " + std::to_string(failed) + "::bigint FROM generate_series(1, 1001))";
  struct Case {
    std::string after;
    std::string error;
  };
  const Case cases[] = {
      {"ARRAY[" + std::to_string(failed) + "]", "task " + std::to_string(failed) + " to wait for has failed for good"},
      {"ARRAY[424242]", "task 424242 to wait for does not exist"},
      {"ARRAY[" + std::to_string(next) + "]", "task " + std::to_string(next) + " to wait for does not exist"},
      {"ARRAY[NULL]::bigint[]", "a task to wait for is null"},
      {many, "a task waits for at most 1000 tasks, not 1001"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    auto r = conn.Exec(kNever, "SELECT drovane.add_task('q', '{}', after => " + c.after + ")");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().What().find(c.error), std::string::npos) << r.error().What();
  }
  EXPECT_EQ(tdb.Value("SELECT count(*) FROM drovane.task"), "0");
  // An empty list, or none, waits for nothing; a thousand is allowed.
  const auto a = Add("q");
  EXPECT_EQ(Waiting(std::stoll(tdb.Value("SELECT drovane.add_task('q', '{}', after => '{}')"))), "0");
  EXPECT_EQ(Waiting(std::stoll(tdb.Value("SELECT drovane.add_task('q', '{}', 'now', 0, NULL, NULL)"))), "0");
  EXPECT_EQ(Waiting(std::stoll(tdb.Value("SELECT drovane.add_task('q', '{}', after => ARRAY(SELECT " +
                                         std::to_string(a) + "::bigint FROM generate_series(1, 1000)))"))),
            "1");
}

// The status counts the tasks that wait for others apart: they are neither
// due nor scheduled, and do not make the queue look late.
TEST_F(Dependencies, StatusCountsTasksThatWaitForOthers) {
  const auto a = Add("q");
  Add("q", {a});
  Add("q", {a});
  tdb.Exec("UPDATE drovane.task SET created_at = now() - interval '1 hour' WHERE waiting_on > 0");
  auto rows = Queries(conn).ListQueues(kNever, {});
  ASSERT_TRUE(rows) << rows.error().What();
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = rows->front();
  EXPECT_EQ(r.waiting, 3);
  EXPECT_EQ(r.due, 1);
  EXPECT_EQ(r.scheduled, 0);
  EXPECT_EQ(r.waiting_on_dependencies, 2);
  ASSERT_TRUE(r.oldest_waiting_seconds);
  EXPECT_LT(*r.oldest_waiting_seconds, 600);
}

}  // namespace
}  // namespace drovane::db::test
