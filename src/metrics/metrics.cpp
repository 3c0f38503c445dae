/*
 * Keeps a node's counts in memory and writes them out as Prometheus text. The guard objects report
 * to a Registry when they are built or destroyed, other code calls its methods directly, and each
 * update takes mu_ and reaches a queue's numbers through queueLocked. Render first fetches the
 * waiting counts under their own lock, waitingMu_, and then holds mu_ while it writes each
 * metric's header followed by its samples. CheckHealth answers from the flags that the heartbeat
 * and the listener leave behind.
 */
#include "metrics/metrics.hpp"

#include <charconv>
#include <cmath>

#include "core/log.hpp"

namespace drovane::metrics {
namespace {

// Command run times: from a few milliseconds up to an hour.
const std::vector<double> kTaskBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1,    2.5,
                                         5,     10,   30,    60,   120, 300,  600, 1800, 3600};
// Claims: one short transaction each.
const std::vector<double> kClaimBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                          0.1,    0.25,  0.5,    1,     2.5,  5};

// Formats a sample value or bucket bound. Infinities are handled first because to_chars spells
// them "inf". The shortest form may be scientific: 0.0005 becomes "5e-04", while 0.005 stays
// "0.005".
std::string number(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest text that reads back as the same value.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // The shortest form of a double takes at most 24 characters, so the 64 of buf suffice.
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

// Belongs once before all samples of a metric. The help text is copied unescaped, so it must hold
// no newline or backslash.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// Expects labels already escaped and joined by commas, without the braces; empty labels leave the
// braces out.
void sample(std::string& out, std::string_view name, std::string_view labels, const std::string& value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Leaves out the braces so that callers can append further labels, such as reason or le.
std::string queueLabel(std::string_view queue) { return "queue=\"" + LabelValue(queue) + "\""; }

}  // namespace

// Reads the input once and writes to a separate string, so a backslash added by one escape is not
// escaped again: a"b becomes a\"b.
std::string LabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Relies on bounds_ being declared before counts_: the size is read from the member, after the
// parameter was moved from. The extra slot takes values above the last bound.
Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)), counts_(bounds_.size() + 1, 0) {}

// Finds the first bound that is not below s; a value equal to a bound belongs to that bucket, as
// "le" demands. With kTaskBounds, 0.05 lands in slot 3, and 4000 passes all 18 bounds into slot
// 18. Takes no lock itself: the Registry calls it with mu_ held.
void Histogram::Observe(double s) {
  std::size_t i = 0;
  while (i < bounds_.size() && s > bounds_[i]) ++i;
  ++counts_[i];
  sum_ += s;
  ++count_;
}

void Histogram::Render(std::string& out, std::string_view name, std::string_view labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  std::uint64_t cumulative = 0;
  // Runs one step past the bounds for the +Inf bucket and adds up as it goes: slots of 2, 1 and 1
  // are shown as 2, 3 and 4. The last figure equals count_.
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    cumulative += counts_[i];
    const std::string le = i < bounds_.size() ? number(bounds_[i]) : "+Inf";
    sample(out, bucket, prefix + "le=\"" + le + "\"", std::to_string(cumulative));
  }
  sample(out, std::string(name) + "_sum", labels, number(sum_));
  sample(out, std::string(name) + "_count", labels, std::to_string(count_));
}

TaskRun::TaskRun(Registry* reg, std::string queue)
    : reg_(reg), queue_(std::move(queue)), start_(std::chrono::steady_clock::now()) {
  if (reg_ != nullptr) reg_->WorkerBusy(queue_, 1);
}

// The two calls lock separately, so a scrape between them can show the run's duration while its
// worker still counts as busy.
TaskRun::~TaskRun() {
  if (reg_ == nullptr) return;
  reg_->ObserveTaskDuration(queue_, std::chrono::steady_clock::now() - start_);
  reg_->WorkerBusy(queue_, -1);
}

// Runs however the scope is left, so claims that fail or return early are timed too.
ClaimTimer::~ClaimTimer() {
  if (reg_ != nullptr) reg_->ObserveClaimDuration(std::chrono::steady_clock::now() - start_);
}

