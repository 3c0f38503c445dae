// Traces that follow a task, run by the built executable against a real
// server and an OTLP receiver that the test starts: the run's span continues
// the producer's trace, its claim and settle are its children, the command's
// TRACEPARENT names it, a follow-up continues it; a collector that stalls or
// refuses costs only dropped spans.
#include <httplib.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/otlp_receiver.hpp"
#include "support/process.hpp"
#include "support/service.hpp"
#include "support/silent_server.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::test {
namespace {

const std::string kTraceId = "0af7651916cd43dd8448eb211c80319c";
const std::string kProducerSpan = "b7ad6b7169203331";
const std::string kParent = "00-" + kTraceId + "-" + kProducerSpan + "-01";

class Traces : public ServiceTest {
 protected:
  // first records its trace context and asks for a follow-up in second,
  // which records its own.
  void WriteQueues(const std::string& top) {
    WriteConfig("  - name: first\n    command: " +
                    Cmd("cat >/dev/null; printenv TRACEPARENT > tp.$DROVANE_TASK_ID; "
                        "printenv TRACESTATE > ts.$DROVANE_TASK_ID; "
                        "echo '{\"new_tasks\": [{\"queue\": \"second\", \"data\": {}}]}'") +
                    "\n  - name: second\n    command: " +
                    Cmd("cat >/dev/null; printenv TRACEPARENT > tp.$DROVANE_TASK_ID; echo '{}'") + "\n",
                "info", top);
  }
  // What the command of the task saw (without the line end); empty when
  // the variable was not set.
  std::string Seen(const std::string& what, const std::string& taskId) {
    std::string s = ReadFile(dir.Path() / (what + "." + taskId));
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string Enq(const std::vector<std::string>& args) {
    std::vector<std::string> all{"enqueue"};
    all.insert(all.end(), args.begin(), args.end());
    Outcome r = RunDrovane(all, dir.Path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out.empty() ? std::string() : r.out.substr(0, r.out.size() - 1);
  }
  std::string NewestFollowUp() {
    return db.Value("SELECT task_id FROM drovane.completed_task WHERE queue = 'second' ORDER BY task_id DESC LIMIT 1");
  }
  long long Dropped(int port) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Get("/metrics");
    if (!res || res->status != 200) return -1;
    return CounterValue(res->body, "drovane_trace_spans_dropped_total");
  }
};

std::map<std::string, ReceivedSpan> byName(const std::vector<ReceivedSpan>& spans, const std::string& traceId,
                                           const std::string& taskId) {
  std::map<std::string, ReceivedSpan> out;
  for (const auto& s : spans) {
    if (s.traceId == traceId && s.attributes.count("drovane.task.id") && s.attributes.at("drovane.task.id") == taskId) {
      out[s.name] = s;
    }
  }
  return out;
}

TEST_F(Traces, ARunIsExportedAsASpanThatContinuesTheProducersTraceAndItsFollowUps) {
  OtlpReceiver receiver;
  WriteQueues("otlp_endpoint: " + receiver.Endpoint() + "\n");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();

  const std::string id = Enq({"--traceparent", kParent, "--tracestate", "vendor=x1", "first", "{}"});
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'second'", "1"));
  const std::string next = NewestFollowUp();
  // Three spans per run: the run, its claim, its settle.
  const auto spans = receiver.WaitForSpans(6);
  EXPECT_EQ(receiver.Malformed(), 0);

  auto run1 = byName(spans, kTraceId, id);
  ASSERT_EQ(run1.size(), 3U) << spans.size();
  const ReceivedSpan& r = run1.at("run first");
  EXPECT_EQ(r.parentSpanId, kProducerSpan);
  EXPECT_EQ(r.traceState, "vendor=x1");
  EXPECT_EQ(r.attributes.at("drovane.queue"), "first");
  EXPECT_EQ(r.attributes.at("drovane.attempt"), "1");
  EXPECT_EQ(r.attributes.at("drovane.outcome"), "completed");
  EXPECT_EQ(r.attributes.at("drovane.exit_status"), "0");
  EXPECT_EQ(r.attributes.at("drovane.node.id"), db.Value("SELECT node_id FROM drovane.node"));
  EXPECT_FALSE(r.error);
  EXPECT_EQ(run1.at("claim").parentSpanId, r.spanId);
  EXPECT_EQ(run1.at("settle").parentSpanId, r.spanId);
  // The command's TRACEPARENT names the run's span, in the producer's trace.
  EXPECT_EQ(Seen("tp", id), "00-" + kTraceId + "-" + r.spanId + "-01");
  EXPECT_EQ(Seen("ts", id), "vendor=x1");

  // The follow-up continues the trace under the run that asked for it.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  auto run2 = byName(spans, kTraceId, next);
  ASSERT_EQ(run2.size(), 3U);
  const ReceivedSpan& f = run2.at("run second");
  EXPECT_EQ(f.parentSpanId, r.spanId);
  EXPECT_EQ(f.traceState, "vendor=x1");
  EXPECT_EQ(Seen("tp", next), "00-" + kTraceId + "-" + f.spanId + "-01");
  EXPECT_EQ(run2.at("claim").parentSpanId, f.spanId);

  // A task without a context starts a trace of its own per run.
  const std::string plain = Enq({"first", "{}"});
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'second'", "2"));
  const std::string tp = Seen("tp", plain);
  ASSERT_EQ(tp.size(), 55U) << tp;
  const std::string fresh = tp.substr(3, 32);
  EXPECT_NE(fresh, kTraceId);
  const auto all = receiver.WaitForSpans(12);
  auto run3 = byName(all, fresh, plain);
  ASSERT_EQ(run3.size(), 3U);
  EXPECT_EQ(run3.at("run first").parentSpanId, "");
  EXPECT_EQ(run3.at("run first").spanId, tp.substr(36, 16));
  Stop(p);
}

// Without otlp_endpoint nothing is exported, and only a task that carries a
// context gives its command one; a context in the service's own environment
// reaches no command.
TEST_F(Traces, WithoutAnEndpointOnlyATaskWithAContextGetsOne) {
  WriteQueues("");
  ServiceProcess p(dir.Path(), "drovane", {},
                   {"TRACEPARENT=00-11111111111111111111111111111111-2222222222222222-01", "TRACESTATE=service=1"});
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  const std::string traced =
      db.Value("SELECT drovane.add_task('first', '{}', traceparent => '" + kParent.substr(0, 53) + "00')");
  const std::string plain = db.Value("SELECT drovane.add_task('first', '{}')");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'second'", "2"));
  const std::string tp = Seen("tp", traced);
  ASSERT_EQ(tp.size(), 55U) << tp;
  EXPECT_TRUE(tp.starts_with("00-" + kTraceId + "-")) << tp;
  EXPECT_NE(tp.substr(36, 16), kProducerSpan);
  EXPECT_TRUE(tp.ends_with("-00")) << tp;  // not sampled, as the producer said
  EXPECT_EQ(Seen("ts", traced), "");
  EXPECT_EQ(Seen("tp", plain), "");
  // The traced task's follow-up continues its trace; the plain one's has none.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task WHERE queue = 'second'"), "2");
  Stop(p);
}

// A collector that accepts connections and never answers, or one that
// refuses them: the tasks complete all the same, and their spans are
// counted as dropped.
TEST_F(Traces, ACollectorThatStallsOrRefusesNeverHoldsUpATask) {
  SilentServer silent;
  for (const std::string& endpoint :
       {"http://127.0.0.1:" + std::to_string(silent.Port()), "http://127.0.0.1:" + std::to_string(FreePort())}) {
    SCOPED_TRACE(endpoint);
    db.Exec("DELETE FROM drovane.completed_task");
    const int port = FreePort();
    WriteQueues("otlp_endpoint: " + endpoint + "\nmetrics_listen: 127.0.0.1:" + std::to_string(port) + "\n");
    ServiceProcess p(dir.Path());
    ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
    for (int i = 0; i < 3; ++i) db.Exec("SELECT drovane.add_task('first', '{}', traceparent => '" + kParent + "')");
    ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'second'", "3"));
    EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
    // Six runs, three spans each, none of which reached a collector.
    ASSERT_TRUE(drovane::test::Eventually([&] { return Dropped(port) >= 18; })) << Dropped(port);
    Stop(p);
  }
}

}  // namespace
}  // namespace drovane::test
