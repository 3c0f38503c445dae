/*
 * Checks progress lines and keeps the latest accepted document per task until a writer collects
 * it. ValidProgressLine streams a line through a RapidJSON reader into Check, whose callbacks end
 * the parse by returning false. Publish doesn't validate, so callers must check a line first.
 * Publish marks an entry fresh, TakeFresh clears the mark, and Forget removes the entry; all three
 * hold mu_.
 */
#include "taskrunner/progress.hpp"

#include <rapidjson/reader.h>

#include "core/utf8.hpp"

namespace drovane::taskrunner {
namespace {

constexpr unsigned kMaxDepth = 32;
constexpr long kMaxExponent = 1000;

// Accepts an object at the top, bounded nesting, strings free of NUL and
// numbers whose exponent the database's numeric type takes.
class Check : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Check> {
 public:
  bool Default() { return top(false); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    if (!top(false)) return false;
    std::string_view text(s, n);
    const auto e = text.find_first_of("eE");
    if (e == std::string_view::npos) return true;
    // Signs are skipped, so 1e-1001 and 1e1001 are both refused here. Returning as soon as the
    // limit is passed keeps exp from overflowing on a long run of digits.
    long exp = 0;
    for (std::size_t i = e + 1; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') continue;
      exp = exp * 10 + (text[i] - '0');
      if (exp > kMaxExponent) return false;
    }
    return true;
  }
  // The reader takes escapes of lone surrogates as they are: only
  // well-formed UTF-8 without NUL passes.
  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!top(false)) return false;
    std::string_view text(s, n);
    while (!text.empty()) {
      const auto d = utf8::DecodeFirst(text);
      if (!d.valid || d.rune == 0) return false;
      text.remove_prefix(d.size);
    }
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) { return String(s, n, copy); }
  bool StartObject() { return open(true); }
  bool StartArray() { return open(false); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  // At depth 0 only an object passes, which refuses a bare scalar or array as the document.
  bool top(bool object) { return depth_ > 0 || object; }
  bool open(bool object) {
    if (!top(object)) return false;
    // The 32nd nested container is accepted and the 33rd ends the parse.
    return ++depth_ <= kMaxDepth;
  }
  bool close() {
    --depth_;
    return true;
  }
  unsigned depth_ = 0;
};

}  // namespace

bool ValidProgressLine(std::string_view line) {
  if (line.size() > kMaxProgressLine) return false;
  Check check;
  rapidjson::Reader reader;
  rapidjson::MemoryStream ms(line.data(), line.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  // Numbers must arrive as text for RawNumber to see their exponent. Iterative parsing keeps
  // nesting off the call stack.
  constexpr unsigned kFlags = rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseIterativeFlag;
  if (reader.Parse<kFlags>(in, check).IsError()) return false;
  // Nothing but white space after the object.
  for (std::size_t i = in.Tell(); i < line.size(); ++i) {
    const char c = line[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
  }
  return true;
}

void ProgressBoard::Publish(std::int64_t taskId, std::int32_t attempt, std::string_view doc) {
  MutexLock lock(mu_);
  Entry& e = runs_[taskId];
  e.attempt = attempt;
  e.doc.assign(doc);
  e.fresh = true;
}

void ProgressBoard::Forget(std::int64_t taskId, std::int32_t attempt) {
  MutexLock lock(mu_);
  auto it = runs_.find(taskId);
  // A late Forget for attempt 1 must not erase what attempt 2 has published under the same task
  // id.
  if (it != runs_.end() && it->second.attempt == attempt) runs_.erase(it);
}

std::vector<ProgressBoard::Report> ProgressBoard::TakeFresh() {
  std::vector<Report> out;
  MutexLock lock(mu_);
  for (auto& [id, e] : runs_) {
    if (!e.fresh) continue;
    // The entry stays in the map, so an unchanged document isn't reported twice.
    e.fresh = false;
    out.push_back(Report{id, e.attempt, e.doc});
  }
  return out;
}

void ProgressBoard::CountMalformed(std::string_view queue) {
  if (metrics_) metrics_->ProgressLineMalformed(queue);
}

void ProgressBoard::CountWrite() {
  if (metrics_) metrics_->ProgressWritten();
}

}  // namespace drovane::taskrunner
