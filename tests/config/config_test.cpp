#include "config/config.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "support/log_recorder.hpp"
#include "support/temp_dir.hpp"

namespace drovane::config {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

Result<Config> LoadText(const std::string& content) {
  TempDir dir;
  return LoadConfig(dir.Write("config.yaml", content));
}

TEST(LogLevel, ThresholdFromText) {
  struct Case {
    const char* text;
    int want;
  };
  const Case cases[] = {
      {"info", 0},
      {"Debug", -4},
      {"DEBUG", -4},
      {"debug", -4},
      {"warn", 4},
      {"ERROR", 8},
      {"warn+2", 6},
      {"error-1", 7},
      {"INFO+2", 2},
      {"warn-4", 0},
      {"debug-2", -6},
      {"info+0", 0},
      {"info-0", 0},
      {"verbose", 4},
      {"", 4},
      {"4", 4},
      {"+2", 4},
      {" info", 4},
      {"info ", 4},
      {"trace", 4},
      {"info+", 4},
      {"info+x", 4},
      {"info+2x", 4},
      {"info++2", 4},
      {"info+-2", 4},
      {"info+ 2", 4},
      {"info+99999999999999999999", 4},  // does not fit in 64 bits
      {"info+9223372036854775807", INT_MAX},
      {"debug-9223372036854775808", INT_MIN},
      {"\xc4\xb1nfo", 0},  // dotless i upper-cases to I
      {"inf\xff", 4},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.LogLevelString = c.text;
    EXPECT_EQ(cfg.LogLevel(), c.want) << "log_level \"" << c.text << "\"";
  }
}

TEST(GenerateEnvSlice, OneEntryPerSecretInOrder) {
  struct Case {
    const char* label;
    SecretConfigList list;
    std::map<std::string, std::string> values;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"missing secret gives empty value; value taken whole",
       {{"a", "A"}, {"b", "B"}},
       {{"a", "x=y"}},
       {"A=x=y", "B="}},
      {"empty list", {}, {{"a", "1"}}, {}},
      {"duplicates kept", {{"a", "A"}, {"a", "A"}, {"a", "C"}}, {{"a", "1"}}, {"A=1", "A=1", "C=1"}},
      {"newline kept", {{"k", "K"}}, {{"k", "line1\nline2"}}, {"K=line1\nline2"}},
      {"empty names", {{"", ""}}, {{"", "v"}}, {"=v"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.list.GenerateEnvSlice(c.values), c.want) << c.label;
  }
}

TEST(LoadConfig, ReadsEveryKeyAsLiteralText) {
  auto cfg = LoadText(R"(# service settings
pg_conn_str: postgres://u@localhost/db?sslmode=disable
log_level: 4
unknown_top: {nested: [1, 2]}
queues:
  - name: 007
    command: echo "hi" | cat
    dir: /tmp
    colour: blue
    secrets:
      - name: api
        env_key: API_KEY
        extra: 1
      - name: null
        env_key: ""
  - name: true
  - name: '0x1F'
    command:
    secrets: []
  - ~
---
pg_conn_str: second document is never read
)");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().What();
  EXPECT_EQ(cfg->PGConnStr, "postgres://u@localhost/db?sslmode=disable");
  EXPECT_EQ(cfg->LogLevelString, "4");
  EXPECT_EQ(cfg->LogLevel(), 4);
  ASSERT_EQ(cfg->Queues.size(), 4u);
  const QueueConfig& q = cfg->Queues[0];
  EXPECT_EQ(q.QueueName, "007");
  EXPECT_EQ(q.Command, "echo \"hi\" | cat");
  EXPECT_EQ(q.Dir, "/tmp");
  ASSERT_EQ(q.Secrets.size(), 2u);
  EXPECT_EQ(q.Secrets[0].Name, "api");
  EXPECT_EQ(q.Secrets[0].EnvKey, "API_KEY");
  EXPECT_EQ(q.Secrets[1].Name, "");
  EXPECT_EQ(q.Secrets[1].EnvKey, "");
  EXPECT_EQ(cfg->Queues[1].QueueName, "true");
  EXPECT_EQ(cfg->Queues[2].QueueName, "0x1F");
  EXPECT_EQ(cfg->Queues[2].Command, "");
  EXPECT_TRUE(cfg->Queues[2].Secrets.empty());
  EXPECT_EQ(cfg->Queues[3].QueueName, "");
}

TEST(LoadConfig, OnlyConnectionStringIsValid) {
  auto cfg = LoadText("pg_conn_str: host=/tmp dbname=x\nqueue:\n  - name: misspelt\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().What();
  EXPECT_EQ(cfg->PGConnStr, "host=/tmp dbname=x");
  EXPECT_TRUE(cfg->Queues.empty());
  EXPECT_EQ(cfg->LogLevel(), 4);
}

TEST(LoadConfig, LeaseStopGraceAndTimeLimit) {
  auto defaults = LoadText("pg_conn_str: x\nqueues:\n  - name: a\n");
  ASSERT_TRUE(defaults) << defaults.error().What();
  EXPECT_EQ(defaults->ClaimLeaseSeconds, 60);
  EXPECT_EQ(defaults->StopGraceSeconds, 0);
  EXPECT_EQ(defaults->Queues[0].TimeoutSeconds, 0);

  auto set = LoadText(
      "pg_conn_str: x\nclaim_lease_seconds: 1\nstop_grace_seconds: 25\nqueues:\n  - name: a\n    timeout_seconds: "
      "3600\n  - name: b\n");
  ASSERT_TRUE(set) << set.error().What();
  EXPECT_EQ(set->ClaimLeaseSeconds, 1);
  EXPECT_EQ(set->StopGraceSeconds, 25);
  EXPECT_EQ(set->Queues[0].TimeoutSeconds, 3600);
  EXPECT_EQ(set->Queues[1].TimeoutSeconds, 0);
  EXPECT_EQ(defaults->Queues[0].Concurrency, 1);
  auto workers =
      LoadText("pg_conn_str: x\nqueues:\n  - name: a\n    concurrency: 1024\n  - name: b\n    concurrency: 3\n");
  ASSERT_TRUE(workers) << workers.error().What();
  EXPECT_EQ(workers->Queues[0].Concurrency, 1024);
  EXPECT_EQ(workers->Queues[1].Concurrency, 3);

  const std::pair<const char*, const char*> bad[] = {
      {"claim_lease_seconds: 0\n", "claim_lease_seconds: must be a whole number from 1 to 86400, not \"0\""},
      {"claim_lease_seconds: 1.5\n", "claim_lease_seconds: must be a whole number from 1 to 86400, not \"1.5\""},
      {"claim_lease_seconds: ''\n", "claim_lease_seconds: must be a whole number from 1 to 86400, not \"\""},
      {"stop_grace_seconds: 26\n", "stop_grace_seconds: must be a whole number from 0 to 25, not \"26\""},
      {"stop_grace_seconds: -1\n", "stop_grace_seconds: must be a whole number from 0 to 25, not \"-1\""},
      {"queues:\n  - name: a\n    timeout_seconds: soon\n",
       "queues[0].timeout_seconds: must be a whole number from 0 to"},
      {"queues:\n  - name: a\n    concurrency: 0\n",
       "queues[0].concurrency: must be a whole number from 1 to 1024, not \"0\""},
      {"queues:\n  - name: a\n    concurrency: 1025\n", "queues[0].concurrency: must be a whole number from 1 to 1024"},
      {"queues:\n  - name: a\n    concurrency: two\n", "queues[0].concurrency: must be a whole number from 1 to 1024"},
  };
  for (const auto& [text, want] : bad) {
    auto cfg = LoadText(std::string("pg_conn_str: x\n") + text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_NE(cfg.error().What().find(want), std::string::npos) << cfg.error().What();
    EXPECT_TRUE(cfg.error().What().starts_with("failed to decode config file: ")) << cfg.error().What();
  }
}

TEST(LoadConfig, HeartbeatTimeout) {
  auto cfg = LoadText(
      "pg_conn_str: x\nqueues:\n  - name: a\n    heartbeat_timeout: 1m30s\n  - name: b\n"
      "  - name: c\n    heartbeat_timeout:\n");
  ASSERT_TRUE(cfg) << cfg.error().What();
  EXPECT_EQ(cfg->Queues[0].HeartbeatTimeout, std::chrono::seconds(90));
  EXPECT_EQ(cfg->Queues[1].HeartbeatTimeout.count(), 0) << "unset: no limit";
  EXPECT_EQ(cfg->Queues[2].HeartbeatTimeout.count(), 0) << "null: unset";

  // The error names the entry and its queue, also when the name comes after
  // the key.
  const std::pair<const char*, const char*> bad[] = {
      {"  - name: exports\n    heartbeat_timeout: 0s\n",
       "queues[0].heartbeat_timeout of queue \"exports\": \"0s\" is no time at all"},
      {"  - heartbeat_timeout: -5s\n    name: exports\n",
       "queues[0].heartbeat_timeout of queue \"exports\": \"-5s\" is not a duration"},
      {"  - name: a\n  - name: exports\n    heartbeat_timeout: soon\n",
       "queues[1].heartbeat_timeout of queue \"exports\": \"soon\" is not a duration"},
      {"  - name: exports\n    heartbeat_timeout: 30\n",
       "queues[0].heartbeat_timeout of queue \"exports\": \"30\" is not a duration"},
      {"  - name: exports\n    heartbeat_timeout: [1s]\n", "queues[0].heartbeat_timeout"},
  };
  for (const auto& [entry, want] : bad) {
    auto r = LoadText(std::string("pg_conn_str: x\nqueues:\n") + entry);
    ASSERT_FALSE(r) << entry;
    EXPECT_NE(r.error().What().find(want), std::string::npos) << r.error().What();
  }
}

TEST(LoadConfig, DecodeFailures) {
  struct Case {
    const char* label;
    const char* content;
    const char* cause;  // the whole cause when set; otherwise only the prefix is checked
  };
  const Case cases[] = {
      {"empty file", "", "EOF"},
      {"comments and blank lines", "# nothing here\n\n   \n# still nothing\n", "EOF"},
      {"syntax error", "pg_conn_str: [unclosed\n", nullptr},
      {"repeated top-level key", "pg_conn_str: a\npg_conn_str: b\n", nullptr},
      {"repeated unknown key", "pg_conn_str: a\nfoo: 1\nfoo: 2\n", nullptr},
      {"repeated queue key", "pg_conn_str: a\nqueues:\n  - name: a\n    name: b\n", nullptr},
      {"repeated secret key", "pg_conn_str: a\nqueues:\n  - secrets:\n      - env_key: A\n        env_key: B\n",
       nullptr},
      {"list as text", "pg_conn_str: [a, b]\n", nullptr},
      {"mapping as text", "pg_conn_str: a\nlog_level: {x: 1}\n", nullptr},
      {"text as list", "pg_conn_str: a\nqueues: emails\n", nullptr},
      {"text as queue entry", "pg_conn_str: a\nqueues: [emails]\n", nullptr},
      {"text as secrets", "pg_conn_str: a\nqueues:\n  - secrets: x\n", nullptr},
      {"list as secret entry", "pg_conn_str: a\nqueues:\n  - secrets: [[a]]\n", nullptr},
      {"document is a list", "- pg_conn_str: a\n", nullptr},
      {"document is text", "pg_conn_str\n", nullptr},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.content);
    ASSERT_FALSE(cfg.has_value()) << c.label;
    const std::string what = cfg.error().What();
    if (c.cause != nullptr) {
      EXPECT_EQ(what, std::string("failed to decode config file: ") + c.cause) << c.label;
    } else {
      EXPECT_TRUE(what.starts_with("failed to decode config file: ")) << c.label << ": " << what;
      EXPECT_GT(what.size(), std::string("failed to decode config file: ").size()) << c.label;
    }
  }
}

// Documents that are not well-formed YAML: each is refused as a whole, with
// the parser's words (and where it stopped).
TEST(LoadConfig, MalformedDocumentsAreRefused) {
  struct Case {
    const char* label;
    const char* content;
  };
  const Case cases[] = {
      {"unterminated double quote swallowing later keys",
       "pg_conn_str: \"host=/tmp\nqueues:\n  - name: a\n    command: 'true'\n"},
      {"unterminated single quote", "pg_conn_str: 'host=/tmp\nlog_level: info\n"},
      {"cut off inside a command string", "pg_conn_str: a\nqueues:\n  - name: q\n    command: \"sh -c 'ech"},
      {"cut off inside a single-quoted command", "pg_conn_str: a\nqueues:\n  - name: q\n    command: 'echo hi"},
      {"key line without a colon", "pg_conn_str: a\nqueues\n  - name: q\n"},
      {"key line without a colon at the end", "pg_conn_str: a\nlog_level\n"},
      {"tab as indentation", "pg_conn_str: a\nqueues:\n\t- name: q\n"},
      {"tab indenting a mapping entry", "pg_conn_str: a\nqueues:\n  - name: q\n\t command: x\n"},
      {"comment glued to a double-quoted scalar", "pg_conn_str: \"a\"# note\n"},
      {"comment glued to a single-quoted scalar", "pg_conn_str: 'a'#note\n"},
      {"text after a quoted scalar", "pg_conn_str: \"a\" b\n"},
      {"entry indented less than its siblings", "pg_conn_str: a\nqueues:\n  - name: q\n   command: x\n"},
      {"entry indented more than its siblings", "pg_conn_str: a\nqueues:\n  - name: q\n      command: x\n"},
      {"top-level key indented", "pg_conn_str: a\n  log_level: info\n"},
      {"sequence item beside a mapping", "pg_conn_str: a\n- name: q\n"},
      {"unclosed flow sequence", "pg_conn_str: a\nqueues: [{name: q}\n"},
      {"unclosed flow mapping", "pg_conn_str: a\nqueues:\n  - {name: q, command: x\n"},
      {"flow mapping without a comma", "pg_conn_str: {a: 1 b: 2}\n"},
      {"stray closing bracket", "pg_conn_str: a]\nlog_level: ]\n"},
      {"alias to an unknown anchor", "pg_conn_str: *nowhere\n"},
      {"two anchors on one value", "pg_conn_str: &a &b x\n"},
      {"double-quoted bad escape", "pg_conn_str: \"a\\qb\"\n"},
      {"mapping value on a plain scalar line", "pg_conn_str: a: b\n"},
      {"block scalar indicator with garbage", "pg_conn_str: |x\n  a\n"},
      {"repeated YAML directive", "%YAML 1.2\n%YAML 1.2\n---\npg_conn_str: a\n"},
      {"unsupported YAML version", "%YAML 2.0\n---\npg_conn_str: a\n"},
      {"block sequence on a key's line", "pg_conn_str: a\nqueues: - name: q\n"},
      {"text after a folded block", "pg_conn_str: >\n a\n  b\nx\n"},
      {"unknown tag handle", "pg_conn_str: !e!x a\n"},
      {"reserved indicator starting a plain scalar", "pg_conn_str: @a\n"},
      {"multi-line plain key", "pg_conn_str\nx: a\n"},
      {"document end followed by text", "pg_conn_str: a\n... x\n"},
      {"repeated key in a flow mapping", "pg_conn_str: a\nqueues: [{name: a, name: b}]\n"},
  };
  const std::string prefix = "failed to decode config file: ";
  for (const auto& c : cases) {
    auto cfg = LoadText(c.content);
    ASSERT_FALSE(cfg.has_value()) << c.label << " was accepted";
    const std::string what = cfg.error().What();
    EXPECT_TRUE(what.starts_with(prefix)) << c.label << ": " << what;
    EXPECT_GT(what.size(), prefix.size() + 10) << c.label << ": " << what;
  }
}

// Forms that look unusual but are well-formed keep working.
TEST(LoadConfig, WellFormedVariants) {
  struct Case {
    const char* label;
    const char* content;
    const char* conn;
    const char* command;  // of the single queue
  };
  const Case cases[] = {
      {"flow style", "{pg_conn_str: a, queues: [{name: q, command: x}]}", "a", "x"},
      {"comment after a quoted scalar", "pg_conn_str: \"a\" # note\nqueues: [{name: q, command: x}]\n", "a", "x"},
      {"hash inside a plain scalar", "pg_conn_str: a#b\nqueues: [{name: q, command: 'echo #1'}]\n", "a#b", "echo #1"},
      {"literal block command",
       "pg_conn_str: a\nqueues:\n  - name: q\n    command: |\n      echo one\n      echo two\n", "a",
       "echo one\necho two\n"},
      {"folded plain continuation", "pg_conn_str: host=/tmp\n  dbname=x\nqueues: [{name: q, command: x}]\n",
       "host=/tmp dbname=x", "x"},
      {"anchor and alias", "pg_conn_str: &c a\nqueues: [{name: q, command: *c}]\n", "a", "a"},
      {"explicit document start and end", "---\npg_conn_str: a\nqueues: [{name: q, command: x}]\n...\n", "a", "x"},
      {"YAML directive", "%YAML 1.2\n---\npg_conn_str: a\nqueues: [{name: q, command: x}]\n", "a", "x"},
      {"string tag", "pg_conn_str: !!str 0x10\nqueues: [{name: q, command: x}]\n", "0x10", "x"},
      {"broken second document is not read", "pg_conn_str: a\nqueues: [{name: q, command: x}]\n---\n[\"\n", "a", "x"},
      {"windows line ends", "pg_conn_str: a\r\nqueues:\r\n  - name: q\r\n    command: x\r\n", "a", "x"},
  };
  for (const auto& c : cases) {
    auto cfg = LoadText(c.content);
    ASSERT_TRUE(cfg.has_value()) << c.label << ": " << cfg.error().What();
    EXPECT_EQ(cfg->PGConnStr, c.conn) << c.label;
    ASSERT_EQ(cfg->Queues.size(), 1u) << c.label;
    EXPECT_EQ(cfg->Queues[0].Command, c.command) << c.label;
  }
}

TEST(LoadConfig, MaxOutputBytes) {
  struct Case {
    const char* value;  // nullptr: key absent
    std::size_t want;   // 0: refused
  };
  const Case cases[] = {
      {nullptr, std::size_t{64} << 20},
      {"~", std::size_t{64} << 20},
      {"1", 1},
      {"1048576", 1048576},
      {"'4096'", 4096},
      {"0", 0},
      {"-1", 0},
      {"+5", 0},
      {"1.5", 0},
      {"64MiB", 0},
      {"1e6", 0},
      {"0x10", 0},
      {"\"\"", 0},
      {"99999999999999999999999", 0},
      {"[1]", 0},
  };
  for (const auto& c : cases) {
    std::string text = "pg_conn_str: a\nqueues:\n  - name: q\n    command: x\n";
    if (c.value != nullptr) text += std::string("max_output_bytes: ") + c.value + "\n";
    auto cfg = LoadText(text);
    const char* label = c.value != nullptr ? c.value : "(absent)";
    if (c.want == 0) {
      ASSERT_FALSE(cfg.has_value()) << label;
      EXPECT_TRUE(cfg.error().What().starts_with("failed to decode config file: max_output_bytes: "))
          << label << ": " << cfg.error().What();
      continue;
    }
    ASSERT_TRUE(cfg.has_value()) << label << ": " << cfg.error().What();
    EXPECT_EQ(cfg->MaxOutputBytes, c.want) << label;
    ASSERT_EQ(cfg->Queues.size(), 1u);
    EXPECT_EQ(cfg->Queues[0].MaxOutputBytes, c.want) << label;
  }
}

TEST(CheckQueues, RefusesEntriesThatCouldNeverRun) {
  TempDir dir;
  const std::string file = dir.Write("plain-file", "x");
  const std::string missing = (dir.Path() / "typo").string();
  struct Case {
    const char* label;
    QueueConfig queue;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"command and no dir", {"q", "true", {}, ""}, ""},
      {"existing dir", {"q", "true", {}, dir.Path().string()}, ""},
      {"missing command", {"emails", "", {}, ""}, "queue \"emails\": command is required"},
      {"missing dir",
       {"emails", "true", {}, missing},
       "queue \"emails\": dir " + missing + ": no such file or directory"},
      {"dir is a file", {"emails", "true", {}, file}, "queue \"emails\": dir " + file + ": not a directory"},
      {"name of 63 bytes", {std::string(63, 'n'), "true", {}, ""}, ""},
      {"name over 63 bytes",
       {std::string(64, 'n'), "true", {}, ""},
       "queue \"" + std::string(64, 'n') + "\": queue name is 64 bytes long; the most is 63"},
      {"the cancel channel's name",
       {"drovane:cancel", "true", {}, ""},
       "queue \"drovane:cancel\": the name is reserved for cancelling running tasks"},
      // Refused when its worker is created, after the entries before it have started.
      {"empty name", {"", "true", {}, ""}, ""},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.PGConnStr = "a";
    cfg.Queues = {QueueConfig{"first", "true", {}, ""}, c.queue};
    auto st = cfg.CheckQueues();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << c.label << ": " << st.error().What();
    } else {
      ASSERT_FALSE(st.has_value()) << c.label;
      EXPECT_EQ(st.error().What(), c.error) << c.label;
    }
  }
}

