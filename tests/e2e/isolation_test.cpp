// Commands kept apart from the service, with the built executable as root: a
// queue's user and limits, a clean environment, the database password in a
// file of its own, a warning for a config file that others can read, and no
// command left running by a killed service.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/conn_string.hpp"
#include "support/eventually.hpp"
#include "support/posix.hpp"
#include "support/service.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

// The tests of this fixture follow one pattern: write a configuration, enqueue tasks, run the
// built service, stop it, and then judge what the command reported in its output document or in a
// file in the test directory. Where a setting is expected to hold something back, a second queue
// or case without it often serves as the control.
class Isolation : public ServiceTest {
 protected:
  // A skip raised in SetUp keeps the test body from running, so without root the tests report as
  // skipped rather than failed.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs commands as other users: needs root";
  }

  // A field of the output document of the one completed task of the queue.
  std::string Field(const std::string& queue, const std::string& key) {
    // The names are spliced into the SQL as they are, so pass plain literals without quotes. The
    // ->> operator yields text, which is why callers compare numbers as strings such as "65534".
    // The queue must have a single completed task, or it is open which row answers.
    return db.Value("SELECT out_data->>'" + key + "' FROM drovane.completed_task WHERE queue = '" + queue + "'");
  }

  // The variables in a file written by `env`, by name.
  std::map<std::string, std::string> EnvFile(const std::string& name) {
    std::map<std::string, std::string> vars;
    std::istringstream in(dir.Read(name));
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      // The split is at the first '=', so a value may itself hold one: "A=b=c" gives A the value
      // "b=c". A line without '=' is dropped, which means a value that spans lines keeps its first
      // line here.
      if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return vars;
  }

  // Call this after the file is written, so that the mode is exact whatever umask the write ran
  // under. The ASSERT leaves this helper but not the calling test.
  void Chmod(const std::string& name, mode_t mode) { ASSERT_EQ(::chmod((dir / name).c_str(), mode), 0); }

  // Runs one task on each of the queues of the written configuration under
  // a service that is stopped once they have completed.
  void RunOneTaskEach(const std::vector<std::string>& queues) {
    // The tasks are in the queues before the service starts, so it finds them waiting.
    for (const auto& q : queues) Enqueue(q, "{}", false);
    ServiceProcess p(dir.Path());
    // The count covers the whole table, so completed_task must be empty when this helper is
    // called. A failed ASSERT returns from the helper alone; callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", std::to_string(queues.size())))
        << p.Out() << p.Err();
    Stop(p);
  }
};

// Prints who the command runs as and whether it could read config.yaml.
const std::string kWhoAmI =
    "cat >/dev/null; if cat config.yaml >/dev/null 2>&1; then r=yes; else r=no; fi; "
    "printf '{\"uid\":\"%s\",\"gid\":\"%s\",\"groups\":\"%s\",\"home\":\"%s\",\"user\":\"%s\",\"logname\":\"%s\","
    "\"read\":\"%s\"}' \"$(id -u)\" \"$(id -g)\" \"$(id -G)\" \"$HOME\" \"$USER\" \"$LOGNAME\" \"$r\"";

// Two queues run the same command in the same directory and differ in the user key alone, so a
// difference in their answers comes from that key.
TEST_F(Isolation, AQueueOfNobodyRunsAsNobodyAndCannotReadTheConfig) {
  // Every other user may reach the directory: only the file's mode keeps them out.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
  WriteConfig("  - name: nobody\n    user: nobody\n    command: " + Cmd(kWhoAmI) +
              "\n  - name: own\n    command: " + Cmd(kWhoAmI) + "\n");
  // Root owns the file, so mode 0600 shuts out nobody while the service can still load it.
  Chmod("config.yaml", 0600);
  ASSERT_NO_FATAL_FAILURE(RunOneTaskEach({"nobody", "own"}));
  EXPECT_EQ(Field("nobody", "uid"), "65534");
  EXPECT_EQ(Field("nobody", "gid"), "65534");
  // `id -G` lists supplementary groups too, so a group kept from root would show up here as a
  // further number.
  EXPECT_EQ(Field("nobody", "groups"), "65534");
  EXPECT_EQ(Field("nobody", "home"), "/nonexistent");
  EXPECT_EQ(Field("nobody", "user"), "nobody");
  EXPECT_EQ(Field("nobody", "logname"), "nobody");
  EXPECT_EQ(Field("nobody", "read"), "no");
  // The service's own user could.
  EXPECT_EQ(Field("own", "uid"), "0");
  // This is the control for the "no" above: it shows that config.yaml is there to be read from the
  // command's working directory, so the refusal came from the file's mode.
  EXPECT_EQ(Field("own", "read"), "yes");
}

