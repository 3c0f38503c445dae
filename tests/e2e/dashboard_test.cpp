// The dashboard in a real browser: headless Chromium loads the page from a
// running service, runs its script, and the test reads what a person would
// see in the page it rendered.
//
// DROVANE_DASHBOARD_SCREENSHOT=path.png keeps a screenshot of the page.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics.hpp"
#include "support/browser.hpp"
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

// The text as a JavaScript string literal.
std::string Js(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The text as a PostgreSQL string literal.
std::string Sql(const std::string& text) { return "$v$" + text + "$v$"; }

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

// Markup in every value that a task carries: none of it may run or become
// an element of the page.
const std::string kScript = "<script>window.pwned = 1</script>";
const std::string kImg = "\"><img src=x onerror=\"window.pwned = 2\">";

// Nothing of the task became markup, and nothing of it ran.
constexpr const char* kNothingRan =
    "window.pwned === undefined && document.querySelectorAll('#content img, #content script').length === 0";

// A task's page shows the task wherever it is (completed, failed for good,
// scheduled, running), every value as text, long values cut with a way to see
// the rest; the search box finds tasks by key and pages through a queue's
// tasks, newest first.
TEST_F(Dashboard, TaskPagesShowEveryValueAsTextWhereverTheTaskIs) {
  port = FreePort();
  const std::string p = std::to_string(port);
  WriteConfig("  - name: idle\n    command: " + Cmd("cat >/dev/null; echo '{}'") + "\n", "warn",
              "metrics_listen: 127.0.0.1:" + p + "\n");
  ServiceProcess service(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.instance WHERE stopped_at IS NULL", "1"));
  const std::string node = db.Value("SELECT min(node_id) FROM drovane.node");
  // Completed after one failed run, in a queue whose name is markup.
  db.Exec(
      "INSERT INTO drovane.completed_task(task_id, queue, task_created_at, in_data, out_data, log, attempts, "
      "node_id) VALUES (700001, " +
      Sql(kImg) + ", now(), jsonb_build_object('a', " + Sql(kScript) + ", 'b', " + Sql(kImg) +
      ", 'long', repeat('x', 5000)), jsonb_build_object('out', " + Sql(kImg) + "), " + Sql(kScript) + ", 2, " + node +
      ")");
  db.Exec(
      "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts, reason, "
      "exit_status) VALUES (700001, " +
      Sql(kImg) + ", now(), " + node + ", '{}', " + Sql("first " + kImg) +
      ", 1, 'exit', 1), (700002, 'broken', now(), " + node + ", '{}', " + Sql(kScript + "\n" + kImg) +
      ", 1, 'exit', 3)");
  const std::string scheduled = db.Value("SELECT drovane.add_task('later', jsonb_build_object('x', " + Sql(kImg) +
                                         "), now() + interval '1 hour', 5, " + Sql(kImg) + ")");
  const std::string running = db.Value(
      "INSERT INTO drovane.task(queue, in_data, locked_by, attempts, progress) VALUES "
      "('busy', '{}', " +
      node + ", 1, jsonb_build_object('done', 4, 'message', " + Sql(kImg) + ")) RETURNING task_id");
  // Waits for the scheduled task and the running one.
  const std::string blocked =
      db.Value("SELECT drovane.add_task('after', '{}', after => ARRAY[" + scheduled + ", " + running + "]::bigint[])");
  db.Exec(
      "INSERT INTO drovane.task(queue, in_data) SELECT 'many', jsonb_build_object('i', i) "
      "FROM generate_series(1, 120) i");
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);

  Browser b(dir.Path());
  const std::string base = "http://127.0.0.1:" + p;
  auto open = [&](const std::string& path) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(b.Open(base + path)) << b.Error();
    ASSERT_TRUE(b.WaitFor("document.querySelector('#content h2')")) << b.Error();
  };
  auto is = [&](const std::string& expression) {
    auto v = b.Eval(expression);
    return v && *v == "true";
  };
  auto text = [&](const std::string& selector) {
    return b.Eval("document.querySelector(" + Js(selector) + ").textContent").value_or("(none)");
  };

  open("/tasks/700001");
  EXPECT_EQ(text(".task-state"), "\"completed\"");
  EXPECT_TRUE(is("document.querySelector('.fields dd a').textContent === " + Js(kImg)));
  EXPECT_TRUE(is("document.querySelector('[data-value=Input] pre').textContent.includes(" + Js(kScript) + ")"));
  EXPECT_TRUE(is("document.querySelector('[data-value=Output] pre').textContent.includes(" + Js("\\\"><img") + ")"));
  EXPECT_TRUE(is("document.querySelector('[data-value=Log] pre').textContent === " + Js(kScript)));
  EXPECT_TRUE(
      is("document.querySelector('[data-failure] [data-value=Log] pre').textContent === " + Js("first " + kImg)));
  // The long input is cut, and shown whole on request.
  EXPECT_TRUE(is("document.querySelector('[data-value=Input] pre').textContent.length === 2000"));
  ASSERT_TRUE(is("(document.querySelector('[data-value=Input] .show-all').click(), true)"));
  EXPECT_TRUE(is("document.querySelector('[data-value=Input] pre').textContent.length > 5000"));
  EXPECT_TRUE(is(kNothingRan));

  open("/tasks/700002");
  EXPECT_EQ(text(".task-state"), "\"failed\"");
  EXPECT_EQ(text("[data-failure] h3"), "\"Attempt 1: exit (exit status 3)\"");
  EXPECT_TRUE(
      is("document.querySelector('[data-failure] [data-value=Log] pre').textContent === " + Js(kScript + "\n" + kImg)));
  EXPECT_TRUE(is(kNothingRan));

  open("/tasks/" + scheduled);
  EXPECT_EQ(text(".task-state"), "\"scheduled\"");
  EXPECT_TRUE(is("[...document.querySelectorAll('.fields dd')].some(d => d.textContent === " + Js(kImg) + ")"));
  EXPECT_TRUE(is("[...document.querySelectorAll('.fields dd')].some(d => d.textContent === '5')"));
  EXPECT_TRUE(is(kNothingRan));
  // What waits for a task, and what it waits for, link to those tasks.
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#waited-on-by a')].map(a => a.getAttribute('href'))"),
            "[\"/tasks/" + blocked + "\"]");
  EXPECT_TRUE(is("document.querySelector('#waits-for') === null"));
  open("/tasks/" + blocked);
  EXPECT_EQ(text(".task-state"), "\"waiting\"");
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('#waits-for a')].map(a => a.getAttribute('href') + ' ' + "
                   "a.textContent)"),
            "[\"/tasks/" + scheduled + " " + scheduled + "\",\"/tasks/" + running + " " + running + "\"]");
  ASSERT_TRUE(is("(document.querySelector('#waits-for a').click(), true)"));
  ASSERT_TRUE(b.WaitFor("location.pathname === '/tasks/" + scheduled + "' && document.querySelector('#waited-on-by')"))
      << b.Error();

  open("/tasks/" + running);
  EXPECT_EQ(text(".task-state"), "\"running\"");
  EXPECT_TRUE(is("[...document.querySelectorAll('.fields dd')].some(d => d.textContent === " +
                 Js(std::string(host) + " (node " + node + ")") + ")"));
  // Its latest progress, as text.
  EXPECT_TRUE(
      is("[...document.querySelectorAll('.fields dd')].some(d => d.textContent.startsWith("
         "'{\"done\":4,\"message\":') && d.textContent.includes('<img src=x'))"));
  EXPECT_TRUE(is(kNothingRan));

  // The search box of the status page finds the task by its key.
  ASSERT_TRUE(b.Open(base + "/")) << b.Error();
  ASSERT_TRUE(is("(() => { const f = document.querySelector('form.search'); f.elements.q.value = " + Js(kImg) +
                 "; f.submit(); return true; })()"));
  ASSERT_TRUE(b.WaitFor("location.pathname === '/tasks' && document.querySelector('tr[data-task]')")) << b.Error();
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('tr[data-task]')].map(r => r.dataset.task)"),
            "[\"" + scheduled + "\"]");
  EXPECT_TRUE(is(kNothingRan));
  // And by its id.
  open("/tasks?q=700002");
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('tr[data-task]')].map(r => r.dataset.task)"), "[\"700002\"]");

  // A queue's waiting tasks, 50 a page, newest first.
  open("/tasks?queue=many&state=");
  const std::string rows = "[...document.querySelectorAll('tr[data-task]')].map(r => +r.dataset.task)";
  auto page = [&]() {
    auto v = b.Eval(rows);
    return v.value_or("");
  };
  EXPECT_TRUE(is(rows + ".length === 50"));
  EXPECT_TRUE(is("(r => r.every((id, i) => i === 0 || id < r[i - 1]))(" + rows + ")"));
  const std::string first = page();
  ASSERT_TRUE(is("(document.querySelector('a[rel=next]').click(), true)"));
  ASSERT_TRUE(b.WaitFor("location.search.includes('page=2') && document.querySelector('tr[data-task]')"));
  EXPECT_TRUE(is(rows + ".length === 50"));
  EXPECT_NE(page(), first);
  open("/tasks?queue=many&page=3");
  EXPECT_TRUE(is(rows + ".length === 20"));
  EXPECT_TRUE(is("document.querySelector('a[rel=next]') === null && document.querySelector('a[rel=prev]') !== null"));
  open("/tasks?queue=later&state=scheduled");
  EXPECT_EQ(b.Eval("[...document.querySelectorAll('tr[data-task]')].map(r => r.dataset.task)"),
            "[\"" + scheduled + "\"]");

  Stop(service);
}

