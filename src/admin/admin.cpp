#include "admin/admin.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/log.hpp"
#include "db/queries.hpp"

namespace drovane::admin {
namespace {

constexpr std::string_view kRetryCheck = R"(SELECT
    EXISTS (SELECT 1 FROM drovane.task WHERE task_id = $1),
    EXISTS (SELECT 1 FROM drovane.completed_task WHERE task_id = $1),
    (SELECT max(id) FROM drovane.failed_task WHERE task_id = $1)::text
)";

constexpr std::string_view kRetryInsert = R"(INSERT INTO drovane.task(queue, in_data)
SELECT queue, in_data FROM drovane.failed_task WHERE id = $1
RETURNING task_id, queue
)";

constexpr std::string_view kPruneCompleted = R"(WITH doomed AS (
    SELECT task_id FROM drovane.completed_task
    WHERE created_at < now() - $1::bigint * interval '1 second'
    LIMIT $2::int
    FOR UPDATE SKIP LOCKED
)
DELETE FROM drovane.completed_task c USING doomed WHERE c.task_id = doomed.task_id
)";

constexpr std::string_view kPruneFailed = R"(WITH doomed AS (
    SELECT id FROM drovane.failed_task
    WHERE created_at < now() - $1::bigint * interval '1 second'
    LIMIT $2::int
    FOR UPDATE SKIP LOCKED
)
DELETE FROM drovane.failed_task f USING doomed WHERE f.id = doomed.id
)";

constexpr std::string_view kPruneBackoffs = R"(WITH doomed AS (
    SELECT id FROM drovane.task_backoff
    WHERE until <= now()
    LIMIT $1::int
    FOR UPDATE SKIP LOCKED
)
DELETE FROM drovane.task_backoff b USING doomed WHERE b.id = doomed.id
)";

constexpr std::string_view kQueueStatus = R"(WITH names AS (
    SELECT unnest($1::text[]) AS queue
    UNION SELECT DISTINCT queue FROM drovane.task
    UNION SELECT DISTINCT queue FROM drovane.failed_task WHERE created_at > now() - interval '1 hour'
)
SELECT n.queue,
    (SELECT count(*) FROM drovane.task t WHERE t.queue = n.queue AND t.locked_by IS NULL),
    (SELECT count(*) FROM drovane.task t WHERE t.queue = n.queue AND t.locked_by IS NOT NULL),
    (SELECT count(*) FROM drovane.task t WHERE t.queue = n.queue AND t.locked_by IS NULL
        AND EXISTS (SELECT 1 FROM drovane.task_backoff tb
                    WHERE t.in_data #> tb.backoff_path = tb.backoff_key AND tb.until > now())),
    (SELECT extract(epoch FROM now() - min(t.created_at))::text FROM drovane.task t
        WHERE t.queue = n.queue AND t.locked_by IS NULL),
    (SELECT count(*) FROM drovane.failed_task f WHERE f.queue = n.queue AND f.created_at > now() - interval '1 hour')
FROM names n
ORDER BY n.queue
)";

constexpr std::string_view kCountWaiting = R"(SELECT queue, count(*)
FROM drovane.task
WHERE locked_by IS NULL AND queue = ANY($1::text[])
GROUP BY queue
)";

constexpr std::string_view kNodeStatus = R"(SELECT node_id, hostname, up, extract(epoch FROM now() - heartbeat_at)::text
FROM drovane.node
ORDER BY node_id
)";

// Checks that the text is exactly one JSON value in valid UTF-8. The reader
// refuses numbers beyond the range of a double, which jsonb stores exactly; such
// input is left to the database, whose own parser checks the whole text again.
Status checkJson(const std::string& text) {
  rapidjson::MemoryStream is(text.data(), text.size());
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  // Iterative: deep nesting must not exhaust the stack.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, handler);
  if (r.IsError() && r.Code() != rapidjson::kParseErrorNumberTooBig) {
    return Fail(std::string("input is not one JSON value: ") + rapidjson::GetParseError_En(r.Code()) +
                " (at byte " + std::to_string(r.Offset()) + ")");
  }
  return {};
}

