// Collects the records of the process-wide logger while alive (every level).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/log.hpp"

namespace drovane::test {

class LogRecorder {
 public:
  LogRecorder()
      : observer_([this](const log::Record& r) {
          std::lock_guard lock(mu_);
          records_.push_back(r);
          cv_.notify_all();
        }) {}

  std::vector<log::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Messages in order.
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : records_) out.push_back(r.message);
    return out;
  }
  std::size_t Count(const std::string& msg) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == msg ? 1 : 0;
    return n;
  }
  // Records with this message at this level (log::kError, ...).
  std::size_t CountAt(const std::string& msg, int level) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& r : records_) n += r.message == msg && r.level == level ? 1 : 0;
    return n;
  }
  // The value of attribute key of the first record with this message, formatted
  // as the log writes it; empty when absent.
  std::string Attr(const std::string& msg, const std::string& key) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message != msg) continue;
      for (const auto& a : r.attrs) {
        if (a.key == key) return a.value.kind == log::Value::Kind::kText ? a.value.text : log::FormatValue(a.value);
      }
    }
    return {};
  }
  // Waits until at least n records with this message were logged.
  bool WaitFor(const std::string& msg, std::size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t c = 0;
      for (const auto& r : records_) c += r.message == msg ? 1 : 0;
      return c >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<log::Record> records_;
  log::Observer observer_;
};

}  // namespace drovane::test
