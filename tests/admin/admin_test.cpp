/*
 * Checks the admin operations against a real PostgreSQL database: enqueueing, retrying, pruning,
 * reading and formatting the status, and the loop that prunes in the background. A database test
 * writes its rows with plain SQL, calls the operation through the pool, then compares the returned
 * value with what the tables hold and, where it matters, with the notifications that arrived. Rows
 * get their age from now() minus an interval, so time-dependent results are reached without
 * waiting. The parsing of times is tested on its own, without a database.
 */
#include "admin/admin.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "queue/queue_test_util.hpp"
#include "support/eventually.hpp"
#include "support/log_recorder.hpp"
#include "support/pg.hpp"

namespace drovane::admin {
namespace {

using queue::testing_util::Listening;
using test::MustPool;
using test::TempDatabase;

// A database with one node row (id 1), for rows that reference it.
class AdminTest : public ::testing::Test {
 protected:
  // `db` is ready at this point because it is declared before `pool`. The node must be inserted
  // before any other row, since the tests write node id 1 as a literal.
  AdminTest() : pool(MustPool(db.ConnString())) {
    db.Exec("INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('h1', '127.0.0.1', true)");
  }
  // Closes the pool while the database still exists; the members are destroyed only after this
  // body has run.
  ~AdminTest() override { pool->Close(); }

  // A failure row of a task (which need not exist any more), aged by the interval.
  void Failure(std::int64_t taskID, const std::string& queue, const std::string& input,
               const std::string& age = "0 seconds") {
    // The values are pasted into the SQL as they are, so callers pass text without single quotes.
    // The log 'boom', one attempt and node 1 are fixed here, and later checks rely on them.
    db.Exec(
        "INSERT INTO drovane.failed_task(task_id, queue, task_created_at, node_id, in_data, log, attempts, "
        "created_at) VALUES (" +
        std::to_string(taskID) + ", '" + queue + "', now(), 1, '" + input + "', 'boom', 1, now() - interval '" + age +
        "')");
  }

