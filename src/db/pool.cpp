// The connection pool, pooled connections and transactions.
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>

#include <libpq-fe.h>

#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"

namespace drovane::db {
namespace {

// pool_max_conns from the connection string, or max(4, CPUs) without it.
Result<int> MaxConns(const std::optional<std::string>& text) {
  if (!text) return std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  int v = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), v);
  if (ec != std::errc() || end != text->data() + text->size() || v < 1) {
    return Fail("cannot parse pool_max_conns: \"" + *text + "\" is not a positive whole number");
  }
  return v;
}

// pool_max_conn_idle_time from the connection string: one or more pairs of a
// whole number and a unit (ms, s, m, h), such as 500ms, 90s or 1h30m; the
// default without it.
Result<std::chrono::milliseconds> MaxConnIdleTime(const std::optional<std::string>& text) {
  if (!text) return std::chrono::milliseconds(kDefaultMaxConnIdleTime);
  auto bad = [&] {
    return Fail("cannot parse pool_max_conn_idle_time: \"" + *text +
                "\" is not a duration such as 500ms, 90s, 5m or 1h30m");
  };
  const std::string& t = *text;
  std::int64_t total = 0;
  std::size_t i = 0;
  if (t.empty()) return bad();
  while (i < t.size()) {
    std::size_t j = i;
    while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j;
    if (j == i) return bad();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(t.data() + i, t.data() + j, n);
    if (ec != std::errc() || end != t.data() + j) return bad();
    std::int64_t unit = 0;
    std::size_t k = j;
    if (t.compare(j, 2, "ms") == 0) {
      unit = 1;
      k = j + 2;
    } else if (j < t.size() && t[j] == 's') {
      unit = 1000;
      k = j + 1;
    } else if (j < t.size() && t[j] == 'm') {
      unit = 60'000;
      k = j + 1;
    } else if (j < t.size() && t[j] == 'h') {
      unit = 3'600'000;
      k = j + 1;
    } else {
      return bad();
    }
    std::int64_t part = 0;
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total)) return bad();
    i = k;
  }
  if (total <= 0) return bad();
  return std::chrono::milliseconds(total);
}

// An idle connection older than this is checked with a round trip before it
// is handed out, and the answer may take this long.
constexpr std::chrono::seconds kIdleCheckAge{5};
constexpr std::chrono::seconds kIdleCheckLimit{5};

// The SQLSTATE of a write refused by a read-only server: a standby (reached
// without target_session_attrs=read-write, or while a failover is under way)
// or a primary told to refuse writes.
constexpr std::string_view kReadOnlySqlState = "25006";

// While a pool waits for a writable server, how long it pauses between
// connections that still find it read-only.
constexpr std::chrono::milliseconds kFirstReadOnlyPause{100};
constexpr std::chrono::milliseconds kMaxReadOnlyPause{2000};

// A failure of a statement on conn, marked as a lost connection when the
// exchange left the connection unusable without the server having refused
// the statement. A write refused as read-only is a lost connection too: the
// connection is retired (closed when released, after its transaction ended)
// so that the next one may reach another server; the first such refusal is
// logged, later ones are not until a write has succeeded again.
Error Classify(Connection& conn, Error e) {
  if (e.FindCode() == kReadOnlySqlState) {
    conn.Retire();
    if (PoolShared* shared = conn.Shared(); shared != nullptr && !shared->readOnly.exchange(true)) {
      log::Warn("Database server is read-only, replacing the connection", {log::Err(e)});
    }
    return e;
  }
  if (!conn.Broken() || e.Is(ErrorKind::kCanceled) || e.Is(db::kConnectionLost) || !e.FindCode().empty()) {
    return e;
  }
  return Error(e.What(), db::kConnectionLost);
}

// Whether the server behind conn refuses writes; one round trip, made only
// while a pool waits for a writable server.
Result<bool> ReadOnlyServer(Connection& conn, const Scope& scope) {
  auto r = conn.Simple(scope, "SHOW transaction_read_only", Clock::now() + kIdleCheckLimit);
  if (!r) return Fail(Error(r.error().What(), db::kConnectionLost));
  const PGresult* res = r->get();
  if (PQntuples(res) != 1 || PQnfields(res) != 1) return Fail("no answer to SHOW transaction_read_only");
  return std::string_view(PQgetvalue(res, 0, 0)) == "on";
}

void WritableAgain(PoolShared& shared) {
  if (shared.readOnly.exchange(false)) log::Info("Database server accepts writes again");
}

