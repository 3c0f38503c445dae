/*
 * Turns the YAML text of the configuration file into a Config, or into an error that says where in
 * the file the fault lies. LoadConfig opens and reads the file, Decode parses it, and DecodeConfig
 * walks the node tree with ForEachEntry and ForEachItem, which hand each value and its path to a
 * setter or to the decoder of a nested part. Rules that join several keys are checked after the
 * walk, since keys may come in any order. LoadConfig then assigns the dynamic ids and checks the
 * schedules; CheckQueues is a separate step for its caller. Texts are copied out of the tree, so a
 * Config outlives the parsed document.
 */
#include "config/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libfyaml.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "core/fd.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "cron/cron.hpp"

namespace drovane::config {
namespace {

// The system's error for an operation on a path: "open config.yaml: no such file or directory".
Error PathError(std::string_view op, const std::string& path, int err) {
  // The error number comes in as an argument because calls made before this point could change
  // errno. The first letter is lowered to fit the middle of a message; the cast to unsigned char
  // is needed because std::tolower is undefined for negative values.
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::string(op) + " " + path + ": " + text);
}

// Reads from the current position to the end of the file. A directory can be opened for reading
// but fails at the first read, so that case is reported from here.
Result<std::string> ReadAll(const UniqueFd& f, const std::string& path) {
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return data;
    // A read may return fewer bytes than asked for, so the end is recognised by a count of 0 and
    // not by a short count.
    data.append(buf, static_cast<std::size_t>(n));
  }
}

// The parsed first document; the parser, its diagnostics and the document are
// released together.
class YamlDocument {
 public:
  YamlDocument() = default;
  // The object owns three raw pointers, and the diagnostics hold the address of output_. A copy
  // would release the pointers twice; deleting the copy operations also keeps the object from
  // being moved.
  YamlDocument(const YamlDocument&) = delete;
  YamlDocument& operator=(const YamlDocument&) = delete;
  // Releases in the reverse order of creation, since the parser was given the diagnostics and the
  // document came from the parser. The null checks cover a Parse that ended half-way. Parse is for
  // one call per object: it overwrites the pointers without releasing what they held.
  ~YamlDocument() {
    if (doc_ != nullptr) fy_document_destroy(doc_);
    if (parser_ != nullptr) fy_parser_destroy(parser_);
    if (diag_ != nullptr) fy_diag_destroy(diag_);
  }

  // Parses the first document of text, which must outlive this object. An
  // input without any document gives "EOF".
  Status Parse(const std::string& text) {
    fy_diag_cfg dcfg;
    fy_diag_cfg_default(&dcfg);
    // Without a stream and with output_fn set, the library's messages land in output_ instead of
    // on the service's own output, and FirstError can quote them.
    dcfg.fp = nullptr;
    // Messages that the parser does not collect with a position end up here.
    dcfg.output_fn = [](fy_diag*, void* user, const char* buf, std::size_t len) {
      static_cast<std::string*>(user)->append(buf, len);
    };
    dcfg.user = &output_;
    // Colour, source, position, type and module are switched off so that the collected text is as
    // near as possible to the bare message that goes into an error.
    dcfg.colorize = false;
    dcfg.show_source = false;
    dcfg.show_position = false;
    dcfg.show_type = false;
    dcfg.show_module = false;
    diag_ = fy_diag_create(&dcfg);
    if (diag_ == nullptr) return Fail("cannot create the YAML diagnostics");
    // Collected errors keep their line and column, which FirstError prefers over the plain text in
    // output_.
    fy_diag_set_collect_errors(diag_, true);

    fy_parse_cfg pcfg{};
    pcfg.flags = static_cast<fy_parse_cfg_flags>(FYPCF_QUIET | FYPCF_DEFAULT_VERSION_1_2 | FYPCF_JSON_NONE);
    // The parser reports into these diagnostics, so they have to exist before it is created.
    pcfg.diag = diag_;
    parser_ = fy_parser_create(&pcfg);
    if (parser_ == nullptr) return Fail("cannot create the YAML parser");
    // The parser works on the caller's buffer instead of a copy, which is why text has to outlive
    // this object.
    if (fy_parser_set_string(parser_, text.data(), text.size()) != 0) return Fail(FirstError("cannot read the input"));
    doc_ = fy_parse_load_document(parser_);
    // No document has two meanings: with an error noted the text is malformed, without one the
    // input held no document at all, as with an empty file.
    if (doc_ == nullptr) {
      if (fy_diag_got_error(diag_)) return Fail(FirstError("invalid YAML"));
      return Fail("EOF");
    }
    // A document can come back although an error was noted on the way; it is refused here rather
    // than decoded in part.
    if (fy_diag_got_error(diag_)) return Fail(FirstError("invalid YAML"));
    return {};
  }

  // Valid after a Parse that succeeded. A null root is fine for the decoders: ForEachEntry takes
  // it as an empty mapping.
  fy_node* Root() const { return fy_document_root(doc_); }

 private:
  // "line L, column C: message" of the first error the parser reported.
  std::string FirstError(const char* fallback) const {
    void* it = nullptr;
    while (fy_diag_error* e = fy_diag_errors_iterate(diag_, &it)) {
      // Notices and warnings rank below FYET_ERROR and are passed over, so that the position given
      // is that of a real error.
      if (e->type < FYET_ERROR || e->msg == nullptr) continue;
      return "line " + std::to_string(e->line) + ", column " + std::to_string(e->column) + ": " + e->msg;
    }
    std::string_view out = output_;
    // "[ERR]: message\n" from the library's own formatting.
    if (auto pos = out.find("]: "); out.starts_with("[") && pos != std::string_view::npos) out.remove_prefix(pos + 3);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.remove_suffix(1);
    // The first line alone is kept, because the text becomes part of a one-line error message.
    if (auto nl = out.find('\n'); nl != std::string_view::npos) out = out.substr(0, nl);
    return out.empty() ? std::string(fallback) : std::string(out);
  }

  std::string output_;
  fy_diag* diag_ = nullptr;
  fy_parser* parser_ = nullptr;
  fy_document* doc_ = nullptr;
};

// Accepts null, so callers can ask before they know whether a value is there.
bool IsAlias(fy_node* n) { return n != nullptr && fy_node_get_style(n) == FYNS_ALIAS; }

// Follows aliases to the node they name; a missing value stays null, and an
// alias that names no anchor stays an alias, which no decoder accepts.
fy_node* Deref(fy_node* n) {
  if (!IsAlias(n)) return n;
  fy_node* target = fy_node_resolve_alias(n);
  return target != nullptr ? target : n;
}

// The view points into the document's storage and is valid as long as the YamlDocument lives;
// whoever keeps the text copies it. A node without scalar text gives an empty view.
std::string_view ScalarText(fy_node* n) {
  std::size_t len = 0;
  const char* s = fy_node_get_scalar(n, &len);
  return s == nullptr ? std::string_view() : std::string_view(s, len);
}

