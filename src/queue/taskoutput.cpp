#include "queue/taskoutput.hpp"

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <utf8proc.h>

#include <cstdint>
#include <vector>

namespace drovane::queue {
namespace {

// The code points of well-formed UTF-8 text (the reader validated it).
std::vector<utf8proc_int32_t> CodePoints(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      out.push_back(-1);
      n = 1;
    } else {
      out.push_back(cp);
    }
    p += n;
    left -= n;
  }
  return out;
}

// Equal regardless of case: code point by code point, under simple case
// mapping either way (so U+017F matches s and U+212A matches k).
bool EqualFold(std::string_view a, std::string_view b) {
  auto ca = CodePoints(a);
  auto cb = CodePoints(b);
  if (ca.size() != cb.size()) return false;
  for (std::size_t i = 0; i < ca.size(); ++i) {
    utf8proc_int32_t x = ca[i];
    utf8proc_int32_t y = cb[i];
    if (x == y) continue;
    if (x < 0 || y < 0) return false;
    if (utf8proc_tolower(x) == utf8proc_tolower(y) || utf8proc_toupper(x) == utf8proc_toupper(y)) continue;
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

enum class Kind { Null, Bool, Number, String, Object, Array };

const char* KindName(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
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

  bool Null() { return Value(Kind::Null, {}); }
  bool Bool(bool) { return Value(Kind::Bool, {}); }
  bool Int(int) { return Value(Kind::Number, {}); }
  bool Uint(unsigned) { return Value(Kind::Number, {}); }
  bool Int64(std::int64_t) { return Value(Kind::Number, {}); }
  bool Uint64(std::uint64_t) { return Value(Kind::Number, {}); }
  bool Double(double) { return Value(Kind::Number, {}); }
  bool RawNumber(const char*, rapidjson::SizeType, bool) { return Value(Kind::Number, {}); }
  bool String(const char* s, rapidjson::SizeType n, bool) { return Value(Kind::String, std::string_view(s, n)); }
  bool StartObject() { return Value(Kind::Object, {}); }
  bool StartArray() { return Value(Kind::Array, {}); }
  bool EndObject(rapidjson::SizeType) { return Close(); }
  bool EndArray(rapidjson::SizeType) { return Close(); }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    std::string_view key(s, n);
    key_end_ = is_.Tell();
    pending_ = Field::None;
    Role role = stack_.back().role;
    if (role == Role::Top) {
      pending_ = Match(key, {{"data", Field::Data}, {"new_tasks", Field::NewTasks}});
    } else if (role == Role::Task) {
      pending_ = Match(key, {{"queue", Field::Queue}, {"data", Field::Data}});
    }
    return true;
  }

  TaskOutput& Output() { return out_; }
  const std::string& Failure() const { return failure_; }

 private:
  enum class Role { Top, Tasks, Task, Other };
  enum class Field { None, Data, NewTasks, Queue };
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
    return Field::None;
  }

  bool Fail(std::string message) {
    failure_ = std::move(message);
    return false;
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

  bool Value(Kind kind, std::string_view str) {
    const bool container = kind == Kind::Object || kind == Kind::Array;
    Field field = pending_;
    pending_ = Field::None;
    Role child = Role::Other;
    std::optional<std::string>* capture = nullptr;

    if (stack_.empty()) {
      if (kind == Kind::Object) {
        child = Role::Top;
      } else if (kind != Kind::Null) {
        return Fail(std::string("cannot decode ") + KindName(kind) + " as task output, expected an object or null");
      }
    } else {
      switch (stack_.back().role) {
        case Role::Top:
          if (field == Field::Data) {
            capture = &out_.Data;
          } else if (field == Field::NewTasks) {
            if (kind == Kind::Array) {
              out_.NewTasks.clear();
              child = Role::Tasks;
            } else if (kind == Kind::Null) {
              out_.NewTasks.clear();
            } else {
              return Fail(std::string("cannot decode ") + KindName(kind) + " as new_tasks, expected an array or null");
            }
          }
          break;
        case Role::Tasks:
          if (kind == Kind::Object) {
            out_.NewTasks.emplace_back();
            child = Role::Task;
          } else if (kind == Kind::Null) {
            out_.NewTasks.emplace_back();
          } else {
            return Fail(std::string("cannot decode ") + KindName(kind) +
                        " as an element of new_tasks, expected an object or null");
          }
          break;
        case Role::Task:
          if (field == Field::Data) {
            capture = &out_.NewTasks.back().Data;
          } else if (field == Field::Queue) {
            if (kind == Kind::String) {
              out_.NewTasks.back().Queue = std::string(str);
            } else if (kind == Kind::Null) {
              out_.NewTasks.back().Queue.clear();
            } else {
              return Fail(std::string("cannot decode ") + KindName(kind) + " as queue, expected a string or null");
            }
          }
          break;
        case Role::Other:
          break;
      }
    }

    std::size_t start = capture != nullptr ? ValueStart() : 0;
    if (container) {
      stack_.push_back(Frame{child, capture, start});
    } else if (capture != nullptr) {
      std::size_t end = is_.Tell();
      if (kind == Kind::Number) {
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
  Field pending_ = Field::None;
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
  return std::move(decoder.Output());
}

std::string ToDatabaseText(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char b = s[i];
    if (b < 0x80) {
      if (b != 0) out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence that this lead byte starts, and the range its
    // second byte must fall in (well-formed UTF-8 byte sequences).
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b == 0xE0) {
      len = 3;
      lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      len = 3;
    } else if (b == 0xED) {
      len = 3;
      hi = 0x9F;
    } else if (b == 0xF0) {
      len = 4;
      lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      len = 4;
    } else if (b == 0xF4) {
      len = 4;
      hi = 0x8F;
    }
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    if (j < n && s[j] >= lo && s[j] <= hi) {
      ++j;
      while (j < i + len && j < n && s[j] >= 0x80 && s[j] <= 0xBF) ++j;
    }
    if (j - i == len) {
      out.append(bytes.substr(i, len));
    } else {
      out.append(kReplacement);  // one replacement per maximal ill-formed subpart
    }
    i = j;
  }
  return out;
}

}  // namespace drovane::queue