TEST(LoadConfig, FifoIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string path = (dir.Path() / "config.yaml").string();
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  test::LogRecorder rec;
  // Nobody ever opens the FIFO for writing: a blocking open would never return.
  auto cfg = LoadConfig(path);
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().What(), "failed to open config file: open " + path + ": not a regular file");
  auto records = rec.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message, "Failed to open config file");
  EXPECT_EQ(records[1].level, log::kError);
}

TEST(LoadConfig, ConnectionStringRequired) {
  for (const char* content :
       {"pg_conn_str:\n", "pg_conn_str: \"\"\n", "pg_conn_str: ~\n", "log_level: info\n", "~\n", "---\n"}) {
    auto cfg = LoadText(content);
    ASSERT_FALSE(cfg.has_value()) << content;
    EXPECT_EQ(cfg.error().What(), "pg_conn_str is required") << content;
    EXPECT_EQ(cfg.error().Cause(), nullptr) << content;
  }
}

TEST(LoadConfig, MissingFileIsLoggedAndWrapped) {
  TempDir dir;
  std::string path = (dir.Path() / "config.yaml").string();
  test::LogRecorder rec;
  auto cfg = LoadConfig(path);
  ASSERT_FALSE(cfg.has_value());
  const std::string cause = "open " + path + ": no such file or directory";
  EXPECT_EQ(cfg.error().What(), "failed to open config file: " + cause);
  ASSERT_NE(cfg.error().Cause(), nullptr);
  EXPECT_EQ(cfg.error().Cause()->What(), cause);

  auto records = rec.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, log::kDebug);
  EXPECT_EQ(records[0].message, "Loading config");
  ASSERT_EQ(records[0].attrs.size(), 1u);
  EXPECT_EQ(records[0].attrs[0].key, "path");
  EXPECT_EQ(records[0].attrs[0].value.text, path);
  // Reported here with its path, and again by the caller with the returned error.
  EXPECT_EQ(records[1].level, log::kError);
  EXPECT_EQ(records[1].message, "Failed to open config file");
  ASSERT_EQ(records[1].attrs.size(), 2u);
  EXPECT_EQ(records[1].attrs[0].key, "path");
  EXPECT_EQ(records[1].attrs[0].value.text, path);
  EXPECT_EQ(records[1].attrs[1].key, "error");
  EXPECT_EQ(records[1].attrs[1].value.text, cause);
}