// Runs fn in a transaction on a connection of the pool and commits.
template <class Fn>
Status inTx(db::Pool& pool, const Scope& scope, Fn fn) {
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  auto tx = conn->Begin(scope);
  if (!tx) return Fail("failed to begin transaction", tx.error());
  if (auto st = fn(*tx); !st) return st;
  if (auto st = tx->Commit(scope); !st) return Fail("failed to commit transaction", st.error());
  return {};
}

std::optional<double> parseSeconds(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::strtod(text->c_str(), nullptr);
}

// Deletes batch after batch until one comes back short.
Status pruneLoop(db::Conn& conn, const Scope& scope, std::string_view sql, std::initializer_list<db::Param> params,
                 int batchSize, std::int64_t* removed) {
  for (;;) {
    if (scope.Cancelled()) return Fail(scope.Err());
    auto tag = conn.Exec(scope, sql, std::span<const db::Param>(params.begin(), params.size()));
    if (!tag) return Fail(tag.error());
    const std::int64_t n = tag->RowsAffected();
    *removed += n;
    if (n < batchSize) return {};
  }
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

Result<std::int64_t> Enqueue(db::Pool& pool, const Scope& scope, const std::string& queue, const std::string& input) {
  if (queue.empty()) return Fail("queue name is required");
  if (auto st = checkJson(input); !st) return Fail(st.error());
  std::int64_t id = 0;
  auto st = inTx(pool, scope, [&](db::Tx& tx) -> drovane::Status {
    db::Queries q(tx);
    auto created = q.CreateTask(scope, db::CreateTaskParams{queue, input});
    if (!created) return Fail("failed to create task", created.error());
    id = *created;
    if (auto s = q.NotifyChannel(scope, queue); !s) return Fail("failed to notify channel", s.error());
    return {};
  });
  if (!st) return Fail(st.error());
  return id;
}

Result<std::int64_t> Retry(db::Pool& pool, const Scope& scope, std::int64_t taskID) {
  std::int64_t id = 0;
  auto st = inTx(pool, scope, [&](db::Tx& tx) -> drovane::Status {
    const db::Param idParam[] = {db::Param::Int64(taskID)};
    bool queued = false, completed = false;
    std::optional<std::string> failure;
    if (auto s = tx.QueryRow(scope, kRetryCheck, idParam).Scan(&queued, &completed, &failure); !s) {
      return Fail("failed to look up task", s.error());
    }
    const std::string name = "task " + std::to_string(taskID);
    if (queued) return Fail(name + " is still waiting or running");
    if (completed) return Fail(name + " completed");
    if (!failure) return Fail(name + " has no failure row");
    const db::Param rowParam[] = {db::Param::Int64(std::strtoll(failure->c_str(), nullptr, 10))};
    std::string queue;
    if (auto s = tx.QueryRow(scope, kRetryInsert, rowParam).Scan(&id, &queue); !s) {
      return Fail("failed to create task", s.error());
    }
    db::Queries q(tx);
    if (auto s = q.NotifyChannel(scope, queue); !s) return Fail("failed to notify channel", s.error());
    return {};
  });
  if (!st) return Fail(st.error());
  return id;
}

Result<PruneCounts> Prune(db::Pool& pool, const Scope& scope, std::chrono::seconds olderThan,
                          const PruneOptions& options, PruneCounts* partial) {
  PruneCounts local;
  PruneCounts& c = partial != nullptr ? *partial : local;
  c = {};
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  const int batch = std::max(1, options.batchSize);
  const std::int64_t age = olderThan.count();
  if (auto st = pruneLoop(*conn, scope, kPruneCompleted, {db::Param::Int64(age), db::Param::Int32(batch)}, batch,
                          &c.completed);
      !st) {
    return Fail("failed to prune completed tasks", st.error());
  }
  if (auto st = pruneLoop(*conn, scope, kPruneFailed, {db::Param::Int64(age), db::Param::Int32(batch)}, batch,
                          &c.failed);
      !st) {
    return Fail("failed to prune failure rows", st.error());
  }
  if (auto st = pruneLoop(*conn, scope, kPruneBackoffs, {db::Param::Int32(batch)}, batch, &c.backoffs); !st) {
    return Fail("failed to prune back-off windows", st.error());
  }
  return c;
}

std::string DescribePrune(const PruneCounts& c) {
  return "removed " + plural(c.completed, "completed task", "completed tasks") + ", " +
         plural(c.failed, "failure row", "failure rows") + ", " +
         plural(c.backoffs, "ended back-off window", "ended back-off windows");
}

Result<SystemStatus> ReadStatus(db::Pool& pool, const Scope& scope, const std::vector<std::string>& queues) {
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  // One snapshot for both reads.
  auto tx = conn->Begin(scope);
  if (!tx) return Fail("failed to begin transaction", tx.error());
  if (auto st = tx->Exec(scope, "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ READ ONLY"); !st) {
    return Fail("failed to begin transaction", st.error());
  }
  SystemStatus s;
  {
    const db::Param params[] = {db::Param::TextArray(queues)};
    auto rows = tx->Query(scope, kQueueStatus, params);
    if (!rows) return Fail("failed to read queues", rows.error());
    while (rows->Next()) {
      QueueStatus q;
      std::optional<std::string> oldest;
      if (auto st = rows->Scan(&q.name, &q.waiting, &q.running, &q.heldBack, &oldest, &q.failuresLastHour); !st) {
        return Fail("failed to read queues", st.error());
      }
      q.oldestWaitingSeconds = parseSeconds(oldest);
      s.queues.push_back(std::move(q));
    }
    if (rows->Err()) return Fail("failed to read queues", *rows->Err());
  }
  {
    auto rows = tx->Query(scope, kNodeStatus);
    if (!rows) return Fail("failed to read nodes", rows.error());
    while (rows->Next()) {
      NodeStatus n;
      std::optional<std::string> age;
      if (auto st = rows->Scan(&n.id, &n.hostname, &n.up, &age); !st) return Fail("failed to read nodes", st.error());
      n.heartbeatAgeSeconds = parseSeconds(age).value_or(0);
      s.nodes.push_back(std::move(n));
    }
    if (rows->Err()) return Fail("failed to read nodes", *rows->Err());
  }
  if (auto st = tx->Commit(scope); !st) return Fail("failed to commit transaction", st.error());
  return s;
}

Result<std::map<std::string, std::int64_t>> CountWaiting(db::Pool& pool, const Scope& scope,
                                                         const std::vector<std::string>& queues) {
  std::map<std::string, std::int64_t> out;
  for (const auto& q : queues) out[q] = 0;
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  const db::Param params[] = {db::Param::TextArray(queues)};
  auto rows = conn->Query(scope, kCountWaiting, params);
  if (!rows) return Fail(rows.error());
  while (rows->Next()) {
    std::string queue;
    std::int64_t n = 0;
    if (auto st = rows->Scan(&queue, &n); !st) return Fail(st.error());
    out[queue] = n;
  }
  if (rows->Err()) return Fail(*rows->Err());
  return out;
}

RetentionLoop::RetentionLoop(std::shared_ptr<db::Pool> pool, std::chrono::seconds olderThan,
                             std::chrono::nanoseconds period, const Scope& ctx)
    : forward_(ctx.OnCancel([stop = stop_]() mutable { stop.Cancel(); })),
      thread_([this, pool = std::move(pool), olderThan, period] { run(pool, olderThan, period); }) {}

RetentionLoop::~RetentionLoop() {
  stop_.Cancel();
  if (thread_.joinable()) thread_.join();
}

void RetentionLoop::run(std::shared_ptr<db::Pool> pool, std::chrono::seconds olderThan,
                        std::chrono::nanoseconds period) {
  std::mt19937_64 random(std::random_device{}());
  // The first run after 10% to 100% of a period, later ones every period
  // give or take 10%.
  auto fraction = [&](double lo, double hi) {
    const double f = std::uniform_real_distribution<double>(lo, hi)(random);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(period.count()) * f));
  };
  const Scope stop = stop_.scope();
  auto delay = fraction(0.1, 1.0);
  while (!stop.WaitFor(delay)) {
    auto counts = Prune(*pool, stop, olderThan);
    if (counts) {
      log::Info("Pruned old rows",
                {{"completed", counts->completed}, {"failed", counts->failed}, {"backoffs", counts->backoffs}});
    } else if (!stop.Cancelled()) {
      log::Warn("Failed to prune old rows", {log::Err(counts.error())});
    }
    delay = fraction(0.9, 1.1);
  }
}

