// What a node counts about its work, and the HTTP endpoint that shows it.
//
// A Registry collects counters, gauges and histograms from the worker loops,
// the listener and the heartbeat (each method is safe from any thread), and
// renders them in the Prometheus text format. A Server serves GET /metrics and
// GET /healthz from a registry, plus any routes its owner adds, on threads it
// owns.
//
//   auto reg = std::make_shared<metrics::Registry>();
//   reg->TaskCompleted("emails");
//   auto server = metrics::Server::Start({"127.0.0.1", 9187}, reg);
//   ... destroying the server stops it and joins its threads ...
//
// The server is bounded, so that nothing that reaches its port can starve the
// service: one loop thread serves every connection without ever waiting on
// one client; it holds at most Limits::maxConnections of them (a new one
// takes the slot of the oldest that has not sent its request yet, or is
// closed at once when there is none), reads at most Limits::maxHeaderBytes of
// a request, gives each client Limits::readTimeout to send its request and as
// long to take the answer, answers only GET and HEAD, and POST on the routes
// that take it (anything else gets 405 as soon as its request line is read,
// without waiting for a body; a body is never read) and closes every
// connection after one answer. Out of memory, a request is refused with
// 503; no exception leaves the server.
//
// Host names. A request that carries a Host header is answered only when the
// header names this server: "localhost", 127.0.0.1 or [::1], the address's
// host as given, the local address that the connection reached (so that a
// wildcard address is reached by any of the machine's addresses), or one of
// Address::names; any port, or none. Anything else gets 421, before any
// route runs: a page of another site that a browser was made to load from
// this port by a name of the attacker's (DNS rebinding) reads nothing. Two
// Host headers get 400. A request without one (a browser always sends it) is
// answered.
//
// Routes. A Route maps one exact path, or every path under a prefix (the
// query is passed apart), for GET and HEAD or for POST, to a Handler that
// returns status, content type and body; the server adds the headers, leaves
// the body out for HEAD, answers 405 for a path routed for the other
// methods only, and 404 for other paths.
// Where a handler runs is part of its route:
//   - Runs::kInLoop: on the loop thread, for answers made from memory under a
//     short lock (such as /healthz). It must never block: while it runs, no
//     other client is served.
//   - Runs::kOnHandlerThread: on one of Limits::handlerThreads threads, for
//     anything that may wait (a database read, such as /metrics' count of
//     waiting tasks). While all of them are busy, at most Limits::maxQueued
//     requests wait for one; beyond that the answer is 503 at once. Such a
//     handler should end soon once Request::stop is cancelled: the server's
//     stop waits for it.
// A handler that throws gets 500 (503 for std::bad_alloc); the server goes on.
//
//   std::vector<metrics::Route> extra;
//   extra.push_back({"/api/status", [](const metrics::Request& r) {
//     return metrics::Response{200, "application/json", ReadStatus(r.stop)};
//   }, metrics::Runs::kOnHandlerThread});
//   auto server = metrics::Server::Start(address, reg, std::move(extra));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/lifecycle.hpp"
#include "core/mutex.hpp"
#include "core/scope.hpp"

namespace drovane::metrics {

// Cumulative histogram with fixed upper bounds (seconds).
class Histogram {
 public:
  explicit Histogram(std::vector<double> bounds);
  void Observe(double seconds);
  // Lines "<name>_bucket{<labels>le=...} n", _sum and _count.
  void Render(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::vector<double> bounds_;
  std::vector<std::uint64_t> counts_;  // per bucket, not cumulative; last is +Inf
  double sum_ = 0;
  std::uint64_t count_ = 0;
};

class Registry;

// The guards below do nothing when the registry is null.

// Counts a running command: busy while alive, and its run time on destruction.
class TaskRun {
 public:
  TaskRun(Registry* reg, std::string queue);
  TaskRun(TaskRun&&) = delete;
  ~TaskRun();

 private:
  Registry* reg_;
  std::string queue_;
  std::chrono::steady_clock::time_point start_;
};

// Observes the time of a claim on destruction.
class ClaimTimer {
 public:
  explicit ClaimTimer(Registry* reg) : reg_(reg), start_(std::chrono::steady_clock::now()) {}
  ClaimTimer(ClaimTimer&&) = delete;
  ~ClaimTimer();

