// Headless Chromium driven through its DevTools protocol on a pipe: open a
// page, run script in it, wait for what the page shows. For tests that click
// and type as a person would.
//
//   Browser b(dir);
//   ASSERT_TRUE(b.Open("http://127.0.0.1:9187/"));
//   ASSERT_TRUE(b.WaitFor("document.title === 'Drovane'"));
//   auto text = b.Eval("document.body.innerText");
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace drovane::test {

class Browser {
 public:
  // Starts Chromium with a profile under dir; extra: more flags.
  explicit Browser(const std::filesystem::path& dir, const std::vector<std::string>& extra = {});
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Loads the URL in the one tab, and waits until it has loaded.
  bool Open(const std::string& url);
  // The value of the expression (awaited when a promise) as JSON.stringify
  // gives it; nullopt when it throws or the browser does not answer.
  std::optional<std::string> Eval(const std::string& expression);
  // Waits until the expression is true.
  bool WaitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // What went wrong last.
  const std::string& Error() const { return error_; }

 private:
  // Sends a command (params: a JSON object) and returns the whole answer.
  std::optional<std::string> call(const std::string& method, const std::string& params, bool inPage = true);
  pid_t pid_ = -1;
  int toBrowser_ = -1;
  int fromBrowser_ = -1;
  std::string buffer_;
  int nextId_ = 1;
  std::string session_;
  std::string error_;
};

}  // namespace drovane::test
