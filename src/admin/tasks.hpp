// One task wherever it is now (waiting, running, completed or failed), and
// the search over tasks that the dashboard pages through. Every read is one
// read-only snapshot, and every one walks an index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "db/queries.hpp"

namespace drovane::admin {

// How much of each text of a task (input, output, log) a read carries, and
// how many of its failure rows (the newest).
inline constexpr std::int32_t kTaskTextChars = 256 * 1024;
inline constexpr std::int32_t kTaskFailuresShown = 100;
// How many of the tasks it waits for, and of those that wait for it, a read
// carries (a task waits for at most 1000).
inline constexpr std::int32_t kTaskDependenciesShown = 100;

struct TaskView {
  std::int64_t id = 0;
  // waiting, scheduled, running, completed, failed (for good) or cancelled.
  std::string state;
  std::optional<db::TaskNowRow> now;              // while it waits or runs
  std::optional<db::TaskCompletedRow> completed;  // once it completed
  std::vector<db::TaskFailureRow> failures;       // its failed runs, oldest first
  // While it waits or runs: the tasks it still waits for, and those that
  // still wait for it (at most kTaskDependenciesShown of each, by id).
  std::vector<std::int64_t> waits_for;
  std::vector<std::int64_t> waited_on_by;
};

// The task; nullopt when no table knows it.
Result<std::optional<TaskView>> ReadTask(db::Pool& pool, const Scope& scope, std::int64_t task_id);

// The queue of the task.
std::string_view TaskQueue(const TaskView& t);

// One JSON object.
std::string FormatTaskJson(const TaskView& t);

inline constexpr std::int32_t kTasksPerPage = 50;
inline constexpr std::int32_t kMaxTaskPage = 1000;

// What to look for: a task id or a key in text (a text of digits is taken
// for both), or else the tasks of queue in one list; a key search stays
// within queue when one is given.
struct TaskSearch {
  std::string text;
  std::optional<std::string> queue;
  db::TaskList list = db::TaskList::kWaiting;
  std::int32_t page = 1;  // from 1 to kMaxTaskPage
};

struct TaskSearchResult {
  std::vector<db::TaskListRow> tasks;  // at most kTasksPerPage (plus the task of the id on page 1)
  bool more = false;                   // a later page has tasks
};

// The names of the lists as a search names them: "waiting", "scheduled",
// "running", "completed", "failed"; nullopt for any other.
std::optional<db::TaskList> ParseTaskList(std::string_view name);

Result<TaskSearchResult> SearchTasks(db::Pool& pool, const Scope& scope, const TaskSearch& search);

// One JSON object: the tasks, the page and whether there are more.
std::string FormatTaskListJson(const TaskSearchResult& r, std::int32_t page);

}  // namespace drovane::admin
