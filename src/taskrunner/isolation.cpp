/*
 * Works out, before a command is started, under which ids, limits and environment a queue's
 * commands will run. PrepareCommands goes first: it resolves a named or dynamic user, compares it
 * with the process's own credentials, checks the limits, and then builds the environment, which
 * needs the resolved user. Any failing step ends it with an error, so a CommandSetup comes out
 * complete or not at all. CommandUid and ExposedSecrets read finished setups, and NewQueueRunner
 * hands one over to a runner.
 */
#include "taskrunner/isolation.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <linux/capability.h>

#include "taskrunner/processrunner.hpp"

extern char** environ;

namespace drovane::taskrunner {
namespace {

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out += '"';
  return out;
}

// Whether the service holds the capability in its effective set.
bool hasCapability(int cap) {
  // Pid 0 asks about the calling thread. Version 3 of the interface fills two 32-bit words, hence
  // data[2]: CAP_SETUID, number 7, is bit 7 of data[0].
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[cap / 32].effective & (1U << (cap % 32))) != 0;
}

// Runs a look-up of the getpwnam_r family with a buffer that grows until the
// entry fits. found is null when there is no such entry.
template <class Entry, class Lookup>
Result<std::optional<Entry>> lookUp(std::string_view what, const std::string& name, Lookup lookup) {
  std::vector<char> buf(4096);
  for (;;) {
    Entry entry{};
    Entry* found = nullptr;
    int rc = lookup(name.c_str(), &entry, buf.data(), buf.size(), &found);
    // The buffer doubles from 4 KiB up to 16 MiB. If even that is too small, ERANGE falls through
    // to the next check and is returned as an error.
    if (rc == ERANGE && buf.size() < (std::size_t{1} << 24)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // Systems differ in how they report a missing entry: some return one of these codes instead of
    // 0. They count as "not found", which callers tell apart from a failed look-up.
    if (rc != 0 && rc != ENOENT && rc != ESRCH && rc != EBADF && rc != EPERM) {
      return Fail(ErrnoError("look up " + std::string(what) + " " + quoted(name), rc));
    }
    if (found == nullptr) return std::optional<Entry>();
    // The entry's pointers lead into buf, which is gone after the return. Callers may use only its
    // plain numbers, such as pw_uid; strings have to be copied inside the lookup callback.
    return std::optional<Entry>(entry);
  }
}

// The user's credentials; the strings are copied out of the look-up's buffer.
Result<RunAs> resolveUser(const config::QueueConfig& q, const std::string& where) {
  RunAs as;
  {
    auto pw = lookUp<passwd>("user", q.User, [&](const char* n, passwd* e, char* b, std::size_t s, passwd** r) {
      int rc = ::getpwnam_r(n, e, b, s, r);
      if (rc == 0 && *r != nullptr) {
        as.User = e->pw_name;
        as.Home = e->pw_dir != nullptr ? e->pw_dir : "";
      }
      return rc;
    });
    if (!pw) return Fail(where, pw.error());
    if (!*pw) return Fail(where + ": unknown user " + quoted(q.User));
    as.Uid = (*pw)->pw_uid;
    as.Gid = (*pw)->pw_gid;
  }
  if (!q.Group.empty()) {
    auto gr = lookUp<group>("group", q.Group, [](const char* n, group* e, char* b, std::size_t s, group** r) {
      return ::getgrnam_r(n, e, b, s, r);
    });
    if (!gr) return Fail(where, gr.error());
    if (!*gr) return Fail(where + ": unknown group " + quoted(q.Group));
    // Replaces the account's primary group. This has to come before the group list is fetched,
    // since getgrouplist takes as.Gid and includes it in its result.
    as.Gid = (*gr)->gr_gid;
  }
  int n = 32;
  for (;;) {
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    int got = n;
    if (::getgrouplist(as.User.c_str(), as.Gid, groups.data(), &got) >= 0) {
      groups.resize(static_cast<std::size_t>(got));
      as.Groups = std::move(groups);
      break;
    }
    // When the list does not fit, got normally holds the size needed: with 40 groups the first
    // pass offers 32, learns 40, and the second succeeds. If got names no larger size, doubling
    // still makes the loop advance, until the bound ends it.
    n = got <= n ? n * 2 : got;
    if (n > 65536) return Fail(where + ": user " + quoted(as.User) + " is in too many groups");
  }
  return as;
}

// The id of a queue's own from dynamic_user_ids: a uid and gid that no
// account or group has, without supplementary groups. HOME is the queue's
// dir, or / without one.
Result<RunAs> dynamicUser(const config::QueueConfig& q, std::uint32_t id, const std::string& where) {
  const std::string number = std::to_string(id);
  const std::string fix = ": choose a dynamic_user_ids range that no account or group uses";
  std::string owner;
  // The callback ignores the name it is given and looks up the numeric id; number serves only the
  // error messages. Here a found entry is the failure, and owner keeps its name for the message.
  auto pw = lookUp<passwd>("uid", number, [&](const char*, passwd* e, char* b, std::size_t s, passwd** r) {
    int rc = ::getpwuid_r(id, e, b, s, r);
    if (rc == 0 && *r != nullptr && e->pw_name != nullptr) owner = e->pw_name;
    return rc;
  });
  if (!pw) return Fail(where, pw.error());
  if (*pw) return Fail(where + ": dynamic id " + number + " is the uid of user " + quoted(owner) + fix);
  auto gr = lookUp<group>("gid", number, [&](const char*, group* e, char* b, std::size_t s, group** r) {
    int rc = ::getgrgid_r(id, e, b, s, r);
    if (rc == 0 && *r != nullptr && e->gr_name != nullptr) owner = e->gr_name;
    return rc;
  });
  if (!gr) return Fail(where, gr.error());
  if (*gr) return Fail(where + ": dynamic id " + number + " is the gid of group " + quoted(owner) + fix);
  RunAs as;
  as.Uid = id;
  as.Gid = id;
  as.Home = q.Dir.empty() ? "/" : q.Dir;
  return as;
}

// Tells whether the process already runs with exactly these ids and groups, real and effective. A
// failure to read the groups counts as a difference, so the answer is then that a change is
// needed.
bool sameCredentials(const RunAs& as) {
  if (as.Uid != ::geteuid() || as.Uid != ::getuid() || as.Gid != ::getegid() || as.Gid != ::getgid()) return false;
  int n = ::getgroups(0, nullptr);
  if (n < 0) return false;
  std::vector<gid_t> have(static_cast<std::size_t>(n));
  n = ::getgroups(n, have.data());
  if (n < 0) return false;
  have.resize(static_cast<std::size_t>(n));
  // The primary group counts whether or not it is also a supplementary one.
  std::vector<gid_t> want = as.Groups;
  // Both lists are brought to one form, as order and repeats carry no meaning: with primary group
  // 100, {100, 27, 27} and {27} both become {27} and match.
  for (auto* list : {&have, &want}) {
    std::erase(*list, as.Gid);
    std::sort(list->begin(), list->end());
    list->erase(std::unique(list->begin(), list->end()), list->end());
  }
  return have == want;
}

struct LimitKey {
  std::string_view name;
  int resource;
  const std::optional<std::uint64_t> config::ResourceLimits::*field;
};
// Ties each configuration key, as error messages show it, to its kernel resource and its field, so
// one loop handles them all. RLIMIT_NPROC counts the processes of the whole real user, not just
// those of one command.
constexpr LimitKey kLimitKeys[] = {
    {"memory_bytes", RLIMIT_AS, &config::ResourceLimits::MemoryBytes},
    {"cpu_seconds", RLIMIT_CPU, &config::ResourceLimits::CpuSeconds},
    {"open_files", RLIMIT_NOFILE, &config::ResourceLimits::OpenFiles},
    {"processes", RLIMIT_NPROC, &config::ResourceLimits::Processes},
    {"file_size_bytes", RLIMIT_FSIZE, &config::ResourceLimits::FileSizeBytes},
};

Result<std::vector<ResourceLimit>> resolveLimits(const config::ResourceLimits& l, const std::string& where) {
  std::vector<ResourceLimit> out;
  const bool mayRaise = hasCapability(CAP_SYS_RESOURCE);
  for (const auto& key : kLimitKeys) {
    const auto& value = l.*(key.field);
    // An unset limit gets no entry in the result, which differs from a limit of 0.
    if (!value) continue;
    struct rlimit own {};
    if (::getrlimit(key.resource, &own) != 0) return Fail(where, ErrnoError("getrlimit", errno));
    // Raising a hard limit takes CAP_SYS_RESOURCE. Without it, and with an own hard limit of 1024
    // open files, 1024 is accepted and 4096 is refused here, at preparation, instead of at each
    // start.
    if (!mayRaise && own.rlim_max != RLIM_INFINITY && *value > own.rlim_max) {
      return Fail(where + ": limits." + std::string(key.name) + " " + std::to_string(*value) +
                  " is above the service's own hard limit " + std::to_string(own.rlim_max));
    }
    out.push_back(ResourceLimit{key.resource, static_cast<rlim_t>(*value)});
  }
  return out;
}

bool isCredential(std::string_view name) {
  return std::find(kServiceCredentials.begin(), kServiceCredentials.end(), name) != kServiceCredentials.end();
}

std::optional<std::string> serviceValue(const char* const* env, std::string_view name) {
  std::optional<std::string> found;
  for (const char* const* e = env; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The size check comes first so that the index stays inside the entry. The '=' test demands
    // the whole name: LANG does not match "LANGUAGE=en", whose character 4 is 'U'. An entry "TZ="
    // yields an empty value, not a missing one, and the last match wins.
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
      found = std::string(entry.substr(name.size() + 1));
    }
  }
  return found;
}

