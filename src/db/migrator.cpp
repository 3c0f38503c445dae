/*
 * Reads migrations from named texts, makes them ready to send and applies the pending ones in
 * turn. Source files each text under its version in an up or a down slot; Runner::Up holds the
 * target's lock while up() compares the recorded version with the source. up() prepares all
 * pending texts first, then for each records the version as dirty, runs the text and records it as
 * clean. When a text fails, MigrationFailure maps the server's position back to the original text
 * through PreparedText and puts the placeholder where secrets would show.
 */
#include "db/migrator.hpp"

#include <zlib.h>

#include <algorithm>
#include <charconv>

#include "core/embedded.hpp"
#include "core/utf8.hpp"

namespace drovane::db {

using Clock = std::chrono::steady_clock;

// ---- Migration files -------------------------------------------------------

std::string Migration::Name() const {
  // Leading zeros of the file name are gone here: 0003_add_index.up.sql is named 3/u add_index.
  return FormatText("%v/%v %v", {std::to_string(version), direction == Direction::kUp ? "u" : "d", title});
}

// Matches ^([0-9]+)_(.*)\.(down|up)\.(.*)$ by hand: the title is greedy, so
// the direction is the last ".down." or ".up." of the name; "." matches no
// line break.
std::optional<Migration> ParseMigrationName(std::string_view fileName) {
  if (fileName.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  std::size_t digits = 0;
  while (digits < fileName.size() && fileName[digits] >= '0' && fileName[digits] <= '9') ++digits;
  if (digits == 0 || digits == fileName.size() || fileName[digits] != '_') return std::nullopt;

  Migration out;
  // A number too large for the version makes from_chars fail, and the file then counts as no
  // migration.
  auto [end, ec] = std::from_chars(fileName.data(), fileName.data() + digits, out.version);
  if (ec != std::errc() || end != fileName.data() + digits) return std::nullopt;

  const std::string_view rest = fileName.substr(digits + 1);
  // Goes backwards so that the last direction wins: 7_a.up.b.down.sql has the title a.up.b and the
  // direction down. A dot must follow the word, so 7_a.up does not match.
  for (std::size_t i = rest.size(); i-- > 0;) {
    if (rest[i] != '.') continue;
    const std::string_view tail = rest.substr(i + 1);
    for (auto [word, direction] :
         {std::pair{std::string_view("down"), Direction::kDown}, std::pair{std::string_view("up"), Direction::kUp}}) {
      if (tail.size() > word.size() && tail.starts_with(word) && tail[word.size()] == '.') {
        out.title = std::string(rest.substr(0, i));
        out.direction = direction;
        out.fileName = std::string(fileName);
        return out;
      }
    }
  }
  return std::nullopt;
}

Result<Source> Source::New(const std::vector<std::pair<std::string, std::string_view>>& files) {
  Source src;
  for (const auto& [name, text] : files) {
    auto m = ParseMigrationName(name);
    if (!m) continue;
    m->text = text;
    Entry& e = src.entries_[m->version];
    std::optional<Migration>& slot = m->direction == Direction::kUp ? e.up : e.down;
    // Versions are compared as numbers, so 1_a.up.sql and 01_b.up.sql clash, while an up and a
    // down file of one version do not.
    if (slot) return Fail("duplicate migration file: " + name);
    slot = std::move(*m);
  }
  return src;
}

Result<Source> Source::Embedded(std::string_view dir) {
  const std::string prefix = "db/" + std::string(dir) + "/";
  std::vector<std::pair<std::string, std::string_view>> files;
  for (const auto& f : EmbeddedFiles()) {
    if (!f.name.starts_with(prefix)) continue;
    std::string_view rest = f.name.substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) continue;
    files.emplace_back(std::string(rest), f.content);
  }
  // Fails only when the directory holds no file directly; if none of its names parse, the result
  // is an empty Source without an error.
  if (files.empty()) return Fail("open " + prefix + ": no such directory among the built-in files");
  return New(files);
}

// The pointer leads into entries_, so it must not be used after this Source is gone.
const Migration* Source::Up(std::uint64_t version) const {
  auto it = entries_.find(version);
  return it != entries_.end() && it->second.up ? &*it->second.up : nullptr;
}

const Migration* Source::Down(std::uint64_t version) const {
  auto it = entries_.find(version);
  return it != entries_.end() && it->second.down ? &*it->second.down : nullptr;
}

// up() applies migrations in the order given here, which is that of entries_. A version with just
// a down file is listed too, so callers must expect null from Up.
std::vector<std::uint64_t> Source::Versions() const {
  std::vector<std::uint64_t> out;
  out.reserve(entries_.size());
  for (const auto& [v, e] : entries_) out.push_back(v);
  return out;
}

// ---- Texts -----------------------------------------------------------------

std::string LockKey(std::string_view schema, std::string_view table, std::string_view database) {
  std::string bytes;
  // The NUL keeps the parts apart: schema ab with table c would otherwise give the same bytes as
  // schema a with table bc.
  bytes.append(schema).push_back('\0');
  bytes.append(table).push_back('\0');
  bytes.append(database);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
  // The unsigned product wraps modulo 2^32. Changing the bytes or the factor changes the key, so
  // programs with the old and the new form would no longer agree on it.
  std::uint32_t key = static_cast<std::uint32_t>(crc) * std::uint32_t{1486364155};
  return std::to_string(key);
}

// Turns 'a$b' into E'a\044b', 044 being the octal code of the dollar sign. Leading spaces go
// first, so that front() sees the E or the quote.
std::string DollarFreeLiteral(std::string_view literal) {
  while (!literal.empty() && literal.front() == ' ') literal.remove_prefix(1);
  if (literal.find('$') == std::string_view::npos) return std::string(literal);
  std::string out;
  // In an E'...' literal every backslash is an escape; libpq's escaping
  // already doubled them when it chose that form. A plain '...' literal that
  // holds a $ has no backslash, so it can take the E prefix as it is.
  if (literal.front() != 'E' && literal.front() != 'e') out += 'E';
  for (char c : literal) {
    if (c == '$') {
      out += "\\044";
    } else {
      out += c;
    }
  }
  return out;
}

PreparedText PreparedText::Unchanged(std::string_view text) {
  PreparedText p;
  p.original = text;
  p.sent = std::string(text);
  return p;
}

// Replaces the first placeholder only, and notes its place and both lengths for OriginalOffset to
// undo the shift. Without a placeholder the result is that of Unchanged.
PreparedText PreparedText::Replace(std::string_view text, std::string_view placeholder, std::string replacement) {
  PreparedText p = Unchanged(text);
  std::size_t at = text.find(placeholder);
  if (at == std::string_view::npos) return p;
  p.at = at;
  p.placeholderLen = placeholder.size();
  p.replacementLen = replacement.size();
  p.sent.replace(at, placeholder.size(), replacement);
  return p;
}

std::optional<std::size_t> PreparedText::OriginalOffset(int position) const {
  if (position < 1) return std::nullopt;
  // Byte offset of the position-th character of sent.
  int chars = 0;
  std::size_t offset = std::string::npos;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Positions count characters, not bytes: after a two-byte character at the start, position 2
    // is byte offset 2.
    if (utf8::IsContinuationByte(sent[i])) continue;
    if (++chars == position) {
      offset = i;
      break;
    }
  }
  if (offset == std::string::npos) return std::nullopt;
  if (at == std::string::npos || offset < at) return offset;
  // With a 12-byte placeholder at offset 10 replaced by the 4 bytes of NULL, offset 20 in sent is
  // 20 - 4 + 12 = 28 in the original. An offset inside the replacement has no counterpart and
  // becomes the placeholder's start.
  if (offset >= at + replacementLen) return offset - replacementLen + placeholderLen;
  return at;
}

