#include "db/conn_string.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <libpq-fe.h>

#include "core/fd.hpp"

namespace drovane::db {
namespace {

constexpr std::string_view kMaxConnsKey = "pool_max_conns";
constexpr std::string_view kMaxConnIdleTimeKey = "pool_max_conn_idle_time";

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Where the value of a pool key goes; nullptr for a key that is not the pool's.
std::optional<std::string>* PoolKeySlot(std::string_view key, PoolKeys* keys) {
  if (key == kMaxConnsKey) return &keys->maxConns;
  if (key == kMaxConnIdleTimeKey) return &keys->maxConnIdleTime;
  return nullptr;
}

// Takes the pool's own settings out of a connection string, since libpq does
// not know them. Handles both the keyword=value form and the URL form;
// anything malformed is left in place for libpq to report.
std::string ExtractPoolKeys(std::string_view conn, PoolKeys* keys) {
  std::string out(conn);
  if (conn.starts_with("postgresql://") || conn.starts_with("postgres://")) {
    auto q = out.find('?');
    if (q == std::string::npos) return out;
    std::string base = out.substr(0, q);
    std::string query = out.substr(q + 1);
    std::string kept;
    std::size_t start = 0;
    while (start <= query.size()) {
      auto amp = query.find('&', start);
      if (amp == std::string::npos) amp = query.size();
      std::string_view item = std::string_view(query).substr(start, amp - start);
      auto eq = item.find('=');
      std::optional<std::string>* slot = eq == std::string_view::npos ? nullptr : PoolKeySlot(item.substr(0, eq), keys);
      if (slot != nullptr) {
        *slot = std::string(item.substr(eq + 1));
      } else if (!item.empty()) {
        if (!kept.empty()) kept.push_back('&');
        kept.append(item);
      }
      start = amp + 1;
    }
    return kept.empty() ? base : base + "?" + kept;
  }

  std::size_t i = 0;
  const std::size_t n = out.size();
  while (i < n) {
    while (i < n && IsSpace(out[i])) ++i;
    if (i >= n) break;
    std::size_t pair_start = i;
    while (i < n && !IsSpace(out[i]) && out[i] != '=') ++i;
    std::string key = out.substr(pair_start, i - pair_start);
    while (i < n && IsSpace(out[i])) ++i;
    if (i >= n || out[i] != '=') return out;
    ++i;
    while (i < n && IsSpace(out[i])) ++i;
    std::string val;
    if (i < n && out[i] == '\'') {
      ++i;
      bool closed = false;
      while (i < n) {
        if (out[i] == '\\' && i + 1 < n) {
          val.push_back(out[i + 1]);
          i += 2;
        } else if (out[i] == '\'') {
          ++i;
          closed = true;
          break;
        } else {
          val.push_back(out[i++]);
        }
      }
      if (!closed) return out;
    } else {
      while (i < n && !IsSpace(out[i])) {
        if (out[i] == '\\' && i + 1 < n) {
          val.push_back(out[i + 1]);
          i += 2;
        } else {
          val.push_back(out[i++]);
        }
      }
    }
    if (std::optional<std::string>* slot = PoolKeySlot(key, keys); slot != nullptr) {
      *slot = val;
      out.erase(pair_start, i - pair_start);
      return ExtractPoolKeys(out, keys);
    }
  }
  return out;
}

// The parse error of a connection string without the string's own text.
std::string HideQuotedText(std::string_view message) {
  // libpq quotes the piece of the connection string it stumbled on, which
  // may be part of a password, or the whole URI. A single punctuation mark
  // in quotes is its own wording (missing "=").
  std::string out = "invalid connection string: ";
  std::size_t i = 0;
  while (i < message.size()) {
    const std::size_t open = message.find('"', i);
    if (open == std::string_view::npos) break;
    const std::size_t close = message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    const std::string_view inner = message.substr(open + 1, close - open - 1);
    out.append(message.substr(i, open - i));
    const bool mark = inner.size() == 1 && std::ispunct(static_cast<unsigned char>(inner[0]));
    if (mark) {
      out += '"';
      out.append(inner);
      out += '"';
    } else {
      out += "(value not shown)";
    }
    i = close + 1;
  }
  out.append(message.substr(i));
  return out;
}

std::chrono::seconds ConnectTimeout(std::string_view text) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v <= 0) return std::chrono::seconds(0);
  return std::chrono::seconds(std::max(v, 2));  // libpq's own lower limit
}

// libpq's keywords and values of a connection string that it accepts; the
// error names the problem without the string's own text.
Result<std::vector<std::pair<std::string, std::string>>> LibpqParams(const std::string& conn_string) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conn_string.c_str(), &err);
  if (opts == nullptr) {
    std::string text = err != nullptr ? err : "cannot parse the connection string";
    if (err != nullptr) PQfreemem(err);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Fail(HideQuotedText(text));
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.emplace_back(o->keyword, o->val);
  }
  PQconninfoFree(opts);
  return out;
}

