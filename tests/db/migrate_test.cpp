// The migrate command against a real server.
//
// Role drovane is cluster-wide and shared with every other test on the shared
// server, so tests there create it up front (EnsureRole) and the migration
// finds it; the cases of a missing role run on a private cluster.
#include "db/migrate.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "core/embedded.hpp"
#include "core/log.hpp"
#include "db/conn_string.hpp"
#include "db/migrator.hpp"
#include "db/postgres_target.hpp"
#include "db_test_util.hpp"
#include "support/eventually.hpp"
#include "support/log_recorder.hpp"
#include "support/pg.hpp"

namespace drovane::db::test {
namespace {

using drovane::test::EnsureRole;
using drovane::test::LogRecorder;
using drovane::test::PrivateCluster;
using drovane::test::TempDatabase;
using namespace std::chrono_literals;
using drovane::test::EventuallyEquals;

// Sets (or, with nullptr, removes) the role password variable while alive.
class PasswordEnv {
 public:
  explicit PasswordEnv(const char* value) {
    if (const char* old = std::getenv(kRolePasswordEnv)) old_ = old;
    if (value != nullptr) {
      ::setenv(kRolePasswordEnv, value, 1);
    } else {
      ::unsetenv(kRolePasswordEnv);
    }
  }
  ~PasswordEnv() {
    if (old_) {
      ::setenv(kRolePasswordEnv, old_->c_str(), 1);
    } else {
      ::unsetenv(kRolePasswordEnv);
    }
  }