LineColumn LineColumnAt(std::string_view text, std::size_t offset) {
  LineColumn lc{1, 1};
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n') {
      ++lc.line;
      lc.column = 1;
    } else if (!utf8::IsContinuationByte(text[i])) {
      ++lc.column;
    }
  }
  return lc;
}

std::string ReportText(const ServerReport& report) {
  return report.severity + ": " + report.message + " (SQLSTATE " + report.code + ")";
}

namespace {

// The text with every occurrence of each secret replaced by the placeholder.
std::string Redact(std::string text, const PreparedText& prepared) {
  if (prepared.at == std::string::npos) return text;
  const std::string_view placeholder = prepared.original.substr(prepared.at, prepared.placeholderLen);
  // Replaced in list order, so a secret that contains another must come before it: with the
  // password first, a literal around it would no longer be found whole.
  for (const auto& secret : prepared.secrets) {
    // An empty string matches everywhere, and as each replacement lengthens the text, the loop
    // would not end.
    if (secret.empty()) continue;
    // The search resumes behind the inserted placeholder; a secret that is itself part of the
    // placeholder would otherwise be found there again without end.
    for (std::size_t pos = text.find(secret); pos != std::string::npos;
         pos = text.find(secret, pos + placeholder.size())) {
      text.replace(pos, secret.size(), placeholder);
    }
  }
  return text;
}

}  // namespace

Error MigrationFailure(const PreparedText& text, const std::optional<ServerReport>& report, const Error& cause) {
  std::string message = "migration failed";
  // Stays 0 when there is no report or its position does not fall within the text sent.
  int line = 0;
  std::string details = cause.What();
  std::string code;
  if (report) {
    message = FormatText("migration failed: %s", {report->message});
    if (auto offset = text.OriginalOffset(report->position)) {
      LineColumn lc = LineColumnAt(text.original, *offset);
      message = FormatText("%s (column %d)", {message, std::to_string(lc.column)});
      line = lc.line;
    }
    if (!report->detail.empty()) message = FormatText("%s, %s", {message, report->detail});
    details = ReportText(*report);
    code = report->code;
  }
  // The text shown is original, not sent, so it has the placeholder where the replacement went.
  std::string full = FormatText("%v in line %v: %s (details: %v)", {Redact(message, text), std::to_string(line),
                                                                    std::string(text.original), Redact(details, text)});
  return Error(std::move(full)).WithCode(std::move(code));
}

