// The operator commands, run through the built executable.
#include "admin/commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/embedded.hpp"
#include "support/pg.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace drovane {
namespace {

namespace fs = std::filesystem;

using test::Outcome;
using test::TempDir;

// Runs the executable in dir to its end.
Outcome RunIn(const TempDir& dir, const std::vector<std::string>& args) { return test::RunDrovane(args, dir.Path()); }

// The trailing newline matters: callers append further top-level keys straight after it, as
// Serving does with queues and a later test does with "queues: []".
std::string Config(const test::TempDatabase& db) { return "pg_conn_str: \"" + db.ConnString() + "\"\n"; }

// A configuration whose one queue entry serves the queue.
std::string Serving(const test::TempDatabase& db, const std::string& queue) {
  return Config(db) + "queues:\n  - name: " + queue + "\n    command: cat\n";
}

// The steps build on one another in one database: the failed task is the one enqueued first, the
// count of waiting tasks includes its retry, and the last enqueue waits for tasks made further up.
// A step put in between can change the counts and ids that later checks expect.
TEST(Commands, EnqueueRetryAndPruneEndToEnd) {
  test::TempDatabase db;
  TempDir dir;
  dir.Write("config.yaml", Serving(db, "emails"));

  Outcome enq = RunIn(dir, {"enqueue", "emails", R"({"to": "ada"})"});
  ASSERT_EQ(enq.status, 0) << enq.err;
  EXPECT_EQ(enq.err, "");
  // Cuts the newline that ends the printed id. If nothing was printed, size() - 1 wraps round to
  // the largest value, substr gives an empty string, and the next check fails because it still
  // expects a newline.
  const std::string id = enq.out.substr(0, enq.out.size() - 1);
  EXPECT_EQ(enq.out, id + "\n");
  // The operator ->> gives the field as plain text, so the expected value is ada without JSON
  // quotes.
  EXPECT_EQ(db.Value("SELECT in_data->>'to' FROM drovane.task WHERE task_id = " + id), "ada");

  // The task fails for good: its row goes, a failure row stays.
  db.Exec("INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('h', '', true)");
  // No worker runs here, so the test plays its part in SQL. The subselect works because exactly
  // one node was inserted; with a second row PostgreSQL would reject it as returning more than one
  // row.
  db.Exec("UPDATE drovane.task SET locked_by = (SELECT node_id FROM drovane.node)");
  // This has to run before the DELETE below, since it copies the id, queue, input and node from
  // the task row. The node id comes from locked_by, which is why the UPDATE comes first.
  db.Exec(
      "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts) "
      "SELECT task_id, queue, created_at, locked_by, in_data, 'boom', 1 FROM drovane.task");
  db.Exec("DELETE FROM drovane.task");

  Outcome retry = RunIn(dir, {"retry", id});
  ASSERT_EQ(retry.status, 0) << retry.err;
  // There is no WHERE because the retried task is the only row left after the DELETE. The
  // parentheses are needed: || and ->> bind equally and group from the left, so without them ->>
  // would apply to the joined text instead of to in_data.
  EXPECT_EQ(db.Value("SELECT task_id || ' ' || (in_data->>'to') FROM drovane.task"),
            retry.out.substr(0, retry.out.size() - 1) + " ada");

  // A second retry of the same task enqueues nothing and says so.
  Outcome twice = RunIn(dir, {"retry", id});
  ASSERT_EQ(twice.status, 0) << twice.err;
  // The second retry prints the id that the first one printed, so a script reading standard output
  // gets the same answer both times. Only the warning on standard error tells the two apart.
  EXPECT_EQ(twice.out, retry.out);
  EXPECT_NE(twice.err.find("WARN Task was retried already, not enqueued again taskId=" + id), std::string::npos)
      << twice.err;
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "1");

