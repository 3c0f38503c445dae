#include "config/config.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <utf8proc.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <set>

#include "core/log.hpp"

namespace drovane::config {
namespace {

// Closes the descriptor on every way out; a failed close is ignored.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The system's error for an operation on a path: "open config.yaml: no such file or directory".
Error PathError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::string(op) + " " + path + ": " + text);
}

Result<std::string> ReadAll(const File& f, const std::string& path) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
  }
}

std::string Where(const YAML::Node& n) {
  const YAML::Mark m = n.Mark();
  return "line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Scalar: return "a scalar";
    default: return "a null";
  }
}

Error ShapeError(const YAML::Node& n, std::string_view key, std::string_view want) {
  std::string text = Where(n) + ": cannot decode " + KindName(n) + " into " + std::string(want);
  if (!key.empty()) text += " (key \"" + std::string(key) + "\")";
  return Error(std::move(text));
}

// The literal text of a scalar; null gives empty text.
Result<std::string> Text(const YAML::Node& n, std::string_view key) {
  if (n.IsNull()) return std::string();
  if (!n.IsScalar()) return Fail(ShapeError(n, key, "text"));
  return n.Scalar();
}

// Calls field(key, value) for each entry of a mapping, after checking that no
// key is written twice. A null node is an empty mapping.
template <class Fn>
Status ForEachEntry(const YAML::Node& n, std::string_view key, std::string_view want, Fn field) {
  if (n.IsNull()) return {};
  if (!n.IsMap()) return Fail(ShapeError(n, key, want));
  std::set<std::string> seen;
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string& k = it->first.Scalar();
    if (!seen.insert(k).second) {
      return Fail(Where(it->first) + ": mapping key \"" + k + "\" written more than once");
    }
  }
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    if (auto st = field(it->first.Scalar(), it->second); !st) return st;
  }
  return {};
}

// Calls item(node) for each entry of a sequence; a null node is an empty sequence.
template <class Fn>
Status ForEachItem(const YAML::Node& n, std::string_view key, Fn item) {
  if (n.IsNull()) return {};
  if (!n.IsSequence()) return Fail(ShapeError(n, key, "a list"));
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (auto st = item(*it); !st) return st;
  }
  return {};
}

Status SetText(std::string& out, const YAML::Node& n, std::string_view key) {
  auto t = Text(n, key);
  if (!t) return Fail(t.error());
  out = std::move(*t);
  return {};
}

Result<SecretConfig> DecodeSecret(const YAML::Node& n) {
  SecretConfig s;
  auto st = ForEachEntry(n, "secrets", "a secret reference", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "name") return SetText(s.Name, v, k);
    if (k == "env_key") return SetText(s.EnvKey, v, k);
    return {};
  });
  if (!st) return Fail(st.error());
  return s;
}

