// A real PgBouncer (the Debian package) in front of a test server, started
// by the test itself and stopped when the object goes away.
#pragma once

#include <memory>
#include <string>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace drovane::test {

struct PgBouncerOptions {
  std::string poolMode = "transaction";
  // Server connections per database and user.
  int poolSize = 4;
  // Lines added to the [pgbouncer] section as they are.
  std::string extra = "";
};

class PgBouncer {
 public:
  // Serves every database of the server that server_conn (a superuser's
  // connection string, unix socket or TCP) reaches, to clients that log in
  // as that string's user without a password. Waits until it answers;
  // fails the test when it does not.
  explicit PgBouncer(const std::string& server_conn, PgBouncerOptions options = {});
  ~PgBouncer();
  PgBouncer(const PgBouncer&) = delete;
  PgBouncer& operator=(const PgBouncer&) = delete;

  // A client's connection string for a database through the pooler.
  std::string ConnString(const std::string& dbname) const;
  int Port() const { return port_; }

 private:
  TempDir dir_;
  std::string user_;
  int port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace drovane::test
