// Preparing a child (program look-up, environment) and reading its ending.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <unordered_set>

#include "core/log.hpp"
#include "taskrunner/processrunner.hpp"

extern char** environ;

namespace drovane::taskrunner {
namespace {

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out += s;
  out += "\"";
  return out;
}

}  // namespace

Result<std::string> LookPath(std::string_view file, std::string_view pathList) {
  // An empty list names no directory; an empty entry in a list is ".".
  std::size_t start = 0;
  while (!pathList.empty()) {
    std::size_t colon = pathList.find(':', start);
    std::string_view dir =
        pathList.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += file;
    if (isExecutable(candidate)) {
      if (dir.empty() || dir.front() != '/') {
        return Fail("exec: " + quoted(file) + ": cannot run executable found relative to current directory");
      }
      return candidate;
    }
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return Fail("exec: " + quoted(file) + ": executable file not found in $PATH");
}

Result<std::vector<std::string>> DedupEnv(std::vector<std::string> env) {
  for (const auto& e : env) {
    if (e.find('\0') != std::string::npos) return Fail("exec: environment variable contains NUL");
  }
  // Walk backwards so that the last entry of each key is the one kept.
  std::vector<bool> keep(env.size(), false);
  {
    std::unordered_set<std::string_view> seen;
    seen.reserve(env.size());
    for (std::size_t i = env.size(); i-- > 0;) {
      const std::string& e = env[i];
      if (e.empty()) continue;
      const bool leadingEq = e.front() == '=';
      std::size_t eq = e.find('=', leadingEq ? 1 : 0);
      if (eq == std::string::npos && !leadingEq) {
        keep[i] = true;  // no key at all: passed on as it is
        continue;
      }
      std::string_view key(e.data(), eq == std::string::npos ? e.size() : eq);
      keep[i] = seen.insert(key).second;
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (keep[i]) out.push_back(std::move(env[i]));
  }
  return out;
}

Result<std::shared_ptr<const Environment>> Environment::New(const std::vector<std::string>& base,
                                                            const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  all.reserve(base.size() + extra.size());
  all.insert(all.end(), base.begin(), base.end());
  all.insert(all.end(), extra.begin(), extra.end());
  auto reduced = DedupEnv(std::move(all));
  if (!reduced) return Fail(std::move(reduced.error()));
  auto env = std::make_shared<Environment>();
  env->entries_ = std::move(*reduced);
  env->ptrs_.reserve(env->entries_.size() + 1);
  for (auto& e : env->entries_) env->ptrs_.push_back(e.data());
  env->ptrs_.push_back(nullptr);
  return std::shared_ptr<const Environment>(std::move(env));
}

std::shared_ptr<const Environment> Environment::WithTask(const Environment& base,
                                                         const std::vector<std::string>& task) {
  auto env = std::make_shared<Environment>();
  env->entries_.reserve(base.entries_.size() + task.size());
  for (const auto& e : base.entries_) {
    // A trace context is the run's own or none: never one from the service's
    // environment.
    bool replaced =
        e.starts_with(std::string(kTraceParentEnv) + "=") || e.starts_with(std::string(kTraceStateEnv) + "=");
    for (const auto& t : task) replaced = replaced || (e.starts_with(t.substr(0, t.find('=') + 1)));
    if (!replaced) env->entries_.push_back(e);
  }
  env->entries_.insert(env->entries_.end(), task.begin(), task.end());
  env->ptrs_.reserve(env->entries_.size() + 1);
  for (auto& e : env->entries_) env->ptrs_.push_back(e.data());
  env->ptrs_.push_back(nullptr);
  return env;
}

std::vector<std::string> InheritedEnvironment(const char* const* env) {
  std::vector<std::string> out;
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool credential = false;
    for (auto name : kServiceCredentials) credential = credential || key == name;
    if (!credential) out.emplace_back(entry);
  }
  return out;
}

ProcessTaskRunner::ProcessTaskRunner(CommandSpec spec)
    : ProcessTaskRunner(std::move(spec), InheritedEnvironment(environ)) {}

namespace {
// The shell, looked up in the service's own PATH (not in the child's
// environment), from the current directory.
Result<std::string> findShell() {
  const char* path = std::getenv("PATH");
  auto found = LookPath("sh", path != nullptr ? path : "");
  if (!found) return Fail(Error(found.error().What(), taskrunner::kStartFailed));
  return found;
}
}  // namespace

ProcessTaskRunner::ProcessTaskRunner(CommandSpec spec, std::vector<std::string> baseEnv,
                                     std::shared_ptr<const SpawnAttrs> attrs)
    : spec_(std::move(spec)),
      attrs_(std::move(attrs)),
      shell_(findShell()),
      env_(Environment::New(baseEnv, spec_.EnvVars)) {}

Cmd ProcessTaskRunner::Prepare(const Task& task, const Scope& ctx) {
  Cmd cmd(ctx);
  if (shell_) {
    cmd.Path = *shell_;
  } else {
    cmd.Err = shell_.error();
  }
  cmd.Args = {"sh", "-c", spec_.Command};
  cmd.Dir = spec_.Dir;
  if (env_) {
    std::vector<std::string> entries{std::string(kTaskIdEnv) + "=" + std::to_string(task.Id),
                                     std::string(kQueueEnv) + "=" + spec_.Queue,
                                     std::string(kAttemptEnv) + "=" + std::to_string(task.Attempt)};
    // Built by the worker from a checked context: hex digits and dashes, and
    // a tracestate of printable ASCII.
    if (!task.TraceParent.empty()) entries.push_back(std::string(kTraceParentEnv) + "=" + task.TraceParent);
    if (!task.TraceParent.empty() && !task.TraceState.empty()) {
      entries.push_back(std::string(kTraceStateEnv) + "=" + task.TraceState);
    }
    if (spec_.Progress) entries.push_back(std::string(kProgressFdEnv) + "=" + std::to_string(kProgressFd));
    cmd.Env = Environment::WithTask(**env_, entries);
  } else if (!cmd.Err) {
    cmd.Err = Error(env_.error().What(), taskrunner::kStartFailed);
  }
  cmd.Attrs = attrs_;
  cmd.limits.Timeout = spec_.Timeout;
  cmd.limits.StopGrace = spec_.StopGrace;
  cmd.limits.MaxOutputBytes = spec_.MaxOutputBytes;
  cmd.limits.ExitGrace = spec_.ExitGrace;
  if (spec_.Progress) {
    cmd.limits.HeartbeatTimeout = spec_.HeartbeatTimeout;
    cmd.Progress = ProgressTarget{spec_.Progress, task.Id, task.Attempt, spec_.Queue};
  }
  return cmd;
}

Result<cmdResult> DecodeWaitStatus(int status, bool killed, const Scope& ctx) {
  cmdResult r;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // The kill came too late to change how the child ended, but it was sent
    // because the scope was cancelled: that is what the caller hears.
    if (killed) return Fail(ctx.Err());
    r.ExitCode = 0;
    return r;
  }
  const int low = status & 0x7f;
  r.ExitCode = low == 0 ? (status >> 8) & 0xff : -1;
  if (r.ExitCode == -1) {
    log::Debug("Exit code-1, checking for signal");
    if (low != 0 && low != 0x7f) {
      log::Debug("Process was signalled");
      r.Interrupted = true;
    }
  }
  return r;
}

TaskStatus Classify(const cmdResult& r, bool cancelled) {
  // Stopped from outside by the time limit or for want of progress,
  // whatever the shell reported.
  if (r.TimedOut || r.Stalled) return cancelled ? TaskStatus::TaskStatusAborted : TaskStatus::TaskStatusInterrupted;
  // An output that was not kept cannot complete the task.
  if (r.OutputTooLarge && !r.Interrupted && r.ExitCode == 0) return TaskStatus::TaskStatusFailed;
  if (r.Interrupted) {
    if (r.ExitCode != -1) return TaskStatus::TaskStatusFailed;
    return cancelled ? TaskStatus::TaskStatusAborted : TaskStatus::TaskStatusInterrupted;
  }
  switch (r.ExitCode) {
    case 0: return TaskStatus::TaskStatusCompleted;
    case 75: return TaskStatus::TaskStatusRetry;
    default: return TaskStatus::TaskStatusFailed;
  }
}

}  // namespace drovane::taskrunner
