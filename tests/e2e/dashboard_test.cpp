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

  if (const char* shot = std::getenv("DROVANE_DASHBOARD_SCREENSHOT")) {
    Outcome s = Browse({std::string("--screenshot=") + shot});
    EXPECT_EQ(s.status, 0) << s.err;
  }
  Outcome page = Browse({"--dump-dom"});
  ASSERT_TRUE(page.exited);
  ASSERT_EQ(page.status, 0) << page.err;
  const std::string& dom = page.out;

  // The script ran and read the status.
  EXPECT_NE(dom.find(R"(<p id="state" class="state" role="status">Updated )"), std::string::npos) << dom;

  // Every queue with a worker or tasks, with its numbers.
  const std::string ok = Element(dom, R"(data-queue="ok")", "article");
  EXPECT_NE(ok.find("<dt>Completed 1h</dt><dd>3</dd>"), std::string::npos) << ok;
  EXPECT_NE(ok.find("<dt>Workers</dt><dd>1</dd>"), std::string::npos) << ok;
  EXPECT_NE(ok.find("<svg class=\"chart\""), std::string::npos) << ok;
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
  EXPECT_NE(failure.find("exit (exit status 3)"), std::string::npos) << failure;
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

}  // namespace
}  // namespace drovane::test
