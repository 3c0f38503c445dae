#include "queue/taskoutput.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "core/utf8.hpp"

namespace drovane::queue {
namespace {

// Equal regardless of case: code point by code point, under simple case
// mapping either way (so U+017F matches s and U+212A matches k). Text that
// is not well-formed UTF-8 equals nothing.
bool EqualFold(std::string_view a, std::string_view b) {
  auto ca = utf8::Decode(a);
  auto cb = utf8::Decode(b);
  if (!ca || !cb || ca->size() != cb->size()) return false;
  for (std::size_t i = 0; i < ca->size(); ++i) {
    char32_t x = (*ca)[i];
    char32_t y = (*cb)[i];
    if (x == y) continue;
    if (utf8::ToLower(x) == utf8::ToLower(y) || utf8::ToUpper(x) == utf8::ToUpper(y)) continue;
    return false;
  }
  return true;
}

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Whether the token is a number by the JSON grammar:
// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsJsonNumber(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// The reader refuses numbers beyond the range of a double even when it hands
// numbers over as text. So every well-formed number outside a string is shown
// to it as 0 followed by blanks, which keeps the structure of the document and
// every offset; the numbers' text is taken from the original. A malformed
// number is left as it stands, for the reader to refuse.
std::string MaskNumbers(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    char c = out[i];
    if (c == '"') {
      ++i;
      while (i < out.size() && out[i] != '"') i += out[i] == '\\' ? 2 : 1;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t end = i;
      while (end < out.size() && IsNumberChar(out[end])) ++end;
      if (IsJsonNumber(std::string_view(out).substr(i, end - i))) {
        out[i] = '0';
        for (std::size_t k = i + 1; k < end; ++k) out[k] = ' ';
      }
      i = end;
      continue;
    }
    ++i;
  }
  return out;
}

enum class Kind { kNull, kBool, kNumber, kString, kObject, kArray };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kObject:
      return "object";
    case Kind::kArray:
      return "array";
  }
  return "value";
}

// SAX handler that fills a TaskOutput while the reader validates the text.
// The reader runs in iterative mode: a container's start and end events fire
// while the stream stands on its opening and closing bracket.
class Decoder {
 public:
  Decoder(std::string_view text, const rapidjson::MemoryStream& is) : text_(text), is_(is) {}

  bool Null() { return Value(Kind::kNull, {}); }
  bool Bool(bool) { return Value(Kind::kBool, {}); }
  bool Int(int) { return Value(Kind::kNumber, {}); }
  bool Uint(unsigned) { return Value(Kind::kNumber, {}); }
  bool Int64(std::int64_t) { return Value(Kind::kNumber, {}); }
  bool Uint64(std::uint64_t) { return Value(Kind::kNumber, {}); }
  bool Double(double) { return Value(Kind::kNumber, {}); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Value(Kind::kNumber, {}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Value(Kind::kString, std::string_view(s, n)); }
  bool StartObject() { return Value(Kind::kObject, {}); }
  bool StartArray() { return Value(Kind::kArray, {}); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view key(s, n);
    key_end_ = is_.Tell();
    pending_ = Field::kNone;
    Role role = stack_.back().role;
    if (role == Role::kTop) {
      pending_ = Match(key, {{"data", Field::kData}, {"new_tasks", Field::kNewTasks}});
    } else if (role == Role::kTask) {
      pending_ = Match(key, {{"queue", Field::kQueue}, {"data", Field::kData}, {"after", Field::kAfter}});
    }
    return true;
  }

  TaskOutput& Output() { return out_; }
  const std::string& Failure() const { return failure_; }

 private:
  enum class Role { kTop, kTasks, kTask, kAfter, kOther };
  enum class Field { kNone, kData, kNewTasks, kQueue, kAfter };
  struct Frame {
    Role role;
    std::optional<std::string>* capture;  // where the container's exact text goes
    std::size_t start;
  };
  struct Name {
    std::string_view name;
    Field field;
  };

  static Field Match(std::string_view key, std::initializer_list<Name> names) {
    for (const auto& n : names) {
      if (key == n.name) return n.field;
    }
    for (const auto& n : names) {
      if (EqualFold(key, n.name)) return n.field;
    }
    return Field::kNone;
  }

  // Start of the value that follows the last key: after the colon and the
  // white space around it, which the reader has already checked.
  std::size_t ValueStart() const {
    std::size_t i = key_end_;
    auto ws = [&] {
      while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    };
    ws();
    if (i < text_.size() && text_[i] == ':') ++i;
    ws();
    return i;
  }

  // Where a value goes: the role of the container it opens, if it opens
  // one, and the text it is kept as, if it is kept.
  struct Place {
    Role child = Role::kOther;
    std::optional<std::string>* capture = nullptr;
  };

  // The refusal of a value: tells why, and gives no place.
  std::optional<Place> Refuse(std::string message) {
    failure_ = std::move(message);
    return std::nullopt;
  }

  static std::string CannotDecode(Kind kind, std::string_view as, std::string_view expected) {
    return std::string("cannot decode ") + KindName(kind) + " as " + std::string(as) + ", expected " +
           std::string(expected);
  }

  std::optional<Place> AtRoot(Kind kind) {
    if (kind == Kind::kObject) return Place{Role::kTop, nullptr};
    if (kind == Kind::kNull) return Place{};
    return Refuse(CannotDecode(kind, "task output", "an object or null"));
  }

  std::optional<Place> InTop(Kind kind, Field field) {
    if (field == Field::kData) return Place{Role::kOther, &out_.Data};
    if (field != Field::kNewTasks) return Place{};
    if (kind != Kind::kArray && kind != Kind::kNull) return Refuse(CannotDecode(kind, "new_tasks", "an array or null"));
    out_.NewTasks.clear();
    return Place{kind == Kind::kArray ? Role::kTasks : Role::kOther, nullptr};
  }

  std::optional<Place> InTasks(Kind kind) {
    if (kind != Kind::kObject && kind != Kind::kNull) {
      return Refuse(CannotDecode(kind, "an element of new_tasks", "an object or null"));
    }
    out_.NewTasks.emplace_back();
    return Place{kind == Kind::kObject ? Role::kTask : Role::kOther, nullptr};
  }

  std::optional<Place> InTask(Kind kind, std::string_view str, Field field) {
    NewTask& task = out_.NewTasks.back();
    switch (field) {
      case Field::kData: return Place{Role::kOther, &task.Data};
      case Field::kQueue:
        if (kind == Kind::kString) {
          task.Queue = std::string(str);
        } else if (kind == Kind::kNull) {
          task.Queue.clear();
        } else {
          return Refuse(CannotDecode(kind, "queue", "a string or null"));
        }
        return Place{};
      case Field::kAfter:
        task.After.clear();
        if (kind == Kind::kArray) return Place{Role::kAfter, nullptr};
        if (kind != Kind::kNull) return Refuse(CannotDecode(kind, "after", "an array or null"));
        return Place{};
      default: return Place{};
    }
  }

  // An index into new_tasks of an earlier follow-up: a task can only wait
  // for tasks added before it.
  std::optional<Place> InAfter(Kind kind) {
    const std::size_t own = out_.NewTasks.size() - 1;
    const std::string what = "after of new task " + std::to_string(own);
    if (kind != Kind::kNumber) {
      return Refuse("cannot decode " + std::string(KindName(kind)) + " in " + what +
                    ", expected the index of an earlier new task");
    }
    // The reader has taken the masked number's first character.
    std::size_t start = is_.Tell() - 1;
    std::size_t end = start;
    while (end < text_.size() && IsNumberChar(text_[end])) ++end;
    const std::string_view digits = text_.substr(start, end - start);
    std::size_t index = 0;
    auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || stop != digits.data() + digits.size() || index >= own) {
      return Refuse(what + " names " + std::string(digits) + ", not the index of an earlier new task (0 to " +
                    std::to_string(own) + " exclusive)");
    }
    out_.NewTasks.back().After.push_back(index);
    return Place{};
  }

