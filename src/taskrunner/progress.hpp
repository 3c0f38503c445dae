// Progress that a running command reports about itself.
//
// A command finds in DROVANE_PROGRESS_FD the number of a descriptor (3) on
// which it may write progress, one JSON object per line, such as
//   {"done": 40, "total": 100, "message": "page 40"}
// The run reads the descriptor while it watches the command (never more than
// kMaxProgressLine of a line is held; a longer line is counted as malformed
// and skipped up to its newline) and publishes each valid line on the
// service's ProgressBoard, where only the latest of each run is kept. A
// writer (node/progress.hpp) takes what is fresh once a second and writes it
// to the tasks' rows in one statement.
//
//   auto board = std::make_shared<taskrunner::ProgressBoard>(registry);
//   spec.Progress = board;                 // the runner gives the descriptor
//   ... every second: for (auto& r : board->TakeFresh()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/mutex.hpp"
#include "metrics/metrics.hpp"

namespace drovane::taskrunner {

// The variable that names the descriptor, and the descriptor itself.
inline constexpr std::string_view kProgressFdEnv = "DROVANE_PROGRESS_FD";
inline constexpr int kProgressFd = 3;
// The longest progress line, its newline not counted.
inline constexpr std::size_t kMaxProgressLine = 4096;

// Whether line (without its newline) is a progress document: one JSON object
// in well-formed UTF-8, at most kMaxProgressLine bytes, nested at most 32
// deep, that the database stores as jsonb as it is (no \u0000 in a string,
// no lone surrogate escape, no number beyond ±1e308 or with an exponent
// below -1000).
bool ValidProgressLine(std::string_view line);

// The latest progress document of each run in progress. Thread-safe.
class ProgressBoard {
 public:
  struct Report {
    std::int64_t TaskId = 0;
    std::int32_t Attempt = 0;
    std::string Doc;
  };

  // metrics may be null.
  explicit ProgressBoard(std::shared_ptr<metrics::Registry> metrics = nullptr) : metrics_(std::move(metrics)) {}

  // The run of the task's attempt reported doc (a valid line): it replaces
  // what the run reported before.
  void Publish(std::int64_t taskId, std::int32_t attempt, std::string_view doc);
  // The run is over: what it reported and nobody took goes unwritten.
  void Forget(std::int64_t taskId, std::int32_t attempt);
  // The reports published since the last call, one per run, the latest.
  std::vector<Report> TakeFresh();
  // A line of a command of queue that was no progress document.
  void CountMalformed(std::string_view queue);
  // The writer sent one statement.
  void CountWrite();

 private:
  struct Entry {
    std::int32_t attempt = 0;
    std::string doc;
    bool fresh = false;
  };
  const std::shared_ptr<metrics::Registry> metrics_;
  Mutex mu_;
  std::unordered_map<std::int64_t, Entry> runs_ DROVANE_GUARDED_BY(mu_);
};

}  // namespace drovane::taskrunner
