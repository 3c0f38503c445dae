// The ground every end-to-end test stands on: a fresh database, a directory
// for the service with its config.yaml, and helpers to enqueue tasks, wait for
// the database to reach a state and stop a service cleanly.
#pragma once

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/service.hpp"
#include "support/pg.hpp"

namespace drovane::test {

// A command line as a single-quoted YAML scalar.
inline std::string Cmd(const std::string& command) {
  std::string out = "'";
  for (char c : command) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

// The words that start a service under a host name of its own: new UTS and
// mount namespaces, with a hosts file in dir that resolves the name to
// 127.0.0.2 bound over /etc/hosts. Needs root.
inline std::vector<std::string> OtherHostPrefix(const ServiceDir& dir, const std::string& hostname) {
  dir.Write("hosts", "127.0.0.1 localhost\n127.0.0.2 " + hostname + "\n");
  const std::string hosts = (dir.Path() / "hosts").string();
  return {"unshare", "--uts",
          "--mount", "sh",
          "-c",      "hostname " + hostname + " && mount --bind " + hosts + " /etc/hosts && exec \"$0\" \"$@\""};
}

class ServiceTest : public ::testing::Test {
 protected:
  // queues: the YAML list under "queues:"; top: further top-level keys, each
  // line ending with a newline.
  void WriteConfig(const std::string& queues, const std::string& level = "debug", const std::string& top = "") {
    dir.Write("config.yaml",
              "pg_conn_str: \"" + db.ConnString() + "\"\nlog_level: " + level + "\n" + top + "queues:\n" + queues);
  }
  void Enqueue(const std::string& queue, const std::string& json, bool notify = true) {
    std::string sql = "INSERT INTO drovane.task (queue, in_data) VALUES ('" + queue + "', $j$" + json + "$j$)";
    if (notify) sql += "; SELECT pg_notify('" + queue + "', '')";
    db.Exec(sql);
  }
  // Waits until the query gives want; fails the test when it never does.
  bool Eventually(const std::string& sql, const std::string& want,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    bool ok = ServiceProcess::Eventually([&] { return db.Value(sql) == want; }, timeout);
    EXPECT_TRUE(ok) << sql << " never gave " << want << " (last: " << db.Value(sql) << ")";
    return ok;
  }
  // Stops the service with SIGTERM; it must end with status 0.
  void Stop(ServiceProcess& p) {
    p.Signal(SIGTERM);
    auto status = p.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << p.Out() << p.Err();
    EXPECT_EQ(*status, 0) << p.Out() << p.Err();
  }

  TempDatabase db;
  ServiceDir dir;
};

}  // namespace drovane::test
