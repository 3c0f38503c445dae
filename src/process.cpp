#include "process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
  // user, a user this service may not switch to, a limit above its own).
  for (const auto& q : cfg->Queues) {
    if (auto setup = taskrunner::PrepareCommands(q, environ); !setup) {
      log::Severe("Failed to load config", {log::Err(setup.error())});
      return 1;
    }
  }
  if (!cfg->PGPasswordFile.empty()) {
    if (auto st = db::UsePasswordFile(cfg->PGPasswordFile, cfg->PGConnStr); !st) {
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
  if (cfg->FileShared && db::ConnStringValue(cfg->PGConnStr, "password")) {
    log::Warn("Config file holds the database password and is readable by other users",
              {{"path", options.configPath},
               {"fix", "chmod 600 the file, or move the password to a file named by pg_password_file"}});
  }

  CancelSource dbCancel;
  const Scope dbCtx = dbCancel.scope();
  CancelSource cancel;
  const Scope ctx = cancel.scope();

  // A stop signal while the service is being built: the build goes on (a
  // service built in time then stops as usual), but one stuck on the database
  // has its connecting cancelled after a moment, and the process ends.
  CancelSource started;
  std::atomic<bool> signalledEarly{false};
  std::thread startWatch([&] {
    if (sigs->Wait(started.scope()) == 0) return;
    signalledEarly = true;
    log::Info("Received shutdown signal, shutting down");
    cancel.Cancel();
    if (started.scope().WaitFor(options.startupGrace)) return;
    dbCancel.Cancel();
    if (started.scope().WaitFor(options.shutdownLimit)) return;
    forceExit();
  });
  auto endStart = [&] {
    started.Cancel();
    startWatch.join();
  };

  auto pool = factory.NewPool(dbCtx, cfg->PGConnStr, db::PoolOptions{.transactionPooling = cfg->TransactionPooling});
  if (!pool) {
    endStart();
    log::Severe("Failed to create connection pool", {log::Err(pool.error())});
    return 1;
  }

  auto built = factory.NewDrovane(*cfg, *pool, ctx);
  endStart();
  if (!built) {
    log::Severe("Failed to create Drovane", {log::Err(built.error())});
    return 1;
  }
  Service& service = **built;
  // Raised when Serve has returned: after the service's Done, or at once when
  // it failed to start (it has then stopped whatever it had started).
  DoneSignal served;
  std::atomic<bool> failed{false};

  std::thread serving([&service, &cancel, &served, &failed] {
    if (auto st = service.Serve(); !st) {
      log::Severe("Drovane failed", {log::Err(st.error())});
      failed = true;
      cancel.Cancel();
    }
    served.Raise();
  });

  std::optional<systemd::Watchdog> watchdog(std::in_place);
  if (!signalledEarly) {
    sigs->Wait();
    systemd::Notify("STOPPING=1");
    watchdog.reset();
    log::Info("Received shutdown signal, shutting down");
  } else {
    systemd::Notify("STOPPING=1");
    watchdog.reset();
  }
  cancel.Cancel();

  if (!served.WaitFor(options.shutdownLimit)) forceExit();
  log::Info("Drovane shut down");

  log::Info("Shutdown complete");
  cancel.Cancel();
  dbCancel.Cancel();
  serving.join();
  return failed ? 1 : 0;
}

}  // namespace drovane