// A statement that succeeded on conn: a write among them ends a read-only
// episode of its pool.
void Succeeded(Connection& conn, const PGresult* res) {
  PoolShared* shared = conn.Shared();
  if (shared == nullptr || !shared->readOnly.load(std::memory_order_relaxed)) return;
  const std::string_view tag = PQcmdStatus(const_cast<PGresult*>(res));
  if (tag.starts_with("INSERT") || tag.starts_with("UPDATE") || tag.starts_with("DELETE")) WritableAgain(*shared);
}

}  // namespace

// ---- Pool ----

struct Pool::State {
  State(const Scope& s, int m, std::chrono::milliseconds i, PoolOptions o) : scope(s), max(m), maxIdle(i), options(o) {}
  PoolShared shared;  // outlives every connection below
  Scope scope;
  const int max;
  const std::chrono::milliseconds maxIdle;
  const PoolOptions options;
  std::atomic<std::int64_t> closedIdle{0};

  // Touched by every thread that acquires or releases, and by the closer.
  mutable Mutex mu;
  CondVar cv;      // a connection or a slot came free, or the pool closed
  CondVar idleCv;  // wakes the idle closer
  // A server that refuses the start-up setting of the lock timeout switches
  // the pool to plainSpec (and sessionLock to none).
  ConnectSpec spec DROVANE_GUARDED_BY(mu);
  std::optional<ConnectSpec> plainSpec DROVANE_GUARDED_BY(mu);  // spec without the pool's own start-up setting
  std::chrono::milliseconds sessionLock DROVANE_GUARDED_BY(mu){0};
  // Oldest first: a release goes to the back, and an acquire takes the most
  // recently released, so the ones at the front age until they are closed.
  std::vector<std::unique_ptr<Connection>> idle DROVANE_GUARDED_BY(mu);
  int open DROVANE_GUARDED_BY(mu) = 0;
  bool closed DROVANE_GUARDED_BY(mu) = false;
  std::thread idleCloser DROVANE_GUARDED_BY(mu);  // started with the first release
};

Pool::Pool(const Scope& scope, int max_conns, std::chrono::milliseconds max_idle, PoolOptions options)
    : state_(std::make_unique<State>(scope, max_conns, max_idle, options)) {}

Pool::~Pool() {
  Close();
  std::thread closer;
  {
    MutexLock lock(state_->mu);
    closer = std::move(state_->idleCloser);
  }
  if (closer.joinable()) closer.join();
}

Result<std::shared_ptr<Pool>> Pool::New(const Scope& scope, std::string_view conn_string, PoolOptions options) {
  PoolKeys keys;
  auto spec = ParseConnString(conn_string, &keys);
  if (!spec) return Fail(spec.error());
  auto max_conns = MaxConns(keys.maxConns);
  if (!max_conns) return Fail(max_conns.error());
  auto max_idle = MaxConnIdleTime(keys.maxConnIdleTime);
  if (!max_idle) return Fail(max_idle.error());

  std::optional<ConnectSpec> plain;
  if (options.lockTimeout.count() > 0 && !options.transactionPooling) {
    plain = *spec;
    // Appended to the string's own options, if any: the last setting wins.
    const std::string setting = "-c lock_timeout=" + std::to_string(options.lockTimeout.count());
    auto it = std::find(spec->keywords.begin(), spec->keywords.end(), "options");
    if (it == spec->keywords.end()) {
      spec->keywords.emplace_back("options");
      spec->values.push_back(setting);
    } else {
      std::string& v = spec->values[static_cast<std::size_t>(it - spec->keywords.begin())];
      v = v.empty() ? setting : v + " " + setting;
    }
  }
  std::shared_ptr<Pool> pool(new Pool(scope, *max_conns, *max_idle, options));
  MutexLock lock(pool->state_->mu);
  pool->state_->spec = std::move(*spec);
  if (plain) {
    pool->state_->plainSpec = std::move(plain);
    pool->state_->sessionLock = options.lockTimeout;
  }
  return pool;
}

void Pool::CloseIdleLoop() {
  State& s = *state_;
  MutexLock lock(s.mu);
  while (!s.closed) {
    std::vector<std::unique_ptr<Connection>> expired;
    while (!s.idle.empty() && s.idle.front()->IdleFor() >= s.maxIdle) {
      expired.push_back(std::move(s.idle.front()));
      s.idle.erase(s.idle.begin());
      --s.open;
    }
    if (!expired.empty()) {
      s.closedIdle.fetch_add(static_cast<std::int64_t>(expired.size()), std::memory_order_relaxed);
      lock.Unlock();
      s.cv.SignalAll();  // room for a waiting acquire to open a new one
      expired.clear();   // closed outside the lock
      lock.Lock();
      continue;
    }
    if (s.idle.empty()) {
      s.idleCv.Wait(lock);
    } else {
      s.idleCv.WaitUntil(lock, Clock::now() + (s.maxIdle - s.idle.front()->IdleFor()));
    }
  }
}