TEST(LoadConfig, DirectoryIsNotAConfig) {
  TempDir dir;
  auto cfg = LoadConfig(dir.Path().string());
  ASSERT_FALSE(cfg.has_value());
  EXPECT_TRUE(cfg.error().What().starts_with("failed to decode config file: read ")) << cfg.error().What();
}

}  // namespace
}  // namespace drovane::config

namespace drovane::config {
namespace {

TEST(OperationKeys, ReadAndChecked) {
  struct Case {
    const char* label;
    std::string yaml;   // after pg_conn_str
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"all off by default", "", ""},
      {"all set", "retention: 7d\nmetrics_listen: 127.0.0.1:9187\nlog_format: json\n", ""},
      {"text format", "log_format: text\n", ""},
      {"unknown format", "log_format: JSON\n", "log_format must be text or json, not \"JSON\""},
      {"retention without unit", "retention: 7\n",
       "invalid retention: \"7\" is not a duration such as 90s, 15m, 12h or 7d"},
      {"listen without port", "metrics_listen: localhost\n",
       "invalid metrics_listen: \"localhost\" is not host:port (no port)"},
      {"host names", "metrics_listen: :9187\nmetrics_hosts: [dash.example.com, 10.0.0.5, \"[fd00::1]\", fd00::2]\n",
       ""},
      {"host name with a port", "metrics_listen: :9187\nmetrics_hosts: [dash.example.com:443]\n",
       "failed to decode config file: metrics_hosts[0]: \"dash.example.com:443\" is not a host name (a name such as "
       "dash.example.com or an IP "
       "address, without a port)"},
      {"host name pattern", "metrics_listen: :9187\nmetrics_hosts: [a.example, \"*.example.com\"]\n",
       "failed to decode config file: metrics_hosts[1]: \"*.example.com\" is not a host name (a name such as "
       "dash.example.com or an IP address, "
       "without a port)"},
      {"empty host name", "metrics_listen: :9187\nmetrics_hosts: [\"\"]\n",
       "failed to decode config file: metrics_hosts[0]: \"\" is not a host name (a name such as dash.example.com or an "
       "IP address, without a port)"},
      {"host names not a list", "metrics_listen: :9187\nmetrics_hosts: dash.example.com\n", "?"},
      {"host names without the endpoint", "metrics_hosts: [dash.example.com]\n",
       "metrics_hosts: needs metrics_listen (the names are those of the metrics endpoint)"},
      {"collector", "otlp_endpoint: http://localhost:4318\n", ""},
      {"collector over https with a path", "otlp_endpoint: HTTPS://collector.example:443/otlp/\n", ""},
      {"collector by file", "otlp_endpoint: file:///etc/passwd\n",
       "invalid otlp_endpoint: the URL must start with http:// or https:// (such as http://localhost:4318)"},
      {"collector by another scheme", "otlp_endpoint: gopher://localhost:4318\n",
       "invalid otlp_endpoint: the URL must start with http:// or https:// (such as http://localhost:4318)"},
      {"collector without a scheme", "otlp_endpoint: localhost:4318\n",
       "invalid otlp_endpoint: the URL must start with http:// or https:// (such as http://localhost:4318)"},
      {"collector without a host", "otlp_endpoint: \"http://:4318\"\n",
       "invalid otlp_endpoint: the URL names no host (such as http://localhost:4318)"},
      {"collector with a password", "otlp_endpoint: http://user:secret@localhost:4318\n",
       "invalid otlp_endpoint: the URL must carry no user name or password"},
      {"collector with a query", "otlp_endpoint: http://localhost:4318/?x=1\n",
       "invalid otlp_endpoint: the URL must have no query or fragment"},
      {"collector with a newline", "otlp_endpoint: \"http://localhost:4318\\r\\nX-Injected: 1\"\n",
       "invalid otlp_endpoint: the URL holds a blank, a control character or a non-ASCII byte"},
      {"collector too long", "otlp_endpoint: http://" + std::string(3000, 'a') + "\n",
       "invalid otlp_endpoint: the URL is 3007 bytes long; the most is 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = LoadText("pg_conn_str: x\n" + c.yaml);
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().What();
    } else {
      ASSERT_FALSE(cfg);
      if (c.error != "?") {
        EXPECT_EQ(cfg.error().What(), c.error);
      }
    }
  }
  auto cfg = LoadText("pg_conn_str: x\nretention: 1d12h\nmetrics_listen: \"[::1]:9187\"\nlog_format: json\n");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->RetentionAge(), std::chrono::seconds(36 * 3600));
  ASSERT_TRUE(cfg->MetricsAddress());
  EXPECT_EQ(cfg->MetricsAddress()->Host, "::1");
  EXPECT_EQ(cfg->MetricsAddress()->Port, 9187);
  EXPECT_TRUE(cfg->JsonLog());
  auto off = LoadText("pg_conn_str: x\n");
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->RetentionAge());
  EXPECT_FALSE(off->MetricsAddress());
  EXPECT_FALSE(off->JsonLog());
}

