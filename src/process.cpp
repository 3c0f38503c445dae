#include "process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "db/conn_string.hpp"
#include "systemd/notify.hpp"
#include "taskrunner/isolation.hpp"

extern char** environ;

namespace drovane {

Result<SignalQueue> SignalQueue::Subscribe() {
  // A hangup is a stop signal too, unless the service was started with it
  // ignored (nohup): then it stays ignored.
  struct sigaction hup {};
  const bool hupIgnored = ::sigaction(SIGHUP, nullptr, &hup) == 0 && hup.sa_handler == SIG_IGN;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (!hupIgnored) sigaddset(&set, SIGHUP);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return Fail(ErrnoError("block signals", err));
  }
  // A signal ignored at start would be discarded before it reached the queue.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  if (::sigaction(SIGINT, &dfl, nullptr) != 0 || ::sigaction(SIGTERM, &dfl, nullptr) != 0) {
    return Fail(ErrnoError("restore signal actions", errno));
  }
  int fd = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("signalfd", errno));
  return SignalQueue(UniqueFd(fd));
}

int SignalQueue::Wait() {
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno != EINTR) return 0;
  }
}

int SignalQueue::Wait(const Scope& until) {
  signalfd_siginfo info{};
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {until.Fd(), POLLIN, 0}};
    if (until.Cancelled()) return 0;
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return 0;
    if (r <= 0 || fds[0].revents == 0) continue;
    ssize_t n = ::read(fd_.get(), &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno != EINTR) return 0;
  }
}

namespace {

struct DescriptorLimit {
  rlim_t soft = 0;
  rlim_t hard = 0;
  int err = 0;  // why it could not be raised
};

// Commands need descriptors of the service's (three pipes each, besides the
// database connections and the metrics endpoint): the soft limit goes up to
// the hard one, which a service manager usually sets far higher.
DescriptorLimit raiseDescriptorLimit() {
  DescriptorLimit out;
  rlimit l{};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0) {
    out.err = errno;
    return out;
  }
  out.soft = l.rlim_cur;
  out.hard = l.rlim_max;
  if (l.rlim_cur == l.rlim_max) return out;
  l.rlim_cur = l.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &l) != 0) {
    out.err = errno;
    return out;
  }
  out.soft = l.rlim_cur;
  return out;
}

// The stop limit has passed with a thread of the service still running: the
// process ends here, without running any destructor under that thread. Log
// lines are unbuffered; stdio is flushed.
[[noreturn]] void forceExit() {
  log::Severe("Drovane did not shut down in time, forcing exit");
  std::fflush(nullptr);
  std::_Exit(1);
}

// Runs step on a thread of its own, so that the calling thread keeps the
// clock, and cancels done when it has returned; the thread is joined when
// the result goes away. Runs step on the calling thread when no thread can
// be started.
std::optional<std::jthread> aside(std::string_view name, std::function<void()> step, CancelSource done) {
  auto t = StartThread(name, [step, done]() mutable {
    step();
    done.Cancel();
  });
  if (t) return std::move(*t);
  step();
  done.Cancel();
  return std::nullopt;
}

}  // namespace

