#include "core/log.hpp"

#include <unistd.h>
#include <utf8proc.h>

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace drovane::log {
namespace {

enum class Format { Startup, Service, Json };

// The one piece of process-wide state: the default logger's output.
struct Logger {
  std::mutex mu;
  Format format = Format::Startup;
  int threshold = kInfo;
  std::map<std::uint64_t, std::function<void(const Record&)>> observers;
  std::uint64_t next_observer = 1;
};

Logger& Default() {
  static Logger logger;
  return logger;
}

void WriteAll(int fd, const std::string& line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool SafeAscii(unsigned char b) {
  // Printable ASCII other than blank, '=' and '"'; the backslash and DEL are safe.
  if (b == '\\' || b == 0x7f) return true;
  if (b < 0x20 || b == ' ' || b == '=' || b == '"') return false;
  return true;
}

bool IsPrintRune(utf8proc_int32_t r) {
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Decodes one rune at s; returns its length, or -1 for an invalid sequence.
int DecodeRune(std::string_view s, std::size_t i, utf8proc_int32_t* r) {
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), r);
  return n < 0 ? -1 : static_cast<int>(n);
}

void AppendHex(std::string& out, unsigned value, int digits) {
  static const char* hex = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

}  // namespace

Attr Bytes(std::string_view key, std::string_view bytes) {
  Attr a(key, bytes);
  a.value.kind = Value::Kind::Bytes;
  return a;
}

std::string LevelName(int level) {
  auto name = [](const char* base, int diff) {
    std::string s = base;
    if (diff != 0) s += (diff > 0 ? "+" : "") + std::to_string(diff);
    return s;
  };
  if (level < kInfo) return name("DEBUG", level - kDebug);
  if (level < kWarn) return name("INFO", level - kInfo);
  if (level < kError) return name("WARN", level - kWarn);
  return name("ERROR", level - kError);
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!SafeAscii(b)) return true;
      ++i;
      continue;
    }
    utf8proc_int32_t r;
    int n = DecodeRune(s, i, &r);
    if (n < 0 || r == 0xFFFD || !IsPrintRune(r)) return true;
    i += static_cast<std::size_t>(n);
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
    utf8proc_int32_t r;
    int n = DecodeRune(s, i, &r);
    if (n < 0) {
      out += "\\x";
      AppendHex(out, b, 2);
      ++i;
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, static_cast<unsigned>(r), 4);
    } else {
      out += "\\U";
      AppendHex(out, static_cast<unsigned>(r), 8);
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
  return out;
}

std::string FormatValue(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Text:
      return NeedsQuoting(v.text) ? Quote(v.text) : v.text;
    case Value::Kind::Bytes:
      return Quote(v.text);
    case Value::Kind::Int:
      return std::to_string(v.i);
    case Value::Kind::Uint:
      return std::to_string(v.u);
    case Value::Kind::Bool:
      return v.b ? "true" : "false";
  }
  return {};
}

namespace {
std::tm LocalTime(std::chrono::system_clock::time_point t, long* nanos) {
  auto since = t.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  *nanos = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

void AppendAttrs(std::string& out, const std::vector<Attr>& attrs) {
  for (const auto& a : attrs) {
    out += ' ';
    out += a.key;
    out += '=';
    out += FormatValue(a.value);
  }
}
}  // namespace

std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t) {
  long nanos = 0;
  std::tm tm = LocalTime(t, &nanos);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03ld", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, nanos / 1000000);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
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
  out += r.message;
  AppendAttrs(out, r.attrs);
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string FormatServiceLine(const Record& r) {
  std::string out = "time=" + FormatRfc3339Millis(r.time);
  out += " level=";
  out += LevelName(r.level);
  out += " msg=";
  out += NeedsQuoting(r.message) ? Quote(r.message) : r.message;
  AppendAttrs(out, r.attrs);
  out += '\n';
  return out;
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
    utf8proc_int32_t r;
    int n = DecodeRune(s, i, &r);
    if (n < 0) {
      out += "\xef\xbf\xbd";  // U+FFFD
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid in JSON, but line breaks to some readers.
      out += "\\u";
      AppendHex(out, static_cast<unsigned>(r), 4);
    } else {
      out.append(s.substr(i, static_cast<std::size_t>(n)));
    }
    i += static_cast<std::size_t>(n);
  }
  out += '"';
  return out;
}

std::string FormatJsonLine(const Record& r) {
  std::string out = "{\"time\":\"" + FormatRfc3339Millis(r.time) + "\",\"level\":\"" + LevelName(r.level) +
                    "\",\"msg\":" + JsonString(r.message);
  for (const auto& a : r.attrs) {
    out += ',';
    out += JsonString(a.key);
    out += ':';
    switch (a.value.kind) {
      case Value::Kind::Text:
      case Value::Kind::Bytes: out += JsonString(a.value.text); break;
      case Value::Kind::Int: out += std::to_string(a.value.i); break;
      case Value::Kind::Uint: out += std::to_string(a.value.u); break;
      case Value::Kind::Bool: out += a.value.b ? "true" : "false"; break;
    }
  }
  out += "}\n";
  return out;
}

void Log(int level, std::string_view msg, std::initializer_list<Attr> attrs) {
  Logger& lg = Default();
  Record rec;
  {
    std::lock_guard lock(lg.mu);
    if (level < lg.threshold && lg.observers.empty()) return;
  }
  rec.time = std::chrono::system_clock::now();
  rec.level = level;
  rec.message = std::string(msg);
  rec.attrs.assign(attrs.begin(), attrs.end());
  std::lock_guard lock(lg.mu);
  for (auto& [id, fn] : lg.observers) fn(rec);
  if (level < lg.threshold) return;
  if (lg.format == Format::Service) {
    WriteAll(STDOUT_FILENO, FormatServiceLine(rec));
  } else if (lg.format == Format::Json) {
    WriteAll(STDOUT_FILENO, FormatJsonLine(rec));
  } else {
    WriteAll(STDERR_FILENO, FormatStartupLine(rec));
  }
}

void UseServiceLog(int threshold, ServiceFormat format) {
  Logger& lg = Default();
  std::lock_guard lock(lg.mu);
  lg.format = format == ServiceFormat::Json ? Format::Json : Format::Service;
  lg.threshold = threshold;
}

void UseStartupLog() {
  Logger& lg = Default();
  std::lock_guard lock(lg.mu);
  lg.format = Format::Startup;
  lg.threshold = kInfo;
}

bool Enabled(int level) {
  Logger& lg = Default();
  std::lock_guard lock(lg.mu);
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
  std::lock_guard lock(lg.mu);
  lg.observers.erase(id_);
}

}  // namespace drovane::log
