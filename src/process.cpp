#include "process.hpp"

#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/log.hpp"
#include "systemd/notify.hpp"

namespace drovane {

Result<SignalQueue> SignalQueue::Subscribe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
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
  return SignalQueue(fd);
}

SignalQueue::SignalQueue(SignalQueue&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

SignalQueue::~SignalQueue() {
  if (fd_ >= 0) ::close(fd_);
}

int SignalQueue::Wait() {
  signalfd_siginfo info{};
  for (;;) {
    ssize_t n = ::read(fd_, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno != EINTR) return 0;
  }
}

int process(ServiceFactory& factory, const ProcessOptions& options) {
  auto sigs = SignalQueue::Subscribe();
  if (!sigs) {
    log::Error("Failed to subscribe to signals", {log::Err(sigs.error())});
    return 1;
  }

  auto cfg = config::LoadConfig(options.configPath);
  if (!cfg) {
    log::Error("Failed to load config", {log::Err(cfg.error())});
    return 1;
  }

  log::UseServiceLog(cfg->LogLevel(), cfg->JsonLog() ? log::ServiceFormat::Json : log::ServiceFormat::Text);

  CancelSource dbCancel;
  const Scope dbCtx = dbCancel.scope();
  CancelSource cancel;
  const Scope ctx = cancel.scope();

  auto pool = factory.CreatePool(dbCtx, cfg->PGConnStr);
  if (!pool) {
    log::Error("Failed to create connection pool", {log::Err(pool.error())});
    return 1;
  }

  auto built = factory.NewDrovane(*cfg, *pool, ctx);
  if (!built) {
    log::Error("Failed to create Drovane", {log::Err(built.error())});
    return 1;
  }
  Service& service = **built;
  const Done done = service.Done();

  std::thread serving([&service, &cancel] {
    if (auto st = service.Serve(); !st) {
      log::Error("Drovane failed", {log::Err(st.error())});
      cancel.Cancel();
    }
  });

  std::optional<systemd::Watchdog> watchdog(std::in_place);
  sigs->Wait();
  systemd::Notify("STOPPING=1");
  watchdog.reset();
  log::Info("Received shutdown signal, shutting down");
  cancel.Cancel();

  if (!done.WaitFor(options.shutdownLimit)) {
    log::Error("Drovane did not shut down in time, forcing exit");
    // The service thread is still running: end here, without running any
    // destructor under it. Log lines are unbuffered; stdio is flushed.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  log::Info("Drovane shut down");

  log::Info("Shutdown complete");
  cancel.Cancel();
  dbCancel.Cancel();
  serving.join();
  return 0;
}

}  // namespace drovane
