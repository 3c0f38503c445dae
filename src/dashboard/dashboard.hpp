// The dashboard: a page for people and the same data as JSON, served beside
// /metrics on the metrics endpoint.
//
// StatusCache reads the status (one read-only snapshot of the database) at
// most once a second, however many browsers ask: callers that come while a
// read runs wait for it and share its answer. The page, its script and its
// styles are built into the executable; the script fetches /api/status every
// few seconds and writes every value into the page as text.
//
//   auto cache = std::make_shared<dashboard::StatusCache>([&] { return ReadAndFormatStatus(); });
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

#include "core/error.hpp"
#include "metrics/metrics.hpp"

namespace drovane::dashboard {

class StatusCache {
 public:
  // Reads the status as a JSON document.
  using Reader = std::function<Result<std::string>()>;
  explicit StatusCache(Reader reader, std::chrono::nanoseconds cacheFor = std::chrono::seconds(1));

  // The answer of the latest read (a failed read too) while it is younger
  // than cacheFor; otherwise the answer of a new read.
  Result<std::string> Json();

  // How many reads have been made.
  std::int64_t Reads() const;

 private:
  Reader reader_;
  std::chrono::nanoseconds cacheFor_;
  mutable std::mutex mu_;  // held across a read, so that one runs at a time
  std::optional<Result<std::string>> last_;
  std::chrono::steady_clock::time_point readAt_{};
  std::int64_t reads_ = 0;
};

// A file of the dashboard, built into the executable.
struct Asset {
  std::string_view contentType;
  std::string_view body;
};

// The asset served at the path ("/", "/dashboard.js", "/dashboard.css");
// nullopt for any other path.
std::optional<Asset> FindAsset(std::string_view path);

// The headers that every dashboard answer carries: the page and its script
// load nothing but themselves and /api/status, and nothing inline runs.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The routes of the dashboard on the metrics endpoint: GET / (the page),
// /dashboard.js, /dashboard.css (from memory, on the server's loop) and
// /api/status (the cache's JSON, on a handler thread; 503 with the reason
// when the status cannot be read).
std::vector<metrics::Route> Routes(std::shared_ptr<StatusCache> cache);

}  // namespace drovane::dashboard