TEST(LoadConfig, RetryDelay) {
  struct Case {
    const char* label;
    std::string entry;  // the queue entry's retry_delay line(s)
    std::int64_t base;  // seconds; 0: unset
    std::int64_t max;
    std::string error;  // empty: loads
  };
  const std::string at = "failed to decode config file: queues[0].retry_delay";
  const Case cases[] = {
      {"absent", "", 0, 0, ""},
      {"null", "    retry_delay:\n", 0, 0, ""},
      {"flow mapping", "    retry_delay: {base: 1s, max: 5m}\n", 1, 300, ""},
      {"block mapping", "    retry_delay:\n      base: 1m30s\n      max: 1h\n", 90, 3600, ""},
      {"equal", "    retry_delay: {base: 7d, max: 7d}\n", 604800, 604800, ""},
      {"scalar", "    retry_delay: 30s\n", 0, 0, at + ": must be a mapping such as {base: 1s, max: 5m}, not a scalar"},
      {"list", "    retry_delay: [1s, 5m]\n", 0, 0,
       at + ": must be a mapping such as {base: 1s, max: 5m}, not a sequence"},
      {"no max", "    retry_delay: {base: 1s}\n", 0, 0, at + ": needs both base and max, such as {base: 1s, max: 5m}"},
      {"no base", "    retry_delay: {max: 1s}\n", 0, 0, at + ": needs both base and max, such as {base: 1s, max: 5m}"},
      {"misspelt key", "    retry_delay: {base: 1s, maximum: 5m}\n", 0, 0,
       at + ".maximum: unknown key (known: base, max)"},
      {"zero", "    retry_delay: {base: 0s, max: 5m}\n", 0, 0,
       at + ".base: \"0s\" is no time at all: the duration must be longer than 0s"},
      {"no unit", "    retry_delay: {base: 5, max: 5m}\n", 0, 0,
       at + ".base: \"5\" is not a duration such as 90s, 15m, 12h or 7d"},
      {"negative", "    retry_delay: {base: -1s, max: 5m}\n", 0, 0,
       at + ".base: \"-1s\" is not a duration such as 90s, 15m, 12h or 7d"},
      {"max below base", "    retry_delay: {base: 5m, max: 1m}\n", 0, 0, at + ".max: must not be less than base"},
      {"max too long", "    retry_delay: {base: 1s, max: 8d}\n", 0, 0, at + ".max: must be at most 7d"},
      {"huge", "    retry_delay: {base: 1s, max: 99999999999999999999d}\n", 0, 0,
       at + ".max: \"99999999999999999999d\" is not a duration such as 90s, 15m, 12h or 7d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = LoadText("pg_conn_str: x\nqueues:\n  - name: a\n    command: 'true'\n" + c.entry);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().What();
    const auto& d = cfg->Queues.at(0).RetryDelay;
    if (c.base == 0) {
      EXPECT_FALSE(d);
      continue;
    }
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Base.count(), c.base);
    EXPECT_EQ(d->Max.count(), c.max);
  }
}

