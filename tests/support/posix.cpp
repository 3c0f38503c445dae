/*
 * Guards that save a process-wide setting, change it and restore it when destroyed, and helpers
 * that mostly read /proc to observe processes and descriptors. The settings are shared by all
 * threads, and guards on the same setting must end in reverse order of their creation, or an older
 * value is put back too late.
 */
#include "support/posix.hpp"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace drovane::test {

EnvVarGuard::EnvVarGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied, because setenv may invalidate the pointer. old_ stays empty only for an unset
  // variable; one set to "" is restored as "".
  if (const char* v = ::getenv(name_.c_str())) old_ = v;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

EnvVarGuard::~EnvVarGuard() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

CwdGuard::CwdGuard(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

CwdGuard::~CwdGuard() {
  // The error_code form does not throw; an exception leaving a destructor would end the process.
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

SignalDispositionGuard::SignalDispositionGuard(int sig, void (*handler)(int)) : sig_(sig) {
  // Flags stay zero, so without SA_RESTART a handler can make blocking calls fail with EINTR. old_
  // receives the whole former action, mask and flags included.
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  ::sigaction(sig, &sa, &old_);
}

SignalDispositionGuard::~SignalDispositionGuard() { ::sigaction(sig_, &old_, nullptr); }

int OpenFdCount() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  // The logger may open a description of its own for standard error on its
  // first record; descriptors for the same file as standard error do not
  // count.
  // The files are looked at through their /proc links, not their
  // descriptors, which other threads may be opening or closing meanwhile.
  struct stat err {};
  const bool haveErr = ::stat("/proc/self/fd/2", &err) == 0;
  const int self = ::dirfd(d);
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    // The listing's own descriptor is open only during this count.
    if (fd == self) continue;
    struct stat st {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // Device and inode together identify a file. Descriptors 0 to 2 count even when they share it:
    // with 0, 1, 2, a socket at 5 and the log at 7 on standard error's file, the result is 4.
    if (fd > 2 && haveErr && ::stat(link.c_str(), &st) == 0 && st.st_dev == err.st_dev && st.st_ino == err.st_ino) {
      continue;
    }
    ++n;
  }
  ::closedir(d);
  return n;
}

bool WaitForFile(const std::string& path, std::chrono::seconds timeout) {
  return Eventually([&] { return std::filesystem::exists(path); }, timeout, std::chrono::milliseconds(2));
}

bool WaitForZombie(pid_t pid, std::chrono::seconds timeout) {
  return Eventually(
      [&] {
        std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
        // The line reads like "42 (a) b) Z 1": the name may itself hold spaces and parentheses, so
        // the state is found two characters after the last one that closes.
        auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      },
      timeout, std::chrono::milliseconds(2));
}

std::string PseudoRandomBytes(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  // A xorshift state of zero would stay zero; the added 1 makes seed 0 start at 1, whose first
  // byte is 0x21.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  return out;
}

std::string SigsetHex(const sigset_t& set) {
  unsigned long long bits = 0;
  for (int sig = 1; sig <= 64; ++sig) {
    // Signal n is bit n - 1: SIGTERM (15) alone gives 0000000000004000.
    if (sigismember(&set, sig) == 1) bits |= 1ULL << (sig - 1);
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", bits);
  return buf;
}

}  // namespace drovane::test
