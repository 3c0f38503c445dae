/*
 * Carries out the administrative work on the task database: it adds, cancels, retries and prunes
 * tasks, pauses queues, and reads and formats the system's status. Calls that change single tasks
 * or queues run their queries in a lambda given to InTx, fill variables outside it, and look at
 * those only once InTx has succeeded. Pruning instead works in batches on a plain connection,
 * either on request or from the background thread of RetentionLoop. The status is gathered inside
 * one snapshot into a SystemStatus, which the table and JSON formatters then read without going
 * back to the database.
 */
#include "admin/admin.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "admin/tx.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "db/queries.hpp"

namespace drovane::admin {
namespace {

// Runs batch after batch until one comes back short; batch deletes up to
// batch_size rows and says how many it deleted.
template <class Batch>
Status PruneBatches(const Scope& scope, int batch_size, std::int64_t* removed, Batch batch) {
  // With a batch size of 1000 and 2500 rows the batches remove 1000, 1000 and 500, and the short
  // one ends the loop; with exactly 2000 rows a third batch removes 0 and ends it. The size must
  // be above 0, since a count of 0 is never less than 0. Each count is added at once, so *removed
  // stays right when a later batch fails or the scope is cancelled.
  for (;;) {
    if (scope.Cancelled()) return Fail(scope.Err());
    auto n = batch();
    if (!n) return Fail(n.error());
    *removed += *n;
    if (*n < batch_size) return {};
  }
}

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// The first n lines of the text (the last without its line break).
std::string firstLines(const std::string& text, int n) {
  // end is one past the last line break found. For "a\nb\nc" and n = 2 it moves to 2 and then 4,
  // and the result is the first 3 bytes, "a\nb". A text with fewer than n line breaks comes back
  // unchanged.
  std::size_t end = 0;
  for (int i = 0; i < n; ++i) {
    const auto nl = text.find('\n', end);
    if (nl == std::string::npos) return text;
    end = nl + 1;
  }
  return text.substr(0, end > 0 ? end - 1 : 0);
}

std::string fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

}  // namespace

// The queue name, the input and the key are checked before the transaction is opened. The id and
// the added flag are set inside it, and they reach the caller only if InTx reports success.
Result<Enqueued> Enqueue(db::Pool& pool, const Scope& scope, const std::string& queue, const std::string& input,
                         const EnqueueOptions& options) {
  if (auto st = config::CheckQueueName(queue); !st) return Fail(st.error());
  if (auto st = config::CheckJson(input, true); !st) return Fail("input is " + st.error().What());
  if (options.key && options.key->empty()) return Fail("the key must not be empty");
  if (options.key && options.key->size() > config::kMaxKeyBytes) {
    return Fail("the key is " + std::to_string(options.key->size()) + " bytes long; the most is " +
                std::to_string(config::kMaxKeyBytes));
  }
  Enqueued out;
  auto st = InTx(pool, scope, [&](db::Tx& tx) -> drovane::Status {
    db::Queries q(tx);
    // The task that holds the key before the call: when the call returns
    // its id, nothing was added.
    std::int64_t holder = 0;
    if (options.key) {
      auto h = q.KeyHolder(scope, queue, *options.key);
      if (!h) return Fail("failed to look up the key", h.error());
      holder = *h;
    }
    db::AddTaskParams p{.Queue = queue,
                        .Data = input,
                        .RunAt = options.runAt,
                        .DelaySeconds = std::nullopt,
                        .Priority = options.priority,
                        .Key = options.key,
                        .After = options.after,
                        .TraceParent = options.traceParent,
                        .TraceState = options.traceState};
    if (options.delay) p.DelaySeconds = options.delay->count();
    auto added = q.AddTask(scope, p);
    if (!added) return Fail("failed to create task", added.error());
    out.id = *added;
    // Without a key, holder stays 0 and the task counts as added. With a key held by task 42,
    // getting 42 back means nothing was added, while getting 57 back means that a new task was.
    out.added = holder == 0 || holder != *added;
    return {};
  });
  if (!st) return Fail(st.error());
  return out;
}

// Reads the text from left to right with one cursor, pos, which the helpers move only when they
// match. The shape is checked first and the ranges of the fields afterwards, and the result is in
// UTC.
Result<std::chrono::sys_time<std::chrono::microseconds>> ParseTime(std::string_view text) {
  using std::chrono::day, std::chrono::hours, std::chrono::microseconds, std::chrono::minutes, std::chrono::month,
      std::chrono::seconds, std::chrono::sys_days, std::chrono::year, std::chrono::year_month_day;
  auto bad = [&] {
    // Appended piece by piece: g++ 12's optimiser misreads "literal" + string
    // here as an overlapping copy (-Wrestrict).
    std::string what = "\"";
    what.append(text);
    what += "\" is not an RFC 3339 time such as 2026-03-09T08:15:42Z";
    return Fail(what);
  };
  std::size_t pos = 0;
  // Reads exactly n digits. On failure neither pos nor *out changes. The callers ask for at most 4
  // digits, so v cannot overflow.
  auto digits = [&](std::size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    pos += n;
    *out = v;
    return true;
  };
  // Takes one character if it is among those in any; otherwise pos stays where it is, so the
  // caller can try something else.
  auto eat = [&](std::string_view any) {
    if (pos < text.size() && any.find(text[pos]) != std::string_view::npos) {
      ++pos;
      return true;
    }
    return false;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The order of the operands is the grammar, because || stops at the first part that fails to
  // match. A "T", a "t" or a blank may stand between date and time.
  if (!digits(4, &y) || !eat("-") || !digits(2, &mo) || !eat("-") || !digits(2, &d) || !eat("Tt ") || !digits(2, &h) ||
      !eat(":") || !digits(2, &mi) || !eat(":") || !digits(2, &se)) {
    return bad();
  }
  std::int64_t micros = 0;
  if (eat(".")) {
    std::size_t n = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++n) {
      // Digits past the sixth are read but dropped, so ".1234567" gives 123456 microseconds; they
      // are cut, not rounded.
      if (n < 6) micros = micros * 10 + (text[pos] - '0');
    }
    if (n == 0) return bad();
    // Scales a short fraction up to microseconds: ".5" is read as 5 with n = 1, and five more
    // factors of 10 make it 500000.
    for (; n < 6; ++n) micros *= 10;
  }
  int offset = 0;
  if (!eat("Zz")) {
    // Without a "Z" an offset is required, so a time with no zone is refused. The length is tested
    // first because the text may end here.
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-')) return bad();
    const int sign = text[pos++] == '-' ? -1 : 1;
    int oh = 0, om = 0;
    if (!digits(2, &oh) || !eat(":") || !digits(2, &om) || oh > 23 || om > 59) return bad();
    // Minutes east of UTC: "+05:30" gives 330 and "-08:00" gives -480.
    offset = sign * (oh * 60 + om);
  }
  // Anything left over after the zone makes the whole text invalid.
  if (pos != text.size()) return bad();
  // digits lets through any two-digit value, such as month 13 or day 31 in February; ok() refuses
  // dates that are not in the calendar.
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // A leap second (:60) is taken as the second after it.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return bad();
  // The offset is subtracted to get to UTC: 08:15+05:30 is 8 hours plus 15 - 330 = -315 minutes,
  // which is 02:45. The minutes may go negative or past 59, since these are durations and carry
  // over into the hour and the day.
  return sys_days{ymd} + hours{h} + minutes{mi - offset} + seconds{se} + microseconds{micros};
}

// A database error and a task that could not be cancelled are kept apart: the first fails the
// transaction, while the second leaves found false and gets its own message after it.
Status Cancel(db::Pool& pool, const Scope& scope, std::int64_t task_id) {
  bool found = false;
  auto st = InTx(pool, scope, [&](db::Tx& tx) -> drovane::Status {
    auto r = db::Queries(tx).CancelTask(scope, task_id);
    if (!r) return Fail("failed to cancel task", r.error());
    found = *r;
    return {};
  });
  if (!st) return Fail(st.error());
  if (!found) return Fail("task " + std::to_string(task_id) + " does not wait or run (unknown, or already ended)");
  return {};
}

// An empty queue after the transaction means that no task was made due, which is reported as an
// error of its own.
Status RunNow(db::Pool& pool, const Scope& scope, std::int64_t task_id) {
  std::optional<std::string> queue;
  auto st = InTx(pool, scope, [&](db::Tx& tx) -> drovane::Status {
    db::Queries q(tx);
    auto r = q.RunTaskNow(scope, task_id);
    if (!r) return Fail("failed to make task due", r.error());
    queue = std::move(*r);
    if (!queue) return {};
    // The notice goes out in the same transaction that makes the task due, so if it cannot be sent
    // the whole call fails.
    if (auto s = q.NotifyChannel(scope, *queue); !s) return Fail("failed to notify channel", s.error());
    return {};
  });
  if (!st) return Fail(st.error());
  if (!queue) {
    return Fail("task " + std::to_string(task_id) +
                " does not wait for a later run_at (unknown, due already, running, or ended)");
  }
  return {};
}

namespace {

// Shared body of Pause and Resume. The bool is the query's own answer on whether anything changed;
// an invalid name or a database error comes back as a failed Result instead.
Result<bool> setPaused(db::Pool& pool, const Scope& scope, const std::string& queue, bool pause) {
  if (auto st = config::CheckQueueName(queue); !st) return Fail(st.error());
  bool changed = false;
  auto st = InTx(pool, scope, [&](db::Tx& tx) -> drovane::Status {
    db::Queries q(tx);
    auto r = pause ? q.PauseQueue(scope, queue) : q.ResumeQueue(scope, queue);
    if (!r) return Fail(pause ? "failed to pause queue" : "failed to resume queue", r.error());
    changed = *r;
    return {};
  });
  if (!st) return Fail(st.error());
  return changed;
}

}  // namespace

Result<bool> Pause(db::Pool& pool, const Scope& scope, const std::string& queue) {
  return setPaused(pool, scope, queue, true);
}

Result<bool> Resume(db::Pool& pool, const Scope& scope, const std::string& queue) {
  return setPaused(pool, scope, queue, false);
}

// Three outcomes count as success: a new task, the task of an earlier retry, or the task that now
// holds the key. The caller has to look at the Retried value to tell them apart, since each
// carries a task id.
Result<Retried> Retry(db::Pool& pool, const Scope& scope, std::int64_t task_id) {
  Retried out;
  auto st = InTx(pool, scope, [&](db::Tx& tx) -> drovane::Status {
    db::Queries q(tx);
    auto check = q.RetryCheck(scope, task_id);
    if (!check) return Fail("failed to look up task", check.error());
    const std::string name = "task " + std::to_string(task_id);
    // These checks go from the task's present state to its failure row. They must come before the
    // insert, which dereferences failure_id.
    if (check->queued) return Fail(name + " is still waiting or running");
    if (check->completed) return Fail(name + " completed");
    if (!check->failure_id) return Fail(name + " has no failure row");
    // A second retry of the same task gets the id of the first one's task, so repeating the call
    // does not add another.
    if (check->retried_as) {
      out = {Retried::How::kRetriedAlready, *check->retried_as};
      return {};
    }
    // The key's holder may end between the insert that finds it and the
    // look-up that names it; the insert is then tried again.
    constexpr int kAttempts = 10;
    // One pass tries the insert and, if the key blocked it, looks up who holds the key. A holder
    // of 0 means that the key has come free in between, so the next pass inserts again. After ten
    // such passes the call gives up rather than loop without end.
    for (int i = 0; i < kAttempts; ++i) {
      auto again = q.RetryInsert(scope, *check->failure_id);
      if (!again) return Fail("failed to create task", again.error());
      if (again->task_id) {
        out = {Retried::How::kEnqueued, *again->task_id};
        // Only this outcome sends a notice, as it is the only one that adds a task.
        if (auto s = q.NotifyChannel(scope, again->queue); !s) return Fail("failed to notify channel", s.error());
        return {};
      }
      // Without a key no holder can explain the missing row, so trying again is pointless.
      if (!again->key) return Fail("failed to create task: no row was added");
      auto holder = q.KeyHolder(scope, again->queue, *again->key);
      if (!holder) return Fail("failed to look up the task that holds the key", holder.error());
      if (*holder != 0) {
        out = {Retried::How::kKeyHeld, *holder};
        return {};
      }
    }
    return Fail("failed to create task: the key's holder kept changing");
  });
  if (!st) return Fail(st.error());
  return out;
}

// Prunes completed tasks, then failure rows, then ended back-off windows, all on one connection.
// The first error stops the steps after it. A caller that passes partial can still read what was
// removed up to then, because the counts are written straight into it.
Result<PruneCounts> Prune(db::Pool& pool, const Scope& scope, std::chrono::seconds older_than,
                          const PruneOptions& options, PruneCounts* partial) {
  PruneCounts local;
  PruneCounts& c = partial != nullptr ? *partial : local;
  // PruneBatches adds to the counts, so whatever a caller's struct held before has to be cleared.
  c = {};
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  // Each statement runs outside a transaction, so that a batch holds its row
  // locks only until it is done.
  db::Queries q(*conn);
  // A batch size of 0 or less is raised to 1, as PruneBatches would otherwise not see a short
  // batch and would not end.
  const int batch = std::max(1, options.batchSize);
  const std::int64_t age = older_than.count();
  if (auto st = PruneBatches(scope, batch, &c.completed, [&] { return q.PruneCompleted(scope, age, batch); }); !st) {
    return Fail("failed to prune completed tasks", st.error());
  }
  if (auto st = PruneBatches(scope, batch, &c.failed, [&] { return q.PruneFailed(scope, age, batch); }); !st) {
    return Fail("failed to prune failure rows", st.error());
  }
  // No age is passed here: older_than applies to the tasks and failure rows, not to back-off
  // windows.
  if (auto st = PruneBatches(scope, batch, &c.backoffs, [&] { return q.DeleteEndedBackoffs(scope, batch); }); !st) {
    return Fail("failed to prune back-off windows", st.error());
  }
  return c;
}

// For counts of 1, 0 and 2 this reads "removed 1 completed task, 0 failure rows, 2 ended back-off
// windows".
std::string DescribePrune(const PruneCounts& c) {
  return "removed " + plural(c.completed, "completed task", "completed tasks") + ", " +
         plural(c.failed, "failure row", "failure rows") + ", " +
         plural(c.backoffs, "ended back-off window", "ended back-off windows");
}

// Every query runs on the same transaction, so the parts of the result agree with each other. Any
// failed read fails the whole call; no partly filled status is returned.
Result<SystemStatus> ReadStatus(db::Pool& pool, const Scope& scope, const std::vector<std::string>& queues) {
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  // One snapshot for every read.
  auto tx = BeginSnapshot(*conn, scope);
  if (!tx) return Fail(tx.error());
  SystemStatus s;
  db::Queries q(*tx);
  // Queues with a worker on a live instance are shown even while idle.
  auto served = q.WorkerQueues(scope);
  if (!served) return Fail("failed to read served queues", served.error());
  std::vector<std::string> names = queues;
  for (const auto& r : *served) names.push_back(r.queue);
  auto queue_rows = q.ListQueues(scope, names);
  if (!queue_rows) return Fail("failed to read queues", queue_rows.error());
  // Maps a queue's name to its position in s.queues. Positions stay right while the vector grows,
  // whereas pointers to its elements would not.
  std::map<std::string, std::size_t, std::less<>> index;
  for (auto& r : *queue_rows) {
    // Has to come before the push_back, which moves the name out of r and makes the position taken
    // here the new element's.
    index[r.queue] = s.queues.size();
    s.queues.push_back(QueueStatus{.name = std::move(r.queue),
                                   .waiting = r.waiting,
                                   .running = r.running,
                                   .heldBack = r.held_back,
                                   .oldestWaitingSeconds = r.oldest_waiting_seconds,
                                   .failuresLastHour = r.failures_last_hour,
                                   .due = r.due,
                                   .scheduled = r.scheduled,
                                   .paused = r.paused,
                                   .waitingOnDependencies = r.waiting_on_dependencies});
  }
  for (const auto& r : *served) {
    // A served queue that ListQueues did not return has no entry to put the workers in and is
    // passed over.
    if (auto it = index.find(r.queue); it != index.end()) s.queues[it->second].workers = r.workers;
  }
  auto activity = q.QueueActivity(scope);
  if (!activity) return Fail("failed to read queue activity", activity.error());
  for (const auto& r : *activity) {
    auto it = index.find(r.queue);
    // A row from a clock a little ahead may fall outside the hour.
    if (it == index.end() || r.minute < 0 || r.minute >= kActivityMinutes) continue;
    QueueStatus& x = s.queues[it->second];
    x.completedPerMinute[static_cast<std::size_t>(r.minute)] = r.completed;
    x.failedPerMinute[static_cast<std::size_t>(r.minute)] = r.failed;
    // The hour's total is the sum of the minutes kept above, so it agrees with the per-minute
    // series. failuresLastHour is not summed here; it comes from ListQueues.
    x.completedLastHour += r.completed;
  }
  auto node_rows = q.ListNodes(scope);
  if (!node_rows) return Fail("failed to read nodes", node_rows.error());
  for (auto& r : *node_rows) {
    s.nodes.push_back(NodeStatus{.id = r.node_id,
                                 .hostname = std::move(r.hostname),
                                 .up = r.up,
                                 .heartbeatAgeSeconds = r.heartbeat_age_seconds.value_or(0),
                                 .running = r.running});
  }
  auto instances = q.ListInstances(scope);
  if (!instances) return Fail("failed to read instances", instances.error());
  s.instances = std::move(*instances);
  auto failures = q.LatestFailures(scope, kLatestFailuresShown, kFailureLogChars, kFailureWindow);
  if (!failures) return Fail("failed to read failures", failures.error());
  s.failures = std::move(*failures);
  for (auto& f : s.failures) {
    // Each text is cut down to kFailureLogLines lines. An absent output stays absent rather than
    // becoming an empty text.
    f.log_head = firstLines(f.log_head, kFailureLogLines);
    if (f.output_head) f.output_head = firstLines(*f.output_head, kFailureLogLines);
  }
  auto ended = q.EndedLeases(scope, kEndedLeasesShown);
  if (!ended) return Fail("failed to read ended leases", ended.error());
  s.ended_leases = std::move(*ended);
  // The rows carry the full total themselves, so the first one is enough. It can be larger than
  // the number of rows, which kEndedLeasesShown limits.
  if (!s.ended_leases.empty()) s.ended_leases_total = s.ended_leases.front().total;
  auto progress = q.RunningProgress(scope, kProgressShown);
  if (!progress) return Fail("failed to read progress", progress.error());
  s.progress = std::move(*progress);
  if (!s.progress.empty()) s.progress_total = s.progress.front().total;
  if (auto st = tx->Commit(scope); !st) return Fail("failed to commit transaction", st.error());
  return s;
}

Result<std::map<std::string, std::int64_t>> CountWaiting(db::Pool& pool, const Scope& scope,
                                                         const std::vector<std::string>& queues) {
  std::map<std::string, std::int64_t> out;
  // Each queue asked for starts at 0, so the caller finds an entry for it even when the query
  // returns no row.
  for (const auto& q : queues) out[q] = 0;
  auto conn = pool.Acquire(scope);
  if (!conn) return Fail("failed to acquire connection", conn.error());
  auto rows = db::Queries(*conn).CountWaiting(scope, queues);
  if (!rows) return Fail(rows.error());
  for (const auto& r : *rows) out[r.queue] = r.waiting;
  return out;
}

RetentionLoop::RetentionLoop(std::shared_ptr<db::Pool> pool, std::chrono::seconds olderThan,
                             std::chrono::nanoseconds period, const Scope& ctx)
    : pool_(std::move(pool)), olderThan_(olderThan), period_(period), thread_(ctx) {}

// The thread has to be stopped before the members go, since run uses this object and its pool.
RetentionLoop::~RetentionLoop() { Stop(StopSoon()); }

Status RetentionLoop::Start() {
  // The lambda keeps a pointer to this object, so the object must stay at the same address while
  // the thread runs.
  return thread_.Start("retention", "the retention loop", [this](const Scope& stop) { run(stop); });
}

void RetentionLoop::Stop(Deadline) { thread_.Stop(); }

void RetentionLoop::run(const Scope& stop) {
  const auto period = period_;
  const auto olderThan = olderThan_;
  db::Pool* pool = pool_.get();
  // Seeding from random_device gives each process its own delays, so that several started together
  // do not all prune at the same moment.
  std::mt19937_64 random(std::random_device{}());
  // The first run after 10% to 100% of a period, later ones every period
  // give or take 10%.
  auto fraction = [&](double lo, double hi) {
    // For a period of one hour the first delay lies between 6 and 60 minutes, and each later one
    // between 54 and 66.
    const double f = std::uniform_real_distribution<double>(lo, hi)(random);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(period.count()) * f));
  };
  auto delay = fraction(0.1, 1.0);
  // The wait comes first, so a restart does not prune at once. WaitFor answering true means stop,
  // and that ends the loop.
  while (!stop.WaitFor(delay)) {
    auto counts = Prune(*pool, stop, olderThan);
    if (counts) {
      log::Info("Pruned old rows",
                {{"completed", counts->completed}, {"failed", counts->failed}, {"backoffs", counts->backoffs}});
    } else if (!stop.Cancelled()) {
      // An error caused by the stop itself is not logged. After any other the loop carries on and
      // tries again after the next delay.
      log::Warn("Failed to prune old rows", {log::Err(counts.error())});
    }
    delay = fraction(0.9, 1.1);
  }
}