// The command reports its limits as the shell sees them and then tries them out. The second queue
// runs the same script without limits, which shows that the failures come from the limits and not
// from the machine.
TEST_F(Isolation, TheCommandSeesItsLimitsAndALargeAllocationFails) {
  // dash's ulimit: -v in KiB, -f in blocks of 512 bytes, -p processes.
  const std::string report =
      "cat >/dev/null; big=no; small=no; "
      "dd if=/dev/zero of=/dev/null bs=400M count=1 2>/dev/null && big=yes; "
      "dd if=/dev/zero of=/dev/null bs=10M count=1 2>/dev/null && small=yes; "
      "w=0; head -c 2000000 /dev/zero > big-$DROVANE_QUEUE 2>/dev/null || w=$?; "
      "printf '{\"v\":\"%s\",\"hv\":\"%s\",\"t\":\"%s\",\"n\":\"%s\",\"p\":\"%s\",\"f\":\"%s\",\"big\":\"%s\","
      "\"small\":\"%s\",\"w\":\"%s\"}' \"$(ulimit -v)\" \"$(ulimit -H -v)\" \"$(ulimit -t)\" \"$(ulimit -n)\" "
      "\"$(ulimit -p)\" \"$(ulimit -f)\" $big $small $w";
  // The output file carries the queue's name, so the two commands do not write to the same one.
  WriteConfig("  - name: limited\n    command: " + Cmd(report) +
              "\n    limits:\n      memory_bytes: 209715200\n      cpu_seconds: 30\n      open_files: 64\n"
              "      processes: 500\n      file_size_bytes: 1048576\n"
              "  - name: free\n    command: " +
              Cmd(report) + "\n");
  ASSERT_NO_FATAL_FAILURE(RunOneTaskEach({"limited", "free"}));
  // 209715200 bytes / 1024 = 204800 KiB.
  EXPECT_EQ(Field("limited", "v"), "204800");
  // The hard limit is lowered along with the soft one; otherwise the command could raise its own
  // limit again with ulimit.
  EXPECT_EQ(Field("limited", "hv"), "204800");
  EXPECT_EQ(Field("limited", "t"), "30");
  EXPECT_EQ(Field("limited", "n"), "64");
  EXPECT_EQ(Field("limited", "p"), "500");
  // 1048576 bytes / 512 = 2048 blocks.
  EXPECT_EQ(Field("limited", "f"), "2048");
  // dd allocates its whole block as one buffer: 400 MiB cannot fit in an address space of 200 MiB,
  // while 10 MiB can. The small one shows that dd itself still runs under the limit.
  EXPECT_EQ(Field("limited", "big"), "no");
  EXPECT_EQ(Field("limited", "small"), "yes");
  // A write beyond the file size limit fails (head reports it with status 1)
  // instead of killing the writer with SIGXFSZ.
  EXPECT_EQ(Field("limited", "w"), "1");
  // head was asked for 2000000 bytes; the file keeps the part that fitted, exactly up to the
  // limit.
  EXPECT_EQ(std::filesystem::file_size(dir / "big-limited"), 1048576u);
  // Without limits the same allocation and write succeed.
  EXPECT_EQ(Field("free", "v"), "unlimited");
  EXPECT_EQ(Field("free", "big"), "yes");
  EXPECT_EQ(Field("free", "w"), "0");
}