Result<Conn> Pool::Acquire(const Scope& scope) {
  State& s = *state_;
  if (scope.Cancelled()) return Fail(scope.Err());
  auto wake = scope.OnCancel([&s] {
    MutexLock lock(s.mu);
    s.cv.SignalAll();
  });
  auto giveUpSlot = [&s] {
    {
      MutexLock lock(s.mu);
      --s.open;
    }
    s.cv.Signal();
  };
  for (;;) {
    std::unique_ptr<Connection> got;
    {
      MutexLock lock(s.mu);
      for (;;) {
        if (s.closed) return Fail("pool is closed");
        if (scope.Cancelled()) return Fail(scope.Err());
        if (!s.idle.empty()) {
          got = std::move(s.idle.back());
          s.idle.pop_back();
          break;
        }
        if (s.open < s.max) {
          ++s.open;
          break;
        }
        s.cv.Wait(lock);
      }
    }
    if (got) {
      bool usable = got->StillUsable();
      if (usable && got->IdleFor() >= kIdleCheckAge) {
        usable = got->Simple(scope, "", Clock::now() + kIdleCheckLimit).has_value();
      }
      if (!usable) {
        got.reset();
        giveUpSlot();
        if (scope.Cancelled()) return Fail(scope.Err());
        continue;
      }
    } else {
      ConnectSpec spec;
      std::chrono::milliseconds sessionLock{0};
      bool fallback = false;
      {
        MutexLock lock(s.mu);
        spec = s.spec;
        sessionLock = s.sessionLock;
        fallback = s.plainSpec.has_value();
      }
      auto c = Connection::Open(scope, s.scope, spec, &s.shared, s.options.transactionPooling);
      if (!c && fallback && c.error().What().find("unsupported startup parameter") != std::string::npos) {
        // A pooler in front of the server (one in session mode, say) that
        // takes no start-up options: each transaction sets the lock timeout
        // itself from now on.
        log::Info("The server takes no start-up options, setting the lock timeout per transaction");
        {
          MutexLock lock(s.mu);
          if (s.plainSpec) {
            s.spec = std::move(*s.plainSpec);
            s.plainSpec.reset();
            s.sessionLock = std::chrono::milliseconds(0);
          }
          spec = s.spec;
          sessionLock = s.sessionLock;
        }
        c = Connection::Open(scope, s.scope, spec, &s.shared, s.options.transactionPooling);
      }
      if (!c) {
        giveUpSlot();
        return Fail(c.error());
      }
      (*c)->SetSessionLockTimeout(sessionLock);
      got = std::move(*c);
    }
    return Conn(shared_from_this(), std::move(got));
  }
}

Result<bool> Pool::SessionsKept(const Scope& scope) {
  State& s = *state_;
  auto a = Acquire(scope);
  if (!a) return Fail(a.error());
  // The second connection is opened with what the first one needed (the
  // pool may have given up its start-up setting), and its traffic is not
  // counted as the pool's.
  ConnectSpec spec;
  {
    MutexLock lock(s.mu);
    spec = s.spec;
  }
  PoolShared apart;
  auto opened = Connection::Open(scope, s.scope, spec, &apart, s.options.transactionPooling);
  if (!opened) return Fail(opened.error());
  Conn b(nullptr, std::move(*opened));

  std::random_device random;
  const std::string mark =
      std::to_string((static_cast<std::uint64_t>(random()) << 32) | static_cast<std::uint64_t>(random()));
  struct Seen {
    std::string backend;
    std::string mark;
  };
  auto ask = [&scope](Conn& c, const std::string& sql) -> Result<Seen> {
    Seen seen;
    if (auto st = c.QueryRow(scope, sql).Scan(&seen.backend, &seen.mark); !st) return Fail(st.error());
    return seen;
  };
  // A backend is its process id on a server that started at a given time
  // (two servers of a multi-host string may well have equal ids).
  const std::string backend = "SELECT pg_backend_pid() || '@' || pg_postmaster_start_time(), ";
  const std::string read = backend + "coalesce(current_setting('drovane.session_probe', true), '')";
  // The first connection twice in a row (a pooler that rotates its server
  // connections moves it), the other one (a pooler that reuses the server
  // connection just freed hands it the same backend), the first once more.
  auto set = ask(*a, backend + "set_config('drovane.session_probe', '" + mark + "', false)");
  if (!set) return Fail(set.error());
  auto again = ask(*a, read);
  if (!again) return Fail(again.error());
  auto other = ask(b, read);
  if (!other) return Fail(other.error());
  auto last = ask(*a, read);
  if (!last) return Fail(last.error());
  const bool kept = again->backend == set->backend && again->mark == mark && other->backend != set->backend &&
                    other->mark != mark && last->backend == set->backend && last->mark == mark;
  if (kept) {
    // The pooled connection goes back as it came.
    if (auto st = a->SimpleExec(scope, "RESET drovane.session_probe"); !st) return Fail(st.error());
  }
  return kept;
}