// A missing value, or a plain scalar written as ~, null, Null or NULL.
bool IsNull(fy_node* n) {
  if (n == nullptr) return true;
  // Style decides between null and text: a plain null is null, while "null" in quotes is a
  // four-letter text. An alias has a style of its own and so is not null either.
  if (!fy_node_is_scalar(n) || fy_node_get_style(n) != FYNS_PLAIN) return false;
  // An explicit tag such as !!str says what the value is, so its text is not read as null.
  if (fy_node_get_tag_token(n) != nullptr) return false;
  const std::string_view t = ScalarText(n);
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::string KindName(fy_node* n) {
  // The order of the tests matters: IsNull also catches a null pointer before its type is asked
  // for, and an unresolved alias has to be named before the switch, which would call it a scalar.
  if (IsNull(n)) return "a null";
  if (IsAlias(n)) return "an alias to an unknown anchor";
  switch (fy_node_get_type(n)) {
    case FYNT_SEQUENCE: return "a sequence";
    case FYNT_MAPPING: return "a mapping";
    default: return "a scalar";
  }
}

// Where a value sits, as a path of keys and list positions: queues[2].secrets.
Error ShapeError(fy_node* n, const std::string& where, std::string_view want) {
  // For a plain word where a list belongs this gives "queues[2].secrets: cannot decode a scalar
  // into a list". The top of the document has an empty path and is named in words.
  std::string text = (where.empty() ? std::string("the document") : where) + ": cannot decode " + KindName(n) +
                     " into " + std::string(want);
  return Error(std::move(text));
}

// Joins a key to its parent's path. At the top the key stands alone, so the path grows from
// "queues" over "queues[0]" to "queues[0].name" without a leading dot.
std::string Child(const std::string& where, std::string_view key) {
  return where.empty() ? std::string(key) : where + "." + std::string(key);
}

// The literal text of a scalar; null gives empty text.
Result<std::string> Text(fy_node* n, const std::string& where) {
  if (IsNull(n)) return std::string();
  // An alias left over by Deref passes the scalar test, so it is refused by name here; otherwise
  // its anchor's name could end up as a value.
  if (!fy_node_is_scalar(n) || IsAlias(n)) return Fail(ShapeError(n, where, "text"));
  return std::string(ScalarText(n));
}

// Calls field(key, value, path) for each entry of a mapping, after checking
// that no key is written twice. A null node is an empty mapping; entries whose
// key is not a scalar are ignored like any other unknown key.
template <class Fn>
Status ForEachEntry(fy_node* n, const std::string& where, std::string_view want, Fn field) {
  // Walks the mapping twice. The first pass looks for repeated keys, so that a mapping with a
  // duplicate is refused before field has seen any of its values; the second pass hands out the
  // entries in file order.
  n = Deref(n);
  if (IsNull(n)) return {};
  if (!fy_node_is_mapping(n)) return Fail(ShapeError(n, where, want));
  std::set<std::string, std::less<>> seen;
  void* it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
    fy_node* k = Deref(fy_node_pair_key(p));
    if (k == nullptr || !fy_node_is_scalar(k)) continue;
    // Keys are compared by their text, whatever their style: name and "name" are the same key.
    if (!seen.emplace(ScalarText(k)).second) {
      return Fail(Child(where, ScalarText(k)) + ": mapping key written more than once");
    }
  }
  // A null iterator starts the walk from the first pair again.
  it = nullptr;
  while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
    fy_node* k = Deref(fy_node_pair_key(p));
    if (k == nullptr || !fy_node_is_scalar(k)) continue;
    const std::string_view key = ScalarText(k);
    // The value has its alias followed already, so field need not do that, but it may be null. The
    // first failure ends the walk; what earlier entries stored stays stored, and callers drop the
    // half-filled object.
    if (auto st = field(key, Deref(fy_node_pair_value(p)), Child(where, key)); !st) return st;
  }
  return {};
}

// Calls item(node, path) for each entry of a sequence; a null node is an empty sequence.
template <class Fn>
Status ForEachItem(fy_node* n, const std::string& where, Fn item) {
  n = Deref(n);
  if (IsNull(n)) return {};
  if (!fy_node_is_sequence(n)) return Fail(ShapeError(n, where, "a list"));
  void* it = nullptr;
  std::size_t i = 0;
  while (fy_node* v = fy_node_sequence_iterate(n, &it)) {
    // The position counts from 0 and advances for null items as well, so a path such as queues[2]
    // names the third entry as written in the file.
    if (auto st = item(Deref(v), where + "[" + std::to_string(i++) + "]"); !st) return st;
  }
  return {};
}

// A null is not skipped here, unlike in SetInt and SetBool: it stores empty text over whatever out
// held. A key written without a value therefore reads the same as one set to "".
Status SetText(std::string& out, fy_node* n, const std::string& where) {
  auto t = Text(n, where);
  if (!t) return Fail(t.error());
  out = std::move(*t);
  return {};
}

// A decimal count of at least one, without sign or blanks.
Status SetCount(std::size_t& out, fy_node* n, const std::string& where) {
  if (IsNull(n)) return {};
  auto t = Text(n, where);
  if (!t) return Fail(t.error());
  std::size_t v = 0;
  const char* end = t->data() + t->size();
  auto [ptr, ec] = std::from_chars(t->data(), end, v);
  // The test for empty text has to come first, since the next ones look at the first character.
  // "10k" parses as 10 but stops before the k, so ptr != end refuses it; a count too large for
  // size_t sets ec. out is untouched on failure.
  if (t->empty() || (*t)[0] < '0' || (*t)[0] > '9' || ec != std::errc() || ptr != end || v == 0) {
    return Fail(where + ": must be a positive whole number of bytes, not \"" + *t + "\"");
  }
  out = v;
  return {};
}

// A whole number written in decimal digits, between lo and hi; null keeps the default.
Status SetInt(int& out, fy_node* n, const std::string& where, int lo, int hi) {
  if (IsNull(n)) return {};
  auto t = Text(n, where);
  if (!t) return Fail(t.error());
  const std::string& s = *t;
  // Parsed as long long so that the range test sees the true number: 3000000000 is refused for
  // exceeding hi instead of being cut to an int. "-1" parses and is then measured against lo,
  // while a leading plus is not accepted by from_chars.
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) {
    return Fail(where + ": must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                ", not \"" + s + "\"");
  }
  out = static_cast<int>(v);
  return {};
}

// A resource limit: a decimal whole number of at least 1.
Status SetLimit(std::optional<std::uint64_t>& out, fy_node* n, const std::string& where) {
  std::string text;
  // A null does not mean "no limit": text stays empty and is refused below. A limit whose key is
  // written has to carry a number; leaving it unset means leaving the key out.
  if (!IsNull(n)) {
    auto t = Text(n, where);
    if (!t) return Fail(t.error());
    text = std::move(*t);
  }
  std::uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  // The ceiling is that of a signed 64-bit number although the value is unsigned, so a limit also
  // fits wherever it is kept as signed.
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (text.empty() || text[0] < '0' || text[0] > '9' || ec != std::errc() || ptr != end || v < 1 || v > kMax) {
    return Fail(where + ": must be a whole number from 1 to " + std::to_string(kMax) + ", not \"" + text + "\"");
  }
  out = v;
  return {};
}

Status DecodeLimits(ResourceLimits& l, fy_node* n, const std::string& where) {
  // A null mapping sets nothing. Each limit that is not written stays without a value, which is
  // distinct from any number, as 0 is refused.
  return ForEachEntry(
      n, where, "a mapping of limits", [&](std::string_view k, fy_node* v, const std::string& at) -> Status {
        if (k == "memory_bytes") return SetLimit(l.MemoryBytes, v, at);
        if (k == "cpu_seconds") return SetLimit(l.CpuSeconds, v, at);
        if (k == "open_files") return SetLimit(l.OpenFiles, v, at);
        if (k == "processes") return SetLimit(l.Processes, v, at);
        if (k == "file_size_bytes") return SetLimit(l.FileSizeBytes, v, at);
        // A misspelt limit would leave the commands without it.
        return Fail(at + ": unknown limit (known: memory_bytes, cpu_seconds, open_files, processes, file_size_bytes)");
      });
}