// Two queues, each with a secret of its own, whose commands run side by side
// and try to read each other's environment through /proc.
TEST_F(Isolation, QueuesReadEachOthersSecretsOnlyWhenTheyShareAUser) {
  db.Exec(
      "INSERT INTO drovane.secret (name, value) VALUES ('alpha-secret', 'alpha-value'), "
      "('beta-secret', 'beta-value')");
  // The commands may run as other users, who must be able to pass through this directory to reach
  // x.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms(0755));
  const std::string meeting = dir / "x";
  std::filesystem::create_directory(meeting);
  // Commands under different ids all create files here, so it is writable by everyone; the sticky
  // bit keeps one id from renaming or removing another's files.
  std::filesystem::permissions(meeting, std::filesystem::perms(01777));
  const std::string warning = "Other queues' commands can read this queue's secrets";
  // Each command leaves its shell's pid, waits for the other's, reads what it
  // can of the other's environment, and ends once the other has read too.
  const std::string probe =
      "cat >/dev/null; echo $$ > x/$DROVANE_QUEUE.tmp && mv x/$DROVANE_QUEUE.tmp x/$DROVANE_QUEUE.pid; "
      "while [ ! -e x/$OTHER.pid ]; do sleep 0.02; done; "
      "got=$(tr '\\0' '\\n' < /proc/$(cat x/$OTHER.pid)/environ 2>/dev/null | sed -n 's/^SECRET=//p'); "
      "touch x/$DROVANE_QUEUE.done; while [ ! -e x/$OTHER.done ]; do sleep 0.02; done; "
      "printf '{\"got\":\"%s\",\"uid\":\"%s\"}' \"$got\" \"$(id -u)\"";
  // Builds one queue entry. OTHER tells the probe whose files to wait for, and both secrets arrive
  // under the same variable, SECRET, so one probe serves both queues. The keys go last and must
  // bring their own indentation and newline.
  auto queue = [&](const std::string& name, const std::string& other, const std::string& keys) {
    return "  - name: " + name + "\n    command: " + Cmd(probe) + "\n    env: {OTHER: " + other +
           "}\n    secrets:\n      - name: " + name + "-secret\n        env_key: SECRET\n" + keys;
  };
  struct Case {
    std::string label;
    std::string keys;  // of each queue entry
    std::string top;
    bool shared;
  };
  // Both sharing cases matter: the queues can share a user because both name it, or because
  // neither does and both run as the service.
  const std::vector<Case> cases = {
      {"one user for both", "    user: nobody\n", "", true},
      {"both as the service", "", "", true},
      {"dynamic ids", "", "dynamic_user_ids: 61184-65519\n", false},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A pid file left from the case before would let a probe go on at once and look up a process
    // that has already ended. Root may remove these files despite the sticky bit.
    for (const auto& entry : std::filesystem::directory_iterator(meeting)) std::filesystem::remove(entry.path());
    // Both the wait for a count of 2 and Field need the table to hold this case's rows alone.
    db.Exec("DELETE FROM drovane.completed_task");
    WriteConfig(queue("alpha", "beta", c.keys) + queue("beta", "alpha", c.keys), "info", c.top);
    // Both tasks are needed: each probe loops until the other's files appear, so one alone would
    // never end.
    Enqueue("alpha", "{}", false);
    Enqueue("beta", "{}", false);
    ServiceProcess p(dir.Path(), "run" + std::to_string(run++));
    ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "2")) << p.Out() << p.Err();
    Stop(p);
    // Linux shows /proc/PID/environ to a process of the same user but refuses one of another
    // unprivileged user. The refused read leaves "got" empty, so an empty string is the expected
    // answer when the ids differ.
    EXPECT_EQ(Field("alpha", "got"), c.shared ? "beta-value" : "");
    EXPECT_EQ(Field("beta", "got"), c.shared ? "alpha-value" : "");
    auto lines = p.LinesWith(warning);
    if (c.shared) {
      // One warning for each queue, in the order of the configuration, since each is readable by
      // the other.
      ASSERT_EQ(lines.size(), 2u) << p.Out();
      EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("queue=alpha readers=beta"), std::string::npos) << lines[0];
      EXPECT_NE(lines[1].find("queue=beta readers=alpha"), std::string::npos) << lines[1];
      continue;
    }
    EXPECT_TRUE(lines.empty()) << p.Out();
    // Each queue ran as an id of its own from the range, which the start
    // logs.
    const std::string alpha = Field("alpha", "uid");
    const std::string beta = Field("beta", "uid");
    // Different ids are what keeps the secrets apart; the range checks below would also pass if
    // both queues had the same one.
    EXPECT_NE(alpha, beta);
    for (const auto& [name, uid] : {std::pair{"alpha", alpha}, std::pair{"beta", beta}}) {
      EXPECT_GE(std::stoul(uid), 61184u);
      EXPECT_LE(std::stoul(uid), 65519u);
      bool logged = false;
      for (const auto& line : p.LinesWith("Queue runs as a dynamic id")) {
        logged = logged || line.find(std::string("queue=") + name + " uid=" + uid) != std::string::npos;
      }
      EXPECT_TRUE(logged) << name << " " << uid << "\n" << p.Out();
    }
  }
}