// The flow settings of a queue entry: what loads, and every refusal, which
// names the queue and the setting.
TEST(LoadConfig, FlowControl) {
  struct Case {
    const char* label;
    std::string entry;  // the queue entry's flow lines
    std::string error;  // empty: loads
  };
  const std::string q = "failed to decode config file: queue \"a\": ";
  const Case cases[] = {
      {"none", "", ""},
      {"rate limit", "    rate_limit: {tasks: 5, per: 1s}\n", ""},
      {"rate limit per group", "    group_by: [customer]\n    rate_limit: {tasks: 5, per: 1m, per_group: true}\n", ""},
      {"concurrency per group", "    group_by: [customer, id]\n    concurrency_per_group: 2\n", ""},
      {"fair", "    group_by: ['0', x]\n    fair: true\n", ""},
      {"null rate limit", "    rate_limit:\n", ""},
      {"rate limit not a mapping", "    rate_limit: 5\n",
       q + "rate_limit: must be a mapping such as {tasks: 10, per: 1s}, not a scalar"},
      {"no per", "    rate_limit: {tasks: 5}\n",
       q + "rate_limit: needs both tasks and per, such as {tasks: 10, per: 1s}"},
      {"no tasks", "    rate_limit: {per: 1s}\n",
       q + "rate_limit: needs both tasks and per, such as {tasks: 10, per: 1s}"},
      {"zero tasks", "    rate_limit: {tasks: 0, per: 1s}\n",
       q + "rate_limit.tasks: must be a whole number from 1 to 10000, not \"0\""},
      {"negative tasks", "    rate_limit: {tasks: -3, per: 1s}\n",
       q + "rate_limit.tasks: must be a whole number from 1 to 10000, not \"-3\""},
      {"huge tasks", "    rate_limit: {tasks: 99999999999, per: 1s}\n",
       q + "rate_limit.tasks: must be a whole number from 1 to 10000, not \"99999999999\""},
      {"per not a duration", "    rate_limit: {tasks: 5, per: fast}\n",
       q + "rate_limit.per: \"fast\" is not a duration such as 90s, 15m, 12h or 7d"},
      {"per zero", "    rate_limit: {tasks: 5, per: 0s}\n",
       q + "rate_limit.per: \"0s\" is no time at all: the duration must be longer than 0s"},
      {"per too long", "    rate_limit: {tasks: 5, per: 2d}\n", q + "rate_limit.per: must be at most 1d, not \"2d\""},
      {"misspelt key", "    rate_limit: {tasks: 5, per: 1s, pergroup: true}\n",
       q + "rate_limit.pergroup: unknown key (known: tasks, per, per_group)"},
      {"per_group without group_by", "    rate_limit: {tasks: 5, per: 1s, per_group: true}\n",
       q + "rate_limit.per_group: needs group_by (the path to the group)"},
      {"group_by not a list", "    group_by: customer\n    fair: true\n",
       q + "group_by: must be a list of texts, the path to the group in a task's input, such as [customer, id]; not a "
           "scalar"},
      {"group_by null", "    group_by:\n    fair: true\n",
       q + "group_by: must be a list of texts, the path to the group in a task's input, such as [customer, id]; not a "
           "null"},
      {"group_by empty", "    group_by: []\n    fair: true\n",
       q + "group_by: must not be empty (a task's whole input as its group is no group)"},
      {"group_by of a mapping", "    group_by: [{a: 1}]\n    fair: true\n",
       q + "group_by[0]: must be text (a key of an object or a position in an array), not a mapping"},
      {"group_by of a null", "    group_by: [a, ~]\n    fair: true\n",
       q + "group_by[1]: must be text (a key of an object or a position in an array), not a null"},
      {"group_by alone", "    group_by: [customer]\n",
       q + "group_by: has no effect without concurrency_per_group, fair or rate_limit with per_group: true"},
      {"concurrency_per_group without group_by", "    concurrency_per_group: 1\n",
       q + "concurrency_per_group: needs group_by (the path to the group)"},
      {"concurrency_per_group zero", "    group_by: [c]\n    concurrency_per_group: 0\n",
       q + "concurrency_per_group: must be a whole number from 1 to 10000, not \"0\""},
      {"concurrency_per_group null", "    group_by: [c]\n    concurrency_per_group:\n",
       q + "concurrency_per_group: must be a whole number from 1 to 10000, not null"},
      {"concurrency_per_group huge", "    group_by: [c]\n    concurrency_per_group: 100000\n",
       q + "concurrency_per_group: must be a whole number from 1 to 10000, not \"100000\""},
      {"fair without group_by", "    fair: true\n", q + "fair: needs group_by (the groups that take turns)"},
      {"fair not a bool", "    group_by: [c]\n    fair: maybe\n", q + "fair: must be true or false, not \"maybe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = LoadText("pg_conn_str: x\nqueues:\n  - name: a\n    command: 'true'\n" + c.entry);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_EQ(cfg.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().What();
  }
  auto cfg = LoadText(
      "pg_conn_str: x\nqueues:\n  - name: a\n    command: 'true'\n    group_by: [customer, '1']\n"
      "    concurrency_per_group: 3\n    fair: true\n    rate_limit: {tasks: 7, per: 1m30s, per_group: true}\n");
  ASSERT_TRUE(cfg) << cfg.error().What();
  const FlowConfig& f = cfg->Queues.at(0).Flow;
  EXPECT_EQ(f.GroupBy, (std::vector<std::string>{"customer", "1"}));
  EXPECT_EQ(f.ConcurrencyPerGroup, 3);
  EXPECT_TRUE(f.Fair);
  ASSERT_TRUE(f.RateLimit);
  EXPECT_EQ(f.RateLimit->Tasks, 7);
  EXPECT_EQ(f.RateLimit->Per.count(), 90);
  EXPECT_TRUE(f.RateLimit->PerGroup);
  EXPECT_TRUE(f.Limited());
  // Two entries of one queue name must not ask for two sets of limits.
  auto two = LoadText(
      "pg_conn_str: x\nqueues:\n  - name: a\n    command: 'true'\n    rate_limit: {tasks: 5, per: 1s}\n"
      "  - name: a\n    command: 'true'\n    rate_limit: {tasks: 6, per: 1s}\n");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().What(),
            "queue \"a\": queues[1] sets other flow limits (rate_limit, group_by, concurrency_per_group, fair) than "
            "queues[0] of the same name");
}