namespace {

// Columns padded to their widest cell; texts left-aligned, the columns that
// right marks (numbers, ages) right-aligned.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right) {
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    if (width.size() < r.size()) width.resize(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) line += "  ";
      const std::string pad(width[i] - r[i].size(), ' ');
      line += i < right.size() && right[i] ? pad + r[i] : r[i] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Seconds as 42s, 3m07s, 5h02m or 3d04h.
std::string age(double seconds) {
  auto s = static_cast<std::int64_t>(seconds);
  char buf[64];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else if (s < 86400) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600));
  }
  return buf;
}

}  // namespace

std::string FormatStatusTable(const SystemStatus& s) {
  std::vector<std::vector<std::string>> q{{"QUEUE", "WAITING", "RUNNING", "HELD BACK", "OLDEST WAITING",
                                           "FAILURES (1H)"}};
  for (const auto& x : s.queues) {
    q.push_back({x.name, std::to_string(x.waiting), std::to_string(x.running), std::to_string(x.heldBack),
                 x.oldestWaitingSeconds ? age(*x.oldestWaitingSeconds) : "-", std::to_string(x.failuresLastHour)});
  }
  std::vector<std::vector<std::string>> n{{"NODE", "HOST", "UP", "HEARTBEAT AGE"}};
  for (const auto& x : s.nodes) {
    n.push_back({std::to_string(x.id), x.hostname, x.up ? "yes" : "no", age(x.heartbeatAgeSeconds)});
  }
  return table(q, {false, true, true, true, true, true}) + "\n" + table(n, {true, false, false, true});
}

