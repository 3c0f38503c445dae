#include "listener/listener.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <optional>
#include <thread>

#include "core/scope.hpp"
#include "support/eventually.hpp"
#include "support/log_recorder.hpp"
#include "support/pg.hpp"

namespace drovane::listener {
namespace {

using namespace std::chrono_literals;
using test::LogRecorder;
using test::TempDatabase;

// The next message of chan, or nullopt when none came in time.
std::optional<Message> PopWithin(MessageChan& chan, std::chrono::milliseconds timeout = 20s) {
  CancelSource timer;
  std::jthread t([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, st, timeout, [] { return false; });
    timer.Cancel();
  });
  return chan.Pop(timer.scope());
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

void ExpectConnected(const Listener& l) {
  for (const auto& [name, chan] : l.Chans()) {
    auto m = PopWithin(*chan);
    ASSERT_TRUE(m) << "no connected message for " << name;
    EXPECT_EQ(m->Queue, name);
    EXPECT_EQ(m->Data, "Connected");
  }
}

TEST(Listener, OneConnectedMessagePerDistinctQueue) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  auto l = ListenQueues({"alpha", "beta", "alpha"}, db.ConnString(), ctx.scope());
  ASSERT_EQ(l.Chans().size(), 2u);
  ExpectConnected(l);
  // Logged just after the put that ExpectConnected saw.
  ASSERT_TRUE(rec.WaitFor("Listener: sent connected message to channel", 2));
  for (const auto& [name, chan] : l.Chans()) EXPECT_EQ(chan->Size(), 0u) << name;
  EXPECT_EQ(rec.Count("Listener: sent connected message to channel"), 2u);
  ctx.Cancel();
  JoinWithin(l);
}

TEST(Listener, NotificationBecomesAMessage) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  auto l = ListenQueues({"alpha", "beta"}, db.ConnString(), ctx.scope());
  ExpectConnected(l);

  Notify(db, "beta", "");
  Notify(db, "alpha", "payload 1");
  auto b = PopWithin(*l.Chans().at("beta"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Queue, "beta");
  EXPECT_EQ(b->Data, "");
  auto a = PopWithin(*l.Chans().at("alpha"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Queue, "alpha");
  EXPECT_EQ(a->Data, "payload 1");
  EXPECT_EQ(rec.Attr("Listener: received notification on channel", "channel"), "beta");
  EXPECT_EQ(rec.Attr("Listener: message sent to channel", "data"), "");
  ctx.Cancel();
  JoinWithin(l);
}

TEST(Listener, FullQueueDropsWhileOthersKeepReceiving) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  auto l = ListenQueues({"alpha", "beta"}, db.ConnString(), ctx.scope());
  auto& alpha = *l.Chans().at("alpha");
  // Each connected message follows the LISTEN of its queue.
  ASSERT_TRUE(test::Eventually([&] { return alpha.Size() == 1 && l.Chans().at("beta")->Size() == 1; }));
  // The connected message plus a backlog fill alpha to its capacity.
  while (alpha.TryPut(Message{"alpha", "backlog"}) == MessageChan::PutResult::kPut) {
  }
  ASSERT_EQ(alpha.Size(), kMessageChanCapacity);

  Notify(db, "alpha", "dropped");
  Notify(db, "beta", "kept");
  auto connected = PopWithin(*l.Chans().at("beta"));
  ASSERT_TRUE(connected);
  auto kept = PopWithin(*l.Chans().at("beta"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Data, "kept");
  EXPECT_EQ(rec.Count("Listener: channel is full, skipping message"), 1u);
  EXPECT_EQ(rec.Attr("Listener: channel is full, skipping message", "queue"), "alpha");
  EXPECT_EQ(rec.Attr("Listener: channel is full, skipping message", "data"), "dropped");
  EXPECT_EQ(alpha.Size(), kMessageChanCapacity);
  ctx.Cancel();
  JoinWithin(l);
}

TEST(Listener, ShutdownWhileWaitingClosesPoolThenQueues) {
  TempDatabase db;
  LogRecorder rec;
  CancelSource ctx;
  auto l = ListenQueues({"alpha", "beta"}, db.ConnString(), ctx.scope());
  ExpectConnected(l);
  auto countListening = [&] {
    return db.Value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query LIKE 'LISTEN%'");
  };
  ASSERT_EQ(countListening(), "1");

  ctx.Cancel();
  JoinWithin(l);
  for (const auto& [name, chan] : l.Chans()) {
    EXPECT_TRUE(chan->Closed()) << name;
    auto m = chan->Pop();
    EXPECT_EQ(m.Queue, "");
    EXPECT_EQ(m.Data, "");
  }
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
  auto l = ListenQueues({"alpha", "beta"}, "no_such_option=1", ctx.scope());
  JoinWithin(l);
  EXPECT_EQ(rec.Count("Listener: failed to create connection pool"), 1u);
  EXPECT_FALSE(rec.Attr("Listener: failed to create connection pool", "error").empty());
  for (const auto& [name, chan] : l.Chans()) {
    EXPECT_TRUE(chan->Closed()) << name;
    EXPECT_EQ(chan->Size(), 0u);
  }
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
  ExpectConnected(l);
  EXPECT_EQ(rec.Count("Listener: failed to listen to queue"), 0u);
  EXPECT_EQ(db.Value("SELECT to_regclass('drovane.task') IS NOT NULL"), "t");

  for (const auto& name : names) Notify(db, name, "for " + name);
  for (const auto& name : names) {
    auto m = PopWithin(*l.Chans().at(name));
    ASSERT_TRUE(m) << name;
    EXPECT_EQ(m->Queue, name);
    EXPECT_EQ(m->Data, "for " + name);
  }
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
  auto y = PopWithin(*l.Chans().at(longest));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->Data, "y");

  Notify(db, "good", "x");
  auto m = PopWithin(*l.Chans().at("good"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data, "x");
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
  for (const auto& [name, chan] : l.Chans()) EXPECT_EQ(chan->Size(), 0u) << name;

  cluster.Restart();
  ExpectConnected(l);
  Notify(db, "beta", "after");
  auto m = PopWithin(*l.Chans().at("beta"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Data, "after");
  EXPECT_EQ(rec.Count("Listener: failed to listen on pool"), 0u);
  ctx.Cancel();
  JoinWithin(l);
}

}  // namespace
}  // namespace drovane::listener