// ---- Runner ----------------------------------------------------------------

Error NoChangeError() { return Error("no change", db::kNoChange); }
Error NilVersionError() { return Error("no migration", db::kNilVersion); }

Runner::Runner(const Source& source, Target& target, MigrationLog& log, RunnerSettings settings)
    : source_(source), target_(target), log_(log), settings_(std::move(settings)) {}

Status Runner::Up() {
  if (auto locked = target_.Lock(settings_.lockTimeout); !locked) return locked;
  Status result = up();
  Status unlocked = target_.Unlock();
  if (unlocked) return result;
  if (result) return unlocked;
  // Both steps failed. The new error takes over the code but not the kind, so a no-change result
  // is no longer recognised as one when the unlock fails too.
  return Fail(Error(result.error().What() + "; " + unlocked.error().What()).WithCode(result.error().FindCode()));
}

Result<VersionState> Runner::Version() { return target_.Version(); }

namespace {
bool IsBlank(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; });
}
}  // namespace

Status Runner::up() {
  std::optional<std::uint64_t> current;
  if (auto v = target_.Version(); v) {
    if (v->dirty) {
      return Fail(FormatText("Dirty database version %v. Fix and force version.", {std::to_string(v->version)}));
    }
    // A file in either direction is enough to know the version. A database recorded at a version
    // this set lacks is refused before anything is changed.
    if (source_.Up(v->version) == nullptr && source_.Down(v->version) == nullptr) {
      Error err = Error::Wrap(FormatText("no migration found for version %d", {std::to_string(v->version)}),
                              Error("file does not exist"));
      log_.Printf("error: %v", {err.What()});
      return Fail(std::move(err));
    }
    current = v->version;
  } else if (v.error().Kind() != db::kNilVersion) {
    return Fail(v.error());
  }

  std::vector<const Migration*> pending;
  for (std::uint64_t version : source_.Versions()) {
    // At version 3, a set of 1, 2, 3, 5 and 7 leaves 5 and 7. A file added later with a number
    // below the recorded version is not applied.
    if (current && version <= *current) continue;
    if (const Migration* m = source_.Up(version)) pending.push_back(m);
  }
  // Having nothing to do is reported as an error, which callers tell from a failure by its kind.
  if (pending.empty()) return Fail(NoChangeError());

  // Every text is made ready before the first version is recorded, so that a
  // text that cannot be prepared leaves the database as it was.
  struct Ready {
    const Migration* migration;
    PreparedText text;
    Clock::duration reading;
  };
  std::vector<Ready> ready;
  for (const Migration* m : pending) {
    auto start = Clock::now();
    if (log_.Verbose()) log_.Printf("Start buffering %v\n", {m->Name()});
    Result<PreparedText> text = settings_.prepare ? settings_.prepare(*m) : PreparedText::Unchanged(m->text);
    // The caller reports a text that cannot be prepared; it is not logged
    // here as well.
    if (!text) return Fail(text.error());
    ready.push_back({m, std::move(*text), Clock::now() - start});
    if (log_.Verbose()) log_.Printf("Scheduled %v\n", {m->Name()});
  }

  for (const Ready& r : ready) {
    if (log_.Verbose()) log_.Printf("Read and execute %v\n", {r.migration->Name()});
    auto start = Clock::now();
    // Recorded as dirty before the text runs, so that a failure or crash on the way stays visible:
    // the early return below leaves the mark, and the next up() stops at it.
    if (auto st = target_.SetVersion(r.migration->version, true); !st) return st;
    // A blank text is not sent, yet its version is recorded as applied. One that holds only SQL
    // comments is not blank and does go to the server.
    if (!IsBlank(r.text.original)) {
      if (auto done = target_.Run(r.text.sent); !done) {
        return Fail(MigrationFailure(r.text, done.error().report, done.error().error));
      }
    }
    if (auto st = target_.SetVersion(r.migration->version, false); !st) return st;
    auto ran = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
    auto read = std::chrono::duration_cast<std::chrono::nanoseconds>(r.reading);
    if (log_.Verbose()) {
      log_.Printf("Finished %v (read %v, ran %v)\n", {r.migration->Name(), FormatDuration(read), FormatDuration(ran)});
    }
    // Adds the time this text took to prepare in the first loop, leaving out the wait while other
    // migrations were prepared or run.
    auto spent = read + ran;
    log_.Printf("%v (%v)\n", {r.migration->Name(), FormatDuration(spent)});
  }
  return {};
}

}  // namespace drovane::db
