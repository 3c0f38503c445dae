// What an idle service costs: `drovane process` with ten queues that have
// nothing to do, at concurrency 1 and at 8, measured once it has started and
// settled.
//
//   bench/run idle_bench                  (build/bench/idle_bench [executable])
//
// Another executable (an earlier build, say) may be named to measure it the
// same way.
//
// Private memory is Private_Clean + Private_Dirty of /proc/PID/smaps_rollup:
// the pages that only this process maps. It is split by mapping: the
// executable, anonymous memory (heap, thread stacks, allocator arenas) and
// shared libraries. A page of code counts as private only while no other
// process maps it, so the figure depends on what else runs: the benchmark
// measures a node alone (each page of code it has read in is its own) and
// two nodes side by side (concurrency 1 and 8 at the same time: the code
// pages both have read in count for neither, as on a host where anything
// else maps the same libraries); the target is on the second, the memory
// that is a node's own. DROVANE_BENCH_PG may name a server to use (a
// superuser connection string); otherwise a throwaway cluster is started.
// The benchmark itself maps none of the service's libraries (it is linked
// with none of them, and reaches the server through psql), so that it shares
// no page with the service.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"

namespace drovane::bench {
namespace {

constexpr int kQueues = 10;
constexpr long kPrivateLimitKb = 2560;  // 2.5 MB
// How long the service is left alone after it says it has started.
constexpr std::chrono::seconds kSettle{4};
constexpr std::chrono::seconds kStartLimit{30};

struct Figures {
  long threads = 0;
  long privateKb = 0;
  std::map<std::string, long> byMapping;  // executable, anonymous, libraries
};

long Field(const std::string& path, const std::string& name) {
  std::ifstream f(path);
  std::string line;
  long sum = 0;
  while (std::getline(f, line)) {
    if (line.rfind(name, 0) == 0) sum += std::atol(line.c_str() + name.size());
  }
  return sum;
}

// Private kB of each kind of mapping, from /proc/PID/smaps.
std::map<std::string, long> ByMapping(pid_t pid, const std::string& exe) {
  std::map<std::string, long> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  std::string kind;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    const bool header = line.find('-') < line.find(' ') && std::isxdigit(static_cast<unsigned char>(line[0]));
    if (header) {
      std::istringstream in(line);
      std::string range, perms, offset, dev, inode, path;
      in >> range >> perms >> offset >> dev >> inode >> path;
      if (path == exe) {
        kind = "executable";
      } else if (path.empty() || path[0] == '[') {
        kind = "anonymous (heap, stacks, arenas)";
      } else {
        kind = "shared libraries";
      }
      continue;
    }
    if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0) {
      out[kind] += std::atol(line.c_str() + line.find(':') + 1);
    }
  }
  return out;
}

