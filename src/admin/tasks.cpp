/*
 * Reads a single task from whichever tables know it, searches for tasks, and renders both results
 * as JSON. ReadTask looks for a live row, then a completion, and also collects the failed runs;
 * the state follows from which of these it found. TaskQueue and FormatTaskJson choose their source
 * in the same order (live, completed, newest failure), so a change to that order has to be made in
 * all three. SearchTasks uses ReadTask for a text that may be an id, and then runs a list or key
 * query in a transaction of its own.
 */
#include "admin/tasks.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "admin/tx.hpp"

namespace drovane::admin {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The length is passed explicitly because a string_view need not end in a NUL and may contain one.
void text(Writer& w, std::string_view v) { w.String(v.data(), static_cast<rapidjson::SizeType>(v.size())); }

void key(Writer& w, std::string_view k) { w.Key(k.data(), static_cast<rapidjson::SizeType>(k.size())); }

// An absent value is written as null, so the field itself is there either way.
void optText(Writer& w, std::string_view k, const std::optional<std::string>& v) {
  key(w, k);
  if (v) {
    text(w, *v);
  } else {
    w.Null();
  }
}

// A text of the task that may be cut: {"text": ..., "length": whole length}.
void cutText(Writer& w, std::string_view k, std::string_view v, std::int64_t length) {
  key(w, k);
  w.StartObject();
  key(w, "text");
  text(w, v);
  key(w, "length");
  w.Int64(length);
  w.EndObject();
}

}  // namespace

Result<std::optional<TaskView>> ReadTask(db::Pool& pool, const Scope& scope, std::int64_t task_id) {
  TaskView t;
  t.id = task_id;
  // One snapshot: a task that moves from one table to another meanwhile is
  // seen in one of them only.
  auto st = InTx(
      pool, scope,
      [&](db::Tx& tx) -> Status {
        db::Queries q(tx);
        auto now = q.TaskNow(scope, task_id, kTaskTextChars);
        if (!now) return Fail("failed to read task", now.error());
        if (!now->empty()) t.now = std::move(now->front());
        // Dependencies are read only for a live task; for a finished one both lists stay empty. A
        // single query returns both directions, and waits_for on each row decides which list the
        // id joins.
        if (t.now) {
          auto deps = q.TaskDependencies(scope, task_id, kTaskDependenciesShown);
          if (!deps) return Fail("failed to read dependencies", deps.error());
          for (const auto& d : *deps) (d.waits_for ? t.waits_for : t.waited_on_by).push_back(d.task_id);
        }
        // A completion is looked up only when there is no live row, so at most one of now and
        // completed is set.
        if (!t.now) {
          auto done = q.TaskCompleted(scope, task_id, kTaskTextChars);
          if (!done) return Fail("failed to read completion", done.error());
          if (!done->empty()) t.completed = std::move(done->front());
        }
        // Read in every case, since a task that is live or completed may have failed runs behind
        // it.
        auto failures = q.TaskFailures(scope, task_id, kTaskTextChars, kTaskFailuresShown);
        if (!failures) return Fail("failed to read failure rows", failures.error());
        t.failures = std::move(*failures);
        return {};
      },
      /*snapshot=*/true);
  if (!st) return Fail(st.error());
  if (t.now) {
    // A lock holder means the task is running, whatever its scheduled flag says; the flag only
    // separates scheduled from waiting.
    t.state = t.now->locked_by ? "running" : t.now->scheduled ? "scheduled" : "waiting";
  } else if (t.completed) {
    t.state = "completed";
  } else if (!t.failures.empty()) {
    // The rows run from oldest to newest, so the last one tells how the task ended.
    t.state = t.failures.back().reason == "cancelled" ? "cancelled" : "failed";
  } else {
    // An unknown task is a successful read with an empty optional, which callers must tell apart
    // from a failed read.
    return std::optional<TaskView>();
  }
  return std::optional<TaskView>(std::move(t));
}

// The view points into t and must not outlive it; SearchTasks copies it into a string for that
// reason. It is empty when t holds no row at all.
std::string_view TaskQueue(const TaskView& t) {
  if (t.now) return t.now->queue;
  if (t.completed) return t.completed->queue;
  if (!t.failures.empty()) return t.failures.back().queue;
  return {};
}

