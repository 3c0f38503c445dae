// The writer of this instance's progress reports: once a second it takes
// what the running commands reported since the last time (the latest report
// of each run, from the ProgressBoard) and writes all of it in one statement,
// each report only where its run still holds the task's claim (this node,
// this instance, that attempt). A second without reports sends nothing. A
// write that fails is logged (WARN, once until one works again) and its
// reports dropped: the next ones replace them anyway.
//
//   node::ProgressWriter writer(pool, board, nodeId, instanceId, Scope::Never());
//   writer.Start();
//   ... workers finished ...
//   writer.Stop(deadline);
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "taskrunner/progress.hpp"

namespace drovane::node {

inline constexpr std::chrono::seconds kProgressInterval{1};

class ProgressWriter final : public Service {
 public:
  ProgressWriter(std::shared_ptr<db::Pool> pool, std::shared_ptr<taskrunner::ProgressBoard> board, std::int64_t nodeID,
                 std::int64_t instanceID, const Scope& ctx, std::chrono::nanoseconds interval = kProgressInterval);
  ~ProgressWriter() override;
  ProgressWriter(const ProgressWriter&) = delete;
  ProgressWriter& operator=(const ProgressWriter&) = delete;

  Status Start() override;
  // Ends the thread; a write under way is cut off, and what was not written
  // is dropped.
  void Stop(Deadline deadline) override;

 private:
  void run(const Scope& stop);
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<taskrunner::ProgressBoard> board_;
  const std::int64_t nodeID_;
  const std::int64_t instanceID_;
  const std::chrono::nanoseconds interval_;
  ServiceThread thread_;  // last: joined before the members it uses go
};

}  // namespace drovane::node
