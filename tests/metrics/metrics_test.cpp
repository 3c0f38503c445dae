/*
 * Checks the metrics code at three levels: a Registry rendered in memory, the same registry behind
 * an HTTP server inside the test, and a service process scraped from outside. The registry tests
 * record events and compare exact lines of the rendered text, or the health verdict after each
 * event. The server tests share one registry between test and server, so an event recorded after
 * the start shows in the next answer. The text helpers select samples by line prefix, so a prefix
 * must hold enough of the name and labels to pick out the wanted ones.
 */
#include "metrics/metrics.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include "admin/admin.hpp"
#include "support/eventually.hpp"
#include "support/pg.hpp"
#include "support/service.hpp"
#include "support/tcp_proxy.hpp"
#include "support/temp_dir.hpp"

namespace drovane::metrics {
namespace {

using namespace std::chrono_literals;

// The lines of text that start with prefix.
std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  // Lines keep the order of the text, so comparing the result with a vector also checks the order
  // of the samples.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

TEST(Registry, TextExposition) {
  Registry reg;
  // A declared queue is listed at 0 before it has had an event; idle gets no event in this test.
  reg.DeclareQueues({"idle"});
  reg.TaskCompleted("emails");
  reg.TaskCompleted("emails");
  // The name holds a quote, a backslash and a line feed, which must come out escaped in a label
  // value. Only a failure is recorded for it, yet the completed counter is expected to list it
  // too, at 0.
  reg.TaskFailed("we\"ird\\q\n");
  reg.TaskReleased("emails", "backoff");
  reg.TaskReleased("emails", "interrupted");
  reg.TaskReleased("emails", "backoff");
  // 20 ms lies between the bounds 0.01 and 0.025, and 2 h lies above 3600, so only +Inf counts the
  // second one. The sum is 0.02 + 7200 = 7200.02.
  reg.ObserveTaskDuration("emails", 20ms);
  reg.ObserveTaskDuration("emails", 2h);
  reg.ObserveClaimDuration(700us);
  reg.WorkerBusy("emails", 1);
  reg.Heartbeat(false);
  reg.ListenerConnected(true);
  const std::string text = reg.Render();

  // Samples are sorted by queue name and not by first use: idle was declared first but stands
  // after emails.
  EXPECT_EQ(LinesStarting(text, "drovane_tasks_completed_total"),
            (std::vector<std::string>{R"(drovane_tasks_completed_total{queue="emails"} 2)",
                                      R"(drovane_tasks_completed_total{queue="idle"} 0)",
                                      R"(drovane_tasks_completed_total{queue="we\"ird\\q\n"} 0)"}));
  // Only pairs of queue and reason that occurred are expected, so idle has no line here although
  // it was declared.
  EXPECT_EQ(LinesStarting(text, "drovane_tasks_released_total{"),
            (std::vector<std::string>{R"(drovane_tasks_released_total{queue="emails",reason="backoff"} 2)",
                                      R"(drovane_tasks_released_total{queue="emails",reason="interrupted"} 1)"}));
  // Buckets are cumulative: the 20 ms duration is missing at 0.01, counted from 0.025 on, and
  // still there at 3600.
  EXPECT_EQ(LinesStarting(text, "drovane_task_duration_seconds_bucket{queue=\"emails\",le=\"0.01\"}"),
            std::vector<std::string>{R"(drovane_task_duration_seconds_bucket{queue="emails",le="0.01"} 0)"});
  EXPECT_EQ(LinesStarting(text, "drovane_task_duration_seconds_bucket{queue=\"emails\",le=\"0.025\"}"),
            std::vector<std::string>{R"(drovane_task_duration_seconds_bucket{queue="emails",le="0.025"} 1)"});
  EXPECT_EQ(LinesStarting(text, "drovane_task_duration_seconds_bucket{queue=\"emails\",le=\"3600\"}"),
            std::vector<std::string>{R"(drovane_task_duration_seconds_bucket{queue="emails",le="3600"} 1)"});
  EXPECT_EQ(LinesStarting(text, "drovane_task_duration_seconds_bucket{queue=\"emails\",le=\"+Inf\"}"),
            std::vector<std::string>{R"(drovane_task_duration_seconds_bucket{queue="emails",le="+Inf"} 2)"});
  EXPECT_EQ(LinesStarting(text, "drovane_task_duration_seconds_sum{queue=\"emails\"}"),
            std::vector<std::string>{R"(drovane_task_duration_seconds_sum{queue="emails"} 7200.02)"});
  // 700 microseconds are 0.0007 s, within the bound of 0.001. This histogram has no queue label.
  EXPECT_EQ(LinesStarting(text, "drovane_claim_duration_seconds_bucket{le=\"0.001\"}"),
            std::vector<std::string>{R"(drovane_claim_duration_seconds_bucket{le="0.001"} 1)"});
  EXPECT_EQ(LinesStarting(text, "drovane_claim_duration_seconds_count"),
            std::vector<std::string>{"drovane_claim_duration_seconds_count 1"});
  EXPECT_EQ(LinesStarting(text, "drovane_workers_busy{queue=\"emails\"}"),
            std::vector<std::string>{R"(drovane_workers_busy{queue="emails"} 1)"});
  EXPECT_EQ(LinesStarting(text, "drovane_listener_connected "),
            std::vector<std::string>{"drovane_listener_connected 1"});
  EXPECT_EQ(LinesStarting(text, "drovane_heartbeat_failures_total "),
            std::vector<std::string>{"drovane_heartbeat_failures_total 1"});
  // Every metric has its HELP and TYPE lines.
  for (const char* name : {"drovane_tasks_completed_total", "drovane_tasks_failed_total",
                           "drovane_tasks_released_total", "drovane_task_duration_seconds",
                           "drovane_claim_duration_seconds", "drovane_queue_waiting_tasks", "drovane_workers_busy",
                           "drovane_listener_connected", "drovane_heartbeat_failures_total"}) {
    // A size of one also catches a header written twice. The space after the name keeps a longer
    // name with the same beginning from matching.
    EXPECT_EQ(LinesStarting(text, std::string("# TYPE ") + name + " ").size(), 1u) << name;
    EXPECT_EQ(LinesStarting(text, std::string("# HELP ") + name + " ").size(), 1u) << name;
  }
}

TEST(Registry, HealthReasons) {
  Registry reg;
  struct Step {
    std::function<void()> act;
    bool ok;
    std::string reason;
  };
  // The steps run on one registry, so each starts from the state the step before left. They show
  // that a missing heartbeat is named before a missing listener, that either one alone makes the
  // node unhealthy, and that a later success makes it healthy again.
  const Step steps[] = {
      {[] {}, false, "node not registered yet"},
      {[&] { reg.Heartbeat(true); }, false, "notification listener not connected"},
      {[&] { reg.ListenerConnected(true); }, true, "ok"},
      {[&] { reg.Heartbeat(false); }, false, "last heartbeat did not reach the database"},
      {[&] { reg.Heartbeat(true); }, true, "ok"},
      {[&] { reg.ListenerConnected(false); }, false, "notification listener not connected"},
  };
  for (const auto& s : steps) {
    s.act();
    auto h = reg.CheckHealth();
    EXPECT_EQ(h.ok, s.ok) << s.reason;
    EXPECT_EQ(h.reason, s.reason);
  }
}

TEST(Server, ServesMetricsAndHealthOverHttp) {
  test::TempDatabase db;
  auto pool = test::MustPool(db.ConnString());
  // Two tasks wait in a and one in b. The counter below asks for a and c, so b must stay out of
  // the answer and c must appear with 0.
  db.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('a', '1'), ('a', '2'), ('b', '3')");
  auto reg = std::make_shared<Registry>();
  int reads = 0;
  // The hour is the time a count is cached, far longer than the test, so the three scrapes below
  // have to share one read. The callback refers to the pool and to reads, which must therefore
  // outlive its last call.
  reg->SetWaitingCounter(
      [&]() {
        ++reads;
        return admin::CountWaiting(*pool, Scope::Never(), {"a", "c"});
      },
      1h);
  // Port 0 lets the system pick a free port, which Port() then tells.
  auto server = Server::Start({"127.0.0.1", 0}, reg);
  ASSERT_TRUE(server) << server.error().What();

  httplib::Client client("127.0.0.1", (*server)->Port());
  auto health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 503);
  EXPECT_EQ(health->body, "node not registered yet\n");
  reg->Heartbeat(true);
  reg->ListenerConnected(true);
  health = client.Get("/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");

  // The first scrape fills the cache; the other two must give the same counts from it.
  for (int i = 0; i < 3; ++i) {
    auto scrape = client.Get("/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);
    EXPECT_EQ(scrape->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(LinesStarting(scrape->body, "drovane_queue_waiting_tasks{"),
              (std::vector<std::string>{R"(drovane_queue_waiting_tasks{queue="a"} 2)",
                                        R"(drovane_queue_waiting_tasks{queue="c"} 0)"}));
  }
  EXPECT_EQ(reads, 1) << "scrapes within the cache time read the database once";

  auto missing = client.Get("/other");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  pool->Close();
}

// The first server is still alive when the second asks for its port by number. The failure comes
// back as an error value that carries the address and the system's message.
TEST(Server, AddressInUseIsAnError) {
  auto reg = std::make_shared<Registry>();
  auto first = Server::Start({"127.0.0.1", 0}, reg);
  ASSERT_TRUE(first);
  auto second = Server::Start({"127.0.0.1", (*first)->Port()}, reg);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(),
            "failed to listen on 127.0.0.1:" + std::to_string((*first)->Port()) + ": Address already in use");
}

// The value of the sample whose line starts with the prefix; -1 when absent.
double Sample(const std::string& text, const std::string& prefix) {
  // The added space ends the sample's name and labels, and the number starts right after it. Two
  // matching lines give -1 just as none do, which fails every comparison made below.
  auto lines = LinesStarting(text, prefix + " ");
  return lines.size() == 1 ? std::stod(lines[0].substr(prefix.size() + 1)) : -1;
}

TEST(Server, TheServiceCountsItsWork) {
  test::TempDatabase db;
  test::TempDir dir;
  // The port has to be known before the start, because it is written into the configuration file.
  const int port = test::FreePort();
  // cat exits with 0, so a task of ok completes, while exit 3 makes a task of bad fail.
  dir.Write("config.yaml", "pg_conn_str: \"" + db.ConnString() + "\"\nmetrics_listen: 127.0.0.1:" +
                               std::to_string(port) +
                               "\nqueues:\n"
                               "  - name: ok\n    command: cat\n"
                               "  - name: bad\n    command: exit 3\n");
  db.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('ok', '{}'), ('ok', '{}'), ('bad', '{}')");
  test::ServiceProcess service(dir.Path());

  httplib::Client client("127.0.0.1", port);
  std::string text;
  bool healthy = false;
  // The result is not looked at here: after a time-out the expectations below fail and print the
  // last scrape.
  test::Eventually(
      [&] {
        // One answer of 200 is enough and is remembered. A request that fails while the service is
        // still starting only means another try.
        if (auto h = client.Get("/healthz"); h && h->status == 200) healthy = true;
        auto m = client.Get("/metrics");
        if (!m || m->status != 200) return false;
        text = m->body;
        return healthy && Sample(text, R"(drovane_tasks_completed_total{queue="ok"})") == 2 &&
               Sample(text, R"(drovane_tasks_failed_total{queue="bad"})") == 1;
      },
      20s, 50ms);
  service.Signal(SIGTERM);
  const auto status = service.Wait();

  EXPECT_TRUE(healthy);
  EXPECT_EQ(Sample(text, R"(drovane_tasks_completed_total{queue="ok"})"), 2) << text;
  EXPECT_EQ(Sample(text, R"(drovane_tasks_failed_total{queue="bad"})"), 1) << text;
  EXPECT_EQ(Sample(text, R"(drovane_tasks_failed_total{queue="ok"})"), 0) << text;
  EXPECT_EQ(Sample(text, R"(drovane_task_duration_seconds_count{queue="ok"})"), 2) << text;
  // Only a lower bound: three tasks were run, and the exact number of claims is left open.
  EXPECT_GE(Sample(text, "drovane_claim_duration_seconds_count"), 3) << text;
  // Read from the same scrape that shows both tasks completed; by then no worker of ok may count
  // as busy.
  EXPECT_EQ(Sample(text, R"(drovane_workers_busy{queue="ok"})"), 0) << text;
  EXPECT_EQ(Sample(text, "drovane_listener_connected"), 1) << text;
  EXPECT_EQ(Sample(text, "drovane_heartbeat_failures_total"), 0) << text;
  // The count depends on when it was read, so this only tells a present sample from the -1 of an
  // absent one.
  EXPECT_GE(Sample(text, R"(drovane_queue_waiting_tasks{queue="ok"})"), 0) << text;
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace drovane::metrics