Result<QueueConfig> DecodeQueue(const YAML::Node& n) {
  QueueConfig q;
  auto st = ForEachEntry(n, "queues", "a queue entry", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "name") return SetText(q.QueueName, v, k);
    if (k == "command") return SetText(q.Command, v, k);
    if (k == "dir") return SetText(q.Dir, v, k);
    if (k == "secrets") {
      q.Secrets.clear();
      return ForEachItem(v, k, [&](const YAML::Node& item) -> Status {
        auto s = DecodeSecret(item);
        if (!s) return Fail(s.error());
        q.Secrets.push_back(std::move(*s));
        return {};
      });
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return q;
}

Result<Config> DecodeConfig(const YAML::Node& root) {
  Config c;
  auto st = ForEachEntry(root, "", "the configuration", [&](const std::string& k, const YAML::Node& v) -> Status {
    if (k == "pg_conn_str") return SetText(c.PGConnStr, v, k);
    if (k == "log_level") return SetText(c.LogLevelString, v, k);
    if (k == "retention") return SetText(c.Retention, v, k);
    if (k == "metrics_listen") return SetText(c.MetricsListen, v, k);
    if (k == "log_format") return SetText(c.LogFormat, v, k);
    if (k == "queues") {
      c.Queues.clear();
      return ForEachItem(v, k, [&](const YAML::Node& item) -> Status {
        auto q = DecodeQueue(item);
        if (!q) return Fail(q.error());
        c.Queues.push_back(std::move(*q));
        return {};
      });
    }
    return {};
  });
  if (!st) return Fail(st.error());
  return c;
}

// Decodes the first document of the text; the library's exceptions end here.
Result<Config> Decode(const std::string& text) {
  try {
    YAML::Node root = YAML::Load(text);
    // Without any document the loader hands back a node that has no position.
    if (root.IsNull() && root.Mark().is_null()) return Fail("EOF");
    return DecodeConfig(root);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

// Upper-cases the text rune by rune; nullopt for invalid UTF-8.
std::optional<std::u32string> Upper(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    utf8proc_int32_t r;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (n < 0) return std::nullopt;
    out += static_cast<char32_t>(utf8proc_toupper(r));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// A sign followed by at least one decimal digit, fitting in 64 bits.
std::optional<std::int64_t> ParseOffset(std::string_view s) {
  if (s.size() < 2) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The keys for operating the service, checked so that a typo is noticed at
// start rather than silently turning a feature off.
Status validateOperationKeys(const Config& c) {
  if (!c.LogFormat.empty() && c.LogFormat != "text" && c.LogFormat != "json") {
    return Fail("log_format must be text or json, not \"" + c.LogFormat + "\"");
  }
  if (!c.Retention.empty()) {
    if (auto d = ParseDuration(c.Retention); !d) return Wrapf("invalid retention", d.error());
  }
  if (!c.MetricsListen.empty()) {
    if (auto a = ParseListenAddress(c.MetricsListen); !a) return Wrapf("invalid metrics_listen", a.error());
  }
  return {};
}

}  // namespace

Result<std::chrono::seconds> ParseDuration(std::string_view text) {
  auto bad = [&] {
    return Fail("\"" + std::string(text) + "\" is not a duration such as 90s, 15m, 12h or 7d");
  };
  if (text.empty()) return bad();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    if (j == i || j == text.size()) return bad();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, n);
    if (ec != std::errc() || end != text.data() + j) return bad();
    std::int64_t unit = 0;
    switch (text[j]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return bad();
    }
    std::int64_t part = 0;
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total)) return bad();
    i = j + 1;
  }
  // Beyond a century nothing would ever be pruned; such a value is a mistake.
  if (total <= 0 || total > std::int64_t{100} * 366 * 86400) return bad();
  return std::chrono::seconds(total);
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return Fail("\"" + std::string(text) + "\" is not host:port (" + std::string(why) + ")");
  };
  ListenAddress a;
  std::string_view port;
  if (text.starts_with('[')) {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad("an IPv6 address is written [address]:port");
    }
    a.Host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    a.Host = std::string(text.substr(0, colon));
    if (a.Host.find(':') != std::string::npos) return bad("an IPv6 address is written [address]:port");
    port = text.substr(colon + 1);
  }
  if (a.Host.empty()) return bad("no host");
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
    return bad("the port must be a number from 1 to 65535");
  }
  a.Port = p;
  return a;
}

std::optional<std::chrono::seconds> Config::RetentionAge() const {
  if (Retention.empty()) return std::nullopt;
  auto d = ParseDuration(Retention);
  if (!d) return std::nullopt;
  return *d;
}

std::optional<ListenAddress> Config::MetricsAddress() const {
  if (MetricsListen.empty()) return std::nullopt;
  auto a = ParseListenAddress(MetricsListen);
  if (!a) return std::nullopt;
  return *a;
}

std::vector<std::string> SecretConfigList::GenerateEnvSlice(const std::map<std::string, std::string>& secrets) const {
  std::vector<std::string> env;
  env.reserve(size());
  for (const auto& s : *this) {
    auto it = secrets.find(s.Name);
    env.push_back(s.EnvKey + "=" + (it == secrets.end() ? std::string() : it->second));
  }
  return env;
}

int Config::LogLevel() const {
  std::string_view text = LogLevelString;
  std::string_view name = text;
  std::int64_t offset = 0;
  if (auto pos = text.find_first_of("+-"); pos != std::string_view::npos) {
    name = text.substr(0, pos);
    auto off = ParseOffset(text.substr(pos));
    if (!off) return log::kWarn;
    offset = *off;
  }
  auto upper = Upper(name);
  if (!upper) return log::kWarn;
  std::int64_t base;
  if (*upper == U"DEBUG") {
    base = log::kDebug;
  } else if (*upper == U"INFO") {
    base = log::kInfo;
  } else if (*upper == U"WARN") {
    base = log::kWarn;
  } else if (*upper == U"ERROR") {
    base = log::kError;
  } else {
    return log::kWarn;
  }
  // Offsets beyond the range of a level saturate at its ends.
  std::int64_t level;
  if (__builtin_add_overflow(base, offset, &level)) level = offset > 0 ? INT_MAX : INT_MIN;
  if (level > INT_MAX) return INT_MAX;
  if (level < INT_MIN) return INT_MIN;
  return static_cast<int>(level);
}

Result<Config> LoadConfig(const std::string& path) {
  log::Debug("Loading config", {{"path", path}});
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error cause = PathError("open", path, errno);
    log::Error("Failed to open config file", {{"path", path}, log::Err(cause)});
    return Wrapf("failed to open config file", std::move(cause));
  }
  File file(fd);
  auto text = ReadAll(file, path);
  if (!text) return Wrapf("failed to decode config file", text.error());
  auto cfg = Decode(*text);
  if (!cfg) return Wrapf("failed to decode config file", cfg.error());
  if (cfg->PGConnStr.empty()) return Fail("pg_conn_str is required");
  if (auto st = validateOperationKeys(*cfg); !st) return Fail(st.error());
  return cfg;
}

}  // namespace drovane::config