TEST_F(Isolation, ABusyLoopIsStoppedAtItsCpuLimitOnEveryAttempt) {
  // Two attempts without a pause between them keep the test short while still showing that the
  // limit applies anew to a retry.
  db.Exec(
      "INSERT INTO drovane.queue (queue, backoff_path, backoff_int, max_attempts) "
      "VALUES ('spin', '{k}', '0 seconds', 2)");
  WriteConfig("  - name: spin\n    command: " + Cmd("cat >/dev/null; while :; do :; done") +
                  "\n    limits:\n      cpu_seconds: 1\n",
              "info");
  Enqueue("spin", R"({"k": 1})", false);

  ServiceProcess p(dir.Path());
  // The task never completes, so the wait is for it to leave the task table, which happens once
  // its attempts are used up.
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.task", "0", 60s)) << p.Out() << p.Err();
  // Each attempt ended by the kernel's signal; the second used up the attempts.
  EXPECT_EQ(db.Column("SELECT concat_ws('|', attempts, coalesce(exit_status::text, 'none'), reason) "
                      "FROM drovane.failed_task ORDER BY attempts"),
            (std::vector<std::string>{"1|none|signal", "2|none|attempts exhausted"}));
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task"), "0");
  Stop(p);
}

// Running and not a zombie.
bool Runs(pid_t pid) {
  // A process that is gone has no stat file, so the read fails and the answer is false.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The second field is the command name in parentheses and may itself hold spaces or ')', so the
  // search is for the last one. The state letter stands two places after it: in "42 (sh) R 1" the
  // ')' is at 6 and 'R' at 8. A zombie has ended and merely waits to be reaped, so it does not
  // count as running.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// SIGKILL cannot be caught, so the service gets no chance to stop its command on the way out; the
// command must end without its help.
TEST_F(Isolation, ACommandEndsWithItsServiceKilledBySigkill) {
  // The pid is written to another name and then moved into place, so a spin.pid that exists is
  // complete. The loop never ends by itself, so the command cannot be gone by chance.
  WriteConfig("  - name: spin\n    command: " +
              Cmd("cat >/dev/null; echo $$ > spin.tmp; mv spin.tmp spin.pid; "
                  "while :; do :; done") +
              "\n");
  Enqueue("spin", "{}", false);
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(WaitForFile(dir / "spin.pid")) << p.Out() << p.Err();
  const pid_t shell = std::stoi(dir.Read("spin.pid"));
  // Without this check, a command that had already died would pass the test below for the wrong
  // reason.
  ASSERT_TRUE(Runs(shell));

  p.Signal(SIGKILL);
  (void)p.Wait(10s);
  const bool gone = test::Eventually([&] { return !Runs(shell); }, 1s);
  // A command that survived would keep a processor busy long after the test, so it is ended here
  // before the failure is reported.
  if (!gone) ::kill(shell, SIGKILL);
  EXPECT_TRUE(gone) << "the command outlived its service by more than a second";
}

// Three queues dump their environment to files of their own: one with clean_env alone, one that
// also passes two variables on, and one without clean_env for comparison.
TEST_F(Isolation, ACleanEnvironmentHoldsOnlyWhatTheQueueGives) {
  db.Exec("INSERT INTO drovane.secret (name, value) VALUES ('tok', 'secret value')");
  const std::string dump = "cat >/dev/null; env > \"$OUT\"; echo '{}'";
  WriteConfig("  - name: clean\n    clean_env: true\n    command: " + Cmd(dump) +
              "\n    env:\n      OUT: clean.env\n      FIXED: a b\n"
              "    secrets:\n      - name: tok\n        env_key: TOKEN\n"
              "  - name: kept\n    clean_env: true\n    pass_env: [PATH, SERVICE_ONLY]\n    command: " +
              Cmd(dump) +
              "\n    env:\n      OUT: kept.env\n"
              "  - name: inherited\n    command: " +
              Cmd(dump) +
              "\n    env:\n      OUT: inherited.env\n"
              "    secrets:\n      - name: tok\n        env_key: TOKEN\n");
  Enqueue("clean", "{}", false);
  Enqueue("kept", "{}", false);
  Enqueue("inherited", "{}", false);

  // SERVICE_ONLY is a marker that can come from the service's environment alone, so finding it in
  // a dump proves that the variable was handed down.
  ServiceProcess p(dir.Path(), "drovane", {},
                   {"SERVICE_ONLY=leak", "LANG=C.UTF-8", "TZ=UTC", "PGPASSWORD=service-password"});
  ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "3")) << p.Out() << p.Err();
  Stop(p);

  auto clean = EnvFile("clean.env");
  // A fixed search path, not the one the service was started with; the queue "kept" below gets the
  // service's own by naming PATH in pass_env.
  EXPECT_EQ(clean["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(clean["LANG"], "C.UTF-8");
  EXPECT_EQ(clean["TZ"], "UTC");
  EXPECT_EQ(clean["FIXED"], "a b");
  EXPECT_EQ(clean["TOKEN"], "secret value");
  // Checks the other direction: a variable outside this list fails by name. The lookups above add
  // an empty entry for a name that is missing, but those names are all on the list. PWD is allowed
  // because the shell sets it itself.
  for (const auto& [name, value] : clean) {
    const bool allowed = name == "PATH" || name == "HOME" || name == "USER" || name == "LOGNAME" || name == "LANG" ||
                         name == "TZ" || name == "OUT" || name == "FIXED" || name == "TOKEN" || name == "PWD" ||
                         name.starts_with("DROVANE_");
    EXPECT_TRUE(allowed) << name << "=" << value;
  }
  // Uses contains, since looking the name up with [] would insert it.
  EXPECT_FALSE(clean.contains("SERVICE_ONLY"));

  auto kept = EnvFile("kept.env");
  EXPECT_EQ(kept["SERVICE_ONLY"], "leak");
  // The service inherits PATH from this test process, so the test's own value is the one to
  // expect.
  EXPECT_EQ(kept["PATH"], std::string(std::getenv("PATH")));

  auto inherited = EnvFile("inherited.env");
  EXPECT_EQ(inherited["SERVICE_ONLY"], "leak");
  EXPECT_EQ(inherited["TOKEN"], "secret value");
  // The service's own credential is never handed down.
  for (const auto& env : {clean, kept, inherited}) EXPECT_FALSE(env.contains("PGPASSWORD"));
}

// Starts the service three times against one database: with the right password file, with a wrong
// password in it, and with the key removed so that libpq must find the password.
TEST_F(Isolation, APasswordFileConnectsAndThePasswordIsInNoLogLineOrCommand) {
  // The login role needs its password; the superuser's string has none.
  auto roleConn = db::WithConnStringValue(db.ConnString(), "user", "drovane");
  ASSERT_TRUE(roleConn.has_value());
  std::string top = "pg_password_file: " + (dir / "pgpass") + "\n";
  // Captures by reference, so a later call writes whatever top holds by then; the last part clears
  // top and calls this again to drop pg_password_file.
  auto writeConfig = [&] {
    // The debug level makes the log as talkative as it gets, which gives the search for the
    // password the most text to cover.
    dir.Write("config.yaml", "pg_conn_str: \"" + *roleConn + "\"\nlog_level: debug\n" + top +
                                 "queues:\n  - name: p\n"
                                 "    command: " +
                                 Cmd("cat >/dev/null; env > p.env; echo '{}'") + "\n");
  };
  writeConfig();
  // The file ends in a newline, as an editor would leave it; the connection succeeds only if that
  // is not taken as part of the password.
  dir.Write("pgpass", std::string(kRolePassword) + "\n");
  Chmod("pgpass", 0600);
  Enqueue("p", "{}", false);
  // No password file of libpq's own helps.
  const std::vector<std::string> env = {"PGPASSFILE=" + (dir / "no-pgpass")};
  {
    ServiceProcess p(dir.Path(), "drovane", {}, env);
    ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "1")) << p.Out() << p.Err();
    Stop(p);
    EXPECT_EQ(p.Out().find(kRolePassword), std::string::npos) << p.Out();
    EXPECT_EQ(p.Err().find(kRolePassword), std::string::npos) << p.Err();
    // The command dumped its environment to this file, so the password must not have reached it
    // that way either.
    EXPECT_EQ(dir.Read("p.env").find(kRolePassword), std::string::npos);
  }

  // A wrong password fails the start without showing it.
  dir.Write("pgpass", "wrong-password-4711\n");
  {
    ServiceProcess p(dir.Path(), "wrong", {}, env);
    // The service gives up by itself, so nothing has to stop it.
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_NE(p.Out().find("Failed to create Drovane"), std::string::npos) << p.Out() << p.Err();
    EXPECT_EQ(p.Out().find("wrong-password-4711"), std::string::npos) << p.Out();
    EXPECT_EQ(p.Err().find("wrong-password-4711"), std::string::npos) << p.Err();
  }

  // Without pg_password_file, libpq's own password file still serves.
  top.clear();
  writeConfig();
  // The fields are host, port, database, user and password; the stars match any value, so the
  // entry applies to the role drovane wherever the test database listens.
  dir.Write("libpq-pass", std::string("*:*:*:drovane:") + kRolePassword + "\n");
  // libpq ignores a password file that group or others can access, so this mode is required for
  // the connection to work.
  Chmod("libpq-pass", 0600);
  Enqueue("p", "{}", false);
  {
    ServiceProcess p(dir.Path(), "libpq", {}, {"PGPASSFILE=" + (dir / "libpq-pass")});
    // The count is 2 because the task from the first part is still in the table.
    ASSERT_TRUE(Eventually("SELECT count(*) FROM drovane.completed_task", "2")) << p.Out() << p.Err();
    Stop(p);
  }
}

