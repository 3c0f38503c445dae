/*
 * Builds the HTTP routes of the dashboard and answers them. Pages and scripts come from embedded
 * files, the status comes from a shared cache, and searches, task details and actions go through
 * the admin functions with the pool and scope of one shared TaskAccess. Reading needs no token;
 * act and login first pass the request to refusal, before they change anything or hand out a
 * cookie. A login with the token sets the session cookie that act accepts later. Every answer
 * built here carries the headers of addHeaders.
 */
#include "dashboard/dashboard.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "admin/tasks.hpp"
#include "config/config.hpp"
#include "core/embedded.hpp"
#include "core/log.hpp"

namespace drovane::dashboard {

// Returns the decoded value of the first pair with that name. An absent name gives an empty
// string, not an error, so callers cannot tell it from an empty value. Names are compared as they
// arrive, without decoding.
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
    // Without "=" the whole pair is the name, so "q" alone matches and has an empty value.
    if (pair.substr(0, eq) != name) continue;
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::string value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%') {
        // Both digits must lie inside the value: "%41" has them, "%4" at the end does not and is
        // an error.
        const int hi = i + 2 < raw.size() ? hex(raw[i + 1]) : -1;
        const int lo = i + 2 < raw.size() ? hex(raw[i + 2]) : -1;
        if (hi < 0 || lo < 0) return Fail("bad query: broken %-escape in " + std::string(name));
        // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoding works on bytes, so a character
        // outside ASCII takes several escapes.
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

// Matches the whole path against a fixed table, so a request can name no other embedded file. An
// unknown path and a file that was not embedded both give nullopt.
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
      {"/tasks", "dashboard/assets/tasks.html", "text/html; charset=utf-8"},
      {"/tasks.js", "dashboard/assets/tasks.js", "text/javascript; charset=utf-8"},
  };
  for (const auto& a : kAssets) {
    if (a.path != path) continue;
    auto body = FindEmbeddedFile(a.file);
    if (!body) return std::nullopt;
    return Asset{a.contentType, *body};
  }
  return std::nullopt;
}

// Accepts digits alone: no sign and no space, though leading zeros pass ("007" is 7). Zero is not
// an id.
std::optional<std::int64_t> ParseTaskId(std::string_view text) {
  // Eighteen digits reach 999999999999999999, below the 64-bit limit of about 9.2 * 10^18, so the
  // loop below cannot overflow.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t id = 0;
  for (char c : text) id = id * 10 + (c - '0');
  if (id == 0) return std::nullopt;
  return id;
}

namespace {

// Must be called once for each response, since it appends. "nosniff" holds the browser to the
// declared content type, and "no-store" keeps answers out of caches.
void addHeaders(metrics::Response& res) {
  res.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  res.headers.emplace_back("X-Content-Type-Options", "nosniff");
  res.headers.emplace_back("Referrer-Policy", "no-referrer");
  res.headers.emplace_back("Cache-Control", "no-store");
}

// An answer of the API: {"error": text} with the status, or the JSON body.
metrics::Response jsonAnswer(int status, std::string body) {
  metrics::Response res;
  res.status = status;
  res.contentType = "application/json";
  // Sent as it is, so the caller must pass finished JSON.
  res.body = std::move(body);
  addHeaders(res);
  return res;
}

// Writes the texts first, then the numbers, each in the order given. The writer escapes quotes and
// control characters, so error messages and queue names can be passed in raw. The views need to
// live only until the call returns.
std::string jsonObject(std::initializer_list<std::pair<std::string_view, std::string_view>> texts,
                       std::initializer_list<std::pair<std::string_view, std::int64_t>> numbers = {}) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.StartObject();
  for (const auto& [k, v] : texts) {
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
  }
  for (const auto& [k, v] : numbers) {
    w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size()));
    w.Int64(v);
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

metrics::Response failure(int status, std::string_view text) {
  return jsonAnswer(status, jsonObject({{"error", text}}));
}

