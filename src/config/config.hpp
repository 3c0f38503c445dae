// The configuration file config.yaml and its records.
#pragma once

#include <functional>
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

struct QueueConfig {
  std::string QueueName;  // key name
  std::string Command;    // key command
  SecretConfigList Secrets;
  std::string Dir;  // key dir
  // key timeout_seconds: a run still going after this long is stopped; 0: no limit.
  int TimeoutSeconds = 0;
};

struct Config {
  std::string PGConnStr;       // key pg_conn_str
  std::string LogLevelString;  // key log_level
  std::vector<QueueConfig> Queues;
  // key claim_lease_seconds: how long a claim stays valid without renewal.
  int ClaimLeaseSeconds = 60;
  // key stop_grace_seconds: at shutdown, how long running commands have
  // between SIGTERM and SIGKILL.
  int StopGraceSeconds = 0;

  // The service log threshold from log_level (WARN when unset or invalid).
  int LogLevel() const;
};

inline constexpr int kMaxStopGraceSeconds = 25;

Result<Config> LoadConfig(const std::string& path);

}  // namespace drovane::config