  std::optional<Place> Locate(Kind kind, std::string_view str, Field field) {
    if (stack_.empty()) return AtRoot(kind);
    switch (stack_.back().role) {
      case Role::kTop: return InTop(kind, field);
      case Role::kTasks: return InTasks(kind);
      case Role::kTask: return InTask(kind, str, field);
      case Role::kAfter: return InAfter(kind);
      case Role::kOther: break;
    }
    return Place{};
  }

  bool Value(Kind kind, std::string_view str) {
    const bool container = kind == Kind::kObject || kind == Kind::kArray;
    const Field field = pending_;
    pending_ = Field::kNone;
    const std::optional<Place> place = Locate(kind, str, field);
    if (!place) return false;
    const Role child = place->child;
    std::optional<std::string>* capture = place->capture;

    std::size_t start = capture != nullptr ? ValueStart() : 0;
    if (container) {
      stack_.push_back(Frame{child, capture, start});
    } else if (capture != nullptr) {
      std::size_t end = is_.Tell();
      if (kind == Kind::kNumber) {
        // The reader saw the masked number; its text is in the original.
        end = start;
        while (end < text_.size() && IsNumberChar(text_[end])) ++end;
      }
      *capture = std::string(text_.substr(start, end - start));
    }
    return true;
  }

  bool Close() {
    Frame f = stack_.back();
    stack_.pop_back();
    if (f.capture != nullptr) {
      std::size_t end = is_.Tell() + 1;  // the closing bracket is not yet taken
      *f.capture = std::string(text_.substr(f.start, end - f.start));
    }
    return true;
  }

  std::string_view text_;
  const rapidjson::MemoryStream& is_;
  std::vector<Frame> stack_;
  Field pending_ = Field::kNone;
  std::size_t key_end_ = 0;
  TaskOutput out_;
  std::string failure_;
};

}  // namespace

Result<TaskOutput> DecodeTaskOutput(std::string_view text) {
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag |
                              rapidjson::kParseValidateEncodingFlag;
  const std::string masked = MaskNumbers(text);
  rapidjson::MemoryStream is(masked.data(), masked.size());
  Decoder decoder(text, is);
  rapidjson::Reader reader;
  rapidjson::ParseResult ok = reader.Parse<kFlags>(is, decoder);
  if (!ok) {
    if (!decoder.Failure().empty()) return Fail(decoder.Failure());
    return Fail(std::string("invalid JSON: ") + rapidjson::GetParseError_En(ok.Code()) + " (offset " +
                std::to_string(ok.Offset()) + ")");
  }
  if (is.Tell() != text.size()) {
    // The reader stops at a NUL byte as if the text ended there.
    return Fail("invalid JSON: unexpected NUL byte after the document (offset " + std::to_string(is.Tell()) + ")");
  }
  TaskOutput& out = decoder.Output();
  for (auto& nt : out.NewTasks) {
    std::sort(nt.After.begin(), nt.After.end());
    nt.After.erase(std::unique(nt.After.begin(), nt.After.end()), nt.After.end());
  }
  return std::move(out);
}

std::string ToDatabaseText(std::string_view bytes) {
  // NUL is well-formed UTF-8, so dropping it after the replacement leaves the
  // boundaries of the ill-formed parts as they were in the output.
  std::string out = utf8::ReplaceIllFormed(bytes);
  std::erase(out, '\0');
  return out;
}

}  // namespace drovane::queue
