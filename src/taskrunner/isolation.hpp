// What a queue's configuration asks of the processes of its commands (user,
// group, resource limits, environment), resolved once at start into what the
// runner applies to every run: the spawn attributes and the environment that
// the task's own entries are added to.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "taskrunner/spawn.hpp"
#include "taskrunner/taskrunner.hpp"

namespace drovane::taskrunner {

// The PATH of a clean environment unless the queue keeps the service's own
// (pass_env) or sets one (env).
inline constexpr std::string_view kCleanPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct CommandSetup {
  std::shared_ptr<const SpawnAttrs> Attrs;
  // The environment of every command of the queue, before the task's entries.
  std::vector<std::string> BaseEnv;
};

// Resolves the queue's user and group (with the user's supplementary groups),
// checks that this service may run commands as them and set their limits, and
// builds their environment from serviceEnv (environ's form). Every error
// names the queue.
Result<CommandSetup> PrepareCommands(const config::QueueConfig& q, const char* const* serviceEnv);

// PrepareCommands with the service's environment as it is now.
Result<CommandSetup> PrepareQueueCommands(const config::QueueConfig& q);

// The uid that the commands prepared by setup run as.
uid_t CommandUid(const CommandSetup& setup);

// A queue with secrets, and the other queues whose commands could read them.
struct SharedSecrets {
  std::string Queue;
  std::vector<std::string> Readers;  // in configuration order
};

// The queues whose secrets the commands of other queues could read: those
// whose commands run as the same user (a command reads the environment of
// its user's processes in /proc), and any queue at all while another runs
// as root or as the service's own user (which can use the service's
// database login). setups[i] is what PrepareCommands made of queues[i].
std::vector<SharedSecrets> ExposedSecrets(const std::vector<config::QueueConfig>& queues,
                                          const std::vector<CommandSetup>& setups);

// The runner of a queue: a ProcessTaskRunner that runs spec's command as
// setup prepared it.
std::unique_ptr<TaskRunner> NewQueueRunner(CommandSetup setup, CommandSpec spec);

}  // namespace drovane::taskrunner
