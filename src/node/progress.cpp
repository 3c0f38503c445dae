/*
 * Writes the tasks' fresh progress reports to the database in batches, from a thread of its own.
 * Start launches the loop, which sleeps one interval, takes what the board has gathered and sends
 * it as a single write. The scope that ends the sleep also governs the connection and the query.
 */
#include "node/progress.hpp"

#include <string>
#include <vector>

#include "core/log.hpp"
#include "db/queries.hpp"

namespace drovane::node {

ProgressWriter::ProgressWriter(std::shared_ptr<db::Pool> pool, std::shared_ptr<taskrunner::ProgressBoard> board,
                               std::int64_t nodeID, std::int64_t instanceID, const Scope& ctx,
                               std::chrono::nanoseconds interval)
    : pool_(std::move(pool)),
      board_(std::move(board)),
      nodeID_(nodeID),
      instanceID_(instanceID),
      interval_(interval),
      thread_(ctx) {}

ProgressWriter::~ProgressWriter() { Stop(StopSoon()); }

Status ProgressWriter::Start() {
  return thread_.Start("progress", "the progress writer", [this](const Scope& stop) { run(stop); });
}

void ProgressWriter::Stop(Deadline) { thread_.Stop(); }

void ProgressWriter::run(const Scope& stop) {
  // True while writes fail in a row, so an outage warns once: failure, failure, success logs a
  // warning, a debug line, then the recovery.
  bool failing = false;
  // The first write comes one interval after the start, and a stop ends the loop without a final
  // write.
  while (!stop.WaitFor(interval_)) {
    auto fresh = board_->TakeFresh();
    if (fresh.empty()) continue;
    // Parallel arrays: index i in all three belongs to the same report.
    std::vector<std::int64_t> ids, attempts;
    std::vector<std::string> docs;
    ids.reserve(fresh.size());
    attempts.reserve(fresh.size());
    docs.reserve(fresh.size());
    for (auto& r : fresh) {
      ids.push_back(r.TaskId);
      attempts.push_back(r.Attempt);
      docs.push_back(std::move(r.Doc));
    }
    Status st;
    if (auto conn = pool_->Acquire(stop); !conn) {
      st = Fail(std::move(conn.error()));
    } else if (auto n = db::Queries(*conn).WriteProgress(stop, nodeID_, instanceID_, ids, attempts, docs); !n) {
      st = Fail(std::move(n.error()));
    }
    if (st) {
      board_->CountWrite();
      if (failing) log::Info("Progress is written again");
      failing = false;
    } else if (!stop.Cancelled()) {
      // Progress is shown, not kept: what could not be written is dropped.
      log::Log(failing ? log::kDebug : log::kWarn, "Failed to write task progress", {log::Err(st.error())});
      failing = true;
    }
  }
}

}  // namespace drovane::node