TEST_F(Isolation, AConfigWithAPasswordThatOthersCanReadGetsAWarning) {
  const std::string warning = "Config file holds the database password and is readable by other users";
  const std::string fileWarning = "Password file is readable by other users";
  // The server does not ask this user for a password, so the service starts normally and the
  // made-up value serves just to be noticed.
  auto withPassword = db::WithConnStringValue(db.ConnString(), "password", "not-needed");
  ASSERT_TRUE(withPassword.has_value());
  dir.Write("pgpass", "not-needed-either\n");
  struct Case {
    std::string conn;
    std::string top;  // further top-level keys
    mode_t mode;
    mode_t passwordFileMode;
    std::string warned;  // the key named; empty: none
    bool fileWarned;
  };
  // The rows vary one thing at a time: group access (0640) counts as readable by others just as
  // 0644 does, a string without a password draws no warning at any mode, and a password file is
  // judged by its own mode, not by that of the configuration.
  const std::vector<Case> cases = {
      {*withPassword, "", 0644, 0600, "pg_conn_str", false},
      {*withPassword, "", 0640, 0600, "pg_conn_str", false},
      {*withPassword, "", 0600, 0600, "", false},
      {db.ConnString(), "", 0644, 0600, "", false},
      {db.ConnString(), "listen_conn_str: \"" + *withPassword + "\"\n", 0644, 0600, "listen_conn_str", false},
      {db.ConnString(), "listen_conn_str: \"" + *withPassword + "\"\n", 0600, 0600, "", false},
      {db.ConnString(), "pg_password_file: " + (dir / "pgpass") + "\n", 0600, 0640, "", true},
      {db.ConnString(), "pg_password_file: " + (dir / "pgpass") + "\n", 0644, 0604, "", true},
      {db.ConnString(), "pg_password_file: " + (dir / "pgpass") + "\n", 0644, 0600, "", false},
  };
  int run = 0;
  for (const auto& c : cases) {
    // The modes appear in decimal in the trace: 0644 shows as 420 and 0600 as 384.
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.passwordFileMode) + " " + c.conn + " " + c.top);
    dir.Write("config.yaml", "pg_conn_str: \"" + c.conn + "\"\nlog_level: info\n" + c.top + "queues: []\n");
    Chmod("config.yaml", c.mode);
    Chmod("pgpass", c.passwordFileMode);
    ServiceProcess p(dir.Path(), "run" + std::to_string(run++));
    // The warning comes before the node registers, which "Drovane started" follows.
    ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
    auto lines = p.LinesWith(warning);
    EXPECT_EQ(lines.size(), c.warned.empty() ? 0u : 1u) << p.Out();
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("level=WARN"), std::string::npos) << lines[0];
      // The space after the key ends the match, so a longer key that begins the same way would not
      // pass.
      EXPECT_NE(lines[0].find("path=config.yaml key=" + c.warned + " "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("chmod 600"), std::string::npos) << lines[0];
    }
    auto fileLines = p.LinesWith(fileWarning);
    EXPECT_EQ(fileLines.size(), c.fileWarned ? 1u : 0u) << p.Out();
    if (!fileLines.empty()) {
      EXPECT_NE(fileLines[0].find("level=WARN"), std::string::npos) << fileLines[0];
      EXPECT_NE(fileLines[0].find("path=" + (dir / "pgpass")), std::string::npos) << fileLines[0];
      EXPECT_NE(fileLines[0].find("chmod 600"), std::string::npos) << fileLines[0];
    }
    // "not-needed" is also the beginning of the password in the file, so one search covers both.
    EXPECT_EQ(p.Out().find("not-needed"), std::string::npos) << p.Out();
    EXPECT_EQ(p.Err().find("not-needed"), std::string::npos) << p.Err();
    Stop(p);
  }
}