// Appends from the general to the specific: the service's variables, the run-as user's, then the
// queue's own. A name may occur several times until DedupEnv reduces the list.
Result<std::vector<std::string>> buildEnvironment(const config::QueueConfig& q, const char* const* serviceEnv,
                                                  const std::optional<RunAs>& as, const std::string& where) {
  std::vector<std::string> env;
  if (!q.CleanEnv) {
    env = InheritedEnvironment(serviceEnv);
  } else {
    // Naming a credential is an error rather than silently skipped. All names are checked before
    // anything is added.
    for (const auto& name : q.PassEnv) {
      if (isCredential(name)) {
        return Fail(where + ": pass_env: " + name + " is a credential of the service, never passed to commands");
      }
    }
    auto keep = [&](std::string_view name) {
      if (auto v = serviceValue(serviceEnv, name)) env.push_back(std::string(name) + "=" + *v);
    };
    // Naming PATH in pass_env turns the default off, even when the service has no PATH to pass.
    const bool passPath = std::find(q.PassEnv.begin(), q.PassEnv.end(), "PATH") != q.PassEnv.end();
    if (!passPath) env.push_back("PATH=" + std::string(kCleanPath));
    for (std::string_view name : {"HOME", "USER", "LOGNAME", "LANG", "TZ"}) keep(name);
    for (const auto& name : q.PassEnv) keep(name);
  }
  if (as) {
    env.push_back("HOME=" + as->Home);
    if (!as->User.empty()) {
      env.push_back("USER=" + as->User);
      env.push_back("LOGNAME=" + as->User);
    } else {
      // A dynamic id has no name: the service's would be wrong.
      std::erase_if(env, [](const std::string& e) { return e.starts_with("USER=") || e.starts_with("LOGNAME="); });
    }
  }
  // Added after the USER and LOGNAME entries were erased for a dynamic id, so values the queue
  // sets itself survive.
  for (const auto& [name, value] : q.Env) env.push_back(name + "=" + value);
  auto reduced = DedupEnv(std::move(env));
  if (!reduced) return Fail(where, reduced.error());
  return std::move(*reduced);
}

}  // namespace

