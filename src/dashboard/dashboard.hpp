// The dashboard: a page for people and the same data as JSON, served beside
// /metrics on the metrics endpoint.
//
// StatusCache reads the status (one read-only snapshot of the database) at
// most once a second, however many browsers ask: callers that come while a
// read runs wait for it and share its answer. The page, its script and its
// styles are built into the executable; the script fetches /api/status every
// few seconds and writes every value into the page as text.
//
//   auto cache = std::make_shared<dashboard::Cache>([&] { return ReadStatus(); });
//   auto server = metrics::Server::Start(address, registry, dashboard::Routes(cache));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin.hpp"
#include "core/error.hpp"
#include "core/scope.hpp"
#include "dashboard/token.hpp"
#include "db/db.hpp"
#include "metrics/metrics.hpp"

namespace drovane::dashboard {

template <class T>
class StatusCache {
 public:
  // Reads the status.
  using Reader = std::function<Result<T>()>;
  explicit StatusCache(Reader reader, std::chrono::nanoseconds cacheFor = std::chrono::seconds(1))
      : reader_(std::move(reader)), cacheFor_(cacheFor) {}

  // The answer of the latest read (a failed read too) while it is younger
  // than cacheFor; otherwise the answer of a new read.
  Result<T> Get() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - readAt_ < cacheFor_) return *last_;
    last_ = reader_();
    // Counted from the end of the read: a slow database is asked no more often.
    readAt_ = std::chrono::steady_clock::now();
    ++reads_;
    return *last_;
  }

  // How many reads have been made.
  std::int64_t Reads() const {
    std::lock_guard lock(mu_);
    return reads_;
  }

 private:
  Reader reader_;
  std::chrono::nanoseconds cacheFor_;
  mutable std::mutex mu_;  // held across a read, so that one runs at a time
  std::optional<Result<T>> last_;
  std::chrono::steady_clock::time_point readAt_{};
  std::int64_t reads_ = 0;
};

// The cache of the status that /api/status serves: each answer lists a part
// of it.
using Cache = StatusCache<std::shared_ptr<const admin::SystemStatus>>;

// The most queues one answer of /api/status lists (the rest are counted).
inline constexpr std::size_t kQueuesShown = 100;

// The value of the parameter name in a query string ("queue=a%20b&x=1"),
// percent-decoded ('+' is a blank); empty when absent; an error for a broken
// escape.
Result<std::string> QueryValue(std::string_view query, std::string_view name);

// A file of the dashboard, built into the executable.
struct Asset {
  std::string_view contentType;
  std::string_view body;
};

// The asset served at the path ("/", "/dashboard.js", "/dashboard.css",
// "/tasks" (the page of a search and of one task), "/tasks.js"); nullopt for
// any other path.
std::optional<Asset> FindAsset(std::string_view path);

// The headers that every dashboard answer carries: the pages and their
// scripts load nothing but themselves and the dashboard's API, nothing inline
// runs, and a form goes nowhere but to the dashboard (the search).
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// The name of the session cookie that /api/login sets.
inline constexpr std::string_view kSessionCookie = "drovane_session";

// A task id as a path gives it: 1 to 18 digits, not 0; nullopt otherwise.
std::optional<std::int64_t> ParseTaskId(std::string_view text);

// What the task pages and the actions work on.
struct TaskAccess {
  std::shared_ptr<db::Pool> pool;  // null: no task pages, no actions
  Scope scope = Scope::Never();
  // The token that actions require; null: the dashboard is read-only and
  // every action answers 403.
  std::shared_ptr<const Token> token;
};

// The routes of the dashboard on the metrics endpoint: GET / (the page),
// /dashboard.js, /dashboard.css (from memory, on the server's loop) and
// /api/status (the cached status as JSON, on a handler thread: at most
// kQueuesShown queues, only those whose name holds the query's "queue" when
// given; 400 for a broken query, 503 with the reason when the status cannot
// be read).
//
// With access.pool, also the task pages: GET /tasks (a search) and
// /tasks/ID (one task), and their data, GET /api/tasks?q=&queue=&state=&page=
// and /api/tasks/ID; and the actions, each a POST that must carry the token
// (Authorization: Bearer, or the cookie of POST /api/login) and come from
// the dashboard's own pages or from no browser at all:
// /api/tasks/ID/retry, /api/tasks/ID/cancel, /api/tasks/ID/run-now,
// /api/queues/NAME/pause, /api/queues/NAME/resume. Each action is logged at
// INFO with the client's address; each refusal at WARN.
std::vector<metrics::Route> Routes(std::shared_ptr<Cache> cache, TaskAccess access = {});

}  // namespace drovane::dashboard