TEST(DynamicUserIds, RangeIsCheckedAtLoad) {
  const std::string queues = "queues:\n  - {name: a, command: x}\n  - {name: b, command: x}\n";
  struct Case {
    std::string range;
    std::string error;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"61184-65519", ""},
      {"70000-70001", ""},
      {"1000-1001", ""},
      {"2147483645-2147483646", ""},
      {"0-100", "must lie within 1000-2147483646"},
      {"999-2000", "must lie within 1000-2147483646"},
      {"1000-2147483647", "must lie within 1000-2147483646"},
      {"1000-4294967296", "is not a range of ids"},
      {"61184-65535", "holds 65535"},
      {"65535-70000", "holds 65535"},
      {"70001-70000", "ends before it begins"},
      {"70000", "is not a range of ids"},
      {"70000-", "is not a range of ids"},
      {"-70000", "is not a range of ids"},
      {"+1000-2000", "is not a range of ids"},
      {"1000-2000-3000", "is not a range of ids"},
      {"1000 - 2000", "is not a range of ids"},
      {"a-b", "is not a range of ids"},
      {"70000-70000", "the range holds 1 ids, fewer than the 2 queues without user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto cfg = LoadText("pg_conn_str: x\ndynamic_user_ids: \"" + c.range + "\"\n" + queues);
    if (c.error.empty()) {
      ASSERT_TRUE(cfg) << cfg.error().What();
      continue;
    }
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().What().starts_with("invalid dynamic_user_ids: ")) << cfg.error().What();
    EXPECT_NE(cfg.error().What().find(c.error), std::string::npos) << cfg.error().What();
  }
  // Unset or empty: no queue gets an id.
  for (const std::string top : {"", "dynamic_user_ids: \"\"\n", "dynamic_user_ids:\n"}) {
    auto cfg = LoadText("pg_conn_str: x\n" + top + queues);
    ASSERT_TRUE(cfg) << cfg.error().What();
    for (const auto& q : cfg->Queues) EXPECT_FALSE(q.DynamicId) << q.QueueName;
  }
}

