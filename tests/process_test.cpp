#include "process.hpp"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/done.hpp"
#include "core/log.hpp"
#include "support/log_recorder.hpp"

namespace drovane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A service whose Start and Stop are given by the test.
class FakeService final : public Service {
 public:
  using StartFn = std::function<Status()>;
  using StopFn = std::function<void()>;
  FakeService(StartFn start, StopFn stop) : start_(std::move(start)), stop_(std::move(stop)) {}
  Status Start() override { return start_ ? start_() : Status{}; }
  void Stop(Deadline) override {
    if (stop_ && !stopped_) stop_();
    stopped_ = true;
  }

 private:
  StartFn start_;
  StopFn stop_;
  bool stopped_ = false;
};

class FakeFactory final : public ServiceFactory {
 public:
  std::optional<Error> poolError;
  std::optional<Error> newError;
  FakeService::StartFn start;
  FakeService::StopFn stop;
  std::function<void(const Scope& ctx)> onNew;  // runs during start-up
  std::function<Status()> building;             // then this; its error fails the build

  std::string connStr;
  std::optional<Scope> dbCtx;
  std::optional<Scope> ctx;
  int newCalls = 0;

  Result<std::shared_ptr<db::Pool>> NewPool(const Scope& scope, const std::string& conn,
                                            const db::PoolOptions&) override {
    dbCtx = scope;
    connStr = conn;
    if (poolError) return Fail(*poolError);
    return nullptr;
  }
  Result<std::unique_ptr<Service>> NewDrovane(const config::Config& cfg, std::shared_ptr<db::Pool>,
                                              const Scope& scope) override {
    ++newCalls;
    EXPECT_EQ(cfg.PGConnStr, "conn-text");
    ctx = scope;
    if (newError) return Fail(*newError);
    if (onNew) onNew(scope);
    if (building) {
      if (auto st = building(); !st) return Fail(st.error());
    }
    return std::make_unique<FakeService>(start, stop);
  }
};