// Every parameter of the task pages and their API gets a clear 400 or 404,
// never a 500, and the service stays up.
TEST_F(Dashboard, TaskPagesRefuseBadParametersClearly) {
  port = FreePort();
  WriteConfig("  - name: idle\n    command: " + Cmd("cat >/dev/null; echo '{}'") + "\n", "warn",
              "metrics_listen: 127.0.0.1:" + std::to_string(port) + "\n");
  ServiceProcess service(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.instance WHERE stopped_at IS NULL", "1"));
  db.Exec("INSERT INTO drovane.task(queue, in_data) SELECT 'q', '{}' FROM generate_series(1, 3)");
  struct Case {
    std::string target;
    int status;
    std::string says;  // part of the body
  };
  const Case cases[] = {
      {"/api/tasks/abc", 400, "whole number"},
      {"/api/tasks/-1", 400, "whole number"},
      {"/api/tasks/0", 400, "whole number"},
      {"/api/tasks/1.5", 400, "whole number"},
      {"/api/tasks/99999999999999999999", 400, "whole number"},
      {"/api/tasks/", 400, "whole number"},
      {"/api/tasks/123456789", 404, "no task 123456789"},
      {"/tasks/abc", 400, "whole number"},
      {"/tasks/-5", 400, "whole number"},
      {"/api/tasks", 400, "give a task id, a key, or a queue"},
      {"/api/tasks?q=&queue=", 400, "give a task id, a key, or a queue"},
      {"/api/tasks?q=" + std::string(1025, 'k'), 400, "1024"},
      {"/api/tasks?q=%zz", 400, "broken"},
      {"/api/tasks?queue=" + std::string(64, 'q'), 400, "63"},
      {"/api/tasks?queue=q&state=lost", 400, "state must be"},
      {"/api/tasks?queue=q&page=0", 400, "page must be"},
      {"/api/tasks?queue=q&page=-1", 400, "page must be"},
      {"/api/tasks?queue=q&page=1001", 400, "page must be"},
      {"/api/tasks?queue=q&page=99999999999999999999", 400, "page must be"},
      {"/api/tasks?queue=q&page=x", 400, "page must be"},
      {"/api/tasks?queue=q&page=2", 404, "no such page"},
      {"/api/tasks?queue=q&page=1", 200, "\"tasks\":[{"},
      {"/api/tasks?q=99999999999999999999", 200, "\"tasks\":[]"},
      {"/api/tasks?q=1", 200, "\"task_id\":1,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.substr(0, 80));
    auto a = RawRequest(port, "GET " + c.target + " HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, c.status) << a->body;
    EXPECT_NE(a->body.find(c.says), std::string::npos) << a->body;
  }
  // Without a token file the dashboard is read-only.
  auto act = RawRequest(port, "POST /api/tasks/1/cancel HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(act);
  EXPECT_EQ(act->status, 403);
  EXPECT_NE(act->body.find("read-only"), std::string::npos) << act->body;
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "3");
  Stop(service);
}

// Writes the token file with the mode; its path.
std::string WriteToken(const std::filesystem::path& dir, const std::string& content, mode_t mode) {
  const auto path = dir / "dashboard.token";
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
  return path.string();
}

// The actions: each with the token acts once and is logged with the client;
// without the token, with a wrong one, or sent from another site it is
// refused and changes nothing. In the browser, a person signs in with the
// token and presses the buttons.
TEST_F(Dashboard, ActionsNeedTheTokenAndTheDashboardsOwnOrigin) {
  port = FreePort();
  const std::string p = std::to_string(port);
  const std::string token = "s3cret-Token-7f2a";
  WriteConfig("  - name: idle\n    command: " + Cmd("cat >/dev/null; echo '{}'") + "\n", "info",
              "metrics_listen: 127.0.0.1:" + p +
                  "\ndashboard_token_file: " + WriteToken(dir.Path(), token + "\n", 0600) + "\n");
  ServiceProcess service(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.instance WHERE stopped_at IS NULL", "1"));
  const std::string node = db.Value("SELECT min(node_id) FROM drovane.node");
  db.Exec(
      "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts, reason, "
      "exit_status) VALUES (800001, 'later', now(), " +
      node +
      ", '{\"n\": 1}', 'bad', 1, 'exit', 3), "
      "(800002, 'later', now(), " +
      node + ", '{\"n\": 2}', 'bad', 1, 'exit', 3)");
  const std::string soon = db.Value("SELECT drovane.add_task('later', '{}', now() + interval '1 day')");
  const std::string doomed = db.Value("SELECT drovane.add_task('later', '{}')");
  const std::string spared = db.Value("SELECT drovane.add_task('later', '{}')");
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + p + "\r\n";

  // Over the API: every refusal leaves the task as it was.
  struct Case {
    std::string name;
    std::string headers;
    int status;
  };
  const Case refused[] = {
      {"no token", host + origin, 403},
      {"wrong token", host + origin + "Authorization: Bearer s3cret-Token-7f2b\r\n", 403},
      {"token as a prefix", host + origin + "Authorization: Bearer s3cret\r\n", 403},
      {"empty token", host + origin + "Authorization: Bearer \r\n", 403},
      {"not bearer", host + origin + "Authorization: Basic " + token + "\r\n", 403},
      {"forged cookie", host + origin + "Cookie: drovane_session=" + std::string(64, 'a') + "\r\n", 403},
      {"another origin", host + "Origin: http://evil.example\r\nAuthorization: Bearer " + token + "\r\n", 403},
      {"another site", host + "Sec-Fetch-Site: cross-site\r\nAuthorization: Bearer " + token + "\r\n", 403},
      {"a sibling site", host + "Sec-Fetch-Site: same-site\r\nAuthorization: Bearer " + token + "\r\n", 403},
      {"origin null", host + "Origin: null\r\nAuthorization: Bearer " + token + "\r\n", 403},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    for (const std::string& path :
         std::vector<std::string>{"/api/tasks/800001/retry", "/api/tasks/" + spared + "/cancel",
                                  "/api/tasks/" + soon + "/run-now", "/api/queues/later/pause"}) {
      auto a = RawRequest(port, "POST " + path + " HTTP/1.1\r\n" + c.headers + "\r\n");
      ASSERT_TRUE(a);
      EXPECT_EQ(a->status, c.status) << path << " " << a->body;
    }
  }
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "3");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.paused_queue"), "0");
  EXPECT_EQ(db.Value("SELECT run_at > now() + interval '1 hour' FROM drovane.task WHERE task_id = " + soon), "t");

  // With the token (a client that is no browser sends no Origin), a retry
  // twice enqueues once.
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  auto retry = RawRequest(port, "POST /api/tasks/800001/retry HTTP/1.1\r\n" + host + bearer + "\r\n");
  ASSERT_TRUE(retry);
  EXPECT_EQ(retry->status, 200) << retry->body;
  auto again = RawRequest(port, "POST /api/tasks/800001/retry HTTP/1.1\r\n" + host + origin + bearer + "\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200) << again->body;
  EXPECT_NE(retry->body.find("\"how\":\"enqueued\""), std::string::npos) << retry->body;
  EXPECT_NE(again->body.find("\"how\":\"retried already\""), std::string::npos) << again->body;
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task WHERE in_data = '{\"n\": 1}'"), "1");
  // An action that does not apply says why.
  auto late = RawRequest(port, "POST /api/tasks/" + spared + "/run-now HTTP/1.1\r\n" + host + bearer + "\r\n");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 409) << late->body;
  // The sign-in sets a cookie that is not the token.
  auto login = RawRequest(port, "POST /api/login HTTP/1.1\r\n" + host + origin + bearer + "\r\n");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  static const std::regex cookie(R"(Set-Cookie: drovane_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict\r\n)");
  EXPECT_TRUE(std::regex_search(login->head, cookie)) << login->head;
  EXPECT_EQ(login->head.find(token), std::string::npos);
  auto wrongLogin =
      RawRequest(port, "POST /api/login HTTP/1.1\r\n" + host + origin + "Authorization: Bearer nope\r\n\r\n");
  ASSERT_TRUE(wrongLogin);
  EXPECT_EQ(wrongLogin->status, 403);
  EXPECT_EQ(wrongLogin->head.find("Set-Cookie"), std::string::npos);

  // In the browser: sign in on the task's page, then press its buttons.
  Browser b(dir.Path());
  const std::string base = "http://127.0.0.1:" + p;
  auto is = [&](const std::string& expression) {
    auto v = b.Eval(expression);
    return v && *v == "true";
  };
  auto press = [&](const std::string& action) {
    ASSERT_TRUE(b.WaitFor("document.querySelector('button[data-action=\"" + action + "\"]')")) << b.Error();
    ASSERT_TRUE(is("(document.querySelector('button[data-action=\"" + action + "\"]').click(), true)"));
    ASSERT_TRUE(b.WaitFor("document.getElementById('state').textContent.includes('done')")) << b.Error();
  };
  ASSERT_TRUE(b.Open(base + "/tasks/800002")) << b.Error();
  ASSERT_TRUE(b.WaitFor("!document.getElementById('login').hidden")) << b.Error();
  EXPECT_TRUE(is("document.querySelector('button[data-action]') === null"));
  auto signIn = [&](const std::string& with) {
    return is("(() => { document.getElementById('token').value = " + Js(with) +
              "; document.getElementById('login').requestSubmit(); return true; })()");
  };
  ASSERT_TRUE(signIn("wrong"));
  ASSERT_TRUE(b.WaitFor("document.getElementById('state').textContent.includes('Sign-in refused')")) << b.Error();
  ASSERT_TRUE(signIn(token));
  press("retry");
  EXPECT_TRUE(Eventually("SELECT count(*) FROM drovane.task WHERE in_data = '{\"n\": 2}'", "1"));
  ASSERT_TRUE(b.Open(base + "/tasks/" + soon)) << b.Error();
  press("run-now");
  EXPECT_TRUE(Eventually("SELECT run_at <= now() FROM drovane.task WHERE task_id = " + soon, "t"));
  ASSERT_TRUE(b.Open(base + "/tasks/" + doomed)) << b.Error();
  press("cancel");
  EXPECT_TRUE(Eventually("SELECT reason FROM drovane.failed_task WHERE task_id = " + doomed, "cancelled"));
  ASSERT_TRUE(b.Open(base + "/tasks?queue=later")) << b.Error();
  press("pause");
  EXPECT_TRUE(Eventually("SELECT count(*) FROM drovane.paused_queue WHERE queue = 'later'", "1"));
  ASSERT_TRUE(is("(document.getElementById('state').textContent = '', true)"));
  press("resume");
  EXPECT_TRUE(Eventually("SELECT count(*) FROM drovane.paused_queue", "0"));

  // A page of another site, in the same signed-in browser, posts to the
  // action: refused, and the task still waits.
  auto evil = metrics::Server::StartRoutes(
      {"127.0.0.1", 0}, {{"/evil", [&](const metrics::Request&) {
                            metrics::Response r;
                            r.contentType = "text/html";
                            r.body = "<script>fetch('" + base + "/api/tasks/" + spared +
                                     "/cancel', {method: 'POST', mode: 'no-cors', credentials: 'include'})"
                                     ".then(() => { document.title = 'sent'; }, () => { document.title = 'sent'; });"
                                     "</script>";
                            return r;
                          }}});
  ASSERT_TRUE(evil) << evil.error().What();
  ASSERT_TRUE(b.Open("http://localhost:" + std::to_string((*evil)->Port()) + "/evil")) << b.Error();
  ASSERT_TRUE(b.WaitFor("document.title === 'sent'")) << b.Error();
  EXPECT_TRUE(service.WaitForLine("Dashboard action refused", 41)) << service.Out();
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task WHERE task_id = " + spared), "1");

  // Each action is logged with what it acted on and the client; the token
  // never is.
  const std::string out = service.Out();
  static const std::regex logged(R"(level=INFO msg="Dashboard action" action=retry taskId=800001 client=127\.0\.0\.1)");
  EXPECT_TRUE(std::regex_search(out, logged)) << out;
  EXPECT_NE(out.find("action=pause queue=later client=127.0.0.1"), std::string::npos) << out;
  EXPECT_EQ(out.find(token), std::string::npos);
  EXPECT_EQ(service.Err().find(token), std::string::npos);
  Stop(service);
}

// A token file that cannot serve ends the start with an error that names
// it; a read-only dashboard needs none.
TEST_F(Dashboard, ATokenFileThatCannotServeRefusesTheStart) {
  struct Case {
    std::string name;
    std::string content;  // "-": no file
    mode_t mode;
    std::string says;
  };
  const Case cases[] = {
      {"missing", "-", 0600, "No such file or directory"},
      {"empty", "", 0600, "the token is empty"},
      {"blank line", "  \n", 0600, "the token is empty"},
      {"readable by the group", "token\n", 0640, "its group or others may read or write it (mode 0640)"},
      {"readable by others", "token\n", 0604, "its group or others may read or write it (mode 0604)"},
      {"a blank inside", "to ken\n", 0600, "the token holds a blank"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.Path() / "dashboard.token");
    const std::string path =
        c.content == "-" ? (dir.Path() / "dashboard.token").string() : WriteToken(dir.Path(), c.content, c.mode);
    WriteConfig("  - name: idle\n    command: " + Cmd("cat >/dev/null; echo '{}'") + "\n", "info",
                "metrics_listen: 127.0.0.1:" + std::to_string(FreePort()) + "\ndashboard_token_file: " + path + "\n");
    ServiceProcess service(dir.Path());
    auto status = service.Wait(std::chrono::seconds(60));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 1);
    const std::string all = service.Out() + service.Err();
    EXPECT_NE(all.find("dashboard_token_file " + path + ": " + c.says), std::string::npos) << all;
    EXPECT_EQ(all.find("to ken"), std::string::npos);
  }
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

// Not a check: with DROVANE_TASK_PAGE_SCREENSHOT=path.png, the README's
// screenshot of a task's page (a greeting that completed at its second
// attempt).
TEST_F(Dashboard, TaskPageScreenshot) {
  const char* shot = std::getenv("DROVANE_TASK_PAGE_SCREENSHOT");
  if (shot == nullptr) GTEST_SKIP() << "DROVANE_TASK_PAGE_SCREENSHOT is not set";
  port = FreePort();
  WriteConfig("  - name: idle\n    command: " + Cmd("cat >/dev/null; echo '{}'") + "\n", "warn",
              "metrics_listen: 127.0.0.1:" + std::to_string(port) + "\n");
  ServiceProcess service(dir.Path());
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.instance WHERE stopped_at IS NULL", "1"));
  const std::string node = db.Value("SELECT min(node_id) FROM drovane.node");
  db.Exec(
      "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts, reason, "
      "exit_status, created_at) VALUES (4242, 'greet', now() - interval '2 minutes', " +
      node +
      ", '{\"name\": \"Ada\"}', 'greet.sh: cannot reach the mail relay: connection refused', 1, 'retry', 75, "
      "now() - interval '90 seconds')");
  db.Exec(
      "INSERT INTO drovane.completed_task(task_id, queue, task_created_at, in_data, out_data, log, attempts, "
      "node_id) VALUES (4242, 'greet', now() - interval '2 minutes', '{\"name\": \"Ada\"}', "
      "'{\"data\": {\"greeting\": \"Hello, Ada!\"}, \"tasks\": [{\"queue\": \"archive\", \"data\": "
      "{\"greeting\": \"Hello, Ada!\"}}]}', 'greeting Ada', 2, " +
      node + ")");
  Outcome s = Browse({std::string("--screenshot=") + shot}, "http://127.0.0.1:" + std::to_string(port) + "/tasks/4242");
  EXPECT_EQ(s.status, 0) << s.err;
  Stop(service);
}

}  // namespace
}  // namespace drovane::test