void Pool::Put(std::unique_ptr<Connection> conn) {
  State& s = *state_;
  std::unique_ptr<Connection> drop;
  {
    MutexLock lock(s.mu);
    if (s.closed || !conn->Idle() || conn->Retired()) {
      drop = std::move(conn);
      --s.open;
    } else {
      conn->MarkIdle();
      s.idle.push_back(std::move(conn));
      if (!s.idleCloser.joinable()) {
        try {
          s.idleCloser = std::thread([this] { CloseIdleLoop(); });
          NameThread(s.idleCloser.native_handle(), "pool-closer");
        } catch (const std::system_error&) {
          // No thread to be had: idle connections stay open, as they did
          // before there was a closer; the next release tries again.
        }
      } else if (s.idle.size() == 1) {
        s.idleCv.Signal();  // the closer waits for a first idle connection
      }
    }
  }
  s.cv.Signal();
}

void Pool::Close() {
  State& s = *state_;
  std::vector<std::unique_ptr<Connection>> drop;
  {
    MutexLock lock(s.mu);
    s.closed = true;
    drop.swap(s.idle);
    s.open -= static_cast<int>(drop.size());
  }
  s.cv.SignalAll();
  s.idleCv.SignalAll();
}

Pool::Stats Pool::GetStats() const {
  const State& s = *state_;
  Stats st;
  {
    MutexLock lock(s.mu);
    st.open = s.open;
    st.idle = static_cast<int>(s.idle.size());
    st.max = s.max;
  }
  st.statements = s.shared.statements.load(std::memory_order_relaxed);
  st.prepares = s.shared.prepares.load(std::memory_order_relaxed);
  st.roundTrips = s.shared.roundTrips.load(std::memory_order_relaxed);
  st.opened = s.shared.opened.load(std::memory_order_relaxed);
  st.closedIdle = s.closedIdle.load(std::memory_order_relaxed);
  return st;
}

// ---- SingleConn ----

struct SingleConn::State {
  explicit State(const Scope& s) : scope(s) {}
  PoolShared shared;  // outlives the connection below
  Scope scope;
  ConnectSpec spec;
  std::optional<Conn> conn;
};

SingleConn::SingleConn(std::unique_ptr<State> state) : state_(std::move(state)) {}

SingleConn::~SingleConn() { Close(); }

Result<std::unique_ptr<SingleConn>> SingleConn::New(const Scope& scope, std::string_view conn_string) {
  // The pool's own settings are checked as a pool would, though one
  // connection has no use for them.
  PoolKeys keys;
  auto spec = ParseConnString(conn_string, &keys);
  if (!spec) return Fail(spec.error());
  if (auto max_conns = MaxConns(keys.maxConns); !max_conns) return Fail(max_conns.error());
  if (auto max_idle = MaxConnIdleTime(keys.maxConnIdleTime); !max_idle) return Fail(max_idle.error());
  auto state = std::make_unique<State>(scope);
  state->spec = std::move(*spec);
  return std::unique_ptr<SingleConn>(new SingleConn(std::move(state)));
}

Result<Conn*> SingleConn::Get(const Scope& scope) {
  State& s = *state_;
  std::chrono::milliseconds readOnlyPause = kFirstReadOnlyPause;
  for (;;) {
    // As a pool does: a connection that the server closed meanwhile is
    // noticed without a round trip and replaced.
    if (s.conn && (s.conn->Broken() || s.conn->conn_->Retired() || !s.conn->conn_->StillUsable())) s.conn.reset();
    if (!s.conn) {
      auto c = Connection::Open(scope, s.scope, s.spec, &s.shared);
      if (!c) return Fail(c.error());
      s.conn.emplace(Conn(nullptr, std::move(*c)));
    }
    if (!s.shared.readOnly.load(std::memory_order_relaxed)) return &*s.conn;
    // As a pool does after a refused write: wait for a writable server.
    auto ro = ReadOnlyServer(*s.conn->conn_, scope);
    if (ro && !*ro) {
      WritableAgain(s.shared);
      return &*s.conn;
    }
    s.conn.reset();
    if (!ro && !Retryable(ro.error())) return Fail(ro.error());
    if (scope.WaitFor(readOnlyPause)) return Fail(scope.Err());
    readOnlyPause = std::min(readOnlyPause * 2, kMaxReadOnlyPause);
  }
}

void SingleConn::Close() { state_->conn.reset(); }

// ---- Conn ----

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)), conn_(std::move(conn)) {}