Result<CommandSetup> PrepareCommands(const config::QueueConfig& q, const char* const* serviceEnv) {
  const std::string where = "queue " + quoted(q.QueueName);
  auto attrs = std::make_shared<SpawnAttrs>();
  if (!q.User.empty() || q.DynamicId) {
    // A named user takes precedence over a dynamic id when both are set.
    auto as = !q.User.empty() ? resolveUser(q, where) : dynamicUser(q, *q.DynamicId, where);
    if (!as) return Fail(as.error());
    as->Change = !sameCredentials(*as);
    // Capabilities matter only for an actual change, so an unprivileged service can still name its
    // own user, provided the groups match too.
    if (as->Change && !(hasCapability(CAP_SETUID) && hasCapability(CAP_SETGID))) {
      const std::string who = !q.User.empty() ? "user " + quoted(as->User) : "dynamic id " + std::to_string(as->Uid);
      return Fail(where + ": cannot run commands as " + who +
                  ": the service is not root and lacks the capabilities CAP_SETUID and CAP_SETGID");
    }
    attrs->runAs = std::move(*as);
  }
  // Also refuses a group next to a dynamic id, since dynamicUser does not read q.Group.
  if (q.User.empty() && !q.Group.empty()) return Fail(where + ": group needs user");
  auto limits = resolveLimits(q.Limits, where);
  if (!limits) return Fail(limits.error());
  attrs->limits = std::move(*limits);

  auto env = buildEnvironment(q, serviceEnv, attrs->runAs, where);
  if (!env) return Fail(env.error());
  CommandSetup setup;
  // From here on the attributes are reachable only as const, so copies of the setup can share
  // them. The environment had to be built before this move, as it reads attrs->runAs.
  setup.Attrs = std::move(attrs);
  setup.BaseEnv = std::move(*env);
  return setup;
}

