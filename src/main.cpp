// The executable's entry point: tells the migrate and process commands apart.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "app/drovane.hpp"
#include "core/log.hpp"
#include "db/migrate.hpp"
#include "process.hpp"

namespace drovane {
namespace {

void WriteOut(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

constexpr std::string_view kHelp =
    "Usage:\n"
    "  drovane migrate <connection_string>  create or update the database schema\n"
    "  drovane process                      serve the queues of ./config.yaml until SIGINT, SIGTERM or SIGHUP\n"
    "  drovane help                         show this help (also -h, --help)\n"
    "  drovane version                      show the version (also --version)\n";

int Main(int argc, char** argv) {
  if (argc < 2) {
    log::Error("No command provided");
    return 1;
  }
  const std::string_view command = argv[1];
  if (command == "migrate") {
    if (argc < 3) {
      WriteOut("Usage: drovane migrate <connection_string>\n");
      return 1;
    }
    if (auto st = db::MigrateDb(argv[2]); !st) {
      log::Error("Failed to migrate database", {log::Err(st.error())});
      return 1;
    }
    return 0;
  }
  if (command == "process") {
    app::DrovaneFactory factory;
    return process(factory);
  }
  if (command == "help" || command == "-h" || command == "--help") {
    WriteOut(kHelp);
    return 0;
  }
  if (command == "version" || command == "--version") {
    WriteOut("drovane " DROVANE_VERSION "\n");
    return 0;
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
