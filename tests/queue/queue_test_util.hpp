// Shared pieces of the queue worker tests: access to the worker's steps, a
// scripted task runner, a listening connection and a fixture with a fresh
// database, a node row, a pool and a message queue.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "core/doorbell.hpp"
#include "core/log.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "queue/queue.hpp"
#include "support/clock.hpp"
#include "support/eventually.hpp"
#include "support/log_recorder.hpp"
#include "support/pg.hpp"
#include "support/tcp_proxy.hpp"
#include "support/threaded_run.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::queue {

// The worker's own steps, for tests that drive them one at a time.
struct QueuePeer {
  // One step of the pass, with the outcome of its run written before it
  // returns (the worker's own loop sends it with the next claim instead).
  static bool executeTasks(Queue& q) {
    const bool more = q.executeTasks();
    return q.flushUnsent() && more;
  }
  // One step as the worker's own pass takes it: the run's outcome is held
  // for the next claim.
  static bool step(Queue& q) { return q.executeTasks(); }
  // The worker's own pass: each outcome goes with the next claim.
  static void drain(Queue& q) { q.drain(); }
  static bool processTaskAndWait(Queue& q) { return q.processTaskAndWait(); }
  static Result<std::optional<Claimed>> takeTask(Queue& q) {
    auto taken = q.takeTasks(1).tasks;
    (void)q.finishExchange();
    if (!taken) return Fail(std::move(taken.error()));
    if (taken->empty()) return std::optional<Claimed>{};
    return std::optional<Claimed>(std::move(taken->front()));
  }
  static Status queriesTx(Queue& q, const std::function<Status(db::Queries&)>& step) { return q.queriesTx(step); }
  static std::optional<std::chrono::steady_clock::time_point> wakeAt(const Queue& q) { return q.wakeAt_; }
  static void cancelDb(Queue& q) { q.dbCancel.Cancel(); }
  // The next task is followed by a removal of ended back-off windows.
  static void pruneAfterNextTask(Queue& q) { q.nextPrune_ = {}; }
  static bool dbCancelled(const Queue& q) { return q.dbCtx.Cancelled(); }
  static const std::vector<std::string>& envVars(const Queue& q) { return q.envVars; }
};

namespace testing_util {

using taskrunner::Task;
using taskrunner::TaskResult;
using taskrunner::TaskStatus;
using namespace std::chrono_literals;

inline TaskResult RunResult(TaskStatus status, std::string out = "", std::string logs = "") {
  TaskResult r;
  r.Status = status;
  r.ExitCode = status == TaskStatus::TaskStatusCompleted ? 0 : (status == TaskStatus::TaskStatusRetry ? 75 : 1);
  if (status == TaskStatus::TaskStatusAborted || status == TaskStatus::TaskStatusInterrupted) r.ExitCode = -1;
  r.OutData = std::move(out);
  r.Logs = std::move(logs);
  return r;
}

// What a scripted runner does; shared between the test and the runner that
// the Queue owns.
struct Script {
  using Fn = std::function<Result<TaskResult>(const Task&, const Scope&)>;
  explicit Script(Fn f) : fn(std::move(f)) {}

  std::vector<Task> Ran() const {
    std::lock_guard lock(mu);
    return ran;
  }
  std::vector<std::int64_t> RanIds() const {
    std::lock_guard lock(mu);
    std::vector<std::int64_t> ids;
    for (const auto& t : ran) ids.push_back(t.Id);
    return ids;
  }

