// The configuration file config.yaml and its records.
#pragma once

#include <functional>
#include <cstddef>
#include <map>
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

// Default bound of each output stream of a command (64 MiB).
inline constexpr std::size_t kDefaultMaxOutputBytes = std::size_t{64} << 20;

struct QueueConfig {
  std::string QueueName;  // key name
  std::string Command;    // key command
  SecretConfigList Secrets;
  std::string Dir;  // key dir
  // The top-level max_output_bytes, copied into every entry.
  std::size_t MaxOutputBytes = kDefaultMaxOutputBytes;
};

struct Config {
  std::string PGConnStr;       // key pg_conn_str
  std::string LogLevelString;  // key log_level
  std::vector<QueueConfig> Queues;
  // key max_output_bytes: the most a command may write to each of standard
  // output and standard error.
  std::size_t MaxOutputBytes = kDefaultMaxOutputBytes;

  // The service log threshold from log_level (WARN when unset or invalid).
  int LogLevel() const;

  // Refuses queue entries that could never run a task: one without a
  // command, or whose dir is not an existing directory. The error names the
  // queue and the directory.
  Status CheckQueues() const;
};

Result<Config> LoadConfig(const std::string& path);

}  // namespace drovane::config