// A mapping {base: DURATION, max: DURATION}; null leaves it unset.
Status DecodeRetryDelay(std::optional<RetryDelayConfig>& out, fy_node* n, const std::string& where) {
  if (IsNull(n)) return {};
  // ForEachEntry would refuse this as well, but without an example of the right form.
  if (!fy_node_is_mapping(n)) {
    return Fail(where + ": must be a mapping such as {base: 1s, max: 5m}, not " + KindName(n));
  }
  std::optional<std::chrono::seconds> base, max;
  // Shared by both keys. A key without a value gives empty text, which ParseDuration refuses, so
  // base: with nothing after it is an error and not a missing key.
  auto duration = [&](std::optional<std::chrono::seconds>& d, fy_node* v, const std::string& at) -> Status {
    auto t = Text(v, at);
    if (!t) return Fail(t.error());
    auto parsed = ParseDuration(*t);
    if (!parsed) return Fail(at + ": " + parsed.error().What());
    d = *parsed;
    return {};
  };
  auto st =
      ForEachEntry(n, where, "a retry delay", [&](std::string_view k, fy_node* v, const std::string& at) -> Status {
        if (k == "base") return duration(base, v, at);
        if (k == "max") return duration(max, v, at);
        // A misspelt key would leave the delay other than meant.
        return Fail(at + ": unknown key (known: base, max)");
      });
  if (!st) return st;
  // Compared after the walk, because max may be written before base. Equal values pass, for a
  // constant delay. Only max is held against the upper bound: base is not greater than max and so
  // lies below it too.
  if (!base || !max) return Fail(where + ": needs both base and max, such as {base: 1s, max: 5m}");
  if (*max < *base) return Fail(where + ".max: must not be less than base");
  if (*max > kMaxRetryDelay) return Fail(where + ".max: must be at most 7d");
  // Stored after the last check, so a refused mapping leaves out as it was.
  out = RetryDelayConfig{*base, *max};
  return {};
}

// true or false (also True, TRUE, False, FALSE); null keeps the default.
Status SetBool(bool& out, fy_node* n, const std::string& where) {
  if (IsNull(n)) return {};
  auto t = Text(n, where);
  if (!t) return Fail(t.error());
  // The style does not matter, so "true" in quotes counts as well. Words such as yes, on or 1 are
  // refused rather than read as either value.
  if (*t == "true" || *t == "True" || *t == "TRUE") {
    out = true;
  } else if (*t == "false" || *t == "False" || *t == "FALSE") {
    out = false;
  } else {
    return Fail(where + ": must be true or false, not \"" + *t + "\"");
  }
  return {};
}

// The name of an environment variable: not empty, without "=" or NUL.
Status CheckVariableName(std::string_view name, const std::string& where) {
  // An environment entry is one C string of the form NAME=value. An "=" in the name would move the
  // border between the two, and a NUL would end the entry early.
  if (name.empty() || name.find('=') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Fail(where + ": \"" + std::string(name) + "\" is not the name of an environment variable");
  }
  return {};
}

Status DecodeEnv(std::vector<std::pair<std::string, std::string>>& env, fy_node* n, const std::string& where) {
  return ForEachEntry(n, where, "a mapping of variables",
                      [&](std::string_view k, fy_node* v, const std::string& at) -> Status {
                        // Repeated names were refused by ForEachEntry before this runs. The pairs
                        // keep the file's order, and a null value gives a variable that is set but
                        // empty.
                        if (auto st = CheckVariableName(k, at); !st) return st;
                        auto value = Text(v, at);
                        if (!value) return Fail(value.error());
                        // A double-quoted YAML text can hold a NUL through an escape; as a C
                        // string the value would be cut off there.
                        if (value->find('\0') != std::string::npos) return Fail(at + ": the value holds a NUL byte");
                        env.emplace_back(std::string(k), std::move(*value));
                        return {};
                      });
}

// A name for a Host header: a DNS name (letters, digits, '-' and '.', at most
// 253 bytes) or an IP address (IPv6 with or without brackets), without a port.
Status CheckHostName(std::string_view name, const std::string& where) {
  auto bad = [&] {
    return Fail(where + ": \"" + std::string(name) +
                "\" is not a host name (a name such as dash.example.com or an IP address, without a port)");
  };
  std::string_view bare = name;
  // The brackets are taken off for the check alone; the caller keeps the name as it was written.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (bare.empty() || bare.size() > 253) return bad();
  // A colon is possible in an IPv6 address only, so such a name has to parse as one. This is also
  // what refuses a port: dash.example.com:9090 has a colon and is no address. inet_pton needs a
  // terminated string, hence the copy.
  if (bare.find(':') != std::string_view::npos) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, std::string(bare).c_str(), &a) == 1 ? Status{} : bad();
  }
  if (bare != name) return bad();  // brackets around what is no IPv6 address
  for (char ch : bare) {
    // Spelled-out ranges keep the test to ASCII whatever the locale. An IPv4 address needs no
    // branch of its own, as it consists of digits and dots.
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    if (!alnum && ch != '.' && ch != '-') return bad();
  }
  return {};
}

// Keys that the loader does not know are ignored; their paths are noted in
// unknown, in file order.
using UnknownKeys = std::vector<std::string>;

// Returns success, so a field callback can end with it and the walk goes on. Places where a
// misspelt key would change behaviour unnoticed, such as limits, return an error instead.
Status Ignore(UnknownKeys& unknown, const std::string& at) {
  unknown.push_back(at);
  return {};
}

Result<SecretConfig> DecodeSecret(fy_node* n, const std::string& where, UnknownKeys& unknown) {
  SecretConfig s;
  // A null item gives a reference with both fields as constructed; whether name and env_key were
  // written is not checked here.
  auto st = ForEachEntry(n, where, "a secret reference",
                         [&](std::string_view k, fy_node* v, const std::string& at) -> Status {
                           if (k == "name") return SetText(s.Name, v, at);
                           if (k == "env_key") return SetText(s.EnvKey, v, at);
                           return Ignore(unknown, at);
                         });
  if (!st) return Fail(st.error());
  return s;
}

// rate_limit: {tasks: N, per: DURATION, per_group: BOOL}.
Status DecodeRateLimit(std::optional<RateLimitConfig>& out, fy_node* n, const std::string& where) {
  if (IsNull(n)) return {};
  if (!fy_node_is_mapping(n)) {
    return Fail(where + ": must be a mapping such as {tasks: 10, per: 1s}, not " + KindName(n));
  }
  RateLimitConfig r;
  // These flags record what was written, since the fields of r cannot tell a default from a value.
  bool tasks = false;
  bool per = false;
  auto st =
      ForEachEntry(n, where, "a rate limit", [&](std::string_view k, fy_node* v, const std::string& at) -> Status {
        if (k == "tasks") {
          // SetInt passes over a null, so tasks: without a value must not count as given; the
          // check after the walk then reports it. For per a null cannot get that far, because
          // ParseDuration refuses the empty text.
          tasks = !IsNull(v);
          return SetInt(r.Tasks, v, at, 1, kMaxRateTasks);
        }
        if (k == "per") {
          auto t = Text(v, at);
          if (!t) return Fail(t.error());
          auto d = ParseDuration(*t);
          if (!d) return Fail(at + ": " + d.error().What());
          if (*d > kMaxRatePer) return Fail(at + ": must be at most 1d, not \"" + *t + "\"");
          r.Per = *d;
          per = true;
          return {};
        }
        if (k == "per_group") return SetBool(r.PerGroup, v, at);
        // A misspelt key would leave the limit other than meant.
        return Fail(at + ": unknown key (known: tasks, per, per_group)");
      });
  if (!st) return st;
  if (!tasks || !per) return Fail(where + ": needs both tasks and per, such as {tasks: 10, per: 1s}");
  out = r;
  return {};
}

// group_by: a non-empty list of texts.
Status DecodeGroupBy(std::vector<std::string>& out, fy_node* n, const std::string& where) {
  n = Deref(n);
  // Null is refused instead of being taken as an empty list: a group_by that is written has to
  // name a path.
  if (IsNull(n) || !fy_node_is_sequence(n)) {
    return Fail(where +
                ": must be a list of texts, the path to the group in a task's input, such as [customer, id]; not " +
                KindName(n));
  }
  std::vector<std::string> path;
  auto st = ForEachItem(n, where, [&](fy_node* item, const std::string& itemAt) -> Status {
    // Text would turn a null into an empty key without complaint, so the items are tested here
    // before their text is taken.
    if (IsNull(item) || !fy_node_is_scalar(item) || IsAlias(item)) {
      return Fail(itemAt + ": must be text (a key of an object or a position in an array), not " + KindName(item));
    }
    // A position in an array stays text: [orders, 0] gives the steps "orders" and "0". The size
    // limit below counts bytes, not characters.
    std::string step(ScalarText(item));
    if (step.size() > kMaxGroupByStep || step.find('\0') != std::string::npos) {
      return Fail(itemAt + ": must be text of at most " + std::to_string(kMaxGroupByStep) + " bytes without NUL");
    }
    path.push_back(std::move(step));
    return {};
  });
  // The length of the path is judged after the items, so a bad item is reported before a list that
  // is too long.
  if (!st) return st;
  if (path.empty()) return Fail(where + ": must not be empty (a task's whole input as its group is no group)");
  if (path.size() > kMaxGroupByPath) {
    return Fail(where + ": must have at most " + std::to_string(kMaxGroupByPath) + " steps, not " +
                std::to_string(path.size()));
  }
  out = std::move(path);
  return {};
}

