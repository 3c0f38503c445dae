// The migration runner behind the migrate command (private to db/).
//
// A Source holds numbered migration files; a Target is the database that
// records which of them were applied; the Runner applies the pending
// up-migrations under the target's lock and logs its progress through a
// MigrationLog.
//
// What the runner leaves in the database is fixed so that every build
// recognises a database migrated by an earlier one: the bookkeeping table
// "schema_migrations" (version bigint primary key, dirty boolean) in the
// connection's current schema, holding at most one row, and the advisory lock
// whose key LockKey() computes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/scope.hpp"
#include "db/db.hpp"
#include "db/format.hpp"

namespace drovane::db {

// The migration runner had nothing to apply.
inline const ErrorKind kNoChange{"no change"};
// The database has no migration version yet.
inline const ErrorKind kNilVersion{"nil version"};

// ---- Migration files -------------------------------------------------------

enum class Direction { kUp, kDown };

// One migration file, taken apart by the pattern
// "^([0-9]+)_(.*)\.(down|up)\.(.*)$".
struct Migration {
  std::uint64_t version = 0;
  std::string title;
  Direction direction = Direction::kUp;
  std::string fileName;
  std::string_view text;

  // "<version>/<u|d> <title>", as the runner prints it.
  std::string Name() const;
};

// Takes apart a file name; nullopt when it does not match the pattern or the
// version does not fit in 64 bits.
std::optional<Migration> ParseMigrationName(std::string_view fileName);

// The migration files of one directory, ordered by version.
class Source {
 public:
  // Builds the set from (file name, text) pairs. Names that do not match the
  // pattern are ignored; two files for one version and direction are an error.
  static Result<Source> New(const std::vector<std::pair<std::string, std::string_view>>& files);
  // The files of the directory dir ("migrations") below "db/" of the files
  // built into the executable.
  static Result<Source> Embedded(std::string_view dir);

  const Migration* Up(std::uint64_t version) const;
  const Migration* Down(std::uint64_t version) const;
  // Versions in ascending order.
  std::vector<std::uint64_t> Versions() const;

 private:
  struct Entry {
    std::optional<Migration> up;
    std::optional<Migration> down;
  };
  std::map<std::uint64_t, Entry> entries_;
};

// ---- Texts -----------------------------------------------------------------

// The lock key of a bookkeeping table: CRC-32 (zlib) of schema, NUL, table,
// NUL, database, times 1486364155 modulo 2^32, as unsigned decimal text.
std::string LockKey(std::string_view schema, std::string_view table, std::string_view database);

// Rewrites a string literal as libpq's escaping gives it ('...' or E'...',
// possibly after a blank) so that it holds no dollar sign: a literal inside a
// dollar-quoted body ($$ ... $$) would otherwise end the body at "$$". Each $
// becomes the escape \044 of an E'...' literal, which means the same text.
std::string DollarFreeLiteral(std::string_view literal);

// A migration text as it is sent: the built-in text with one placeholder
// replaced. Positions that the server reports in the sent text are mapped back
// onto the built-in text, so that errors quote and point into the built-in
// text only.
struct PreparedText {
  std::string_view original;
  std::string sent;
  std::size_t at = std::string::npos;  // byte offset of the placeholder in original
  std::size_t placeholderLen = 0;
  std::size_t replacementLen = 0;
  // Texts that errors about this migration must not show (the value filled
  // in, in every form it was sent); they are shown as the placeholder.
  std::vector<std::string> secrets;

  // The text sent unchanged.
  static PreparedText Unchanged(std::string_view text);
  // The text with the first occurrence of placeholder replaced.
  static PreparedText Replace(std::string_view text, std::string_view placeholder, std::string replacement);

  // Maps a 1-based character position in sent to the byte offset of the same
  // place in original (a place inside the replacement maps to the
  // placeholder's start). nullopt when the position lies outside the text.
  std::optional<std::size_t> OriginalOffset(int position) const;
};

// 1-based line and column (in characters) of a byte offset in text.
struct LineColumn {
  int line = 0;
  int column = 0;
};
LineColumn LineColumnAt(std::string_view text, std::size_t offset);

// "<severity>: <message> (SQLSTATE <code>)".
std::string ReportText(const ServerReport& report);

// The error of a migration text that failed:
//   "migration failed: <message> (column N), <detail> in line L: <text> (details: <server error>)"
// with the parts that the report has; without a report "migration failed in
// line 0: <text> (details: <cause>)".
Error MigrationFailure(const PreparedText& text, const std::optional<ServerReport>& report, const Error& cause);

// ---- Runner ----------------------------------------------------------------

// Where the runner's messages go.
class MigrationLog {
 public:
  virtual ~MigrationLog() = default;
  // Formats values into format (see FormatText) and logs the result.
  virtual void Printf(std::string_view format, std::initializer_list<std::string> values) = 0;
  // Whether the runner's detailed progress messages are wanted.
  virtual bool Verbose() const = 0;
};

// A recorded version: the version last reached and whether applying it is
// unfinished.
struct VersionState {
  std::uint64_t version = 0;
  bool dirty = false;
};

// The failure of a migration text, with the server's report when it gave one.
struct RunFailure {
  Error error;
  std::optional<ServerReport> report;
};

// The database side of the runner.
class Target {
 public:
  virtual ~Target() = default;
  // Takes the migration lock, waiting at most timeout (no limit when nullopt).
  virtual Status Lock(std::optional<std::chrono::nanoseconds> timeout) = 0;
  virtual Status Unlock() = 0;
  // The recorded version; an error of kind NilVersion when none is recorded.
  virtual Result<VersionState> Version() = 0;
  // Records the version in place of any earlier record.
  virtual Status SetVersion(std::uint64_t version, bool dirty) = 0;
  // Sends a migration text as one statement text.
  virtual std::expected<void, RunFailure> Run(std::string_view text) = 0;
};

// Turns a migration's built-in text into the text to send (filling in
// placeholders). Its error ends the run before anything is recorded.
using Preparer = std::function<Result<PreparedText>(const Migration&)>;

struct RunnerSettings {
  std::chrono::nanoseconds lockTimeout = std::chrono::seconds(15);
  Preparer prepare;  // empty: texts are sent unchanged
};

class Runner {
 public:
  Runner(const Source& source, Target& target, MigrationLog& log, RunnerSettings settings = {});

  // Applies every up-migration above the recorded version, in version order.
  // Nothing to apply is an error of kind NoChange.
  Status Up();
  // The recorded version, or an error of kind NilVersion.
  Result<VersionState> Version();

 private:
  Status up();
  const Source& source_;
  Target& target_;
  MigrationLog& log_;
  RunnerSettings settings_;
};

// The error a runner reports when there is nothing to apply.
Error NoChangeError();
// The error a target reports when no version is recorded.
Error NilVersionError();

}  // namespace drovane::db
