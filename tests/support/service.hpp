// `drovane process` run as a user runs it: in a directory of its own with a
// config.yaml, standard output and standard error going to files there; and
// a fixture with that directory and a fresh database.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace drovane::test {

class ServiceProcess {
 public:
  // Starts `prefix... drovane process` in dir, in a process group of its
  // own; output goes to dir/<name>.out and .err. extra_env: NAME=value
  // entries added to the environment.
  ServiceProcess(const std::filesystem::path& dir, const std::string& name = "drovane",
                 const std::vector<std::string>& prefix = {}, const std::vector<std::string>& extra_env = {});

  pid_t Pid() const { return process_.Pid(); }
  void Signal(int sig) const { process_.Signal(sig); }

  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  // Service-log lines on standard output whose msg is the given message.
  std::vector<std::string> LinesWith(const std::string& msg) const;
  // The messages of the service log, in order.
  std::vector<std::string> Messages() const;
  bool WaitForLine(const std::string& msg, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // Waits for the process to end; the exit status, or nullopt when it did not
  // end in time or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return process_.Wait(timeout);
  }

 private:
  std::filesystem::path out_;
  std::filesystem::path err_;
  Process process_;
};

// A command line as a single-quoted YAML scalar.
std::string Cmd(const std::string& command);

// The words that start a service under a host name of its own: new UTS and
// mount namespaces, with a hosts file in dir that resolves the name to
// 127.0.0.2 bound over /etc/hosts. Needs root.
std::vector<std::string> OtherHostPrefix(const TempDir& dir, const std::string& hostname);

// A directory and a fresh migrated database for services under test.
class ServiceTest : public ::testing::Test {
 protected:
  // Writes config.yaml for the database: top holds more top-level keys,
  // queues the YAML list under "queues:".
  void WriteConfig(const std::string& queues, const std::string& level = "debug", const std::string& top = "");
  // Inserts a task, and sends its queue's notification when asked.
  void Enqueue(const std::string& queue, const std::string& json, bool notify = true);
  // Waits until the query gives want; a test failure when it never does.
  bool Eventually(const std::string& sql, const std::string& want,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Stops the service with SIGTERM; it must end with status 0.
  void Stop(ServiceProcess& p);

  TempDatabase db;
  TempDir dir;
};

}  // namespace drovane::test
