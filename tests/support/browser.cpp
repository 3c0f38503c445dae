/*
 * Runs a headless Chromium as a child process and talks to it in NUL-terminated JSON messages over
 * two pipes. The constructor starts the process, Open makes and attaches to a tab on first use,
 * and Eval and WaitFor then run script in that tab. All of them go through call, which sends one
 * command and blocks until its answer comes, so one command is under way at a time. Failures are
 * left in error_ and shown by an empty or false result.
 */
#include "support/browser.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace drovane::test {
namespace {

// Limits the wait for one answer. WaitFor looks at its own deadline only between answers, so it
// can return later than its timeout by about this much.
constexpr auto kAnswerTimeout = std::chrono::seconds(30);

// Returns a JSON string literal with its quotes. Control characters are escaped, so a NUL in the
// text cannot end a message early.
std::string quote(const std::string& s) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace

Browser::Browser(const std::filesystem::path& dir, const std::vector<std::string>& extra) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<std::string> args = {"chromium",
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-extensions",
                                   "--hide-scrollbars",
                                   "--window-size=1280,1000",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + (dir / "chromium-profile").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("about:blank");
  // The pointers lead into the strings of args, so args must not change from here on. execvp needs
  // the null pointer at the end.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string home = dir.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The protocol's pipes are descriptors 3 (commands) and 4 (answers).
    ::dup2(in[0], 3);
    ::dup2(out[1], 4);
    // Keeps the browser's own output out of the test's.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::setenv("HOME", home.c_str(), 1);
    ::execvp("chromium", argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toBrowser_ = in[1];
  fromBrowser_ = out[0];
  if (pid_ < 0) error_ = "fork failed";
}

Browser::~Browser() {
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  // After a failed pipe or fork pid_ is -1, and kill with -1 would signal every process this one
  // may signal. The waitpid reaps the child, so no zombie stays behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// The params go into the message as they are, so they must already be valid JSON. Commands to the
// browser itself, such as those that create the tab, pass false for inPage.
std::optional<std::string> Browser::call(const std::string& method, const std::string& params, bool inPage) {
  const int id = nextId_++;
  std::string msg = "{\"id\":" + std::to_string(id) + ",\"method\":" + quote(method) + ",\"params\":" + params;
  if (inPage && !session_.empty()) msg += ",\"sessionId\":" + quote(session_);
  msg += "}";
  msg.push_back('\0');
  // A write to a pipe may take only part of the message.
  for (std::size_t sent = 0; sent < msg.size();) {
    const ssize_t n = ::write(toBrowser_, msg.data() + sent, msg.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "the browser does not read its commands";
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + kAnswerTimeout;
  // The comma ends the number: without it, the search for id 1 would also accept the answer to id
  // 12.
  const std::string want = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    // Every whole message so far; events are dropped.
    for (auto end = buffer_.find('\0'); end != std::string::npos; end = buffer_.find('\0')) {
      std::string one = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (one.starts_with(want)) return one;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "no answer to " + method;
      return std::nullopt;
    }
    pollfd p{fromBrowser_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline check above ends the
    // loop.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    const ssize_t n = ::read(fromBrowser_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = "the browser has gone";
      return std::nullopt;
    }
    // A read may end in the middle of a message. The rest stays in buffer_, even for the next
    // call, which also drops late answers to earlier ids.
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

bool Browser::Open(const std::string& url) {
  if (session_.empty()) {
    auto created = call("Target.createTarget", "{\"url\":\"about:blank\"}", false);
    if (!created) return false;
    rapidjson::Document d;
    d.Parse(created->c_str());
    if (d.HasParseError() || !d.HasMember("result")) {
      error_ = *created;
      return false;
    }
    const std::string target = d["result"]["targetId"].GetString();
    // With flatten, commands for the tab travel on the same pipe and are told apart by their
    // sessionId.
    auto attached = call("Target.attachToTarget", "{\"targetId\":" + quote(target) + ",\"flatten\":true}", false);
    if (!attached) return false;
    rapidjson::Document a;
    a.Parse(attached->c_str());
    if (a.HasParseError() || !a.HasMember("result")) {
      error_ = *attached;
      return false;
    }
    session_ = a["result"]["sessionId"].GetString();
  }
  // The page that was there is marked, so that its being loaded is not
  // taken for the new one's.
  (void)Eval("window.drovaneLeft = true");
  if (!call("Page.navigate", "{\"url\":" + quote(url) + "}")) return false;
  // The answer to Page.navigate does not mean that the page has loaded. A new document has a new
  // window without the mark, so the old page cannot satisfy this.
  return WaitFor("!window.drovaneLeft && document.readyState === 'complete' && location.href !== 'about:blank'");
}

std::optional<std::string> Browser::Eval(const std::string& expression) {
  // For 1+1 the script yields the string 2, and for a string its text in quotes. The inner
  // parentheses admit an expression only, not statements. An undefined value has no JSON text, so
  // Eval returns nullopt for it.
  const std::string js = "(async () => JSON.stringify(await (async () => (" + expression + "))()))()";
  auto answer =
      call("Runtime.evaluate", "{\"expression\":" + quote(js) + ",\"returnByValue\":true,\"awaitPromise\":true}");
  if (!answer) return std::nullopt;
  rapidjson::Document d;
  d.Parse(answer->c_str());
  // The order matters: each member is known to exist before the next test looks inside it.
  if (d.HasParseError() || !d.HasMember("result") || d["result"].HasMember("exceptionDetails") ||
      !d["result"].HasMember("result") || !d["result"]["result"].HasMember("value") ||
      !d["result"]["result"]["value"].IsString()) {
    error_ = *answer;
    return std::nullopt;
  }
  return std::string(d["result"]["result"]["value"].GetString());
}

bool Browser::WaitFor(const std::string& expression, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The double negation makes any truthy value the text true. A failed Eval is simply tried
    // again until the deadline.
    auto v = Eval("!!(" + expression + ")");
    if (v && *v == "true") return true;
    // Checked after the evaluation, so the expression is tried at least once even with a zero
    // timeout.
    if (std::chrono::steady_clock::now() >= deadline) {
      // If the last Eval failed, its own error is kept.
      if (v) error_ = "still not true: " + expression;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace drovane::test
