/*
 * Runs the service in a test directory and follows it through its log file. ServiceProcess derives
 * the same two output paths for the child and for itself, and its log queries read the output file
 * afresh on each call, so they work while the service is still writing. ServiceTest adds the steps
 * around it: write the config before starting a service, enqueue tasks, poll the database for a
 * result, and stop.
 */
#include "support/service.hpp"

#include <signal.h>

#include <sstream>

#include "support/eventually.hpp"

namespace drovane::test {
namespace {

ProcessOptions ServiceOptions(const std::filesystem::path& dir, const std::string& name,
                              const std::vector<std::string>& prefix, const std::vector<std::string>& extra_env) {
  ProcessOptions o;
  // The prefix comes first, so its last command receives the binary and "process" as trailing
  // arguments.
  o.argv = prefix;
  o.argv.push_back(DROVANE_BINARY);
  o.argv.push_back("process");
  o.dir = dir;
  o.env = extra_env;
  o.out_file = dir / (name + ".out");
  o.err_file = dir / (name + ".err");
  o.own_group = true;
  return o;
}

std::string Quoted(const std::string& msg) {
  // Matches how the log lines are searched: a message with a space or '=' is looked up in quotes,
  // so "task done" becomes msg="task done" and started stays msg=started.
  return msg.find(' ') == std::string::npos && msg.find('=') == std::string::npos ? msg : "\"" + msg + "\"";
}

}  // namespace

ServiceProcess::ServiceProcess(const std::filesystem::path& dir, const std::string& name,
                               const std::vector<std::string>& prefix, const std::vector<std::string>& extra_env)
    : out_(dir / (name + ".out")),
      err_(dir / (name + ".err")),
      process_(ServiceOptions(dir, name, prefix, extra_env)) {}

std::vector<std::string> ServiceProcess::LinesWith(const std::string& msg) const {
  std::vector<std::string> found;
  std::istringstream in(Out());
  for (std::string line; std::getline(in, line);) {
    if (line.find(" msg=" + Quoted(msg)) != std::string::npos) found.push_back(line);
  }
  return found;
}

std::vector<std::string> ServiceProcess::Messages() const {
  std::vector<std::string> msgs;
  std::istringstream in(Out());
  for (std::string line; std::getline(in, line);) {
    auto p = line.find(" msg=");
    if (p == std::string::npos) continue;
    // Skips the five characters of " msg=".
    p += 5;
    if (line[p] == '"') {
      auto q = line.find('"', p + 1);
      msgs.push_back(line.substr(p + 1, q - p - 1));
    } else {
      // For a message at the end of the line find gives npos, and the huge length makes substr
      // stop at the end of the line.
      msgs.push_back(line.substr(p, line.find(' ', p) - p));
    }
  }
  return msgs;
}

bool ServiceProcess::WaitForLine(const std::string& msg, std::size_t count, std::chrono::milliseconds timeout) const {
  // The count covers the whole file, so waiting for a second occurrence takes count 2, even after
  // a wait for the first.
  return test::Eventually([&] { return LinesWith(msg).size() >= count; }, timeout);
}

void ServiceTest::WriteConfig(const std::string& queues, const std::string& level, const std::string& top) {
  // top goes in verbatim between two keys, so when not empty it must end with a newline.
  dir.Write("config.yaml",
            "pg_conn_str: \"" + db.ConnString() + "\"\nlog_level: " + level + "\n" + top + "queues:\n" + queues);
}

std::string Cmd(const std::string& command) {
  std::string out = "'";
  // YAML writes a quote inside a single-quoted scalar as two: echo 'a' becomes 'echo ''a'''.
  for (char c : command) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::vector<std::string> OtherHostPrefix(const TempDir& dir, const std::string& hostname) {
  const std::string hosts = dir.Write("hosts", "127.0.0.1 localhost\n127.0.0.2 " + hostname + "\n");
  // sh -c takes the words that follow as $0 and $@, here the binary and "process". The exec keeps
  // the pid, so a signal sent to the started process reaches the service and not a shell.
  return {"unshare", "--uts", "--mount", "sh", "-c",
          "hostname " + hostname + " && mount --bind " + hosts + " /etc/hosts && exec \"$0\" \"$@\""};
}

void ServiceTest::Enqueue(const std::string& queue, const std::string& json, bool notify) {
  // Dollar quoting lets the quotes in the JSON through unescaped; the text must not contain $j$
  // itself.
  std::string sql = "INSERT INTO drovane.task (queue, in_data) VALUES ('" + queue + "', $j$" + json + "$j$)";
  if (notify) sql += "; SELECT pg_notify('" + queue + "', '')";
  db.Exec(sql);
}

bool ServiceTest::Eventually(const std::string& sql, const std::string& want, std::chrono::milliseconds timeout) {
  auto got = test::EventuallyEquals([&] { return db.Value(sql); }, want, timeout);
  EXPECT_TRUE(got) << sql;
  return static_cast<bool>(got);
}

void ServiceTest::Stop(ServiceProcess& p) {
  p.Signal(SIGTERM);
  auto status = p.Wait(std::chrono::seconds(30));
  // A failed ASSERT returns from Stop, so the status is not dereferenced when empty.
  ASSERT_TRUE(status.has_value()) << p.Out() << p.Err();
  EXPECT_EQ(*status, 0) << p.Out() << p.Err();
}

}  // namespace drovane::test