Conn::Conn() = default;
Conn::Conn(Conn&&) noexcept = default;

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    rest_ = std::exchange(other.rest_, std::nullopt);
  }
  return *this;
}

Conn::~Conn() { Release(); }

void Conn::Release() {
  if (conn_ && pool_) pool_->Put(std::move(conn_));
  conn_.reset();
  pool_.reset();
}

bool Conn::Broken() const { return !conn_ || conn_->Broken(); }

// ---- DBTX ----

namespace {
using Raw = Result<std::shared_ptr<const void>>;

Result<CommandTag> TagOf(Raw r) {
  if (!r) return Fail(std::move(r.error()));
  return CommandTag{PQcmdStatus(const_cast<PGresult*>(static_cast<const PGresult*>(r->get())))};
}

Result<Rows> RowsOf(Raw r) {
  if (!r) return Fail(std::move(r.error()));
  return Rows(std::move(*r));
}
}  // namespace

Result<CommandTag> DBTX::Exec(const Scope& scope, std::string_view sql, std::span<const Param> params) {
  return TagOf(Run(scope, Sql{sql, nullptr, std::nullopt}, params));
}

Result<Rows> DBTX::Query(const Scope& scope, std::string_view sql, std::span<const Param> params) {
  return RowsOf(Run(scope, Sql{sql, nullptr, std::nullopt}, params));
}

Result<CommandTag> DBTX::Exec(const Scope& scope, const Statement& stmt, std::span<const Param> params) {
  return TagOf(Run(scope, Sql{stmt.text, &stmt, std::nullopt}, params));
}

Result<Rows> DBTX::Query(const Scope& scope, const Statement& stmt, std::span<const Param> params) {
  return RowsOf(Run(scope, Sql{stmt.text, &stmt, std::nullopt}, params));
}

Result<std::shared_ptr<const void>> Conn::Run(const Scope& scope, const Sql& sql, std::span<const Param> params) {
  if (!conn_) return Fail("connection is released");
  auto r = sql.statement != nullptr ? conn_->Run(scope, *sql.statement, params, sql.deadline)
                                    : conn_->Run(scope, sql.text, params, sql.deadline);
  if (!r) return Fail(Classify(*conn_, r.error()));
  Succeeded(*conn_, r->get());
  return std::shared_ptr<const void>(std::move(*r));
}

Result<CommandTag> Conn::ExecUntil(const Scope& scope, std::chrono::steady_clock::time_point deadline,
                                   std::string_view sql, std::span<const Param> params) {
  return TagOf(Run(scope, Sql{sql, nullptr, deadline}, params));
}

Status Conn::SimpleExec(const Scope& scope, std::string_view sql) {
  if (!conn_) return Fail("connection is released");
  auto r = conn_->Simple(scope, sql);
  if (!r) return Fail(Classify(*conn_, r.error()));
  return {};
}

Status Conn::SimpleExec(const Scope& scope, std::string_view sql, std::optional<ServerReport>* report) {
  if (!conn_) return Fail("connection is released");
  ResultPtr rejected;
  auto r = conn_->Simple(scope, sql, std::nullopt, &rejected);
  if (r) return {};
  if (rejected && report != nullptr) {
    auto field = [&](int code) {
      const char* v = PQresultErrorField(rejected.get(), code);
      return std::string(v != nullptr ? v : "");
    };
    ServerReport rep;
    rep.severity = field(PG_DIAG_SEVERITY);
    rep.code = field(PG_DIAG_SQLSTATE);
    rep.message = field(PG_DIAG_MESSAGE_PRIMARY);
    rep.detail = field(PG_DIAG_MESSAGE_DETAIL);
    std::string pos = field(PG_DIAG_STATEMENT_POSITION);
    rep.position = pos.empty() ? 0 : std::atoi(pos.c_str());
    *report = std::move(rep);
  }
  return Fail(Classify(*conn_, r.error()));
}

namespace {
constexpr std::string_view kBegin = "BEGIN";
}  // namespace

Result<Tx> Conn::Begin(const Scope& scope, const TxOptions& options) {
  if (!conn_) return Fail("connection is released");
  // One simple query, so the settings cost no round trip of their own.
  std::string text(kBegin);
  if (std::string settings = localSettings(options); !settings.empty()) text += "; " + settings;
  auto r = conn_->Simple(scope, text);
  if (!r) return Fail(Classify(*conn_, r.error()));
  return Tx(this);
}

bool Conn::needsLockSetting(const TxOptions& options) const {
  // A connection whose start-up parameters set the same needs nothing.
  return options.lockTimeout.count() > 0 && options.lockTimeout != conn_->SessionLockTimeout();
}