namespace {

// Columns padded to their widest cell; texts left-aligned, the columns that
// right marks (numbers, ages) right-aligned.
std::string table(const std::vector<std::vector<std::string>>& rows, const std::vector<bool>& right) {
  // The first pass finds the widths and the second writes the lines. Widths are counted in bytes,
  // so a cell with multi-byte characters gets fewer blanks than it needs to line up on screen.
  std::vector<std::size_t> width;
  for (const auto& r : rows) {
    if (width.size() < r.size()) width.resize(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) width[i] = std::max(width[i], r[i].size());
  }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i > 0) line += "  ";
      // Cannot go below zero, since width[i] is the largest size found in this column.
      const std::string pad(width[i] - r[i].size(), ' ');
      // A column beyond the end of right is left-aligned.
      line += i < right.size() && right[i] ? pad + r[i] : r[i] + pad;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Seconds as 42s, 3m07s, 5h02m or 3d04h.
std::string age(double seconds) {
  // The fraction is dropped, and so is what lies below the second unit: 59.9 gives 59s, and 7325
  // gives 2h02m without its last 5 seconds.
  auto s = static_cast<std::int64_t>(seconds);
  char buf[64];
  if (s < 60) {
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(s));
  } else if (s < 3600) {
    std::snprintf(buf, sizeof buf, "%lldm%02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else if (s < 86400) {
    std::snprintf(buf, sizeof buf, "%lldh%02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%lldd%02lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600));
  }
  return buf;
}

// How much of a progress document the table shows.
constexpr std::size_t kProgressCell = 120;

// The first bytes of text, cut at a character's start, "..." when cut. (The
// database writes a document on one line, with its control characters
// escaped.)
std::string cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return std::string(text);
  // text[end] is the first byte left out, so stepping back until it starts a character keeps whole
  // characters only. If a three-byte character starts at byte 119 and the limit is 120, end moves
  // to 119. The "..." comes on top of the limit.
  std::size_t end = bytes;
  while (end > 0 && utf8::IsContinuationByte(text[end])) --end;
  return std::string(text.substr(0, end)) + "...";
}

}  // namespace