// ASCII only and independent of the locale, which is enough for scheme and host names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The value of the cookie of that name in a Cookie header; nullopt when absent.
std::optional<std::string_view> cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const auto semi = header.find(';');
    std::string_view pair = header.substr(0, semi);
    header = semi == std::string_view::npos ? std::string_view() : header.substr(semi + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    // The name must match exactly, including case, and the first match wins. A piece without "="
    // is passed over.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return pair.substr(eq + 1);
  }
  return std::nullopt;
}

// Why a request may not act: nullopt when it may. It must come from no
// browser, or from a page of the dashboard itself (a browser names the site
// of the page that sent it in Sec-Fetch-Site and Origin); and carry the token,
// or the cookie that a login with the token set.
std::optional<std::string> refusal(const metrics::Request& req, const Token& token, bool cookieAllowed) {
  // Comes first because the checks below look at one value per header; with two, the one checked
  // might not be the one that counts elsewhere.
  if (req.HeaderCount("Origin") > 1 || req.HeaderCount("Sec-Fetch-Site") > 1 || req.HeaderCount("Host") > 1 ||
      req.HeaderCount("Authorization") > 1 || req.HeaderCount("Cookie") > 1) {
    return "a header given twice";
  }
  // Clients other than browsers usually leave the header out, and that passes. "none" is what a
  // browser sends when the user opens the address directly. The value is cut to 40 characters
  // because it ends up in the answer and the log.
  if (auto site = req.Header("Sec-Fetch-Site"); site && *site != "same-origin" && *site != "none") {
    return "sent from another site (Sec-Fetch-Site: " + std::string(site->substr(0, 40)) + ")";
  }
  if (auto origin = req.Header("Origin")) {
    const auto host = req.Header("Host");
    // Host carries no scheme, so both are tried. A port is part of both headers, which makes
    // another port on the same host another origin. Without a Host header, or with the Origin
    // "null", the request is refused.
    const bool same =
        host && !host->empty() &&
        (equalNoCase(*origin, "http://" + std::string(*host)) || equalNoCase(*origin, "https://" + std::string(*host)));
    if (!same) return "sent from another origin";
  }
  // Once this header is present it decides alone: a wrong token is refused even if a good cookie
  // came along.
  if (auto auth = req.Header("Authorization")) {
    constexpr std::string_view kBearer = "Bearer ";
    // The scheme name may be in any case ("bearer "), but the token after it is passed on
    // unchanged.
    if (auth->size() < kBearer.size() || !equalNoCase(auth->substr(0, kBearer.size()), kBearer)) {
      return "Authorization is not Bearer";
    }
    if (!token.Matches(auth->substr(kBearer.size()))) return "wrong token";
    return std::nullopt;
  }
  // login passes false here, so that an existing cookie cannot be used to obtain a new one.
  if (cookieAllowed) {
    if (auto cookies = req.Header("Cookie")) {
      if (auto value = cookieValue(*cookies, kSessionCookie)) {
        if (!token.CookieMatches(*value)) return "wrong session cookie";
        return std::nullopt;
      }
    }
  }
  return "no token";
}

// The action a path names under its prefix ("12/retry", "emails/pause"):
// the target and the verb.
std::optional<std::pair<std::string_view, std::string_view>> splitAction(std::string_view rest) {
  // Splits at the last slash, so a target may hold slashes itself: "a/b/pause" gives "a/b" and
  // "pause". An empty target is rejected here; an empty verb is left to the caller's check.
  const auto slash = rest.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::make_pair(rest.substr(0, slash), rest.substr(slash + 1));
}

// A text of outside input, made fit for one log value.
std::string shown(std::string_view v) { return std::string(v.substr(0, 200)); }