  // Must stay above `pool`: members are built in this order and destroyed in reverse.
  TempDatabase db;
  std::shared_ptr<db::Pool> pool;
};

// One call has to leave both a row and a notification. The listener is opened first because
// PostgreSQL delivers a notification only to sessions that already listen.
TEST_F(AdminTest, EnqueueInsertsAndNotifiesTogether) {
  Listening listening(db.ConnString(), {"emails"});
  // The input has spaces around it and a number far beyond the range of a double (about 1.8e308).
  // It arrives intact only if it never passes through a double on its way to jsonb, whose numbers
  // are numeric.
  auto got = Enqueue(*pool, Scope::Never(), "emails", R"( {"to": "ada@example.org", "n": 1e400} )");
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_TRUE(got->added);
  // Joining a boolean to text with || spells it out as "true", unlike a boolean selected by
  // itself, which comes back as "t".
  EXPECT_EQ(db.Value("SELECT queue || ' ' || (in_data->>'to') || ' ' || ((in_data->>'n')::numeric = 1e400) "
                     "FROM drovane.task WHERE task_id = " +
                     std::to_string(got->id)),
            "emails ada@example.org true");
  // Compares the whole list, so a second notification would fail the test as much as a missing
  // one.
  EXPECT_EQ(listening.UntilSentinel(), std::vector<std::string>{"emails"});
}

// Each input has to be refused with the right error, and none may leave a row or a notification
// behind.
TEST_F(AdminTest, EnqueueRefusesBadInputAndSendsNothing) {
  struct Case {
    const char* label;
    std::string queue;
    std::string input;
    std::string error;  // start of the error text
  };
  const Case cases[] = {
      {"empty queue name", "", "{}", "queue name is required"},
      {"two values", "q", "1 2", "input is not one JSON value"},
      {"unterminated", "q", R"({"a": 1)", "input is not one JSON value"},
      {"empty input", "q", "", "input is not one JSON value"},
      {"bare word", "q", "hello", "input is not one JSON value"},
      {"invalid UTF-8", "q", "\"\xff\"", "input is not one JSON value"},
      {"NUL escape jsonb refuses", "q", R"("\u0000")", "failed to create task"},
      {"huge number, then garbage", "q", "[1e400, x]", "failed to create task"},
  };
  Listening listening(db.ConnString(), {"q"});
  for (const auto& c : cases) {
    // Names the failing case in the output, since all cases share the same assertions.
    SCOPED_TRACE(c.label);
    auto id = Enqueue(*pool, Scope::Never(), c.queue, c.input);
    ASSERT_FALSE(id);
    EXPECT_TRUE(id.error().What().starts_with(c.error)) << id.error().What();
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_TRUE(listening.UntilSentinel().empty());
}

TEST(ParseTime, TakesRfc3339WithItsOffset) {
  using namespace std::chrono;
  // The instant 2026-03-09 08:15:42 UTC, built from calendar parts so that the expected values do
  // not depend on the parser under test.
  const auto base = sys_days{year{2026} / 3 / 9} + hours{8} + minutes{15} + seconds{42};
  struct Case {
    const char* text;
    std::optional<sys_time<microseconds>> want;  // nullopt: refused
  };
  // Offsets are taken off to reach UTC: 09:45:42+01:30 and 03:15:42-05:00 are both 08:15:42.
  // Digits past the microsecond are cut, not rounded, so .1234569 gives 123456 µs. Lowercase
  // letters and a space in place of the T are accepted, while a bare dot, an offset without a
  // colon, hour 24 and a trailing space are not.
  const Case cases[] = {
      {"2026-03-09T08:15:42Z", base},
      {"2026-03-09t08:15:42z", base},
      {"2026-03-09 08:15:42Z", base},
      {"2026-03-09T09:45:42+01:30", base},
      {"2026-03-09T03:15:42-05:00", base},
      {"2026-03-09T08:15:42.5Z", base + milliseconds{500}},
      {"2026-03-09T08:15:42.1234569Z", base + microseconds{123456}},
      {"2026-03-09T08:15:42", std::nullopt},   // no offset
      {"2026-03-09T08:15Z", std::nullopt},     // no seconds
      {"2026-02-29T08:15:42Z", std::nullopt},  // no such day
      {"2026-03-09T24:00:00Z", std::nullopt},
      {"2026-03-09T08:15:42.Z", std::nullopt},
      {"2026-03-09T08:15:42+0100", std::nullopt},
      {"2026-03-09T08:15:42Z ", std::nullopt},
      {"now", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    if (!c.want) {
      // ASSERT and not EXPECT, because the next line reads the error, which is there only when
      // parsing failed.
      ASSERT_FALSE(t);
      EXPECT_NE(t.error().What().find("is not an RFC 3339 time"), std::string::npos) << t.error().What();
    } else {
      ASSERT_TRUE(t) << t.error().What();
      EXPECT_EQ(*t, *c.want);
    }
  }
}

// A retry takes the input of the latest failure, starts a new task with its own id and no attempts
// used, and can be repeated without enqueueing anything more.
TEST_F(AdminTest, RetryEnqueuesTheNewestFailureAgain) {
  Failure(41, "emails", R"({"try": 1})");
  // The same task failed twice with different inputs, so the input of the new task tells which
  // failure row was used.
  Failure(41, "emails", R"({"try": 2})");
  Listening listening(db.ConnString(), {"emails"});
  auto done = Retry(*pool, Scope::Never(), 41);
  ASSERT_TRUE(done) << done.error().What();
  EXPECT_EQ(done->how, Retried::How::kEnqueued);
  const auto id = done->task_id;
  EXPECT_NE(id, 41);
  EXPECT_EQ(db.Value("SELECT queue || ' ' || in_data::text || ' ' || attempts FROM drovane.task WHERE task_id = " +
                     std::to_string(id)),
            R"(emails {"try": 2} 0)");
  // Reads off the notification of the first retry, so that the last check of this test sees only
  // what the repeats would send.
  EXPECT_EQ(listening.UntilSentinel(), std::vector<std::string>{"emails"});

  // Again, even once the new task has gone: nothing more is enqueued or
  // notified, and the answer names the task of the first retry.
  db.Exec("DELETE FROM drovane.task");
  // Twice, so that the answer to a repeat is shown to be stable too, and not only the first one
  // after the task was deleted.
  for (int i = 0; i < 2; ++i) {
    auto again = Retry(*pool, Scope::Never(), 41);
    ASSERT_TRUE(again) << again.error().What();
    EXPECT_EQ(again->task_id, id);
    EXPECT_EQ(again->how, Retried::How::kRetriedAlready);
  }
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "0");
  EXPECT_TRUE(listening.UntilSentinel().empty());
}

// A retried task keeps its priority and its key, so that a producer adding
// the key again finds it; while another task holds the key, a retry adds
// nothing and can be made again once that task has ended.
TEST_F(AdminTest, RetryKeepsPriorityAndKey) {
  // Adds with a fixed priority and key, so calls differ only in their data. While a task with key
  // 'k' exists, the call returns that task's id instead of adding another.
  auto add = [&](const std::string& data) {
    return std::stoll(db.Value("SELECT drovane.add_task('emails', '" + data + "', priority => 7, key => 'k')"));
  };
  // A cancelled task gives up its key and can then be retried like a failed one, so the test needs
  // no worker to make a task fail. "t" is how PostgreSQL prints a true boolean.
  auto cancel = [&](std::int64_t id) {
    EXPECT_EQ(db.Value("SELECT drovane.cancel_task(" + std::to_string(id) + ")"), "t");
  };
  // Three tasks follow. `first` is cancelled and retried as `second`, which carries on its data 1;
  // `third` is a separate task, with data 3, that takes the key after `second` is cancelled.
  const auto first = add("1");
  cancel(first);

  auto done = Retry(*pool, Scope::Never(), first);
  ASSERT_TRUE(done) << done.error().What();
  ASSERT_EQ(done->how, Retried::How::kEnqueued);
  EXPECT_EQ(
      db.Value("SELECT priority || ' ' || key FROM drovane.task WHERE task_id = " + std::to_string(done->task_id)),
      "7 k");
  // The retried task holds the key again, so this add finds it and returns its id; the data "2" is
  // not stored.
  EXPECT_EQ(add("2"), done->task_id);

  // The retried task is cancelled too, and a producer adds the key again
  // before the first task is retried once more.
  const auto second = done->task_id;
  cancel(second);
  const auto third = add("3");
  auto held = Retry(*pool, Scope::Never(), second);
  ASSERT_TRUE(held) << held.error().What();
  // The answer names the task that holds the key, so a caller can see what stands in the way.
  EXPECT_EQ(held->how, Retried::How::kKeyHeld);
  EXPECT_EQ(held->task_id, third);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "1");

  cancel(third);
  // The refused retry was not recorded as done: the same call now enqueues, where a retry that had
  // gone through would answer kRetriedAlready.
  auto later = Retry(*pool, Scope::Never(), second);
  ASSERT_TRUE(later) << later.error().What();
  EXPECT_EQ(later->how, Retried::How::kEnqueued);
  // The data is still the 1 of the first task, carried through two retries, and neither the "2"
  // nor the "3" that producers sent under the same key.
  EXPECT_EQ(db.Value("SELECT in_data::text FROM drovane.task"), "1");
}

// Several threads retry the same failure at once. One of them may enqueue it; the others must get
// the id of that same task.
TEST_F(AdminTest, ConcurrentRetriesOfOneTaskEnqueueItOnce) {
  Failure(41, "emails", R"({"try": 1})");
  constexpr int kRetries = 4;
  // Each slot starts as an error, so a thread that never stored its result shows up as a failure.
  // Every thread writes only its own slot, so the vector needs no lock.
  std::vector<Result<Retried>> ids(kRetries, Fail("not run"));
  {
    // The inner block ends the life of the jthreads, which joins them; the results are read only
    // after that. Each lambda copies `i`, because the loop variable goes on changing.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kRetries; ++i) {
      threads.emplace_back([&, i] { ids[i] = Retry(*pool, Scope::Never(), 41); });
    }
  }
  int fresh = 0;
  for (int i = 0; i < kRetries; ++i) {
    ASSERT_TRUE(ids[i]) << ids[i].error().What();
    EXPECT_EQ(ids[i]->task_id, ids[0]->task_id);
    if (ids[i]->how == Retried::How::kEnqueued) ++fresh;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "1");
}

// A failure row by itself does not make a task retryable: one that still exists or that completed
// is refused, and so is an id without any failure row. Each gets its own message.
TEST_F(AdminTest, RetryRefusesTasksThatDidNotFailForGood) {
  // The id is kept as text because the expected message contains it; std::stoll turns it into a
  // number where one is needed.
  const auto waiting = db.Value("INSERT INTO drovane.task(queue, in_data) VALUES ('q', '{}') RETURNING task_id");
  Failure(std::stoll(waiting), "q", "{}");  // released once, waiting again
  db.Exec(
      "INSERT INTO drovane.completed_task(task_id, queue, in_data, out_data, log, attempts, node_id) "
      "VALUES (77, 'q', '{}', '{}', '', 1, 1)");
  struct Case {
    std::int64_t id;
    std::string error;
  };
  const Case cases[] = {
      {std::stoll(waiting), "task " + waiting + " is still waiting or running"},
      {77, "task 77 completed"},
      {5000, "task 5000 has no failure row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto done = Retry(*pool, Scope::Never(), c.id);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().What(), c.error);
  }
  // Only the task inserted at the start is there, so none of the refusals added one.
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.task"), "1");
}

// Rows on both sides of the 48-hour limit are written to each history table, with a batch size
// smaller than the number of rows to remove, so that one batch is not enough.
TEST_F(AdminTest, PruneRemovesOldRowsInBatches) {
  // Ids 100 to 104 are 3 days old and have to go; 105 and 106 are an hour old and stay.
  for (int i = 0; i < 7; ++i) {
    db.Exec(
        "INSERT INTO drovane.completed_task(task_id, queue, in_data, out_data, log, attempts, node_id, "
        "created_at) VALUES (" +
        std::to_string(100 + i) + ", 'q', '{}', '{}', '', 1, 1, now() - interval '" + (i < 5 ? "3 days" : "1 hour") +
        "')");
  }
  // Three failures beyond the limit and one well within it.
  for (int i = 0; i < 4; ++i) Failure(200 + i, "q", "{}", i < 3 ? "8 days" : "1 minute");
  // Back-off windows go by their own end and not by the 48 hours: the one that ended a second ago
  // is removed like the one from 5 days ago, and only the window still open stays.
  db.Exec(
      "INSERT INTO drovane.task_backoff(queue, backoff_key, until, backoff_path) VALUES "
      "('q', '1', now() - interval '1 second', '{k}'), ('q', '2', now() - interval '5 days', '{k}'), "
      "('q', '3', now() + interval '1 hour', '{k}')");

  // With batches of 2, the five completed rows take at least three rounds (2, 2 and 1), so a count
  // of 5 shows that the rounds are added up and that pruning does not stop after the first.
  auto counts = Prune(*pool, Scope::Never(), std::chrono::hours(48), PruneOptions{.batchSize = 2});
  ASSERT_TRUE(counts) << counts.error().What();
  EXPECT_EQ(counts->completed, 5);
  EXPECT_EQ(counts->failed, 3);
  EXPECT_EQ(counts->backoffs, 2);
  EXPECT_EQ(DescribePrune(*counts), "removed 5 completed tasks, 3 failure rows, 2 ended back-off windows");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task"), "2");
  EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.failed_task"), "1");
  EXPECT_EQ(db.Value("SELECT backoff_key::text FROM drovane.task_backoff"), "3");

  // A second run, with the default options, finds nothing left and still succeeds with zero
  // counts.
  auto again = Prune(*pool, Scope::Never(), std::chrono::hours(48));
  ASSERT_TRUE(again);
  EXPECT_EQ(DescribePrune(*again), "removed 0 completed tasks, 0 failure rows, 0 ended back-off windows");
}

// Covers the three ways a queue gets into the status: it has tasks ("busy"), it only has failures
// ("gone"), or it is merely named by the caller ("idle").
TEST_F(AdminTest, StatusCountsPerQueueAndNode) {
  db.Exec("INSERT INTO drovane.queue(queue, backoff_path, backoff_int) VALUES ('busy', '{k}', '1 hour')");
  db.Exec(
      "INSERT INTO drovane.task(queue, in_data, created_at) VALUES "
      "('busy', '{\"k\": 1}', now() - interval '90 seconds'), ('busy', '{\"k\": 2}', now()), "
      "('busy', '{\"k\": 3}', now())");
  // Marks the third task as claimed by node 1, which makes it count as running and not as waiting.
  db.Exec("UPDATE drovane.task SET locked_by = 1 WHERE in_data->>'k' = '3'");
  // An open window for key 2 holds back the second task, whose value at the path {k} is 2.
  db.Exec(
      "INSERT INTO drovane.task_backoff(queue, backoff_key, until, backoff_path) VALUES "
      "('busy', '2', now() + interval '1 hour', '{k}')");
  // One failure now and one two hours ago: only the first falls within the last hour.
  Failure(9, "gone", "{}");
  Failure(10, "gone", "{}", "2 hours");
  db.Exec("UPDATE drovane.node SET heartbeat_at = now() - interval '12 seconds'");

  // The names are passed out of order on purpose; the result comes back sorted by name, with
  // "gone" added from the failure rows.
  auto s = ReadStatus(*pool, Scope::Never(), {"idle", "busy"});
  ASSERT_TRUE(s) << s.error().What();
  ASSERT_EQ(s->queues.size(), 3u);
  const auto& busy = s->queues[0];
  EXPECT_EQ(busy.name, "busy");
  // The tasks with keys 1 and 2. A task that is held back still counts as waiting, so heldBack is
  // a part of this number and not an addition to it.
  EXPECT_EQ(busy.waiting, 2);
  EXPECT_EQ(busy.running, 1);
  EXPECT_EQ(busy.heldBack, 1);
  ASSERT_TRUE(busy.oldestWaitingSeconds);
  // A lower bound, since time goes on between the insert and the query.
  EXPECT_GE(*busy.oldestWaitingSeconds, 90);
  EXPECT_EQ(s->queues[1].name, "gone");
  EXPECT_EQ(s->queues[1].failuresLastHour, 1);
  EXPECT_EQ(s->queues[2].name, "idle");
  EXPECT_EQ(s->queues[2].waiting, 0);
  // No waiting task means no age at all, rather than an age of zero; the JSON shows it as null.
  EXPECT_FALSE(s->queues[2].oldestWaitingSeconds);
  ASSERT_EQ(s->nodes.size(), 1u);
  EXPECT_EQ(s->nodes[0].hostname, "h1");
  EXPECT_TRUE(s->nodes[0].up);
  EXPECT_GE(s->nodes[0].heartbeatAgeSeconds, 12);

  const std::string table = FormatStatusTable(*s);
  EXPECT_NE(table.find("QUEUE  WAITING  RUNNING  HELD BACK  OLDEST WAITING  COMPLETED (1H)  FAILURES (1H)  DUE  "
                       "SCHEDULED  WORKERS  PAUSED  WAITING ON TASKS\n"
                       "busy         2        1          1"),
            std::string::npos)
      << table;
  const std::string json = FormatStatusJson(*s);
  EXPECT_TRUE(json.starts_with(R"({"queues":[{"name":"busy","waiting":2,"running":1,"held_back":1,)")) << json;
  EXPECT_NE(json.find(R"({"name":"idle","waiting":0,"running":0,"held_back":0,"oldest_waiting_seconds":null,)"),
            std::string::npos)
      << json;
  EXPECT_EQ(json.back(), '\n');
  // The first newline is also the last character, so the whole document is on one line.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
}

TEST_F(AdminTest, StatusShowsServedQueuesInstancesActivityAndTheLatestFailures) {
  // A live instance with two workers of "emails" and one of "thumbs", holding
  // one task; one that went silent; one that signed off.
  const auto live = db.Value(
      "INSERT INTO drovane.instance(node_id, pid, lease_seconds, queues) "
      "VALUES (1, 4242, 60, '{emails,emails,thumbs}') RETURNING instance_id");
  // Its lease lasts 60 seconds and was renewed 5 minutes ago, so it counts as gone although it
  // never signed off.
  db.Exec(
      "INSERT INTO drovane.instance(node_id, pid, lease_seconds, queues, renewed_at) "
      "VALUES (1, 4243, 60, '{silent}', now() - interval '5 minutes')");
  db.Exec(
      "INSERT INTO drovane.instance(node_id, pid, lease_seconds, queues, stopped_at) "
      "VALUES (1, 4244, 60, '{stopped}', now())");
  // Claimed by the live instance, so the same task has to appear as running for the queue, for the
  // node and for the instance.
  db.Exec("INSERT INTO drovane.task(queue, in_data, locked_by, claimed_by) VALUES ('emails', '{}', 1, " + live + ")");
  // Completions 90 s and 30 min ago, and one from before the hour.
  db.Exec(
      "INSERT INTO drovane.completed_task(task_id, queue, in_data, out_data, log, attempts, node_id, created_at) "
      "VALUES (101, 'emails', '{}', '{}', '', 1, 1, now() - interval '90 seconds'), "
      "(102, 'emails', '{}', '{}', '', 1, 1, now() - interval '30 minutes'), "
      "(103, 'emails', '{}', '{}', '', 1, 1, now() - interval '2 hours')");
  std::string log;
  // Twenty numbered lines, so that the check on the head of the log can tell exactly where it was
  // cut.
  for (int i = 1; i <= 20; ++i) log += "line " + std::to_string(i) + "\n";
  Failure(7, "emails", "{}", "10 seconds");
  // Has no WHERE because task 7 has the only failure row so far; the failure of task 8 has to be
  // added after this line.
  db.Exec("UPDATE drovane.failed_task SET log = '" + log + "', reason = 'exit', exit_status = 3");
  Failure(8, "thumbs", "{}", "5 seconds");
  // Output that was not taken as a result stands beside the log.
  db.Exec(
      "UPDATE drovane.failed_task SET reason = 'invalid output', output = E'{]\\nmore', output_error = 'bad' "
      "WHERE task_id = 8");

  // No queue names are passed, so each name in the result comes from the database.
  auto s = ReadStatus(*pool, Scope::Never(), {});
  ASSERT_TRUE(s) << s.error().What();
  std::vector<std::string> names;
  for (const auto& q : s->queues) names.push_back(q.name);
  // The silent and the stopped instance's queues are not served.
  EXPECT_EQ(names, (std::vector<std::string>{"emails", "thumbs"}));
  const auto& emails = s->queues[0];
  // The instance lists "emails" twice, once per worker, and "thumbs" once.
  EXPECT_EQ(emails.workers, 2);
  EXPECT_EQ(emails.running, 1);
  // The completions from 90 seconds and 30 minutes ago; the one from 2 hours ago is outside the
  // hour.
  EXPECT_EQ(emails.completedLastHour, 2);
  EXPECT_EQ(emails.failuresLastHour, 1);
  ASSERT_EQ(emails.completedPerMinute.size(), static_cast<std::size_t>(kActivityMinutes));
  // The last index, 59, is the minute that ends now, and minutes are counted back from the
  // present: 90 seconds ago is one full minute back (59 - 1 = 58), 30 minutes ago is 59 - 30 = 29,
  // and the failure of 10 seconds ago is in 59.
  EXPECT_EQ(emails.completedPerMinute[58], 1);
  EXPECT_EQ(emails.completedPerMinute[29], 1);
  EXPECT_EQ(emails.failedPerMinute[59], 1);
  EXPECT_EQ(s->queues[1].workers, 1);
  EXPECT_EQ(s->queues[1].completedLastHour, 0);

  ASSERT_EQ(s->nodes.size(), 1u);
  EXPECT_EQ(s->nodes[0].running, 1);
  // The live and the silent instance. The one that signed off is not listed, while the silent one
  // is, marked as not live.
  ASSERT_EQ(s->instances.size(), 2u);
  EXPECT_EQ(std::to_string(s->instances[0].instance_id), live);
  EXPECT_TRUE(s->instances[0].live);
  EXPECT_EQ(s->instances[0].pid, 4242);
  EXPECT_EQ(s->instances[0].running, 1);
  // Workers count every entry, 2 + 1, while the queue text names each queue once.
  EXPECT_EQ(s->instances[0].workers, 3);
  EXPECT_EQ(s->instances[0].queues, "emails, thumbs");
  EXPECT_FALSE(s->instances[1].live);

  ASSERT_EQ(s->failures.size(), 2u);
  EXPECT_EQ(s->failures[0].task_id, 8);  // newest first
  EXPECT_EQ(s->failures[1].task_id, 7);
  EXPECT_EQ(s->failures[1].reason, "exit");
  EXPECT_EQ(s->failures[1].exit_status, 3);
  EXPECT_EQ(s->failures[0].exit_status, std::nullopt);
  std::string first;
  // Builds the expected head from the same constant that limits it, with newlines between the
  // lines and none at the end.
  for (int i = 1; i <= kFailureLogLines; ++i) first += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  EXPECT_EQ(s->failures[1].log_head, first);
  EXPECT_EQ(s->failures[1].output_head, std::nullopt);
  // A real newline here: the SQL E'' string turned the escape into one. In the JSON further down
  // it has to appear as a backslash and an n again, which the raw string there spells out.
  EXPECT_EQ(s->failures[0].output_head, "{]\nmore");
  EXPECT_EQ(s->failures[0].output_error, "bad");
  // Compares lengths only, as the time itself varies: 20 characters, which means whole seconds and
  // a Z.
  EXPECT_EQ(s->failures[1].created_at.size(), std::string("2026-03-09T08:15:42Z").size());

  // The table shows the hour's completions and failures and the workers too.
  const std::string table = FormatStatusTable(*s);
  // The full rows fix the column widths as well. The oldest waiting age is a dash because the only
  // task of "emails" is running.
  EXPECT_NE(table.find("QUEUE   WAITING  RUNNING  HELD BACK  OLDEST WAITING  COMPLETED (1H)  FAILURES (1H)  DUE  "
                       "SCHEDULED  WORKERS  PAUSED  WAITING ON TASKS\n"
                       "emails        0        1          0               -               2              1    0  "
                       "        0        2  no                     0\n"
                       "thumbs        0        0          0               -               0              1    0  "
                       "        0        1  no                     0\n"),
            std::string::npos)
      << table;

  const std::string json = FormatStatusJson(*s);
  EXPECT_NE(json.find(R"("completed_last_hour":2,"workers":2,"completed_per_minute":[0,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("running":1,"instances":[{"instance_id":)" + live + R"(,"pid":4242,"live":true,)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("failures":[{"id":)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("queue":"emails","reason":"exit","exit_status":3,"attempts":1,"created_at":")"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("log_head":"boom","output_head":"{]\nmore","output_error":"bad",)"), std::string::npos)
      << json;
  // The leading quote closes the log text before it, so this matches a failure whose output fields
  // are null, as for task 7.
  EXPECT_NE(json.find(R"(","output_head":null,"output_error":null,)"), std::string::npos) << json;
  EXPECT_EQ(json.find('\n'), json.size() - 1);
}

TEST_F(AdminTest, StatusListsEachFailedTaskOnceWithHowManyRunsFailed) {
  // Task 5 failed 30 times, the newest failures of all; tasks 6 and 7 once,
  // before.
  Failure(6, "a", "{}", "2 minutes");
  Failure(7, "b", "{}", "1 minute");
  // The failures of task 5 run from 30 seconds to 1 second ago, all newer than those of tasks 6
  // and 7. A list of single runs would be crowded by this one task.
  for (int i = 30; i >= 1; --i) Failure(5, "c", "{}", std::to_string(i) + " seconds");
  auto s = ReadStatus(*pool, Scope::Never(), {});
  ASSERT_TRUE(s) << s.error().What();
  // 32 failure rows, but one entry per task, ordered by each task's latest failure: 5, then 7,
  // then 6.
  ASSERT_EQ(s->failures.size(), 3u);
  EXPECT_EQ(s->failures[0].task_id, 5);
  EXPECT_EQ(s->failures[0].failed_runs, 30);
  // The two times are 29 seconds apart, so they differ even when written in whole seconds.
  EXPECT_LT(s->failures[0].first_failed_at, s->failures[0].created_at);
  EXPECT_EQ(s->failures[1].task_id, 7);
  EXPECT_EQ(s->failures[1].failed_runs, 1);
  // With a single failed run, the first and the latest failure are the same row.
  EXPECT_EQ(s->failures[1].first_failed_at, s->failures[1].created_at);
  EXPECT_EQ(s->failures[2].task_id, 6);
  const std::string json = FormatStatusJson(*s);
  EXPECT_NE(json.find(R"("failed_runs":30,"first_failed_at":")"), std::string::npos) << json;
}

TEST_F(AdminTest, StatusListsClaimsWhoseLeaseEnded) {
  // Gets node id 2, which the claims below refer to.
  db.Exec("INSERT INTO drovane.node(hostname, ip_address, up) VALUES ('h2', '127.0.0.2', false)");
  // ended: two claims of a gone instance, one of them long ago; live: a claim
  // whose lease runs on; old: a claim from before leases; waiting: unclaimed.
  db.Exec(
      "INSERT INTO drovane.task(queue, in_data, locked_by, claimed_by, lease_until, attempts) VALUES "
      "('q', '\"ended\"', 2, 7, now() - interval '30 seconds', 2), "
      "('q', '\"live\"', 1, 8, now() + interval '1 minute', 1), "
      "('r', '\"old\"', 1, null, null, 1), "
      "('q', '\"waiting\"', null, null, null, 0), "
      "('r', '\"ended long ago\"', 2, 7, now() - interval '2 hours', 3)");
  // Finds a task by its input, a JSON string, hence the double quotes inside the SQL quotes. Each
  // input occurs once, so it serves as the task's name in this test.
  auto id = [&](const std::string& input) {
    return std::stoll(db.Value("SELECT task_id FROM drovane.task WHERE in_data = '\"" + input + "\"'"));
  };

  // Only "q" is named, yet the claims in "r" have to be listed too.
  auto s = ReadStatus(*pool, Scope::Never(), {"q"});
  ASSERT_TRUE(s) << s.error().What();
  // "ended", "ended long ago" and "old". The claim whose lease runs on and the unclaimed task do
  // not count.
  EXPECT_EQ(s->ended_leases_total, 3);
  ASSERT_EQ(s->ended_leases.size(), 3u);
  // Claims without a lease first, then the longest ended.
  const auto& old = s->ended_leases[0];
  EXPECT_EQ(old.task_id, id("old"));
  EXPECT_EQ(old.hostname, "h1");
  EXPECT_FALSE(old.instance_id);
  // There is no lease end to measure from, so the age is absent and the table says "no lease".
  EXPECT_FALSE(old.ended_seconds_ago);
  const auto& longAgo = s->ended_leases[1];
  EXPECT_EQ(longAgo.task_id, id("ended long ago"));
  EXPECT_EQ(longAgo.queue, "r");
  ASSERT_TRUE(longAgo.ended_seconds_ago);
  // 7200 seconds are the 2 hours of the inserted row; the table writes them as "2h00m ago".
  EXPECT_GE(*longAgo.ended_seconds_ago, 7200);
  const auto& ended = s->ended_leases[2];
  EXPECT_EQ(ended.task_id, id("ended"));
  EXPECT_EQ(ended.node_id, 2);
  EXPECT_EQ(ended.hostname, "h2");
  EXPECT_EQ(ended.instance_id, 7);
  EXPECT_EQ(ended.attempts, 2);
  ASSERT_TRUE(ended.ended_seconds_ago);
  EXPECT_GE(*ended.ended_seconds_ago, 30);
  // The upper bound leaves room for a slow run and still tells this claim from the one that ended
  // 2 hours ago.
  EXPECT_LT(*ended.ended_seconds_ago, 3600);

  const std::string table = FormatStatusTable(*s);
  EXPECT_NE(table.find("Claim lease ended (3):\n"
                       "TASK  QUEUE  NODE  HOST  INSTANCE  ATTEMPTS  LEASE ENDED\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("   " + std::to_string(id("old")) + "  r         1  h1           -         1     no lease\n"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("  2  h2           7         3    2h00m ago\n"), std::string::npos) << table;
  const std::string json = FormatStatusJson(*s);
  EXPECT_NE(json.find(R"(,"ended_leases":[{"task_id":)" + std::to_string(id("old")) +
                      R"(,"queue":"r","node_id":1,"hostname":"h1","instance_id":null,"attempts":1,)"
                      R"("lease_ended_seconds_ago":null},)"),
            std::string::npos)
      << json;
  // The text stops after the digit 3, so any age from 30 to 39 seconds matches.
  EXPECT_NE(json.find(R"("instance_id":7,"attempts":2,"lease_ended_seconds_ago":3)"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"(],"ended_leases_total":3,"failures":[],"progress":[],"progress_total":0})"
                             "\n"))
      << json;

  // Fewer shown than there are: the total still counts them all.
  auto conn = pool->Acquire(Scope::Never());
  ASSERT_TRUE(conn);
  db::Queries q(*conn);
  // A limit of 1 returns a single row, and that row still carries the total of 3.
  auto first = q.EndedLeases(Scope::Never(), 1);
  ASSERT_TRUE(first) << first.error().What();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(first->front().total, 3);
  // A status put together by hand, as if the list had been cut to one claim: 3 in total less 1
  // shown gives the "2 more" at the end of the table.
  SystemStatus cut;
  cut.ended_leases = *first;
  cut.ended_leases_total = 3;
  EXPECT_TRUE(FormatStatusTable(cut).ends_with("... and 2 more\n")) << FormatStatusTable(cut);

  // Once given back, nothing is listed.
  db.Exec("UPDATE drovane.task SET locked_by = null, claimed_by = null, lease_until = null");
  auto none = ReadStatus(*pool, Scope::Never(), {"q"});
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->ended_leases.empty());
  EXPECT_EQ(none->ended_leases_total, 0);
  EXPECT_TRUE(FormatStatusTable(*none).ends_with("\nNo claim lease has ended.\n")) << FormatStatusTable(*none);
  EXPECT_TRUE(FormatStatusJson(*none).ends_with(
      R"(,"ended_leases":[],"ended_leases_total":0,"failures":[],"progress":[],"progress_total":0})"
      "\n"));
}

}  // namespace
}  // namespace drovane::admin

namespace drovane::admin {
namespace {

// Runs the real loop on its thread with a short interval and checks that a pass removes the old
// row, that it is logged, and that a cancelled scope lets the loop end.
TEST_F(AdminTest, RetentionLoopPrunesUntilStopped) {
  db.Exec(
      "INSERT INTO drovane.completed_task(task_id, queue, in_data, out_data, log, attempts, node_id, created_at) "
      "VALUES (1, 'q', '{}', '{}', '', 1, 1, now() - interval '2 days')");
  // Created before the loop starts, so that the line of the first pass is not missed.
  test::LogRecorder logs;
  // Declared outside the inner block so that it outlives the loop, which works with its scope.
  CancelSource ctx;
  {
    // The row is 2 days old and the loop keeps 24 hours, so the first pass already has to remove
    // it; passes follow every 50 ms.
    RetentionLoop loop(pool, std::chrono::hours(24), std::chrono::milliseconds(50), ctx.scope());
    ASSERT_TRUE(loop.Start());
    // The row goes before the pass ends and logs: the stop waits for the line.
    EXPECT_TRUE(logs.WaitFor("Pruned old rows", 1, std::chrono::seconds(10)));
    EXPECT_EQ(db.Value("SELECT count(*) FROM drovane.completed_task"), "0");
    // Has to come before the closing brace: the loop's destructor joins the thread, which ends
    // because of the cancellation.
    ctx.Cancel();
  }  // joined
  EXPECT_GE(logs.Count("Pruned old rows"), 1u);
  EXPECT_EQ(logs.Attr("Pruned old rows", "completed"), "1");
}

}  // namespace
}  // namespace drovane::admin