std::string Conn::localSettings(const TxOptions& options) const {
  // set_config(..., true) lasts until the transaction ends, as SET LOCAL
  // does, and any number of them make one statement. The values are the
  // service's own, never outside input.
  std::string text;
  auto add = [&text](std::string_view name, std::string_view value) {
    text += text.empty() ? "SELECT " : ", ";
    text += "set_config('";
    text += name;
    text += "', '";
    text += value;
    text += "', true)";
  };
  if (needsLockSetting(options)) add("lock_timeout", std::to_string(options.lockTimeout.count()));
  if (options.asyncCommit) add("synchronous_commit", "off");
  if (options.planOnce) {
    add("plan_cache_mode", "force_generic_plan");
    add("enable_seqscan", "off");
    // A generic plan's costs assume a tenth of the rows under any LIMIT $n,
    // which on a large table passes the threshold for compiling the plan:
    // tens of milliseconds spent on every call of a statement that reads a
    // handful of rows.
    add("jit", "off");
  }
  return text;
}

// ---- Batch ----

void Batch::Begin(const TxOptions& options) { txs_.push_back(Transaction{options, {}}); }

Result<std::shared_ptr<const void>> Batch::Run(const Scope&, const Sql& sql, std::span<const Param> params) {
  if (txs_.empty()) Begin();
  txs_.back().calls.push_back(Call{sql.statement, std::string(sql.text), {params.begin(), params.end()}});
  return Fail(Error("statement added to a batch", kBatched));
}

Result<std::shared_ptr<const void>> BatchAnswer::Run(const Scope&, const Sql& sql, std::span<const Param>) {
  if (err_ && next_ >= results_.size()) return Fail(*err_);
  if (next_ >= results_.size() || statements_[next_] != sql.statement) {
    return Fail("the calls read from a batch's answer differ from those added to it");
  }
  return results_[next_++];
}

Result<std::vector<BatchAnswer>> Conn::Send(const Scope& scope, Batch& batch, std::vector<BatchAnswer>* arrived) {
  return Send(scope, batch, arrived, batch.txs_.size());
}

Result<std::vector<BatchAnswer>> Conn::Send(const Scope& scope, Batch& batch, std::vector<BatchAnswer>* arrived,
                                            std::size_t first) {
  if (!conn_) return Fail("connection is released");
  if (rest_) return Fail("the rest of an earlier batch is still to be sent");
  const std::size_t n = batch.txs_.size();
  first = std::min(first, n);
  // Through a transaction pooler each transaction goes on its own: the
  // first ones now, the rest with SendRest.
  if (conn_->Unnamed()) {
    auto answers = exchanges(scope, batch, 0, first, {}, arrived);
    if (answers && first < n) rest_ = Rest{&batch, first};
    return answers;
  }
  std::vector<BatchAnswer> answers;
  answers.reserve(n);
  std::vector<BatchAnswer> partial;
  if (auto st = sendSome(scope, batch, 0, n, &answers, &partial, first); !st) {
    if (arrived != nullptr) *arrived = std::move(partial);
    return Fail(st.error());
  }
  if (conn_->PipelineInFlight()) {
    rest_ = Rest{&batch, first};
    return answers;
  }
  return exchanges(scope, batch, 0, n, std::move(answers), arrived, true);
}

Result<std::vector<BatchAnswer>> Conn::SendRest(const Scope& scope, std::vector<BatchAnswer>* arrived) {
  if (!conn_) return Fail("connection is released");
  if (!rest_) return std::vector<BatchAnswer>{};
  const Rest rest = *std::exchange(rest_, std::nullopt);
  Batch& batch = *rest.batch;
  const std::size_t n = batch.txs_.size();
  // The transactions before the rest stand for what they came to; they are
  // not sent again.
  std::vector<BatchAnswer> answers(rest.from);
  Result<std::vector<BatchAnswer>> all = std::move(answers);
  if (conn_->PipelineInFlight()) {
    std::vector<BatchAnswer> partial;
    if (auto st = readSome(scope, batch, rest.from, n, &*all, &partial); !st) {
      if (arrived != nullptr) *arrived = std::move(partial);
      return Fail(st.error());
    }
    // The whole batch went in the one exchange that starts at 0.
    all = exchanges(scope, batch, 0, n, std::move(*all), arrived, true);
  } else {
    all = exchanges(scope, batch, rest.from, n, std::move(*all), arrived);
  }
  if (!all) {
    if (arrived != nullptr && arrived->size() >= rest.from) {
      arrived->erase(arrived->begin(), arrived->begin() + static_cast<std::ptrdiff_t>(rest.from));
    }
    return all;
  }
  all->erase(all->begin(), all->begin() + static_cast<std::ptrdiff_t>(rest.from));
  return all;
}

