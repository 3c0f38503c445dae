// Cancelling running tasks: the runs of this process and the thread that
// reads the cancel channel.
#include "queue/cancel.hpp"

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "db/queries.hpp"

namespace drovane::queue {

CancelWatcher::CancelWatcher(std::shared_ptr<db::Pool> pool, std::int64_t instanceId, listener::MailboxPtr chan,
                             std::shared_ptr<db::HeldClaims> held, const Scope& ctx)
    : pool_(std::move(pool)), instanceId_(instanceId), chan_(std::move(chan)), held_(std::move(held)), thread_(ctx) {}

CancelWatcher::~CancelWatcher() { Stop(StopSoon()); }

Status CancelWatcher::Start() {
  return thread_.Start("cancels", "the cancel watcher", [this](const Scope& stop) { run(stop); });
}

void CancelWatcher::Stop(Deadline) { thread_.Stop(); }

namespace {

// The task id a payload names, if it names one.
std::optional<std::int64_t> namedTask(const std::string& text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

}  // namespace

void CancelWatcher::run(const Scope& stop) {
  while (auto msg = chan_->Pop(stop)) {
    bool closed = msg->kind == listener::Message::Kind::kClosed;  // nothing more comes
    std::vector<std::int64_t> named;
    // After a (re)connection, notifications may have been lost: every held
    // task is looked at, also one claimed but not yet started.
    bool all = false;
    auto take = [&](const listener::Message& m) {
      if (m.kind == listener::Message::Kind::kConnected) {
        all = true;
        return;
      }
      if (auto id = namedTask(m.Data)) {
        named.push_back(*id);
      } else {
        log::Debug("Ignoring a cancel notification that names no task", {{"data", m.Data}});
      }
    };
    if (!closed) take(*msg);
    // Everything that waits goes in one look-up.
    while (!closed && named.size() < kMaxNamed && chan_->Size() > 0) {
      auto more = chan_->Pop(stop);
      if (!more) return;
      if (more->kind == listener::Message::Kind::kClosed) {
        closed = true;
      } else {
        take(*more);
      }
    }
    if (!closed || !named.empty()) lookUp(stop, std::move(named), all);
    if (closed) {
      stop.Wait();
      return;
    }
  }
}

void CancelWatcher::lookUp(const Scope& stop, std::vector<std::int64_t> named, bool all) {
  const std::vector<std::int64_t> running = held_->Running();
  named.insert(named.end(), running.begin(), running.end());
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  if (named.empty() && !all) return;
  auto conn = pool_->Acquire(stop);
  if (!conn) {
    if (!stop.Cancelled()) log::Warn("Failed to look for cancelled tasks", {log::Err(conn.error())});
    return;
  }
  db::Queries q(*conn);
  auto ids = all ? q.AllCancelRequested(stop, instanceId_) : q.CancelRequested(stop, instanceId_, named);
  if (!ids) {
    if (!stop.Cancelled()) log::Warn("Failed to look for cancelled tasks", {log::Err(ids.error())});
    return;
  }
  for (std::int64_t id : *ids) held_->Cancel(id);
}

}  // namespace drovane::queue
