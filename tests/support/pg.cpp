/*
 * Runs SQL for tests over libpq, and creates and removes the databases and clusters they work on.
 * ExecOn and ValueOn open a new connection for each call, so session state such as SET or a
 * temporary table does not last from one call to the next. TempDatabase is created and dropped
 * over the admin connection and used over its own. PrivateCluster hands the server's work to
 * scripts/pg-cluster through Shell and keeps the connection string and port found at its start.
 */
#include "support/pg.hpp"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string_view>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "core/embedded.hpp"
#include "db/migrate.hpp"

namespace drovane::test {
namespace {

// Closes the connection on each way out of a function, a failed ASSERT included; libpq wants
// PQfinish even after a failed connect.
struct PgConn {
  explicit PgConn(const std::string& conn) : c(PQconnectdb(conn.c_str())) {}
  ~PgConn() { PQfinish(c); }
  PGconn* c;
};

// The process id keeps parallel test processes apart, the counter the calls within one process,
// and the random part a process id used again later. Prefix "t" gives a name like t4711_0_52344,
// which SQL takes without quotes.
std::string UniqueName(const char* prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return std::string(prefix) + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 100000);
}

std::string SourceDir() { return DROVANE_SOURCE_DIR; }

}  // namespace

void ExecOn(const std::string& conn, const std::string& sql) {
  PgConn pc(conn);
  ASSERT_EQ(PQstatus(pc.c), CONNECTION_OK) << PQerrorMessage(pc.c);
  PGresult* r = PQexec(pc.c, sql.c_str());
  auto st = PQresultStatus(r);
  // The text belongs to the result, so it is copied before PQclear; clearing comes before the
  // ASSERT, which returns on failure.
  std::string err = PQresultErrorMessage(r);
  PQclear(r);
  ASSERT_TRUE(st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) << sql << ": " << err;
}

std::string ValueOn(const std::string& conn, const std::string& sql, bool must) {
  PgConn pc(conn);
  if (PQstatus(pc.c) != CONNECTION_OK) {
    if (must) ADD_FAILURE() << PQerrorMessage(pc.c);
    return "";
  }
  PGresult* r = PQexec(pc.c, sql.c_str());
  std::string out;
  // Exactly one row of one column counts as a value; a null comes back as "<null>", which keeps it
  // apart from an empty text.
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 && PQnfields(r) == 1;
  if (ok) {
    out = PQgetisnull(r, 0, 0) ? "<null>" : PQgetvalue(r, 0, 0);
  } else if (must) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  }
  PQclear(r);
  return out;
}

std::string AdminConnString() {
  const char* v = std::getenv("DROVANE_TEST_PG");
  if (v == nullptr || *v == '\0') {
    ADD_FAILURE() << "DROVANE_TEST_PG is not set: run the tests through scripts/test, which starts a server";
    // A socket directory that does not exist makes later connects fail, where an empty string
    // would let libpq fall back to its defaults.
    return "host=/nonexistent dbname=postgres";
  }
  return v;
}

std::shared_ptr<db::Pool> MustPool(const std::string& conn) {
  auto p = db::Pool::New(Scope::Never(), conn);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().What());
  return p ? *p : nullptr;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen failed: " << command;
    return out;
  }
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose waits for the shell and gives its status. The check is not fatal, so the output
  // gathered so far is still returned.
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  return out;
}

