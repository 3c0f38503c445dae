// A run's trace: its context, made at the claim from the task's, and its
// spans, handed to the exporter once the outcome is written.
#include "queue/queue.hpp"

namespace drovane::queue {

RunTrace Queue::startTrace(const db::DequeTasksRow& row, std::chrono::system_clock::time_point claimStart) const {
  RunTrace rt;
  // A task without a context starts a trace of its own only where runs are
  // exported: otherwise nobody would see it.
  rt.context = trace::Context::Continue(row.TraceParent, row.TraceState, tracer_ != nullptr, &rt.parent);
  rt.claimStart = claimStart;
  rt.claimEnd = std::chrono::system_clock::now();
  return rt;
}

void Queue::exportRun(const Settlement& s, std::string_view outcome) const {
  const RunTrace& rt = s.claim.run_trace;
  if (!tracer_ || !rt.context || !rt.context->Sampled()) return;
  const auto end = std::chrono::system_clock::now();
  const trace::Context& run_ctx = *rt.context;

  trace::Span run;
  run.traceId = run_ctx.traceId;
  run.spanId = run_ctx.spanId;
  run.parent = rt.parent;
  run.traceState = run_ctx.state;
  run.name = "run " + Name;
  run.kind = trace::Span::Kind::kConsumer;
  run.start = rt.claimStart;
  run.end = end;
  run.attributes = {
      {"drovane.queue", Name},
      {"drovane.task.id", s.claim.task.Id},
      {"drovane.attempt", std::int64_t{s.claim.task.Attempt}},
      {"drovane.outcome", std::string(outcome)},
      {"drovane.node.id", NodeId},
  };
  if (rt.exitStatus) run.attributes.emplace_back("drovane.exit_status", std::int64_t{*rt.exitStatus});
  run.error = outcome != "completed";

  auto child = [&](std::string name, std::chrono::system_clock::time_point from,
                   std::chrono::system_clock::time_point to) {
    trace::Span c;
    c.traceId = run_ctx.traceId;
    c.spanId = trace::NewSpanId();
    c.parent = run_ctx.spanId;
    c.traceState = run_ctx.state;
    c.name = std::move(name);
    c.start = from;
    c.end = to;
    c.attributes = {{"drovane.queue", Name}, {"drovane.task.id", s.claim.task.Id}};
    return c;
  };
  std::vector<trace::Span> spans;
  spans.reserve(3);
  spans.push_back(child("claim", rt.claimStart, rt.claimEnd));
  // A run settled without a seen end (one that never started) settles from
  // its claim on.
  const auto settleStart = rt.settleStart == std::chrono::system_clock::time_point{} ? rt.claimEnd : rt.settleStart;
  spans.push_back(child("settle", settleStart, end));
  spans.push_back(std::move(run));
  tracer_->Add(std::move(spans));
}

}  // namespace drovane::queue