// Carries out one action on a task or a queue. Permission is settled before the path is looked at,
// so a refused client gets 403 whatever it asked for. After that, a malformed target gives 400, an
// unknown action 404 and an action that failed 409. The action is logged just before it runs, so
// the entry also appears for one that fails.
metrics::Response act(const TaskAccess& access, const metrics::Request& req, bool onTask) {
  const std::string_view prefix = onTask ? "/api/tasks/" : "/api/queues/";
  // The path must start with the prefix, which the routes for these two cases ensure; substr
  // throws on a shorter path.
  const std::string_view rest = req.path.substr(prefix.size());
  const std::string client(req.client);
  // Without a token nobody can be let in, so every action is refused.
  if (!access.token) {
    log::Warn("Dashboard action refused", {{"reason", "read-only"}, {"path", shown(req.path)}, {"client", client}});
    return failure(403, "the dashboard is read-only: actions need dashboard_token_file in the service's configuration");
  }
  if (auto why = refusal(req, *access.token, true)) {
    log::Warn("Dashboard action refused", {{"reason", *why}, {"path", shown(req.path)}, {"client", client}});
    return failure(403, "refused: " + *why);
  }
  const auto parts = splitAction(rest);
  if (!parts) return failure(404, "no such action");
  const auto [target, verb] = *parts;
  if (onTask) {
    const auto id = ParseTaskId(target);
    if (!id) return failure(400, "a task id is a whole number from 1 to 999999999999999999");
    // The code below relies on this check: whatever is neither "retry" nor "cancel" is run as
    // "run-now". A new verb has to be added in both places.
    if (verb != "retry" && verb != "cancel" && verb != "run-now") {
      return failure(404, "no such action on a task (retry, cancel, run-now)");
    }
    log::Info("Dashboard action", {{"action", verb}, {"taskId", *id}, {"client", client}});
    if (verb == "retry") {
      auto r = admin::Retry(*access.pool, access.scope, *id);
      if (!r) return failure(409, r.error().What());
      const std::string_view how = r->how == admin::Retried::How::kEnqueued         ? "enqueued"
                                   : r->how == admin::Retried::How::kRetriedAlready ? "retried already"
                                                                                    : "key held";
      // The answer names both ids: the task that was asked for and the one that the retry reports.
      return jsonAnswer(
          200, jsonObject({{"action", "retry"}, {"how", how}}, {{"task_id", *id}, {"new_task_id", r->task_id}}));
    }
    auto st = verb == "cancel" ? admin::Cancel(*access.pool, access.scope, *id)
                               : admin::RunNow(*access.pool, access.scope, *id);
    if (!st) return failure(409, st.error().What());
    return jsonAnswer(200, jsonObject({{"action", verb}}, {{"task_id", *id}}));
  }
  // Borrows the query decoder for a path segment by making it the value of "q". The query rules
  // therefore apply: "+" becomes a space, and a "+" or "&" that belongs to the name must arrive
  // escaped.
  auto queue = QueryValue("q=" + std::string(target), "q");
  if (!queue) return failure(400, "the queue name has a broken %-escape");
  // Checked after decoding, so that the name tested is the very one that is logged and acted on.
  if (auto st = config::CheckQueueName(*queue); !st) return failure(400, st.error().What());
  if (verb != "pause" && verb != "resume") return failure(404, "no such action on a queue (pause, resume)");
  log::Info("Dashboard action", {{"action", verb}, {"queue", *queue}, {"client", client}});
  // As with tasks, the verb is known to be one of the two here. The flag in the result says
  // whether the call changed anything, so pausing a paused queue can succeed with "no".
  auto r = verb == "pause" ? admin::Pause(*access.pool, access.scope, *queue)
                           : admin::Resume(*access.pool, access.scope, *queue);
  if (!r) return failure(409, r.error().What());
  return jsonAnswer(200, jsonObject({{"action", verb}, {"queue", *queue}, {"changed", *r ? "yes" : "no"}}));
}

