// Long tasks run by the built executable against a real server: progress that
// a command reports is seen in `drovane status` while it runs and is gone
// when it ends, reaches the database at most once a second however often it
// comes, and a command that reports nothing for its queue's
// heartbeat_timeout is stopped as stalled.
#include <string>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::test {
namespace {

// A shell loop that waits (at most a minute) until the file exists.
std::string AwaitFile(const std::string& name) {
  return "i=0; while [ ! -e " + name + " ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n";
}

// The value of a sample of /metrics, or -1 without it.
long long Sample(int port, const std::string& series) {
  auto a = RawRequest(port, "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  if (!a) return -1;
  const auto at = a->body.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stoll(a->body.substr(at + series.size() + 2));
}

class LongTasks : public ServiceTest {
 protected:
  void SetUp() override {
    port = FreePort();
    dir.Write("export.sh",
              "cat >/dev/null\n"
              "echo '{\"done\": 1, \"total\": 2, \"message\": \"<b>page</b> 1\"}' >&\"$DROVANE_PROGRESS_FD\"\n" +
                  AwaitFile("go") + "echo '{}'\n");
    // Many reports in three bursts a second apart, with malformed lines
    // among them; then it waits to be let go.
    dir.Write(
        "spam.sh",
        "cat >/dev/null\n"
        "for burst in 1 2 3; do\n"
        "  awk -v b=$burst 'BEGIN { for (i = 1; i <= 20000; i++) printf \"{\\\"burst\\\": %d, \\\"i\\\": %d}\\n\", "
        "b, i; print \"not json\"; print \"[1]\" }' >&3\n"
        "  sleep 1\n"
        "done\n" +
            AwaitFile("spam-go") + "echo '{}'\n");
    // Reports once, then hangs.
    dir.Write("hang.sh", "cat >/dev/null\necho '{\"started\": true}' >&3\nsleep 60\n");
    WriteConfig(
        "  - name: export\n    command: sh ./export.sh\n"
        "  - name: spam\n    command: sh ./spam.sh\n"
        "  - name: hang\n    command: sh ./hang.sh\n    heartbeat_timeout: 1s\n"
        "  - name: quiet\n    command: " +
            Cmd("cat >/dev/null; sleep 2; echo '{}'") +
            "\n    heartbeat_timeout: 1m\n"
            "  - name: plain\n    command: " +
            Cmd("cat >/dev/null; sleep 2; echo '{}'") + "\n",
        "debug", "metrics_listen: 127.0.0.1:" + std::to_string(port) + "\n");
  }
  int port = 0;
};

TEST_F(LongTasks, ProgressIsShownWhileTheCommandRunsAndGoneWhenItEnds) {
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  Enqueue("export", "{}");
  ASSERT_TRUE(Eventually("SELECT progress->>'done' FROM drovane.task WHERE queue = 'export'", "1"));
  const std::string id = db.Value("SELECT task_id FROM drovane.task WHERE queue = 'export'");

  Outcome js = RunDrovane({"status", "--json"}, dir.Path());
  ASSERT_EQ(js.status, 0) << js.err;
  EXPECT_NE(
      js.out.find(R"("progress":[{"task_id":)" + id +
                  R"(,"queue":"export","attempts":1,"progress":{"done": 1, "total": 2, "message": "<b>page</b> 1"}}])"),
      std::string::npos)
      << js.out;
  EXPECT_NE(js.out.find(R"("progress_total":1)"), std::string::npos) << js.out;
  Outcome table = RunDrovane({"status"}, dir.Path());
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_NE(table.out.find("Progress of running tasks (1):"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find(R"({"done": 1, "total": 2, "message": "<b>page</b> 1"})"), std::string::npos) << table.out;
  auto api = RawRequest(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_TRUE(api);
  EXPECT_NE(api->body.find(R"("queue":"export","attempts":1,"progress":{"done": 1)"), std::string::npos) << api->body;

  dir.Write("go", "");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'export'", "1"));
  js = RunDrovane({"status", "--json"}, dir.Path());
  EXPECT_TRUE(js.out.ends_with(R"("progress":[],"progress_total":0})"
                               "\n"))
      << js.out;
  Stop(p);
}

TEST_F(LongTasks, ThousandsOfReportsCostOneStatementASecond) {
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  Enqueue("spam", "{}");
  // The last burst's last report reaches the row.
  ASSERT_TRUE(
      Eventually("SELECT progress::text FROM drovane.task WHERE queue = 'spam'", R"({"i": 20000, "burst": 3})"));
  // 60,000 reports over more than two seconds, while the command ran for
  // the seconds the database counts: at most one statement per second of
  // it, and one for the second under way.
  const long long writes = Sample(port, "drovane_progress_writes_total");
  const std::string seconds = db.Value(
      "SELECT ceil(extract(epoch FROM now() - created_at))::int FROM drovane.task "
      "WHERE queue = 'spam'");
  EXPECT_GE(writes, 1);
  EXPECT_LE(writes, std::stoll(seconds) + 1) << "over " << seconds << " s";
  // The malformed lines were counted and skipped.
  EXPECT_EQ(Sample(port, R"(drovane_progress_malformed_lines_total{queue="spam"})"), 6);
  dir.Write("spam-go", "");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'spam'", "1"));
  Stop(p);
}

TEST_F(LongTasks, ACommandThatReportsNothingForItsHeartbeatTimeoutIsStoppedAsStalled) {
  db.Exec(
      "INSERT INTO drovane.queue (queue, backoff_path, backoff_int, max_attempts) VALUES ('hang', '{k}', '0 seconds', "
      "2)");
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  Enqueue("hang", "{}");
  // A command that ignores the descriptor runs as before, within its
  // heartbeat_timeout or without one.
  Enqueue("quiet", "{}");
  Enqueue("plain", "{}");
  // Released for another attempt like a time-out, then out of attempts.
  ASSERT_TRUE(
      Eventually("SELECT string_agg(reason || ':' || attempts || ':' || coalesce(exit_status::text, '-'), ' ' "
                 "ORDER BY attempts) FROM drovane.failed_task WHERE queue = 'hang'",
                 "stalled:1:- attempts exhausted:2:-"));
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task WHERE queue = 'hang'"), "0");
  EXPECT_EQ(p.LinesWith("Task stalled").size(), 2u) << p.Out();
  EXPECT_TRUE(p.LinesWith("Task timed out").empty());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue IN ('quiet', 'plain')", "2"));
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task WHERE queue IN ('quiet', 'plain')"), "0");
  Stop(p);
}

}  // namespace
}  // namespace drovane::test
