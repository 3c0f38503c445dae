/*
 * Turns a message with attributes into one line of text or JSON and writes it to a standard stream
 * without letting a slow reader hold up the program for long. Log builds a Record, hands it to the
 * observers, formats it for the current mode and passes the line to one of two sinks. The
 * formatters are pure functions of the record and the local time zone. Mode, threshold, observers
 * and sinks sit in one Logger behind one mutex, and each sink keeps its own count of lost lines to
 * report once writing works again.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

#include "core/utf8.hpp"

namespace drovane::log {
namespace {

enum class Format { kStartup, kService, kJson };

// The one piece of process-wide state: the default logger's output.
struct Logger {
  // Guards all the fields below and is held while observers run and while a line is written. It is
  // not recursive, so an observer must not log or create or destroy an Observer.
  std::mutex mu;
  Format format = Format::kStartup;
  int threshold = kInfo;
  Sink out{STDOUT_FILENO};
  Sink err{STDERR_FILENO};
  // Ordered by id, so observers run in the order they were registered.
  std::map<std::uint64_t, std::function<void(const Record&)>> observers;
  std::uint64_t next_observer = 1;
};

Logger& Default() {
  static Logger logger;
  return logger;
}

bool SafeAscii(unsigned char b) {
  // Printable ASCII other than blank, '=' and '"'; the backslash and DEL are safe.
  if (b == '\\' || b == 0x7f) return true;
  if (b < 0x20 || b == ' ' || b == '=' || b == '"') return false;
  return true;
}

// Writes exactly the given number of digits, highest first, with leading zeros. For 0x0a and 2
// digits the shifts are 4 and 0, which gives "0a".
void AppendHex(std::string& out, unsigned value, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

}  // namespace

Attr Bytes(std::string_view key, std::string_view bytes) {
  Attr a(key, bytes);
  // The constructor stored a text; the changed kind makes FormatValue quote it even when nothing
  // in it calls for quotes.
  a.value.kind = Value::Kind::kBytes;
  return a;
}

// Names a level by the nearest named one at or below it plus the distance: 2 is "INFO+2", 5 is
// "WARN+1". Below DEBUG the distance is negative and to_string supplies the minus sign, so -6 is
// "DEBUG-2".
std::string LevelName(int level) {
  auto name = [](const char* base, int diff) {
    std::string s = base;
    if (diff > 0) s += '+';
    if (diff != 0) s += std::to_string(diff);
    return s;
  };
  if (level < kInfo) return name("DEBUG", level - kDebug);
  if (level < kWarn) return name("INFO", level - kInfo);
  if (level < kError) return name("WARN", level - kWarn);
  return name("ERROR", level - kError);
}

bool NeedsQuoting(std::string_view s) {
  // Quoted, an empty value shows as a pair of quotes instead of nothing after the '='.
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!SafeAscii(b)) return true;
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeFirst(s.substr(i));
    // U+FFFD is quoted even when it is validly encoded, as it usually stands for text damaged
    // earlier.
    if (!d.valid || d.rune == 0xFFFD || !utf8::IsGraphic(d.rune)) return true;
    i += d.size;
  }
  return false;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Control characters without a short escape, and DEL: 0x1b becomes \x1b.
          if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            AppendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // An invalid byte is written as \xNN on its own; the bytes after it are
    // looked at afresh.
    utf8::Decoded d = utf8::DecodeFirst(s.substr(i));
    if (!d.valid) {
      out += "\\x";
      AppendHex(out, b, 2);
      ++i;
      continue;
    }
    // Graphic characters are copied as they are. Others are escaped by code point, with four
    // digits where they suffice and eight above: a non-graphic U+E0001 becomes \U000e0001.
    if (utf8::IsGraphic(d.rune)) {
      out.append(s.substr(i, d.size));
    } else if (d.rune < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<unsigned>(d.rune), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<unsigned>(d.rune), 8);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string FormatValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::kText:
      return NeedsQuoting(v.text) ? Quote(v.text) : v.text;
    case Value::Kind::kBytes:
      return Quote(v.text);
    case Value::Kind::kInt:
      return std::to_string(v.i);
    case Value::Kind::kUint:
      return std::to_string(v.u);
    case Value::Kind::kBool:
      return v.b ? "true" : "false";
  }
  // Reached only by a kind outside the enumeration, since each enumerator returns above.
  return {};
}

namespace {
std::tm LocalTime(std::chrono::system_clock::time_point t, long* nanos) {
  auto since = t.time_since_epoch();
  // Rounds down, not towards zero, so that the remainder is never negative: half a second before
  // the epoch gives -1 s and 500,000,000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  *nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

// The record that reports lines a stalled reader made us drop.
Record DroppedRecord(std::uint64_t count) {
  Record r;
  // The time of the report, not of the first loss.
  r.time = std::chrono::system_clock::now();
  r.level = kWarn;
  r.message = "Log records dropped";
  r.attrs.emplace_back("count", count);
  return r;
}

// The attributes in call order, each as <separator><key><assign><value>: the
// one walk of both line formats.
template <class KeyFn, class ValueFn>
void AppendAttrs(std::string& out, const std::vector<Attr>& attrs, char separator, char assign, KeyFn key,
                 ValueFn value) {
  for (const auto& a : attrs) {
    out += separator;
    out += key(a.key);
    out += assign;
    out += value(a.value);
  }
}

// key=value, as the start-up and service logs write them.
void AppendTextAttrs(std::string& out, const std::vector<Attr>& attrs) {
  AppendAttrs(out, attrs, ' ', '=', [](const std::string& k) -> const std::string& { return k; }, FormatValue);
}
}  // namespace

std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t) {
  long nanos = 0;
  std::tm tm = LocalTime(t, &nanos);
  char buf[96];
  // The division cuts and does not round, so 999,999,999 ns prints as .999 and never spills into a
  // fourth digit.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos / 1000000);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before the division so that hours and minutes both come out positive:
    // -12600 s gives '-', 12600 / 3600 = 3 and 9000 / 60... = 30, written -03:30.
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

std::string FormatStartupLine(const Record& r) {
  long nanos = 0;
  std::tm tm = LocalTime(r.time, &nanos);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  out += LevelName(r.level);
  out += ' ';
  // The message goes out unquoted here, unlike in the service line.
  out += r.message;
  AppendTextAttrs(out, r.attrs);
  // A message that brings its own newline and has no attributes does not get a second one.
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string FormatServiceLine(const Record& r) {
  std::string out = "time=" + FormatRfc3339Millis(r.time);
  out += " level=";
  out += LevelName(r.level);
  out += " msg=";
  out += NeedsQuoting(r.message) ? Quote(r.message) : r.message;
  AppendTextAttrs(out, r.attrs);
  out += '\n';
  return out;
}


// The descriptor is borrowed and never closed here; only own_ belongs to the sink. What kind of
// file it is gets settled at the first Write.
Sink::Sink(int fd, std::chrono::milliseconds patience) : fd_(fd), patience_(patience) {}

Sink::~Sink() = default;

std::uint64_t Sink::Dropped() const { return dropped_; }

// Chooses how to write without blocking, once per file behind fd_ (tests and
// callers may point the descriptor elsewhere between records).
void Sink::prepare() {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    kind_ = Kind::kBlocking;
    return;
  }
  // Device and inode identify the file, so a descriptor pointed elsewhere is classified anew and
  // the old pipe description closed.
  if (kind_ != Kind::kUnknown && st.st_dev == dev_ && st.st_ino == ino_) return;
  own_.reset();
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  if (S_ISSOCK(st.st_mode)) {
    kind_ = Kind::kSocket;
  } else if (S_ISFIFO(st.st_mode)) {
    // A description of our own on the same pipe, so that the non-blocking
    // flag does not leak to whoever else shares the standard stream.
    own_.reset(::open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    // If the pipe cannot be opened again, for instance without /proc, writes go to fd_ itself and
    // may block.
    kind_ = own_.Valid() ? Kind::kPipe : Kind::kBlocking;
  } else {
    // Terminals and files do not stall for good.
    kind_ = Kind::kBlocking;
  }
}

// One attempt to write; -1 with errno set on failure.
ssize_t Sink::writeSome(const char* p, std::size_t n) {
  switch (kind_) {
    case Kind::kSocket: {
      // MSG_DONTWAIT applies to this call alone, so the flags of a shared socket stay as they are.
      // MSG_NOSIGNAL turns a vanished reader into EPIPE instead of a SIGPIPE that would end the
      // process.
      ssize_t w = ::send(fd_, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0 && errno == ENOTSOCK) {
        kind_ = Kind::kBlocking;
        return ::write(fd_, p, n);
      }
      return w;
    }
    case Kind::kPipe:
      return ::write(own_.get(), p, n);
    default:
      return ::write(fd_, p, n);
  }
}

bool Sink::Write(std::string_view line, const std::function<std::string(std::uint64_t)>& dropNotice) {
  prepare();
  std::string buf;
  if (torn_) buf += '\n';  // ends a line cut short earlier
  if (dropped_ > 0 && dropNotice) buf += dropNotice(dropped_);
  // Length of what precedes the line itself; after a partial write it tells whether the notice got
  // out whole.
  const std::size_t head = buf.size();
  buf.append(line);

  // While the reader is known to be stalled, nothing waits: records are
  // dropped at once until a write gets through again.
  const auto deadline = std::chrono::steady_clock::now() + (stalled_ ? std::chrono::milliseconds(0) : patience_);
  // Polls the descriptor that writeSome uses for this kind.
  const int pollFd = kind_ == Kind::kPipe ? own_.get() : fd_;
  std::size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = writeSome(buf.data() + done, buf.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Rounded up, so that 0.3 ms left still waits 1 ms; cut to 0 it would give up before the
      // deadline. The result of poll does not matter, as the next write attempt decides.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left > 0) {
        pollfd p{pollFd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
        continue;
      }
      // Only running out of time marks the reader as stalled. Other errors leave the flag alone,
      // so the next record gets its full patience again.
      stalled_ = true;
    }
    // Given up (stalled) or failed (reader gone, disk full): the record is lost.
    break;
  }
  if (done == buf.size()) {
    torn_ = false;
    stalled_ = false;
    dropped_ = 0;
    return true;
  }
  // A line begun but not finished gets its end at the next write. Notice and
  // torn ending count as written once they are out.
  if (done > 0) {
    torn_ = true;
    // Say 3 records were lost and the prefix is 60 bytes. If 70 bytes went out, the notice has
    // been read and the count restarts, ending at 1 for this line; if only 40 did, it grows to 4
    // and is reported again.
    if (done >= head) dropped_ = 0;
  }
  ++dropped_;
  return false;
}

std::string JsonString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            AppendHex(out, b, 2);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    // Each invalid byte becomes one U+FFFD.
    utf8::Decoded d = utf8::DecodeFirst(s.substr(i));
    if (!d.valid) {
      utf8::Append(out, 0xFFFD);
      ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid in JSON, but line breaks to some readers.
      out += "\\u";
      AppendHex(out, static_cast<unsigned>(d.rune), 4);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string FormatJsonLine(const Record& r) {
  // Time and level go in without escaping because they consist of digits, letters and plain
  // punctuation.
  std::string out = "{\"time\":\"" + FormatRfc3339Millis(r.time) + "\",\"level\":\"" + LevelName(r.level) +
                    "\",\"msg\":" + JsonString(r.message);
  // Numbers and booleans are written as in the text formats; texts and bytes
  // as JSON strings.
  AppendAttrs(out, r.attrs, ',', ':', JsonString, [](const Value& v) {
    return v.kind == Value::Kind::kText || v.kind == Value::Kind::kBytes ? JsonString(v.text) : FormatValue(v);
  });
  out += "}\n";
  return out;
}

void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger& lg = Default();
  Record rec;
  {
    std::lock_guard lock(lg.mu);
    // An early way out before the message and attributes are copied. The lock is then released, so
    // the copying does not hold up other threads.
    if (level < lg.threshold && lg.observers.empty()) return;
  }
  rec.time = std::chrono::system_clock::now();
  rec.level = level;
  rec.message = std::string(msg);
  rec.attrs.assign(attrs.begin(), attrs.end());
  // Mode, threshold and observers may have changed since the first look, so they are read again
  // here. The time was taken before this lock, so lines of two threads can appear slightly out of
  // time order.
  std::lock_guard lock(lg.mu);
  // Observers come before the threshold check and so also see records that are not written.
  for (auto& [id, fn] : lg.observers) fn(rec);
  if (level < lg.threshold) return;
  if (lg.format == Format::kService) {
    // The notice is formatted like the line it precedes, so the stream stays in one format.
    lg.out.Write(FormatServiceLine(rec), [](std::uint64_t n) { return FormatServiceLine(DroppedRecord(n)); });
  } else if (lg.format == Format::kJson) {
    lg.out.Write(FormatJsonLine(rec), [](std::uint64_t n) { return FormatJsonLine(DroppedRecord(n)); });
  } else {
    lg.err.Write(FormatStartupLine(rec), [](std::uint64_t n) { return FormatStartupLine(DroppedRecord(n)); });
  }
}

void UseServiceLog(int threshold, ServiceFormat format) {
  Logger& lg = Default();
  // Both fields change under one lock, so no record meets the new format with the old threshold.
  std::lock_guard lock(lg.mu);
  lg.format = format == ServiceFormat::kJson ? Format::kJson : Format::kService;
  lg.threshold = threshold;
}

void UseStartupLog() {
  Logger& lg = Default();
  std::lock_guard lock(lg.mu);
  lg.format = Format::kStartup;
  lg.threshold = kInfo;
}

bool Enabled(int level) {
  Logger& lg = Default();
  std::lock_guard lock(lg.mu);
  // An observer makes this true for each level, because Log then has to build the record for it.
  return level >= lg.threshold || !lg.observers.empty();
}

Observer::Observer(std::function<void(const Record&)> fn) {
  Logger& lg = Default();
  std::lock_guard lock(lg.mu);
  id_ = lg.next_observer++;
  lg.observers.emplace(id_, std::move(fn));
}

Observer::~Observer() {
  Logger& lg = Default();
  // Log calls observers under the same lock, so once this returns fn is not running and will not
  // be called again, and what it refers to may be destroyed.
  std::lock_guard lock(lg.mu);
  lg.observers.erase(id_);
}

}  // namespace drovane::log