// The flow settings of a queue entry, decoded once its name is known so that
// an error names the queue.
// (Each is given when its key is there, its value a null node or none when
// written without a value.)
struct FlowNodes {
  // The pointers borrow from the YAML document, so DecodeFlow has to run while that is alive;
  // DecodeQueue calls it before it returns.
  std::optional<fy_node*> rateLimit;
  std::optional<fy_node*> groupBy;
  std::optional<fy_node*> concurrencyPerGroup;
  std::optional<fy_node*> fair;
};

Status DecodeFlow(FlowConfig& f, const FlowNodes& nodes, const std::string& queue) {
  const std::string at = "queue \"" + queue + "\": ";
  // Puts the queue's name before an error. The paths passed below are bare keys, so a message
  // reads: queue "mail": rate_limit.tasks: must be a whole number, and so on.
  auto named = [&](Status st) -> Status {
    if (!st) return Fail(at + st.error().What());
    return {};
  };
  if (nodes.rateLimit) {
    if (auto st = named(DecodeRateLimit(f.RateLimit, *nodes.rateLimit, "rate_limit")); !st) return st;
  }
  if (nodes.groupBy) {
    if (auto st = named(DecodeGroupBy(f.GroupBy, *nodes.groupBy, "group_by")); !st) return st;
  }
  if (nodes.concurrencyPerGroup) {
    // Tested before SetInt, which would skip a null and leave the setting off although its key is
    // written.
    if (IsNull(*nodes.concurrencyPerGroup)) {
      return Fail(at + "concurrency_per_group: must be a whole number from 1 to " +
                  std::to_string(kMaxConcurrencyPerGroup) + ", not null");
    }
    auto st = named(
        SetInt(f.ConcurrencyPerGroup, *nodes.concurrencyPerGroup, "concurrency_per_group", 1, kMaxConcurrencyPerGroup));
    if (!st) return st;
  }
  if (nodes.fair) {
    if (auto st = named(SetBool(f.Fair, *nodes.fair, "fair")); !st) return st;
  }
  // The settings depend on each other, so this comes after all four are decoded. DecodeGroupBy
  // never succeeds with an empty path, so an empty GroupBy means that the key was absent.
  const bool groups = !f.GroupBy.empty();
  if (!groups) {
    // 0 stands for "not set", as a written value is at least 1.
    if (f.ConcurrencyPerGroup > 0) return Fail(at + "concurrency_per_group: needs group_by (the path to the group)");
    if (f.Fair) return Fail(at + "fair: needs group_by (the groups that take turns)");
    if (f.RateLimit && f.RateLimit->PerGroup) {
      return Fail(at + "rate_limit.per_group: needs group_by (the path to the group)");
    }
  } else if (f.ConcurrencyPerGroup == 0 && !f.Fair && !(f.RateLimit && f.RateLimit->PerGroup)) {
    return Fail(at + "group_by: has no effect without concurrency_per_group, fair or rate_limit with per_group: true");
  }
  return {};
}

// Decodes one entry in two stages. Simple keys are stored during the walk; the flow settings and
// the heartbeat are only noted, because name may stand below them and their errors are to name the
// queue.
Result<QueueConfig> DecodeQueue(fy_node* n, const std::string& where, UnknownKeys& unknown) {
  QueueConfig q;
  FlowNodes flow;
  // Read as text here, checked once the entry's name is known.
  std::optional<std::pair<std::string, std::string>> heartbeat;  // the text, and where it was
  auto st =
      ForEachEntry(n, where, "a queue entry", [&](std::string_view k, fy_node* v, const std::string& at) -> Status {
        if (k == "name") return SetText(q.QueueName, v, at);
        if (k == "command") return SetText(q.Command, v, at);
        if (k == "dir") return SetText(q.Dir, v, at);
        if (k == "timeout_seconds") return SetInt(q.TimeoutSeconds, v, at, 0, std::numeric_limits<int>::max());
        if (k == "concurrency") return SetInt(q.Concurrency, v, at, 1, kMaxConcurrency);
        if (k == "user") return SetText(q.User, v, at);
        if (k == "group") return SetText(q.Group, v, at);
        if (k == "limits") return DecodeLimits(q.Limits, v, at);
        if (k == "clean_env") return SetBool(q.CleanEnv, v, at);
        if (k == "retry_delay") return DecodeRetryDelay(q.RetryDelay, v, at);
        // The comma expression notes the node and returns success. The node may be null;
        // DecodeFlow decides what that means for each key.
        if (k == "rate_limit") return (flow.rateLimit = v, Status{});
        if (k == "group_by") return (flow.groupBy = v, Status{});
        if (k == "concurrency_per_group") return (flow.concurrencyPerGroup = v, Status{});
        if (k == "fair") return (flow.fair = v, Status{});
        if (k == "heartbeat_timeout") {
          // Leaves heartbeat without a value, so the queue has no heartbeat timeout, just as if
          // the key were absent.
          if (IsNull(v)) return {};
          auto t = Text(v, at);
          if (!t) return Fail(t.error());
          // The path is kept with the text because it exists only inside the walk, while the
          // duration is parsed after it.
          heartbeat.emplace(std::move(*t), at);
          return {};
        }
        if (k == "env") return DecodeEnv(q.Env, v, at);
        if (k == "pass_env") {
          return ForEachItem(v, at, [&](fy_node* item, const std::string& itemAt) -> Status {
            auto name = Text(item, itemAt);
            if (!name) return Fail(name.error());
            if (auto checked = CheckVariableName(*name, itemAt); !checked) return checked;
            q.PassEnv.push_back(std::move(*name));
            return {};
          });
        }
        if (k == "secrets") {
          return ForEachItem(v, at, [&](fy_node* item, const std::string& itemAt) -> Status {
            auto s = DecodeSecret(item, itemAt, unknown);
            if (!s) return Fail(s.error());
            q.Secrets.push_back(std::move(*s));
            return {};
          });
        }
        return Ignore(unknown, at);
      });
  if (!st) return Fail(st.error());
  // Runs for queues without flow keys too; with nothing noted and no groups it changes nothing and
  // succeeds.
  if (auto fst = DecodeFlow(q.Flow, flow, q.QueueName); !fst) return Fail(fst.error());
  if (heartbeat) {
    // A duration of more than nothing: a command must have time to report.
    auto d = ParseDuration(heartbeat->first);
    // Gives both the place and the name, as in: queues[0].heartbeat_timeout of queue "mail":
    // followed by the reason.
    if (!d) return Fail(heartbeat->second + " of queue \"" + q.QueueName + "\": " + d.error().What());
    q.HeartbeatTimeout = *d;
  }
  return q;
}

// A plain scalar that YAML's core schema reads as a number, and whether JSON
// can write it as it stands.
enum class NumberForm { kNone, kJson, kOther };