// A fresh database, dropped at the end; made and dropped through psql.
class Database {
 public:
  Database(std::string admin, std::string name)
      : admin_(std::move(admin)), name_(std::move(name)), conn_(admin_ + " dbname=" + name_) {
    (void)Sh("psql -X -q -v ON_ERROR_STOP=1 '" + admin_ + "' -c 'CREATE DATABASE " + name_ + "'");
  }
  ~Database() {
    const std::string drop = "psql -X -q '" + admin_ + "' -c 'DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)'";
    (void)std::system((drop + " >/dev/null 2>&1").c_str());
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  const std::string& ConnString() const { return conn_; }

 private:
  std::string admin_;
  std::string name_;
  std::string conn_;
};

// One `drovane process` on a database of its own, from its start until the
// object ends (SIGTERM, then waited for).
class Service {
 public:
  Service(const std::string& exe, const std::string& admin, int concurrency)
      : exe_(exe),
        db_(admin, "drovane_idle_bench_" + std::to_string(::getpid()) + "_" + std::to_string(concurrency)),
        dir_(std::filesystem::temp_directory_path() /
             ("drovane-idle-bench-" + std::to_string(::getpid()) + "-" + std::to_string(concurrency))) {
    std::filesystem::create_directories(dir_);
    log_ = (dir_ / "service.log").string();
    (void)Sh("DROVANE_ROLE_PASSWORD=idle-bench '" + exe + "' migrate '" + db_.ConnString() + "' >'" + log_ + "' 2>&1");
    const std::string config = (dir_ / "config.yaml").string();
    {
      std::ofstream c(config);
      c << "pg_conn_str: \"" << db_.ConnString() << "\"\n";
      c << "log_level: info\n";
      c << "queues:\n";
      for (int i = 1; i <= kQueues; ++i) {
        c << "  - name: q" << i << "\n    command: cat\n    concurrency: " << concurrency << "\n";
      }
    }
    pid_ = ::fork();
    if (pid_ < 0) Die("fork failed");
    if (pid_ == 0) {
      std::FILE* out = std::freopen(log_.c_str(), "w", stdout);
      if (out == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(127);
      ::execl(exe.c_str(), exe.c_str(), "process", "--config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Service() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Returns once the service says that every part runs.
  void AwaitStarted() {
    const auto deadline = Clock::now() + kStartLimit;
    for (;;) {
      std::ifstream f(log_);
      std::stringstream text;
      text << f.rdbuf();
      if (text.str().find("Drovane started, waiting for tasks") != std::string::npos) return;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        Die("the service ended before it started; see " + log_);
      }
      if (Clock::now() > deadline) Die("the service did not start in time; see " + log_);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  Figures Measure() const {
    Figures fig;
    const std::string proc = "/proc/" + std::to_string(pid_);
    fig.threads = Field(proc + "/status", "Threads:");
    fig.privateKb = Field(proc + "/smaps_rollup", "Private_Clean:") + Field(proc + "/smaps_rollup", "Private_Dirty:");
    fig.byMapping = ByMapping(pid_, std::filesystem::canonical(exe_).string());
    return fig;
  }

 private:
  std::string exe_;
  Database db_;
  std::filesystem::path dir_;
  std::string log_;
  pid_t pid_ = -1;
};

void PrintSplit(const Figures& f) {
  for (const auto& [kind, kb] : f.byMapping) {
    std::printf("    %-32s %8.2f MB\n", kind.c_str(), static_cast<double>(kb) / 1024);
  }
}

int Run(const std::string& exe) {
  Server server(Server::Options{.env = "DROVANE_BENCH_PG"});
  const std::string loadBefore = LoadAverage();

  // Alone: every page of the executable and of the libraries that no other
  // process maps counts as this one's.
  Figures alone;
  {
    Service s(exe, server.ConnString(), 1);
    s.AwaitStarted();
    std::this_thread::sleep_for(kSettle);
    alone = s.Measure();
  }
  // Side by side: the node at concurrency 1 and the one at 8 run together, so
  // the code pages that both have read in count for neither, and what is
  // left is each node's own memory (heap, stacks, written pages).
  Figures one;
  Figures eight;
  {
    Service a(exe, server.ConnString(), 1);
    Service b(exe, server.ConnString(), 8);
    a.AwaitStarted();
    b.AwaitStarted();
    std::this_thread::sleep_for(kSettle);
    one = a.Measure();
    eight = b.Measure();
  }

  std::printf("idle_bench: drovane process, %d idle queues, %s\n", kQueues, exe.c_str());
  std::printf("load average before %s, after %s; %u CPUs\n", loadBefore.c_str(), LoadAverage().c_str(),
              std::thread::hardware_concurrency());
  const bool sameThreads = one.threads == eight.threads && one.threads == alone.threads;
  std::printf("  threads, concurrency 1         %8ld\n", one.threads);
  std::printf("  threads, concurrency 8         %8ld        target: as at concurrency 1   %s\n", eight.threads,
              sameThreads ? "met" : "NOT MET");
  std::printf("  private memory, side by side (the two nodes share their code pages):\n");
  bool memoryMet = true;
  for (const auto* f : {&one, &eight}) {
    const bool met = f->privateKb <= kPrivateLimitKb;
    memoryMet = memoryMet && met;
    std::printf("  private memory, concurrency %d  %8.2f MB     target <= %.2f MB      %s\n", f == &one ? 1 : 8,
                static_cast<double>(f->privateKb) / 1024, static_cast<double>(kPrivateLimitKb) / 1024,
                met ? "met" : "NOT MET");
    PrintSplit(*f);
  }
  std::printf("  private memory, alone on the machine (no other process maps its code):\n");
  std::printf("  private memory, concurrency 1  %8.2f MB\n", static_cast<double>(alone.privateKb) / 1024);
  PrintSplit(alone);
  return sameThreads && memoryMet ? 0 : 1;
}

}  // namespace
}  // namespace drovane::bench

#ifndef DROVANE_BINARY
#error "DROVANE_BINARY names the service's executable"
#endif

int main(int argc, char** argv) {
  try {
    return drovane::bench::Run(argc > 1 ? argv[1] : DROVANE_BINARY);
  } catch (const drovane::bench::Failure&) {
    return 1;
  }
}
