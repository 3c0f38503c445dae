// The connection pool, pooled connections and transactions.
#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "db/connection.hpp"
#include "db/db.hpp"

namespace drovane::db {
namespace {

constexpr std::string_view kMaxConnsKey = "pool_max_conns";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Takes the pool's own setting out of a connection string, since libpq does
// not know it. Handles both the keyword=value form and the URL form; anything
// malformed is left in place for libpq to report.
std::string ExtractMaxConns(std::string_view conn, std::optional<std::string>* value) {
  std::string out(conn);
  if (conn.starts_with("postgresql://") || conn.starts_with("postgres://")) {
    auto q = out.find('?');
    if (q == std::string::npos) return out;
    std::string base = out.substr(0, q);
    std::string query = out.substr(q + 1);
    std::string kept;
    std::size_t start = 0;
    while (start <= query.size()) {
      auto amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      std::string_view item = std::string_view(query).substr(start, amp - start);
      auto eq = item.find('=');
      if (eq != std::string_view::npos && item.substr(0, eq) == kMaxConnsKey) {
        *value = std::string(item.substr(eq + 1));
      } else if (!item.empty()) {
        if (!kept.empty()) kept.push_back('&');
        kept.append(item);
      }
      start = amp + 1;
    }
    return kept.empty() ? base : base + "?" + kept;
  }

  std::size_t i = 0;
  const std::size_t n = out.size();
  while (i < n) {
    while (i < n && IsSpace(out[i])) ++i;
    if (i >= n) break;
    std::size_t pair_start = i;
    while (i < n && !IsSpace(out[i]) && out[i] != '=') ++i;
    std::string key = out.substr(pair_start, i - pair_start);
    while (i < n && IsSpace(out[i])) ++i;
    if (i >= n || out[i] != '=') return out;
    ++i;
    while (i < n && IsSpace(out[i])) ++i;
    std::string val;
    if (i < n && out[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (out[i] == '\\' && i + 1 < n) {
          val.push_back(out[i + 1]);
          i += 2;
        } else if (out[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          val.push_back(out[i++]);
        }
      }
      if (!closed) return out;
    } else {
      while (i < n && !IsSpace(out[i])) {
        if (out[i] == '\\' && i + 1 < n) {
          val.push_back(out[i + 1]);
          i += 2;
        } else {
          val.push_back(out[i++]);
        }
      }
    }
    if (key == kMaxConnsKey) {
      *value = val;
      out.erase(pair_start, i - pair_start);
      return ExtractMaxConns(out, value);
    }
  }
  return out;
}

// The parse error of a connection string without the string's own text.
std::string HideQuotedText(std::string_view message) {
  // libpq quotes the piece of the connection string it stumbled on, which
  // may be part of a password, or the whole URI. A single punctuation mark
  // in quotes is its own wording (missing "=").
  std::string out = "invalid connection string: ";
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t open = message.find('"', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inner = message.substr(open + 1, close - open - 1);
    out.append(message.substr(i, open - i));
    const bool mark = inner.size() == 1 && std::ispunct(static_cast<unsigned char>(inner[0]));
    if (mark) {
      out += '"';
      out.append(inner);
      out += '"';
    } else {
      out += "(value not shown)";
    }
    i = close + 1;
  }
  out.append(message.substr(i));
  return out;
}

int DefaultMaxConns() {
  unsigned cpus = std::thread::hardware_concurrency();
  return std::max(4, static_cast<int>(cpus));
}

// An idle connection older than this is checked with a round trip before it
// is handed out, and the answer may take this long.
constexpr std::chrono::seconds kIdleCheckAge{5};
constexpr std::chrono::seconds kIdleCheckLimit{5};

// A failure of a statement on conn, marked as a lost connection when the
// exchange left the connection unusable without the server having refused
// the statement.
Error Classify(const Connection& conn, Error e) {
  if (!conn.Broken() || e.Is(ErrorKind::kCanceled) || e.Is(db::kConnectionLost) || !e.FindCode().empty()) {
    return e;
  }
  return Error(e.What(), db::kConnectionLost);
}

std::chrono::seconds ConnectTimeout(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(std::max(v, 2));  // libpq's own lower limit
}

}  // namespace

// ---- Pool ----

struct Pool::State {
  State(const Scope& s, int m) : scope(s), max(m) {}
  PoolShared shared;  // outlives every connection below
  Scope scope;
  ConnectSpec spec;
  int max;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Connection>> idle;
  int open = 0;
  bool closed = false;
};

Pool::Pool(const Scope& scope, std::string, int max_conns) : state_(std::make_unique<State>(scope, max_conns)) {}

Pool::~Pool() { Close(); }

Result<ConnectSpec> ParseConnString(std::string_view conn_string, std::optional<std::string>* max_conns) {
  std::string rest = ExtractMaxConns(conn_string, max_conns);
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(rest.c_str(), &err);
  if (opts == nullptr) {
    std::string text = err != nullptr ? err : "cannot parse the connection string";
    if (err != nullptr) PQfreemem(err);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Fail(HideQuotedText(text));
  }
  ConnectSpec spec;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    spec.keywords.emplace_back(o->keyword);
    spec.values.emplace_back(o->val);
    if (std::string_view(o->keyword) == "connect_timeout") spec.connect_timeout = ConnectTimeout(o->val);
  }
  PQconninfoFree(opts);
  auto has = [&spec](std::string_view key) {
    return std::find(spec.keywords.begin(), spec.keywords.end(), key) != spec.keywords.end();
  };
  auto add = [&spec](std::string_view key, std::string_view value) {
    spec.keywords.emplace_back(key);
    spec.values.emplace_back(value);
  };
  if (!has("connect_timeout")) {
    if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env != nullptr) {
      spec.connect_timeout = ConnectTimeout(env);
    } else {
      spec.connect_timeout = kDefaultConnectTimeout;
      add("connect_timeout", std::to_string(kDefaultConnectTimeout.count()));
    }
  }
  // A peer that vanishes without closing the connection (a partition, a
  // machine that lost power) must not leave a wait without end. libpq
  // applies these to TCP connections only.
  if (!has("keepalives_idle")) add("keepalives_idle", kDefaultKeepalivesIdle);
  if (!has("keepalives_interval")) add("keepalives_interval", kDefaultKeepalivesInterval);
  if (!has("keepalives_count")) add("keepalives_count", kDefaultKeepalivesCount);
  if (!has("tcp_user_timeout")) add("tcp_user_timeout", kDefaultTcpUserTimeoutMs);
  return spec;
}