NumberForm NumberFormOf(std::string_view t) {
  // JSON: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
  std::size_t i = 0;
  // Moves i past a run of digits and returns its length. i is shared by the whole scan, so the
  // order of the steps below follows the order of a number's parts.
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i - from;
  };
  // Starts true and is cleared by each form that YAML reads as a number but JSON forbids. +1, 007,
  // .5 and 1. all end as kOther, while -1.50e3 passes every step and ends as kJson.
  bool json = true;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) {
    json = t[i] == '-';
    ++i;
  }
  const std::size_t whole = digits();
  // i stands just behind the whole part, so i - whole is its first digit. A single 0 is fine; a
  // leading 0 before more digits is not.
  if (whole > 1 && t[i - whole] == '0') json = false;
  std::size_t fraction = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    fraction = digits();
    if (fraction == 0) json = false;
  }
  // Without a digit on either side of the point this can be no decimal number; a lone "-" or "."
  // and ordinary words leave here as kNone.
  if (whole == 0 && fraction == 0) {
    // .inf, .nan, 0x1f and 0o17 are numbers to YAML that JSON cannot write.
    static constexpr std::string_view kOthers[] = {".inf", "-.inf", "+.inf", ".Inf", "-.Inf", "+.Inf",
                                                   ".INF", "-.INF", "+.INF", ".nan", ".NaN",  ".NAN"};
    for (auto o : kOthers) {
      if (t == o) return NumberForm::kOther;
    }
    return NumberForm::kNone;
  }
  if (whole == 0) json = false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    // An e without digits after it makes the whole scalar text: "1e" is no number.
    if (digits() == 0) return NumberForm::kNone;
  }
  // Something follows the number. A date such as 2024-01-01 stops at its first dash and is text.
  // 0x1f stops at the x after one digit, which marks it as a prefixed number.
  if (i != t.size()) {
    const bool prefixed = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'o');
    return prefixed && whole == 1 ? NumberForm::kOther : NumberForm::kNone;
  }
  return json ? NumberForm::kJson : NumberForm::kOther;
}

void AppendJsonString(std::string& out, std::string_view text) {
  rapidjson::StringBuffer buf;
  rapidjson::Writer<rapidjson::StringBuffer> w(buf);
  // The length is passed, so a NUL inside the text is escaped like other control characters
  // instead of ending it. The writer adds the quotes around the text.
  w.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
  out.append(buf.GetString(), buf.GetSize());
}

// The JSON text that a YAML value stands for: mappings become objects (keys
// as text), lists arrays; a plain scalar that the YAML core schema reads as
// null, true, false or a number becomes that, every other scalar text.
// A number that JSON cannot write (0x1f, .inf) is refused, and so is a key
// written twice.
Result<std::string> ToJson(fy_node* n, const std::string& where) {
  // Builds the text from the inside out: each call returns the finished JSON of its own value. {a:
  // 1, b: [x, "2"]} becomes {"a":1,"b":["x","2"]}. Aliases are followed at each level, so an
  // anchored value is written out again wherever it is named.
  n = Deref(n);
  if (IsNull(n)) return std::string("null");
  if (IsAlias(n)) return Fail(ShapeError(n, where, "JSON"));
  std::string out;
  if (fy_node_is_mapping(n)) {
    out += '{';
    std::set<std::string, std::less<>> seen;
    void* it = nullptr;
    while (fy_node_pair* p = fy_node_mapping_iterate(n, &it)) {
      fy_node* k = Deref(fy_node_pair_key(p));
      // ForEachEntry passes over keys that are not scalars; here such an entry is an error, since
      // leaving it out would drop part of the task's data without a word.
      if (k == nullptr || !fy_node_is_scalar(k) || IsAlias(k)) {
        return Fail(where + ": a key of a JSON object must be text, not " + KindName(k));
      }
      // A key written as ~ or null becomes the empty key, and two of them count as a duplicate.
      const std::string key(IsNull(k) ? std::string_view() : ScalarText(k));
      const std::string at = Child(where, key);
      if (!seen.insert(key).second) return Fail(at + ": mapping key written more than once");
      auto value = ToJson(fy_node_pair_value(p), at);
      if (!value) return Fail(value.error());
      // A length of 1 means that only the opening bracket is there, so the first entry gets no
      // comma before it.
      if (out.size() > 1) out += ',';
      AppendJsonString(out, key);
      out += ':';
      out += *value;
    }
    out += '}';
    return out;
  }
  if (fy_node_is_sequence(n)) {
    out += '[';
    void* it = nullptr;
    std::size_t i = 0;
    while (fy_node* v = fy_node_sequence_iterate(n, &it)) {
      auto value = ToJson(v, where + "[" + std::to_string(i++) + "]");
      if (!value) return Fail(value.error());
      if (out.size() > 1) out += ',';
      out += *value;
    }
    out += ']';
    return out;
  }
  const std::string_view t = ScalarText(n);
  // Quotes, block style and an explicit tag make a scalar text: a plain 5 becomes the number 5, a
  // quoted "5" the string "5".
  if (fy_node_get_style(n) == FYNS_PLAIN && fy_node_get_tag_token(n) == nullptr) {
    if (t == "true" || t == "True" || t == "TRUE") return std::string("true");
    if (t == "false" || t == "False" || t == "FALSE") return std::string("false");
    switch (NumberFormOf(t)) {
      // The digits are copied as written and not converted, so 1.10 keeps its zero and a long
      // number its precision.
      case NumberForm::kJson: return std::string(t);
      case NumberForm::kOther:
        return Fail(where + ": " + std::string(t) + " is a number that JSON cannot hold; quote it to pass it as text");
      case NumberForm::kNone: break;
    }
  }
  AppendJsonString(out, t);
  return out;
}

Result<ScheduleConfig> DecodeSchedule(fy_node* n, const std::string& where, UnknownKeys& unknown) {
  ScheduleConfig sc;
  // Remembers whether the key was there. Only an absent data gets the default; one written without
  // a value leaves empty text, which CheckSchedules refuses as no JSON.
  bool data = false;
  auto st =
      ForEachEntry(n, where, "a schedule entry", [&](std::string_view k, fy_node* v, const std::string& at) -> Status {
        if (k == "name") return SetText(sc.Name, v, at);
        if (k == "queue") return SetText(sc.Queue, v, at);
        if (k == "cron") return SetText(sc.Cron, v, at);
        if (k == "timezone") return SetText(sc.Timezone, v, at);
        if (k == "data") {
          data = true;
          // A mapping or a list is translated to JSON. A scalar is taken to be JSON text already:
          // '{"id": 7}' in quotes is an object, and a bare word such as hello fails later in
          // CheckSchedules.
          if (fy_node_is_mapping(v) || fy_node_is_sequence(v)) {
            auto json = ToJson(v, at);
            if (!json) return Fail(json.error());
            sc.Data = std::move(*json);
            return {};
          }
          return SetText(sc.Data, v, at);
        }
        return Ignore(unknown, at);
      });
  if (!st) return Fail(st.error());
  if (!data) sc.Data = "{}";
  return sc;
}

// Refuses a schedule that could never add its tasks; the error names it.
Status CheckSchedules(const std::vector<ScheduleConfig>& schedules) {
  std::set<std::string, std::less<>> names;
  for (std::size_t i = 0; i < schedules.size(); ++i) {
    const ScheduleConfig& sc = schedules[i];
    // Without a name the position in the list is the only way to point at the entry; from here on
    // the errors use the name.
    if (sc.Name.empty()) return Fail("schedules[" + std::to_string(i) + "]: name is required");
    const std::string name = "schedule \"" + sc.Name + "\"";
    if (!names.insert(sc.Name).second) return Fail(name + ": the name is used twice");
    if (sc.Queue.empty()) return Fail(name + ": queue is required");
    // Only the form of the queue's name is checked. It is not compared with the queues of this
    // configuration.
    if (auto st = CheckQueueName(sc.Queue); !st) return Fail(name + ": " + st.error().What());
    if (sc.Cron.empty()) return Fail(name + ": cron is required");
    auto c = cron::Schedule::Parse(sc.Cron, sc.Timezone);
    // A bad time zone has its own error so that the message points at timezone and not at the cron
    // expression.
    if (!c && c.error().Is(cron::kUnknownZone)) {
      return Fail(name + ": unknown time zone \"" + sc.Timezone +
                  "\" (timezone takes an IANA name such as Europe/Berlin; empty is UTC)");
    }
    if (!c) {
      return Fail(name + ": invalid cron \"" + sc.Cron + "\"" + (sc.Timezone.empty() ? "" : " in " + sc.Timezone),
                  c.error());
    }
    // An expression that names no day of the calendar ("0 0 30 2 *"), or
    // only local times that the zone's clock changes skip, would leave the
    // schedule silent for ever.
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // Asks for one tick after the present moment, so the outcome depends on the clock at the start
    // as well as on the expression.
    if (!c->Next(now)) {
      return Fail(name + ": cron \"" + sc.Cron + "\"" + (sc.Timezone.empty() ? "" : " in " + sc.Timezone) +
                  " never fires (no tick within " + std::to_string(cron::Schedule::kHorizonYears) + " years)");
    }
    // Covers both ways in which data is written, the JSON text given literally and the text built
    // by ToJson.
    if (auto st = CheckJson(sc.Data); !st) return Fail(name + ": invalid data", st.error());
  }
  return {};
}