// Trades the token, sent as a Bearer header, for the session cookie, so that the pages need not
// keep the token. The request body is not used.
metrics::Response login(const TaskAccess& access, const metrics::Request& req) {
  const std::string client(req.client);
  if (!access.token) return failure(403, "the dashboard is read-only: there is nothing to sign in to");
  // Only the token itself opens a session.
  if (auto why = refusal(req, *access.token, false)) {
    log::Warn("Dashboard sign-in refused", {{"reason", *why}, {"client", client}});
    return failure(403, "refused: " + *why);
  }
  log::Info("Dashboard sign-in", {{"client", client}});
  auto res = jsonAnswer(200, jsonObject({{"signed_in", "yes"}}));
  // HttpOnly hides the cookie from scripts, and SameSite=Strict stops the browser from sending it
  // with requests that other sites start. With no expiry given, it lasts for the browser session.
  res.headers.emplace_back(
      "Set-Cookie", std::string(kSessionCookie) + "=" + access.token->Cookie() + "; Path=/; HttpOnly; SameSite=Strict");
  return res;
}

// A JSON object with "actions" (whether the dashboard takes them) and
// "signed_in" (whether this request could act) added, for the pages.
std::string withAccess(std::string object, const TaskAccess& access, const metrics::Request& req) {
  // refusal is used here just to ask the question: nothing is logged, and a reason only turns the
  // flag to false.
  const bool signedIn = access.token && !refusal(req, *access.token, true);
  // Drops the closing brace to append two members. The object must end in "}" with nothing after
  // it and have at least one member, or the comma would be misplaced: {"a":1} becomes
  // {"a":1,"actions":true,"signed_in":false}.
  object.pop_back();
  object += std::string(",\"actions\":") + (access.token ? "true" : "false") +
            ",\"signed_in\":" + (signedIn ? "true" : "false") + "}";
  return object;
}

// Checks all parameters before the pool is used. Bad input gives 400, a failed search 503 and a
// page past the end 404.
metrics::Response searchTasks(const TaskAccess& access, const metrics::Request& req) {
  auto text = QueryValue(req.query, "q");
  auto queue = QueryValue(req.query, "queue");
  auto state = QueryValue(req.query, "state");
  auto page = QueryValue(req.query, "page");
  // All four must have decoded before any is dereferenced below; the first failure is the one
  // reported.
  for (const auto* v : {&text, &queue, &state, &page}) {
    if (!*v) return failure(400, v->error().What());
  }
  admin::TaskSearch search;
  search.text = std::move(*text);
  if (search.text.size() > 1024) return failure(400, "the search text is longer than a key may be (1024 bytes)");
  // An empty parameter counts as not given, so the filter stays unset.
  if (!queue->empty()) {
    if (auto st = config::CheckQueueName(*queue); !st) return failure(400, st.error().What());
    search.queue = std::move(*queue);
  }
  if (!state->empty()) {
    auto list = admin::ParseTaskList(*state);
    if (!list) return failure(400, "state must be waiting, scheduled, running, completed or failed");
    search.list = *list;
  }
  if (!page->empty()) {
    // At most four digits, so stoi can neither throw nor overflow. Zero passes this test and is
    // caught by the range check.
    if (page->size() > 4 || page->find_first_not_of("0123456789") != std::string::npos) {
      return failure(400, "page must be a whole number from 1 to " + std::to_string(admin::kMaxTaskPage));
    }
    search.page = std::stoi(*page);
    if (search.page < 1 || search.page > admin::kMaxTaskPage) {
      return failure(400, "page must be a whole number from 1 to " + std::to_string(admin::kMaxTaskPage));
    }
  }
  // A state alone is not enough to search by; it only narrows a text or a queue.
  if (search.text.empty() && !search.queue) return failure(400, "give a task id, a key, or a queue");
  auto found = admin::SearchTasks(*access.pool, access.scope, search);
  if (!found) return failure(503, "cannot search: " + found.error().What());
  // An empty first page is a normal answer: nothing matched. An empty later page means the number
  // is too high.
  if (found->tasks.empty() && search.page > 1) return failure(404, "no such page: the tasks end before it");
  return jsonAnswer(200, withAccess(admin::FormatTaskListJson(*found, search.page), access, req));
}