Result<std::vector<BatchAnswer>> Conn::exchanges(const Scope& scope, Batch& batch, std::size_t first, std::size_t n,
                                                 std::vector<BatchAnswer> answers, std::vector<BatchAnswer>* arrived,
                                                 bool read) {
  // Through a transaction pooler each transaction goes on its own.
  const std::size_t step = conn_->Unnamed() ? 1 : n;
  while (first < n) {
    const std::size_t end = std::min(n, first + step);
    // The exchange that has already been sent and read (read) is only checked.
    if (!std::exchange(read, false)) {
      std::vector<BatchAnswer> partial;
      if (auto st = sendSome(scope, batch, first, end, &answers, &partial); !st) {
        // What earlier exchanges settled stands; then what came of this one.
        if (arrived != nullptr) {
          *arrived = std::move(answers);
          for (auto& a : partial) arrived->push_back(std::move(a));
        }
        return Fail(st.error());
      }
    }
    // A transaction that failed leaves its block open and failed, and the
    // ones after it in the exchange were refused for it (SQLSTATE 25P02):
    // end the block, and send those again.
    if (conn_->InFailedTransaction()) {
      auto rb = conn_->Simple(scope, "ROLLBACK");
      if (!rb) {
        if (arrived != nullptr) *arrived = std::move(answers);
        return Fail(Classify(*conn_, rb.error()));
      }
    }
    std::size_t refused = first;
    while (refused < answers.size() && !(answers[refused].Err() && answers[refused].Err()->FindCode() == "25P02")) {
      ++refused;
    }
    // (Never the first of the exchange: that one met no earlier failure.)
    if (refused < answers.size() && refused > first) {
      answers.resize(refused);
      first = refused;
    } else {
      first = end;
    }
  }
  return answers;
}

Status Conn::sendSome(const Scope& scope, Batch& batch, std::size_t first, std::size_t end,
                      std::vector<BatchAnswer>* answers, std::vector<BatchAnswer>* arrived, std::size_t read) {
  // The settings count as part of BEGIN, as they do when sent with it in one
  // simple query.
  std::vector<std::string> settings;
  settings.reserve(end - first);
  std::vector<Connection::PipelineItem> items;
  for (std::size_t t = first; t < end; ++t) {
    const Batch::Transaction& tx = batch.txs_[t];
    items.push_back({kBegin, nullptr, {}, true});
    if (std::string s = localSettings(tx.options); !s.empty()) {
      settings.push_back(std::move(s));
      items.push_back({settings.back(), nullptr, {}, false});
    }
    for (const Batch::Call& c : tx.calls) items.push_back({c.text, c.statement, c.params, true});
    items.push_back({"COMMIT", nullptr, {}, true, true});
  }
  // Each transaction ends with a sync point: reading up to the read-th one
  // reads the answers of the first read transactions.
  std::vector<Result<ResultPtr>> early;
  const bool split = read < end - first;
  auto got = conn_->RunPipeline(scope, items, std::nullopt, &early, split ? read : SIZE_MAX);
  return answersOf(batch, first, got && split ? first + read : end, got, early, answers, arrived);
}

Status Conn::readSome(const Scope& scope, Batch& batch, std::size_t first, std::size_t end,
                      std::vector<BatchAnswer>* answers, std::vector<BatchAnswer>* arrived) {
  std::vector<Result<ResultPtr>> early;
  auto got = conn_->ReadPipeline(scope, std::nullopt, &early);
  return answersOf(batch, first, end, got, early, answers, arrived);
}

Status Conn::answersOf(Batch& batch, std::size_t first, std::size_t end, Result<Replies>& got, Replies& early,
                       std::vector<BatchAnswer>* answers, std::vector<BatchAnswer>* arrived) {
  // After a break every transaction of the exchange fails with it, its
  // COMMIT unknown, and reads the answers that came before it.
  std::optional<Error> broke;
  if (!got) broke = Classify(*conn_, got.error());
  std::vector<Result<ResultPtr>>& replies = got ? *got : early;
  std::vector<BatchAnswer>* out = broke ? arrived : answers;
  if (broke && arrived != nullptr) arrived->clear();
  std::size_t i = 0;
  for (std::size_t t = first; t < end; ++t) {
    const Batch::Transaction& tx = batch.txs_[t];
    BatchAnswer a;
    // The first call's reply follows BEGIN's and the settings', when sent.
    const std::size_t calls = i + 1 + (localSettings(tx.options).empty() ? 0 : 1);
    const std::size_t txEnd = calls + tx.calls.size() + 1;
    if (broke) {
      a.err_ = *broke;
    } else {
      // The first failure of the transaction is its reason; what the server
      // skipped after it says nothing more.
      for (std::size_t k = i; k < txEnd && !a.err_; ++k) {
        if (!replies[k]) a.err_ = Classify(*conn_, replies[k].error());
      }
      // The server answers COMMIT of a failed transaction by rolling it back.
      if (!a.err_ && std::string_view(PQcmdStatus(const_cast<PGresult*>(replies[txEnd - 1]->get()))) == "ROLLBACK") {
        a.err_ = Error("commit unexpectedly resulted in rollback");
      }
    }
    if (broke || !a.err_) {
      for (std::size_t k = 0; k < tx.calls.size() && calls + k < replies.size() && replies[calls + k]; ++k) {
        auto& r = replies[calls + k];
        if (!broke) Succeeded(*conn_, r->get());
        a.statements_.push_back(tx.calls[k].statement);
        a.results_.emplace_back(std::shared_ptr<const void>(std::move(*r)));
      }
    }
    if (out != nullptr) out->push_back(std::move(a));
    i = txEnd;
  }
  if (broke) return Fail(std::move(*broke));
  return {};
}