// Each case adds one bad setting to an otherwise valid configuration, so the refusal can be traced
// to it. All strings in named must appear in the error output.
TEST_F(Isolation, EachMalformedKeyRefusesTheStartNamingIt) {
  struct Case {
    std::string queueKeys;  // added to the queue entry
    std::string top;        // added at the top level
    std::vector<std::string> named;
  };
  // The last case is well formed, but its range holds a single id, and that id already belongs to
  // the user nobody.
  const std::vector<Case> cases = {
      {"limits: {memory_bytes: 0}", "", {"queues[0].limits.memory_bytes", "whole number"}},
      {"limits: {cpu_seconds: -1}", "", {"queues[0].limits.cpu_seconds"}},
      {"limits: {open_files: ten}", "", {"queues[0].limits.open_files"}},
      {"limits: {processes: 1.5}", "", {"queues[0].limits.processes"}},
      {"limits: {file_size_bytes: }", "", {"queues[0].limits.file_size_bytes"}},
      {"limits: {memory: 100}", "", {"queues[0].limits.memory", "unknown limit"}},
      {"limits: 100", "", {"queues[0].limits"}},
      {"clean_env: yes", "", {"queues[0].clean_env", "true or false"}},
      {"env: [A]", "", {"queues[0].env"}},
      {"env: {\"A=B\": x}", "", {"queues[0].env.A=B"}},
      {"pass_env: [PATH]", "", {"queues[0].pass_env", "needs clean_env"}},
      {"clean_env: true\n    pass_env: [PGPASSWORD]", "", {"queue \\\"q\\\"", "PGPASSWORD"}},
      {"user: no-such-user-x", "", {"queue \\\"q\\\"", "unknown user", "no-such-user-x"}},
      {"user: nobody\n    group: no-such-group-x", "", {"queue \\\"q\\\"", "unknown group", "no-such-group-x"}},
      {"group: nogroup", "", {"queues[0].group", "needs user"}},
      {"", "pg_password_file: /nonexistent/pw\n", {"pg_password_file /nonexistent/pw"}},
      {"", "dynamic_user_ids: 0-5000\n", {"invalid dynamic_user_ids", "0-5000", "must lie within"}},
      {"", "dynamic_user_ids: many\n", {"invalid dynamic_user_ids", "many"}},
      {"", "dynamic_user_ids: 65534-65534\n", {"queue \\\"q\\\"", "dynamic id 65534", "nobody"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.queueKeys + c.top);
    // queueKeys starts right after the four spaces of a queue key, so a case with a second line
    // brings that line's indentation itself.
    dir.Write("config.yaml", "pg_conn_str: \"" + db.ConnString() + "\"\n" + c.top +
                                 "queues:\n  - name: q\n    command: cat\n    " + c.queueKeys + "\n");
    Outcome o = RunDrovane({"process"}, dir.Path());
    // Tells a regular exit from an end by a signal, for which a status would mean nothing.
    EXPECT_TRUE(o.exited);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("Failed to load config"), std::string::npos) << o.err;
    for (const auto& want : c.named) EXPECT_NE(o.err.find(want), std::string::npos) << want << "\n" << o.err;
    EXPECT_EQ(o.out, "");
  }
}

