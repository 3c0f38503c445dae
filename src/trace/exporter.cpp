// The export of spans over OTLP/HTTP with JSON bodies, on a thread of its
// own, through libcurl.
#include <atomic>
#include <cctype>
#include <deque>
#include <thread>

#include <curl/curl.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/lifecycle.hpp"
#include "core/log.hpp"
#include "core/mutex.hpp"
#include "trace/trace.hpp"

namespace drovane::trace {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::UTF8<>,
                                     rapidjson::CrtAllocator, rapidjson::kWriteValidateEncodingFlag>;

// OTLP/JSON carries 64-bit integers and times in nanoseconds as strings.
std::string nanos(std::chrono::system_clock::time_point t) {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The string writer returns false when `s` is not valid UTF-8, because JsonWriter is built with
// kWriteValidateEncodingFlag. This result is what lets span() and attribute() report a text that
// cannot be written.
bool text(JsonWriter& w, std::string_view s) { return w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

// Writes {"key":...,"value":{"stringValue" or "intValue":...}}. The && chain stops at the first
// failure and leaves its objects open, so on false a caller has to discard the whole buffer and
// not go on with the writer.
bool attribute(JsonWriter& w, std::string_view key, const AttributeValue& value) {
  bool ok = w.StartObject() && text(w, "key") && text(w, key) && text(w, "value") && w.StartObject();
  if (const auto* s = std::get_if<std::string>(&value)) {
    ok = ok && text(w, "stringValue") && text(w, *s);
  } else {
    // AttributeValue has just two alternatives, so std::get cannot throw here. The number goes out
    // quoted: 42 becomes "intValue":"42".
    ok = ok && text(w, "intValue") && text(w, std::to_string(std::get<std::int64_t>(value)));
  }
  return ok && w.EndObject() && w.EndObject();
}

// One span as a JSON object; false when a text is not valid UTF-8.
bool span(JsonWriter& w, const Span& s) {
  bool ok =
      w.StartObject() && text(w, "traceId") && text(w, Hex(s.traceId)) && text(w, "spanId") && text(w, Hex(s.spanId));
  // A root span has no parent, and the key is then left out rather than written as empty or zero;
  // traceState below is handled the same way.
  if (s.parent) ok = ok && text(w, "parentSpanId") && text(w, Hex(*s.parent));
  if (!s.traceState.empty()) ok = ok && text(w, "traceState") && text(w, s.traceState);
  ok = ok && text(w, "name") && text(w, s.name) && text(w, "kind") && w.Int(static_cast<int>(s.kind)) &&
       text(w, "startTimeUnixNano") && text(w, nanos(s.start)) && text(w, "endTimeUnixNano") && text(w, nanos(s.end)) &&
       text(w, "attributes") && w.StartArray();
  for (const auto& [k, v] : s.attributes) ok = ok && attribute(w, k, v);
  ok = ok && w.EndArray();
  // STATUS_CODE_ERROR; an unset status means the span went as expected.
  if (s.error) ok = ok && text(w, "status") && w.StartObject() && text(w, "code") && w.Int(2) && w.EndObject();
  return ok && w.EndObject();
}

}  // namespace

// Builds the body in two steps: a writer produces everything up to the opened "spans" array, then
// finished span texts are appended to a plain string. An empty result means that a resource
// attribute could not be written, and Run() counts the whole batch as dropped.
std::string EncodeRequest(const std::vector<std::pair<std::string, std::string>>& resource,
                          const std::vector<Span>& spans) {
  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  text(w, "resourceSpans");
  w.StartArray();
  w.StartObject();
  text(w, "resource");
  w.StartObject();
  text(w, "attributes");
  w.StartArray();
  for (const auto& [k, v] : resource) {
    if (!attribute(w, k, v)) return {};
  }
  w.EndArray();
  w.EndObject();
  text(w, "scopeSpans");
  w.StartArray();
  w.StartObject();
  text(w, "scope");
  w.StartObject();
  text(w, "name");
  text(w, "drovane");
  w.EndObject();
  text(w, "spans");
  w.StartArray();
  // Copies the prefix while "spans":[ is still open. The writer `w` is not used after this point;
  // the literal at the end closes what it left open.
  std::string out(buf.GetString(), buf.GetSize());
  bool first = true;
  for (const Span& s : spans) {
    // Each span on a writer of its own, so that one that cannot be written
    // is left out whole.
    rapidjson::StringBuffer one;
    JsonWriter sw(one);
    if (!span(sw, s)) continue;
    // The comma depends on what was written, not on the position in the list: if the first of
    // three spans is skipped, the second one still starts the array without a comma.
    if (!first) out += ',';
    first = false;
    out.append(one.GetString(), one.GetSize());
  }
  // Closes, from the inside out, the spans array, the scope entry, scopeSpans, the resource entry,
  // resourceSpans and the root object. It must match the nesting opened above.
  out += "]}]}]}";
  return out;
}

// `mu` guards the queue and the stopping flag. `options` and `url` are filled in before the thread
// starts and only read afterwards, so they need no lock. The two atomics exist because progress()
// reads them in the middle of a send, when the lock is not held.
struct Exporter::State {
  Options options;
  std::string url;
  Mutex mu;
  CondVar cv;
  std::deque<Span> queue DROVANE_GUARDED_BY(mu);
  bool stopping DROVANE_GUARDED_BY(mu) = false;
  // Once stopping: the send in progress is cut off after this instant.
  std::atomic<std::int64_t> abort_at_ns{0};
  std::atomic<bool> aborting{false};
  std::jthread thread;  // touched only by the owner

  // Both sides call this: Add() for spans that found no room, and Run() for batches that failed or
  // were cut off by a stop.
  void Dropped(std::size_t n) const {
    if (n > 0 && options.metrics) options.metrics->TraceSpansDropped(n);
  }
  void Run();
  Status Send(CURL* curl, const std::string& body) const;
};

namespace {

// Without a write callback libcurl prints the response body to stdout. Returning the full size
// tells it that everything was consumed; any other count would fail the transfer.
std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Returns 1 once a stop has been asked for and its deadline has passed, which makes libcurl abort
// the transfer. Run() also calls it directly, with zeros, as a plain deadline check.
int progress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* s = static_cast<const Exporter::State*>(p);
  if (!s->aborting.load()) return 0;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() >= s->abort_at_ns.load() ? 1 : 0;
}

// Owns a curl handle and its header list.
struct Easy {
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  Easy() = default;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  ~Easy() {
    // The handle refers to the header list without owning it, so it is cleaned up before the list
    // is freed.
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

}  // namespace

Status Exporter::State::Send(CURL* curl, const std::string& body) const {
  char why[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, why);
  // libcurl keeps only the pointer and does not copy the body, so `body` must stay alive and
  // unchanged until curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  const CURLcode rc = curl_easy_perform(curl);
  // `why` lives on this stack frame while the handle is reused for the next batch, so the handle
  // must not keep pointing to it.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    return Fail("failed to send spans to " + url + ": " + (why[0] != '\0' ? std::string(why) : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    return Fail("the collector at " + url + " answered HTTP " + std::to_string(status));
  }
  return {};
}

void Exporter::State::Run() {
  Easy easy;
  easy.headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (easy.curl == nullptr || easy.headers == nullptr) {
    // Every span is then dropped (and counted); the service goes on.
    log::Severe("Failed to start the span export", {log::Err(Error("cannot make a curl handle"))});
  }
  // From here on a null `curl` stands for either failure, and the loop below checks just this one
  // pointer.
  CURL* curl = easy.headers != nullptr ? easy.curl : nullptr;
  if (curl != nullptr) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Only http and https, and never a redirect: the endpoint is where spans go.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for its time-outs, which would not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.sendTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    // libcurl calls the progress callback only when NOPROGRESS is off; without this line Stop
    // could not cut a send short.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
  }
  bool failing = false;
  auto due = std::chrono::steady_clock::now() + options.flushEvery;
  while (true) {
    std::vector<Span> batch;
    bool last = false;
    {
      MutexLock lock(mu);
      // Leaves the wait when a full batch is there, when a stop is asked for, or when `due` passes
      // with at least one span waiting. An empty queue waits without a deadline, and the wake-up
      // sets a new `due`, so the first span gets a full interval.
      while (!stopping && queue.size() < options.maxBatch) {
        if (queue.empty()) {
          cv.Wait(lock);
          due = std::chrono::steady_clock::now() + options.flushEvery;
        } else if (!cv.WaitUntil(lock, due)) {
          break;
        }
      }
      if (stopping && aborting.load() && progress(this, 0, 0, 0, 0) != 0) {
        // The stop's bound has passed: what waits is dropped.
        Dropped(queue.size());
        queue.clear();
      }
      // Zero when the wait ended with nothing queued, as on a stop; the batch is then empty and
      // the sending part is skipped.
      const std::size_t n = std::min(queue.size(), options.maxBatch);
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      // Add() refuses spans once `stopping` is set, so an empty queue stays empty. With 1100 spans
      // waiting at a stop and batches of 512, the loop sends 512, 512 and 76, and `last` turns
      // true with the third.
      last = stopping && queue.empty();
    }
    due = std::chrono::steady_clock::now() + options.flushEvery;
    if (!batch.empty()) {
      // Encoding and sending happen after the lock is released, so Add() never waits for them.
      const std::string body = curl != nullptr ? EncodeRequest(options.resource, batch) : std::string();
      Status st = curl == nullptr ? Status(Fail("no curl handle"))
                  : body.empty()  ? Status(Fail("the spans could not be encoded"))
                                  : Send(curl, body);
      if (!st) {
        Dropped(batch.size());
        // Told once per spell of failures; the counter tells the rest.
        log::Log(failing ? log::kDebug : log::kWarn, "Failed to export spans", {log::Err(st.error())});
        failing = true;
      } else if (failing) {
        log::Info("Spans are exported again", {{"endpoint", options.endpoint}});
        failing = false;
      }
    }
    if (last) return;
  }
}

Result<std::unique_ptr<Exporter>> Exporter::Start(Options options) {
  // Ref-counted by libcurl, and thread-safe in the versions that have
  // CURLOPT_PROTOCOLS_STR; paired with the cleanup in the destructor.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return Fail("failed to start the span export: curl");
  // The configuration checked the URL; libcurl is held to these schemes too.
  std::string scheme = options.endpoint.substr(0, options.endpoint.find(':'));
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (char& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme != "http" && scheme != "https") return Fail("the span export takes only http and https endpoints");
  auto state = std::make_shared<State>();
  std::string base = options.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  state->url = base + "/v1/traces";
  // With zero the wait in Run() would end at once and each batch would be empty, so the thread
  // would spin without sending.
  if (options.maxBatch == 0) options.maxBatch = 1;
  state->options = std::move(options);
  // Made before the thread, so that a failed StartThread destroys it and the destructor balances
  // curl_global_init.
  std::unique_ptr<Exporter> e(new Exporter(state));
  // The raw pointer is enough: the destructor joins the thread before the Exporter lets go of the
  // state.
  auto t = StartThread("otlp", [s = state.get()] { s->Run(); });
  if (!t) return Fail("failed to start the span export", t.error());
  state->thread = std::move(*t);
  return e;
}

Exporter::Exporter(std::shared_ptr<State> state) : state_(std::move(state)) {}

void Exporter::Add(std::vector<Span> spans) {
  std::size_t lost = 0;
  bool wake = false;
  {
    MutexLock lock(state_->mu);
    // The thread sleeps without a deadline while nothing waits: the first
    // spans start its flush interval.
    const bool wasEmpty = state_->queue.empty();
    for (auto& s : spans) {
      if (state_->stopping || state_->queue.size() >= state_->options.maxQueued) {
        ++lost;
        continue;
      }
      state_->queue.push_back(std::move(s));
    }
    // Signals only when the thread has a reason to act: the queue was empty and now is not, or a
    // full batch waits. Spans in between go out when `due` passes.
    wake = (wasEmpty && !state_->queue.empty()) || state_->queue.size() >= state_->options.maxBatch;
  }
  state_->Dropped(lost);
  if (wake) state_->cv.Signal();
}

void Exporter::Stop() {
  {
    MutexLock lock(state_->mu);
    // Only the first call sets the deadline; a later one, such as the destructor's, does not
    // extend it.
    if (!state_->stopping) {
      state_->stopping = true;
      const auto at = std::chrono::steady_clock::now().time_since_epoch() + state_->options.stopWithin;
      // Stored before `aborting`, so that progress() never sees the flag with the deadline still
      // at zero, which would abort the send at once.
      state_->abort_at_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at).count());
      state_->aborting.store(true);
    }
  }
  state_->cv.Signal();
  if (state_->thread.joinable()) state_->thread.join();
}

Exporter::~Exporter() {
  // The thread must have ended, and with it its curl handle, before libcurl's global state is
  // released.
  Stop();
  curl_global_cleanup();
}

}  // namespace drovane::trace