 private:
  std::optional<std::string> old_;
};

// Whether role drovane can log in over TCP with the password; base is a TCP
// connection string whose password is replaced.
bool CanLogIn(const std::string& base, const std::string& password) {
  const char* keys[] = {"dbname", "password", nullptr};
  const char* values[] = {base.c_str(), password.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  bool ok = PQstatus(c) == CONNECTION_OK;
  PQfinish(c);
  return ok;
}

std::vector<std::string> Messages(const LogRecorder& rec) { return rec.Messages(); }

// The built-in migrations: their runner names ("1/u initial") and the newest version.
std::vector<std::string> UpNames() {
  std::vector<std::string> names;
  auto source = Source::Embedded("migrations");
  for (auto v : source->Versions()) names.push_back(source->Up(v)->Name());
  return names;
}
std::string Latest() {
  auto source = Source::Embedded("migrations");
  return std::to_string(source->Versions().back());
}

// "1/u initial (<duration>)\n" with a duration such as 812.345µs or 1.5s.
bool IsRunnerLine(const std::string& msg, const std::string& name = "1/u initial") {
  const std::string head = name + " (", tail = ")\n";
  if (!msg.starts_with(head) || !msg.ends_with(tail)) return false;
  std::string d = msg.substr(head.size(), msg.size() - head.size() - tail.size());
  for (std::string unit : {"ns", "\xc2\xb5s", "ms", "s"}) {
    if (!d.ends_with(unit)) continue;
    std::string number = d.substr(0, d.size() - unit.size());
    return !number.empty() && number.find_first_not_of("0123456789.") == std::string::npos;
  }
  return false;
}

const std::string& UpText() {
  static const std::string text(*FindEmbeddedFile("db/migrations/00001_initial.up.sql"));
  return text;
}

TEST(Migrate, EmptyDatabaseThenNothingToApply) {
  EnsureRole();
  TempDatabase db(false);
  {
    PasswordEnv env("first-run-password");
    LogRecorder rec;
    auto st = MigrateDb(db.ConnString());
    ASSERT_TRUE(st) << st.error().What();
    auto msgs = Messages(rec);
    const auto names = UpNames();
    ASSERT_EQ(msgs.size(), 3 + names.size()) << ::testing::PrintToString(msgs);
    EXPECT_EQ(msgs[0], "Applying database migrations");
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(IsRunnerLine(msgs[1 + i], names[i])) << msgs[1 + i];
    EXPECT_EQ(msgs[1 + names.size()], "Migrations applied successfully");
    EXPECT_EQ(msgs[2 + names.size()], "Migration status");
    EXPECT_EQ(rec.Attr("Migration status", "version"), Latest());
    EXPECT_EQ(rec.Attr("Migration status", "dirty"), "false");
    // The runner's line is written as it came, with its one newline.
    auto records = rec.Records();
    std::string line = log::FormatStartupLine(records[1]);
    EXPECT_TRUE(line.ends_with(")\n") && !line.ends_with("\n\n")) << line;
    for (const auto& r : records) EXPECT_EQ(r.level, log::kInfo) << r.message;
  }

  EXPECT_EQ(db.Value("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'drovane' AND "
                     "table_type = 'BASE TABLE'"),
            "15");
  EXPECT_EQ(db.Value("SELECT count(*) FROM information_schema.views WHERE table_schema = 'drovane'"), "1");
  EXPECT_EQ(db.Value("SELECT count(*) FROM pg_indexes WHERE schemaname = 'drovane' AND indexname NOT LIKE '%pkey' "
                     "AND indexname NOT LIKE '%_key'"),
            "21");
  EXPECT_EQ(db.Value("SELECT count(*) FROM pg_roles WHERE rolname = 'drovane' AND rolcanlogin"), "1");
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{Latest() + ",false"});

  // A database past version 1 needs no password.
  PasswordEnv unset(nullptr);
  LogRecorder rec;
  auto st = MigrateDb(db.ConnString());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(Messages(rec),
            (std::vector<std::string>{"Applying database migrations", "No migrations to apply", "Migration status"}));
  EXPECT_EQ(rec.Attr("Migration status", "version"), Latest());
  EXPECT_EQ(rec.Attr("Migration status", "dirty"), "false");
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{Latest() + ",false"});
}

// A database that an earlier release brought to version 1, in use: the
// upgrade needs no password, keeps every row, and the service's role can use
// what it adds.
TEST(Migrate, UpgradesAVersionOneDatabaseInPlace) {
  EnsureRole();
  TempDatabase db(false);
  std::string v1 = UpText();
  v1.replace(v1.find("{{password}}"), 12, "'unused'");
  db.Exec(v1);
  db.Exec(
      "CREATE TABLE public.schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL); "
      "INSERT INTO public.schema_migrations VALUES (1, false)");
  db.Exec(
      "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('old', '10.0.0.1', true); "
      "INSERT INTO drovane.task(queue, in_data) VALUES ('q', '{\"waiting\": 1}'); "
      "INSERT INTO drovane.task(queue, in_data, locked_by, attempts) VALUES ('q', '{\"claimed\": 1}', 1, 1); "
      "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts) "
      "VALUES (99, 'q', now(), 1, '{}', 'old failure', 1)");

  PasswordEnv unset(nullptr);
  LogRecorder rec;
  auto st = MigrateDb(db.ConnString());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(rec.Attr("Migration status", "version"), Latest());
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{Latest() + ",false"});
  // Rows stay as they were; claims of the earlier release have no lease.
  EXPECT_EQ(db.Column("SELECT concat_ws('|', in_data::text, locked_by, claimed_by, lease_until) FROM drovane.task "
                      "ORDER BY task_id"),
            (std::vector<std::string>{R"({"waiting": 1})", R"({"claimed": 1}|1)"}));
  EXPECT_EQ(db.Value("SELECT concat_ws('|', log, exit_status, reason) FROM drovane.failed_task"), "old failure");
  // The login role may register instances.
  EXPECT_EQ(db.Value("SET ROLE drovane; INSERT INTO drovane.instance(node_id, pid, lease_seconds) VALUES (1, 1, 60) "
                     "RETURNING instance_id"),
            "1");
}

