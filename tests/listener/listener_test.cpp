#include "listener/listener.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/scope.hpp"
#include "support/eventually.hpp"
#include "support/log_recorder.hpp"
#include "support/pg.hpp"

namespace drovane::listener {
namespace {

using namespace std::chrono_literals;
using test::LogRecorder;
using test::TempDatabase;

// The reasons of the next ring of bell, or nullopt when none came in time.
std::optional<unsigned> RungWithin(Doorbell& bell, std::chrono::milliseconds timeout = 20s) {
  auto w = bell.Wait(Scope::Never(), Doorbell::Clock::now() + timeout);
  if (w.woke != Doorbell::Woke::kRung) return std::nullopt;
  return w.reasons;
}

// The next message of box, or nullopt when none came in time.
std::optional<Message> PopWithin(Mailbox& box, std::chrono::milliseconds timeout = 20s) {
  CancelSource timer;
  std::jthread t([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, st, timeout, [] { return false; });
    timer.Cancel();
  });
  return box.Pop(timer.scope());
}

// The "data" of the DEBUG line that says a notification of queue went on.
std::vector<std::string> SentData(const LogRecorder& rec, const std::string& queue) {
  std::vector<std::string> out;
  for (const auto& r : rec.Records()) {
    if (r.message != "Listener: message sent to channel" || r.attrs.size() != 2) continue;
    if (r.attrs[0].value.text == queue) out.push_back(r.attrs[1].value.text);
  }
  return out;
}

std::string Literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

void Notify(const TempDatabase& db, const std::string& channel, const std::string& payload) {
  db.Exec("SELECT pg_notify(" + Literal(channel) + ", " + Literal(payload) + ")");
}

// Joins the listener, failing the test instead of hanging when it does not end.
void JoinWithin(Listener& l, std::chrono::seconds limit = 30s) {
  auto f = std::async(std::launch::async, [&] { l.Join(); });
  ASSERT_EQ(f.wait_for(limit), std::future_status::ready) << "the listener did not end";
}

// Every bell is rung for the connection, and every mailbox gets its
// connected message.
void ExpectConnected(const Listener& l) {
  for (const auto& [name, bells] : l.Bells()) {
    for (const auto& bell : bells) {
      auto r = RungWithin(*bell);
      ASSERT_TRUE(r) << "no connected ring for " << name;
      EXPECT_EQ(*r, Doorbell::kConnected) << name;
    }
  }
  for (const auto& [name, box] : l.Mailboxes()) {
    auto m = PopWithin(*box);
    ASSERT_TRUE(m) << "no connected message for " << name;
    EXPECT_EQ(m->kind, Message::Kind::kConnected) << name;
    EXPECT_EQ(m->Queue, name);
    EXPECT_EQ(m->Data, "");
  }
}

// A name given twice (a queue listed twice) has a bell per entry, each rung.
TEST(Listener, OneConnectedRingPerDistinctQueue) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  Options o;
  o.mailboxes = {"box"};
  auto l = ListenQueues({"alpha", "beta", "alpha"}, db.ConnString(), ctx.scope(), o);
  ASSERT_TRUE(l.Start());
  ASSERT_EQ(l.Bells().size(), 2u);
  ASSERT_EQ(l.Bells().at("alpha").size(), 2u);
  ASSERT_EQ(l.Mailboxes().size(), 1u);
  ExpectConnected(l);
  // Logged just after the ring or put that ExpectConnected saw.
  ASSERT_TRUE(rec.WaitFor("Listener: sent connected message to channel", 3));
  for (const auto& [name, bells] : l.Bells()) {
    for (const auto& bell : bells) EXPECT_EQ(bell->Pending(), 0u) << name;
  }
  EXPECT_EQ(l.Mailboxes().at("box")->Size(), 0u);
  EXPECT_EQ(rec.Count("Listener: sent connected message to channel"), 3u);
  ctx.Cancel();
  JoinWithin(l);
}

TEST(Listener, NotificationRingsItsQueuesBellOrFillsItsMailbox) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  Options o;
  o.mailboxes = {"box"};
  auto l = ListenQueues({"alpha", "beta"}, db.ConnString(), ctx.scope(), o);
  ASSERT_TRUE(l.Start());
  ExpectConnected(l);

  Notify(db, "beta", "");
  Notify(db, "alpha", "payload 1");
  Notify(db, "box", "17");
  Notify(db, "box", "");
  EXPECT_EQ(RungWithin(*l.Bells().at("beta").front()), std::optional<unsigned>(Doorbell::kNotification));
  EXPECT_EQ(RungWithin(*l.Bells().at("alpha").front()), std::optional<unsigned>(Doorbell::kNotification));
  for (const char* want : {"17", ""}) {
    auto m = PopWithin(*l.Mailboxes().at("box"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Queue, "box");
    EXPECT_EQ(m->Data, want);
  }
  // Each line follows its ring or put.
  ASSERT_TRUE(rec.WaitFor("Listener: message sent to channel", 4));
  EXPECT_EQ(rec.Attr("Listener: received notification on channel", "channel"), "beta");
  EXPECT_EQ(rec.Attr("Listener: message sent to channel", "data"), "");
  // The payload of a queue's notification reaches the log line, no further.
  EXPECT_EQ(SentData(rec, "alpha"), (std::vector<std::string>{"payload 1"}));
  EXPECT_EQ(SentData(rec, "box"), (std::vector<std::string>{"17", ""}));
  ctx.Cancel();
  JoinWithin(l);
}

