// The process-wide logger.
//
// Records are a constant message, a level and key-value attributes in call
// order. Until UseServiceLog() is called records go to the start-up log on
// standard error (threshold INFO); afterwards to the service log on standard
// output at the given threshold, as key=value text or as one JSON object per
// line. Each line is formatted whole and written with
// one write under a lock; a failed write is ignored.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"
#include "core/fd.hpp"

namespace drovane::log {

enum Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Value {
  enum class Kind { kText, kInt, kUint, kBool, kBytes };
  Kind kind = Kind::kText;
  std::string text;  // Text and Bytes
  std::int64_t i = 0;
  std::uint64_t u = 0;
  bool b = false;
};

struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value{Value::Kind::kText, std::string(v)} {}
  Attr(std::string_view k, const std::string& v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const char* v) : Attr(k, std::string_view(v)) {}
  Attr(std::string_view k, const Error& e) : Attr(k, std::string_view(e.What())) {}
  Attr(std::string_view k, bool v) : key(k) {
    value.kind = Value::Kind::kBool;
    value.b = v;
  }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>)
  Attr(std::string_view k, I v) : key(k) {
    value.kind = Value::Kind::kInt;
    value.i = v;
  }
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
  Attr(std::string_view k, I v) : key(k) {
    value.kind = Value::Kind::kUint;
    value.u = v;
  }

  std::string key;
  Value value;
};

// The cause of a failure, under the key "error".
inline Attr Err(const Error& e) { return Attr("error", e); }
// A byte-sequence value: always written quoted.
Attr Bytes(std::string_view key, std::string_view bytes);

struct Record {
  std::chrono::system_clock::time_point time;
  int level = kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs = {});
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kDebug, msg, attrs); }
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kInfo, msg, attrs); }
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kWarn, msg, attrs); }
// At level ERROR (named so that it does not hide the type drovane::Error).
inline void Severe(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(kError, msg, attrs); }

// The line format of the service log.
enum class ServiceFormat { kText, kJson };

// Switches the default logger to the service log on standard output.
void UseServiceLog(int threshold, ServiceFormat format = ServiceFormat::kText);
// Back to the start-up log on standard error (tests).
void UseStartupLog();
// Whether a record of this level would be written.
bool Enabled(int level);

// Formatting, exposed for tests.
std::string LevelName(int level);
bool NeedsQuoting(std::string_view s);
std::string Quote(std::string_view s);
std::string FormatValue(const Value& v);
std::string FormatStartupLine(const Record& r);
std::string FormatServiceLine(const Record& r);
// {"time":...,"level":...,"msg":...,<attributes in order>} and a newline.
std::string FormatJsonLine(const Record& r);
// The text as a JSON string literal: control characters, U+2028 and U+2029
// escaped; each byte that is not valid UTF-8 becomes U+FFFD.
std::string JsonString(std::string_view s);
std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t);

// One output stream of the logger (standard output or error). A write waits
// at most `patience` for a reader that does not keep up; then the record is
// dropped and counted, and later records are dropped without waiting until a
// write gets through again. The next line that gets through is preceded by a
// WARN record "Log records dropped" with the attribute "count". On a pipe or
// socket the writes do not block; terminals and files are written plainly.
class Sink {
 public:
  explicit Sink(int fd, std::chrono::milliseconds patience = std::chrono::milliseconds(100));
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Writes one whole line; dropNotice(count) makes the line that reports
  // earlier drops. Returns false when the line was dropped.
  bool Write(std::string_view line, const std::function<std::string(std::uint64_t)>& dropNotice);
  // Records dropped since the last line that got through.
  std::uint64_t Dropped() const;

 private:
  enum class Kind { kUnknown, kBlocking, kPipe, kSocket };
  void prepare();
  ssize_t writeSome(const char* p, std::size_t n);

  int fd_;
  std::chrono::milliseconds patience_;
  Kind kind_ = Kind::kUnknown;
  UniqueFd own_;  // our own non-blocking description of a pipe
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t dropped_ = 0;
  bool stalled_ = false;
  bool torn_ = false;
};

// Test hook: while alive, every record (any level) is also handed to fn.
class Observer {
 public:
  explicit Observer(std::function<void(const Record&)> fn);
  ~Observer();
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

 private:
  std::uint64_t id_;
};

}  // namespace drovane::log