TEST(DynamicUserIds, EachQueueGetsAStableIdOfItsOwn) {
  auto ids = [](const std::vector<std::string>& names, IdRange range) {
    std::vector<QueueConfig> queues;
    for (const auto& n : names) {
      QueueConfig q;
      q.QueueName = n;
      if (n == "named") q.User = "nobody";
      queues.push_back(q);
    }
    EXPECT_TRUE(AssignDynamicIds(queues, range));
    std::map<std::string, std::uint32_t> out;
    for (const auto& q : queues) {
      if (q.User.empty()) {
        EXPECT_TRUE(q.DynamicId) << q.QueueName;
        out[q.QueueName] = q.DynamicId.value_or(0);
      } else {
        EXPECT_FALSE(q.DynamicId) << q.QueueName;
      }
    }
    return out;
  };
  const IdRange wide{61184, 65519};
  auto base = ids({"emails", "reports", "named", "emails"}, wide);
  ASSERT_EQ(base.size(), 2u);
  // FNV-1a of the name, modulo the range's size, from its first id.
  EXPECT_EQ(base["emails"], 61184u + 3339240540u % 4336u);
  EXPECT_NE(base["emails"], base["reports"]);
  // The order of the entries and the other queues do not move a queue's id.
  auto other = ids({"audit", "reports", "emails"}, wide);
  EXPECT_EQ(other["emails"], base["emails"]);
  EXPECT_EQ(other["reports"], base["reports"]);

  // Every id of a range just large enough is taken once; after the last
  // comes the first.
  const std::vector<std::string> many = {"q0", "q1", "q2", "q3", "q4", "q5", "q6", "q7"};
  auto full = ids(many, IdRange{70000, 70007});
  std::set<std::uint32_t> seen;
  for (const auto& [name, id] : full) {
    EXPECT_GE(id, 70000u);
    EXPECT_LE(id, 70007u);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), many.size());
  EXPECT_EQ(ids(many, IdRange{70000, 70007}), full);
}

TEST(OperationKeys, Durations) {
  struct Case {
    const char* text;
    std::int64_t seconds;  // 0: refused
  };
  const Case cases[] = {
      {"90s", 90},       {"15m", 900},      {"12h", 43200}, {"7d", 604800},
      {"1d12h", 129600}, {"1h30m5s", 5405}, {"", 0},        {"7", 0},
      {"d", 0},          {"-1d", 0},        {"0s", 0},      {"1w", 0},
      {"1.5h", 0},       {" 1h", 0},        {"1h ", 0},     {"99999999999999999999s", 0},
      {"36700d", 0},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    if (c.seconds == 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->count(), c.seconds) << c.text;
    }
  }
}

TEST(OperationKeys, ZeroIsADurationOnlyWhereAskedFor) {
  for (const char* text : {"0s", "0m", "0d0h"}) {
    auto refused = ParseDuration(text);
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error().What(),
              "\"" + std::string(text) + "\" is no time at all: the duration must be longer than 0s");
    auto taken = ParseDuration(text, true);
    ASSERT_TRUE(taken) << text;
    EXPECT_EQ(taken->count(), 0);
  }
  for (const char* text : {"", "0", "-0s", "s"}) EXPECT_FALSE(ParseDuration(text, true)) << text;
  EXPECT_EQ(ParseDuration("90s", true)->count(), 90);
}

