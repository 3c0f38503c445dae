// Tasks that wait for other tasks, run by the built executable against a
// real server: a completion that fans out shards and a report that runs
// after all of them, and what becomes of the report when a shard fails.
#include <string>

#include <gtest/gtest.h>

#include "support/service.hpp"

namespace drovane::test {
namespace {

class TaskDependencies : public ServiceTest {
 protected:
  void SetUp() override {
    // The split's input says whether its first shard fails.
    dir.Write("split.sh",
              "input=$(cat)\n"
              "case \"$input\" in *true*) fail=true ;; *) fail=false ;; esac\n"
              "printf '{\"new_tasks\": [{\"queue\": \"shard\", \"data\": {\"n\": 1, \"fail\": %s}}, "
              "{\"queue\": \"shard\", \"data\": {\"n\": 2}}, {\"queue\": \"shard\", \"data\": {\"n\": 3}}, "
              "{\"queue\": \"report\", \"data\": {}, \"after\": [0, 1, 2]}]}' \"$fail\"\n");
    dir.Write("shard.sh",
              "input=$(cat)\n"
              "case \"$input\" in *true*) exit 1 ;; esac\n"
              "sleep 0.2\n"
              "echo \"$input\" >> done\n"
              "echo '{}'\n");
    // The report says how many shards had completed when it ran.
    dir.Write("report.sh", "cat >/dev/null\nprintf '{\"data\": %s}' \"$(wc -l < done | tr -d ' ')\"\n");
    dir.Write("bad.sh",
              "cat >/dev/null\n"
              "echo '{\"new_tasks\": [{\"queue\": \"shard\", \"data\": {\"n\": 9}}, "
              "{\"queue\": \"report\", \"data\": {}, \"after\": [1]}]}'\n");
    WriteConfig(
        "  - name: split\n    command: sh ./split.sh\n"
        "  - name: shard\n    command: sh ./shard.sh\n"
        "  - name: report\n    command: sh ./report.sh\n"
        "  - name: bad\n    command: sh ./bad.sh\n");
  }
};

TEST_F(TaskDependencies, OneCompletionFansOutShardsAndAReportThatRunsAfterAllOfThem) {
  ServiceProcess p(dir.Path());
  ASSERT_TRUE(p.WaitForLine("Drovane started, waiting for tasks")) << p.Out() << p.Err();

  Enqueue("split", R"({"fail": false})");
  Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'report'", "1");
  EXPECT_EQ(db.Value("SELECT out_data->>'data' FROM drovane.completed_task WHERE queue = 'report'"), "3");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task WHERE queue = 'shard'"), "3");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task_dependency"), "0");

  // A shard that fails for good ends the report that waits for it, in the
  // same transaction, and the other shards still run.
  Enqueue("split", R"({"fail": true})");
  Eventually("SELECT count(*) FROM drovane.failed_task WHERE queue = 'report'", "1");
  EXPECT_EQ(db.Value("SELECT reason || ': ' || (log = 'dependency ' || "
                     "(SELECT task_id FROM drovane.failed_task WHERE queue = 'shard') || ' did not complete') "
                     "FROM drovane.failed_task WHERE queue = 'report'"),
            "dependency failed: true");
  Eventually("SELECT count(*) FROM drovane.completed_task WHERE queue = 'shard'", "5");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task WHERE queue = 'report'"), "1");

  // A follow-up that names no earlier follow-up refuses the whole document:
  // nothing of it is added.
  Enqueue("bad", "{}");
  Eventually("SELECT count(*) FROM drovane.failed_task WHERE queue = 'bad'", "1");
  EXPECT_EQ(db.Value("SELECT reason FROM drovane.failed_task WHERE queue = 'bad'"), "invalid output");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task WHERE queue = 'shard'"), "5");
  Stop(p);
}

}  // namespace
}  // namespace drovane::test