 private:
  Registry* reg_;
  std::chrono::steady_clock::time_point start_;
};

// The listener's connection: connected while alive.
class ListenerConnection {
 public:
  explicit ListenerConnection(Registry* reg);
  ListenerConnection(ListenerConnection&&) = delete;
  ~ListenerConnection();

 private:
  Registry* reg_;
};

// Waiting tasks per queue, read from the database.
using WaitingCounter = std::function<Result<std::map<std::string, std::int64_t>>()>;

class Registry {
 public:
  Registry();

  // Queues that get series (at zero) before anything happened on them.
  void DeclareQueues(const std::vector<std::string>& queues);

  void TaskCompleted(std::string_view queue);
  // One per failure row written.
  void TaskFailed(std::string_view queue);
  // A task given back for another attempt; reason such as "aborted",
  // "interrupted" or "backoff".
  void TaskReleased(std::string_view queue, std::string_view reason);
  void ObserveTaskDuration(std::string_view queue, std::chrono::nanoseconds d);
  void ObserveClaimDuration(std::chrono::nanoseconds d);
  void WorkerBusy(std::string_view queue, int delta);
  // A line on a command's progress descriptor that was not a progress
  // document (not JSON, not an object, too long, not UTF-8), and ignored.
  void ProgressLineMalformed(std::string_view queue);
  // One statement that wrote the progress of this node's running tasks.
  void ProgressWritten();

  void ListenerConnected(bool connected);
  // The outcome of a heartbeat (or of the registration, which counts as one).
  void Heartbeat(bool reachedDatabase);
  // Spans of runs that the trace export dropped (its queue was full, or a
  // send failed).
  void TraceSpansDropped(std::uint64_t n);

  // Reads waiting tasks at scrape time; a result is reused for cacheFor.
  void SetWaitingCounter(WaitingCounter counter, std::chrono::nanoseconds cacheFor = std::chrono::seconds(5));

  // The text exposition of every metric.
  std::string Render();

  struct Health {
    bool ok = false;
    std::string reason;  // one line; "ok" when healthy
  };
  // Healthy while the last heartbeat reached the database and the listener is
  // connected.
  Health CheckHealth() const;

 private:
  friend class TaskRun;
  struct QueueCounters {
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;
    std::map<std::string, std::uint64_t, std::less<>> released;
    std::int64_t busy = 0;
    std::uint64_t progressMalformed = 0;
    Histogram duration;
    QueueCounters();
  };
  QueueCounters& queueLocked(std::string_view queue) DROVANE_REQUIRES(mu_);
  std::map<std::string, std::int64_t> waiting() DROVANE_EXCLUDES(mu_, waitingMu_);

  // Written by workers, the node and the listener; read by the endpoint.
  mutable Mutex mu_;
  std::map<std::string, QueueCounters, std::less<>> queues_ DROVANE_GUARDED_BY(mu_);
  Histogram claim_ DROVANE_GUARDED_BY(mu_);
  bool listenerConnected_ DROVANE_GUARDED_BY(mu_) = false;
  bool heartbeatOk_ DROVANE_GUARDED_BY(mu_) = false;
  bool heartbeatSeen_ DROVANE_GUARDED_BY(mu_) = false;
  std::uint64_t heartbeatFailures_ DROVANE_GUARDED_BY(mu_) = 0;
  std::uint64_t traceSpansDropped_ DROVANE_GUARDED_BY(mu_) = 0;
  std::uint64_t progressWrites_ DROVANE_GUARDED_BY(mu_) = 0;