// A null root gives a Config with its defaults, which LoadConfig then refuses for want of
// pg_conn_str. Text settings such as retention or metrics_listen are stored as written and checked
// by validateOperationKeys.
Result<Config> DecodeConfig(fy_node* root) {
  Config c;
  auto st =
      ForEachEntry(root, "", "the configuration", [&](std::string_view k, fy_node* v, const std::string& at) -> Status {
        if (k == "pg_conn_str") return SetText(c.PGConnStr, v, at);
        if (k == "log_level") return SetText(c.LogLevelString, v, at);
        if (k == "max_output_bytes") return SetCount(c.MaxOutputBytes, v, at);
        if (k == "retention") return SetText(c.Retention, v, at);
        if (k == "metrics_listen") return SetText(c.MetricsListen, v, at);
        if (k == "metrics_hosts") {
          return ForEachItem(v, at, [&](fy_node* item, const std::string& itemAt) -> Status {
            auto name = Text(item, itemAt);
            if (!name) return Fail(name.error());
            if (auto checked = CheckHostName(*name, itemAt); !checked) return checked;
            c.MetricsHosts.push_back(std::move(*name));
            return {};
          });
        }
        if (k == "dashboard_token_file") return SetText(c.DashboardTokenFile, v, at);
        if (k == "otlp_endpoint") return SetText(c.OtlpEndpoint, v, at);
        if (k == "log_format") return SetText(c.LogFormat, v, at);
        if (k == "pg_password_file") return SetText(c.PGPasswordFile, v, at);
        if (k == "transaction_pooling") return SetBool(c.TransactionPooling, v, at);
        if (k == "listen_conn_str") return SetText(c.ListenConnStr, v, at);
        if (k == "dynamic_user_ids") return SetText(c.DynamicUserIds, v, at);
        if (k == "claim_lease_seconds") return SetInt(c.ClaimLeaseSeconds, v, at, 1, 24 * 3600);
        if (k == "stop_grace_seconds") return SetInt(c.StopGraceSeconds, v, at, 0, kMaxStopGraceSeconds);
        if (k == "schedules") {
          return ForEachItem(v, at, [&](fy_node* item, const std::string& itemAt) -> Status {
            // Entries at every depth note their unknown keys in the one list of the Config, which
            // keeps them in file order.
            auto sc = DecodeSchedule(item, itemAt, c.UnknownKeys);
            if (!sc) return Fail(sc.error());
            c.Schedules.push_back(std::move(*sc));
            return {};
          });
        }
        if (k == "queues") {
          return ForEachItem(v, at, [&](fy_node* item, const std::string& itemAt) -> Status {
            auto q = DecodeQueue(item, itemAt, c.UnknownKeys);
            if (!q) return Fail(q.error());
            c.Queues.push_back(std::move(*q));
            return {};
          });
        }
        return Ignore(c.UnknownKeys, at);
      });
  if (!st) return Fail(st.error());
  // Copied after the walk, because max_output_bytes may be written below the queues.
  for (auto& q : c.Queues) q.MaxOutputBytes = c.MaxOutputBytes;
  return c;
}

// Decodes the first document of the text; later documents are not read.
Result<Config> Decode(const std::string& text) {
  // Owns the nodes until the return. The decoders copy what they keep, so the Config does not
  // point into it.
  YamlDocument doc;
  if (auto st = doc.Parse(text); !st) return Fail(st.error());
  return DecodeConfig(doc.Root());
}

// Upper-cases the text rune by rune; nullopt for invalid UTF-8.
std::optional<std::u32string> Upper(std::string_view s) {
  // Decoding comes first because case is a property of characters, not of bytes; invalid UTF-8
  // passes through as nullopt.
  auto runes = utf8::Decode(s);
  if (runes) {
    for (char32_t& r : *runes) r = utf8::ToUpper(r);
  }
  return runes;
}

// A sign followed by at least one decimal digit, fitting in 64 bits.
std::optional<std::int64_t> ParseOffset(std::string_view s) {
  // The caller cuts the text at the sign, so the first character is taken to be + or - and is not
  // tested here. A sign alone is no offset, and a second sign, as in "+-4", fails the digit test.
  if (s.size() < 2) return std::nullopt;
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // from_chars takes a leading minus but not a plus.
  std::string_view digits = s[0] == '+' ? s.substr(1) : s;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digits were checked above, so what is left to catch is a number beyond 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

// The keys for operating the service, checked so that a typo is noticed at
// start rather than silently turning a feature off.
Status validateOperationKeys(const Config& c) {
  if (!c.LogFormat.empty() && c.LogFormat != "text" && c.LogFormat != "json") {
    return Fail("log_format must be text or json, not \"" + c.LogFormat + "\"");
  }
  if (!c.Retention.empty()) {
    // Only the validity is checked; the parsed value is dropped. Config::RetentionAge parses the
    // text again when it is needed, as Config::MetricsAddress does for the listen address.
    if (auto d = ParseDuration(c.Retention); !d) return Fail("invalid retention", d.error());
  }
  if (!c.MetricsListen.empty()) {
    if (auto a = ParseListenAddress(c.MetricsListen); !a) return Fail("invalid metrics_listen", a.error());
  }
  if (!c.OtlpEndpoint.empty()) {
    if (auto st = CheckOtlpEndpoint(c.OtlpEndpoint); !st) return Fail("invalid otlp_endpoint", st.error());
  }
  if (!c.DashboardTokenFile.empty() && c.MetricsListen.empty()) {
    return Fail("dashboard_token_file: needs metrics_listen (the dashboard is served there)");
  }
  if (!c.MetricsHosts.empty() && c.MetricsListen.empty()) {
    return Fail("metrics_hosts: needs metrics_listen (the names are those of the metrics endpoint)");
  }
  for (std::size_t i = 0; i < c.Queues.size(); ++i) {
    const QueueConfig& q = c.Queues[i];
    const std::string at = "queues[" + std::to_string(i) + "]";
    if (!q.Group.empty() && q.User.empty()) {
      return Fail(at + ".group: needs user (the group replaces that user's primary group)");
    }
    if (!q.PassEnv.empty() && !q.CleanEnv) {
      return Fail(at + ".pass_env: needs clean_env (without it every variable of the service is passed)");
    }
    // The limits of a queue are one set in the database: entries of one name
    // may not ask for two.
    for (std::size_t j = 0; j < i; ++j) {
      if (c.Queues[j].QueueName == q.QueueName && !(c.Queues[j].Flow == q.Flow)) {
        return Fail("queue \"" + q.QueueName + "\": " + at +
                    " sets other flow limits (rate_limit, group_by, concurrency_per_group, fair) than queues[" +
                    std::to_string(j) + "] of the same name");
      }
    }
  }
  return {};
}

}  // namespace

