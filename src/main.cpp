// The executable's entry point: tells the commands apart.
#include <signal.h>
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>

#include "admin/commands.hpp"
#include "app/drovane.hpp"
#include "core/log.hpp"
#include "db/migrate.hpp"
#include "process.hpp"

namespace drovane {
namespace {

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
    // Only --config is read; other arguments are ignored.
    auto args = admin::ParseArgs(std::span<char* const>(argv + 2, argv + argc), {.lenient = true});
    if (!args) {
      log::Error("Invalid arguments", {log::Err(args.error())});
      return 1;
    }
    app::DrovaneFactory factory;
    return process(factory, ProcessOptions{.configPath = args->configPath});
  }
  const std::span<char* const> rest(argv + 2, argv + argc);
  if (command == "enqueue") return admin::EnqueueCommand(rest);
  if (command == "status") return admin::StatusCommand(rest);
  if (command == "retry") return admin::RetryCommand(rest);
  if (command == "prune") return admin::PruneCommand(rest);
  if (command == "migrate-force") return admin::MigrateForceCommand(rest);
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