// Sets a flag, not a count: if two guards overlapped, the first one destroyed would show the
// listener as disconnected.
ListenerConnection::ListenerConnection(Registry* reg) : reg_(reg) {
  if (reg_ != nullptr) reg_->ListenerConnected(true);
}

ListenerConnection::~ListenerConnection() {
  if (reg_ != nullptr) reg_->ListenerConnected(false);
}

Registry::QueueCounters::QueueCounters() : duration(kTaskBounds) {}

Registry::Registry() : claim_(kClaimBounds) {}

// The caller holds mu_. The transparent comparator lets find take the string_view as it is; a
// string is built only for a new queue. The reference stays valid when other queues are added,
// since map entries do not move.
Registry::QueueCounters& Registry::queueLocked(std::string_view queue) {
  auto it = queues_.find(queue);
  if (it == queues_.end()) it = queues_.emplace(std::string(queue), QueueCounters()).first;
  return it->second;
}

void Registry::DeclareQueues(const std::vector<std::string>& queues) {
  MutexLock lock(mu_);
  // The lookup alone creates the zeroed entry; a queue already known keeps its counts.
  for (const auto& q : queues) queueLocked(q);
}

void Registry::TaskCompleted(std::string_view queue) {
  MutexLock lock(mu_);
  ++queueLocked(queue).completed;
}

void Registry::TaskFailed(std::string_view queue) {
  MutexLock lock(mu_);
  ++queueLocked(queue).failed;
}

void Registry::ProgressLineMalformed(std::string_view queue) {
  MutexLock lock(mu_);
  ++queueLocked(queue).progressMalformed;
}

void Registry::ProgressWritten() {
  MutexLock lock(mu_);
  ++progressWrites_;
}

void Registry::TaskReleased(std::string_view queue, std::string_view reason) {
  MutexLock lock(mu_);
  auto& r = queueLocked(queue).released;
  auto it = r.find(reason);
  // A reason seen for the first time starts at 0 and is raised to 1 below; each distinct reason
  // becomes a series of its own.
  if (it == r.end()) it = r.emplace(std::string(reason), 0).first;
  ++it->second;
}

void Registry::ObserveTaskDuration(std::string_view queue, std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  queueLocked(queue).duration.Observe(seconds(d));
}

void Registry::ObserveClaimDuration(std::chrono::nanoseconds d) {
  MutexLock lock(mu_);
  claim_.Observe(seconds(d));
}

void Registry::WorkerBusy(std::string_view queue, int delta) {
  MutexLock lock(mu_);
  queueLocked(queue).busy += delta;
}

void Registry::ListenerConnected(bool connected) {
  MutexLock lock(mu_);
  listenerConnected_ = connected;
}

void Registry::Heartbeat(bool reachedDatabase) {
  MutexLock lock(mu_);
  // Stays true from the first report on, so CheckHealth can tell "no heartbeat yet" from "the last
  // one failed".
  heartbeatSeen_ = true;
  heartbeatOk_ = reachedDatabase;
  if (!reachedDatabase) ++heartbeatFailures_;
}

void Registry::TraceSpansDropped(std::uint64_t n) {
  MutexLock lock(mu_);
  traceSpansDropped_ += n;
}

void Registry::SetWaitingCounter(WaitingCounter counter, std::chrono::nanoseconds cacheFor) {
  MutexLock lock(waitingMu_);
  waitingCounter_ = std::move(counter);
  waitingCacheFor_ = cacheFor;
  // Drops what the previous counter returned, so the next scrape asks the new one.
  waitingValid_ = false;
}

// Holds waitingMu_ during the database read, so scrapes arriving meanwhile wait and then normally
// find the fresh result. With a cache time of 5 s, a read at second 100 serves a scrape at 104.9;
// one at 105 reads again.
std::map<std::string, std::int64_t> Registry::waiting() {
  MutexLock lock(waitingMu_);
  if (!waitingCounter_) return {};
  const auto now = std::chrono::steady_clock::now();
  if (waitingValid_ && now - waitingAt_ < waitingCacheFor_) return waiting_;
  auto counted = waitingCounter_();
  // A failed read is retried at the next scrape, not before the cache time:
  // a database in trouble gets no more queries from here than a healthy one.
  waitingAt_ = now;
  if (!counted) {
    log::Warn("Failed to count waiting tasks", {log::Err(counted.error())});
    // Caches the failure as an empty map: until the cache time is over the gauge has no samples,
    // rather than old counts that look current.
    waitingValid_ = true;
    waiting_.clear();
    return {};
  }
  waiting_ = std::move(*counted);
  waitingValid_ = true;
  return waiting_;
}