  Outcome prune = RunIn(dir, {"prune", "--older-than", "1h"});
  ASSERT_EQ(prune.status, 0) << prune.err;
  // The failure row was written moments ago and is younger than an hour, so it survives this run.
  // That leaves it for the next run to remove.
  EXPECT_EQ(prune.out, "removed 0 completed tasks, 0 failure rows, 0 ended back-off windows\n");
  // 0s: every finished row.
  prune = RunIn(dir, {"prune", "--older-than", "0s"});
  ASSERT_EQ(prune.status, 0) << prune.err;
  // The wording follows the number: "1 failure row" but "0 completed tasks". The retried task is
  // still waiting, so pruning must leave it, and the status check below counts it.
  EXPECT_EQ(prune.out, "removed 0 completed tasks, 1 failure row, 0 ended back-off windows\n");

  Outcome status = RunIn(dir, {"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  // Only the start of the JSON is compared, up to the number of waiting tasks. The 1 is the task
  // that the retry put in.
  EXPECT_TRUE(status.out.starts_with(R"({"queues":[{"name":"emails","waiting":1,)")) << status.out;

  // A task with a key is cancelled and a producer adds the key again: a retry
  // of the first adds nothing and names the task that holds the key.
  Outcome keyed = RunIn(dir, {"enqueue", "--key", "k", "emails", "7"});
  ASSERT_EQ(keyed.status, 0) << keyed.err;
  const std::string keyedID = keyed.out.substr(0, keyed.out.size() - 1);
  // The function returns a boolean, which PostgreSQL prints as t. Cancelling must free the key k,
  // or the next enqueue would be answered with this task's id instead of adding a new one.
  ASSERT_EQ(db.Value("SELECT drovane.cancel_task(" + keyedID + ")"), "t");
  Outcome holder = RunIn(dir, {"enqueue", "--key", "k", "emails", "8"});
  ASSERT_EQ(holder.status, 0) << holder.err;
  Outcome held = RunIn(dir, {"retry", keyedID});
  ASSERT_EQ(held.status, 0) << held.err;
  // The retry prints the id of the task that holds the key, not that of the cancelled one. The
  // count of one row with key k further down confirms that nothing was added.
  EXPECT_EQ(held.out, holder.out);
  EXPECT_NE(held.err.find("WARN Task not retried: a waiting or running task of the queue holds its key taskId=" +
                          keyedID + " holder=" + holder.out.substr(0, holder.out.size() - 1)),
            std::string::npos)
      << held.err;
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task WHERE key = 'k'"), "1");

  // A task that waits for two others is counted apart until they complete.
  Outcome after = RunIn(dir, {"enqueue", "--after", keyedID, "emails", "9"});
  // The cancelled task can never complete, so a task that waits for it would wait for ever. The
  // enqueue is refused instead, with the id named in the error.
  EXPECT_EQ(after.status, 1);
  EXPECT_NE(after.err.find("task " + keyedID + " to wait for has failed for good"), std::string::npos) << after.err;
  const std::string holderID = holder.out.substr(0, holder.out.size() - 1);
  const std::string retriedID = retry.out.substr(0, retry.out.size() - 1);
  // holderID is listed twice on purpose. The list has three entries but names two tasks, and
  // waiting_on is expected to be 2, so a repeated id counts once.
  after = RunIn(dir, {"enqueue", "--after", holderID + "," + retriedID + "," + holderID, "emails", "9"});
  ASSERT_EQ(after.status, 0) << after.err;
  const std::string afterID = after.out.substr(0, after.out.size() - 1);
  EXPECT_EQ(db.Value("SELECT waiting_on FROM drovane.task WHERE task_id = " + afterID), "2");
  status = RunIn(dir, {"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  // The number counts waiting tasks, not the tasks they wait for: one task with two open
  // dependencies gives 1. The closing brace in the pattern also fixes this field as the last of
  // its object.
  EXPECT_NE(status.out.find(R"("waiting_on_dependencies":1})"), std::string::npos) << status.out;
}

// The cases share one database and run in order, since a key is held only because an earlier case
// enqueued it. The queue emails is the configured one, while emials is misspelled on purpose so
// that no worker serves it.
TEST(Commands, EnqueueAndPauseSayOnStandardErrorWhatTheOperatorMayNotExpect) {
  test::TempDatabase db;
  TempDir dir;
  dir.Write("config.yaml", Serving(db, "emails"));
  // Ends at "queue=" so that a case can append the queue name it expects, or use the bare prefix
  // to rule the warning out for every queue.
  const std::string unserved = "WARN No worker in this configuration serves the queue queue=";
  const std::string held = "INFO Task not added: a waiting or running task of the queue holds the key";
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> said;     // on standard error
    std::vector<std::string> notSaid;  // not on standard error
  };
  // The key "k 1" contains a space, so the log line is expected to put it in quotes. The same
  // command can draw both messages: the case "again" uses a held key and an unserved queue.
  const Case cases[] = {
      {"served queue", {"enqueue", "emails", "1"}, {}, {unserved, held}},
      {"first with its key", {"enqueue", "--key", "k 1", "emails", "2"}, {}, {unserved, held}},
      {"the key is held", {"enqueue", "--key", "k 1", "emails", "3"}, {held, "key=\"k 1\" taskId="}, {unserved}},
      {"unserved queue", {"enqueue", "emials", "4"}, {unserved + "emials path=config.yaml"}, {held}},
      {"held key of an unserved queue", {"enqueue", "--key=x", "emials", "5"}, {unserved}, {held}},
      {"again", {"enqueue", "--key=x", "emials", "6"}, {held, unserved + "emials"}, {}},
      {"pause of a served queue", {"pause", "emails"}, {}, {unserved}},
      {"pause of an unserved queue", {"pause", "emials"}, {unserved + "emials path=config.yaml"}, {}},
      {"resume says nothing more", {"resume", "emials"}, {}, {unserved}},
  };
  // One entry per case, in table order. The checks after the loop pick entries by position, so a
  // case inserted near the top shifts the indexes they use.
  std::vector<std::string> outs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome r = RunIn(dir, c.args);
    // Stops the whole test at the first failing command, because later cases and the indexes into
    // outs depend on the earlier ones.
    ASSERT_EQ(r.status, 0) << r.err;
    outs.push_back(r.out);
    for (const auto& part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    for (const auto& part : c.notSaid) EXPECT_EQ(r.err.find(part), std::string::npos) << part << "\n" << r.err;
  }
  // Standard output is the id of the task that holds the key, as before.
  EXPECT_EQ(outs[2], outs[1]);
  EXPECT_EQ(outs[5], outs[4]);
  // Inputs 3 and 6 are absent because their keys were held by the tasks with inputs 2 and 5.
  // Sorting by task_id gives the order of enqueueing.
  EXPECT_EQ(db.Value("SELECT string_agg(in_data::text, ',' ORDER BY task_id) FROM drovane.task"), "1,2,4,5");
  // The queue emials was paused and then resumed, so only emails is left in the table.
  EXPECT_EQ(db.Value("SELECT string_agg(queue, ',' ORDER BY queue) FROM drovane.paused_queue"), "emails");
}

// Each command must exit with 1, print nothing on standard output and give its reason on standard
// error. The database starts without tasks, so id 12 is unknown in all the cases that use it.
TEST(Commands, RefusalsLeaveTheDatabaseAlone) {
  test::TempDatabase db;
  TempDir dir;
  dir.Write("config.yaml", Config(db));
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::string errPart;  // in standard error
  };
  // The raw strings hold real backslashes: the log quotes the error text, so a quote within it
  // appears as \" on standard error. The length cases go one byte over the limit, 64 against 63
  // and 1025 against 1024.
  const Case cases[] = {
      {"not JSON", {"enqueue", "q", "{"}, "ERROR Failed to enqueue task error=\"input is not one JSON value:"},
      {"empty queue", {"enqueue", "", "1"}, "queue name is required"},
      {"queue name over 63 bytes",
       {"enqueue", std::string(64, 'n'), "1"},
       "queue name is 64 bytes long; the most is 63"},
      {"the cancel channel", {"enqueue", "drovane:cancel", "1"}, "is reserved for cancelling running tasks"},
      {"infinite run_at", {"enqueue", "--run-at", "infinity", "q", "1"}, R"(invalid --run-at: \"infinity\" is not)"},
      {"key over 1024 bytes",
       {"enqueue", "--key", std::string(1025, 'k'), "q", "1"},
       "the key is 1025 bytes long; the most is 1024"},
      {"after a word",
       {"enqueue", "--after", "1,x", "q", "1"},
       R"(invalid --after: a task id is a whole number above 0, not \"x\")"},
      {"after an empty list", {"enqueue", "--after=", "q", "1"}, R"(not \"\")"},
      {"after task 0", {"enqueue", "--after", "0", "q", "1"}, R"(not \"0\")"},
      {"after an unknown task", {"enqueue", "--after", "12", "q", "1"}, "task 12 to wait for does not exist"},
      {"after 1001 tasks",
       {"enqueue", "--after",
        [] {
          // Builds "1" followed by a thousand times ",1", which is 1001 entries and one more than
          // allowed. They all name the same task, so the limit applies to the list as written,
          // before repeated ids are merged.
          std::string ids = "1";
          for (int i = 0; i < 1000; ++i) ids += ",1";
          return ids;
        }(),
        "q", "1"},
       "invalid --after: at most 1000 task ids"},
      {"pause of a name over 63 bytes", {"pause", std::string(64, 'n')}, "queue name is 64 bytes long"},
      {"pause of an empty name", {"pause", ""}, "queue name is required"},
      {"resume of an empty name", {"resume", ""}, "queue name is required"},
      {"resume of the cancel channel", {"resume", "drovane:cancel"}, "is reserved for cancelling running tasks"},
      {"missing input", {"enqueue", "q"}, "Usage: drovane enqueue [--config PATH] [--run-at TIME | --in DURATION]"},
      {"cancel of a word", {"cancel", "seven"}, "the task id must be a non-negative integer"},
      {"cancel of an unknown task", {"cancel", "12"}, "task 12 does not wait or run (unknown, or already ended)"},
      {"pause without a queue", {"pause"}, "pause takes one queue name"},
      {"resume of two queues", {"resume", "a", "b"}, "resume takes one queue name"},
      {"unknown option", {"enqueue", "--confg", "x", "q", "1"}, "unknown option --confg"},
      {"retry of a word", {"retry", "seven"}, "the task id must be a non-negative integer"},
      {"retry of a task that never failed", {"retry", "12"}, "task 12 has no failure row"},
      {"prune without age", {"prune"}, "option --older-than is required"},
      {"prune with a bad age", {"prune", "--older-than=soon"}, "is not a duration"},
      {"status with a stray argument", {"status", "now"}, "status takes no arguments"},
      {"missing config file", {"status", "--config", "nope.yaml"}, "ERROR Failed to load config"},
      {"force without version", {"migrate-force", "dbname=x"}, "Usage: drovane migrate-force"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Outcome r = RunIn(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
  }
  // One count after the loop covers all the cases, since they share the database: a task stored by
  // any of the refused commands would show here.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
}

TEST(Commands, AnUnmigratedOrUnreachableDatabaseIsSaidPlainly) {
  test::TempDatabase bare(false);
  TempDir dir;
  dir.Write("bare.yaml", Config(bare));
  // Nothing is expected to listen on port 1, so the connection is refused at once. The
  // connect_timeout bounds the wait on a host that drops the packets instead.
  dir.Write("down.yaml", "pg_conn_str: \"host=127.0.0.1 port=1 dbname=x connect_timeout=5\"\n");
  // Only the beginning of the hint is matched, up to the command name. The escapes produce a
  // literal \" in the pattern, as the log writes a quote inside a quoted value.
  const std::string migrate = "hint=\"the database lacks the schema drovane of this version: run \\\"drovane migrate";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {{"status", "--config", "bare.yaml"}, {"ERROR Failed to read status", migrate}},
      {{"enqueue", "--config", "bare.yaml", "q", "{}"}, {"ERROR Failed to enqueue task", migrate}},
      {{"enqueue", "--config", "bare.yaml", "--key", "k", "q", "{}"}, {"ERROR Failed to enqueue task", migrate}},
      {{"pause", "--config", "bare.yaml", "q"}, {"ERROR Failed to pause queue", migrate}},
      // libpq's two lines become one.
      {{"status", "--config", "down.yaml"},
       {"ERROR Failed to read status", "Connection refused Is the server running"}},
  };
  for (const auto& c : cases) {
    // Each case has --config as its second argument, so args[2] is the file name. The check for
    // down.yaml below relies on that too, so a new case must keep this order.
    SCOPED_TRACE(c.args[0] + " " + c.args[2]);
    Outcome r = RunIn(dir, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    for (const auto& part : c.said) EXPECT_NE(r.err.find(part), std::string::npos) << part << "\n" << r.err;
    // The pattern is a backslash followed by the letter n, which is how a line break inside a
    // quoted log value would appear. libpq separates its two lines with a newline and a tab, hence
    // the same check for t.
    EXPECT_EQ(r.err.find("\\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\\t"), std::string::npos) << r.err;
    // An unreachable server says nothing about the schema, so advice to migrate would mislead the
    // operator here.
    if (c.args[2] == "down.yaml") {
      EXPECT_EQ(r.err.find("drovane migrate"), std::string::npos) << r.err;
    }
  }
}

TEST(Commands, ConfigOptionNamesTheFile) {
  test::TempDatabase db;
  TempDir dir;
  dir.Write("etc/other.yaml", Config(db));
  // The option is given once before the queue name as two arguments, and once after the input in
  // the form with an equals sign. Inputs 1 and 2 show afterwards that both forms reached the same
  // database.
  for (const auto& args : std::vector<std::vector<std::string>>{{"enqueue", "--config", "etc/other.yaml", "q", "1"},
                                                                {"enqueue", "q", "2", "--config=etc/other.yaml"}}) {
    Outcome r = RunIn(dir, args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(db.Value("SELECT string_agg(in_data::text, ',' ORDER BY task_id) FROM drovane.task"), "1,2");
}

// Runs the executable in dir with the environment variables added.
Outcome RunWithEnv(const TempDir& dir, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // The program path goes first, because argv[0] is by convention the program itself and the
  // arguments proper follow it.
  std::vector<std::string> argv = {DROVANE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcessOptions options;
  options.argv = argv;
  options.dir = dir.Path();
  options.env = env;
  test::Process p(std::move(options));
  return p.Finish();
}

TEST(Commands, WithoutConfigOptionTheEnvironmentThenTheWorkingDirectoryNameTheFile) {
  test::TempDatabase db;
  TempDir dir;
  // The tasks that went in show which cases found a file.
  dir.Write("env/c.yaml", Config(db));
  dir.Write("given/c.yaml", Config(db));
  struct Case {
    const char* label;
    bool localFile;        // config.yaml in the working directory
    std::string envValue;  // DROVANE_CONFIG; empty: unset
    std::vector<std::string> option;
    int status;
  };
  // env/missing.yaml is never written. With --config it does no harm, since the option is looked
  // at first; in the last case it must cause a failure even though a usable config.yaml lies in
  // the working directory.
  const Case cases[] = {
      {"the environment names the file", false, dir / "env/c.yaml", {}, 0},
      {"the environment wins over config.yaml here", true, dir / "env/c.yaml", {}, 0},
      {"--config wins over the environment", false, dir / "env/missing.yaml", {"--config", "given/c.yaml"}, 0},
      {"config.yaml here", true, "", {}, 0},
      {"an empty variable is no name", true, "=", {}, 0},
      {"a named file that is missing is not passed over", true, dir / "env/missing.yaml", {}, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears what the case before may have written, so that localFile alone decides whether the
    // file exists. Removing a file that is not there is no error for fs::remove.
    fs::remove(dir / "config.yaml");
    if (c.localFile) dir.Write("config.yaml", Config(db));
    std::vector<std::string> env = {"DROVANE_CONFIG="};
    if (c.envValue != "=" && !c.envValue.empty()) env = {"DROVANE_CONFIG=" + c.envValue};
    std::vector<std::string> args = {"enqueue"};
    args.insert(args.end(), c.option.begin(), c.option.end());
    args.push_back("q");
    // The input is the number of the case, counted from 1. The sixth case fails to load its file,
    // so the tasks found after the loop are 1 to 5; a missing number would point to the case that
    // went wrong.
    args.push_back(std::to_string(++n));
    Outcome r = RunWithEnv(dir, args, env);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("env/missing.yaml"), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(db.Value("SELECT string_agg(in_data::text, ',' ORDER BY task_id) FROM drovane.task"), "1,2,3,4,5");

  // Nothing names or holds a file: the error says where one is looked for.
  fs::remove(dir / "config.yaml");
  // The last case left a config.yaml, which is why it is removed first. The expected failure also
  // needs a machine that has no /etc/drovane/config.yaml.
  Outcome none = RunWithEnv(dir, {"status"}, {"DROVANE_CONFIG="});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("ERROR Failed to load config"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("DROVANE_CONFIG"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("/etc/drovane/config.yaml"), std::string::npos) << none.err;

  // process does not look further than its working directory.
  dir.Write("env/p.yaml", Config(db) + "queues: []\n");
  // The variable names a file that exists, yet process must still fail for want of a config.yaml
  // in its working directory.
  Outcome process = RunWithEnv(dir, {"process"}, {"DROVANE_CONFIG=" + (dir / "env/p.yaml")});
  EXPECT_EQ(process.status, 1);
  EXPECT_NE(process.err.find("Failed to load config"), std::string::npos) << process.err;
  EXPECT_NE(process.err.find("config.yaml"), std::string::npos) << process.err;
}

// Changes the working directory while alive.
class InDirectory {
 public:
  // The old directory is stored before the body changes it. If the change throws, the object never
  // comes to exist and its destructor does not run. The working directory belongs to the whole
  // process, so other threads see the change as well.
  explicit InDirectory(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  ~InDirectory() { fs::current_path(old_); }
  // With a copy, two destructors would each set the directory back, the later one possibly after
  // something else had changed it.
  InDirectory(const InDirectory&) = delete;
  InDirectory& operator=(const InDirectory&) = delete;

 private:
  fs::path old_;
};

// Calls the function directly instead of the executable, so that a file in the temporary directory
// can stand in for the system-wide one.
TEST(ConfigPath, FallsBackToTheSystemFileWhenTheWorkingDirectoryHasNone) {
  TempDir dir;
  dir.Write("work/.keep", "");
  const std::string system = dir / "etc/config.yaml";
  // The .keep file written above makes sure that work exists; entering a missing directory would
  // throw. Being declared after dir, this object is destroyed first, so the process has left the
  // directory before dir's own destructor runs.
  InDirectory in(dir / "work");
  struct Case {
    const char* label;
    bool systemFile;
    bool localFile;
    std::string path;
    bool found;
  };
  // With neither file present the path is still config.yaml, and only found tells that nothing is
  // there. A caller therefore has to look at found and not at whether the path is empty.
  const Case cases[] = {
      {"neither", false, false, "config.yaml", false},
      {"the system file", true, false, system, true},
      {"config.yaml here before the system file", true, true, "config.yaml", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove(dir / "etc/config.yaml");
    fs::remove(dir / "work/config.yaml");
    if (c.systemFile) dir.Write("etc/config.yaml", "");
    if (c.localFile) dir.Write("work/config.yaml", "");
    // No option and no environment value are passed, so the outcome depends only on which of the
    // two files exist.
    const admin::ConfigChoice got = admin::ConfigPath(std::nullopt, nullptr, system);
    EXPECT_EQ(got.path, c.path);
    EXPECT_EQ(got.found, c.found);
  }
}

// The newest version of the built-in migrations.
std::string NewestVersion() {
  // Versions are compared as numbers, so that 10 counts as newer than 9 whatever the padding of
  // the file names. If no file matched, the result would be "0".
  unsigned long newest = 0;
  for (const auto& f : EmbeddedFiles()) {
    constexpr std::string_view kDir = "db/migrations/";
    if (!f.name.starts_with(kDir) || !f.name.ends_with(".up.sql")) continue;
    // std::stoul reads the leading digits and stops at the first other character, so a name such
    // as 0012_x.up.sql would give 12. It throws if the name does not begin with a number.
    newest = std::max(newest, std::stoul(std::string(f.name.substr(kDir.size()))));
  }
  return std::to_string(newest);
}

TEST(Commands, MigrateForceClearsADirtyState) {
  test::TempDatabase db;
  TempDir dir;
  const std::string newest = NewestVersion();
  // A migration that an operator finished by hand: the schema exists, the
  // record is still dirty.
  db.Exec("CREATE TABLE schema_migrations (version bigint not null primary key, dirty boolean not null)");
  // The newest version is recorded as dirty, so that once the mark is cleared there is nothing
  // left to apply. An older number would make the final migrate run real migrations.
  db.Exec("INSERT INTO schema_migrations VALUES (" + newest + ", true)");
  Outcome before = RunIn(dir, {"migrate", db.ConnString()});
  EXPECT_EQ(before.status, 1);
  EXPECT_NE(before.err.find("Dirty database version " + newest + ". Fix and force version."), std::string::npos)
      << before.err;

  Outcome force = RunIn(dir, {"migrate-force", db.ConnString(), newest, "extra"});
  EXPECT_EQ(force.status, 1) << "extra arguments are refused";
  force = RunIn(dir, {"migrate-force", db.ConnString(), "9999"});
  EXPECT_EQ(force.status, 1);
  EXPECT_NE(force.err.find("version 9999 is not one of the built-in migrations"), std::string::npos) << force.err;
  // Neither refused call may touch the record. Joined to text, a boolean reads true or false,
  // unlike the bare t that a boolean column prints on its own.
  EXPECT_EQ(db.Value("SELECT version || ' ' || dirty FROM schema_migrations"), newest + " true");

  force = RunIn(dir, {"migrate-force", db.ConnString(), newest});
  ASSERT_EQ(force.status, 0) << force.err;
  // The first log line reports the state as found, still dirty, and the second the state after
  // forcing. The version is the same in both.
  EXPECT_NE(force.err.find("INFO Migration status version=" + newest + " dirty=true\n"), std::string::npos)
      << force.err;
  EXPECT_NE(force.err.find("INFO Forced migration version version=" + newest + " dirty=false\n"), std::string::npos)
      << force.err;
  EXPECT_EQ(db.Value("SELECT version || ' ' || dirty FROM schema_migrations"), newest + " false");

  Outcome after = RunIn(dir, {"migrate", db.ConnString()});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_NE(after.err.find("No migrations to apply"), std::string::npos) << after.err;
}

}  // namespace
}  // namespace drovane
