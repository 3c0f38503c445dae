// The configuration file config.yaml and its records.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// Resource limits of a queue's commands (key limits); unset: the service's own.
struct ResourceLimits {
  std::optional<std::uint64_t> MemoryBytes;    // memory_bytes: address space
  std::optional<std::uint64_t> CpuSeconds;     // cpu_seconds: processor time
  std::optional<std::uint64_t> OpenFiles;      // open_files
  std::optional<std::uint64_t> Processes;      // processes: of the command's user
  std::optional<std::uint64_t> FileSizeBytes;  // file_size_bytes: the largest file it may write
};

// How long a task waits before it is due again after its own run went wrong
// (key retry_delay): between half and all of Base × 2^(attempt − 1), at most
// Max.
struct RetryDelayConfig {
  std::chrono::seconds Base{0};  // key base
  std::chrono::seconds Max{0};   // key max
};

// The longest retry_delay max.
inline constexpr std::chrono::seconds kMaxRetryDelay = std::chrono::hours(7 * 24);

// key rate_limit: at most Tasks starts of the queue's tasks (of each group
// with PerGroup) in any window of Per, across every node.
struct RateLimitConfig {
  int Tasks = 0;                // key tasks
  std::chrono::seconds Per{0};  // key per: a duration
  bool PerGroup = false;        // key per_group: needs group_by
  bool operator==(const RateLimitConfig&) const = default;
};

// The bounds of the flow settings: beyond them a setting is a mistake, and
// the claim's count of a window's starts would grow without end.
inline constexpr int kMaxRateTasks = 10000;
inline constexpr std::chrono::seconds kMaxRatePer = std::chrono::hours(24);
inline constexpr int kMaxConcurrencyPerGroup = 10000;
inline constexpr std::size_t kMaxGroupByPath = 32;
inline constexpr std::size_t kMaxGroupByStep = 255;

// A queue's flow control, held in the database and kept there by every node
// that serves the queue, so that it holds across the fleet.
struct FlowConfig {
  std::optional<RateLimitConfig> RateLimit{};
  // key group_by: the path in a task's input whose value names its group
  // (object keys, array positions as text); empty: no groups.
  std::vector<std::string> GroupBy{};
  // key concurrency_per_group: at most this many tasks of one group run at
  // once; 0: no limit.
  int ConcurrencyPerGroup = 0;
  // key fair: claims take the groups with due tasks in turn.
  bool Fair = false;
  // Whether the queue has any limit (otherwise its claim is the plain one).
  bool Limited() const { return RateLimit.has_value() || ConcurrencyPerGroup > 0 || Fair; }
  bool operator==(const FlowConfig&) const = default;
};

struct QueueConfig {
  std::string QueueName;  // key name
  std::string Command;    // key command
  SecretConfigList Secrets;
  std::string Dir;  // key dir
  // The top-level max_output_bytes, copied into every entry.
  std::size_t MaxOutputBytes = kDefaultMaxOutputBytes;
  // key timeout_seconds: a run still going after this long is stopped; 0: no limit.
  int TimeoutSeconds = 0;
  // key heartbeat_timeout: a DURATION (such as 30s or 2m); a command that
  // reports no progress on its progress descriptor for this long (from its
  // start, or from its last report) is stopped as a time-out is, with the
  // reason "stalled". 0: not set.
  std::chrono::milliseconds HeartbeatTimeout{0};
  // key concurrency: how many workers of this queue run on this node, each
  // with one command at a time; they share the queue's wake-up channel.
  int Concurrency = 1;
  // key user: the OS user its commands run as; empty: the service's own.
  std::string User{};
  // key group: their primary group instead of the user's own; needs user.
  std::string Group{};
  ResourceLimits Limits{};  // key limits
  // key clean_env: commands get a small fixed environment instead of the
  // service's.
  bool CleanEnv = false;
  // key env: fixed variables of the commands, in file order.
  std::vector<std::pair<std::string, std::string>> Env{};
  // key pass_env: with clean_env, the service's variables that commands keep.
  std::vector<std::string> PassEnv{};
  // key retry_delay: unset, a task released after its own run went wrong is
  // due again at once.
  std::optional<RetryDelayConfig> RetryDelay{};
  // For a queue without user while dynamic_user_ids is set: the uid and gid
  // its commands run as, the queue's own (AssignDynamicIds).
  std::optional<std::uint32_t> DynamicId{};
  // keys rate_limit, group_by, concurrency_per_group, fair.
  FlowConfig Flow{};
};

// A range of user and group ids, both ends included.
struct IdRange {
  std::uint32_t First = 0;
  std::uint32_t Last = 0;
};

// The bounds of dynamic_user_ids: above the ids of system accounts, below
// those that some interfaces take as negative, and never 65535, which the
// kernel's 16-bit interfaces take as -1.
inline constexpr std::uint32_t kMinDynamicId = 1000;
inline constexpr std::uint32_t kMaxDynamicId = 2147483646;
inline constexpr std::uint32_t kInvalid16BitId = 65535;

// "first-last" in decimal, within the bounds above.
Result<IdRange> ParseIdRange(std::string_view text);

// Gives each queue name without user an id of its own from the range,
// stable for the name: FNV-1a (32 bits) of the name, modulo the size of the
// range, from its first id. Names whose ids meet are taken in byte order of
// the names; a later one moves on to the next free id (after the last comes
// the first). Entries of one name get the same id. Fails when the range has
// fewer ids than there are such names.
Status AssignDynamicIds(std::vector<QueueConfig>& queues, IdRange range);