  Fn fn;
  mutable std::mutex mu;
  std::vector<Task> ran;
};

// Runs each task's script on a thread of the run's own.
class ScriptedRunner : public taskrunner::TaskRunner {
 public:
  explicit ScriptedRunner(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  std::unique_ptr<taskrunner::ActiveRun> Begin(const Task& task, const Scope& ctx) override {
    {
      std::lock_guard lock(s_->mu);
      s_->ran.push_back(task);
    }
    return test::RunOnThread([s = s_, task, ctx] { return s->fn(task, ctx); });
  }

 private:
  std::shared_ptr<Script> s_;
};

// Records the delays of the acquire retry; runs an action on each instead of
// sleeping.
struct SleepLog {
  std::vector<std::chrono::milliseconds> Delays() const {
    std::lock_guard lock(mu);
    return delays;
  }
  std::function<void(std::chrono::nanoseconds)> Hook() {
    return [this](std::chrono::nanoseconds d) {
      std::function<void(std::size_t)> act;
      std::size_t n;
      {
        std::lock_guard lock(mu);
        delays.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
        n = delays.size();
        act = on_sleep;
      }
      if (act) act(n);
    };
  }
  // Called with the number of delays so far, on the worker's thread.
  std::function<void(std::size_t)> on_sleep;
  mutable std::mutex mu;
  std::vector<std::chrono::milliseconds> delays;
};

// A worker's clock: its database pauses go to db (none: each is a test
// failure), its claim and shortage pauses to claim (none: the real wait).
inline ClockPtr WorkerClock(std::function<void(std::chrono::nanoseconds)> db,
                            std::function<void(std::chrono::nanoseconds)> claim = {}) {
  return std::make_shared<test::HookClock>([db = std::move(db), claim = std::move(claim)](std::chrono::nanoseconds d,
                                                                                          const RetryPolicy& policy,
                                                                                          const Scope& scope) {
    if (policy.what == kClaimPauses || policy.what == kShortagePauses) {
      if (claim) {
        claim(d);
      } else {
        TakePause(d, policy, scope);
      }
    } else if (db) {
      db(d);
    } else {
      ADD_FAILURE() << "unexpected sleep";
    }
  });
}

inline std::vector<std::chrono::milliseconds> Ms(std::initializer_list<int> v) {
  std::vector<std::chrono::milliseconds> out;
  for (int x : v) out.emplace_back(x);
  return out;
}

// A connection that listens on channels (libpq directly, apart from the code
// under test).
class Listening {
 public:
  Listening(const std::string& conn, const std::vector<std::string>& channels) : c_(PQconnectdb(conn.c_str())) {
    EXPECT_EQ(PQstatus(c_), CONNECTION_OK) << PQerrorMessage(c_);
    for (const auto& ch : channels) Exec("LISTEN \"" + ch + "\"");
  }
  ~Listening() { PQfinish(c_); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

  void Exec(const std::string& sql) {
    PGresult* r = PQexec(c_, sql.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(c_);
    PQclear(r);
  }

  // Channels of the notifications received until the one on the sentinel
  // channel (which this connection sends itself, so everything committed
  // before it has arrived), in order of arrival.
  std::vector<std::string> UntilSentinel() {
    Exec("LISTEN sentinel_channel");
    Exec("NOTIFY sentinel_channel");
    std::vector<std::string> got;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      PQconsumeInput(c_);
      while (PGnotify* n = PQnotifies(c_)) {
        std::string ch = n->relname;
        PQfreemem(n);
        if (ch == "sentinel_channel") return got;
        got.push_back(ch);
      }
      pollfd p{PQsocket(c_), POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    ADD_FAILURE() << "no sentinel notification";
    return got;
  }

  // Waits for the next notification; empty on timeout.
  std::string Next(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      PQconsumeInput(c_);
      if (PGnotify* n = PQnotifies(c_)) {
        std::string ch = n->relname;
        PQfreemem(n);
        return ch;
      }
      if (std::chrono::steady_clock::now() >= deadline) return {};
      pollfd p{PQsocket(c_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

 private:
  PGconn* c_;
};

// Waits until the worker waiting on bell has taken every ring and waits for
// the next one: no ring pending and one worker blocked on the bell.
inline bool WaitIdle(const Doorbell& bell) {
  return test::Eventually([&] { return bell.Pending() == 0 && bell.Waiting() == 1; }, 20s, 2ms);
}

inline config::QueueConfig Cfg(std::string name, std::string command = "true", std::string dir = "") {
  config::QueueConfig c;
  c.QueueName = std::move(name);
  c.Command = std::move(command);
  c.Dir = std::move(dir);
  return c;
}

using drovane::test::ConnParam;
using drovane::test::FreePort;
using drovane::test::MustPool;

// What the service wires into every worker, made for one test: a started
// run loop and a set of held claims.
struct Wiring {
  Wiring() {
    if (auto st = runs->Start(); !st) ADD_FAILURE() << "no run loop: " << st.error().What();
  }
  // The options with what they leave out wired in.
  Options Wire(Options o) const {
    if (!o.runs) o.runs = runs;
    if (!o.heldClaims) o.heldClaims = held;
    return o;
  }
  std::shared_ptr<taskrunner::RunLoop> runs = std::make_shared<taskrunner::RunLoop>();
  std::shared_ptr<db::HeldClaims> held = std::make_shared<db::HeldClaims>();
};

// A fresh migrated database with one node row, a pool, a doorbell and ctx.
class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    node = std::stoll(
        db.Value("INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('worker-host', '127.0.0.1', true) "
                 "RETURNING node_id"));
    pool = MustPool(db.ConnString());
  }

  // TCP connection string to this database through the given port.
  std::string TcpConn(int port) const {
    return "host=127.0.0.1 port=" + std::to_string(port) + " user=" + ConnParam(db.ConnString(), "user") +
           " dbname=" + db.Name();
  }
  int ServerPort() const { return std::stoi(ConnParam(db.ConnString(), "port")); }

  std::int64_t InsertTask(const std::string& queue, const std::string& in_data, const std::string& age = "0") {
    // Added age seconds ago: created and due then.
    return std::stoll(db.Value("INSERT INTO drovane.task(queue, in_data, created_at, run_at) VALUES ('" + queue +
                               "', '" + in_data + "'::jsonb, now() - interval '" + age +
                               " seconds', now() - interval '" + age + " seconds') RETURNING task_id"));
  }

  Queue Make(std::shared_ptr<Script> script, const std::string& name = "work",
             std::function<void(std::chrono::nanoseconds)> sleep = {}, std::shared_ptr<db::Pool> with_pool = nullptr,
             config::QueueConfig cfg = {}) {
    cfg.QueueName = name;
    if (cfg.Command.empty()) cfg.Command = "true";
    Options opts;
    if (script) opts.taskRunner = std::make_unique<ScriptedRunner>(script);
    opts.clock = WorkerClock(std::move(sleep));
    auto q =
        New(with_pool ? with_pool : pool, node, bell, std::move(cfg), ctxSrc.scope(), wiring.Wire(std::move(opts)));
    if (!q) {
      // There is no worker to hand back: the test cannot go on.
      ADD_FAILURE() << "no worker: " << q.error().What();
      std::abort();
    }
    return std::move(*q);
  }

  static std::shared_ptr<Script> Always(TaskResult r) {
    return std::make_shared<Script>([r](const Task&, const Scope&) -> Result<TaskResult> { return r; });
  }

  std::string Count(const std::string& table, const std::string& where = "true") {
    return db.Value("SELECT count(*) FROM drovane." + table + " WHERE " + where);
  }

  test::TempDatabase db;
  Wiring wiring;
  std::int64_t node = 0;
  std::shared_ptr<db::Pool> pool;
  DoorbellPtr bell = std::make_shared<Doorbell>();
  CancelSource ctxSrc;
  test::LogRecorder logs;
};

// Runs a worker's ProcessTasksForever on a thread of its own; cancels ctx and
// joins on destruction if the test has not done so.
class WorkerThread {
 public:
  WorkerThread(Queue q, CancelSource ctx) : ctx_(std::move(ctx)), done_(q.Done) {
    t_ = std::thread([w = std::move(q)]() mutable { w.ProcessTasksForever(); });
  }
  ~WorkerThread() { Stop(); }
  void Stop() {
    ctx_.Cancel();
    Join();
  }
  void Join() {
    if (t_.joinable()) t_.join();
  }
  const DoneSignal& WorkerDone() const { return done_; }

 private:
  CancelSource ctx_;
  DoneSignal done_;
  std::thread t_;
};

}  // namespace testing_util
}  // namespace drovane::queue
