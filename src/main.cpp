// The executable's entry point: tells the migrate and process commands apart.
#include <signal.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "core/log.hpp"
#include "db/db.hpp"
#include "db/migrate.hpp"
#include "process.hpp"

namespace drovane {
namespace {

// Stands in for the service until it is assembled: serves nothing, makes no
// connection and finishes as soon as ctx is cancelled.
class IdleService final : public Service {
 public:
  explicit IdleService(Scope ctx) : ctx_(std::move(ctx)) {}
  Status Serve() override {
    ctx_.Wait();
    done_.Raise();
    return {};
  }
  drovane::Done Done() const override { return done_; }

 private:
  Scope ctx_;
  drovane::Done done_;
};

class IdleServiceFactory final : public ServiceFactory {
 public:
  Result<std::shared_ptr<db::Pool>> CreatePool(const Scope& dbCtx, const std::string& connStr) override {
    return db::Pool::Create(dbCtx, connStr);
  }
  Result<std::unique_ptr<Service>> NewDrovane(const config::Config&, std::shared_ptr<db::Pool>,
                                              const Scope& ctx) override {
    return std::make_unique<IdleService>(ctx);
  }
};

int Main(int argc, char** argv) {
  if (argc < 2) {
    log::Error("No command provided");
    return 1;
  }
  const std::string_view command = argv[1];
  if (command == "migrate") {
    if (argc < 3) {
      static constexpr std::string_view kUsage = "Usage: drovane migrate <connection_string>\n";
      [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kUsage.data(), kUsage.size());
      return 1;
    }
    if (auto st = db::MigrateDb(argv[2]); !st) {
      log::Error("Failed to migrate database", {log::Err(st.error())});
      return 1;
    }
    return 0;
  }
  if (command == "process") {
    IdleServiceFactory factory;
    return process(factory);
  }
  log::Error("Unknown command", {{"command", command}});
  return 1;
}

}  // namespace
}  // namespace drovane

int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone fails with EPIPE instead of ending
  // the service. Child processes get the default action back when started.
  ::signal(SIGPIPE, SIG_IGN);
  return drovane::Main(argc, argv);
}
