// Traces that follow a task: the W3C trace context that a task carries and
// hands to its command, and the export of each run as spans over OTLP/HTTP
// (JSON) to a collector.
//
//   auto ctx = trace::Context::Continue(row.TraceParent, row.TraceState, exporter != nullptr);
//   // ctx->TraceParent() goes to the command as TRACEPARENT
//   exporter->Add(std::move(spans));  // never blocks: dropped (and counted) when full
//
// The Exporter owns one thread (`otlp`), which sends batches of at most
// Options::maxBatch spans, at least every Options::flushEvery, with libcurl.
// At most Options::maxQueued spans wait; beyond that, and whatever a send
// that fails carried, is dropped and counted in drovane_trace_spans_dropped_total.
// A collector that is slow or down costs a task nothing: Add only takes a
// short lock, and a send is bounded by its time-outs (and cut short by Stop).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "metrics/metrics.hpp"

namespace drovane::trace {

using TraceId = std::array<std::uint8_t, 16>;
using SpanId = std::array<std::uint8_t, 8>;

// Lowercase hexadecimal digits of the bytes.
std::string Hex(const std::uint8_t* bytes, std::size_t n);
template <std::size_t N>
std::string Hex(const std::array<std::uint8_t, N>& id) {
  return Hex(id.data(), N);
}

// Fresh random ids, never all zeros.
TraceId NewTraceId();
SpanId NewSpanId();

// A span's place in a trace, as the W3C traceparent and tracestate carry it.
struct Context {
  TraceId traceId{};
  SpanId spanId{};  // the span that the context names (a child's parent)
  std::uint8_t flags = 0;
  std::string state;  // tracestate; empty: none

  bool Sampled() const { return (flags & 0x01) != 0; }
  // "00-<trace id>-<span id>-<flags>".
  std::string TraceParent() const;

  // Reads a traceparent: version 00 exactly, or a later version (not ff)
  // read as its first four fields; nullopt when malformed or when either id
  // is all zeros.
  static std::optional<Context> Parse(std::string_view traceParent, std::string_view traceState = {});

  // The context of a run of a task that carries traceParent (and
  // traceState): the same trace, a fresh span id, the sampled flag carried
  // over; parent is set to the producer's span. A task without one (or with
  // one that cannot be read) gets a new sampled trace when newTrace, none
  // otherwise.
  static std::optional<Context> Continue(const std::optional<std::string>& traceParent,
                                         const std::optional<std::string>& traceState, bool newTrace,
                                         std::optional<SpanId>* parent = nullptr);
};

using AttributeValue = std::variant<std::string, std::int64_t>;

// One finished span.
struct Span {
  TraceId traceId{};
  SpanId spanId{};
  std::optional<SpanId> parent;  // nullopt: the trace's root
  std::string traceState;
  std::string name;
  enum class Kind : int { kInternal = 1, kConsumer = 5 } kind = Kind::kInternal;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
  std::vector<std::pair<std::string, AttributeValue>> attributes;
  bool error = false;  // the status ERROR; otherwise unset
};

// The OTLP/JSON body of an export request: one resource (its attributes),
// one scope, the spans. Every text goes through the JSON writer, so nothing
// in a value can change the document's shape; a span whose texts are not
// valid UTF-8 is left out.
std::string EncodeRequest(const std::vector<std::pair<std::string, std::string>>& resource,
                          const std::vector<Span>& spans);

class Exporter {
 public:
  struct Options {
    std::string endpoint = {};                                       // spans go to <endpoint>/v1/traces
    std::vector<std::pair<std::string, std::string>> resource = {};  // such as service.name, host.name
    std::size_t maxQueued = 2048;                                    // spans waiting, at most
    std::size_t maxBatch = 512;                                      // spans per request, at most
    std::chrono::milliseconds flushEvery{1000};
    std::chrono::milliseconds connectTimeout{1000};
    std::chrono::milliseconds sendTimeout{2000};
    // How long Stop lets the last send run before it is cut off.
    std::chrono::milliseconds stopWithin{1000};
    std::shared_ptr<metrics::Registry> metrics;  // may be null
  };

  // Checks the endpoint and starts the thread.
  static Result<std::unique_ptr<Exporter>> Start(Options options);

  // Queues the spans for the next send; drops (and counts) those that do not
  // fit. Never waits on the collector. Safe from any thread.
  void Add(std::vector<Span> spans);

  // Sends what waits (within stopWithin) and joins the thread; later Adds
  // drop their spans. The destructor stops too.
  void Stop();
  ~Exporter();

  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  struct State;  // shared with the thread

 private:
  explicit Exporter(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace drovane::trace
