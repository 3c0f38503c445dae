// The process command: subscribes to SIGINT, SIGTERM and SIGHUP, loads config.yaml,
// switches to the service log, builds and starts the service, waits for the
// first signal, and then stops the service within a limited time.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "core/error.hpp"
#include "core/fd.hpp"
#include "core/lifecycle.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"

namespace drovane {

// SIGINT, SIGTERM and SIGHUP (unless ignored at start), received in place of
// their default action. Creating it blocks these signals in the calling
// thread, so every thread started from it afterwards has them blocked too, and
// reads them through a signalfd. A signal
// that arrives before Wait() waits there. The signals stay blocked after
// destruction: the subscription lasts for the rest of the process.
class SignalQueue {
 public:
  static Result<SignalQueue> Subscribe();
  SignalQueue(SignalQueue&& other) noexcept = default;
  SignalQueue& operator=(SignalQueue&&) = delete;

  // Waits for the next signal and returns its number.
  int Wait();
  // The same, or 0 once until is cancelled.
  int Wait(const Scope& until);

 private:
  explicit SignalQueue(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// Builds the parts of the service.
class ServiceFactory {
 public:
  virtual ~ServiceFactory() = default;
  // The main connection pool; makes no connection yet.
  virtual Result<std::shared_ptr<db::Pool>> NewPool(const Scope& dbCtx, const std::string& connStr,
                                                    const db::PoolOptions& options) = 0;
  // The service object over the pool (core/lifecycle.hpp), not started yet;
  // ctx is cancelled by the first signal.
  virtual Result<std::unique_ptr<Service>> NewDrovane(const config::Config& cfg, std::shared_ptr<db::Pool> pool,
                                                      const Scope& ctx) = 0;
};

struct ProcessOptions {
  std::string configPath = "config.yaml";
  // How long the service's Stop may take; its deadline.
  std::chrono::nanoseconds shutdownLimit = std::chrono::seconds(30);
  // How long a start-up that a stop signal met may go on before its
  // connecting to the database is cancelled.
  std::chrono::nanoseconds startupGrace = std::chrono::seconds(1);
};

// Runs the process command. The main thread only waits: for the first
// signal, and for the start-up and the stop, which each run on a thread of
// their own so that the main thread keeps the clock. Returns 0 after a
// shutdown in time and 1 when the service could not be built (at once) or
// failed to start (then it waits for the signal and returns at once); a
// shutdown past the limit ends the process with status 1 without returning.
// A stop signal during the start-up cancels ctx (a service built after it
// was taken is not started; one started meanwhile is stopped); a start-up still waiting on the database after
// startupGrace has its connecting cancelled (and so fails, status 1), and one
// still going after the shutdown limit ends the process with status 1.
int process(ServiceFactory& factory, const ProcessOptions& options = {});

}  // namespace drovane