// A recurring task: at every tick of its cron expression, one task with the
// data is added to the queue, by whichever node gets there first.
struct ScheduleConfig {
  std::string Name;         // key name; unique among the schedules
  std::string Queue;        // key queue
  std::string Cron;         // key cron: five fields, or six with seconds first, or a macro
  std::string Timezone;     // key timezone: IANA name; empty: UTC
  // key data: the task's input, one JSON value; written in YAML as a
  // mapping or a list, the JSON it stands for.
  std::string Data = "{}";
};

// The notification channel that names running tasks to cancel; no queue may
// have this name.
inline constexpr std::string_view kCancelChannel = "drovane:cancel";

// A queue name is the name of its notification channel: at most this many
// bytes.
inline constexpr std::size_t kMaxQueueNameBytes = 63;

// Refuses a name that no queue can have: empty, longer than
// kMaxQueueNameBytes, or the cancel channel's. The texts are those of the
// schema's functions.
Status CheckQueueName(std::string_view name);

// A task's key is at most this many bytes.
inline constexpr std::size_t kMaxKeyBytes = 1024;

// The most workers one queue entry may start.
inline constexpr int kMaxConcurrency = 1024;

// A host and port to listen on.
struct ListenAddress {
  std::string Host;  // without brackets for IPv6
  int Port = 0;
};

struct Config {
  std::string PGConnStr;       // key pg_conn_str
  std::string LogLevelString;  // key log_level
  std::vector<QueueConfig> Queues;
  std::vector<ScheduleConfig> Schedules;  // key schedules
  // key max_output_bytes: the most a command may write to each of standard
  // output and standard error.
  std::size_t MaxOutputBytes = kDefaultMaxOutputBytes;
  // key claim_lease_seconds: how long a claim stays valid without renewal.
  int ClaimLeaseSeconds = 60;
  // key stop_grace_seconds: at shutdown, how long running commands have
  // between SIGTERM and SIGKILL.
  int StopGraceSeconds = 0;
  std::string Retention;      // key retention: age of finished rows to prune; empty: off
  std::string MetricsListen;  // key metrics_listen: [host]:port; empty: off
  // key metrics_hosts: more host names (or addresses) by which clients may
  // reach the metrics endpoint, such as a reverse proxy's; the endpoint
  // refuses requests whose Host header names anything else.
  std::vector<std::string> MetricsHosts;
  // key dashboard_token_file: a file (mode 0600) holding the token that the
  // dashboard's actions require; empty: the dashboard is read-only.
  std::string DashboardTokenFile;
  // key otlp_endpoint: an OTLP/HTTP collector (http or https URL) to which
  // every run is exported as spans, at <endpoint>/v1/traces; empty: off.
  std::string OtlpEndpoint;
  std::string LogFormat;      // key log_format: text (default) or json
  // key pg_password_file: a file whose first line is the database password,
  // used by every connection; empty: none.
  std::string PGPasswordFile;
  // Whether the file LoadConfig read is readable by its group or by others.
  bool FileShared = false;
  // Where the file has keys that the loader does not know and ignored, as
  // paths such as queues[0].concurency, in file order.
  std::vector<std::string> UnknownKeys;
  // key transaction_pooling: pg_conn_str leads to a transaction pooler, so
  // nothing sent through it may depend on the session.
  bool TransactionPooling = false;
  // key listen_conn_str: the listener's connection string, a direct
  // connection to the server; empty: pg_conn_str. Required with
  // transaction_pooling, since LISTEN needs a session of its own.
  std::string ListenConnStr;
  // key dynamic_user_ids: "first-last", the ids that queues without user
  // run as, one of its own each; empty: such queues run as the service.
  std::string DynamicUserIds;

  // The service log threshold from log_level (WARN when unset or invalid).
  int LogLevel() const;
  // The listener's connection string: listen_conn_str, else pg_conn_str.
  const std::string& ListenConnString() const { return ListenConnStr.empty() ? PGConnStr : ListenConnStr; }
  // Whether log_format asks for JSON lines.
  bool JsonLog() const { return LogFormat == "json"; }
  // The retention age; nullopt when retention is off. Valid after LoadConfig.
  std::optional<std::chrono::seconds> RetentionAge() const;
  // The metrics address; nullopt when off. Valid after LoadConfig.
  std::optional<ListenAddress> MetricsAddress() const;

  // Refuses queue entries that could never run a task: one without a
  // command, whose dir is not an existing directory, whose name is longer
  // than a channel's, or with the cancel channel's name. The error names the
  // queue and the directory. (An empty name is refused when its worker is
  // created.)
  Status CheckQueues() const;
};

inline constexpr int kMaxStopGraceSeconds = 25;
// A positive duration written as one or more number-unit pairs, units s, m,
// h and d: 90s, 15m, 12h, 7d, 1d12h; with zero, one of no length (0s, 0m)
// as well.
Result<std::chrono::seconds> ParseDuration(std::string_view text, bool zero = false);

// "host:port", "[v6-address]:port", or ":port" and "port" for 127.0.0.1;
// the port 1..65535.
Result<ListenAddress> ParseListenAddress(std::string_view text);

// Whether text is an http or https URL with a host and without user
// information, query or fragment (otlp_endpoint); the error says why not.
Status CheckOtlpEndpoint(std::string_view text);

// Whether text is exactly one JSON value in valid UTF-8, white space around it
// allowed; the error says why not and at which byte. With hugeNumbers, numbers
// beyond the range of a double pass: jsonb stores them exactly, and the
// database's own parser checks the whole text again.
Status CheckJson(const std::string& text, bool hugeNumbers = false);

// The threshold that a log_level text names; nullopt when it names none
// (an empty text, an unknown name, a malformed offset), which LogLevel reads
// as WARN.
std::optional<int> ParseLogLevel(std::string_view text);

Result<Config> LoadConfig(const std::string& path);

}  // namespace drovane::config
