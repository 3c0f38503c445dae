// The built executable against a database address that accepts connections
// and never answers: the stop signal ends the start-up with status 1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "support/eventually.hpp"
#include "support/service.hpp"
#include "support/silent_server.hpp"

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

TEST(StartUp, AStopSignalEndsAStartUpStuckOnTheDatabase) {
  SilentServer server;

  TempDir dir;
  dir.Write("config.yaml", "pg_conn_str: \"host=127.0.0.1 port=" + std::to_string(server.Port()) +
                               " user=x dbname=x sslmode=disable\"\nlog_level: info\nqueues:\n  - name: q\n"
                               "    command: cat\n");
  ServiceProcess p(dir.Path());
  // The service takes SIGTERM over (blocks it for its signal queue) first thing.
  auto takesSigterm = [&] {
    std::ifstream status("/proc/" + std::to_string(p.Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0) return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1) != 0;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(takesSigterm, 30s)) << p.Err();
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(p.Wait(0ms).has_value()) << "the start-up should still be waiting";
  p.Signal(SIGTERM);
  auto status = p.Wait(8s);
  ASSERT_TRUE(status.has_value()) << "no end within 8 s of the signal\n" << p.Out() << p.Err();
  EXPECT_EQ(*status, 1) << p.Out() << p.Err();
  EXPECT_EQ(p.LinesWith("Received shutdown signal, shutting down").size(), 1u) << p.Out();
}

}  // namespace
}  // namespace drovane::test
