// The W3C trace context: reading a traceparent, a run's own context, ids.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <random>

#include "trace/trace.hpp"

namespace drovane::trace {
namespace {

constexpr std::string_view kDigits = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Lowercase hex digits into bytes; false on any other character.
bool readHex(std::string_view text, std::uint8_t* out) {
  for (std::size_t i = 0; i < text.size() / 2; ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

template <std::size_t N>
bool allZero(const std::array<std::uint8_t, N>& id) {
  return std::all_of(id.begin(), id.end(), [](std::uint8_t b) { return b == 0; });
}

// Random bytes from the kernel; a generator seeded from it where the call
// fails (it does not block once the system has booted).
void fillRandom(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<std::size_t>(r);
  }
  if (got == n) return;
  thread_local std::mt19937_64 gen{std::random_device{}()};
  for (std::size_t i = got; i < n; ++i) out[i] = static_cast<std::uint8_t>(gen());
}

}  // namespace

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

TraceId NewTraceId() {
  TraceId id{};
  do fillRandom(id.data(), id.size());
  while (allZero(id));
  return id;
}

SpanId NewSpanId() {
  SpanId id{};
  do fillRandom(id.data(), id.size());
  while (allZero(id));
  return id;
}

std::string Context::TraceParent() const {
  const std::uint8_t f[1] = {flags};
  return "00-" + Hex(traceId) + "-" + Hex(spanId) + "-" + Hex(f, 1);
}

std::optional<Context> Context::Parse(std::string_view traceParent, std::string_view traceState) {
  // version "-" trace id "-" parent id "-" flags: 2 + 1 + 32 + 1 + 16 + 1 + 2.
  constexpr std::size_t kLength = 55;
  if (traceParent.size() < kLength) return std::nullopt;
  std::uint8_t version = 0;
  if (!readHex(traceParent.substr(0, 2), &version) || version == 0xff) return std::nullopt;
  if (version == 0 && traceParent.size() != kLength) return std::nullopt;
  // A later version may carry more fields, each after a "-".
  if (traceParent.size() > kLength && traceParent[kLength] != '-') return std::nullopt;
  if (traceParent[2] != '-' || traceParent[35] != '-' || traceParent[52] != '-') return std::nullopt;
  Context c;
  if (!readHex(traceParent.substr(3, 32), c.traceId.data()) || !readHex(traceParent.substr(36, 16), c.spanId.data()) ||
      !readHex(traceParent.substr(53, 2), &c.flags)) {
    return std::nullopt;
  }
  if (allZero(c.traceId) || allZero(c.spanId)) return std::nullopt;
  c.state = std::string(traceState);
  return c;
}

std::optional<Context> Context::Continue(const std::optional<std::string>& traceParent,
                                         const std::optional<std::string>& traceState, bool newTrace,
                                         std::optional<SpanId>* parent) {
  if (parent != nullptr) parent->reset();
  std::optional<Context> from;
  if (traceParent) from = Parse(*traceParent, traceState.value_or(""));
  if (from) {
    Context run = *from;
    if (parent != nullptr) *parent = from->spanId;
    run.spanId = NewSpanId();
    // Only the sampled flag is carried: the others mean nothing to version 00.
    run.flags = static_cast<std::uint8_t>(from->flags & 0x01);
    return run;
  }
  if (!newTrace) return std::nullopt;
  Context run;
  run.traceId = NewTraceId();
  run.spanId = NewSpanId();
  run.flags = 0x01;
  return run;
}

}  // namespace drovane::trace
