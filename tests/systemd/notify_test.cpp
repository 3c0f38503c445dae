// The service's notices to a service manager, read from a socket of the test's
// own that stands in for it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/service.hpp"
#include "support/temp_dir.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

// A unix datagram socket bound in a directory of its own.
class FakeManager {
 public:
  FakeManager() {
    path_ = dir_ / "notify";
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~FakeManager() { ::close(fd_); }
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  const std::string& Path() const { return path_; }
  const TempDir& Dir() const { return dir_; }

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
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

TEST(Systemd, ReadyWatchdogAndStopping) {
  test::TempDatabase db;
  FakeManager manager;
  manager.Dir().Write("config.yaml", "pg_conn_str: \"" + db.ConnString() + "\"\nqueues:\n  - name: q\n    command: cat\n");
  ServiceProcess service(manager.Dir().Path(), "drovane", {},
                         {"NOTIFY_SOCKET=" + manager.Path(), "WATCHDOG_USEC=200000"});
  std::vector<std::string> before;
  ASSERT_TRUE(manager.WaitFor("READY=1", &before));
  std::vector<std::string> pings;
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", &pings));
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", &pings));
  service.Signal(SIGTERM);
  std::vector<std::string> between;
  ASSERT_TRUE(manager.WaitFor("STOPPING=1", &between));
  EXPECT_EQ(service.Wait(), 0);
  for (const auto& m : before) EXPECT_EQ(m, "WATCHDOG=1");
  for (const auto& m : between) EXPECT_EQ(m, "WATCHDOG=1");
  EXPECT_TRUE(pings.empty());
}

}  // namespace
}  // namespace drovane::test