// text as an SQL string literal.
std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// Failure rows written before the refused output had a column of its own
// carried it in the log, after a marker line: the upgrade moves it (and why it
// was refused) out of the log, which keeps the standard error alone.
TEST(Migrate, RefusedOutputMovesOutOfTheLog) {
  EnsureRole();
  TempDatabase db(false);
  // Every built-in migration before the one that adds the column.
  constexpr unsigned long kOutputColumn = 7;
  unsigned long before = 0;
  for (const auto& f : EmbeddedFiles()) {
    constexpr std::string_view kDir = "db/migrations/";
    if (!f.name.starts_with(kDir) || !f.name.ends_with(".up.sql")) continue;
    const unsigned long v = std::stoul(std::string(f.name.substr(kDir.size())));
    if (v >= kOutputColumn) continue;
    std::string text(f.content);
    if (auto at = text.find("{{password}}"); at != std::string::npos) text.replace(at, 12, "'unused'");
    db.Exec(text);
    before = std::max(before, v);
  }
  db.Exec(
      "CREATE TABLE public.schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL); "
      "INSERT INTO public.schema_migrations VALUES (" +
      std::to_string(before) + ", false)");
  db.Exec("INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('old', '10.0.0.1', true)");
  struct Row {
    const char* reason;
    std::string log;    // as the earlier release wrote it
    std::string after;  // log | output_error | output, after the upgrade
  };
  const Row rows[] = {
      {"invalid output",
       "warning: x\n--- standard output, not taken as a result (failed to unmarshal task output: bad (at byte 3)) ---\n"
       "{]\n--- standard output, not taken as a result (y) ---\nz",
       "warning: x\n|failed to unmarshal task output: bad (at byte 3)|{]\n--- standard output, not taken as a "
       "result (y) ---\nz"},
      {"invalid output", "--- standard output, not taken as a result (why), its first 4 of 9 bytes ---\nabcd",
       "|why|abcd"},
      {"invalid output", "--- standard output, not taken as a result (empty) ---\n", "|empty|"},
      {"exit", "--- standard output, not taken as a result (kept) ---\nout",
       "--- standard output, not taken as a "
       "result (kept) ---\nout||"},
      {"invalid output", "no marker here", "no marker here||"},
  };
  for (const auto& r : rows) {
    db.Exec(
        "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts, reason) "
        "VALUES (1, 'q', now(), 1, '{}', " +
        Quoted(r.log) + ", 1, '" + r.reason + "')");
  }

  PasswordEnv unset(nullptr);
  auto st = MigrateDb(db.ConnString());
  ASSERT_TRUE(st) << st.error().What();
  auto got = db.Column(
      "SELECT log || '|' || coalesce(output_error, '') || '|' || coalesce(output, '') FROM drovane.failed_task "
      "ORDER BY id");
  ASSERT_EQ(got.size(), std::size(rows));
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], rows[i].after) << i;
}

// Rows written before run_at had to be finite, and cancels before a release
// ended them, keep their meaning across the upgrade: nothing runs earlier or
// later than it would have, and nothing is lost.
TEST(Migrate, RowsFromBeforeTheLimitsKeepTheirMeaning) {
  EnsureRole();
  TempDatabase db(false);
  std::string v1 = UpText();
  v1.replace(v1.find("{{password}}"), 12, "'unused'");
  db.Exec(v1);
  for (const char* file :
       {"00002_claim_leases", "00003_retries_and_dashboard", "00004_renewal_counter", "00005_scheduling"}) {
    db.Exec(std::string(*FindEmbeddedFile(std::string("db/migrations/") + file + ".up.sql")));
  }
  db.Exec(
      "CREATE TABLE public.schema_migrations (version bigint NOT NULL PRIMARY KEY, dirty boolean NOT NULL); "
      "INSERT INTO public.schema_migrations VALUES (5, false)");
  db.Exec(
      "INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('old', '10.0.0.1', true); "
      "INSERT INTO drovane.task(queue, in_data, created_at, run_at) VALUES "
      "('q', '\"never\"', '2026-01-01Z', 'infinity'), ('q', '\"ever\"', '2026-01-02Z', '-infinity'), "
      "('q', '\"later\"', '2026-01-03Z', '2030-01-01Z'); "
      "INSERT INTO drovane.task(queue, in_data, cancel_requested) VALUES ('q', '\"cancelled\"', true); "
      "INSERT INTO drovane.task(queue, in_data, locked_by, attempts, cancel_requested) "
      "VALUES ('q', '\"running\"', 1, 1, true); "
      "INSERT INTO drovane.paused_queue(queue) VALUES ('q'), (''), (repeat('n', 64)), ('drovane:cancel')");

  PasswordEnv unset(nullptr);
  LogRecorder rec;
  auto st = MigrateDb(db.ConnString());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{Latest() + ",false"});
  EXPECT_EQ(db.Column("SELECT in_data->>0 || '|' || (run_at AT TIME ZONE 'UTC') || '|' || cancel_requested "
                      "FROM drovane.task ORDER BY task_id"),
            (std::vector<std::string>{"never|9999-12-31 23:59:59|false", "ever|2026-01-02 00:00:00|false",
                                      "later|2030-01-01 00:00:00|false",
                                      "running|" +
                                          db.Value("SELECT run_at AT TIME ZONE 'UTC' FROM drovane.task "
                                                   "WHERE in_data = '\"running\"'") +
                                          "|true"}));
  EXPECT_EQ(db.Value("SELECT concat_ws('|', in_data->>0, node_id, reason) FROM drovane.failed_task"),
            "cancelled|cancelled");
  EXPECT_EQ(db.Column("SELECT queue FROM drovane.paused_queue"), std::vector<std::string>{"q"});
}

