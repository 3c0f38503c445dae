#include "dashboard/dashboard.hpp"

#include "core/embedded.hpp"

namespace drovane::dashboard {

StatusCache::StatusCache(Reader reader, std::chrono::nanoseconds cacheFor)
    : reader_(std::move(reader)), cacheFor_(cacheFor) {}

Result<std::string> StatusCache::Json() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (last_ && now - readAt_ < cacheFor_) return *last_;
  last_ = reader_();
  // Counted from the end of the read: a slow database is asked no more often.
  readAt_ = std::chrono::steady_clock::now();
  ++reads_;
  return *last_;
}

std::int64_t StatusCache::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

std::optional<Asset> FindAsset(std::string_view path) {
  struct Entry {
    std::string_view path;
    std::string_view file;
    std::string_view contentType;
  };
  static constexpr Entry kAssets[] = {
      {"/", "dashboard/assets/index.html", "text/html; charset=utf-8"},
      {"/dashboard.js", "dashboard/assets/dashboard.js", "text/javascript; charset=utf-8"},
      {"/dashboard.css", "dashboard/assets/dashboard.css", "text/css; charset=utf-8"},
  };
  for (const auto& a : kAssets) {
    if (a.path != path) continue;
    auto body = FindEmbeddedFile(a.file);
    if (!body) return std::nullopt;
    return Asset{a.contentType, *body};
  }
  return std::nullopt;
}

namespace {

void addHeaders(metrics::Response& res) {
  res.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Referrer-Policy", "no-referrer");
  res.headers.emplace_back("Cache-Control", "no-store");
}

}  // namespace

std::vector<metrics::Route> Routes(std::shared_ptr<StatusCache> cache) {
  std::vector<metrics::Route> routes;
  for (const char* path : {"/", "/dashboard.js", "/dashboard.css"}) {
    const auto asset = FindAsset(path);
    if (!asset) continue;
    routes.push_back({path,
                      [a = *asset](const metrics::Request&) {
                        metrics::Response res;
                        res.contentType = std::string(a.contentType);
                        res.body = std::string(a.body);
                        addHeaders(res);
                        return res;
                      },
                      metrics::Runs::kInLoop});
  }
  routes.push_back({"/api/status",
                    [cache = std::move(cache)](const metrics::Request&) {
                      metrics::Response res;
                      addHeaders(res);
                      auto json = cache->Json();
                      if (!json) {
                        res.status = 503;
                        res.body = "cannot read the status: " + json.error().What() + "\n";
                        return res;
                      }
                      res.contentType = "application/json";
                      res.body = std::move(*json);
                      return res;
                    },
                    metrics::Runs::kOnHandlerThread});
  return routes;
}

}  // namespace drovane::dashboard
