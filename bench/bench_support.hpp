// What the database benchmarks share: failing a run with a message, shell
// commands, the server to measure on and a throwaway database on it.
#pragma once

#include <errno.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"

namespace drovane::bench {

using Clock = std::chrono::steady_clock;

// Ends the run; unwinding drops the database and stops the cluster.
struct Failure {};

[[noreturn]] inline void Die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  throw Failure{};
}

// User and system seconds of a process (and of its reaped children when
// children is set), from /proc; 0 when it is gone.
inline double CpuSeconds(int pid, bool children, int* ppid = nullptr) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string w; in >> w;) fields.push_back(w);
  // After the name: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14).
  if (fields.size() < 15) return 0;
  if (ppid != nullptr) *ppid = std::atoi(fields[1].c_str());
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double t = std::atof(fields[11].c_str()) + std::atof(fields[12].c_str());
  if (children) t += std::atof(fields[13].c_str()) + std::atof(fields[14].c_str());
  return t / tick;
}

// The server's processes: the postmaster with its reaped children and every
// live child.
inline double ServerCpu(int postmaster) {
  double total = CpuSeconds(postmaster, true);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int ppid = 0;
    const double t = CpuSeconds(std::atoi(name.c_str()), false, &ppid);
    if (ppid == postmaster) total += t;
  }
  return total;
}

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Die(std::string(what) + ": " + r.error().What());
  return std::move(*r);
}

inline void Must(const Status& s, const char* what) {
  if (!s) Die(std::string(what) + ": " + s.error().What());
}

// The pid of the server's postmaster, the parent of the backend that serves
// conn.
inline int Postmaster(db::Conn& conn) {
  auto rows = Must(conn.Query(Scope::Never(), "SELECT pg_backend_pid()"), "backend pid");
  std::int32_t backend = 0;
  if (!rows.Next()) Die("backend pid: no row");
  Must(rows.Scan(&backend), "scan");
  int postmaster = 0;
  CpuSeconds(backend, false, &postmaster);
  return postmaster;
}

// Standard output of a shell command, without trailing blanks and newlines.
inline std::string Sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) Die("cannot run " + command);
  std::array<char, 4096> buf{};
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  if (::pclose(p) != 0) Die(command + " failed");
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

inline double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The server to measure on: the one whose superuser connection string the
// environment variable names, or else a throwaway cluster of our own.
class Server {
 public:
  struct Options {
    const char* env = "DROVANE_TEST_PG";
    // Own cluster with fsync and synchronous commit on, reached over TCP
    // (otherwise: the test settings, over its unix socket).
    bool durable_tcp = false;
  };

  explicit Server(const Options& o) {
    if (const char* env = std::getenv(o.env); env != nullptr && *env != '\0') {
      conn_ = env;
      return;
    }
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe");
    script_ = (exe.parent_path() / ".." / ".." / "scripts" / "pg-cluster").lexically_normal().string();
    if (const char* src = std::getenv("DROVANE_SOURCE_DIR"); src != nullptr) {
      script_ = std::string(src) + "/scripts/pg-cluster";
    }
    char tmpl[] = "/tmp/drovane-bench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    dir_ = tmpl;
    if (!o.durable_tcp) {
      std::fprintf(stderr, "starting a cluster in %s\n", dir_.c_str());
      conn_ = Sh(script_ + " start " + dir_ + "/c");
      return;
    }
    std::fprintf(stderr, "starting a cluster with default durability in %s\n", dir_.c_str());
    Sh("DROVANE_PG_DURABLE=1 " + script_ + " start " + dir_ + "/c");
    const std::string port = Sh("cat " + dir_ + "/c/port");
    const std::string user = Sh("stat -c %U " + dir_ + "/c/data");
    conn_ = "host=127.0.0.1 port=" + port + " user=" + user + " dbname=postgres";
  }
  ~Server() {
    if (dir_.empty()) return;
    (void)std::system((script_ + " destroy " + dir_ + "/c >/dev/null 2>&1").c_str());
    ::rmdir(dir_.c_str());
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& ConnString() const { return conn_; }

 private:
  std::string conn_;
  std::string script_;
  std::string dir_;
};

// A fresh, empty database on the server, dropped at the end.
class BenchDatabase {
 public:
  BenchDatabase(std::string admin, std::string name)
      : admin_(std::move(admin)), name_(std::move(name)), conn_(admin_ + " dbname=" + name_) {
    Exec(admin_, "CREATE DATABASE " + name_);
  }
  ~BenchDatabase() {
    // Not through Must: a failure here must not throw out of a destructor.
    auto pool = db::Pool::New(Scope::Never(), admin_ + " pool_max_conns=1");
    if (!pool) return;
    auto conn = (*pool)->Acquire(Scope::Never());
    if (conn) (void)conn->SimpleExec(Scope::Never(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  const std::string& ConnString() const { return conn_; }

  // Runs SQL (any number of statements) on its own connection.
  // what names the step in an error (default: the SQL itself).
  static void Exec(const std::string& conn, const std::string& sql, const char* what = nullptr) {
    auto pool = Must(db::Pool::New(Scope::Never(), conn + " pool_max_conns=1"), "pool");
    auto c = Must(pool->Acquire(Scope::Never()), "connect");
    Must(c.SimpleExec(Scope::Never(), sql), what != nullptr ? what : sql.c_str());
  }

 private:
  std::string admin_;
  std::string name_;
  std::string conn_;
};

}  // namespace drovane::bench