TEST(Schedules, CheckedAtLoad) {
  struct Case {
    const char* label;
    std::string entry;  // one item of schedules:
    std::string error;  // empty: loads
  };
  const Case cases[] = {
      {"a day that never comes", "cron: \"0 0 30 2 *\"",
       "schedule \"s\": cron \"0 0 30 2 *\" never fires (no tick within 8 years)"},
      {"the 31st of a short month", "cron: \"0 0 31 4,6 *\"", "never fires"},
      {"the 29th of February comes", "cron: \"0 0 29 2 *\"", ""},
      {"a misspelt zone", "cron: \"@hourly\"\n    timezone: Europe/Berln",
       "schedule \"s\": unknown time zone \"Europe/Berln\" (timezone takes an IANA name such as Europe/Berlin; "
       "empty is UTC)"},
      {"a bad expression in a good zone", "cron: \"61 * * * *\"\n    timezone: Europe/Berlin",
       "schedule \"s\": invalid cron \"61 * * * *\" in Europe/Berlin: minute: 61 is out of range 0-59"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = LoadText("pg_conn_str: x\nschedules:\n  - name: s\n    queue: q\n    " + c.entry + "\n");
    if (c.error.empty()) {
      EXPECT_TRUE(cfg) << cfg.error().What();
    } else {
      ASSERT_FALSE(cfg);
      EXPECT_NE(cfg.error().What().find(c.error), std::string::npos) << cfg.error().What();
    }
  }
}

TEST(Schedules, DataWrittenAsYamlIsTheJsonItStandsFor) {
  struct Case {
    std::string data;  // the value of data:
    std::string json;  // what the task gets; empty: refused
    std::string error = "";
  };
  const Case cases[] = {
      {"{to: ada, n: 3, ok: true, none: null, f: -1.5e3, s: '7', t: \"x\\\"y\"}",
       R"({"to":"ada","n":3,"ok":true,"none":null,"f":-1.5e3,"s":"7","t":"x\"y"})"},
      {"\n      report: daily\n      to: [ops, dev]\n      limits: {rows: 10, empty: }",
       R"({"report":"daily","to":["ops","dev"],"limits":{"rows":10,"empty":null}})"},
      {"[1, two, [], {}]", R"([1,"two",[],{}])"},
      {"{version: 1.10, on: yes}", R"({"version":1.10,"on":"yes"})"},
      {"{zip: 01234}", "", "schedules[0].data.zip: 01234 is a number that JSON cannot hold"},
      {"{n: 0x1f}", "", "schedules[0].data.n: 0x1f is a number that JSON cannot hold; quote it to pass it as text"},
      {"{n: .inf}", "", "schedules[0].data.n: .inf is a number"},
      {"'{\"a\": 1}'", R"({"a": 1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    auto cfg = LoadText(
        "pg_conn_str: x\nschedules:\n  - name: s\n    queue: q\n    cron: \"@daily\"\n    data: " + c.data + "\n");
    if (c.json.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_NE(cfg.error().What().find(c.error), std::string::npos) << cfg.error().What();
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().What();
    ASSERT_EQ(cfg->Schedules.size(), 1u);
    EXPECT_EQ(cfg->Schedules[0].Data, c.json);
  }
}

TEST(OperationKeys, ListenAddresses) {
  struct Case {
    const char* text;
    std::string host;  // empty: refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:9187", "127.0.0.1", 9187},
      {"localhost:1", "localhost", 1},
      {"[::]:65535", "::", 65535},
      {"0.0.0.0:0", "", 0},
      {"host:65536", "", 0},
      {"::1:9187", "", 0},
      {"[::1]9187", "", 0},
      {"host:port", "", 0},
      {"host:", "", 0},
      // Without a host: this machine only.
      {":9187", "127.0.0.1", 9187},
      {"9187", "127.0.0.1", 9187},
      {":", "", 0},
      {"0", "", 0},
      {":x", "", 0},
  };
  for (const auto& c : cases) {
    auto a = ParseListenAddress(c.text);
    if (c.host.empty()) {
      EXPECT_FALSE(a) << c.text;
    } else {
      ASSERT_TRUE(a) << c.text;
      EXPECT_EQ(a->Host, c.host) << c.text;
      EXPECT_EQ(a->Port, c.port) << c.text;
    }
  }
}

TEST(FleetKeys, TransactionPoolingAndTheListenersConnection) {
  struct Case {
    const char* label;
    std::string yaml;  // after pg_conn_str: pooled
    bool pooling;
    std::string listen;  // the listener's connection string
    std::string error;   // empty: loads
  };
  const Case cases[] = {
      {"neither: the listener shares pg_conn_str", "", false, "pooled", ""},
      {"a listener of its own without pooling", "listen_conn_str: direct\n", false, "direct", ""},
      {"pooling with a direct listener", "transaction_pooling: true\nlisten_conn_str: direct\n", true, "direct", ""},
      {"pooling written False", "transaction_pooling: False\n", false, "pooled", ""},
      {"pooling without a listener's string", "transaction_pooling: true\n", true, "",
       "listen_conn_str is required when transaction_pooling is true: the listener needs a direct connection to "
       "the server, since LISTEN does not work through a transaction pooler"},
      {"pooling with an empty listener's string", "transaction_pooling: true\nlisten_conn_str: ''\n", true, "",
       "listen_conn_str is required when transaction_pooling is true"},
      {"not a boolean", "transaction_pooling: yes\nlisten_conn_str: direct\n", false, "",
       "failed to decode config file: transaction_pooling: must be true or false, not \"yes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto cfg = LoadText("pg_conn_str: pooled\n" + c.yaml);
    if (!c.error.empty()) {
      ASSERT_FALSE(cfg);
      EXPECT_TRUE(cfg.error().What().starts_with(c.error)) << cfg.error().What();
      continue;
    }
    ASSERT_TRUE(cfg) << cfg.error().What();
    EXPECT_EQ(cfg->TransactionPooling, c.pooling);
    EXPECT_EQ(cfg->ListenConnString(), c.listen);
    EXPECT_EQ(cfg->PGConnStr, "pooled");
  }
}

}  // namespace
}  // namespace drovane::config
