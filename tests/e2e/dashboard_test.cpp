// The dashboard in a real browser: headless Chromium loads the page from a
// running service, runs its script, and the test reads what a person would
// see in the page it rendered.
//
// DROVANE_DASHBOARD_SCREENSHOT=path.png keeps a screenshot of the page.
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

// The part of html from the element that opens with the marker up to the
// end of that element's tag name's first closing tag after it.
std::string Element(const std::string& html, const std::string& marker, const std::string& tag) {
  const auto start = html.find(marker);
  if (start == std::string::npos) return "";
  const auto end = html.find("</" + tag + ">", start);
  return html.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The keys of a JSON text, in order.
std::vector<std::string> Keys(const std::string& json) {
  static const std::regex key(R"re("([a-z_]+)":)re");
  std::vector<std::string> keys;
  for (std::sregex_iterator it(json.begin(), json.end(), key), end; it != end; ++it) keys.push_back((*it)[1]);
  return keys;
}

class Dashboard : public ServiceTest {
 protected:
  // Headless Chromium on the page; its DOM once the script has run (the
  // page's own timers run in virtual time, so the wait is short).
  Outcome Browse(const std::vector<std::string>& extra, const std::string& url = "") {
    const std::string profile = dir.Path().string() + "/chromium-profile";
    ProcessOptions o;
    o.argv = {"chromium",
              "--headless",
              "--no-sandbox",
              "--disable-gpu",
              "--hide-scrollbars",
              "--no-first-run",
              "--disable-extensions",
              "--user-data-dir=" + profile,
              "--window-size=1280,1000",
              "--virtual-time-budget=5000"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.argv.push_back(url.empty() ? "http://127.0.0.1:" + std::to_string(port) + "/" : url);
    o.env = {"HOME=" + dir.Path().string()};
    Process browser(o);
    return browser.Finish();
  }

  int port = 0;
};

TEST_F(Dashboard, APersonSeesQueuesNodesAndFailuresWithLogsAsText) {
  port = FreePort();
  // The failing command writes markup to its standard error; the page must
  // show it as text and never run it.
  const std::string payload = R"(<img src=x onerror=document.body.setAttribute("data-pwned",1)>)";
  WriteConfig("  - name: ok\n    command: " + Cmd("cat >/dev/null; echo '{\"data\": 1}'") + "\n" +
                  "  - name: broken\n    command: " +
                  Cmd("cat >/dev/null; echo 'first line' >&2; echo '" + payload + "' >&2; exit 3") + "\n" +
                  "  - name: garbled\n    command: " + Cmd("cat >/dev/null; echo 'warned' >&2; echo 'no <b>json</b>'") +
                  "\n",
              "warn", "metrics_listen: 127.0.0.1:" + std::to_string(port) + "\nmetrics_hosts: [dash.example]\n");
  ServiceProcess service(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.instance WHERE stopped_at IS NULL", "1"));
  for (int i = 0; i < 3; ++i) Enqueue("ok", "{}");
  Enqueue("broken", "{}");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "3"));
  Enqueue("garbled", "{}");
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.failed_task", "2"));
  const std::string brokenTask = db.Value("SELECT task_id FROM drovane.failed_task WHERE queue = 'broken'");
  const std::string garbledTask = db.Value("SELECT task_id FROM drovane.failed_task WHERE queue = 'garbled'");
  // A queue nobody serves, with a waiting task and one due in an hour.
  db.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('later', '{}')");
  db.Exec("INSERT INTO drovane.task(queue, in_data, run_at) VALUES ('later', '{}', now() + interval '1 hour')");
  // And a paused queue.
  db.Exec("SELECT drovane.pause_queue('held')");
  // One task that timed out 25 times (a time-out leaves no log), the last
  // run newest: it stands once, and the other failures stay in view.
  db.Exec(
      "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts, reason, "
      "created_at) SELECT 990001, 'slow', now(), (SELECT min(node_id) FROM drovane.node), '{}', '', i, 'timeout', "
      "now() - (26 - i) * interval '1 second' FROM generate_series(1, 25) i");

  Outcome page = Browse({"--dump-dom"});
  ASSERT_TRUE(page.exited);
  ASSERT_EQ(page.status, 0) << page.err;
  const std::string& dom = page.out;

  // The script ran and read the status. Every time is in UTC, in one format.
  static const std::regex updated(
      R"(<p id="state" class="state" role="status">Updated \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)");
  EXPECT_TRUE(std::regex_search(dom, updated)) << dom;

  // Every queue with a worker or tasks, with its numbers.
  const std::string ok = Element(dom, R"(data-queue="ok")", "article");
  EXPECT_NE(ok.find("<dt>Completed 1h</dt><dd>3</dd>"), std::string::npos) << ok;
  EXPECT_NE(ok.find("<dt>Workers</dt><dd>1</dd>"), std::string::npos) << ok;
  EXPECT_NE(ok.find("<svg class=\"chart\""), std::string::npos) << ok;
  // The chart's scale, and the hour it covers.
  static const std::regex scale(
      R"(<span>\d\d:\d\d UTC</span><span class="scale">full bar: [1-3] a minute</span><span>\d\d:\d\d UTC</span>)");
  EXPECT_TRUE(std::regex_search(ok, scale)) << ok;
  const std::string broken = Element(dom, R"(data-queue="broken")", "article");
  EXPECT_NE(broken.find(R"(<dt>Failed 1h</dt><dd class="bad">1</dd>)"), std::string::npos) << broken;
  const std::string later = Element(dom, R"(data-queue="later")", "article");
  EXPECT_NE(later.find("<dt>Waiting now</dt><dd>1</dd>"), std::string::npos) << later;
  EXPECT_NE(later.find("<dt>Scheduled later</dt><dd>1</dd>"), std::string::npos) << later;
  EXPECT_NE(later.find("no worker"), std::string::npos) << later;
  const std::string held = Element(dom, R"(data-queue="held")", "article");
  EXPECT_NE(held.find(R"(<span class="badge warn">paused</span>)"), std::string::npos) << held;

  // This node, up, with its instance.
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string nodes = Element(dom, R"(<table id="nodes">)", "table");
  EXPECT_NE(nodes.find("<td>" + std::string(host) + "</td>"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find(R"(<span class="badge ok">up</span>)"), std::string::npos) << nodes;
  EXPECT_NE(nodes.find("broken, garbled, ok"), std::string::npos) << nodes;

  // The failure, its reason and exit status, and its log as text.
  const std::string failure = Element(dom, "data-task=\"" + brokenTask + "\"", "article");
  EXPECT_NE(failure.find("<span class=\"queue\">broken</span>"), std::string::npos) << failure;
  EXPECT_NE(failure.find("last: exit (exit status 3)"), std::string::npos) << failure;
  static const std::regex stamp(R"(<time datetime="[-0-9T:]+Z">\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC</time>)");
  EXPECT_TRUE(std::regex_search(failure, stamp)) << failure;
  // The task that timed out 25 times: once, with its count and what its last
  // run's reason means.
  const std::string slow = Element(dom, "data-task=\"990001\"", "article");
  EXPECT_NE(slow.find("last: timeout"), std::string::npos) << slow;
  EXPECT_NE(slow.find("25 failed runs since "), std::string::npos) << slow;
  EXPECT_NE(slow.find("attempt 25"), std::string::npos) << slow;
  EXPECT_NE(slow.find("No log. The command ran past the queue"), std::string::npos) << slow;
  EXPECT_EQ(dom.find("data-task=\"990001\"", dom.find("data-task=\"990001\"") + 1), std::string::npos);
  EXPECT_NE(failure.find("first line\n&lt;img src=x onerror=document.body.setAttribute(\"data-pwned\",1)&gt;"),
            std::string::npos)
      << failure;
  // Output that was not taken as a result stands beside the log, as text.
  const std::string garbled = Element(dom, "data-task=\"" + garbledTask + "\"", "article");
  EXPECT_NE(garbled.find("<pre class=\"log\">warned"), std::string::npos) << garbled;
  EXPECT_NE(garbled.find("Standard output, not taken as a result: failed to unmarshal task output: "),
            std::string::npos)
      << garbled;
  EXPECT_NE(garbled.find("<pre class=\"output\">no &lt;b&gt;json&lt;/b&gt;"), std::string::npos) << garbled;
  EXPECT_EQ(dom.find("<b>json"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("data-pwned=\""), std::string::npos) << dom;

  // /api/status has the shape of `drovane status --json`.
  auto api = RawRequest(port, "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n");
  ASSERT_TRUE(api);
  EXPECT_EQ(api->status, 200);
  EXPECT_NE(api->head.find("Content-Type: application/json"), std::string::npos) << api->head;
  EXPECT_NE(api->head.find("Content-Security-Policy: default-src 'none';"), std::string::npos) << api->head;
  Outcome cli = RunDrovane({"status", "--json"}, dir.Path());
  ASSERT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(Keys(api->body), Keys(cli.out));
  EXPECT_NE(api->body.find(R"("failures":[{"id":)"), std::string::npos) << api->body;

  // A page of another site whose name the browser was made to resolve to this
  // port (DNS rebinding) reads nothing: neither the page nor its data.
  const std::string p = std::to_string(port);
  Outcome rebound =
      Browse({"--dump-dom", "--host-resolver-rules=MAP rebind.example 127.0.0.1"}, "http://rebind.example:" + p + "/");
  ASSERT_EQ(rebound.status, 0) << rebound.err;
  EXPECT_EQ(rebound.out.find("Updated"), std::string::npos) << rebound.out;
  EXPECT_NE(rebound.out.find("unknown host name"), std::string::npos) << rebound.out;
  for (const char* path : {"/", "/api/status", "/metrics", "/healthz"}) {
    SCOPED_TRACE(path);
    auto forged = RawRequest(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: rebind.example:" + p + "\r\n\r\n");
    ASSERT_TRUE(forged);
    EXPECT_EQ(forged->status, 421);
    EXPECT_EQ(forged->body.find("broken"), std::string::npos) << forged->body;
    // The names of the configuration are answered.
    auto named = RawRequest(port, std::string("GET ") + path + " HTTP/1.1\r\nHost: Dash.Example:" + p + "\r\n\r\n");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->status, 200);
  }

  Stop(service);
}

// With thousands of queues, one poll carries at most 100 of them (those with
// the most to see) and a count of the rest; a filter finds the others; the
// page makes each card once and updates it in place on later polls.
TEST_F(Dashboard, ManyQueuesAreBoundedFilteredAndUpdatedInPlace) {
  port = FreePort();
  WriteConfig("  - name: served\n    command: " + Cmd("cat >/dev/null; echo '{}'") + "\n", "warn",
              "metrics_listen: 127.0.0.1:" + std::to_string(port) + "\n");
  // 3,000 queues with a waiting task each; one of them with three.
  db.Exec(
      "INSERT INTO drovane.task(queue, in_data) SELECT 'batch-' || lpad(i::text, 4, '0'), '{}' "
      "FROM generate_series(1, 3000) i");
  db.Exec("INSERT INTO drovane.task(queue, in_data) VALUES ('batch-2999', '{}'), ('batch-2999', '{}')");
  ServiceProcess service(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.instance WHERE stopped_at IS NULL", "1"));

  auto count = [](const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const std::string host = "\r\nHost: localhost\r\n\r\n";
  // Reading 3,001 queues may take long on a busy machine: not a speed test.
  constexpr auto kPatience = std::chrono::seconds(120);
  auto all = RawRequest(port, "GET /api/status HTTP/1.1" + host, kPatience);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->status, 200) << all->body;
  EXPECT_LT(all->body.size(), 100u * 1024) << all->body.size();
  EXPECT_EQ(count(all->body, "{\"name\":\""), 100u);
  EXPECT_NE(all->body.find("\"queues_total\":3001,"), std::string::npos);
  EXPECT_NE(all->body.find("{\"name\":\"batch-2999\","), std::string::npos);  // the busiest
  // The command line lists them all.
  Outcome cli = RunDrovane({"status", "--json"}, dir.Path());
  ASSERT_EQ(cli.status, 0) << cli.err;
  EXPECT_EQ(count(cli.out, "{\"name\":\""), 3001u);

  struct Case {
    std::string query;
    int status;
    std::size_t listed;
    std::string total;
  };
  const Case cases[] = {
      {"?queue=BATCH-01", 200, 100, "100"},  // batch-0100 .. batch-0199, in any case
      {"?queue=batch-012", 200, 10, "10"},  {"?queue=%73erved", 200, 1, "1"},
      {"?queue=nothing", 200, 0, "0"},      {"?queue=%zz", 400, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = RawRequest(port, "GET /api/status" + c.query + " HTTP/1.1" + host, kPatience);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    if (c.status != 200) continue;
    EXPECT_EQ(count(a->body, "{\"name\":\""), c.listed);
    EXPECT_NE(a->body.find("\"queues_total\":" + c.total + ","), std::string::npos) << a->body;
  }

  // Three polls or more in the browser's virtual time: 100 cards, each made
  // and charted once.
  Outcome page = Browse({"--dump-dom", "--virtual-time-budget=10000"});
  ASSERT_EQ(page.status, 0) << page.err;
  const std::string& dom = page.out;
  EXPECT_EQ(count(dom, "<article class=\"card queue\""), 100u);
  static const std::regex box(
      R"re(<div id="queues" class="cards" data-cards-made="(\d+)" data-charts-drawn="(\d+)" data-polls="(\d+)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(dom, m, box)) << dom.substr(0, 4000);
  EXPECT_EQ(m[1], "100");
  EXPECT_EQ(m[2], "100");
  EXPECT_GE(std::stoi(m[3]), 3);
  EXPECT_NE(dom.find("100 of 3001 queues"), std::string::npos);

  Stop(service);
}

// Not a check: with DROVANE_DASHBOARD_SCREENSHOT=path.png, the README's
// screenshot of a quickstart's dashboard (the example queues after a few
// greetings).
TEST_F(Dashboard, QuickstartScreenshot) {
  const char* shot = std::getenv("DROVANE_DASHBOARD_SCREENSHOT");
  if (shot == nullptr) GTEST_SKIP() << "DROVANE_DASHBOARD_SCREENSHOT is not set";
  port = FreePort();
  const std::string examples = std::string(DROVANE_SOURCE_DIR) + "/examples";
  WriteConfig("  - name: greet\n    command: " + examples + "/greet.sh\n  - name: archive\n    command: " + examples +
                  "/archive.sh\n",
              "warn", "metrics_listen: 127.0.0.1:" + std::to_string(port) + "\n");
  ServiceProcess service(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.instance WHERE stopped_at IS NULL", "1"));
  for (const char* name : {"Ada", "Grace", "Edsger", "Barbara", "Donald", "Frances", "Alan"}) {
    Enqueue("greet", std::string(R"({"name": ")") + name + "\"}");
  }
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "14"));
  Outcome s = Browse({std::string("--screenshot=") + shot});
  EXPECT_EQ(s.status, 0) << s.err;
  Stop(service);
}

}  // namespace
}  // namespace drovane::test
