// The document a task command prints on standard output when it succeeds, and
// the text helpers for what a task hands to the database.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace drovane::queue {

// One follow-up task.
struct NewTask {
  std::string Queue;
  // The new task's input: the exact text of the "data" value; nullopt when the
  // member is absent (sent to the database as SQL null).
  std::optional<std::string> Data;
  // The earlier follow-ups of the same document that must complete before
  // this one is due: their indexes in NewTasks, ascending, each once.
  std::vector<std::size_t> After = {};
};

struct TaskOutput {
  std::optional<std::string> Data;  // exact text of "data"; nullopt when absent
  std::vector<NewTask> NewTasks;
};

// Reads a whole standard output as one TaskOutput document: an object or null,
// with only white space around it. Members are matched by exact name, else
// regardless of case; "data" values keep their exact text, numbers included.
Result<TaskOutput> DecodeTaskOutput(std::string_view text);

// The bytes as text the database accepts: NUL bytes removed, every ill-formed
// UTF-8 sequence (each maximal ill-formed subpart) replaced by U+FFFD.
std::string ToDatabaseText(std::string_view bytes);

}  // namespace drovane::queue
