// drovane config check, through the built executable: what the service
// ignores or reads otherwise than meant, what stops it, and what it runs.
#include "admin/config_check.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace drovane {
namespace {

using test::Outcome;
using test::TempDir;

// std::getline drops the newline, so a text that ends in one yields no empty last line. An
// unfinished last line is kept, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The finding lines of the report (those that start with error: or warning:).
std::vector<std::string> Findings(const std::string& out) {
  // Keeps the order of the report, which the tests compare as well. The colon and space in the
  // prefix keep out summary lines such as "config.yaml: 0 errors, 0 warnings."
  std::vector<std::string> got;
  for (const auto& line : Lines(out)) {
    if (line.starts_with("error: ") || line.starts_with("warning: ")) got.push_back(line);
  }
  return got;
}

// Each case gets a directory of its own and compares the whole list of findings, so an extra or
// reordered one fails too. Warnings alone leave the exit status at 0, while a single error makes
// it 1.
TEST(ConfigCheck, FindingsAndStatus) {
  struct Case {
    const char* label;
    std::string yaml;
    std::vector<std::string> findings;
    int status;
  };
  // A valid connection string without a password, so it adds no finding of its own. Names under
  // .example are reserved and lead to no real server, so a passing case also shows that the check
  // needs no database.
  const std::string base = "pg_conn_str: \"host=db.example dbname=app user=drovane\"\n";
  // One mistake can give two findings: the misspelled env_kye is reported as unknown, and the
  // secret is then left with an empty env_key. The password file case lists no findings because
  // the loop below checks it separately.
  const Case cases[] = {
      {"clean", base + "log_level: warn\nqueues:\n  - name: a\n    command: cat\n", {}, 0},
      {"typos",
       base + "log_levle: debug\nqueues:\n  - name: a\n    command: cat\n    concurency: 4\n    secrets:\n"
              "      - name: s\n        env_kye: S\nQueues: []\nschedules:\n  - name: n\n    queue: a\n"
              "    cron: '@hourly'\n    timzone: UTC\n",
       {"warning: log_levle: unknown key, ignored (did you mean log_level?)",
        "warning: queues[0].concurency: unknown key, ignored (did you mean concurrency?)",
        "warning: queues[0].secrets[0].env_kye: unknown key, ignored (did you mean env_key?)",
        "warning: Queues: unknown key, ignored (did you mean queues?)",
        "warning: schedules[0].timzone: unknown key, ignored (did you mean timezone?)",
        "warning: queues[0].secrets[0]: env_key is empty: the command gets no usable variable"},
       0},
      {"a log level read as warn",
       base + "log_level: verbose\n",
       {"warning: log_level: \"verbose\" names no level and is read as warn (the levels are debug, info, warn and "
        "error, in any case, optionally with an offset such as warn+2)"},
       0},
      {"a key far from any", base + "colour: blue\n", {"warning: colour: unknown key, ignored"}, 0},
      {"a schedule no queue here serves",
       base + "schedules:\n  - name: n\n    queue: elsewhere\n    cron: '@hourly'\n",
       {"warning: schedule \"n\": no queue of this file serves queue \"elsewhere\" (another node's may)"},
       0},
      {"a queue without command or name",
       base + "queues:\n  - command: cat\n  - name: b\n",
       {"error: queue \"b\": command is required", "error: queues[0]: name is required (no worker starts without one)"},
       1},
      {"a missing dir",
       base + "queues:\n  - name: a\n    command: cat\n    dir: /nonexistent-drovane-dir\n",
       {"error: queue \"a\": dir /nonexistent-drovane-dir: no such file or directory"},
       1},
      {"an unreadable password file", base + "pg_password_file: /nonexistent-drovane-pass\n", {}, 1},
      {"not loadable", "log_level: info\n", {"error: pg_conn_str is required"}, 1},
      {"bad retry delay",
       base + "queues:\n  - name: a\n    command: cat\n    retry_delay: {base: 5m, max: 1m}\n",
       {"error: failed to decode config file: queues[0].retry_delay.max: must not be less than base"},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    dir.Write("config.yaml", c.yaml);
    ::chmod((dir.Path() / "config.yaml").c_str(), 0600);
    Outcome o = test::RunDrovane({"config", "check"}, dir.Path());
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, c.status) << o.out << o.err;
    const auto got = Findings(o.out);
    // The label is turned into a string so that the text is compared; two plain char pointers
    // would be compared by address.
    if (std::string(c.label) == "an unreadable password file") {
      // Has to be an ASSERT, since the next line reads got[0] and an empty list would have no such
      // element. Only the start of that message is checked.
      ASSERT_EQ(got.size(), 1u) << o.out;
      EXPECT_TRUE(got[0].starts_with("error: pg_password_file: ")) << got[0];
    } else {
      EXPECT_EQ(got, c.findings) << o.out;
    }
    // A good file must report 0 errors, with the number of warnings left open. Otherwise the
    // report must say that the service would not start.
    EXPECT_NE(o.out.find(c.status == 0 ? "config.yaml: 0 errors, " : "the service would not start."), std::string::npos)
        << o.out;
  }
}

TEST(ConfigCheck, ShowsWhatTheServiceWouldRunWithoutSecrets) {
  TempDir dir;
  dir.Write("pass", "s3cret-pass\n");
  // The level info+2 is expected to be shown as "log: 2", so info itself counts as 0. The values
  // in env and the content of the password file are distinctive words, which makes any leak into
  // the report easy to find.
  dir.Write("etc/drovane.yaml",
            "pg_conn_str: \"host=db.example dbname=app user=drovane\"\n"
            "pg_password_file: " +
                (dir.Path() / "pass").string() +
                "\n"
                "log_level: info+2\n"
                "retention: 30d\n"
                "queues:\n"
                "  - name: emails\n"
                "    command: /opt/jobs/send-email\n"
                "    concurrency: 3\n"
                "    timeout_seconds: 90\n"
                "    retry_delay: {base: 1s, max: 5m}\n"
                "    clean_env: true\n"
                "    env: {LANG: C.UTF-8, TOKEN: hidden-value}\n"
                "    limits: {open_files: 64}\n"
                "    secrets:\n"
                "      - name: smtp-password\n"
                "        env_key: SMTP_PASSWORD\n"
                "schedules:\n"
                "  - name: nightly\n"
                "    queue: emails\n"
                "    cron: '0 3 * * *'\n"
                "    timezone: Europe/Paris\n");
  ::chmod((dir.Path() / "pass").c_str(), 0600);
  ::chmod((dir.Path() / "etc/drovane.yaml").c_str(), 0600);
  Outcome o = test::RunDrovane({"config", "check", "--config", "etc/drovane.yaml"}, dir.Path());
  ASSERT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(o.err, "");
  // Each part is searched for on its own, so their order is not checked. The part ", password from
  // " stops there because the path of the file lies in the temporary directory and differs from
  // run to run.
  for (const char* part :
       {"The service would run with etc/drovane.yaml:\n", "host=db.example", "dbname=app", "user=drovane",
        ", password from ", "  log: 2, text lines\n", "  retention: 30d\n", "  queues: 1\n", "    emails: 3 workers\n",
        "      command: sh -c /opt/jobs/send-email\n", "      time limit: 90s\n",
        "      retry delay: 1s after the first attempt, doubling, at most 5m\n",
        "      environment: clean; set: LANG TOKEN\n", "      secrets: smtp-password as SMTP_PASSWORD\n",
        "      limits: open_files 64\n", "    nightly: cron \"0 3 * * *\" in Europe/Paris into queue emails\n",
        "etc/drovane.yaml: 0 errors, 0 warnings.\n"}) {
    EXPECT_NE(o.out.find(part), std::string::npos) << part << " missing in:\n" << o.out;
  }
  // The report names the password file and the variable TOKEN, but neither content may appear in
  // it.
  EXPECT_EQ(o.out.find("s3cret"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("hidden-value"), std::string::npos) << o.out;

  // A password in the connection string is never shown either.
  dir.Write("config.yaml", "pg_conn_str: \"host=db.example password=hunter2\"\n");
  ::chmod((dir.Path() / "config.yaml").c_str(), 0644);
  o = test::RunDrovane({"config", "check"}, dir.Path());
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_NE(o.out.find("password=(hidden)"), std::string::npos) << o.out;
  EXPECT_EQ(o.out.find("hunter2"), std::string::npos) << o.out;
  // The warning needs both conditions met here: a password in the connection string and the mode
  // 0644, which lets other users read the file.
  EXPECT_EQ(Findings(o.out),
            std::vector<std::string>{"warning: pg_conn_str: holds the database password and the file is readable by "
                                     "other users (chmod 600 the file, or move the password to a file named by "
                                     "pg_password_file)"});
  // --strict fails on warnings.
  o = test::RunDrovane({"config", "check", "--strict"}, dir.Path());
  // File and mode are as in the run before, so the flag alone turns the exit status from 0 to 1.
  EXPECT_EQ(o.status, 1) << o.out;
}

TEST(ConfigCheck, NamesTheQueuesWhoseSecretsOtherQueuesCanRead) {
  const std::string base = "pg_conn_str: \"host=db.example dbname=app user=drovane\"\n";
  // Queues a and b each have a secret and c has none. So c appears among those who can read the
  // secrets of others, but gets no warning of its own.
  const std::string queues =
      "queues:\n"
      "  - {name: a, command: cat, secrets: [{name: s, env_key: S}]}\n"
      "  - {name: b, command: cat, secrets: [{name: t, env_key: T}]}\n"
      "  - {name: c, command: cat}\n";
  TempDir dir;
  dir.Write("config.yaml", base + queues);
  ::chmod((dir.Path() / "config.yaml").c_str(), 0600);
  // All three run as the service's user.
  Outcome o = test::RunDrovane({"config", "check"}, dir.Path());
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  const std::string fix =
      " (set dynamic_user_ids, or give each queue a user of its own that is neither root nor the service's)";
  EXPECT_EQ(Findings(o.out), (std::vector<std::string>{
                                 "warning: queue \"a\": its secrets can be read by the commands of b, c" + fix,
                                 "warning: queue \"b\": its secrets can be read by the commands of a, c" + fix,
                             }))
      << o.out;
  // The skip returns from the test here, so the checks above still count for an ordinary user and
  // only the part with dynamic ids is left out.
  if (::geteuid() != 0) GTEST_SKIP() << "running commands as dynamic ids needs root";
  // Each with an id of its own: nothing to say, and each queue's id shown.
  dir.Write("config.yaml", base + "dynamic_user_ids: 61184-65519\n" + queues);
  ::chmod((dir.Path() / "config.yaml").c_str(), 0600);
  // With --strict a status of 0 also rules out warnings, so the dynamic ids must have settled both
  // findings from the first run.
  o = test::RunDrovane({"config", "check", "--strict"}, dir.Path());
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_EQ(Findings(o.out), std::vector<std::string>{}) << o.out;
  // Every id from 61184 to 65519 begins with 6, so this matches whichever one the queue is given.
  EXPECT_NE(o.out.find("      user: dynamic id 6"), std::string::npos) << o.out;
}

TEST(ConfigCheck, TheShippedConfigurationsPass) {
  // The example (as scripts/run fills it in) and the packaged configuration.
  std::ifstream example(std::string(DROVANE_SOURCE_DIR) + "/examples/config.yaml");
  std::ifstream packaged(std::string(DROVANE_SOURCE_DIR) + "/packaging/config.yaml");
  std::stringstream e, p;
  // Copies the whole file into the stream. If the file could not be opened, the text stays empty,
  // and the replace of @CONN@ below then throws std::out_of_range because find returns npos.
  e << example.rdbuf();
  p << packaged.rdbuf();
  std::string filled = e.str();
  // The 6 is the length of @CONN@. Only its first occurrence is replaced, and the marker has to be
  // present.
  filled.replace(filled.find("@CONN@"), 6, "host=db.example");
  // Looks again from the start after each replacement until no marker is left. The 10 is the
  // length of @EXAMPLES@, so both numbers must change if the markers do.
  for (std::size_t at; (at = filled.find("@EXAMPLES@")) != std::string::npos;) {
    filled.replace(at, 10, std::string(DROVANE_SOURCE_DIR) + "/examples");
  }
  for (const std::string& text : {filled, p.str()}) {
    TempDir dir;
    dir.Write("config.yaml", text);
    ::chmod((dir.Path() / "config.yaml").c_str(), 0600);
    // With --strict a mere warning fails as well, so a key that is renamed in the program but not
    // in these files is caught here.
    Outcome o = test::RunDrovane({"config", "check", "--strict"}, dir.Path());
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("retry delay: 1"), std::string::npos) << o.out;
  }
}

TEST(ConfigCheck, Suggestions) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The part before the last dot decides which keys are candidates: concurency is matched within a
  // queue but not at the top level, and the index plays no role. An empty result means no
  // suggestion, as for names under env, which the user chooses freely.
  const Case cases[] = {
      {"concurency", ""},  // not a top-level key
      {"queues[3].concurency", "concurrency"},
      {"queues[0].Command", "command"},
      {"queues[0].secrets[2].nme", "name"},
      {"schedules[0].cronn", "cron"},
      {"log_levle", "log_level"},
      {"pg_connstr", "pg_conn_str"},
      {"queues[0].env.x", ""},
      {"something", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(admin::SuggestKey(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace drovane