TEST_F(Isolation, AServiceThatIsNotRootCannotRunAQueueAsAnotherUser) {
  // The service itself runs as nobody here and must be able to work in a directory that root
  // created.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms(0777));
  // Put in front of the service's command line: setpriv gives up root's ids, groups and
  // capabilities and then runs the service, so it starts without the means to change user.
  const std::vector<std::string> asNobody = {"setpriv",        "--reuid=65534",   "--regid=65534",
                                             "--clear-groups", "--inh-caps=-all", "--bounding-set=-all"};
  struct Case {
    std::string user;
    bool starts;
  };
  // The pair shows that the user key as such is not refused, but the change of user it would need:
  // root differs from the service's id 65534, nobody does not.
  for (const Case& c : {Case{"root", false}, Case{"nobody", true}}) {
    SCOPED_TRACE(c.user);
    WriteConfig("  - name: q\n    user: " + c.user + "\n    command: cat\n", "info");
    // Root wrote the file, so nobody needs the read bit for others to load it; without it, the
    // start would fail for a different reason.
    Chmod("config.yaml", 0644);
    ServiceProcess p(dir.Path(), "as-" + c.user, asNobody);
    if (c.starts) {
      // Its own user needs no change.
      ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
      Stop(p);
    } else {
      EXPECT_EQ(p.Wait(), 1);
      EXPECT_NE(p.Err().find("lacks the capabilities CAP_SETUID and CAP_SETGID"), std::string::npos) << p.Err();
      EXPECT_NE(p.Err().find("queue \\\"q\\\""), std::string::npos) << p.Err();
    }
  }
}

}  // namespace
}  // namespace drovane::test