void EnsureRole(const std::string& admin_conn) {
  // CREATE ROLE has no IF NOT EXISTS. duplicate_object means the role was already there,
  // unique_violation that another session inserted it at the same moment.
  ExecOn(admin_conn, std::string("DO $$ BEGIN CREATE ROLE drovane WITH LOGIN PASSWORD '") + kRolePassword +
                         "'; EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
}

TempDatabase::TempDatabase(bool migrated, std::string admin_conn)
    : admin_conn_(std::move(admin_conn)), name_(UniqueName("t")), conn_(WithDatabase(admin_conn_, name_)) {
  // Sent alone on its connection, since CREATE DATABASE cannot run inside a transaction block.
  ExecOn(admin_conn_, "CREATE DATABASE " + name_);
  if (!migrated) return;
  // The up text creates the role too; taking that step first keeps parallel
  // tests from racing on it.
  EnsureRole(admin_conn_);
  Exec(db::SchemaText(std::string("'") + kRolePassword + "'"));
}

// Runs over the admin connection because a database cannot be dropped from a session inside it.
// FORCE ends sessions still open there, such as those of a pool.
TempDatabase::~TempDatabase() { ExecOn(admin_conn_, "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)"); }

void TempDatabase::Exec(const std::string& sql) const { ExecOn(conn_, sql); }

std::vector<std::string> TempDatabase::Column(const std::string& sql) const {
  std::vector<std::string> out;
  PgConn pc(conn_);
  EXPECT_EQ(PQstatus(pc.c), CONNECTION_OK) << PQerrorMessage(pc.c);
  PGresult* r = PQexec(pc.c, sql.c_str());
  if (PQresultStatus(r) != PGRES_TUPLES_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(r);
  } else {
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetisnull(r, i, 0) ? "<null>" : PQgetvalue(r, i, 0));
  }
  PQclear(r);
  return out;
}

std::string TempDatabase::Value(const std::string& sql) const {
  auto col = Column(sql);
  EXPECT_EQ(col.size(), 1u) << sql;
  return col.empty() ? std::string() : col.front();
}

PrivateCluster::PrivateCluster() { Start("start", ""); }

// The leading space parts the primary's data directory from the new cluster's, which Start puts
// before it.
PrivateCluster::PrivateCluster(StandbyOf standby) { Start("standby", " " + standby.primary.dir_ + "/c"); }

void PrivateCluster::Start(const std::string& command, const std::string& args) {
  // ctest passes each test its labels; a quick run leaves out the tests
  // labelled cluster, so one that starts a cluster must carry the label.
  if (const char* labels = std::getenv("DROVANE_TEST_LABELS");
      labels != nullptr && std::string_view(labels).find("cluster") == std::string_view::npos) {
    ADD_FAILURE() << "this test starts a cluster of its own: add it to the cluster list in cmake/TestLabels.cmake";
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array. The cluster
  // itself lives in the subdirectory c.
  char tmpl[] = "/tmp/drovane-cluster-XXXXXX";
  char* d = ::mkdtemp(tmpl);
  if (d == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = d;
  // The script's output is the connection string; its trailing newline is cut off below so that
  // text can be appended to it.
  conn_ = Shell(SourceDir() + "/scripts/pg-cluster " + command + " " + dir_ + "/c" + args);
  while (!conn_.empty() && (conn_.back() == '\n' || conn_.back() == ' ')) conn_.pop_back();
  std::ifstream pf(dir_ + "/c/port");
  pf >> port_;
}

PrivateCluster::~PrivateCluster() {
  // Empty when mkdtemp failed: there is no cluster to destroy then. rmdir removes only an empty
  // directory, so it comes after the script.
  if (dir_.empty()) return;
  Shell(SourceDir() + "/scripts/pg-cluster destroy " + dir_ + "/c");
  ::rmdir(dir_.c_str());
}

std::string PrivateCluster::TcpConnString(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + port_ + " dbname=" + dbname + " user=drovane password=" + kRolePassword;
}

void PrivateCluster::Stop() { Shell(SourceDir() + "/scripts/pg-cluster stop " + dir_ + "/c"); }
void PrivateCluster::Crash() { Shell(SourceDir() + "/scripts/pg-cluster crash " + dir_ + "/c"); }
void PrivateCluster::Restart() { Shell(SourceDir() + "/scripts/pg-cluster restart " + dir_ + "/c"); }
void PrivateCluster::Promote() { Shell(SourceDir() + "/scripts/pg-cluster promote " + dir_ + "/c"); }

}  // namespace drovane::test