TEST(Listener, FullMailboxDropsWhileOthersKeepReceiving) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  Options o;
  o.mailboxes = {"box", "other"};
  auto l = ListenQueues({"beta"}, db.ConnString(), ctx.scope(), o);
  ASSERT_TRUE(l.Start());
  auto& box = *l.Mailboxes().at("box");
  // Each connected message follows the LISTEN of its channel.
  ASSERT_TRUE(test::Eventually([&] { return box.Size() == 1 && l.Mailboxes().at("other")->Size() == 1; }));
  ASSERT_TRUE(RungWithin(*l.Bells().at("beta").front()));
  // The connected message plus a backlog fill the mailbox to its capacity.
  while (box.TryPut(Message{Message::Kind::kNotified, "box", "backlog"}) == Mailbox::PutResult::kPut) {}
  ASSERT_EQ(box.Size(), kMailboxCapacity);

  Notify(db, "box", "dropped");
  Notify(db, "other", "kept");
  // A bell never fills: however many notifications, one ring is kept.
  for (int i = 0; i < 3; ++i) Notify(db, "beta", "kept too");
  auto connected = PopWithin(*l.Mailboxes().at("other"));
  ASSERT_TRUE(connected);
  auto kept = PopWithin(*l.Mailboxes().at("other"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Data, "kept");
  ASSERT_TRUE(rec.WaitFor("Listener: message sent to channel", 4));
  EXPECT_EQ(l.Bells().at("beta").front()->Pending(), 1u);
  EXPECT_EQ(rec.Count("Listener: channel is full, skipping message"), 1u);
  EXPECT_EQ(rec.Attr("Listener: channel is full, skipping message", "queue"), "box");
  EXPECT_EQ(rec.Attr("Listener: channel is full, skipping message", "data"), "dropped");
  EXPECT_EQ(box.Size(), kMailboxCapacity);
  ctx.Cancel();
  JoinWithin(l);
}

TEST(Listener, ShutdownWhileWaitingClosesPoolThenQueues) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  Options o;
  o.mailboxes = {"box"};
  auto l = ListenQueues({"alpha", "beta"}, db.ConnString(), ctx.scope(), o);
  ASSERT_TRUE(l.Start());
  ExpectConnected(l);
  auto countListening = [&] {
    return db.Value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  };
  ASSERT_EQ(countListening(), "1");

  ctx.Cancel();
  JoinWithin(l);
  for (const auto& [name, bells] : l.Bells()) {
    for (const auto& bell : bells) {
      EXPECT_TRUE(bell->Closed()) << name;
      EXPECT_EQ(bell->Wait(Scope::Never()).woke, Doorbell::Woke::kClosed) << name;
    }
  }
  auto& box = *l.Mailboxes().at("box");
  EXPECT_TRUE(box.Closed());
  auto m = box.Pop();
  EXPECT_EQ(m.kind, Message::Kind::kClosed);
  EXPECT_EQ(m.Queue, "");
  EXPECT_EQ(m.Data, "");
  // A stop is no failure: nothing is logged as an error.
  EXPECT_EQ(rec.Count("Listener: failed to receive notification"), 0u);
  EXPECT_EQ(rec.Count("Listener: context is done, exiting"), 1u);
  EXPECT_EQ(rec.Count("Listener: failed to listen on pool"), 0u);
  for (const auto& r : rec.Records()) EXPECT_LT(r.level, log::kError) << r.message;
  // The pool was closed: its connection goes away.
  EXPECT_TRUE(test::Eventually([&] { return countListening() == "0"; }, 5s)) << countListening();
}

TEST(Listener, UnusableConnectionStringClosesEveryQueue) {
  LogRecorder rec;
  CancelSource ctx;
  Options o;
  o.mailboxes = {"box"};
  auto l = ListenQueues({"alpha", "beta"}, "no_such_option=1", ctx.scope(), o);
  ASSERT_TRUE(l.Start());
  JoinWithin(l);
  EXPECT_EQ(rec.Count("Listener: failed to create connection pool"), 1u);
  EXPECT_FALSE(rec.Attr("Listener: failed to create connection pool", "error").empty());
  for (const auto& [name, bells] : l.Bells()) {
    for (const auto& bell : bells) {
      EXPECT_TRUE(bell->Closed()) << name;
      EXPECT_EQ(bell->Pending(), 0u);
    }
  }
  EXPECT_TRUE(l.Mailboxes().at("box")->Closed());
  EXPECT_EQ(l.Mailboxes().at("box")->Size(), 0u);
  EXPECT_FALSE(ctx.Cancelled());
}

