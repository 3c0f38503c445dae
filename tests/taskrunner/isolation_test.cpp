// A queue's configuration turned into its commands' environment and spawn
// attributes.
#include "taskrunner/isolation.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace drovane::taskrunner {
namespace {

std::vector<std::string> Prepared(const config::QueueConfig& q, std::vector<std::string> service) {
  std::vector<char*> env;
  for (auto& e : service) env.push_back(e.data());
  env.push_back(nullptr);
  auto setup = PrepareCommands(q, env.data());
  EXPECT_TRUE(setup.has_value()) << setup.error().What();
  return setup ? setup->BaseEnv : std::vector<std::string>{};
}

TEST(PrepareCommands, EnvironmentOfEachKindOfQueue) {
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
  EXPECT_EQ(as.Uid, 65534u);
  EXPECT_EQ(as.Gid, 65534u);
  EXPECT_EQ(as.Groups, std::vector<gid_t>{65534});
  EXPECT_TRUE(as.Change);
  EXPECT_EQ(setup->BaseEnv,
            (std::vector<std::string>{"PATH=/bin", "HOME=/nonexistent", "USER=nobody", "LOGNAME=nobody"}));
  std::vector<std::pair<int, rlim_t>> limits;
  for (const auto& l : setup->Attrs->limits) limits.emplace_back(l.Resource, l.Value);
  EXPECT_EQ(limits, (std::vector<std::pair<int, rlim_t>>{
                        {RLIMIT_AS, 1 << 30}, {RLIMIT_CPU, 5}, {RLIMIT_NOFILE, 64}, {RLIMIT_NPROC, 100},
                        {RLIMIT_FSIZE, 4096}}));

  // A group of its own replaces the user's primary group.
  q.Group = "root";
  setup = PrepareCommands(q, env.data());
  ASSERT_TRUE(setup.has_value()) << setup.error().What();
  EXPECT_EQ(setup->Attrs->runAs->Gid, 0u);
  EXPECT_EQ(setup->Attrs->runAs->Uid, 65534u);
}

}  // namespace
}  // namespace drovane::taskrunner