// The result has two layers: the outer one fails when the read itself failed (503), the inner one
// is empty when there is no such task (404).
metrics::Response readTask(const TaskAccess& access, const metrics::Request& req) {
  const auto id = ParseTaskId(req.path.substr(std::string_view("/api/tasks/").size()));
  if (!id) return failure(400, "a task id is a whole number from 1 to 999999999999999999");
  auto t = admin::ReadTask(*access.pool, access.scope, *id);
  if (!t) return failure(503, "cannot read the task: " + t.error().What());
  if (!*t) return failure(404, "no task " + std::to_string(*id) + " waits, runs, completed or failed");
  return jsonAnswer(200, withAccess(admin::FormatTaskJson(**t), access, req));
}

}  // namespace

// Lists the routes in two groups: pages and status come first and need no pool, and the rest is
// added only when there is one. The handlers keep what they use, since they run after this
// function has returned.
std::vector<metrics::Route> Routes(std::shared_ptr<Cache> cache, TaskAccess access) {
  std::vector<metrics::Route> routes;
  for (const char* path : {"/", "/dashboard.js", "/dashboard.css", "/tasks.js"}) {
    const auto asset = FindAsset(path);
    // A file that was not embedded simply gets no route.
    if (!asset) continue;
    // The asset is copied into the handler because the local one ends with this pass of the loop.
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
  // Runs on a handler thread, unlike the pages, which only copy memory.
  routes.push_back({"/api/status",
                    [cache = std::move(cache)](const metrics::Request& req) {
                      metrics::Response res;
                      // Set before the first return, so that the error answers have the headers
                      // too. Those are plain text here, not JSON as in the task API.
                      addHeaders(res);
                      // Without a "queue" parameter this is an empty string, which goes into the
                      // options as the filter.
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
  // Without a pool there are no task pages, no search, no actions and no login.
  if (!access.pool) return routes;

  // The page of a search (/tasks) and of one task (/tasks/ID): one page,
  // whose script reads the path.
  if (const auto page = FindAsset("/tasks")) {
    auto serve = [a = *page](const metrics::Request& req) {
      metrics::Response res;
      // The test for "/tasks" must come first: that path is shorter than "/tasks/", and substr
      // would throw. Only the form of the id is checked, so a task that does not exist still gets
      // the page.
      if (req.path != "/tasks" && !ParseTaskId(req.path.substr(std::string_view("/tasks/").size()))) {
        res.status = 400;
        res.body = "a task id is a whole number from 1 to 999999999999999999\n";
      } else {
        res.contentType = std::string(a.contentType);
        res.body = std::string(a.body);
      }
      addHeaders(res);
      return res;
    };
    routes.push_back({"/tasks", serve, metrics::Runs::kInLoop});
    routes.push_back({"/tasks/", serve, metrics::Runs::kInLoop, true});
  }
  // One read-only copy shared by all handlers below. access has been moved from after this line
  // and must not be used again.
  auto shared = std::make_shared<const TaskAccess>(std::move(access));
  routes.push_back({"/api/tasks", [shared](const metrics::Request& req) { return searchTasks(*shared, req); },
                    metrics::Runs::kOnHandlerThread});
  routes.push_back({"/api/tasks/", [shared](const metrics::Request& req) { return readTask(*shared, req); },
                    metrics::Runs::kOnHandlerThread, true});
  // The same path as the reading route above; the last flag tells the two apart. The true passed
  // to act selects tasks, and the queue route passes false.
  routes.push_back({"/api/tasks/", [shared](const metrics::Request& req) { return act(*shared, req, true); },
                    metrics::Runs::kOnHandlerThread, true, true});
  routes.push_back({"/api/queues/", [shared](const metrics::Request& req) { return act(*shared, req, false); },
                    metrics::Runs::kOnHandlerThread, true, true});
  routes.push_back({"/api/login", [shared](const metrics::Request& req) { return login(*shared, req); },
                    metrics::Runs::kOnHandlerThread, false, true});
  return routes;
}

}  // namespace drovane::dashboard