TEST(Listener, NamesAreListenedOnExactlyAndStayNames) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  const std::vector<std::string> names = {
      "plain",
      "MixedCase",
      "with-hyphen",
      "with space",
      "quo\"te",
      "it's",
      "a; DROP TABLE drovane.task",
      "a; DROP TABLE drovane.task CASCADE",
      "\"; DROP TABLE drovane.task CASCADE; --",
  };
  auto l = ListenQueues(names, db.ConnString(), ctx.scope());
  ASSERT_TRUE(l.Start());
  ExpectConnected(l);
  EXPECT_EQ(rec.Count("Listener: failed to listen to queue"), 0u);
  EXPECT_EQ(db.Value("SELECT to_regclass('drovane.task') IS NOT NULL"), "t");

  for (const auto& name : names) Notify(db, name, "for " + name);
  for (const auto& name : names) {
    EXPECT_EQ(RungWithin(*l.Bells().at(name).front()), std::optional<unsigned>(Doorbell::kNotification)) << name;
  }
  ASSERT_TRUE(rec.WaitFor("Listener: message sent to channel", names.size()));
  for (const auto& name : names) EXPECT_EQ(SentData(rec, name), (std::vector<std::string>{"for " + name}));
  EXPECT_EQ(rec.Count("Listener: channel not found"), 0u);
  ctx.Cancel();
  JoinWithin(l);
}

TEST(Listener, UnacceptableNamesFailTheirListenOnly) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  const std::string longest(63, 'x');
  const std::string tooLong(64, 'x');
  auto l = ListenQueues({"", tooLong, longest, "good"}, db.ConnString(), ctx.scope());
  ASSERT_TRUE(l.Start());
  ExpectConnected(l);  // the failed names still get their connected messages
  std::vector<std::string> failed;
  for (const auto& r : rec.Records()) {
    if (r.message != "Listener: failed to listen to queue") continue;
    ASSERT_EQ(r.attrs.size(), 2u);
    EXPECT_EQ(r.attrs[0].key, "queue");
    EXPECT_EQ(r.attrs[1].key, "error");
    EXPECT_FALSE(r.attrs[1].value.text.empty());
    failed.push_back(r.attrs[0].value.text);
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"", tooLong}));

  Notify(db, longest, "y");
  EXPECT_TRUE(RungWithin(*l.Bells().at(longest).front()));
  ASSERT_TRUE(rec.WaitFor("Listener: message sent to channel", 1));
  EXPECT_EQ(SentData(rec, longest), (std::vector<std::string>{"y"}));

  Notify(db, "good", "x");
  EXPECT_TRUE(RungWithin(*l.Bells().at("good").front()));
  ASSERT_TRUE(rec.WaitFor("Listener: message sent to channel", 2));
  EXPECT_EQ(SentData(rec, "good"), (std::vector<std::string>{"x"}));
  ctx.Cancel();
  JoinWithin(l);
}

TEST(Listener, ServerRestartReconnectsAndSendsConnectedAgain) {
  test::PrivateCluster cluster;
  TempDatabase db(true, cluster.ConnString());
  LogRecorder rec;
  CancelSource ctx;
  Options o;
  o.acquirePause = 200ms;
  auto l = ListenQueues({"alpha", "beta"}, db.ConnString(), ctx.scope(), o);
  ASSERT_TRUE(l.Start());
  ExpectConnected(l);

  cluster.Stop();
  ASSERT_TRUE(rec.WaitFor("Listener: failed to receive notification"));
  ASSERT_TRUE(rec.WaitFor("Listener: failed to acquire connection", 3));
  std::vector<std::chrono::system_clock::time_point> acquireFailures;
  for (const auto& r : rec.Records()) {
    if (r.message == "Listener: failed to acquire connection") acquireFailures.push_back(r.time);
  }
  for (std::size_t i = 1; i < acquireFailures.size(); ++i) {
    EXPECT_GE(acquireFailures[i] - acquireFailures[i - 1], o.acquirePause);
  }
  for (const auto& [name, bells] : l.Bells()) {
    for (const auto& bell : bells) EXPECT_EQ(bell->Pending(), 0u) << name;
  }

  cluster.Restart();
  // So that a worker looks again after the outage, every bell is rung anew.
  ExpectConnected(l);
  Notify(db, "beta", "after");
  EXPECT_EQ(RungWithin(*l.Bells().at("beta").front()), std::optional<unsigned>(Doorbell::kNotification));
  ASSERT_TRUE(rec.WaitFor("Listener: message sent to channel", 1));
  EXPECT_EQ(SentData(rec, "beta"), (std::vector<std::string>{"after"}));
  EXPECT_EQ(rec.Count("Listener: failed to listen on pool"), 0u);
  ctx.Cancel();
  JoinWithin(l);
}

}  // namespace
}  // namespace drovane::listener