int process(ServiceFactory& factory, const ProcessOptions& options) {
  const DescriptorLimit fds = raiseDescriptorLimit();
  auto sigs = SignalQueue::Subscribe();
  if (!sigs) {
    log::Severe("Failed to subscribe to signals", {log::Err(sigs.error())});
    return 1;
  }

  auto cfg = config::LoadConfig(options.configPath);
  if (!cfg) {
    log::Severe("Failed to load config", {log::Err(cfg.error())});
    return 1;
  }
  // A queue that could never run a task is refused before anything starts.
  if (auto st = cfg->CheckQueues(); !st) {
    log::Severe("Failed to load config", {log::Err(st.error())});
    return 1;
  }
  // So is one whose commands could not be started as configured (an unknown
  // user, a user this service may not switch to, a dynamic id that an
  // account has, a limit above its own).
  std::vector<taskrunner::CommandSetup> setups;
  for (const auto& q : cfg->Queues) {
    auto setup = taskrunner::PrepareCommands(q, environ);
    if (!setup) {
      log::Severe("Failed to load config", {log::Err(setup.error())});
      return 1;
    }
    setups.push_back(std::move(*setup));
  }
  bool passwordFileShared = false;
  if (!cfg->PGPasswordFile.empty()) {
    if (auto st = db::UsePasswordFile(cfg->PGPasswordFile, cfg->PGConnStr, &passwordFileShared); !st) {
      log::Severe("Failed to load config", {log::Err(st.error())});
      return 1;
    }
  }

  log::UseServiceLog(cfg->LogLevel(), cfg->JsonLog() ? log::ServiceFormat::kJson : log::ServiceFormat::kText);
  if (fds.err != 0) {
    log::Warn("Cannot raise the descriptor limit", {log::Err(ErrnoError("setrlimit", fds.err)),
                                                    {"soft", static_cast<std::uint64_t>(fds.soft)},
                                                    {"hard", static_cast<std::uint64_t>(fds.hard)}});
  }
  // The warnings name the file and the key, never the password.
  auto warnPassword = [&](std::string_view key, const std::string& connStr) {
    if (!cfg->FileShared || !db::ConnStringValue(connStr, "password")) return;
    log::Warn("Config file holds the database password and is readable by other users",
              {{"path", options.configPath},
               {"key", key},
               {"fix", "chmod 600 the file, or move the password to a file named by pg_password_file"}});
  };
  warnPassword("pg_conn_str", cfg->PGConnStr);
  warnPassword("listen_conn_str", cfg->ListenConnStr);
  if (passwordFileShared) {
    log::Warn("Password file is readable by other users",
              {{"path", cfg->PGPasswordFile}, {"fix", "chmod 600 the file"}});
  }

  for (const auto& q : cfg->Queues) {
    if (q.DynamicId) log::Info("Queue runs as a dynamic id", {{"queue", q.QueueName}, {"uid", *q.DynamicId}});
  }
  for (const auto& shared : taskrunner::ExposedSecrets(cfg->Queues, setups)) {
    std::string readers;
    for (const auto& r : shared.Readers) readers += (readers.empty() ? "" : ",") + r;
    log::Warn("Other queues' commands can read this queue's secrets",
              {{"queue", shared.Queue},
               {"readers", readers},
               {"fix",
                "set dynamic_user_ids, or give each queue a user of its own that is neither root nor the "
                "service's"}});
  }
  setups.clear();

  CancelSource dbCancel;
  const Scope dbCtx = dbCancel.scope();
  CancelSource cancel;
  const Scope ctx = cancel.scope();

  // The start-up: the pool, the service and its Start. A stop signal during
  // it cancels ctx; the build goes on (a service built after it is not started),
  // but one stuck on the database has its connecting cancelled after a
  // moment, and the process ends.
  std::unique_ptr<Service> service;
  enum class Started { kRunning, kNotBuilt, kFailed } started = Started::kRunning;
  CancelSource startDone;
  auto starting = aside(
      "startup",
      [&] {
        auto pool =
            factory.NewPool(dbCtx, cfg->PGConnStr, db::PoolOptions{.transactionPooling = cfg->TransactionPooling});
        if (!pool) {
          log::Severe("Failed to create connection pool", {log::Err(pool.error())});
          started = Started::kNotBuilt;
          return;
        }
        auto built = factory.NewDrovane(*cfg, *pool, ctx);
        if (!built) {
          log::Severe("Failed to create Drovane", {log::Err(built.error())});
          started = Started::kNotBuilt;
          return;
        }
        service = std::move(*built);
        if (ctx.Cancelled()) return;
        if (auto st = service->Start(); !st) {
          // It has stopped whatever it had started.
          log::Severe("Drovane failed", {log::Err(st.error())});
          started = Started::kFailed;
          cancel.Cancel();
        }
      },
      startDone);
  const bool signalledEarly = sigs->Wait(startDone.scope()) != 0;
  if (signalledEarly) {
    log::Info("Received shutdown signal, shutting down");
    cancel.Cancel();
    if (!startDone.scope().WaitFor(options.startupGrace)) {
      dbCancel.Cancel();
      if (!startDone.scope().WaitFor(options.shutdownLimit)) forceExit();
    }
  }
  starting.reset();  // joins the start-up's thread, which has ended
  if (started == Started::kNotBuilt) return 1;

  systemd::Watchdog watchdog;
  if (auto st = watchdog.Start(); !st) log::Warn("Failed to start the watchdog", {log::Err(st.error())});
  if (!signalledEarly) sigs->Wait();
  systemd::Notify("STOPPING=1");
  watchdog.Stop(StopSoon());
  if (!signalledEarly) log::Info("Received shutdown signal, shutting down");
  cancel.Cancel();

  // The stop, within the limit.
  const Deadline deadline = std::chrono::steady_clock::now() + options.shutdownLimit;
  CancelSource stopped;
  auto stopping = aside(
      "stop", [&] { service->Stop(deadline); }, stopped);
  if (!stopped.scope().WaitFor(options.shutdownLimit)) forceExit();
  stopping.reset();
  log::Info("Drovane shut down");
  service.reset();

  log::Info("Shutdown complete");
  dbCancel.Cancel();
  return started == Started::kFailed ? 1 : 0;
}

}  // namespace drovane