// Adds up number-and-unit parts: 1h30m is 1 × 3600 + 30 × 60 = 5400 seconds. The parts may come in
// any order and a unit may repeat. With zero set, a total of nothing is accepted as well.
Result<std::chrono::seconds> ParseDuration(std::string_view text, bool zero) {
  auto bad = [&] {
    std::string msg = "\"";
    msg.append(text);
    msg += "\" is not a duration such as 90s, 15m, 12h or 7d";
    return Fail(std::move(msg));
  };
  if (text.empty()) return bad();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    // Either no digit stands where a part begins, which also refuses signs and blanks, or the text
    // ends without a unit: "90" alone is no duration.
    if (j == i || j == text.size()) return bad();
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, n);
    if (ec != std::errc() || end != text.data() + j) return bad();
    std::int64_t unit = 0;
    switch (text[j]) {
      case 's': unit = 1; break;
      case 'm': unit = 60; break;
      case 'h': unit = 3600; break;
      case 'd': unit = 86400; break;
      default: return bad();
    }
    std::int64_t part = 0;
    // Checked at each step, since a total that wrapped around could land inside the allowed span
    // and pass the last check.
    if (__builtin_mul_overflow(n, unit, &part) || __builtin_add_overflow(total, part, &total)) return bad();
    i = j + 1;
  }
  // Tested on the sum, so "0h0s" is refused as well, while "0h5s" is fine.
  if (total == 0 && !zero) {
    std::string msg = "\"";
    msg.append(text);
    msg += "\" is no time at all: the duration must be longer than 0s";
    return Fail(std::move(msg));
  }
  // Beyond a century nothing would ever be pruned; such a value is a mistake.
  if (total < 0 || total > std::int64_t{100} * 366 * 86400) return bad();
  return std::chrono::seconds(total);
}

// Takes "first-last" with both ends included. The checks go from form to order to bounds, so that
// the message names the most basic fault.
Result<IdRange> ParseIdRange(std::string_view text) {
  auto bad = [&](std::string_view why) {
    std::string msg = "\"";
    msg.append(text);
    msg += "\" ";
    msg.append(why);
    return Fail(std::move(msg));
  };
  auto number = [](std::string_view digits) -> std::optional<std::uint32_t> {
    std::uint32_t v = 0;
    // Blanks, signs and a second dash leave text behind or fail the digit test: in "1-2-3" the
    // last part is "2-3", which is no number. A value beyond 32 bits is refused through ec.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || digits[0] < '0' || digits[0] > '9' || ec != std::errc() ||
        end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return v;
  };
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return bad("is not a range of ids such as 61184-65519");
  auto first = number(text.substr(0, dash));
  auto last = number(text.substr(dash + 1));
  if (!first || !last) return bad("is not a range of ids such as 61184-65519");
  if (*first > *last) return bad("ends before it begins");
  if (*first < kMinDynamicId || *last > kMaxDynamicId) {
    return bad("must lie within " + std::to_string(kMinDynamicId) + "-" + std::to_string(kMaxDynamicId) +
               " (ids below are the system's own accounts, root's among them)");
  }
  // The id is refused anywhere inside the range, not just at its ends, because AssignDynamicIds
  // may hand out any id of the range: 65000-66000 does not pass.
  if (*first <= kInvalid16BitId && kInvalid16BitId <= *last) {
    return bad("holds 65535, which 16-bit interfaces take as -1");
  }
  return IdRange{*first, *last};
}

// Gives each queue name without a user an id of its own in the range. The range must not end
// before it begins, which ParseIdRange ensures. On failure no queue is changed.
Status AssignDynamicIds(std::vector<QueueConfig>& queues, IdRange range) {
  // A set, so that entries of one name share one id. Its sorted order also makes the outcome
  // independent of the order of the queues in the file.
  std::set<std::string, std::less<>> names;
  for (const auto& q : queues) {
    if (q.User.empty()) names.insert(q.QueueName);
  }
  // Both ends count: 61184-65519 holds 65519 - 61184 + 1 = 4336 ids. Computed in 64 bits so that
  // the + 1 cannot wrap.
  const std::uint64_t size = std::uint64_t{range.Last} - range.First + 1;
  if (names.size() > size) {
    return Fail("the range holds " + std::to_string(size) + " ids, fewer than the " + std::to_string(names.size()) +
                " queues without user");
  }
  std::set<std::uint32_t> taken;
  std::map<std::string, std::uint32_t, std::less<>> ids;
  for (const auto& name : names) {
    // The hash depends on the bytes of the name alone, so a name starts from the same slot at each
    // start as long as the range stays the same.
    std::uint32_t hash = 2166136261U;
    for (unsigned char ch : name) {
      hash ^= ch;
      hash *= 16777619U;
    }
    // A taken slot sends the name to the next free one, from the last slot back to the first. The
    // search ends because there are at least as many ids as names. A collision can make a name's
    // id depend on which other names are configured.
    std::uint64_t slot = hash % size;
    while (taken.contains(static_cast<std::uint32_t>(range.First + slot))) slot = (slot + 1) % size;
    const auto id = static_cast<std::uint32_t>(range.First + slot);
    taken.insert(id);
    ids[name] = id;
  }
  for (auto& q : queues) {
    // Queues with a user keep their DynamicId as it was.
    if (q.User.empty()) q.DynamicId = ids[q.QueueName];
  }
  return {};
}

Status CheckOtlpEndpoint(std::string_view text) {
  constexpr std::size_t kMaxLength = 2048;
  const std::string example = " (such as http://localhost:4318)";
  if (text.size() > kMaxLength) {
    return Fail("the URL is " + std::to_string(text.size()) + " bytes long; the most is " + std::to_string(kMaxLength));
  }
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    // Runs before the parts are looked at, so the later steps deal with printable ASCII only.
    if (u <= 0x20 || u >= 0x7f) return Fail("the URL holds a blank, a control character or a non-ASCII byte");
  }
  std::string lower(text.substr(0, std::min<std::size_t>(text.size(), 8)));
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t rest = 0;
  if (lower.starts_with("http://")) {
    rest = 7;
  } else if (lower.starts_with("https://")) {
    rest = 8;
  } else {
    return Fail("the URL must start with http:// or https://" + example);
  }
  if (text.find_first_of("?#") != std::string_view::npos) return Fail("the URL must have no query or fragment");
  const std::string_view authority = text.substr(rest, text.find('/', rest) - rest);
  if (authority.find('@') != std::string_view::npos) return Fail("the URL must carry no user name or password");
  // A leading colon means a port without a host.
  if (authority.empty() || authority.front() == ':') return Fail("the URL names no host" + example);
  return {};
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  auto bad = [&](std::string_view why) {
    std::string msg = "\"";
    msg.append(text);
    msg += "\" is not host:port (";
    msg.append(why);
    msg += ")";
    return Fail(std::move(msg));
  };
  ListenAddress a;
  std::string_view port;
  // Without a host only this machine can connect: the endpoint has no
  // authentication of its own.
  const bool portOnly = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (portOnly || text.starts_with(':')) {
    a.Host = "127.0.0.1";
    port = portOnly ? text : text.substr(1);
  } else if (text.starts_with('[')) {
    auto close = text.find(']');
    // The second test keeps the third inside the text when the closing bracket is its last
    // character.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad("an IPv6 address is written [address]:port");
    }
    // The host is stored without its brackets.
    a.Host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("no port");
    a.Host = std::string(text.substr(0, colon));
    // The split is at the last colon, so another one in the host means an IPv6 address without
    // brackets. In ::1:9090 nothing tells whether the last group is the port.
    if (a.Host.find(':') != std::string::npos) return bad("an IPv6 address is written [address]:port");
    port = text.substr(colon + 1);
  }
  // Reached by "[]:9090"; the forms without a host were given theirs above.
  if (a.Host.empty()) return bad("no host");
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // Port 0 is refused, so the system is never left to choose a port. The number has to fill the
  // rest of the text.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
    return bad("the port must be a number from 1 to 65535");
  }
  a.Port = p;
  return a;
}

// No value means that nothing is pruned by age. Unreadable text gives the same answer, but
// LoadConfig refuses such a text, so a loaded Config has no value only when retention is unset.
std::optional<std::chrono::seconds> Config::RetentionAge() const {
  if (Retention.empty()) return std::nullopt;
  auto d = ParseDuration(Retention);
  if (!d) return std::nullopt;
  return *d;
}

