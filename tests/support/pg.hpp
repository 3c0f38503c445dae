// Test databases on a real PostgreSQL server.
//
// scripts/test starts a throwaway cluster and exports its superuser connection
// string as DROVANE_TEST_PG. Each TempDatabase is a fresh database on it,
// dropped when the object goes away. PrivateCluster starts a cluster of its own
// for tests that stop and restart the server.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/conn_string.hpp"

namespace drovane::test {

// Password of the login role "drovane" in test clusters.
inline constexpr const char* kRolePassword = "drovane-test-password";

// The shared server's superuser connection string; fails the current test
// (it never skips) when no server was started.
std::string AdminConnString();

// Makes sure the cluster-wide login role "drovane" exists (created with
// kRolePassword when missing). Many test processes may call it at once; a
// role created by a concurrent caller counts as existing.
void EnsureRole(const std::string& admin_conn = AdminConnString());

class TempDatabase {
 public:
  // migrated: apply the schema (the built-in up migration) to the new database.
  explicit TempDatabase(bool migrated = true, std::string admin_conn = AdminConnString());
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& Name() const { return name_; }
  // Superuser connection string to this database.
  const std::string& ConnString() const { return conn_; }

  // Runs SQL as the superuser; fails the test on error.
  void Exec(const std::string& sql) const;
  // First column of every row, as text ("<null>" for null).
  std::vector<std::string> Column(const std::string& sql) const;
  // The single value of a one-row, one-column query.
  std::string Value(const std::string& sql) const;

 private:
  std::string admin_conn_;
  std::string name_;
  std::string conn_;
};

class PrivateCluster;
// Asks for a streaming standby of a running cluster.
struct StandbyOf {
  const PrivateCluster& primary;
};

// A cluster of the test's own, which it may stop and restart.
class PrivateCluster {
 public:
  PrivateCluster();
  // A streaming standby of primary (a base backup with its recovery
  // settings), started and following it.
  explicit PrivateCluster(StandbyOf standby);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;

  const std::string& ConnString() const { return conn_; }
  // TCP connection string (127.0.0.1 and the cluster's port) for a database.
  std::string TcpConnString(const std::string& dbname) const;
  void Stop();
  // Stops the server at once, without a checkpoint, as a crash would.
  void Crash();
  void Restart();
  // Makes a standby a primary; returns once it accepts writes.
  void Promote();
  const std::string& Port() const { return port_; }

 private:
  void Start(const std::string& command, const std::string& args);
  std::string dir_;
  std::string conn_;
  std::string port_;
};

// Runs SQL on the server and database of conn; fails the test on error.
void ExecOn(const std::string& conn, const std::string& sql);
// The single value of a one-row, one-column query on conn; empty (and a test
// failure when must is true) when the query fails or gives no such value.
std::string ValueOn(const std::string& conn, const std::string& sql, bool must = true);

// A pool over conn (no connection made yet); fails the test when the string
// is refused.
std::shared_ptr<db::Pool> MustPool(const std::string& conn);

// Runs a shell command; returns its standard output, fails the test on a
// non-zero status.
std::string Shell(const std::string& command);

}  // namespace drovane::test
