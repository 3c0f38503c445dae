// The metrics endpoint under clients that misbehave: how long /healthz takes
// while slow clients hold every connection or a flood of connections comes
// in, how much memory oversized request heads cost, and how long a stop
// takes with every slot held.
//
//   build/bench/endpoint_bench [requests]
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "metrics/metrics.hpp"
#include "support/loopback.hpp"

namespace {

using namespace drovane;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// send may accept only part of the text, so the accepted prefix is dropped and the rest sent
// again. MSG_NOSIGNAL makes a connection the server has closed a plain false here; without it
// SIGPIPE would end the benchmark.
bool SendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One GET /healthz on a fresh connection, read to its end; its time, or a
// negative duration when it got no 200 within 5 s.
Clock::duration Health(int port) {
  // Started before the connect, so time spent getting a connection counts as latency too.
  const auto start = Clock::now();
  int fd = test::ConnectLoopback(port);
  if (fd < 0) return Clock::duration(-1);
  std::string got;
  if (SendAll(fd, "GET /healthz HTTP/1.1\r\n\r\n")) {
    for (;;) {
      // The 5000 ms bound each wait for more bytes and start again after each recv. The loop
      // otherwise ends when the server closes, so a connection left open after the answer would
      // add the full wait to the time.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[1024];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 200 ")) return Clock::duration(-1);
  return Clock::now() - start;
}

struct Latency {
  double p50 = 0, p99 = 0, max = 0;  // ms
  int failed = 0;
};

// A failed request is counted but leaves no sample, so the percentiles describe answered requests
// only.
Latency Measure(int port, int requests) {
  std::vector<double> ms;
  Latency l;
  for (int i = 0; i < requests; ++i) {
    auto d = Health(port);
    if (d.count() < 0) {
      ++l.failed;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(d).count());
  }
  std::sort(ms.begin(), ms.end());
  if (!ms.empty()) {
    // With 200 samples these are the sorted indexes 100, 198 and 199. With no samples the three
    // stay 0.
    l.p50 = ms[ms.size() / 2];
    l.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    l.max = ms.back();
  }
  return l;
}

// The verdict tests failed as well as max, because a run without a single answer has a max of 0.
void Print(const char* what, const Latency& l) {
  std::printf(
      "  %-44s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms  no answer %d  (target: max < 1000 ms, none "
      "unanswered: %s)\n",
      what, l.p50, l.p99, l.max, l.failed, l.max < 1000 && l.failed == 0 ? "ok" : "MISSED");
}

// VmHWM is the peak resident size of the whole process, clients and server together. It doesn't
// fall when memory is freed, so a difference of two readings shows only growth beyond the earlier
// peak.
long PeakRssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 200;
  auto reg = std::make_shared<metrics::Registry>();
  reg->Heartbeat(true);
  reg->ListenerConnected(true);
  std::atomic<bool> handlerEntered{false};
  std::vector<metrics::Route> extra;
  extra.push_back({"/wait",
                   [&](const metrics::Request& r) {
                     // Set before the wait, so main can tell that the handler is running before it
                     // times the stop.
                     handlerEntered = true;
                     r.stop.Wait();
                     return metrics::Response{};
                   },
                   metrics::Runs::kOnHandlerThread});
  // Port 0 lets the kernel pick a free port, which Port() then reports.
  auto server = metrics::Server::Start({"127.0.0.1", 0}, reg, std::move(extra));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().What().c_str());
    return 1;
  }
  const int port = (*server)->Port();
  const metrics::Limits limits;
  std::printf("endpoint_bench: %d GET /healthz each, %d connection slots\n", requests, limits.maxConnections);

  Print("idle", Measure(port, requests));