// No value means no metrics endpoint. As with RetentionAge, a text that does not parse cannot come
// from LoadConfig.
std::optional<ListenAddress> Config::MetricsAddress() const {
  if (MetricsListen.empty()) return std::nullopt;
  auto a = ParseListenAddress(MetricsListen);
  if (!a) return std::nullopt;
  return *a;
}

// Gives one NAME=value entry per reference, in their order, even when several name the same
// secret.
std::vector<std::string> SecretConfigList::GenerateEnvSlice(const std::map<std::string, std::string>& secrets) const {
  std::vector<std::string> env;
  env.reserve(size());
  for (const auto& s : *this) {
    auto it = secrets.find(s.Name);
    // A secret that is not in the map still gives its variable, with an empty value, so the
    // command sees it set rather than missing.
    env.push_back(s.EnvKey + "=" + (it == secrets.end() ? std::string() : it->second));
  }
  return env;
}

// Takes a level's name in any case with an optional offset: "info+2" splits at the plus into
// "info" and 2 and gives log::kInfo + 2. An empty text matches no name and gives nullopt.
std::optional<int> ParseLogLevel(std::string_view text) {
  std::string_view name = text;
  std::int64_t offset = 0;
  // None of the four names contains a sign, so the first one found begins the offset.
  if (auto pos = text.find_first_of("+-"); pos != std::string_view::npos) {
    name = text.substr(0, pos);
    auto off = ParseOffset(text.substr(pos));
    if (!off) return std::nullopt;
    offset = *off;
  }
  auto upper = Upper(name);
  if (!upper) return std::nullopt;
  std::int64_t base;
  if (*upper == U"DEBUG") {
    base = log::kDebug;
  } else if (*upper == U"INFO") {
    base = log::kInfo;
  } else if (*upper == U"WARN") {
    base = log::kWarn;
  } else if (*upper == U"ERROR") {
    base = log::kError;
  } else {
    return std::nullopt;
  }
  // Offsets beyond the range of a level saturate at its ends.
  std::int64_t level;
  // A sum can only overflow in the direction of the offset, so the offset's sign tells which end
  // applies. The two tests below do the same for sums that fit 64 bits but not an int.
  if (__builtin_add_overflow(base, offset, &level)) level = offset > 0 ? INT_MAX : INT_MIN;
  if (level > INT_MAX) return INT_MAX;
  if (level < INT_MIN) return INT_MIN;
  return static_cast<int>(level);
}

// A text that is empty or no level falls back to warnings instead of failing, so a misspelt
// log_level does not stop a start.
int Config::LogLevel() const { return ParseLogLevel(LogLevelString).value_or(log::kWarn); }

// The order of the steps matters: the file is judged before it is read, required keys before the
// rest, and the ids are assigned once the queues are decoded. The first failure is returned.
// CheckQueues is not called here.
Result<Config> LoadConfig(const std::string& path) {
  log::Debug("Loading config", {{"path", path}});
  // Opening does not wait for a writer when the path is a FIFO; anything but a
  // regular file (or a directory, which fails at the read) is refused before
  // reading, so a start never blocks here.
  //
  // A file that cannot be opened is reported here, with its path, before the
  // caller reports the error it gets back ("Failed to load config").
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    // Built before the log call, which could change errno.
    Error cause = PathError("open", path, errno);
    log::Severe("Failed to open config file", {{"path", path}, log::Err(cause)});
    return Fail("failed to open config file", std::move(cause));
  }
  // Owns the descriptor from here on, so each return below closes it.
  UniqueFd file(fd);
  struct stat info {};
  // Asks about the open descriptor and not the path, so the answer is about the very file that is
  // read next, even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) {
    Error cause = PathError("stat", path, errno);
    log::Severe("Failed to open config file", {{"path", path}, log::Err(cause)});
    return Fail("failed to open config file", std::move(cause));
  }
  if (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    Error cause("open " + path + ": not a regular file");
    log::Severe("Failed to open config file", {{"path", path}, log::Err(cause)});
    return Fail("failed to open config file", std::move(cause));
  }
  // True when the group or others may read the file. Taken from the same fstat and kept until
  // there is a Config to store it in.
  const bool shared = (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
  auto text = ReadAll(file, path);
  if (!text) return Fail("failed to decode config file", text.error());
  auto cfg = Decode(*text);
  if (!cfg) return Fail("failed to decode config file", cfg.error());
  if (cfg->PGConnStr.empty()) return Fail("pg_conn_str is required");
  if (cfg->TransactionPooling && cfg->ListenConnStr.empty()) {
    return Fail(
        "listen_conn_str is required when transaction_pooling is true: the listener needs a direct "
        "connection to the server, since LISTEN does not work through a transaction pooler");
  }
  if (auto st = validateOperationKeys(*cfg); !st) return Fail(st.error());
  if (!cfg->DynamicUserIds.empty()) {
    auto range = ParseIdRange(cfg->DynamicUserIds);
    if (!range) return Fail("invalid dynamic_user_ids", range.error());
    // Changes the decoded queues in place: those without a user get their DynamicId.
    if (auto st = AssignDynamicIds(cfg->Queues, *range); !st) return Fail("invalid dynamic_user_ids", st.error());
  }
  cfg->FileShared = shared;
  if (auto st = CheckSchedules(cfg->Schedules); !st) return Fail(st.error());
  return cfg;
}

// Checks what depends on the queues themselves and on the file system at the moment of the call.
// It stops at the first queue with a fault.
Status Config::CheckQueues() const {
  for (const auto& q : Queues) {
    const std::string name = "queue \"" + q.QueueName + "\"";
    if (q.Command.empty()) return Fail(name + ": command is required");
    // Cancels travel on a notification channel of this name, next to the channels of the queues,
    // so a queue may not share it.
    if (q.QueueName == kCancelChannel) return Fail(name + ": the name is reserved for cancelling running tasks");
    if (!q.QueueName.empty()) {
      if (auto st = CheckQueueName(q.QueueName); !st) return Fail(name + ": " + st.error().What());
    }
    // Without a dir there is nothing to look up; the loop goes on with the next queue.
    if (q.Dir.empty()) continue;
    struct stat st {};
    // stat follows symbolic links, so a link that leads to a directory is accepted.
    if (::stat(q.Dir.c_str(), &st) != 0) {
      return Fail(name + ": " + PathError("dir", q.Dir, errno).Message());
    }
    if (!S_ISDIR(st.st_mode)) return Fail(name + ": dir " + q.Dir + ": not a directory");
  }
  return {};
}

// The length counts bytes, so a name in a non-Latin script reaches the limit with fewer
// characters.
Status CheckQueueName(std::string_view name) {
  if (name.empty()) return Fail("queue name is required");
  if (name.size() > kMaxQueueNameBytes) {
    return Fail("queue name is " + std::to_string(name.size()) + " bytes long; the most is " +
                std::to_string(kMaxQueueNameBytes));
  }
  if (name == kCancelChannel) return Fail("queue name \"drovane:cancel\" is reserved for cancelling running tasks");
  return {};
}

Status CheckJson(const std::string& text, bool hugeNumbers) {
  rapidjson::MemoryStream is(text.data(), text.size());
  // This handler accepts every event and keeps nothing: the text is checked, and no document is
  // built from it.
  rapidjson::BaseReaderHandler<> handler;
  rapidjson::Reader reader;
  // Iterative: deep nesting must not exhaust the stack.
  constexpr unsigned kFlags =
      rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag | rapidjson::kParseNumbersAsStringsFlag;
  // Anything but blanks after the first value is an error too, so "{} {}" is refused. Encoding
  // errors inside strings count, which matters for text that ToJson copied from the YAML file.
  rapidjson::ParseResult r = reader.Parse<kFlags>(is, handler);
  // With hugeNumbers, a number outside the range of a double is no reason to refuse the text;
  // other errors still are.
  if (r.IsError() && !(hugeNumbers && r.Code() == rapidjson::kParseErrorNumberTooBig)) {
    return Fail(std::string("not one JSON value: ") + rapidjson::GetParseError_En(r.Code()) + " (at byte " +
                std::to_string(r.Offset()) + ")");
  }
  return {};
}

}  // namespace drovane::config
