// Cost of the worker's two database transactions, and of the claim as the
// backlog and the number of live back-off windows grow.
//
//   build/bench/db_bench            uses DROVANE_TEST_PG when set, otherwise
//                                   starts a throwaway cluster of its own
//
// Each transaction runs as a worker runs it: acquire a pooled connection,
// BEGIN, the statements, COMMIT, release.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/embedded.hpp"
#include "db/db.hpp"
#include "db/queries.hpp"

namespace {

using namespace drovane;
using namespace drovane::db;
using Clock = std::chrono::steady_clock;

const Scope kNever = Scope::Never();

// Ends the run; unwinding drops the database and stops the cluster.
struct Failure {};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "db_bench: %s\n", what.c_str());
  throw Failure{};
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().What());
  return std::move(*r);
}

void Must(const Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().What());
}

std::string Run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) Die("cannot run " + command);
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  if (::pclose(p) != 0) Die(command + " failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The server: the one named by DROVANE_TEST_PG, or a cluster of our own.
class Server {
 public:
  Server() {
    if (const char* env = std::getenv("DROVANE_TEST_PG"); env != nullptr && *env != '\0') {
      conn_ = env;
      return;
    }
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    script_ = (exe.parent_path() / ".." / ".." / "scripts" / "pg-cluster").lexically_normal().string();
    if (const char* src = std::getenv("DROVANE_SOURCE_DIR"); src != nullptr) script_ = std::string(src) + "/scripts/pg-cluster";
    char tmpl[] = "/tmp/drovane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    dir_ = tmpl;
    std::fprintf(stderr, "starting a cluster in %s\n", dir_.c_str());
    conn_ = Run(script_ + " start " + dir_ + "/c");
  }
  ~Server() {
    if (dir_.empty()) return;
    (void)std::system((script_ + " destroy " + dir_ + "/c >/dev/null 2>&1").c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& ConnString() const { return conn_; }

 private:
  std::string conn_;
  std::string script_;
  std::string dir_;
};

// A fresh migrated database, dropped at the end.
class BenchDatabase {
 public:
  explicit BenchDatabase(const std::string& admin) : admin_(admin) {
    name_ = "drovane_bench_" + std::to_string(::getpid());
    auto pool = Must(Pool::Create(kNever, admin_ + " pool_max_conns=1"), "admin pool");
    auto conn = Must(pool->Acquire(kNever), "connect to the server");
    Must(conn.SimpleExec(kNever, "CREATE DATABASE " + name_), "create database");
    conn_ = admin_ + " dbname=" + name_;
    auto up = FindEmbeddedFile("db/migrations/00001_initial.up.sql");
    if (!up) Die("the up migration is not built in");
    std::string text(*up);
    auto pos = text.find("{{password}}");
    if (pos == std::string::npos) Die("the up migration has no password placeholder");
    text.replace(pos, 12, "'bench-" + std::to_string(std::random_device{}()) + "'");
    auto dbpool = Must(Pool::Create(kNever, conn_ + " pool_max_conns=1"), "database pool");
    auto dbconn = Must(dbpool->Acquire(kNever), "connect to the bench database");
    Must(dbconn.SimpleExec(kNever, text), "migrate");
  }
  ~BenchDatabase() {
    auto pool = Pool::Create(kNever, admin_ + " pool_max_conns=1");
    if (!pool) return;
    auto conn = (*pool)->Acquire(kNever);
    if (conn) (void)conn->SimpleExec(kNever, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  const std::string& ConnString() const { return conn_; }

 private:
  std::string admin_;
  std::string name_;
  std::string conn_;
};

// One transaction as the worker runs it.
void InTx(Pool& pool, const std::function<void(Queries&)>& step) {
  auto conn = Must(pool.Acquire(kNever), "acquire");
  auto tx = Must(conn.Begin(kNever), "begin");
  Queries q(tx);
  step(q);
  Must(tx.Commit(kNever), "commit");
}

struct Figures {
  double mean_us = 0;
  double median_us = 0;
};

Figures Summarise(std::vector<double> us) {
  Figures f;
  for (double u : us) f.mean_us += u;
  f.mean_us /= static_cast<double>(us.size());
  std::sort(us.begin(), us.end());
  f.median_us = us[us.size() / 2];
  return f;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Fills the queue "claim" with `tasks` waiting tasks whose inputs carry one of
// 1,000 user keys, the oldest task key u1, the next u2 and so on round, and
// opens `windows` live windows on the keys from u<first_key> (so they hold
// back about windows/1000 of the tasks).
void Prepare(Conn& conn, int tasks, int windows, int first_key = 0) {
  Must(conn.SimpleExec(kNever, "TRUNCATE drovane.task, drovane.task_backoff"), "truncate");
  Must(conn.Exec(kNever,
                 "INSERT INTO drovane.task(queue, in_data, created_at) "
                 "SELECT 'claim', jsonb_build_object('user', 'u' || (g % 1000), 'n', g), "
                 "now() - (($1::int - g) * interval '1 millisecond') FROM generate_series(1, $1::int) g",
                 std::vector<Param>{Param::Int32(tasks)}),
       "insert tasks");
  if (windows > 0) {
    Must(conn.Exec(kNever,
                   "INSERT INTO drovane.task_backoff(queue, backoff_path, backoff_key, until) "
                   "SELECT 'claim', '{user}', to_jsonb('u' || g), now() + interval '1 day' "
                   "FROM generate_series($2::int, $2::int + $1::int - 1) g",
                   std::vector<Param>{Param::Int32(windows), Param::Int32(first_key)}),
         "insert windows");
  }
  Must(conn.SimpleExec(kNever, "VACUUM ANALYZE drovane.task"), "vacuum");
  Must(conn.SimpleExec(kNever, "ANALYZE drovane.task_backoff"), "analyze");
}

Figures TimeClaims(Pool& pool, Conn& admin, std::int64_t node, int rounds, int per_round) {
  std::vector<double> us;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < per_round; ++i) {
      auto start = Clock::now();
      std::size_t got = 0;
      InTx(pool, [&](Queries& q) {
        got = Must(q.DequeTasks(kNever, {&node, "claim", 1}), "claim").size();
      });
      us.push_back(Micros(Clock::now() - start));
      if (got != 1) Die("a claim found no task");
    }
    // Back to the same backlog for the next round (not timed).
    Must(admin.SimpleExec(kNever, "UPDATE drovane.task SET locked_by = NULL WHERE locked_by IS NOT NULL"), "reset");
  }
  return Summarise(us);
}

}  // namespace

int Bench(const Server& server) {
  BenchDatabase bdb(server.ConnString());
  auto pool = Must(Pool::Create(kNever, bdb.ConnString() + " pool_max_conns=2"), "pool");
  auto admin = Must(pool->Acquire(kNever), "acquire");
  Queries aq(admin);
  std::int64_t node = Must(aq.UpsertNode(kNever, {"bench-host", "127.0.0.1"}), "register node").NodeID;

  std::printf("database benchmark (each figure: acquire, BEGIN, statements, COMMIT, release)\n\n");

  // Claim time against the backlog and the number of live windows. Each round
  // claims the 100 oldest tasks; the windows hold back 10% of the tasks, none
  // among those 100, so every claim tests each window once.
  struct Config {
    int tasks;
    int windows;
    Figures f;
  };
  std::vector<Config> configs = {{1000, 0, {}}, {1000, 100, {}}, {100000, 0, {}}, {100000, 100, {}}};
  for (auto& c : configs) {
    Prepare(admin, c.tasks, c.windows, 900);
    (void)TimeClaims(*pool, admin, node, 1, 50);  // warm-up: prepared statements, caches
    c.f = TimeClaims(*pool, admin, node, 5, 100);
    std::printf("claim, %7d waiting tasks, %3d live windows: mean %8.1f us, median %8.1f us\n", c.tasks, c.windows,
                c.f.mean_us, c.f.median_us);
  }
  double lo = configs.front().f.median_us;
  double hi = lo;
  for (const auto& c : configs) {
    lo = std::min(lo, c.f.median_us);
    hi = std::max(hi, c.f.median_us);
  }
  double spread = hi / lo;
  std::printf("claim spread (slowest / fastest median): %.2fx   limit 2.00x   %s\n", spread,
              spread <= 2.0 ? "ok" : "OVER THE LIMIT");

  // A claim pays for every held-back task older than the one it takes, once
  // per live window: here the 99 oldest tasks are held back.
  Prepare(admin, 100000, 100, 0);
  (void)TimeClaims(*pool, admin, node, 1, 50);
  auto head = TimeClaims(*pool, admin, node, 5, 100);
  std::printf("claim, %7d waiting tasks, %3d live windows holding back the 99 oldest: mean %8.1f us, median %8.1f us"
              "   (no limit: grows with held-back tasks ahead x windows)\n\n",
              100000, 100, head.mean_us, head.median_us);

  // One completion: copy to completed_task, delete; and with one follow-up
  // task and its notification.
  Prepare(admin, 0, 0);
  const int completions = 500;
  Must(admin.Exec(kNever,
                  "INSERT INTO drovane.task(queue, in_data, locked_by) "
                  "SELECT 'done', jsonb_build_object('n', g), $2::bigint FROM generate_series(1, $1::int) g",
                  std::vector<Param>{Param::Int32(2 * completions + 100), Param::Int64(node)}),
       "insert claimed tasks");
  std::vector<std::int64_t> ids;
  {
    auto rows = Must(admin.Query(kNever, "SELECT task_id FROM drovane.task ORDER BY task_id"), "ids");
    while (rows.Next()) {
      std::int64_t id = 0;
      Must(rows.Scan(&id), "scan id");
      ids.push_back(id);
    }
  }
  std::size_t next = 0;
  auto complete = [&](bool follow_up) {
    std::int64_t id = ids.at(next++);
    InTx(*pool, [&](Queries& q) {
      Must(q.CreateCompletedTask(kNever, {std::string(R"({"result": "ok"})"), "log line", id}), "complete");
      Must(q.DeleteTask(kNever, id), "delete");
      if (follow_up) {
        Must(q.CreateTask(kNever, {"next", std::string(R"({"from": 1})")}), "follow-up");
        Must(q.NotifyChannel(kNever, "next"), "notify");
      }
    });
  };
  for (int i = 0; i < 50; ++i) complete(i % 2 == 0);  // warm-up
  for (bool follow_up : {false, true}) {
    std::vector<double> us;
    for (int i = 0; i < completions; ++i) {
      auto start = Clock::now();
      complete(follow_up);
      us.push_back(Micros(Clock::now() - start));
    }
    auto f = Summarise(us);
    std::printf("completion%s: mean %8.1f us, median %8.1f us   (no limit of its own)\n",
                follow_up ? " with one follow-up and its notification" : ", no follow-up", f.mean_us, f.median_us);
  }

  auto st = pool->GetStats();
  std::printf("\nstatements sent %lld, prepared %lld, connections opened %lld\n",
              static_cast<long long>(st.statements), static_cast<long long>(st.prepares),
              static_cast<long long>(st.opened));
  return spread <= 2.0 ? 0 : 1;
}

int main() {
  try {
    Server server;
    try {
      return Bench(server);
    } catch (const Failure&) {
      return 1;
    }
  } catch (const Failure&) {
    return 1;
  }
}
