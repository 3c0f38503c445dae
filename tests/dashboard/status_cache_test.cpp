// The dashboard's status cache and its built-in assets.
#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dashboard/dashboard.hpp"

namespace drovane::dashboard {
namespace {

using namespace std::chrono_literals;

TEST(StatusCache, OneReadServesEveryCallerWhileFresh) {
  std::atomic<int> reads{0};
  // The answer carries the read's number, so a second read would show up as "read 2". One hour is
  // far longer than the test runs.
  StatusCache<std::string> cache([&]() -> Result<std::string> { return "read " + std::to_string(++reads); }, 1h);
  constexpr int kCallers = 8;
  std::vector<std::string> answers(kCallers);
  {
    // Releases all eight callers together while nothing is cached yet. It is declared before the
    // threads, so they are joined before it is destroyed.
    std::latch start(kCallers);
    std::vector<std::jthread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        start.arrive_and_wait();
        auto json = cache.Get();
        // Each thread writes its own element, so no lock is needed; the joins at the end of the
        // block come before the reads.
        answers[i] = json ? *json : json.error().What();
      });
    }
  }
  for (const auto& a : answers) EXPECT_EQ(a, "read 1");
  EXPECT_EQ(cache.Reads(), 1);
  EXPECT_EQ(reads.load(), 1);
}

TEST(StatusCache, AFailedReadIsSharedTooAndAStaleAnswerIsReadAgain) {
  int reads = 0;
  StatusCache<std::string> failing(
      [&]() -> Result<std::string> { return Fail("database away " + std::to_string(++reads)); }, 1h);
  // The failure is kept like a value: all three calls get the first message, and the reader runs
  // once.
  for (int i = 0; i < 3; ++i) {
    auto json = failing.Get();
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().What(), "database away 1");
  }
  // With no time to stay fresh, every call reads.
  int fresh = 0;
  StatusCache<std::string> uncached([&]() -> Result<std::string> { return std::to_string(++fresh); }, 0s);
  EXPECT_EQ(*uncached.Get(), "1");
  EXPECT_EQ(*uncached.Get(), "2");
  EXPECT_EQ(uncached.Reads(), 2);
}

TEST(StatusQuery, TheFilterIsPercentDecodedAndABrokenEscapeRefused) {
  struct Case {
    const char* query;
    const char* value;  // nullptr: refused
  };
  // The first "queue" wins, and names must match in full, so "queues" does not count. A missing
  // key and a key without a value both give an empty string. An escape needs two hex digits, in
  // either case.
  const Case cases[] = {
      {"", ""},
      {"queue=mail", "mail"},
      {"x=1&queue=a%20b+c&queue=second", "a b c"},
      {"queue", ""},
      {"queue=%C3%A9t%c3%a9", "\xc3\xa9t\xc3\xa9"},
      {"queues=x", ""},
      {"queue=%", nullptr},
      {"queue=%4", nullptr},
      {"queue=%zz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto v = QueryValue(c.query, "queue");
    if (c.value == nullptr) {
      EXPECT_FALSE(v);
    } else {
      ASSERT_TRUE(v) << v.error().What();
      EXPECT_EQ(*v, c.value);
    }
  }
}

TEST(DashboardAssets, ThePageItsScriptAndItsStylesAreBuiltIn) {
  struct Case {
    const char* path;
    const char* type;
    const char* holds;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/dashboard.js\""},
      {"/dashboard.js", "text/javascript; charset=utf-8", "/api/status"},
      {"/dashboard.css", "text/css; charset=utf-8", ".card"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = FindAsset(c.path);
    // Stops here when the asset is missing, since the checks below dereference it.
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->contentType, c.type);
    EXPECT_NE(asset->body.find(c.holds), std::string_view::npos);
    // Nothing is loaded from elsewhere (the SVG namespace is a name only).
    std::string body(asset->body);
    const std::string svg = "http://www.w3.org/2000/svg";
    for (auto at = body.find(svg); at != std::string::npos; at = body.find(svg)) body.erase(at, svg.size());
    EXPECT_EQ(body.find("http://"), std::string::npos);
    EXPECT_EQ(body.find("https://"), std::string::npos);
  }
  // The script never parses text as markup.
  auto js = FindAsset("/dashboard.js");
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
    EXPECT_EQ(js->body.find(sink), std::string_view::npos) << sink;
  }
  // Paths match exactly: "/index.html" is no alias for "/", and "/api/status" is no asset although
  // the script refers to it.
  for (const char* path : {"/index.html", "/dashboard", "/api/status", "/../db/queries.sql", ""}) {
    EXPECT_FALSE(FindAsset(path)) << path;
  }
}

}  // namespace
}  // namespace drovane::dashboard
