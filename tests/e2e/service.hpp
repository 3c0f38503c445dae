// `drovane process` run as a user runs it: in a directory of its own with a
// config.yaml, standard output and standard error going to files there.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the service as a child process and observes it from outside through its exit status and its
// two output files. A directory object supplies the working directory, and a process object spawns
// the binary there, polls its log for messages, signals it and collects its status. Nothing is
// pushed to the test: each query reads the output file again from the start. The directory should
// be declared before the process, so that the process is killed before its directory is removed.
extern char** environ;

namespace drovane::test {

namespace fs = std::filesystem;

class ServiceDir {
 public:
  ServiceDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer rather than
    // a path's constant string.
    std::string tmpl = (fs::temp_directory_path() / "drovane-e2e-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ServiceDir() { fs::remove_all(path_); }
  ServiceDir(const ServiceDir&) = delete;
  ServiceDir& operator=(const ServiceDir&) = delete;

  const fs::path& Path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

class ServiceProcess {
 public:
  // Starts `prefix... drovane process` in dir; output goes to dir/<name>.out and .err.
  ServiceProcess(const fs::path& dir, const std::string& name = "drovane",
                 const std::vector<std::string>& prefix = {})
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added. The output files are opened before the directory
    // changes, so a relative dir still resolves against the test's own directory.
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the signal mask would otherwise be inherited from the test runner. With
    // an empty mask at the start, a blocked SIGTERM seen in /proc is the service's own doing.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // A process group of its own, so a signal to the group reaches its commands too.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    std::vector<std::string> args = prefix;
    args.push_back(DROVANE_BINARY);
    args.push_back("process");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn.
    // With no prefix it holds the binary, "process" and the closing null.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), environ);
    EXPECT_EQ(rc, 0) << "spawn " << args.front();
    if (rc != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  // Kills the whole group, commands included, then reaps the child. After a successful Wait pid_
  // is -1 and nothing is sent, since the system may have reused the number.
  ~ServiceProcess() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Goes to the service alone, not to its group, so its commands get nothing directly from here.
  void Signal(int sig) const { ::kill(pid_, sig); }

  std::string Out() const { return Read(out_); }
  std::string Err() const { return Read(err_); }

  // Service-log lines on standard output whose msg is the given message.
  std::vector<std::string> LinesWith(const std::string& msg) const {
    std::vector<std::string> found;
    std::istringstream in(Out());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" msg=" + Quoted(msg)) != std::string::npos) found.push_back(line);
    }
    return found;
  }
  // The messages of the service log, in order.
  std::vector<std::string> Messages() const {
    std::vector<std::string> msgs;
    std::istringstream in(Out());
    for (std::string line; std::getline(in, line);) {
      auto p = line.find(" msg=");
      if (p == std::string::npos) continue;
      p += 5;
      if (line[p] == '"') {
        auto q = line.find('"', p + 1);
        msgs.push_back(line.substr(p + 1, q - p - 1));
      } else {
        // In "a msg=Done k=1" p is 6 and the next space is at 10, giving 4 characters. Without a
        // later space the length is huge and substr stops at the line's end.
        msgs.push_back(line.substr(p, line.find(' ', p) - p));
      }
    }
    return msgs;
  }

  // Counts lines since the process started, not since the call. To wait for three new ones, pass
  // the earlier count plus 3.
  bool WaitForLine(const std::string& msg, std::size_t count = 1,
                   std::chrono::milliseconds timeout = std::chrono::seconds(30)) const {
    return Eventually([&] { return LinesWith(msg).size() >= count; }, timeout);
  }

  // Waits for the process to end; the exit status, or nullopt when it did not
  // end in time or ended by a signal.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < limit) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // The child is reaped, so the destructor must not signal this number again.
        pid_ = -1;
        if (WIFEXITED(st)) return WEXITSTATUS(st);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  static bool Eventually(const std::function<bool()>& cond,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto limit = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < limit) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts.
    return cond();
  }

 private:
  // Mirrors how the log writes values: "Shutdown complete" is searched for with quotes, a single
  // word without.
  static std::string Quoted(const std::string& msg) {
    return msg.find(' ') == std::string::npos && msg.find('=') == std::string::npos ? msg : "\"" + msg + "\"";
  }
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path out_;
  fs::path err_;
  pid_t pid_ = -1;
};

}  // namespace drovane::test