TEST(Migrate, ExistingTableLeavesVersionDirtyAndNothingElse) {
  EnsureRole();
  TempDatabase db(false);
  db.Exec("CREATE SCHEMA drovane; CREATE TABLE drovane.failed_task (id int)");
  const std::string password = "do-not-show-me";
  PasswordEnv env(password.c_str());

  LogRecorder rec;
  auto st = MigrateDb(db.ConnString());
  ASSERT_FALSE(st);
  const std::string text = st.error().What();
  const std::string want =
      "failed to apply migrations: migration failed: relation \"failed_task\" already exists in "
      "line 0: " +
      UpText() + " (details: ERROR: relation \"failed_task\" already exists (SQLSTATE 42P07))";
  EXPECT_EQ(text, want);
  EXPECT_EQ(text.find(password), std::string::npos);
  EXPECT_NE(text.find("PASSWORD {{password}};"), std::string::npos);
  EXPECT_EQ(Messages(rec), (std::vector<std::string>{"Applying database migrations"}));

  // One implicit transaction: what the text created before the failure is gone.
  EXPECT_EQ(db.Value("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'drovane'"), "1");
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{"1,true"});

  st = MigrateDb(db.ConnString());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to apply migrations: Dirty database version 1. Fix and force version.");
}

TEST(Migrate, ServerErrorPointsIntoTheBuiltInText) {
  EnsureRole();
  TempDatabase db(false);
  // A shell type that shadows a built-in one makes the server reject a column
  // and report where its type stands.
  db.Exec("CREATE TYPE public.jsonb");
  db.Exec("ALTER DATABASE " + db.Name() + " SET search_path = public, pg_catalog");
  // Line breaks in the password must not move the reported line.
  PasswordEnv env("two\nlines");
  auto st = MigrateDb(db.ConnString());
  ASSERT_FALSE(st);

  const std::string& text = UpText();
  std::size_t at = text.find("jsonb NOT NULL");
  ASSERT_NE(at, std::string::npos);
  std::size_t lineStart = text.rfind('\n', at) + 1;
  int line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
  int column = static_cast<int>(at - lineStart) + 1;
  EXPECT_EQ(st.error().What(), "failed to apply migrations: migration failed: type \"jsonb\" is only a shell (column " +
                                   std::to_string(column) + ") in line " + std::to_string(line) + ": " + text +
                                   " (details: ERROR: type \"jsonb\" is only a shell (SQLSTATE 42704))");
}

TEST(Migrate, ExistingRoleNeedsNoPassword) {
  // A second database of a cluster whose role exists already: the role keeps
  // its password, so none is asked for.
  EnsureRole();
  TempDatabase db(false);
  const std::string before = db.Value("SELECT coalesce(rolpassword, '-') FROM pg_authid WHERE rolname = 'drovane'");
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    PasswordEnv env(value);
    LogRecorder rec;
    auto st = MigrateDb(db.ConnString());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
              std::vector<std::string>{Latest() + ",false"});
  }
  EXPECT_EQ(db.Value("SELECT coalesce(rolpassword, '-') FROM pg_authid WHERE rolname = 'drovane'"), before);
}