std::string FormatStatusTable(const SystemStatus& s) {
  std::vector<std::vector<std::string>> q{{"QUEUE", "WAITING", "RUNNING", "HELD BACK", "OLDEST WAITING",
                                           "COMPLETED (1H)", "FAILURES (1H)", "DUE", "SCHEDULED", "WORKERS", "PAUSED",
                                           "WAITING ON TASKS"}};
  for (const auto& x : s.queues) {
    q.push_back({x.name, std::to_string(x.waiting), std::to_string(x.running), std::to_string(x.heldBack),
                 x.oldestWaitingSeconds ? age(*x.oldestWaitingSeconds) : "-", std::to_string(x.completedLastHour),
                 std::to_string(x.failuresLastHour), std::to_string(x.due), std::to_string(x.scheduled),
                 std::to_string(x.workers), x.paused ? "yes" : "no", std::to_string(x.waitingOnDependencies)});
  }
  std::vector<std::vector<std::string>> n{{"NODE", "HOST", "UP", "HEARTBEAT AGE"}};
  for (const auto& x : s.nodes) {
    n.push_back({std::to_string(x.id), x.hostname, x.up ? "yes" : "no", age(x.heartbeatAgeSeconds)});
  }
  // The flags go by position and must follow the headers above: in the first table only QUEUE and
  // PAUSED are left-aligned. A new column needs its flag in the same place.
  std::string out = table(q, {false, true, true, true, true, true, true, true, true, true, false, true}) + "\n" +
                    table(n, {true, false, false, true});
  out += "\n";
  if (!s.progress.empty()) {
    std::vector<std::vector<std::string>> p{{"TASK", "QUEUE", "ATTEMPT", "PROGRESS"}};
    for (const auto& x : s.progress) {
      p.push_back({std::to_string(x.task_id), x.queue, std::to_string(x.attempts), cut(x.progress, kProgressCell)});
    }
    out += "Progress of running tasks (" + std::to_string(s.progress_total) + "):\n";
    out += table(p, {true, false, true, false});
    // The list may be shorter than the total: with 25 running and 20 listed, the line says "...
    // and 5 more".
    const auto more = s.progress_total - static_cast<std::int64_t>(s.progress.size());
    if (more > 0) out += "... and " + std::to_string(more) + " more\n";
    out += "\n";
  }
  // Returns early when there are no ended leases, so a section added after this one would be
  // missing in that case.
  if (s.ended_leases.empty()) return out + "No claim lease has ended.\n";
  std::vector<std::vector<std::string>> e{{"TASK", "QUEUE", "NODE", "HOST", "INSTANCE", "ATTEMPTS", "LEASE ENDED"}};
  for (const auto& x : s.ended_leases) {
    // Absent values get a visible "-" or "no lease", so that no column looks blank by mistake.
    e.push_back({std::to_string(x.task_id), x.queue, std::to_string(x.node_id), x.hostname.empty() ? "-" : x.hostname,
                 x.instance_id ? std::to_string(*x.instance_id) : "-", std::to_string(x.attempts),
                 x.ended_seconds_ago ? age(*x.ended_seconds_ago) + " ago" : "no lease"});
  }
  out += "Claim lease ended (" + std::to_string(s.ended_leases_total) + "):\n";
  out += table(e, {true, false, true, false, true, true, true});
  const auto more = s.ended_leases_total - static_cast<std::int64_t>(s.ended_leases.size());
  if (more > 0) out += "... and " + std::to_string(more) + " more\n";
  return out;
}

