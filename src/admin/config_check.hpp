// drovane config check: reads a configuration file as `process` would and
// tells the operator what in it the service ignores or may read otherwise
// than meant, what would stop the service from starting, and what the
// service would run.
//
//   auto cfg = config::LoadConfig(path);
//   ConfigReport r = CheckConfig(*cfg, path);   // r.errors, r.warnings, r.summary
#pragma once

#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"

namespace drovane::admin {

struct ConfigReport {
  // What would stop `process` from starting with this file.
  std::vector<std::string> errors;
  // What the service ignores, or may read otherwise than the writer meant:
  // unknown keys, a log_level that names no level, a schedule into a queue
  // that this file does not serve.
  std::vector<std::string> warnings;
  // What the service would run: its database, log, queues with their
  // commands, users, limits and retry delays, and schedules. Holds no
  // password and no value of a secret or of an environment variable.
  std::string summary;
};

// Checks a loaded configuration as `process` does before it starts (queues,
// users and limits, the password file, the connection string) and lints it.
// path names the file in the summary.
ConfigReport CheckConfig(const config::Config& cfg, const std::string& path);

// The nearest known key to a misspelt one at the same place ("concurrency"
// for "queues[0].concurency"); empty when none is near.
std::string SuggestKey(const std::string& path);

// drovane config check [--config PATH] [--strict]: prints the findings and
// the summary on standard output. Status 1 when the file cannot be loaded or
// the service would refuse it, and with --strict also when it has warnings.
int ConfigCommand(std::span<char* const> args);

}  // namespace drovane::admin