Result<std::shared_ptr<Pool>> Pool::New(const Scope& scope, std::string_view conn_string) {
  std::optional<std::string> max_text;
  auto spec = ParseConnString(conn_string, &max_text);
  if (!spec) return Fail(spec.error());
  int max_conns = DefaultMaxConns();
  if (max_text) {
    int v = 0;
    auto [end, ec] = std::from_chars(max_text->data(), max_text->data() + max_text->size(), v);
    if (ec != std::errc() || end != max_text->data() + max_text->size() || v < 1)
      return Fail("cannot parse pool_max_conns: \"" + *max_text + "\" is not a positive whole number");
    max_conns = v;
  }

  std::shared_ptr<Pool> pool(new Pool(scope, std::string(conn_string), max_conns));
  pool->state_->spec = std::move(*spec);
  return pool;
}

Result<Conn> Pool::Acquire(const Scope& scope) {
  State& s = *state_;
  if (scope.Cancelled()) return Fail(scope.Err());
  auto wake = scope.OnCancel([&s] {
    std::lock_guard lock(s.mu);
    s.cv.notify_all();
  });
  for (;;) {
    std::unique_ptr<Connection> got;
    {
      std::unique_lock lock(s.mu);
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
        s.cv.wait(lock);
      }
    }
    if (got) {
      bool usable = got->StillUsable();
      if (usable && got->IdleFor() >= kIdleCheckAge) {
        usable = got->Simple(scope, "", Clock::now() + kIdleCheckLimit).has_value();
      }
      if (usable) return Conn(shared_from_this(), std::move(got));
      got.reset();
      if (scope.Cancelled()) {
        {
          std::lock_guard lock(s.mu);
          --s.open;
        }
        s.cv.notify_one();
        return Fail(scope.Err());
      }
      {
        std::lock_guard lock(s.mu);
        --s.open;
      }
      s.cv.notify_one();
      continue;
    }
    auto c = Connection::Open(scope, s.scope, s.spec, &s.shared);
    if (!c) {
      {
        std::lock_guard lock(s.mu);
        --s.open;
      }
      s.cv.notify_one();
      return Fail(c.error());
    }
    return Conn(shared_from_this(), std::move(*c));
  }
}

void Pool::Put(std::unique_ptr<Connection> conn) {
  State& s = *state_;
  std::unique_ptr<Connection> drop;
  {
    std::lock_guard lock(s.mu);
    if (s.closed || !conn->Idle()) {
      drop = std::move(conn);
      --s.open;
    } else {
      conn->MarkIdle();
      s.idle.push_back(std::move(conn));
    }
  }
  s.cv.notify_one();
}

