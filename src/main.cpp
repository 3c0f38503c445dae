// The executable's entry point: tells the commands apart.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "admin/commands.hpp"
#include "admin/config_check.hpp"
#include "app/drovane.hpp"
#include "core/log.hpp"
#include "db/migrate.hpp"
#include "process.hpp"

namespace drovane {
namespace {

// Writes the whole of text to fd. A single write may take only part of it, so the loop drops the n
// bytes that were taken and offers the rest: of 3000 bytes with 1000 taken, 2000 are tried again.
// An empty text makes no call.
void WriteTo(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A signal came before any byte was written, so nothing is dropped and the same text is
    // offered again.
    if (n < 0 && errno == EINTR) continue;
    // Gives up on any other error and on a return of 0, which would otherwise loop forever. The
    // rest of the text is dropped without telling the caller. Since main ignores SIGPIPE, a reader
    // that has gone ends up here with EPIPE.
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void WriteOut(std::string_view text) { WriteTo(STDOUT_FILENO, text); }

// Kept by hand apart from the comparisons in Main, so a command added or changed there needs its
// lines here too.
constexpr std::string_view kHelp =
    "Usage:\n"
    "  drovane migrate <connection_string>  create or update the database schema\n"
    "  drovane process [--config PATH]      serve the queues of config.yaml until SIGINT, SIGTERM or SIGHUP\n"
    "  drovane enqueue [--config PATH] [--run-at TIME | --in DURATION] [--priority N] [--key KEY] QUEUE JSON\n"
    "                                       add a task and notify its queue; prints its id\n"
    "  drovane cancel [--config PATH] TASK_ID\n"
    "                                       cancel a waiting task, or stop a running one\n"
    "  drovane pause [--config PATH] QUEUE  stop claiming the queue's tasks on every node\n"
    "  drovane resume [--config PATH] QUEUE claim the queue's tasks again\n"
    "  drovane status [--config PATH] [--json]\n"
    "                                       show the queues and nodes\n"
    "  drovane retry [--config PATH] TASK_ID\n"
    "                                       run a failed task again; prints the new id\n"
    "  drovane prune [--config PATH] --older-than DURATION\n"
    "                                       remove finished rows older than DURATION (90s, 15m, 12h, 7d)\n"
    "  drovane config check [--config PATH] [--strict]\n"
    "                                       check the configuration and show what the service would run\n"
    "  drovane migrate-force <connection_string> <version>\n"
    "                                       mark the schema as being at version after a failed migration\n"
    "  drovane help                         show this help (also -h, --help)\n"
    "  drovane version                      show the version (also --version)\n"
    "\n"
    "Every command takes --help. process reads config.yaml in the working directory\n"
    "unless --config PATH names another file. The other commands that read the\n"
    "configuration take --config PATH, else the file that the environment variable\n"
    "DROVANE_CONFIG names, else config.yaml in the working directory, else\n"
    "/etc/drovane/config.yaml.\n";

int Main(int argc, char** argv) {
  // A missing or unknown command word is one record and nothing else: the
  // usage is for those who ask for it (help).
  if (argc < 2) {
    log::Severe("No command provided");
    return 1;
  }
  // Must stay below the argc check: with argc 1, argv[1] is a null pointer, from which no
  // string_view may be made.
  const std::string_view command = argv[1];
  if (command == "migrate") {
    // Falls back to an empty text when no argument was given, so the comparisons with the help
    // flags never touch a missing argument.
    const std::string_view first = argc >= 3 ? argv[2] : "";
    if (first == "--help" || first == "-h") {
      return admin::PrintUsage("migrate <connection_string>",
                               "Creates or updates the schema drovane, and the login role drovane, in the\n"
                               "database that the connection string names. The first migration takes the\n"
                               "role's password from the environment variable DROVANE_ROLE_PASSWORD, unless\n"
                               "the role exists already. Logs to standard error.\n");
    }
    // Counts arguments without looking at them: an empty connection string still gives argc 3 and
    // is passed on to MigrateDb.
    if (argc < 3) {
      WriteOut("Usage: drovane migrate <connection_string>\n");
      return 1;
    }
    if (auto st = db::MigrateDb(argv[2]); !st) {
      log::Severe("Failed to migrate database", {log::Err(st.error())});
      return 1;
    }
    return 0;
  }
  if (command == "process") {
    // Only --config is read; other arguments are ignored.
    auto args = admin::ParseArgs(std::span<char* const>(argv + 2, argv + argc), {.lenient = true});
    if (!args) {
      log::Severe("Invalid arguments", {log::Err(args.error())});
      return 1;
    }
    // Looked at only once the arguments have parsed, so an argument error wins over a request for
    // help.
    if (args->help) {
      return admin::PrintUsage("process [--config PATH]",
                               "Serves the queues of the configuration until SIGINT, SIGTERM or SIGHUP.\n"
                               "\n"
                               "  --config PATH  the configuration file (default: config.yaml)\n");
    }
    // Lives on this stack frame until process has returned, because the call is part of the return
    // statement.
    app::DrovaneFactory factory;
    // process reads config.yaml in the working directory unless --config
    // names another file; it does not search further.
    return process(factory, ProcessOptions{.configPath = args->configPath.value_or("config.yaml")});
  }
  if (command == "help" || command == "-h" || command == "--help") {
    WriteOut(kHelp);
    return 0;
  }
  if (command == "version" || command == "--version") {
    // The three pieces are joined at compile time, so DROVANE_VERSION has to be defined as a
    // string literal.
    WriteOut("drovane " DROVANE_VERSION "\n");
    return 0;
  }
  // The arguments after the command word. At least two entries exist here, so argv + 2 is at most
  // argv + argc; with exactly two the span is empty.
  const std::span<char* const> rest(argv + 2, argv + argc);
  // From here on each command gets the same span, and what it returns becomes the exit status.
  if (command == "enqueue") return admin::EnqueueCommand(rest);
  if (command == "status") return admin::StatusCommand(rest);
  if (command == "retry") return admin::RetryCommand(rest);
  if (command == "cancel") return admin::CancelCommand(rest);
  if (command == "pause") return admin::PauseCommand(rest);
  if (command == "resume") return admin::ResumeCommand(rest);
  if (command == "prune") return admin::PruneCommand(rest);
  if (command == "migrate-force") return admin::MigrateForceCommand(rest);
  if (command == "config") return admin::ConfigCommand(rest);
  // Reached when no comparison matched. They are exact and case-sensitive, so "Status" ends here
  // while "status" does not.
  log::Severe("Unknown command", {{"command", command}});
  return 1;
}

}  // namespace
}  // namespace drovane

// A signal's action belongs to the whole process, so setting it before Main covers every command
// and every thread started later. The value Main returns is the exit status.
int main(int argc, char** argv) {
  // A write to a pipe whose reader has gone fails with EPIPE instead of ending
  // the service. Child processes get the default action back when started.
  ::signal(SIGPIPE, SIG_IGN);
  return drovane::Main(argc, argv);
}
