// Process-wide settings that a test changes and puts back on scope exit
// (environment, working directory, signal dispositions), descriptor counts,
// waiting for files and process states, reproducible bytes.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace drovane::test {

// Sets (or, with nullopt, removes) an environment variable until destroyed.
class EnvVarGuard {
 public:
  EnvVarGuard(std::string name, std::optional<std::string> value);
  ~EnvVarGuard();
  EnvVarGuard(const EnvVarGuard&) = delete;
  EnvVarGuard& operator=(const EnvVarGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory until destroyed.
class CwdGuard {
 public:
  explicit CwdGuard(const std::filesystem::path& dir);
  ~CwdGuard();
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path old_;
};

// Sets a signal's disposition until destroyed.
class SignalDispositionGuard {
 public:
  SignalDispositionGuard(int sig, void (*handler)(int));
  ~SignalDispositionGuard();
  SignalDispositionGuard(const SignalDispositionGuard&) = delete;
  SignalDispositionGuard& operator=(const SignalDispositionGuard&) = delete;

 private:
  int sig_;
  struct sigaction old_ {};
};

// Number of descriptors open in this process.
int OpenFdCount();

// Polls until the file exists; false after the timeout.
bool WaitForFile(const std::string& path, std::chrono::seconds timeout = std::chrono::seconds(20));
// Polls until the process is a zombie (ended, not reaped); false after the timeout.
bool WaitForZombie(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(20));

// Reproducible bytes of every value, NUL included.
std::string PseudoRandomBytes(std::size_t n, unsigned seed);

// The hexadecimal form /proc/<pid>/status uses for a signal set.
std::string SigsetHex(const sigset_t& set);

}  // namespace drovane::test
