// The configuration file config.yaml and its records.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace drovane::config {

struct SecretConfig {
  std::string Name;    // key name
  std::string EnvKey;  // key env_key
};

// A queue's secret references, in file order.
class SecretConfigList : public std::vector<SecretConfig> {
 public:
  using std::vector<SecretConfig>::vector;
  // One "EnvKey=value" entry per configured secret, in list order; a secret
  // that the lookup lacks gets an empty value.
  std::vector<std::string> GenerateEnvSlice(const std::map<std::string, std::string>& secrets) const;
};

struct QueueConfig {
  std::string QueueName;  // key name
  std::string Command;    // key command
  SecretConfigList Secrets;
  std::string Dir;  // key dir
};

// A host and port to listen on.
struct ListenAddress {
  std::string Host;  // without brackets for IPv6
  int Port = 0;
};

struct Config {
  std::string PGConnStr;       // key pg_conn_str
  std::string LogLevelString;  // key log_level
  std::vector<QueueConfig> Queues;
  std::string Retention;      // key retention: age of finished rows to prune; empty: off
  std::string MetricsListen;  // key metrics_listen: host:port; empty: off
  std::string LogFormat;      // key log_format: text (default) or json

  // The service log threshold from log_level (WARN when unset or invalid).
  int LogLevel() const;
  // Whether log_format asks for JSON lines.
  bool JsonLog() const { return LogFormat == "json"; }
  // The retention age; nullopt when retention is off. Valid after LoadConfig.
  std::optional<std::chrono::seconds> RetentionAge() const;
  // The metrics address; nullopt when off. Valid after LoadConfig.
  std::optional<ListenAddress> MetricsAddress() const;
};

// A positive duration written as one or more number-unit pairs, units s, m,
// h and d: 90s, 15m, 12h, 7d, 1d12h.
Result<std::chrono::seconds> ParseDuration(std::string_view text);

// "host:port" or "[v6-address]:port"; the port 1..65535, the host non-empty.
Result<ListenAddress> ParseListenAddress(std::string_view text);

Result<Config> LoadConfig(const std::string& path);

}  // namespace drovane::config