void Pool::Close() {
  State& s = *state_;
  std::vector<std::unique_ptr<Connection>> drop;
  {
    std::lock_guard lock(s.mu);
    s.closed = true;
    drop.swap(s.idle);
    s.open -= static_cast<int>(drop.size());
  }
  s.cv.notify_all();
}

Pool::Stats Pool::GetStats() const {
  const State& s = *state_;
  Stats st;
  {
    std::lock_guard lock(s.mu);
    st.open = s.open;
    st.idle = static_cast<int>(s.idle.size());
    st.max = s.max;
  }
  st.statements = s.shared.statements.load(std::memory_order_relaxed);
  st.prepares = s.shared.prepares.load(std::memory_order_relaxed);
  st.opened = s.shared.opened.load(std::memory_order_relaxed);
  return st;
}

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

Result<CommandTag> Conn::Exec(const Scope& scope, std::string_view sql, std::span<const Param> params) {
  if (!conn_) return Fail("connection is released");
  auto r = conn_->Run(scope, sql, params);
  if (!r) return Fail(Classify(*conn_, r.error()));
  return CommandTag{PQcmdStatus(const_cast<PGresult*>(r->get()))};
}

Result<Rows> Conn::Query(const Scope& scope, std::string_view sql, std::span<const Param> params) {
  if (!conn_) return Fail("connection is released");
  auto r = conn_->Run(scope, sql, params);
  if (!r) return Fail(Classify(*conn_, r.error()));
  return Rows(std::shared_ptr<const void>(std::move(*r)));
}

Result<CommandTag> Conn::Exec(const Scope& scope, const Statement& stmt, std::span<const Param> params) {
  if (!conn_) return Fail("connection is released");
  auto r = conn_->Run(scope, stmt, params);
  if (!r) return Fail(Classify(*conn_, r.error()));
  return CommandTag{PQcmdStatus(const_cast<PGresult*>(r->get()))};
}

Result<Rows> Conn::Query(const Scope& scope, const Statement& stmt, std::span<const Param> params) {
  if (!conn_) return Fail("connection is released");
  auto r = conn_->Run(scope, stmt, params);
  if (!r) return Fail(Classify(*conn_, r.error()));
  return Rows(std::shared_ptr<const void>(std::move(*r)));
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

Result<Tx> Conn::Begin(const Scope& scope, const TxOptions& options) {
  if (!conn_) return Fail("connection is released");
  // One simple query, so the settings cost no round trip of their own; its
  // last result is the transaction id when one is asked for.
  std::string text = "BEGIN";
  if (options.lockTimeout.count() > 0) {
    text += "; SET LOCAL lock_timeout = " + std::to_string(options.lockTimeout.count());
  }
  if (options.recordXid) text += "; SELECT pg_current_xact_id()";
  auto r = conn_->Simple(scope, text);
  if (!r) return Fail(Classify(*conn_, r.error()));
  std::string xid;
  if (options.recordXid) {
    const PGresult* res = r->get();
    if (PQntuples(res) != 1 || PQnfields(res) != 1) {
      Tx abandoned(this);
      return Fail("no transaction id at BEGIN");
    }
    xid = PQgetvalue(res, 0, 0);
  }
  return Tx(this, std::move(xid));
}

Result<Notification> Conn::WaitForNotification(const Scope& scope) {
  if (!conn_) return Fail("connection is released");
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

Tx::Tx(Tx&& other) noexcept : conn_(other.conn_), open_(other.open_), xid_(std::move(other.xid_)) {
  other.conn_ = nullptr;
  other.open_ = false;
}

Tx& Tx::operator=(Tx&& other) noexcept {
  if (this != &other) {
    Abandon();
    conn_ = other.conn_;
    open_ = other.open_;
    xid_ = std::move(other.xid_);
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

Result<CommandTag> Tx::Exec(const Scope& scope, std::string_view sql, std::span<const Param> params) {
  if (!open_ || conn_ == nullptr) return Fail("tx is closed");
  return conn_->Exec(scope, sql, params);
}

Result<Rows> Tx::Query(const Scope& scope, std::string_view sql, std::span<const Param> params) {
  if (!open_ || conn_ == nullptr) return Fail("tx is closed");
  return conn_->Query(scope, sql, params);
}

Result<CommandTag> Tx::Exec(const Scope& scope, const Statement& stmt, std::span<const Param> params) {
  if (!open_ || conn_ == nullptr) return Fail("tx is closed");
  return conn_->Exec(scope, stmt, params);
}

Result<Rows> Tx::Query(const Scope& scope, const Statement& stmt, std::span<const Param> params) {
  if (!open_ || conn_ == nullptr) return Fail("tx is closed");
  return conn_->Query(scope, stmt, params);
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
