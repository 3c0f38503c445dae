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

}  // namespace drovane::dashboard
