// Connection strings: the one reader of the keyword=value and URL forms that
// the pool, the listener and the tests share (libpq's own parser underneath),
// with the pool's own keys (pool_max_conns, pool_max_conn_idle_time) and the
// defaults the service adds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace drovane::db {

// Connection parameters as libpq takes them in PQconnectStartParams.
struct ConnectSpec {
  std::vector<std::string> keywords;
  std::vector<std::string> values;
  // connect_timeout (string, environment or the pool's default), 0 for none.
  std::chrono::seconds connect_timeout{0};
};

// What the pool adds to a connection string that does not set it itself.
inline constexpr std::chrono::seconds kDefaultConnectTimeout{10};
inline constexpr std::string_view kDefaultKeepalivesIdle = "10";
inline constexpr std::string_view kDefaultKeepalivesInterval = "5";
inline constexpr std::string_view kDefaultKeepalivesCount = "3";
inline constexpr std::string_view kDefaultTcpUserTimeoutMs = "30000";

// The texts of the pool's own keys, which libpq does not know; nullopt when
// the string does not set one.
struct PoolKeys {
  std::optional<std::string> maxConns;         // pool_max_conns
  std::optional<std::string> maxConnIdleTime;  // pool_max_conn_idle_time
};

// Parses a connection string (keyword=value or URL form) into libpq's
// keywords, with the pool's own keys taken out into *keys and the defaults
// above added where the string and the environment set nothing. Fails with a
// description of the problem.
Result<ConnectSpec> ParseConnString(std::string_view conn_string, PoolKeys* keys);
// The same, with only pool_max_conns given back (nullopt when absent).
Result<ConnectSpec> ParseConnString(std::string_view conn_string, std::optional<std::string>* max_conns);

// The keywords that the string sets itself and their values, in libpq's
// keyword order, without the pool's keys and without defaults. Fails like
// ParseConnString.
Result<std::vector<std::pair<std::string, std::string>>> ConnStringParams(std::string_view conn_string);

// The value that the string gives keyword; nullopt when it gives none or the
// string cannot be parsed.
std::optional<std::string> ConnStringValue(std::string_view conn_string, std::string_view keyword);

// The string in keyword=value form with keyword set to value (replacing the
// string's own value, or added); values are quoted where needed and the
// pool's keys are kept. Fails like ParseConnString.
Result<std::string> WithConnStringValue(std::string_view conn_string, std::string_view keyword, std::string_view value);

// Reads the password in the first line of the file at path (without its line
// end) and makes it the password of every connection that this process opens
// afterwards whose connection string sets none (libpq's PGPASSWORD; a password
// file of libpq's own is then not read). conn_string, the service's connection
// string, must not hold a password of its own, which would win. Call before
// any other thread exists. Errors name the file, never its contents.
// *shared (when given) tells whether the file's group or other users may
// read it.
Status UsePasswordFile(const std::string& path, std::string_view conn_string, bool* shared = nullptr);

}  // namespace drovane::db