class Process : public ::testing::Test {
 protected:
  Process() {
    std::string tmpl = (fs::temp_directory_path() / "drovane-process-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    options_.configPath = (dir_ / "config.yaml").string();
    // ERROR keeps the test's own output quiet; the recorder sees every record.
    std::ofstream(options_.configPath) << "pg_conn_str: conn-text\nlog_level: error\n";
  }
  ~Process() override {
    // Signals left pending by a test are taken here, not by the next one.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    timespec zero{};
    while (::sigtimedwait(&set, nullptr, &zero) > 0) {}
    log::UseStartupLog();
    fs::remove_all(dir_);
  }

  void Terminate() { ::kill(::getpid(), SIGTERM); }

  fs::path dir_;
  ProcessOptions options_;
  FakeFactory factory_;
};

TEST_F(Process, StopsOnTheFirstSignalOnly) {
  bool dbLiveAtDone = false;
  int starts = 0;
  int stops = 0;
  // The signal arrives while the service is still being built: the service
  // is started at most once (not when the signal was taken before the start)
  // and stopped once.
  factory_.onNew = [&](const Scope&) { Terminate(); };
  factory_.start = [&]() -> Status {
    ++starts;
    return {};
  };
  factory_.stop = [&] {
    ++stops;
    // A second signal during the stop is taken by nobody.
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(20ms);
    dbLiveAtDone = !factory_.dbCtx->Cancelled();
  };
  test::LogRecorder rec;
  EXPECT_EQ(process(factory_, options_), 0);
  EXPECT_EQ(factory_.connStr, "conn-text");
  EXPECT_LE(starts, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(dbLiveAtDone);
  EXPECT_TRUE(factory_.ctx->Cancelled());
  EXPECT_TRUE(factory_.dbCtx->Cancelled());
  const std::vector<std::string> want = {"Loading config", "Received shutdown signal, shutting down",
                                         "Drovane shut down", "Shutdown complete"};
  EXPECT_EQ(rec.Messages(), want);
  for (const auto& r : rec.Records()) {
    if (r.message != "Loading config") {
      EXPECT_EQ(r.level, log::kInfo) << r.message;
    }
  }
}

// The usual road: built, started, the signal, stopped once; the database
// scope outlives the stop.
TEST_F(Process, StartsThenStopsOnTheSignal) {
  int starts = 0;
  int stops = 0;
  bool dbLiveAtStop = false;
  factory_.start = [&]() -> Status {
    ++starts;
    Terminate();
    return {};
  };
  factory_.stop = [&] {
    ++stops;
    dbLiveAtStop = !factory_.dbCtx->Cancelled();
  };
  test::LogRecorder rec;
  EXPECT_EQ(process(factory_, options_), 0);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(stops, 1);
  EXPECT_TRUE(dbLiveAtStop);
  EXPECT_TRUE(factory_.ctx->Cancelled());
  EXPECT_TRUE(factory_.dbCtx->Cancelled());
  const std::vector<std::string> want = {"Loading config", "Received shutdown signal, shutting down",
                                         "Drovane shut down", "Shutdown complete"};
  EXPECT_EQ(rec.Messages(), want);
}

// A build that waits on the database (a server that accepts connections and
// never answers) is ended by the stop signal: its connecting is cancelled.
TEST_F(Process, AStopSignalEndsAStartUpStuckOnTheDatabase) {
  options_.startupGrace = 50ms;
  factory_.building = [&]() -> Status {
    Terminate();
    factory_.dbCtx->Wait();
    return Fail(Error::Wrap("failed to register node", factory_.dbCtx->Err()));
  };
  test::LogRecorder rec;
  EXPECT_EQ(process(factory_, options_), 1);
  EXPECT_TRUE(factory_.ctx->Cancelled());
  const std::vector<std::string> want = {"Loading config", "Received shutdown signal, shutting down",
                                         "Failed to create Drovane"};
  EXPECT_EQ(rec.Messages(), want);
}

TEST_F(Process, BuildFailuresEndWithStatusOne) {
  struct Case {
    const char* label;
    bool poolFails;
    const char* record;
    int newCalls;
  };
  const Case cases[] = {
      {"pool", true, "Failed to create connection pool", 0},
      {"service", false, "Failed to create Drovane", 1},
  };
  for (const auto& c : cases) {
    FakeFactory factory;
    (c.poolFails ? factory.poolError : factory.newError) = Error::Wrap("cause", Error("boom"));
    test::LogRecorder rec;
    EXPECT_EQ(process(factory, options_), 1) << c.label;
    EXPECT_EQ(factory.newCalls, c.newCalls) << c.label;
    auto records = rec.Records();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().message, c.record);
    EXPECT_EQ(records.back().level, log::kError);
    EXPECT_EQ(rec.Attr(c.record, "error"), "cause: boom");
  }
}

TEST_F(Process, MissingConfig) {
  options_.configPath = (dir_ / "absent.yaml").string();
  test::LogRecorder rec;
  EXPECT_EQ(process(factory_, options_), 1);
  EXPECT_EQ(factory_.dbCtx, std::nullopt);
  const std::vector<std::string> want = {"Loading config", "Failed to open config file", "Failed to load config"};
  EXPECT_EQ(rec.Messages(), want);
}

TEST_F(Process, ShutdownPastTheLimitForcesExit) {
  options_.shutdownLimit = 200ms;
  factory_.onNew = [&](const Scope&) { Terminate(); };
  // A service whose stop never finishes.
  factory_.stop = [] {
    DoneSignal never;
    never.Wait();
  };
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::ofstream(options_.configPath) << "pg_conn_str: conn-text\nlog_level: info\n";
        process(factory_, options_);
        std::exit(0);
      },
      ::testing::ExitedWithCode(1),
      "level=INFO msg=\"Received shutdown signal, shutting down\"\n.*"
      "level=ERROR msg=\"Drovane did not shut down in time, forcing exit\"\n$");
}

TEST_F(Process, FailedServeWaitsForASignalThenEndsAtOnce) {
  std::optional<Scope::Registration> onCancel;
  // The signal comes once the failing service has cancelled ctx.
  factory_.onNew = [&](const Scope& ctx) { onCancel = ctx.OnCancel([&] { Terminate(); }); };
  factory_.start = []() -> Status { return Fail("no worker"); };
  // However long the limit, the failed service has nothing left to wait for.
  options_.shutdownLimit = std::chrono::seconds(20);
  EXPECT_EXIT(
      {
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        std::ofstream(options_.configPath) << "pg_conn_str: conn-text\nlog_level: info\n";
        std::exit(process(factory_, options_) == 1 ? 3 : 0);
      },
      ::testing::ExitedWithCode(3),
      "level=ERROR msg=\"Drovane failed\" error=\"no worker\"\n"
      ".*level=INFO msg=\"Received shutdown signal, shutting down\"\n"
      ".*level=INFO msg=\"Shutdown complete\"\n$");
}

}  // namespace
}  // namespace drovane