  // Slow clients: one more than there are slots, each a byte at a time.
  std::vector<int> slow;
  for (int i = 0; i <= limits.maxConnections; ++i) {
    int fd = test::ConnectLoopback(port);
    // The head lacks its closing blank line, so the request stays incomplete while the connection
    // is held.
    if (fd >= 0 && SendAll(fd, "GET /healthz HTTP/1.1\r\nX-Slow: ")) slow.push_back(fd);
  }
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      // MSG_DONTWAIT keeps one full socket buffer from delaying the bytes for the other clients.
      for (int fd : slow) (void)::send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(50ms);
    }
  });
  Print("every slot held by a slow client", Measure(port, requests));
  done = true;
  // The thread reads slow without a lock, so it must have ended before the descriptors are closed
  // and the vector cleared.
  trickle.join();
  for (int fd : slow) ::close(fd);
  slow.clear();

  // A flood: connections opened and left idle as fast as one thread can.
  done = false;
  std::atomic<long> flooded{0};
  std::thread flood([&] {
    std::vector<int> held;
    while (!done) {
      int fd = test::ConnectLoopback(port);
      if (fd >= 0) {
        held.push_back(fd);
        ++flooded;
      }
      // Bounds the descriptors the flood holds: the 501st connection pushes out the oldest,
      // leaving 500.
      if (held.size() > 500) {
        ::close(held.front());
        held.erase(held.begin());
      }
    }
    for (int fd : held) ::close(fd);
  });
  const auto floodStart = Clock::now();
  const Latency underFlood = Measure(port, requests);
  const double floodSeconds = std::chrono::duration<double>(Clock::now() - floodStart).count();
  done = true;
  flood.join();
  char what[96];
  // Printed after the flood because the label carries its rate: 1,000 connections during a 2 s
  // measurement give 500/s.
  std::snprintf(what, sizeof what, "a flood of %.0f connections/s", static_cast<double>(flooded) / floodSeconds);
  Print(what, underFlood);

  // Oversized heads: 8 clients each sending a 64 MB header line.
  const std::string chunk(1 << 20, 'a');
  // Read once chunk is filled, so that its own 1 MB isn't taken for growth.
  const long rssBefore = PeakRssKb();
  std::size_t sentTotal = 0;
  for (int i = 0; i < 8; ++i) {
    int fd = test::ConnectLoopback(port);
    if (fd < 0) continue;
    if (SendAll(fd, "GET /healthz HTTP/1.1\r\nX-Big: ")) {
      // Up to 64 chunks of 1 MB per client, 512 MB over all 8. A chunk that fails partway ends the
      // loop and isn't counted.
      for (std::size_t sent = 0; sent < (std::size_t{64} << 20) && SendAll(fd, chunk); sent += chunk.size()) {
        sentTotal += chunk.size();
      }
    }
    ::close(fd);
  }
  const long rssGrowth = PeakRssKb() - rssBefore;
  std::printf(
      "  8 header lines of 64 MB: %zu MB taken before the server cut them off, peak RSS +%ld kB "
      "(target < 8192 kB: %s)\n",
      sentTotal >> 20, rssGrowth, rssGrowth < 8192 ? "ok" : "MISSED");

  // The stop, with every slot held and a handler waiting for it.
  for (int i = 0; i < limits.maxConnections - 1; ++i) {
    int fd = test::ConnectLoopback(port);
    if (fd >= 0 && SendAll(fd, "GET /healthz HTTP/1.1\r\nX-Slow: ")) slow.push_back(fd);
  }
  // The unfinished requests above number one less than the slots, which leaves one for this
  // request.
  int waiting = test::ConnectLoopback(port);
  (void)SendAll(waiting, "GET /wait HTTP/1.1\r\n\r\n");
  while (!handlerEntered) std::this_thread::sleep_for(1ms);
  const auto stopStart = Clock::now();
  // Resets the smart pointer inside the result, so the time measured is that of destroying the
  // server.
  server->reset();
  const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();
  std::printf("  stop with every slot held and a handler running: %.2f ms (target < 100 ms: %s)\n", stopMs,
              stopMs < 100 ? "ok" : "MISSED");
  ::close(waiting);
  // A missed target shows only in the printed text; status 1 means that the server did not start.
  return 0;
}
