// What reaches the metrics port cannot fail tasks, silence the health check
// or bloat the service: the built executable under the descriptor limit
// a service manager gives by default, against clients that misbehave.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/raw_http.hpp"
#include "support/service.hpp"
#include "support/tcp_proxy.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

// A field of /proc/<pid>/status in kB ("VmHWM", "VmRSS"); -1 when absent.
long StatusKb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

class EndpointAttack : public ServiceTest {
 protected:
  // Starts the service with 1,024 descriptors and the endpoint on a free
  // port, and waits until it is healthy.
  void StartService() {
    port = FreePort();
    WriteConfig("  - name: work\n    command: " + Cmd("cat >/dev/null; echo '{\"data\": 1}'") + "\n", "info",
                "metrics_listen: 127.0.0.1:" + std::to_string(port) + "\n");
    service = std::make_unique<ServiceProcess>(dir.Path(), "drovane",
                                               std::vector<std::string>{"prlimit", "--nofile=1024", "--"});
    ASSERT_TRUE(service->WaitForLine("Drovane started, waiting for tasks")) << service->Out() << service->Err();
    ASSERT_TRUE(test::Eventually([&] {
      auto a = RawRequest(port, "GET /healthz HTTP/1.1\r\n\r\n");
      return a && a->status == 200;
    }));
  }

  // Five tasks, all completed, none with a failure row.
  void FiveTasksComplete() {
    for (int i = 0; i < 5; ++i) Enqueue("work", "{\"n\": " + std::to_string(i) + "}");
    Eventually("SELECT count(*) FROM drovane.completed_task", "5");
    EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "0");
  }

  int port = 0;
  std::unique_ptr<ServiceProcess> service;
};

TEST_F(EndpointAttack, TwoTricklingClientsDoNotSilenceTheHealthCheck) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  RawConn a(port), b(port);
  ASSERT_TRUE(a.Send("GET /healthz HTTP/1.1\r\nX-Slow: "));
  ASSERT_TRUE(b.Send("GET /metrics HTTP/1.1\r\nX-Slow: "));
  std::jthread trickle([&](std::stop_token st) {
    while (!st.stop_requested()) {
      (void)a.Send("a");
      (void)b.Send("b");
      std::this_thread::sleep_for(100ms);
    }
  });
  for (int i = 0; i < 3; ++i) {
    auto h = RawRequest(port, "GET /healthz HTTP/1.1\r\n\r\n", 1s);
    ASSERT_TRUE(h) << "no answer within a second";
    EXPECT_EQ(h->status, 200);
  }
  // Both stop with the trickling still going on.
  Stop(*service);
}

TEST_F(EndpointAttack, AThousandIdleConnectionsLeaveTasksTheirDescriptors) {
  constexpr int kIdle = 1100;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max < kIdle + 200) GTEST_SKIP() << "the test itself needs " << kIdle + 200 << " descriptors";
  own.rlim_cur = own.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  ASSERT_NO_FATAL_FAILURE(StartService());

  // Connected without waiting: those beyond the server's queue complete
  // their handshake as it accepts (and drops) the ones before them.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    idle.push_back(fd);
  }
  FiveTasksComplete();
  auto h = RawRequest(port, "GET /healthz HTTP/1.1\r\n\r\n", 1s);
  ASSERT_TRUE(h) << "no answer within a second";
  EXPECT_EQ(h->status, 200);
  Stop(*service);
  for (int fd : idle) ::close(fd);
}

TEST_F(EndpointAttack, AHugeHeaderLineDoesNotGrowTheService) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Every route once, so that what they need is counted before.
  for (const char* path : {"/metrics", "/healthz", "/other"}) {
    ASSERT_TRUE(RawRequest(port, std::string("GET ") + path + " HTTP/1.1\r\n\r\n")) << path;
  }
  const long before = StatusKb(service->Pid(), "VmHWM");
  ASSERT_GT(before, 0);

  RawConn big(port);
  ASSERT_TRUE(big.Send("GET /healthz HTTP/1.1\r\nX-Big: "));
  const std::string chunk(1 << 20, 'a');
  std::size_t sent = 0;
  while (sent < (std::size_t{200} << 20) && big.Send(chunk)) sent += chunk.size();
  const long after = StatusKb(service->Pid(), "VmHWM");
  std::printf("peak RSS %ld kB before, %ld kB after a %zu MB header line was cut off after %zu MB\n", before, after,
              std::size_t{200}, sent >> 20);
  EXPECT_LT(after - before, 8 * 1024) << "kB";
  EXPECT_LT(sent, std::size_t{200} << 20) << "the whole line was read";

  auto h = RawRequest(port, "GET /healthz HTTP/1.1\r\n\r\n", 1s);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  FiveTasksComplete();
  Stop(*service);
}

TEST_F(EndpointAttack, AStopDuringAFloodOfRequestsEndsAsUsual) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  // Clients that connect, send half a request and go on to the next, for as
  // long as the service runs.
  std::jthread flood([&](std::stop_token st) {
    std::deque<RawConn> held;
    while (!st.stop_requested()) {
      RawConn c(port);
      if (!c.Ok()) break;  // the service has gone
      (void)c.Send("POST /metrics HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
      held.push_back(std::move(c));
      if (held.size() > 200) held.pop_front();
    }
  });
  FiveTasksComplete();
  Stop(*service);
}

// The soft descriptor limit goes up to the hard one; commands inherit it.
TEST_F(EndpointAttack, TheServiceRaisesItsDescriptorLimitToTheHardOne) {
  WriteConfig("  - name: work\n    command: " + Cmd("cat >/dev/null; ulimit -n > limit; echo '{\"data\": 1}'") + "\n");
  ServiceProcess p(dir.Path(), "drovane", {"prlimit", "--nofile=1024:4096", "--"});
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();
  std::ifstream limits("/proc/" + std::to_string(p.Pid()) + "/limits");
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_NE(line.find(" 4096 "), std::string::npos) << line;
  EXPECT_EQ(line.find("1024"), std::string::npos) << line;
  Enqueue("work", "{}");
  Eventually("SELECT count(*) FROM drovane.completed_task", "1");
  EXPECT_EQ(ReadFile(dir / "limit"), "4096\n");
  Stop(p);
}

}  // namespace
}  // namespace drovane::test
