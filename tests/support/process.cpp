/*
 * Spawns a child process, with its standard input from /dev/null, and gathers what it writes and
 * how it ends. The constructor builds file actions, signal attributes, arguments and environment,
 * spawns, and keeps the reading ends of the pipes in out_ and err_, where -1 stands for a file or
 * a closed pipe. Wait and Finish both store the raw wait status in ended_; Signal and the
 * destructor check it, so that a reaped pid, which the kernel may give to another process, is not
 * signalled again.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "support/eventually.hpp"

extern char** environ;

namespace drovane::test {
namespace {

using namespace std::chrono_literals;

// The test's environment with the given NAME=value entries added or replaced.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    // An entry without '=' is its own name: find gives npos and substr then takes the whole
    // string.
    const std::string name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
    if (!replaced) vars.push_back(var);
  }
  // With PATH=/bin inherited and PATH=/x in extra, the loop has dropped the first, so the child
  // sees one PATH, /x.
  vars.insert(vars.end(), extra.begin(), extra.end());
  return vars;
}

// Reads what is ready on fd into `into`; closes fd at its end.
void Drain(const pollfd& p, int& fd, std::string& into) {
  // POLLHUP has to count: a pipe whose writers are gone and that holds no bytes reports it without
  // POLLIN, and skipping it would leave the end unread.
  if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
  char buf[4096];
  // One read per poll, which cannot block since poll reported the descriptor; what exceeds the
  // buffer is reported again next time.
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
  } else if (n == 0 || errno != EINTR) {
    ::close(fd);
    // Finish loops until both descriptors are -1, and the destructor skips a descriptor with that
    // value.
    fd = -1;
  }
}

}  // namespace

Process::Process(ProcessOptions options) : options_(std::move(options)) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  int out[2] = {-1, -1}, err[2] = {-1, -1};
  if (options_.out_file.empty()) {
    // O_CLOEXEC closes the child's copies of both ends at exec; the dup2 copy on standard output
    // does not carry the flag and stays open.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    if (options_.out_pipe_size > 0) {
      // The kernel rounds the size up and returns what it set, so the result may be larger than
      // asked: 5000 gives 8192 with 4096-byte pages.
      EXPECT_GE(::fcntl(out[0], F_SETPIPE_SZ, options_.out_pipe_size), options_.out_pipe_size);
    }
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, options_.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (options_.err_file.empty()) {
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_adddup2(&fa, err[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, options_.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  // File actions run in the order added, so relative out_file and err_file paths are opened from
  // the test's directory, before this change.
  if (!options_.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, options_.dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  // Ignored signals stay ignored across exec, so without this reset the child would inherit what
  // the test ignores.
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, options_.blocked ? &*options_.blocked : &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (options_.own_group) {
    // Group 0 makes the child's pid its group id, which is why the destructor can signal -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> args = options_.argv;
  // These pointers, like those in envp, point into the strings of args and vars, which must stay
  // unchanged until the spawn returns.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = Environment(options_.env);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const int rc = args.empty() ? EINVAL : ::posix_spawnp(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0) << "cannot start " << (args.empty() ? "nothing" : args.front());
  // pid_ is unspecified after a failed spawn; -1 makes Signal, Wait and the destructor leave it
  // alone.
  if (rc != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its writing ends, or the pipes would not reach their end when the child
  // exits.
  for (int fd : {out[1], err[1]}) {
    if (fd >= 0) ::close(fd);
  }
  out_ = out[0];
  err_ = err[0];
}

Process::~Process() {
  if (pid_ > 0 && !ended_) {
    ::kill(options_.own_group ? -pid_ : pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
}

void Process::Signal(int sig) const {
  if (pid_ > 0 && !ended_) ::kill(pid_, sig);
}

bool Process::WaitSignalsBlocked() const {
  // Signal n is bit n-1 of the mask: SIGINT (2) gives 0x2 and SIGTERM (15) gives 0x4000, so want
  // is 0x4002.
  const unsigned long long want = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
  return Eventually(
      [&] {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.starts_with("SigBlk:")) return (std::stoull(line.substr(7), nullptr, 16) & want) == want;
        }
        return false;
      },
      10s, 5ms);
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
  Eventually(
      [&] {
        // Without a child, or with one already reaped, there is nothing to wait for, and the poll
        // stops at once.
        if (ended_ || pid_ <= 0) return true;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) ended_ = st;
        return ended_.has_value();
      },
      limit, 10ms);
  // Death by a signal gives nullopt as a timeout does; Ended() tells the two apart.
  if (!ended_ || !WIFEXITED(*ended_)) return std::nullopt;
  return WEXITSTATUS(*ended_);
}

Outcome Process::Finish() {
  Outcome o;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (out_ >= 0 || err_ >= 0) {
    // On a timeout the caller gets the output so far with exited false; the child is left to the
    // destructor.
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the process did not end";
      return o;
    }
    // poll skips negative descriptors, so a closed pipe or one replaced by a file needs no case of
    // its own.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, 100) < 0) continue;
    Drain(fds[0], out_, o.out);
    Drain(fds[1], err_, o.err);
  }
  int st = 0;
  if (ended_) {
    st = *ended_;
  } else if (pid_ > 0) {
    ::waitpid(pid_, &st, 0);
    ended_ = st;
  }
  if (WIFEXITED(st)) {
    o.exited = true;
    o.status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    o.status = WTERMSIG(st);
  }
  return o;
}

int Process::OutQueued() const {
  // Stays 0 when the ioctl fails, as it does once the pipe is closed.
  int n = 0;
  ::ioctl(out_, FIONREAD, &n);
  return n;
}

void Process::CloseOut() {
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

Outcome RunDrovane(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  ProcessOptions o;
  o.argv = {DROVANE_BINARY};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  Process p(std::move(o));
  return p.Finish();
}

}  // namespace drovane::test
