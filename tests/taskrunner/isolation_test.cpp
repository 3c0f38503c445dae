// A queue's configuration turned into its commands' environment and spawn
// attributes.
#include "taskrunner/isolation.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace drovane::taskrunner {
namespace {

// Returns the environment that PrepareCommands makes for q from the given service environment. The
// pointers lead into the by-value copy of service, which must not change while env is in use. On
// failure the result is empty, so the caller's comparison fails instead of reading a missing
// value.
std::vector<std::string> Prepared(const config::QueueConfig& q, std::vector<std::string> service) {
  std::vector<char*> env;
  for (auto& e : service) env.push_back(e.data());
  // The array has no length of its own; as with environ, a null pointer ends it.
  env.push_back(nullptr);
  auto setup = PrepareCommands(q, env.data());
  EXPECT_TRUE(setup.has_value()) << setup.error().What();
  return setup ? setup->BaseEnv : std::vector<std::string>{};
}

TEST(PrepareCommands, EnvironmentOfEachKindOfQueue) {
  // PGPASSWORD is here to be dropped: none of the expected environments below contains it,
  // inherited or clean.
  const std::vector<std::string> service = {"PATH=/svc/bin", "HOME=/root", "USER=root", "LANG=C",
                                            "SERVICE=x",     "PGPASSWORD=pw", "TZ=UTC"};
  const std::string clean = "PATH=" + std::string(kCleanPath);
  struct Case {
    std::string label;
    bool cleanEnv;
    std::vector<std::string> passEnv;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> want;
  };
  // A variable set by the queue replaces the inherited one and moves to the end: SERVICE=x goes,
  // and SERVICE=y follows TZ. A clean environment keeps HOME, USER, LANG and TZ and starts with
  // the built-in PATH, unless the queue passes or sets PATH itself. A passed name that the service
  // lacks, such as MISSING, adds nothing, while a variable set to an empty value stays as "A=".
  const std::vector<Case> cases = {
      {"inherited", false, {}, {}, {"PATH=/svc/bin", "HOME=/root", "USER=root", "LANG=C", "SERVICE=x", "TZ=UTC"}},
      {"inherited with env", false, {}, {{"SERVICE", "y"}, {"A", "b=c"}},
       {"PATH=/svc/bin", "HOME=/root", "USER=root", "LANG=C", "TZ=UTC", "SERVICE=y", "A=b=c"}},
      {"clean", true, {}, {}, {clean, "HOME=/root", "USER=root", "LANG=C", "TZ=UTC"}},
      {"clean, service's PATH kept", true, {"PATH", "SERVICE", "MISSING"}, {},
       {"HOME=/root", "USER=root", "LANG=C", "TZ=UTC", "PATH=/svc/bin", "SERVICE=x"}},
      {"clean, PATH set", true, {}, {{"PATH", "/mine"}, {"A", ""}},
       {"HOME=/root", "USER=root", "LANG=C", "TZ=UTC", "PATH=/mine", "A="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    config::QueueConfig q;
    q.QueueName = "q";
    q.CleanEnv = c.cleanEnv;
    q.PassEnv = c.passEnv;
    q.Env = c.env;
    EXPECT_EQ(Prepared(q, service), c.want);
  }
}

TEST(PrepareCommands, UserAndLimitsBecomeSpawnAttributes) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  config::QueueConfig q;
  q.QueueName = "q";
  q.User = "nobody";
  q.Limits.MemoryBytes = 1 << 30;
  q.Limits.CpuSeconds = 5;
  q.Limits.OpenFiles = 64;
  q.Limits.Processes = 100;
  q.Limits.FileSizeBytes = 4096;
  std::vector<std::string> service = {"PATH=/bin", "HOME=/root", "USER=root", "LOGNAME=root"};
  std::vector<char*> env;
  for (auto& e : service) env.push_back(e.data());
  env.push_back(nullptr);
  auto setup = PrepareCommands(q, env.data());
  ASSERT_TRUE(setup.has_value()) << setup.error().What();
  ASSERT_TRUE(setup->Attrs->runAs.has_value());
  const RunAs& as = *setup->Attrs->runAs;
  EXPECT_EQ(as.User, "nobody");
  // The test counts on the machine's account database giving nobody the uid and gid 65534 and the
  // home /nonexistent.
  EXPECT_EQ(as.Uid, 65534u);
  EXPECT_EQ(as.Gid, 65534u);
  EXPECT_EQ(as.Groups, std::vector<gid_t>{65534});
  EXPECT_TRUE(as.Change);
  EXPECT_EQ(setup->BaseEnv,
            (std::vector<std::string>{"PATH=/bin", "HOME=/nonexistent", "USER=nobody", "LOGNAME=nobody"}));
  std::vector<std::pair<int, rlim_t>> limits;
  // Pairs can be compared and printed by the test library. The comparison covers the order of the
  // limits as well as their values.
  for (const auto& l : setup->Attrs->limits) limits.emplace_back(l.Resource, l.Value);
  EXPECT_EQ(limits, (std::vector<std::pair<int, rlim_t>>{
                        {RLIMIT_AS, 1 << 30}, {RLIMIT_CPU, 5}, {RLIMIT_NOFILE, 64}, {RLIMIT_NPROC, 100},
                        {RLIMIT_FSIZE, 4096}}));

  // A group of its own replaces the user's primary group.
  q.Group = "root";
  // env can be used again because service, which its pointers lead into, has not changed.
  setup = PrepareCommands(q, env.data());
  ASSERT_TRUE(setup.has_value()) << setup.error().What();
  EXPECT_EQ(setup->Attrs->runAs->Gid, 0u);
  EXPECT_EQ(setup->Attrs->runAs->Uid, 65534u);
}

TEST(PrepareCommands, ADynamicIdIsAUserWithoutAccountOrGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  config::QueueConfig q;
  q.QueueName = "q";
  q.DynamicId = 61999;
  q.Dir = "/srv/q";
  std::vector<std::string> service = {"PATH=/bin", "HOME=/root", "USER=root", "LOGNAME=root"};
  std::vector<char*> env;
  for (auto& e : service) env.push_back(e.data());
  env.push_back(nullptr);
  auto setup = PrepareCommands(q, env.data());
  ASSERT_TRUE(setup.has_value()) << setup.error().What();
  ASSERT_TRUE(setup->Attrs->runAs.has_value());
  const RunAs& as = *setup->Attrs->runAs;
  // The one number serves as both uid and gid, and the list of supplementary groups stays empty.
  EXPECT_EQ(as.Uid, 61999u);
  EXPECT_EQ(as.Gid, 61999u);
  EXPECT_TRUE(as.Groups.empty());
  EXPECT_TRUE(as.Change);
  // HOME is the queue's dir; the service's user names are not passed on.
  EXPECT_EQ(setup->BaseEnv, (std::vector<std::string>{"PATH=/bin", "HOME=/srv/q"}));
  // Without a directory for the queue, HOME falls back to the root directory.
  q.Dir.clear();
  setup = PrepareCommands(q, env.data());
  ASSERT_TRUE(setup.has_value()) << setup.error().What();
  EXPECT_EQ(setup->BaseEnv, (std::vector<std::string>{"PATH=/bin", "HOME=/"}));

  // An id that an account or a group has is refused, naming it.
  q.DynamicId = 65534;
  setup = PrepareCommands(q, env.data());
  ASSERT_FALSE(setup.has_value());
  EXPECT_EQ(setup.error().What(),
            "queue \"q\": dynamic id 65534 is the uid of user \"nobody\": choose a dynamic_user_ids range that no "
            "account or group uses");
  // A gid of a group whose number no user has.
  std::optional<gid_t> groupOnly;
  std::string groupName;
  ::setgrent();
  // getgrent may reuse its storage on the next call, so the gid and the name are copied out. A gid
  // that is also some user's uid is passed over, since the refusal could then name the user, as it
  // did for 65534.
  while (const group* g = ::getgrent()) {
    if (::getpwuid(g->gr_gid) == nullptr) {
      groupOnly = g->gr_gid;
      groupName = g->gr_name;
      break;
    }
  }
  ::endgrent();
  // On a machine where every group's number is also a user's, there is nothing to try and this
  // part is left out.
  if (groupOnly) {
    q.DynamicId = *groupOnly;
    setup = PrepareCommands(q, env.data());
    ASSERT_FALSE(setup.has_value());
    EXPECT_NE(setup.error().What().find("dynamic id " + std::to_string(*groupOnly) + " is the gid of group \"" +
                                        groupName + "\""),
              std::string::npos)
        << setup.error().What();
  }
}

TEST(ExposedSecrets, QueuesSharingAUserOrBesideRootOrTheServiceAreNamed) {
  const uid_t service = ::geteuid();
  // A queue: its name, whether it has secrets, and its commands' uid (none:
  // the service's own).
  struct Queue {
    std::string name;
    bool secrets;
    std::optional<uid_t> uid;
  };
  // Runs ExposedSecrets on a short description of the queues and gives one line for each queue it
  // reports: "a: b c" means that the commands of b and c can read the secrets of a. The two
  // vectors are filled in step, so that queues[i] and setups[i] describe the same entry.
  auto exposed = [](const std::vector<Queue>& list) {
    std::vector<config::QueueConfig> queues;
    std::vector<CommandSetup> setups;
    for (const auto& q : list) {
      config::QueueConfig c;
      c.QueueName = q.name;
      if (q.secrets) c.Secrets.push_back(config::SecretConfig{.Name = "s", .EnvKey = "S"});
      queues.push_back(c);
      auto attrs = std::make_shared<SpawnAttrs>();
      // Without a uid, runAs stays unset, which stands for commands that run as the service's own
      // user.
      if (q.uid) attrs->runAs = RunAs{.User = "", .Uid = *q.uid, .Gid = *q.uid, .Groups = {}, .Home = "/"};
      setups.push_back(CommandSetup{.Attrs = attrs, .BaseEnv = {}});
    }
    std::vector<std::string> out;
    for (const auto& s : ExposedSecrets(queues, setups)) {
      std::string line = s.Queue + ":";
      for (const auto& r : s.Readers) line += " " + r;
      out.push_back(line);
    }
    return out;
  };
  using Want = std::vector<std::string>;
  // Ids of their own: nobody reads another's.
  EXPECT_EQ(exposed({{"a", true, 70001}, {"b", true, 70002}, {"c", false, 70003}}), Want{});
  // One user for two queues: each reads the other's; a queue without secrets
  // has nothing to lose, and one of another id reads neither.
  EXPECT_EQ(exposed({{"a", true, 65534}, {"b", true, 65534}, {"c", false, 65534}, {"d", true, 70004}}),
            (Want{"a: b c", "b: a c"}));
  // Entries of one queue are one queue.
  EXPECT_EQ(exposed({{"a", true, 70001}, {"a", true, 70001}, {"b", true, 70002}}), Want{});
  // A queue of root's, or of the service's own user, reads every queue's.
  for (const std::optional<uid_t> reader : {std::optional<uid_t>(0), std::optional<uid_t>()}) {
    // b has no secrets, so it appears only as a reader. a and c have ids of their own and do not
    // read each other, which leaves b as the one reader of each.
    EXPECT_EQ(exposed({{"a", true, 70001}, {"b", false, reader}, {"c", true, 70003}}), (Want{"a: b", "c: b"}));
  }
  // Two queues of the service's own user read each other's.
  EXPECT_EQ(exposed({{"a", true, std::nullopt}, {"b", true, std::nullopt}}), (Want{"a: b", "b: a"}));
  // Naming the service's own uid explicitly reports nothing for a queue that is alone: a reader is
  // another queue, not the service itself.
  EXPECT_EQ(exposed({{"a", true, service}}), Want{});
}

}  // namespace
}  // namespace drovane::taskrunner