// A value of a keyword=value string: as it is when it needs no quotes, else
// in single quotes with ' and \ escaped.
std::string QuoteValue(std::string_view value) {
  const bool plain = !value.empty() && std::none_of(value.begin(), value.end(),
                                                    [](char c) { return IsSpace(c) || c == '\'' || c == '\\'; });
  if (plain) return std::string(value);
  std::string out = "'";
  for (char c : value) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

Result<ConnectSpec> ParseConnString(std::string_view conn_string, std::optional<std::string>* max_conns) {
  PoolKeys keys;
  auto spec = ParseConnString(conn_string, &keys);
  *max_conns = std::move(keys.maxConns);
  return spec;
}

Result<ConnectSpec> ParseConnString(std::string_view conn_string, PoolKeys* keys) {
  std::string rest = ExtractPoolKeys(conn_string, keys);
  auto params = LibpqParams(rest);
  if (!params) return Fail(params.error());
  ConnectSpec spec;
  for (auto& [keyword, value] : *params) {
    if (keyword == "connect_timeout") spec.connect_timeout = ConnectTimeout(value);
    spec.keywords.push_back(std::move(keyword));
    spec.values.push_back(std::move(value));
  }
  auto has = [&spec](std::string_view key) {
    return std::find(spec.keywords.begin(), spec.keywords.end(), key) != spec.keywords.end();
  };
  auto add = [&spec](std::string_view key, std::string_view value) {
    spec.keywords.emplace_back(key);
    spec.values.emplace_back(value);
  };
  if (!has("connect_timeout")) {
    if (const char* env = std::getenv("PGCONNECT_TIMEOUT"); env != nullptr) {
      spec.connect_timeout = ConnectTimeout(env);
    } else {
      spec.connect_timeout = kDefaultConnectTimeout;
      add("connect_timeout", std::to_string(kDefaultConnectTimeout.count()));
    }
  }
  // A peer that vanishes without closing the connection (a partition, a
  // machine that lost power) must not leave a wait without end. libpq
  // applies these to TCP connections only.
  if (!has("keepalives_idle")) add("keepalives_idle", kDefaultKeepalivesIdle);
  if (!has("keepalives_interval")) add("keepalives_interval", kDefaultKeepalivesInterval);
  if (!has("keepalives_count")) add("keepalives_count", kDefaultKeepalivesCount);
  if (!has("tcp_user_timeout")) add("tcp_user_timeout", kDefaultTcpUserTimeoutMs);
  return spec;
}

Result<std::vector<std::pair<std::string, std::string>>> ConnStringParams(std::string_view conn_string) {
  PoolKeys keys;
  return LibpqParams(ExtractPoolKeys(conn_string, &keys));
}

std::optional<std::string> ConnStringValue(std::string_view conn_string, std::string_view keyword) {
  auto params = ConnStringParams(conn_string);
  if (!params) return std::nullopt;
  for (auto& [k, v] : *params) {
    if (k == keyword) return std::move(v);
  }
  return std::nullopt;
}

Result<std::string> WithConnStringValue(std::string_view conn_string, std::string_view keyword,
                                        std::string_view value) {
  PoolKeys keys;
  auto params = LibpqParams(ExtractPoolKeys(conn_string, &keys));
  if (!params) return Fail(params.error());
  std::string out;
  bool replaced = false;
  auto add = [&out](std::string_view k, std::string_view v) {
    if (!out.empty()) out += ' ';
    out.append(k);
    out += '=';
    out += QuoteValue(v);
  };
  for (const auto& [k, v] : *params) {
    if (k == keyword) {
      add(k, value);
      replaced = true;
    } else {
      add(k, v);
    }
  }
  if (!replaced) add(keyword, value);
  if (keys.maxConns) add(kMaxConnsKey, *keys.maxConns);
  if (keys.maxConnIdleTime) add(kMaxConnIdleTimeKey, *keys.maxConnIdleTime);
  return out;
}

Status UsePasswordFile(const std::string& path, std::string_view conn_string, bool* shared) {
  auto fail = [&path](std::string_view why) { return Fail("pg_password_file " + path + ": " + std::string(why)); };
  if (ConnStringValue(conn_string, "password")) {
    return fail("pg_conn_str holds a password of its own, which would be used instead: keep only one of them");
  }
  // Not blocking on a FIFO; a credential that systemd passes is a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (shared != nullptr) *shared = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.find('\n') != std::string::npos || text.size() > (std::size_t{1} << 20)) break;
  }
  std::string password = text.substr(0, text.find('\n'));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  // Overwritten before the buffers go, as far as this code holds copies.
  std::fill(text.begin(), text.end(), '\0');
  std::fill(std::begin(buf), std::end(buf), '\0');
  if (password.empty()) return fail("the first line is empty");
  if (password.find('\0') != std::string::npos) return fail("the password holds a NUL byte");
  const int rc = ::setenv("PGPASSWORD", password.c_str(), 1);
  std::fill(password.begin(), password.end(), '\0');
  if (rc != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace drovane::db