  // The waiting count's cache: one database read at a time, never under mu_.
  Mutex waitingMu_;
  WaitingCounter waitingCounter_ DROVANE_GUARDED_BY(waitingMu_);
  std::chrono::nanoseconds waitingCacheFor_ DROVANE_GUARDED_BY(waitingMu_){};
  std::chrono::steady_clock::time_point waitingAt_ DROVANE_GUARDED_BY(waitingMu_){};
  std::map<std::string, std::int64_t> waiting_ DROVANE_GUARDED_BY(waitingMu_);
  bool waitingValid_ DROVANE_GUARDED_BY(waitingMu_) = false;
};

// Escapes a label value: backslash, double quote and newline.
std::string LabelValue(std::string_view v);

struct Address {
  Address(std::string h, int p, std::vector<std::string> n = {}) : host(std::move(h)), port(p), names(std::move(n)) {}
  std::string host;
  int port = 0;  // 0: any free port
  // More names (without a port) that clients may give in their Host header.
  std::vector<std::string> names;
};

// One request, as a handler sees it. The texts stay valid during the call.
struct Request {
  std::string_view method;  // "GET" or "HEAD", or "POST" on a route that takes it
  std::string_view path;    // the target up to "?"
  std::string_view query;   // the target after "?"; empty when none
  Scope stop;               // cancelled when the server stops
  std::string_view head = {};    // the header lines, each ending with CRLF or LF
  std::string_view client = {};  // the client's address, such as 127.0.0.1 or ::1

  // The value of the first header of that name (in any case), without the
  // blanks around it; nullopt when there is none.
  std::optional<std::string_view> Header(std::string_view name) const;
  // How many headers of that name it carries.
  int HeaderCount(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body;
  // More header lines, such as {"Cache-Control", "no-store"}.
  std::vector<std::pair<std::string, std::string>> headers;
};

using Handler = std::function<Response(const Request&)>;

enum class Runs {
  kInLoop,           // on the loop thread: must not block
  kOnHandlerThread,  // on a handler thread: may wait
};

struct Route {
  std::string path;  // matched exactly, without the query
  Handler handler;
  Runs runs = Runs::kOnHandlerThread;
  // Also every path that starts with path (which then ends with "/"); an
  // exact route of the same path wins.
  bool prefix = false;
  // Takes POST (its body is not read) instead of GET and HEAD; the other
  // methods get 405.
  bool post = false;
};

// The bounds of the server; the defaults are the product's.
struct Limits {
  int maxConnections = 32;                       // connections held at once
  std::size_t maxRequestLine = 2048;             // bytes of the request line
  std::size_t maxHeaderBytes = 8192;             // bytes of the whole request head
  int maxHeaders = 32;                           // header lines
  std::chrono::milliseconds readTimeout{5000};   // from accept to the end of the head
  std::chrono::milliseconds writeTimeout{5000};  // to send the whole answer
  // After an answer, how long (and how many bytes) of what the client still
  // sends is read and dropped before closing, so that the answer is not cut
  // off by a reset.
  std::chrono::milliseconds lingerTimeout{1000};
  std::size_t lingerBytes = std::size_t{1} << 20;
  int handlerThreads = 2;
  int maxQueued = 8;  // requests waiting for a handler thread
};

// The HTTP endpoint over a registry, with the shape of core/lifecycle.hpp:
// Bind takes the address, Start starts the loop and handler threads, Stop
// (and the destructor) ends them at once.
class Server final : public Service {
 public:
  // Binds the address (the error names it when that fails) for serving
  // /metrics, /healthz and the extra routes; starts no thread. A path routed
  // twice is an error.
  static Result<std::unique_ptr<Server>> Bind(const Address& address, std::shared_ptr<Registry> registry,
                                              std::vector<Route> extra = {}, Limits limits = {});
  // Binds for the given routes alone.
  static Result<std::unique_ptr<Server>> BindRoutes(const Address& address, std::vector<Route> routes,
                                                    Limits limits = {});
  // Bind, then Start.
  static Result<std::unique_ptr<Server>> Start(const Address& address, std::shared_ptr<Registry> registry,
                                               std::vector<Route> extra = {}, Limits limits = {});
  // BindRoutes, then Start.
  static Result<std::unique_ptr<Server>> StartRoutes(const Address& address, std::vector<Route> routes,
                                                     Limits limits = {});
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving; "failed to start the metrics endpoint: cannot start a
  // thread" when a thread cannot be started (then none runs). Later calls do
  // nothing.
  Status Start() override;
  // Stops at once: open connections are closed, a handler still running is
  // told through Request::stop and waited for. Later calls do nothing.
  void Stop(Deadline deadline) override;

  // The bound port.
  int Port() const { return port_; }

 private:
  struct Impl;
  Server() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace drovane::metrics