namespace {

bool holdsNoCase(std::string_view text, std::string_view part) {
  // Folds only the ASCII letters, whatever the locale; other bytes must match exactly.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// The queues to list, in name order, and how many match the filter.
std::pair<std::vector<const QueueStatus*>, std::size_t> queuesToList(const SystemStatus& s, const JsonOptions& o) {
  // The pointers lead into s.queues, so they hold only as long as s lives and its queues are not
  // changed.
  std::vector<const QueueStatus*> match;
  for (const auto& x : s.queues) {
    if (o.queueFilter.empty() || holdsNoCase(x.name, o.queueFilter)) match.push_back(&x);
  }
  // Taken before the list is cut, so the reader can tell that queues were left out.
  const std::size_t total = match.size();
  if (total > o.maxQueues) {
    // When there are too many queues the busiest are kept. With a limit of 2 and weights a = 5, b
    // = 0 and c = 7, the sort gives c, a, b; the cut drops b, and the last sort puts a before c.
    // Queues of equal weight keep their earlier order. Without a cut the order of s.queues stands.
    auto weight = [](const QueueStatus* x) {
      return x->running + x->due + x->heldBack + x->failuresLastHour + x->completedLastHour;
    };
    std::stable_sort(match.begin(), match.end(),
                     [&](const QueueStatus* a, const QueueStatus* b) { return weight(a) > weight(b); });
    match.resize(o.maxQueues);
    std::sort(match.begin(), match.end(), [](const QueueStatus* a, const QueueStatus* b) { return a->name < b->name; });
  }
  return {std::move(match), total};
}

}  // namespace

// Writes the status as one JSON object and a line break. The queue filter applies to the queues
// and progress lists only; nodes, ended leases and failures are written in full.
std::string FormatStatusJson(const SystemStatus& s, const JsonOptions& options) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  auto key = [&](const char* k) { w.Key(k); };
  auto text = [&](const std::string& v) { w.String(v.data(), static_cast<rapidjson::SizeType>(v.size())); };
  // Seconds with three decimals, and whole numbers; null where there is none.
  auto seconds = [&](const std::optional<double>& v) {
    if (!v) {
      w.Null();
      return;
    }
    const std::string t = fixed(*v, 3);
    // The digits go out as formatted, so 1.5 is written as 1.500 and stays a number rather than a
    // quoted text.
    w.RawValue(t.c_str(), t.size(), rapidjson::kNumberType);
  };
  auto optionalText = [&](const std::optional<std::string>& v) {
    if (v) {
      text(*v);
    } else {
      w.Null();
    }
  };
  auto integer = [&](const std::optional<std::int64_t>& v) {
    if (v) {
      w.Int64(*v);
    } else {
      w.Null();
    }
  };
  w.StartObject();
  const auto [listed, total] = queuesToList(s, options);
  key("queues");
  w.StartArray();
  for (const QueueStatus* queue : listed) {
    const QueueStatus& x = *queue;
    w.StartObject();
    key("name");
    text(x.name);
    key("waiting");
    w.Int64(x.waiting);
    key("running");
    w.Int64(x.running);
    key("held_back");
    w.Int64(x.heldBack);
    key("oldest_waiting_seconds");
    seconds(x.oldestWaitingSeconds);
    key("failures_last_hour");
    w.Int64(x.failuresLastHour);
    key("completed_last_hour");
    w.Int64(x.completedLastHour);
    key("workers");
    w.Int64(x.workers);
    key("completed_per_minute");
    w.StartArray();
    for (auto n : x.completedPerMinute) w.Int64(n);
    w.EndArray();
    key("failed_per_minute");
    w.StartArray();
    for (auto n : x.failedPerMinute) w.Int64(n);
    w.EndArray();
    key("due");
    w.Int64(x.due);
    key("scheduled");
    w.Int64(x.scheduled);
    key("paused");
    w.Bool(x.paused);
    key("waiting_on_dependencies");
    w.Int64(x.waitingOnDependencies);
    w.EndObject();
  }
  w.EndArray();
  key("queues_total");
  // Counts the queues that match the filter, including those cut by maxQueues.
  w.Uint64(total);
  key("nodes");
  w.StartArray();
  for (const auto& x : s.nodes) {
    w.StartObject();
    key("node_id");
    w.Int64(x.id);
    key("hostname");
    text(x.hostname);
    key("up");
    w.Bool(x.up);
    key("heartbeat_age_seconds");
    seconds(x.heartbeatAgeSeconds);
    key("running");
    w.Int64(x.running);
    key("instances");
    w.StartArray();
    for (const auto& i : s.instances) {
      // Instances are nested under their node by comparing ids, so one whose node is not in
      // s.nodes does not appear at all.
      if (i.node_id != x.id) continue;
      w.StartObject();
      key("instance_id");
      w.Int64(i.instance_id);
      key("pid");
      w.Int(i.pid);
      key("live");
      w.Bool(i.live);
      key("age_seconds");
      seconds(i.age_seconds);
      key("renewed_age_seconds");
      seconds(i.renewed_age_seconds);
      key("running");
      w.Int64(i.running);
      key("workers");
      w.Int(i.workers);
      key("queues");
      text(i.queues);
      w.EndObject();
    }
    w.EndArray();
    w.EndObject();
  }
  w.EndArray();
  key("ended_leases");
  w.StartArray();
  for (const auto& x : s.ended_leases) {
    w.StartObject();
    key("task_id");
    w.Int64(x.task_id);
    key("queue");
    text(x.queue);
    key("node_id");
    w.Int64(x.node_id);
    key("hostname");
    text(x.hostname);
    key("instance_id");
    integer(x.instance_id);
    key("attempts");
    w.Int(x.attempts);
    key("lease_ended_seconds_ago");
    seconds(x.ended_seconds_ago);
    w.EndObject();
  }
  w.EndArray();
  key("ended_leases_total");
  w.Int64(s.ended_leases_total);
  key("failures");
  w.StartArray();
  for (const auto& f : s.failures) {
    w.StartObject();
    key("id");
    w.Int64(f.id);
    key("task_id");
    w.Int64(f.task_id);
    key("queue");
    text(f.queue);
    key("reason");
    text(f.reason);
    key("exit_status");
    integer(f.exit_status);
    key("attempts");
    w.Int(f.attempts);
    key("created_at");
    text(f.created_at);
    key("age_seconds");
    seconds(f.age_seconds);
    key("log_head");
    text(f.log_head);
    key("output_head");
    optionalText(f.output_head);
    key("output_error");
    optionalText(f.output_error);
    key("failed_runs");
    w.Int64(f.failed_runs);
    key("first_failed_at");
    text(f.first_failed_at);
    w.EndObject();
  }
  w.EndArray();
  key("progress");
  w.StartArray();
  for (const auto& x : s.progress) {
    // Entries skipped here still count in progress_total below, which is the total for all queues.
    if (!options.queueFilter.empty() && !holdsNoCase(x.queue, options.queueFilter)) continue;
    w.StartObject();
    key("task_id");
    w.Int64(x.task_id);
    key("queue");
    text(x.queue);
    key("attempts");
    w.Int(x.attempts);
    // The document is written raw, as a nested object instead of a quoted string. The writer does
    // not check it, so it must be valid JSON already.
    key("progress");
    // The database's own text of a jsonb object.
    w.RawValue(x.progress.data(), x.progress.size(), rapidjson::kObjectType);
    w.EndObject();
  }
  w.EndArray();
  key("progress_total");
  w.Int64(s.progress_total);
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

}  // namespace drovane::admin