std::string FormatStatusJson(const SystemStatus& s) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto key = [&](const char* k) { w.Key(k); };
  auto text = [&](const std::string& v) {
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  };
  w.StartObject();
  key("queues");
  w.StartArray();
  for (const auto& x : s.queues) {
    w.StartObject();
    key("name");
    text(x.name);
    key("waiting");
    w.Int64(x.waiting);
    key("running");
    w.Int64(x.running);
    key("held_back");
    w.Int64(x.heldBack);
    key("oldest_waiting_seconds");
    if (x.oldestWaitingSeconds) {
      w.RawValue(fixed(*x.oldestWaitingSeconds, 3).c_str(), fixed(*x.oldestWaitingSeconds, 3).size(),
                 rapidjson::kNumberType);
    } else {
      w.Null();
    }
    key("failures_last_hour");
    w.Int64(x.failuresLastHour);
    w.EndObject();
  }
  w.EndArray();
  key("nodes");
  w.StartArray();
  for (const auto& x : s.nodes) {
    w.StartObject();
    key("node_id");
    w.Int64(x.id);
    key("hostname");
    text(x.hostname);
    key("up");
    w.Bool(x.up);
    key("heartbeat_age_seconds");
    const std::string a = fixed(x.heartbeatAgeSeconds, 3);
    w.RawValue(a.c_str(), a.size(), rapidjson::kNumberType);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace drovane::admin
