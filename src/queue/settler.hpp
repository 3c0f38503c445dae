// A worker's second pair of hands: it writes one task's outcome on a thread of
// its own while the worker claims and starts its next task, so that a task's
// settling transaction overlaps the next task's run instead of following it.
//
//   Settler settler;
//   if (auto err = settler.Hand([&] { return writeOutcome(); })) ...  // the one before it failed
//   if (auto err = settler.Wait()) ...                                 // nothing in hand after this
//
// It holds one job at a time: Hand waits until the job in hand has ended. The
// destructor waits for the job in hand and joins the thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/error.hpp"

namespace drovane::queue {

class Settler {
 public:
  // A job reports the error that should end the worker's pass, if any.
  using Job = std::move_only_function<std::optional<Error>()>;

  Settler();
  ~Settler();
  Settler(const Settler&) = delete;
  Settler& operator=(const Settler&) = delete;

  // Waits for the job in hand to end, then starts job. Returns the error of
  // the job that ended since the last Hand or Wait, if any.
  std::optional<Error> Hand(Job job);
  // Waits for the job in hand to end; returns like Hand.
  std::optional<Error> Wait();

 private:
  void loop(const std::stop_token& stop);
  // With mu_ held: waits until no job is in hand, then takes the error.
  std::optional<Error> drain(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<Job> job_;  // handed, not yet started
  bool busy_ = false;       // a job is running
  std::optional<Error> err_;
  std::jthread thread_;  // last: it starts once everything above exists
};

}  // namespace drovane::queue
