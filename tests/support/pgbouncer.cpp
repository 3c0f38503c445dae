/*
 * Runs a PgBouncer process in front of a test server. The constructor takes user, host and port
 * from the server's connection string, writes the configuration into its own temporary directory,
 * starts the process and polls it with real queries until one succeeds. The destructor asks the
 * process to stop before the directory goes away.
 */
#include "support/pgbouncer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include "support/conn_string.hpp"
#include "support/eventually.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::test {

namespace {

// Asks for a query result and not just a login, so that true means the server behind the pooler
// was reached too.
bool Answers(const std::string& conn) {
  PGconn* c = PQconnectdb(conn.c_str());
  bool ok = PQstatus(c) == CONNECTION_OK;
  if (ok) {
    PGresult* r = PQexec(c, "SELECT 1");
    ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
  }
  PQfinish(c);
  return ok;
}

}  // namespace

PgBouncer::PgBouncer(const std::string& server_conn, PgBouncerOptions options) {
  user_ = ConnParam(server_conn, "user");
  std::string host = ConnParam(server_conn, "host");
  std::string port = ConnParam(server_conn, "port");
  port_ = FreePort();
  // PgBouncer refuses to run as root; then it runs as the server's own user,
  // which must be able to read its files.
  const bool root = ::geteuid() == 0;
  if (root) ::chmod(dir_.Path().c_str(), 0755);
  // Even with auth_type trust, PgBouncer accepts only users listed in auth_file; the empty
  // password is never asked for.
  dir_.Write("userlist.txt", "\"" + user_ + "\" \"\"\n");
  // The * entry serves any database name a client asks for, under that same name on the server.
  // options.extra comes last, so its lines fall into the [pgbouncer] section.
  dir_.Write("pgbouncer.ini",
             "[databases]\n"
             "* = host=" +
                 host + " port=" + port + " user=" + user_ +
                 "\n"
                 "[pgbouncer]\n"
                 "listen_addr = 127.0.0.1\n"
                 "listen_port = " +
                 std::to_string(port_) +
                 "\n"
                 "unix_socket_dir =\n"
                 "auth_type = trust\n"
                 "auth_file = " +
                 (dir_ / "userlist.txt") +
                 "\n"
                 "pool_mode = " +
                 options.poolMode +
                 "\n"
                 "default_pool_size = " +
                 std::to_string(options.poolSize) +
                 "\n"
                 "max_client_conn = 1000\n"
                 "logfile = " +
                 (dir_ / "pgbouncer.log") + "\n" + options.extra);
  for (const char* f : {"userlist.txt", "pgbouncer.ini"}) ::chmod((dir_ / f).c_str(), 0644);
  // The umask cuts the mode given to open (0666 under umask 022 becomes 0644), so the chmod after
  // it is what lets the other user write.
  if (root) {
    // The log file is written by the server's user.
    ::close(::open((dir_ / "pgbouncer.log").c_str(), O_CREAT | O_WRONLY, 0666));
    ::chmod((dir_ / "pgbouncer.log").c_str(), 0666);
  }

  ProcessOptions po;
  if (root) {
    // setpriv runs the pooler in its own place (no forked child that a
    // kill would miss).
    po.argv = {"setpriv", "--reuid=" + user_, "--regid=" + user_, "--init-groups", "pgbouncer", dir_ / "pgbouncer.ini"};
  } else {
    po.argv = {"pgbouncer", dir_ / "pgbouncer.ini"};
  }
  po.dir = dir_.Path();
  po.out_file = dir_.Path() / "stdout";
  po.err_file = dir_.Path() / "stderr";
  process_ = std::make_unique<Process>(std::move(po));
  // A failure adds the process's standard error and log to the message, as the directory holding
  // them does not outlive this object.
  if (!Eventually([&] { return Answers(ConnString("postgres")); }, std::chrono::seconds(20))) {
    ADD_FAILURE() << "pgbouncer did not start: " << dir_.Read("stderr") << dir_.Read("pgbouncer.log");
  }
}

// process_ is declared after dir_ and so destroyed first: the process is gone before its files
// are.
PgBouncer::~PgBouncer() {
  if (process_) {
    process_->Signal(SIGINT);                                         // a fast stop
    if (!process_->Wait(std::chrono::seconds(10))) process_.reset();  // killed by the destructor
  }
}

std::string PgBouncer::ConnString(const std::string& dbname) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + dbname + " user=" + user_;
}

}  // namespace drovane::test
