// The operator commands of the executable: argument parsing, configuration,
// output and exit status around the operations of admin.hpp. Each takes the
// arguments after its command word and returns the exit status (0 or 1).
// Failures are logged to the start-up log on standard error; results go to
// standard output.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace drovane::admin {

// drovane enqueue [--config PATH] [--run-at TIME | --in DURATION]
// [--priority N] [--key KEY] QUEUE JSON: prints the new task id (or that of
// the task holding the key).
int EnqueueCommand(std::span<char* const> args);
// drovane cancel [--config PATH] TASK_ID
int CancelCommand(std::span<char* const> args);
// drovane pause [--config PATH] QUEUE and drovane resume [--config PATH] QUEUE
int PauseCommand(std::span<char* const> args);
int ResumeCommand(std::span<char* const> args);
// drovane status [--config PATH] [--json]
int StatusCommand(std::span<char* const> args);
// drovane retry [--config PATH] TASK_ID: prints the new task id.
int RetryCommand(std::span<char* const> args);
// drovane prune [--config PATH] --older-than DURATION: prints what it removed.
int PruneCommand(std::span<char* const> args);
// drovane migrate-force <connection_string> <version>
int MigrateForceCommand(std::span<char* const> args);

// The parsed arguments of a command.
struct Args {
  // --help or -h was given (before any "--"): print the usage, do nothing else.
  bool help = false;
  // --config; nullopt when not given (see ConfigPath).
  std::optional<std::string> configPath;
  bool json = false;
  bool strict = false;
  std::string olderThan;
  std::optional<std::string> runAt;     // --run-at
  std::optional<std::string> in;        // --in
  std::optional<std::string> priority;  // --priority
  std::optional<std::string> key;       // --key
  std::optional<std::string> after;     // --after
  std::optional<std::string> traceParent;  // --traceparent
  std::optional<std::string> traceState;   // --tracestate
  std::vector<std::string> positional;
};

// Takes --config PATH (or --config=PATH) always, and --json and --older-than
// when allowed. "--" ends the options; any other argument that starts with
// "--" is refused, so that a misspelt option is not taken for a value.
// --help or -h anywhere before "--" wins over everything else: the result is
// then only Args{.help = true}.
struct ArgRules {
  bool json = false;
  bool olderThan = false;
  bool enqueue = false;  // --run-at, --in, --priority, --key, --after, --traceparent, --tracestate
  bool strict = false;   // --strict
  // When true, unknown arguments are ignored instead of refused.
  bool lenient = false;
};
Result<Args> ParseArgs(std::span<char* const> args, ArgRules rules = {});

// Task ids separated by commas ("12,15,20"): each a whole number above 0, at
// most kMaxAfter of them.
inline constexpr std::size_t kMaxAfter = 1000;
Result<std::vector<std::int64_t>> ParseTaskIds(std::string_view text);

// The environment variable that names the configuration file of the operator
// commands when --config is not given, and the file they fall back to.
inline constexpr const char* kConfigEnv = "DROVANE_CONFIG";
inline constexpr std::string_view kSystemConfig = "/etc/drovane/config.yaml";

// Which configuration file an operator command reads, and whether anything
// named or found it.
struct ConfigChoice {
  std::string path;
  // False when neither --config nor the environment named a file and
  // neither config.yaml in the working directory nor the system file exists:
  // path is then config.yaml, whose absence the loader reports.
  bool found = true;
};

// The --config path when given; else env_value (the value of kConfigEnv, or
// nullptr) when not empty; else config.yaml in the working directory when it
// exists; else system_path when it exists; else config.yaml, not found.
ConfigChoice ConfigPath(const std::optional<std::string>& given, const char* env_value,
                        std::string_view system_path = kSystemConfig);

// Whether an argument before any "--" asks for help (--help or -h).
bool AsksForHelp(std::span<char* const> args);

// Writes "Usage: drovane <usage>", a blank line and what the command does
// to standard output, for --help, and with configLookup where an operator
// command finds its configuration (ConfigPath); returns the exit status 0.
int PrintUsage(std::string_view usage, std::string_view what, bool configLookup = false);

}  // namespace drovane::admin