TEST(Migrate, VersionMissingFromTheBuiltInSet) {
  EnsureRole();
  TempDatabase db(false);
  PasswordEnv env("pw");
  ASSERT_TRUE(MigrateDb(db.ConnString()));
  db.Exec("UPDATE public.schema_migrations SET version = 9999");
  LogRecorder rec;
  auto st = MigrateDb(db.ConnString());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "failed to apply migrations: no migration found for version 9999: file does not exist");
  EXPECT_EQ(rec.Count("error: no migration found for version 9999: file does not exist"), 1u);
}

TEST(Migrate, BookkeepingFollowsTheCurrentSchema) {
  EnsureRole();
  TempDatabase db(false);
  db.Exec(R"(CREATE SCHEMA "Ops ""x""")");
  db.Exec("ALTER DATABASE " + db.Name() + R"( SET search_path = "Ops ""x""", public)");
  PasswordEnv env("pw");
  auto st = MigrateDb(db.ConnString());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(db.Column(R"(SELECT version || ',' || dirty FROM "Ops ""x""".schema_migrations)"),
            std::vector<std::string>{Latest() + ",false"});
  EXPECT_EQ(db.Value("SELECT count(*) FROM information_schema.tables WHERE table_name = 'schema_migrations'"), "1");
}

// The service's own login finds its schema drovane first on the default
// search path, while the database was migrated with the bookkeeping table
// in public: migrate and migrate-force refuse and create nothing.
TEST(Migrate, TheServiceLoginOnAMigratedDatabaseChangesNothing) {
  EnsureRole();
  TempDatabase db(false);
  PasswordEnv env("pw");
  ASSERT_TRUE(MigrateDb(db.ConnString()));
  auto asRole = WithConnStringValue(db.ConnString(), "user", "drovane");
  ASSERT_TRUE(asRole);
  asRole = WithConnStringValue(*asRole, "password", drovane::test::kRolePassword);
  ASSERT_TRUE(asRole);
  const std::string want =
      "the schema drovane exists and the bookkeeping table schema_migrations is in schema public, but this login's "
      "current schema is drovane, which has none: run migrate as the login that migrated the database (its owner, "
      "say); nothing was changed";
  for (int run = 0; run < 2; ++run) {
    LogRecorder rec;
    auto st = MigrateDb(*asRole);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), want);
    EXPECT_TRUE(Messages(rec).empty()) << ::testing::PrintToString(Messages(rec));
  }
  auto forced = ForceVersion(*asRole, std::stoull(Latest()));
  ASSERT_FALSE(forced);
  EXPECT_EQ(forced.error().What(), want);
  EXPECT_EQ(db.Value("SELECT count(*) FROM pg_class WHERE relname = 'schema_migrations'"), "1");
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{Latest() + ",false"});
  LogRecorder rec;
  ASSERT_TRUE(MigrateDb(db.ConnString()));
  EXPECT_EQ(rec.Count("No migrations to apply"), 1u);
}

TEST(Migrate, UnusableOrUnreachableServer) {
  struct Case {
    std::string conn;
    std::string prefix;
  };
  const Case cases[] = {
      {"host=127.0.0.1 port=1 dbname=x connect_timeout=5", "failed to connect to database: "},
      {"postgres://[bad", "failed to open database connection: "},
      {"nosuchkey=1", "failed to open database connection: "},
  };
  for (const auto& c : cases) {
    auto st = MigrateDb(c.conn);
    ASSERT_FALSE(st) << c.conn;
    EXPECT_TRUE(st.error().What().starts_with(c.prefix)) << st.error().What();
    EXPECT_GT(st.error().What().size(), c.prefix.size()) << st.error().What();
  }
}

TEST(Migrate, ConcurrentCommandsTakeTurnsOnTheLock) {
  EnsureRole();
  TempDatabase db(false);
  PasswordEnv env("pw");
  // Hold the migration lock so that both commands queue up behind it.
  PGconn* holder = PQconnectdb(db.ConnString().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  const std::string key = LockKey("public", "schema_migrations", db.Name());
  PQclear(PQexec(holder, ("SELECT pg_advisory_lock(" + key + ")").c_str()));

  LogRecorder rec;
  Status results[2];
  std::thread a([&] { results[0] = MigrateDb(db.ConnString()); });
  std::thread b([&] { results[1] = MigrateDb(db.ConnString()); });
  EXPECT_TRUE(EventuallyEquals(
      [&] { return db.Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted"); }, "2", 20s,
      50ms));
  PQclear(PQexec(holder, ("SELECT pg_advisory_unlock(" + key + ")").c_str()));
  a.join();
  b.join();
  PQfinish(holder);

  for (const auto& r : results) EXPECT_TRUE(r) << r.error().What();
  EXPECT_EQ(rec.Count("Migrations applied successfully"), 1u);
  EXPECT_EQ(rec.Count("No migrations to apply"), 1u);
  EXPECT_EQ(rec.Count("Migration status"), 2u);
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{Latest() + ",false"});
}

// A runner whose lock wait runs out leaves its target able to go on.
TEST(Migrate, LockTimeoutLeavesTheTargetUsable) {
  EnsureRole();
  TempDatabase db(false);
  auto pool = MustPool(db.ConnString());
  ASSERT_TRUE(pool);
  auto target = PostgresTarget::New(pool);
  ASSERT_TRUE(target) << target.error().What();
  auto source = Source::New({{"1_t.up.sql", "CREATE TABLE t (x int)"}});
  ASSERT_TRUE(source);

  PGconn* holder = PQconnectdb(db.ConnString().c_str());
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK);
  const std::string key = LockKey("public", "schema_migrations", db.Name());
  PQclear(PQexec(holder, ("SELECT pg_advisory_lock(" + key + ")").c_str()));

  class Quiet final : public MigrationLog {
   public:
    void Printf(std::string_view, std::initializer_list<std::string>) override {}
    bool Verbose() const override { return false; }
  } quiet;
  RunnerSettings settings;
  settings.lockTimeout = 300ms;
  Runner runner(*source, **target, quiet, settings);
  auto st = runner.Up();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "timeout: can't acquire database lock");
  EXPECT_EQ(db.Value("SELECT count(*) FROM public.schema_migrations"), "0");

  PQclear(PQexec(holder, ("SELECT pg_advisory_unlock(" + key + ")").c_str()));
  PQfinish(holder);
  st = runner.Up();
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{"1,false"});
  // The lock is free again: nobody holds or waits for it (the abandoned wait
  // ends with the cancel request that follows it).
  EXPECT_TRUE(EventuallyEquals([&] { return db.Value("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"); },
                               "0", 10s, 50ms));
}

TEST(Migrate, CommandWritesItsRecordsToStandardError) {
  EnsureRole();
  TempDatabase db(false);
  PasswordEnv env("pw");
  char dir[] = "/tmp/drovane-migrate-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string out = std::string(dir) + "/stdout";
  // Shell() fails the test unless the command ends with status 0.
  std::string err = drovane::test::Shell("'" DROVANE_BINARY "' migrate '" + db.ConnString() + "' 2>&1 >" + out);
  std::string stdoutText = drovane::test::Shell("cat " + out);
  std::remove(out.c_str());
  ::rmdir(dir);
  EXPECT_EQ(stdoutText, "");

  std::vector<std::string> lines;
  for (std::size_t start = 0, nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(err.substr(start, nl - start));
  }
  const auto names = UpNames();
  ASSERT_EQ(lines.size(), 3 + names.size()) << err;
  const std::string prefix = "dddd/dd/dd dd:dd:dd INFO ";
  for (const auto& line : lines) {
    ASSERT_GT(line.size(), prefix.size()) << line;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (prefix[i] == 'd') {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i])) != 0) << line;
      } else {
        EXPECT_EQ(line[i], prefix[i]) << line;
      }
    }
  }
  EXPECT_EQ(lines[0].substr(prefix.size()), "Applying database migrations");
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_TRUE(IsRunnerLine(lines[1 + i].substr(prefix.size()) + "\n", names[i])) << lines[1 + i];
  }
  EXPECT_EQ(lines[1 + names.size()].substr(prefix.size()), "Migrations applied successfully");
  EXPECT_EQ(lines[2 + names.size()].substr(prefix.size()), "Migration status version=" + Latest() + " dirty=false");
  EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
            std::vector<std::string>{Latest() + ",false"});
}

// Role drovane is cluster-wide, so these cases run on a cluster of their own.
TEST(Migrate, RolePasswordReachesTheRoleIntactAndAnExistingRoleKeepsIt) {
  PrivateCluster cluster;
  // Quotes, backslashes, dollar quotes and statement ends must all stay inside the literal.
  const std::string first = "it's a \\'$$; DROP ROLE drovane; $$\\ \"pw\"\n\xc3\xa9";
  {
    // No role yet and no password: refused before anything is recorded, and
    // reported once (by the caller), not also as a runner line.
    TempDatabase db(false, cluster.ConnString());
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
      PasswordEnv env(value);
      LogRecorder rec;
      auto st = MigrateDb(db.ConnString());
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().What().find("DROVANE_ROLE_PASSWORD"), std::string::npos) << st.error().What();
      EXPECT_TRUE(st.error().What().starts_with("failed to apply migrations: ")) << st.error().What();
      for (const auto& m : rec.Messages()) EXPECT_FALSE(m.starts_with("error: ")) << m;
      EXPECT_EQ(db.Value("SELECT count(*) FROM public.schema_migrations"), "0");
      EXPECT_EQ(db.Value("SELECT count(*) FROM information_schema.schemata WHERE schema_name = 'drovane'"), "0");
      EXPECT_EQ(db.Value("SELECT count(*) FROM pg_roles WHERE rolname = 'drovane'"), "0");
    }
  }
  {
    TempDatabase db(false, cluster.ConnString());
    PasswordEnv env(first.c_str());
    LogRecorder rec;
    auto st = MigrateDb(db.ConnString());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_TRUE(CanLogIn(cluster.TcpConnString(db.Name()), first));
    EXPECT_FALSE(CanLogIn(cluster.TcpConnString(db.Name()), "it's a"));
    for (const auto& r : rec.Records()) EXPECT_EQ(r.message.find("DROP ROLE"), std::string::npos) << r.message;
    // Only a verifier reached the server, never the password itself.
    EXPECT_EQ(db.Value("SELECT rolpassword LIKE 'SCRAM-SHA-256$%' FROM pg_authid WHERE rolname = 'drovane'"), "t");
  }
  {
    TempDatabase db(false, cluster.ConnString());
    PasswordEnv env("second-password");
    auto st = MigrateDb(db.ConnString());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_TRUE(CanLogIn(cluster.TcpConnString(db.Name()), first));
    EXPECT_FALSE(CanLogIn(cluster.TcpConnString(db.Name()), "second-password"));
    EXPECT_EQ(db.Value("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'drovane'"), "16");
    EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
              std::vector<std::string>{Latest() + ",false"});

    // The role block reports the existing role in a notice and goes on.
    PGconn* c = PQconnectdb(db.ConnString().c_str());
    ASSERT_EQ(PQstatus(c), CONNECTION_OK);
    std::string notices;
    PQsetNoticeProcessor(
        c, [](void* out, const char* msg) { *static_cast<std::string*>(out) += msg; }, &notices);
    std::string block = UpText().substr(0, UpText().find("$$;") + 3);
    block.replace(block.find("{{password}}"), 12, "'third'");
    PGresult* r = PQexec(c, block.c_str());
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQresultErrorMessage(r);
    PQclear(r);
    PQfinish(c);
    EXPECT_NE(notices.find("NOTICE:  role \"drovane\" already exists, skipping"), std::string::npos) << notices;
    EXPECT_TRUE(CanLogIn(cluster.TcpConnString(db.Name()), first));
  }
  {
    // A third database, now without any password: the role exists, so the
    // migration needs none and leaves the role's password alone.
    TempDatabase db(false, cluster.ConnString());
    PasswordEnv env(nullptr);
    auto st = MigrateDb(db.ConnString());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_TRUE(CanLogIn(cluster.TcpConnString(db.Name()), first));
    EXPECT_EQ(db.Column("SELECT version || ',' || dirty FROM public.schema_migrations"),
              std::vector<std::string>{Latest() + ",false"});
  }
}

}  // namespace
}  // namespace drovane::db::test
