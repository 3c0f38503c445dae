// The bounded HTTP endpoint: refusals, slots, time-outs, handler threads and
// its stop, against raw sockets that misbehave on purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "support/eventually.hpp"
#include "support/posix.hpp"
#include "support/raw_http.hpp"

namespace drovane::metrics {
namespace {

using namespace std::chrono_literals;
using test::RawConn;
using test::RawRequest;

// Records the two events the health check needs, so /healthz answers 200 with ok and a line feed.
// Another status in a test then comes from the endpoint and not from the state of the node.
std::shared_ptr<Registry> HealthyRegistry() {
  auto reg = std::make_shared<Registry>();
  reg->Heartbeat(true);
  reg->ListenerConnected(true);
  return reg;
}

// Limits under which a server that waited on a client would never answer
// within a test: every refusal below must come without waiting.
Limits Patient() {
  // The other limits keep their defaults; a test that needs a smaller cap lowers it on the
  // returned copy.
  Limits l;
  l.readTimeout = 1h;
  l.writeTimeout = 1h;
  return l;
}

TEST(Endpoint, RefusesWhatItDoesNotServeAtOnce) {
  auto server = Server::Start({"127.0.0.1", 0}, HealthyRegistry(), {}, Patient());
  ASSERT_TRUE(server) << server.error().What();
  const int port = (*server)->Port();

  std::string manyHeaders = "GET /healthz HTTP/1.1\r\n";
  // Forty lines, none of them long, so this case is about their number and not about the length of
  // one.
  for (int i = 0; i < 40; ++i) manyHeaders += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string name;
    std::string request;  // sent as is; the connection stays open for writing
    int status;
    std::string body;  // empty: not checked
  };
  // The status has to follow from what has arrived so far. A refused method needs neither the
  // announced body nor the end of the headers, and a line that is too long is refused though its
  // end never comes: 3000 characters of target give 414, 9000 of a header give 431. The last three
  // cases show what must pass: a query string, a leading blank line with bare line feeds, and
  // HEAD.
  const Case cases[] = {
      {"post with a body that never comes", "POST /healthz HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 405, ""},
      {"put with a body that never comes", "PUT /healthz HTTP/1.1\r\nContent-Length: 100\r\n\r\n", 405, ""},
      {"post whose headers never end", "POST /healthz HTTP/1.1\r\nHost: x\r\n", 405, ""},
      {"delete", "DELETE /metrics HTTP/1.0\r\n\r\n", 405, ""},
      {"other version", "GET /healthz HTTP/2.0\r\n\r\n", 505, ""},
      {"target not a path", "GET healthz HTTP/1.1\r\n\r\n", 400, ""},
      {"no request line", "GARBAGE\r\n\r\n", 400, ""},
      {"request line too long, never ended", "GET /" + std::string(3000, 'a'), 414, ""},
      {"header line too long, never ended", "GET /healthz HTTP/1.1\r\nX: " + std::string(9000, 'a'), 431, ""},
      {"too many header lines", manyHeaders + "\r\n", 431, ""},
      {"unknown path", "GET /nope HTTP/1.1\r\n\r\n", 404, "not found\n"},
      {"health with a query", "GET /healthz?verbose=1 HTTP/1.1\r\nHost: localhost\r\n\r\n", 200, "ok\n"},
      {"bare line feeds after a blank line", "\r\nGET /healthz HTTP/1.0\n\n", 200, "ok\n"},
      {"head", "HEAD /healthz HTTP/1.1\r\n\r\n", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = RawRequest(port, c.request);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name << "\n" << a->head;
    // HEAD is listed with an empty body and so is skipped here; its answer is checked after the
    // loop.
    if (!c.body.empty()) {
      EXPECT_EQ(a->body, c.body) << c.name;
    }
    // Refusals announce the close as well, so a client knows not to send a second request on the
    // connection.
    EXPECT_NE(a->head.find("Connection: close\r\n"), std::string::npos) << c.name;
  }

  auto post = RawRequest(port, "POST /healthz HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(post);
  // HTTP requires an answer of 405 to name the methods that the target does allow.
  EXPECT_NE(post->head.find("Allow: GET, HEAD\r\n"), std::string::npos);
  auto head = RawRequest(port, "HEAD /healthz HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(head);
  // The length is that of the body a GET would get, the two letters of ok and a line feed,
  // although no body follows.
  EXPECT_NE(head->head.find("Content-Length: 3\r\n"), std::string::npos) << head->head;
  EXPECT_EQ(head->body, "");
}

// A browser made to load this port under a name of another site (DNS
// rebinding) sends that name as Host: such a request reads nothing, on any
// route; the names of the address, of loopback and those configured pass.
TEST(Endpoint, AnswersOnlyTheHostNamesItIsReachedBy) {
  Address address{"0.0.0.0", 0, {"dash.example.com", "10.1.2.3", "[fd00::7]"}};
  auto server = Server::Start(address, HealthyRegistry());
  ASSERT_TRUE(server) << server.error().What();
  const int port = (*server)->Port();
  struct Case {
    std::string host;  // the Host header line's value; "-": none
    int status;
    std::uint32_t to = 0x7f000001;  // the address connected to
  };
  const std::string p = std::to_string(port);
  // Letter case, a trailing dot and blanks around the name do not matter, and a port need not be
  // the server's own: 443 and 8080 pass. IPv6 addresses compare by value, so [0:0::1] equals
  // [::1]. A name has to match as a whole: localhost.evil.example only begins like a good one and
  // gets 421. An empty Host, a port that is not a number and a broken bracket are refused, while a
  // request without any Host line passes.
  const Case cases[] = {
      {"localhost", 200},
      {"localhost:" + p, 200},
      {"LocalHost.", 200},
      {"127.0.0.1:" + p, 200},
      {"[::1]:" + p, 200},
      {"[0:0::1]", 200},
      {"0.0.0.0:" + p, 200},  // the address's host as given
      {"dash.example.com", 200},
      {"DASH.example.com:443", 200},
      {" 10.1.2.3 ", 200},
      {"[fd00:0::7]:8080", 200},
      {"127.0.0.2:" + p, 200, 0x7f000002},  // the local address the connection reached
      {"-", 200},
      {"evil.example", 421},
      {"evil.example:" + p, 421},
      {"localhost.evil.example", 421},
      {"dash.example.com.evil.example", 421},
      {"127.0.0.1.nip.io", 421},
      {"127.0.0.2", 421},  // not the address this connection reached
      {"", 421},
      {"localhost:http", 421},
      {"[::1", 421},
      {"[::1]x", 421},
  };
  for (const auto& c : cases) {
    // The unknown path is included because the host check comes before routing: a foreign name
    // gets 421 there too, and only an accepted one gets the 404.
    for (const char* path : {"/healthz", "/metrics", "/nope"}) {
      SCOPED_TRACE(c.host + " " + path);
      test::RawConn conn(port, c.to);
      ASSERT_TRUE(conn.Ok());
      std::string request = std::string("GET ") + path + " HTTP/1.1\r\n";
      // No space is added after the colon, so a case can bring its own blanks. An empty host sends
      // a Host line without a value, which is not the same as sending no line.
      if (c.host != "-") request += "Host:" + c.host + "\r\n";
      ASSERT_TRUE(conn.Send(request + "\r\n"));
      auto text = conn.ReadToEnd(10s);
      ASSERT_TRUE(text);
      auto a = test::ParseAnswer(*text);
      ASSERT_TRUE(a);
      const bool known = std::string_view(path) != "/nope";
      EXPECT_EQ(a->status, c.status == 200 && !known ? 404 : c.status) << a->head;
      // The metrics text is made of names that begin with drovane_, so this shows that none of it
      // came along with the refusal.
      if (c.status == 421) {
        EXPECT_EQ(a->body.find("drovane_"), std::string::npos) << a->body;
      }
    }
  }
  // Two Host lines are refused with 400 even though the first is acceptable. The second is spelled
  // in small letters, so header names have to be compared without regard to case.
  auto twice = RawRequest(port, "GET /metrics HTTP/1.1\r\nHost: localhost\r\nhost: evil.example\r\n\r\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 400);
}

TEST(Endpoint, HealthAnswersWhileSlowClientsHoldEverySlot) {
  Limits l = Patient();
  l.maxConnections = 4;
  auto server = Server::Start({"127.0.0.1", 0}, HealthyRegistry(), {}, l);
  ASSERT_TRUE(server) << server.error().What();
  const int port = (*server)->Port();

  // Twice as many as there are slots, each half-way through its request.
  std::vector<RawConn> slow;
  // Each request stops inside a header line, so it can be neither answered nor refused yet. The
  // read time-out of an hour frees no slot during the test; a new client has to take the place of
  // an older one.
  for (int i = 0; i < 8; ++i) {
    slow.emplace_back(port);
    ASSERT_TRUE(slow.back().Ok());
    ASSERT_TRUE(slow.back().Send("GET /healthz HTTP/1.1\r\nX-Slow: "));
  }
  for (int round = 0; round < 3; ++round) {
    auto a = RawRequest(port, "GET /healthz HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(a) << round;
    EXPECT_EQ(a->status, 200);
    // The slow ones keep trickling.
    for (auto& s : slow) (void)s.Send("x");
  }
}

TEST(Endpoint, HoldsNoMoreConnectionsThanItsCap) {
  Limits l = Patient();
  l.maxConnections = 4;
  auto server = Server::Start({"127.0.0.1", 0}, HealthyRegistry(), {}, l);
  ASSERT_TRUE(server) << server.error().What();
  // Taken after the start, so the descriptors the server needs for itself are already in the
  // number.
  const int before = test::OpenFdCount();

  constexpr int kClients = 50;
  std::vector<RawConn> idle;
  for (int i = 0; i < kClients; ++i) {
    idle.emplace_back((*server)->Port());
    ASSERT_TRUE(idle.back().Ok());
  }
  // All but the last few are closed by the server as newer ones come in.
  EXPECT_TRUE(test::Eventually([&] {
    int closed = 0;
    for (auto& c : idle) closed += c.PeerClosed() ? 1 : 0;
    // With 50 clients and 4 slots exactly 46 must see the close. More would mean that clients are
    // dropped while there is room for them, fewer that the cap is exceeded.
    return closed == kClients - l.maxConnections;
  }));
  // Both ends of each connection live in this process. The test still holds its 50 client sockets,
  // so they are taken off, and what remains is the server's side, at most 4.
  EXPECT_LE(test::OpenFdCount() - before - kClients, l.maxConnections);
  auto a = RawRequest((*server)->Port(), "GET /healthz HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST(Endpoint, AClientThatDoesNotFinishItsRequestIsClosedAfterTheReadTimeout) {
  Limits l;
  l.readTimeout = 200ms;
  auto server = Server::Start({"127.0.0.1", 0}, HealthyRegistry(), {}, l);
  ASSERT_TRUE(server) << server.error().What();
  RawConn c((*server)->Port());
  ASSERT_TRUE(c.Ok());
  // The request line is complete but the blank line that ends the headers never comes. The client
  // is told so with a 408 before the close, instead of just losing the connection.
  ASSERT_TRUE(c.Send("GET /healthz HTTP/1.1\r\n"));
  auto text = c.ReadToEnd(30s);
  ASSERT_TRUE(text);
  auto a = test::ParseAnswer(*text);
  ASSERT_TRUE(a) << *text;
  EXPECT_EQ(a->status, 408);
}

TEST(Endpoint, RoutesOnHandlerThreadsDoNotHoldTheLoop) {
  // The handlers refer to these two, so they are declared before the server and outlive it.
  std::atomic<int> entered{0};
  CancelSource release;
  std::vector<Route> routes;
  routes.push_back({"/slow",
                    [&](const Request& r) {
                      // Counted on entry, so the test can tell when the handler thread is taken.
                      // The loop below also ends on the server's stop, so a test that returns
                      // early at a failed assertion does not leave the handler running.
                      ++entered;
                      while (!release.Cancelled() && !r.stop.Cancelled()) release.scope().WaitFor(10ms);
                      // The query is echoed so that each answer can be matched to its request.
                      return Response{200, "text/plain; charset=utf-8", "slow " + std::string(r.query) + "\n", {}};
                    },
                    Runs::kOnHandlerThread});
  // Runs in the loop itself and so needs neither a handler thread nor a place in the queue.
  routes.push_back({"/quick", [](const Request& r) { return Response{200, "text/plain", std::string(r.method), {{"X-Extra", "1"}}}; },
                    Runs::kInLoop});
  Limits l = Patient();
  // One running and one queued request make room for two slow ones, so the third is the first to
  // be refused.
  l.handlerThreads = 1;
  l.maxQueued = 1;
  auto server = Server::StartRoutes({"127.0.0.1", 0}, std::move(routes), l);
  ASSERT_TRUE(server) << server.error().What();
  const int port = (*server)->Port();

  // One runs and one waits for the only handler thread; a third is refused.
  // (The loop reads the second request before it accepts the third.)
  RawConn first(port);
  ASSERT_TRUE(first.Send("GET /slow?n=1 HTTP/1.1\r\n\r\n"));
  // Without this wait the first request might still sit in the queue when the second arrives, and
  // the second would then be the one refused.
  ASSERT_TRUE(test::Eventually([&] { return entered.load() == 1; }));
  RawConn second(port);
  ASSERT_TRUE(second.Send("GET /slow?n=2 HTTP/1.1\r\n\r\n"));
  auto third = RawRequest(port, "GET /slow?n=3 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 503);
  auto quick = RawRequest(port, "GET /quick HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->status, 200);
  EXPECT_EQ(quick->body, "GET");
  EXPECT_NE(quick->head.find("X-Extra: 1\r\n"), std::string::npos);

  release.Cancel();
  // Both were taken on, so both are answered after the release: the queued one runs once the
  // thread is free.
  for (auto* c : {&first, &second}) {
    auto text = c->ReadToEnd(30s);
    ASSERT_TRUE(text);
    auto a = test::ParseAnswer(*text);
    ASSERT_TRUE(a) << *text;
    EXPECT_EQ(a->body, c == &first ? "slow n=1\n" : "slow n=2\n");
  }
}

TEST(Endpoint, AHandlerThatThrowsIsAnsweredAndTheServerGoesOn) {
  struct Case {
    const char* path;
    Runs runs;
    bool outOfMemory;
    int status;
  };
  // The same two failures are tried in both places a handler can run: bad_alloc gives 503 and
  // runtime_error gives 500, whichever thread it was thrown on.
  const Case cases[] = {
      {"/loop-oom", Runs::kInLoop, true, 503},
      {"/loop-error", Runs::kInLoop, false, 500},
      {"/thread-oom", Runs::kOnHandlerThread, true, 503},
      {"/thread-error", Runs::kOnHandlerThread, false, 500},
  };
  std::vector<Route> routes;
  for (const auto& c : cases) {
    // The flag is copied into the handler, so the handler does not depend on the loop variable.
    routes.push_back({c.path,
                      [oom = c.outOfMemory](const Request&) -> Response {
                        if (oom) throw std::bad_alloc();
                        throw std::runtime_error("broken");
                      },
                      c.runs});
  }
  routes.push_back({"/healthz", [](const Request&) { return Response{200, "text/plain", "ok\n", {}}; }, Runs::kInLoop});
  auto server = Server::StartRoutes({"127.0.0.1", 0}, std::move(routes));
  ASSERT_TRUE(server) << server.error().What();
  for (const auto& c : cases) {
    auto a = RawRequest((*server)->Port(), std::string("GET ") + c.path + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(a) << c.path;
    EXPECT_EQ(a->status, c.status) << c.path;
  }
  // Asked after all four throws, so an answer shows that the loop outlived them.
  auto a = RawRequest((*server)->Port(), "GET /healthz HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST(Endpoint, AnOversizedHeadIsCutOffAndTheServerGoesOn) {
  auto server = Server::Start({"127.0.0.1", 0}, HealthyRegistry());
  ASSERT_TRUE(server) << server.error().What();
  RawConn big((*server)->Port());
  ASSERT_TRUE(big.Ok());
  // 64 MB of one header line: the server stops reading long before.
  std::size_t sent = 0;
  // One chunk is 1 MiB, so the loop below ends after at most 64 of them even if nothing is cut.
  const std::string chunk(1 << 20, 'a');
  // The cut shows as a failed send. Socket buffers may take some data after the server has stopped
  // reading, so the first chunks can still succeed.
  bool cut = !big.Send("GET /healthz HTTP/1.1\r\nX-Big: ");
  while (!cut && sent < (std::size_t{64} << 20)) {
    cut = !big.Send(chunk);
    sent += chunk.size();
  }
  EXPECT_TRUE(cut) << "the server read " << sent << " bytes of one header";
  auto a = RawRequest((*server)->Port(), "GET /healthz HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}

TEST(Endpoint, StopClosesClientsAndWaitsForARunningHandler) {
  std::atomic<bool> entered{false};
  std::atomic<bool> sawStop{false};
  std::vector<Route> routes;
  routes.push_back({"/wait",
                    [&](const Request& r) {
                      entered = true;
                      // Nothing but the server's stop ends this wait, so the handler is certain to
                      // be running when the server goes away.
                      r.stop.Wait();
                      sawStop = true;
                      return Response{};
                    },
                    Runs::kOnHandlerThread});
  auto server = Server::StartRoutes({"127.0.0.1", 0}, std::move(routes), Patient());
  ASSERT_TRUE(server) << server.error().What();
  RawConn waiting((*server)->Port());
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\n\r\n"));
  RawConn trickling((*server)->Port());
  // The blank line is missing, so this request never reaches the handler. It stands for a client
  // that is still being read.
  ASSERT_TRUE(trickling.Send("GET /wait HTTP/1.1\r\n"));
  ASSERT_TRUE(test::Eventually([&] { return entered.load(); }));

  // Destroys the server. This must not return before the handler has ended, since the handler
  // writes to locals of this test; sawStop is therefore read right after it, without waiting.
  server->reset();
  EXPECT_TRUE(sawStop.load());
  // Only the end of the stream is asked for, not an answer: neither client may be left hanging.
  EXPECT_TRUE(waiting.ReadToEnd(10s).has_value());
  EXPECT_TRUE(trickling.ReadToEnd(10s).has_value());
}

// Start() brings its own /metrics route, so an extra one with the same path collides. That is an
// error at the start and not a silent choice between the two.
TEST(Endpoint, ARouteTwiceIsAnError) {
  std::vector<Route> extra;
  extra.push_back({"/metrics", [](const Request&) { return Response{}; }, Runs::kInLoop});
  auto server = Server::Start({"127.0.0.1", 0}, HealthyRegistry(), std::move(extra));
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().What(), "route /metrics is registered twice");
}

}  // namespace
}  // namespace drovane::metrics