Result<CommandSetup> PrepareQueueCommands(const config::QueueConfig& q) { return PrepareCommands(q, environ); }

// Without runAs the commands keep the service's identity, so its effective uid is the answer.
uid_t CommandUid(const CommandSetup& setup) {
  if (setup.Attrs && setup.Attrs->runAs) return setup.Attrs->runAs->Uid;
  return ::geteuid();
}

// Compares each queue that has secrets with all others by uid. With the service at 990, a queue at
// 1001 is exposed to another at 1001 but not to one at 1002; a queue at 0 or 990 would be a reader
// too. Entries beyond the shorter vector are ignored.
std::vector<SharedSecrets> ExposedSecrets(const std::vector<config::QueueConfig>& queues,
                                          const std::vector<CommandSetup>& setups) {
  std::vector<SharedSecrets> out;
  const uid_t service = ::geteuid();
  for (std::size_t i = 0; i < queues.size() && i < setups.size(); ++i) {
    if (queues[i].Secrets.empty()) continue;
    const uid_t own = CommandUid(setups[i]);
    SharedSecrets shared{.Queue = queues[i].QueueName, .Readers = {}};
    for (std::size_t j = 0; j < queues.size() && j < setups.size(); ++j) {
      const std::string& name = queues[j].QueueName;
      // Compared by name, not index, because one queue may have several entries, and it is no
      // foreign reader of itself.
      if (name == shared.Queue) continue;
      if (std::find(shared.Readers.begin(), shared.Readers.end(), name) != shared.Readers.end()) continue;
      const uid_t other = CommandUid(setups[j]);
      // The same user reads the environment of the commands through /proc;
      // root reads anything; the service's own user can use the service's
      // login, which reads every secret.
      if (other == own || other == 0 || other == service) shared.Readers.push_back(name);
    }
    // Entries of one queue name are one queue: it is named once.
    const bool named =
        std::any_of(out.begin(), out.end(), [&](const SharedSecrets& s) { return s.Queue == shared.Queue; });
    if (!shared.Readers.empty() && !named) out.push_back(std::move(shared));
  }
  return out;
}

// Moves the parts out of its by-value arguments. A caller that still needs the setup, for
// ExposedSecrets say, passes a copy, which shares the same SpawnAttrs.
std::unique_ptr<TaskRunner> NewQueueRunner(CommandSetup setup, CommandSpec spec) {
  return std::make_unique<ProcessTaskRunner>(std::move(spec), std::move(setup.BaseEnv), std::move(setup.Attrs));
}

}  // namespace drovane::taskrunner