std::string Registry::Render() {
  // The database read happens before the lock that the workers take.
  const auto waitingNow = waiting();
  // Held until the text is complete, so all figures from here on belong to one moment; the waiting
  // counts are slightly older.
  MutexLock lock(mu_);
  std::string out;
  out.reserve(4096);

  header(out, "drovane_tasks_completed_total", "counter", "Tasks completed.");
  for (const auto& [q, c] : queues_) sample(out, "drovane_tasks_completed_total", queueLabel(q), std::to_string(c.completed));

  header(out, "drovane_tasks_failed_total", "counter", "Failure rows written (failed, aborted, interrupted or backed-off runs).");
  for (const auto& [q, c] : queues_) sample(out, "drovane_tasks_failed_total", queueLabel(q), std::to_string(c.failed));

  header(out, "drovane_tasks_released_total", "counter", "Tasks given back for another attempt, by reason.");
  for (const auto& [q, c] : queues_) {
    // A queue without releases gets no sample here, unlike the counters that start at zero.
    for (const auto& [reason, n] : c.released) {
      sample(out, "drovane_tasks_released_total", queueLabel(q) + ",reason=\"" + LabelValue(reason) + "\"",
             std::to_string(n));
    }
  }

  header(out, "drovane_task_duration_seconds", "histogram", "Run time of task commands.");
  for (const auto& [q, c] : queues_) c.duration.Render(out, "drovane_task_duration_seconds", queueLabel(q));

  header(out, "drovane_claim_duration_seconds", "histogram", "Time of claim transactions.");
  claim_.Render(out, "drovane_claim_duration_seconds", "");

  header(out, "drovane_queue_waiting_tasks", "gauge", "Tasks that no node has claimed, read at most every few seconds.");
  // Follows the counter's own result, not queues_, so a queue missing from that result has no
  // sample.
  for (const auto& [q, n] : waitingNow) sample(out, "drovane_queue_waiting_tasks", queueLabel(q), std::to_string(n));

  header(out, "drovane_workers_busy", "gauge", "Workers running a command.");
  for (const auto& [q, c] : queues_) sample(out, "drovane_workers_busy", queueLabel(q), std::to_string(c.busy));

  header(out, "drovane_listener_connected", "gauge", "1 while the notification listener is connected.");
  sample(out, "drovane_listener_connected", "", listenerConnected_ ? "1" : "0");

  header(out, "drovane_progress_malformed_lines_total", "counter",
         "Lines on a command's progress descriptor that were no progress document, ignored.");
  for (const auto& [q, c] : queues_) {
    sample(out, "drovane_progress_malformed_lines_total", queueLabel(q), std::to_string(c.progressMalformed));
  }

  header(out, "drovane_progress_writes_total", "counter", "Statements that wrote the progress of running tasks.");
  sample(out, "drovane_progress_writes_total", "", std::to_string(progressWrites_));

  header(out, "drovane_heartbeat_failures_total", "counter", "Heartbeats that did not reach the database.");
  sample(out, "drovane_heartbeat_failures_total", "", std::to_string(heartbeatFailures_));

  header(out, "drovane_trace_spans_dropped_total", "counter",
         "Spans of runs that the trace export dropped: its queue was full or the collector did not take them.");
  sample(out, "drovane_trace_spans_dropped_total", "", std::to_string(traceSpansDropped_));
  return out;
}

// Reports the first check that fails, so a missing or failed heartbeat hides a disconnected
// listener.
Registry::Health Registry::CheckHealth() const {
  MutexLock lock(mu_);
  if (!heartbeatSeen_) return {false, "node not registered yet"};
  if (!heartbeatOk_) return {false, "last heartbeat did not reach the database"};
  if (!listenerConnected_) return {false, "notification listener not connected"};
  return {true, "ok"};
}

}  // namespace drovane::metrics