std::string FormatTaskJson(const TaskView& t) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  key(w, "task_id");
  w.Int64(t.id);
  key(w, "state");
  text(w, t.state);
  if (t.now) {
    const auto& n = *t.now;
    key(w, "queue");
    text(w, n.queue);
    key(w, "created_at");
    text(w, n.created_at);
    cutText(w, "input", n.in_data, n.in_data_length);
    key(w, "attempts");
    w.Int(n.attempts);
    key(w, "priority");
    w.Int(n.priority);
    key(w, "run_at");
    text(w, n.run_at);
    optText(w, "key", n.key);
    optText(w, "node_id", n.locked_by);
    key(w, "hostname");
    text(w, n.hostname);
    optText(w, "lease_until", n.lease_until);
    key(w, "cancel_requested");
    w.Bool(n.cancel_requested);
    if (n.progress) {
      // An object, as the column's check keeps it.
      key(w, "progress");
      // The stored text is copied into the output without being parsed or escaped, so it must
      // already be valid JSON. Unlike the optText fields, progress is left out entirely when
      // absent.
      w.RawValue(n.progress->data(), n.progress->size(), rapidjson::kObjectType);
    }
  } else if (t.completed) {
    const auto& c = *t.completed;
    key(w, "queue");
    text(w, c.queue);
    optText(w, "created_at", c.task_created_at);
    key(w, "completed_at");
    text(w, c.completed_at);
    cutText(w, "input", c.in_data, c.in_data_length);
    cutText(w, "output", c.out_data, c.out_data_length);
    cutText(w, "log", c.log, c.log_length);
    key(w, "attempts");
    w.Int(c.attempts);
    optText(w, "node_id", c.node_id);
    key(w, "hostname");
    text(w, c.hostname);
  } else if (!t.failures.empty()) {
    // The newest failure supplies the task's own fields; the full list of runs follows further
    // down.
    const auto& f = t.failures.back();
    key(w, "queue");
    text(w, f.queue);
    key(w, "created_at");
    text(w, f.task_created_at);
    cutText(w, "input", f.in_data, f.in_data_length);
    key(w, "attempts");
    w.Int(f.attempts);
    key(w, "priority");
    w.Int(f.priority);
    optText(w, "key", f.key);
    optText(w, "retried_as", f.retried_as);
  }
  // Both arrays are written in every state, empty if there is nothing to list. The pairs hold
  // pointers so that the vectors are not copied.
  for (const auto& [name, ids] : {std::pair{"waits_for", &t.waits_for}, std::pair{"waited_on_by", &t.waited_on_by}}) {
    key(w, name);
    w.StartArray();
    for (const auto id : *ids) w.Int64(id);
    w.EndArray();
  }
  key(w, "failures_total");
  // The total comes from a row, not from the size of the list, because ReadTask caps the list at
  // kTaskFailuresShown.
  w.Int64(t.failures.empty() ? 0 : t.failures.front().total);
  key(w, "failures");
  w.StartArray();
  for (const auto& f : t.failures) {
    w.StartObject();
    key(w, "id");
    w.Int64(f.id);
    key(w, "failed_at");
    text(w, f.failed_at);
    key(w, "attempt");
    w.Int(f.attempts);
    key(w, "reason");
    text(w, f.reason);
    optText(w, "exit_status", f.exit_status);
    cutText(w, "log", f.log, f.log_length);
    // A run without recorded output omits both output and output_error.
    if (f.output) {
      cutText(w, "output", *f.output, f.output_length);
      optText(w, "output_error", f.output_error);
    }
    optText(w, "node_id", f.node_id);
    key(w, "hostname");
    text(w, f.hostname);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::optional<db::TaskList> ParseTaskList(std::string_view name) {
  if (name == "waiting") return db::TaskList::kWaiting;
  if (name == "scheduled") return db::TaskList::kScheduled;
  if (name == "running") return db::TaskList::kRunning;
  if (name == "completed") return db::TaskList::kCompleted;
  if (name == "failed") return db::TaskList::kFailed;
  return std::nullopt;
}

Result<TaskSearchResult> SearchTasks(db::Pool& pool, const Scope& scope, const TaskSearch& search) {
  // The upper bound also keeps the offset small: page 1000 starts at 999 * 50 = 49950, well within
  // 32 bits.
  if (search.page < 1 || search.page > kMaxTaskPage) {
    return Fail("page must be between 1 and " + std::to_string(kMaxTaskPage));
  }
  // The list query below dereferences search.queue when the text is empty, and relies on this
  // check to have ruled out a missing queue.
  if (search.text.empty() && !search.queue) return Fail("give a task id, a key, or a queue");
  TaskSearchResult r;
  const std::int32_t offset = (search.page - 1) * kTasksPerPage;
  // A text of digits may be a task id as well as a key.
  std::optional<std::int64_t> id;
  // Any number of 18 digits fits in 64 signed bits, whose maximum has 19, so stoll cannot
  // overflow. A longer run of digits is searched as a key only.
  if (!search.text.empty() && search.text.size() <= 18 &&
      search.text.find_first_not_of("0123456789") == std::string::npos) {
    id = std::stoll(search.text);
  }
  // The task found by id is put in front of page 1 only, so later pages do not repeat it. It must
  // also pass the queue filter, if one is given.
  if (id && search.page == 1) {
    auto t = ReadTask(pool, scope, *id);
    if (!t) return Fail(t.error());
    if (*t && (!search.queue || TaskQueue(**t) == *search.queue)) {
      const TaskView& v = **t;
      db::TaskListRow row;
      row.task_id = v.id;
      row.queue = std::string(TaskQueue(v));
      row.state = v.state;
      if (v.now) {
        // The meaning of at depends on the state: creation for a live task, completion for a
        // completed one, and the latest failure otherwise.
        row.at = v.now->created_at;
        row.attempts = v.now->attempts;
        row.key = v.now->key;
      } else if (v.completed) {
        row.at = v.completed->completed_at;
        row.attempts = v.completed->attempts;
      } else {
        row.at = v.failures.back().failed_at;
        row.attempts = v.failures.back().attempts;
        row.detail = v.failures.back().reason;
      }
      r.tasks.push_back(std::move(row));
    }
  }
  auto st = InTx(
      pool, scope,
      [&](db::Tx& tx) -> Status {
        db::Queries q(tx);
        // Asks for one row more than a page holds: 51 rows back mean that a later page exists, and
        // the extra row is dropped.
        auto rows = search.text.empty() ? q.ListTasks(scope, search.list, *search.queue, kTasksPerPage + 1, offset)
                                        : q.FindTasksByKey(scope, search.text, search.queue, kTasksPerPage + 1, offset);
        if (!rows) return Fail("failed to search tasks", rows.error());
        if (rows->size() > static_cast<std::size_t>(kTasksPerPage)) {
          r.more = true;
          rows->pop_back();
        }
        for (auto& row : *rows) {
          // A task whose key is the same digits as its id is found by both lookups; the copy from
          // the key query is skipped.
          if (id && row.task_id == *id && !r.tasks.empty() && r.tasks.front().task_id == *id) continue;
          r.tasks.push_back(std::move(row));
        }
        return {};
      },
      /*snapshot=*/true);
  if (!st) return Fail(st.error());
  return r;
}

// The page number is only echoed from the caller, as the result does not carry it.
std::string FormatTaskListJson(const TaskSearchResult& r, std::int32_t page) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  key(w, "page");
  w.Int(page);
  key(w, "more");
  w.Bool(r.more);
  key(w, "tasks");
  w.StartArray();
  for (const auto& t : r.tasks) {
    w.StartObject();
    key(w, "task_id");
    w.Int64(t.task_id);
    key(w, "queue");
    text(w, t.queue);
    key(w, "state");
    text(w, t.state);
    key(w, "at");
    text(w, t.at);
    key(w, "attempts");
    w.Int(t.attempts);
    optText(w, "key", t.key);
    key(w, "detail");
    text(w, t.detail);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace drovane::admin
