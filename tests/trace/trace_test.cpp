// The trace context of a run and the export of spans, against a receiver
// that the test starts (and collectors that stall or refuse).
#include "trace/trace.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "metrics/metrics.hpp"
#include "support/otlp_receiver.hpp"
#include "support/silent_server.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::trace {
namespace {

using drovane::test::CounterValue;
using drovane::test::OtlpReceiver;

const std::string kParent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";

TEST(RunContext, ParsesVersionZeroAndReadsLaterVersionsByTheirFirstFields) {
  struct Case {
    std::string text;
    bool ok;
  };
  const std::string ids = kParent.substr(2, 51);
  const Case cases[] = {
      {kParent, true},
      {"00" + ids + "00", true},
      {"7f" + ids + "01", true},
      {"7f" + ids + "01-extra-fields", true},
      {"7f" + ids + "01x", false},
      {"ff" + ids + "01", false},
      {"00" + ids + "01-extra", false},
      {"00" + ids + "1", false},
      {"00-0AF7651916CD43DD8448EB211C80319C-b7ad6b7169203331-01", false},
      {"00-00000000000000000000000000000000-b7ad6b7169203331-01", false},
      {"00-0af7651916cd43dd8448eb211c80319c-0000000000000000-01", false},
      {"00_0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto ctx = Context::Parse(c.text);
    EXPECT_EQ(ctx.has_value(), c.ok);
    if (ctx && c.text.starts_with("00")) {
      EXPECT_EQ(ctx->TraceParent(), c.text);
    }
  }
}

// A run continues the task's trace under a span of its own, with the
// sampled flag carried over; a task without a context gets a new trace only
// when asked.
TEST(RunContext, ARunContinuesTheTasksTraceUnderASpanOfItsOwn) {
  std::optional<SpanId> parent;
  auto run = Context::Continue(kParent, std::string("v=1"), false, &parent);
  ASSERT_TRUE(run);
  EXPECT_EQ(Hex(run->traceId), "0af7651916cd43dd8448eb211c80319c");
  ASSERT_TRUE(parent);
  EXPECT_EQ(Hex(*parent), "b7ad6b7169203331");
  EXPECT_NE(Hex(run->spanId), "b7ad6b7169203331");
  EXPECT_EQ(run->TraceParent(), "00-0af7651916cd43dd8448eb211c80319c-" + Hex(run->spanId) + "-01");
  EXPECT_EQ(run->state, "v=1");
  auto again = Context::Continue(kParent, std::nullopt, false);
  EXPECT_NE(Hex(again->spanId), Hex(run->spanId));

  // Only the sampled flag is carried.
  auto unsampled = Context::Continue("00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-fe", std::nullopt, false);
  ASSERT_TRUE(unsampled);
  EXPECT_FALSE(unsampled->Sampled());
  EXPECT_TRUE(unsampled->TraceParent().ends_with("-00"));

  EXPECT_FALSE(Context::Continue(std::nullopt, std::nullopt, false, &parent));
  EXPECT_FALSE(parent);
  auto fresh = Context::Continue(std::nullopt, std::nullopt, true, &parent);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(parent);
  EXPECT_TRUE(fresh->Sampled());
  EXPECT_NE(Hex(fresh->traceId), Hex(Context::Continue(std::nullopt, std::nullopt, true)->traceId));
}

Span span(const std::string& name, std::string queue = "q") {
  Span s;
  s.traceId = NewTraceId();
  s.spanId = NewSpanId();
  s.name = name;
  s.start = std::chrono::system_clock::now();
  s.end = s.start + std::chrono::milliseconds(5);
  s.attributes = {{"drovane.queue", std::move(queue)}, {"drovane.task.id", std::int64_t{42}}};
  return s;
}

// Every text goes through the JSON writer: quotes, newlines and braces in a
// value stay in that value, and a span that is not valid UTF-8 is left out
// while the others go.
TEST(TraceExport, TheBodyIsBuiltByAnEncoderSoNoValueChangesItsShape) {
  const std::string hostile = "q\"}],\"x\":[{\"a\":\"\n\r\\u0000\x01";
  std::vector<Span> spans = {span("one", hostile), span("two", std::string("bad \xff\xfe utf-8")), span("three")};
  const std::string body = EncodeRequest({{"service.name", "drovane"}, {"host.name", hostile}}, spans);
  rapidjson::Document d;
  d.Parse(body.c_str(), body.size());
  ASSERT_FALSE(d.HasParseError()) << body;
  ASSERT_EQ(d["resourceSpans"].Size(), 1U);
  EXPECT_EQ(std::string(d["resourceSpans"][0]["resource"]["attributes"][1]["value"]["stringValue"].GetString()),
            hostile);
  const auto& out = d["resourceSpans"][0]["scopeSpans"][0]["spans"];
  ASSERT_EQ(out.Size(), 2U);
  EXPECT_EQ(std::string(out[0]["name"].GetString()), "one");
  EXPECT_EQ(std::string(out[0]["attributes"][0]["value"]["stringValue"].GetString()), hostile);
  EXPECT_EQ(std::string(out[0]["attributes"][1]["value"]["intValue"].GetString()), "42");
  EXPECT_EQ(std::string(out[1]["name"].GetString()), "three");
  EXPECT_EQ(std::string(out[0]["traceId"].GetString()), Hex(spans[0].traceId));
}

// Spans go in batches of at most maxBatch, and the stop sends what waits.
TEST(TraceExport, SpansGoInBatchesAndTheStopSendsWhatWaits) {
  OtlpReceiver receiver;
  auto reg = std::make_shared<metrics::Registry>();
  auto e = Exporter::Start({.endpoint = receiver.Endpoint() + "/", .maxBatch = 2, .metrics = reg});
  ASSERT_TRUE(e) << e.error().What();
  std::vector<Span> spans;
  std::set<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    spans.push_back(span("s" + std::to_string(i)));
    ids.insert(Hex(spans.back().spanId));
  }
  (*e)->Add(std::move(spans));
  (*e)->Stop();
  const auto got = receiver.Spans();
  std::set<std::string> gotIds;
  for (const auto& s : got) gotIds.insert(s.spanId);
  EXPECT_EQ(gotIds, ids);
  EXPECT_GE(receiver.Requests(), 3);
  EXPECT_EQ(receiver.Malformed(), 0);
  EXPECT_EQ(CounterValue(reg->Render(), "drovane_trace_spans_dropped_total"), 0);
}

// A collector that accepts and then says nothing, one that refuses the
// connection, and one that answers with a redirect: Add never waits on
// them, what does not fit the queue is dropped at once, and every span that
// did not reach a collector is counted as dropped; the redirect is not
// followed.
TEST(TraceExport, ACollectorThatStallsRefusesOrRedirectsCostsOnlyDroppedSpans) {
  drovane::test::SilentServer silent;
  OtlpReceiver receiver;
  struct Case {
    std::string what;
    std::string endpoint;
  };
  const Case cases[] = {
      {"stalls", "http://127.0.0.1:" + std::to_string(silent.Port())},
      {"refuses", "http://127.0.0.1:" + std::to_string(drovane::test::FreePort())},
      {"redirects", receiver.Endpoint() + "/redirect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto reg = std::make_shared<metrics::Registry>();
    auto e = Exporter::Start({.endpoint = c.endpoint, .maxQueued = 4, .metrics = reg});
    ASSERT_TRUE(e) << e.error().What();
    std::vector<Span> spans;
    for (int i = 0; i < 10; ++i) spans.push_back(span("s" + std::to_string(i)));
    (*e)->Add(std::move(spans));
    // Six did not fit the queue.
    EXPECT_GE(CounterValue(reg->Render(), "drovane_trace_spans_dropped_total"), 6);
    (*e)->Stop();
    EXPECT_EQ(CounterValue(reg->Render(), "drovane_trace_spans_dropped_total"), 10);
    // Spans added after the stop are dropped too.
    (*e)->Add({span("late")});
    EXPECT_EQ(CounterValue(reg->Render(), "drovane_trace_spans_dropped_total"), 11);
  }
  EXPECT_EQ(receiver.Spans().size(), 0U);
}

}  // namespace
}  // namespace drovane::trace
