#include "dashboard/dashboard.hpp"

#include "core/embedded.hpp"

namespace drovane::dashboard {

Result<std::string> QueryValue(std::string_view query, std::string_view name) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%') {
        const int hi = i + 2 < raw.size() ? hex(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? hex(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Fail("bad query: broken %-escape in " + std::string(name));
        value += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return value;
  }
  return std::string();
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

std::vector<metrics::Route> Routes(std::shared_ptr<Cache> cache) {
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
                    [cache = std::move(cache)](const metrics::Request& req) {
                      metrics::Response res;
                      addHeaders(res);
                      auto filter = QueryValue(req.query, "queue");
                      if (!filter) {
                        res.status = 400;
                        res.body = filter.error().What() + "\n";
                        return res;
                      }
                      auto status = cache->Get();
                      if (!status) {
                        res.status = 503;
                        res.body = "cannot read the status: " + status.error().What() + "\n";
                        return res;
                      }
                      res.contentType = "application/json";
                      res.body = admin::FormatStatusJson(
                          **status, admin::JsonOptions{.queueFilter = std::move(*filter), .maxQueues = kQueuesShown});
                      return res;
                    },
                    metrics::Runs::kOnHandlerThread});
  return routes;
}

}  // namespace drovane::dashboard
