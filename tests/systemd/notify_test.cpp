// The service's notices to a service manager, read from a socket of the test's
// own that stands in for it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/pg.hpp"

extern char** environ;

namespace drovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A unix datagram socket bound in a directory of its own.
class FakeManager {
 public:
  FakeManager() {
    std::string tmpl = (fs::temp_directory_path() / "drovane-notify-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    path_ = (dir_ / "notify").string();
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~FakeManager() {
    ::close(fd_);
    fs::remove_all(dir_);
  }
  const std::string& Path() const { return path_; }
  const fs::path& Dir() const { return dir_; }

  // Waits for a message; empty on timeout.
  std::string Next(std::chrono::milliseconds timeout = 20s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
    char buf[512];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

  // Waits for the given message, skipping watchdog pings; the skipped
  // messages go to *skipped.
  bool WaitFor(const std::string& want, std::vector<std::string>* skipped) {
    for (;;) {
      std::string m = Next();
      if (m.empty()) return false;
      if (m == want) return true;
      skipped->push_back(m);
    }
  }

 private:
  fs::path dir_;
  std::string path_;
  int fd_ = -1;
};

pid_t Spawn(const fs::path& dir, const std::vector<std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  vars.insert(vars.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = DROVANE_BINARY, cmd = "process";
  char* argv[] = {bin.data(), cmd.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, bin.c_str(), &fa, &attr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return pid;
}

int Reap(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

TEST(Systemd, ReadyWatchdogAndStopping) {
  test::TempDatabase db;
  FakeManager manager;
  std::ofstream(manager.Dir() / "config.yaml") << "pg_conn_str: \"" << db.ConnString() << "\"\n"
                                               << "queues:\n  - name: q\n    command: cat\n";
  pid_t pid = Spawn(manager.Dir(), {"NOTIFY_SOCKET=" + manager.Path(), "WATCHDOG_USEC=200000"});
  std::vector<std::string> before;
  ASSERT_TRUE(manager.WaitFor("READY=1", &before));
  std::vector<std::string> pings;
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", &pings));
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", &pings));
  ::kill(pid, SIGTERM);
  std::vector<std::string> between;
  ASSERT_TRUE(manager.WaitFor("STOPPING=1", &between));
  EXPECT_EQ(Reap(pid), 0);
  for (const auto& m : before) EXPECT_EQ(m, "WATCHDOG=1");
  for (const auto& m : between) EXPECT_EQ(m, "WATCHDOG=1");
  EXPECT_TRUE(pings.empty());
}

}  // namespace
}  // namespace drovane