Result<Notification> Conn::WaitForNotification(const Scope& scope) {
  if (!conn_) return Fail("connection is released");
  // A server that refused LISTEN as read-only would never notify.
  if (conn_->Retired()) return Fail("connection is retired: its server is read-only", db::kConnectionLost);
  return conn_->WaitForNotification(scope);
}

Result<std::string> Conn::QuoteIdentifier(std::string_view text) {
  if (!conn_) return Fail("connection is released");
  return conn_->QuoteIdentifier(text);
}

Result<std::string> Conn::QuoteLiteral(std::string_view text) {
  if (!conn_) return Fail("connection is released");
  return conn_->QuoteLiteral(text);
}

Result<std::string> Conn::EncryptPassword(const std::string& password, const std::string& role) {
  if (!conn_) return Fail("connection is released");
  return conn_->EncryptPassword(password, role);
}

Conn::Stats Conn::GetStats() const {
  Stats st;
  if (!conn_) return st;
  st.statements = conn_->StatementsSent();
  st.prepares = conn_->PreparesSent();
  return st;
}

// ---- Tx ----

bool Retryable(const Error& error) {
  if (error.Is(db::kConnectionLost)) return true;
  const std::string code = error.FindCode();
  if (code.size() != 5) return false;
  const std::string_view cls = std::string_view(code).substr(0, 2);
  if (cls == "08") return true;  // connection exception
  if (cls == "53") return true;  // insufficient resources (disk full, out of memory, too many connections)
  static constexpr std::string_view kCodes[] = {
      "57P01",  // admin_shutdown (the backend was terminated)
      "57P02",  // crash_shutdown
      "57P03",  // cannot_connect_now
      "57P05",  // idle_session_timeout
      "57014",  // query_canceled (statement timeout)
      "55P03",  // lock_not_available (lock timeout)
      "40001",  // serialization_failure
      "40P01",  // deadlock_detected
      "25006",  // read_only_sql_transaction (a standby, or during a failover)
  };
  return std::find(std::begin(kCodes), std::end(kCodes), code) != std::end(kCodes);
}

namespace {
constexpr std::chrono::seconds kAbandonedRollbackLimit{5};
}

Tx::Tx(Tx&& other) noexcept : conn_(other.conn_), open_(other.open_) {
  other.conn_ = nullptr;
  other.open_ = false;
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    Abandon();
    conn_ = other.conn_;
    open_ = other.open_;
    other.conn_ = nullptr;
    other.open_ = false;
  }
  return *this;
}

Tx::~Tx() { Abandon(); }

void Tx::Abandon() {
  if (!open_ || conn_ == nullptr) return;
  open_ = false;
  if (!conn_->conn_ || conn_->conn_->Broken()) return;
  // Best effort, bounded: a connection that cannot roll back in time is left
  // in its transaction, and the pool discards it on release.
  (void)conn_->conn_->Run(Scope::Never(), "ROLLBACK", {}, Clock::now() + kAbandonedRollbackLimit);
}

Result<std::shared_ptr<const void>> Tx::Run(const Scope& scope, const Sql& sql, std::span<const Param> params) {
  if (!open_ || conn_ == nullptr) return Fail("tx is closed");
  return conn_->Run(scope, sql, params);
}

Status Tx::Commit(const Scope& scope) {
  if (!open_ || conn_ == nullptr) return Fail("tx is closed");
  open_ = false;
  auto r = conn_->Exec(scope, "COMMIT");
  if (!r) return Fail(r.error());
  // The server answers COMMIT of a failed transaction by rolling it back.
  if (r->text == "ROLLBACK") return Fail("commit unexpectedly resulted in rollback");
  return {};
}

Status Tx::Rollback(const Scope& scope) {
  if (!open_ || conn_ == nullptr) return Fail("tx is closed");
  open_ = false;
  auto r = conn_->Exec(scope, "ROLLBACK");
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace drovane::db
