// Statement parameters, command tags and reading result rows.
#include <libpq-fe.h>

#include <charconv>
#include <limits>
#include <span>
#include <string>

#include "db/db.hpp"
#include "db/timestamp.hpp"

namespace drovane::db {
namespace {

// PostgreSQL's fixed ids for built-in types. Each Param factory pairs one with the value's text
// form.
constexpr unsigned kBoolOid = 16;
constexpr unsigned kInt8Oid = 20;
constexpr unsigned kInt4Oid = 23;
constexpr unsigned kTextOid = 25;
constexpr unsigned kTextArrayOid = 1009;
constexpr unsigned kInt8ArrayOid = 1016;
constexpr unsigned kJsonbOid = 3802;

// The cast checks nothing: the pointer must really refer to a PGresult.
const PGresult* AsResult(const std::shared_ptr<const void>& p) { return static_cast<const PGresult*>(p.get()); }

// The whole text must be one integer, so "12x", "+5" and the empty text fail. Range follows I:
// "3000000000" parses as int64 but is out of range for int32.
template <class I>
Result<I> ParseInt(std::string_view s) {
  I v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail("value " + std::string(s) + " is out of range");
  if (ec != std::errc() || end != s.data() + s.size()) return Fail("cannot parse \"" + std::string(s) + "\" as an integer");
  return v;
}

}  // namespace

// ---- Param ----

Param Param::Int64(std::int64_t v) { return Param(kInt8Oid, std::to_string(v)); }
Param Param::Int32(std::int32_t v) { return Param(kInt4Oid, std::to_string(v)); }
Param Param::Text(std::string_view v) { return Param(kTextOid, std::string(v)); }

Param Param::TextArray(const std::vector<std::string>& v) {
  // Every element double-quoted, so no content (blanks, commas, braces, the
  // word NULL, the empty text) can change the literal's structure.
  std::string lit = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) lit.push_back(',');
    lit.push_back('"');
    for (char c : v[i]) {
      // Inside quotes only these two characters are special, so a"b is written as "a\"b".
      if (c == '"' || c == '\\') lit.push_back('\\');
      lit.push_back(c);
    }
    lit.push_back('"');
  }
  lit.push_back('}');
  return Param(kTextArrayOid, std::move(lit));
}

// Digits and minus signs need no quoting: 1 and -2 give {1,-2}, and an empty span gives {}.
Param Param::Int64Array(std::span<const std::int64_t> v) {
  std::string lit = "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) lit.push_back(',');
    lit += std::to_string(v[i]);
  }
  lit.push_back('}');
  return Param(kInt8ArrayOid, std::move(lit));
}

// Keeps a pointer to the caller's string instead of copying it, so v must stay alive and unchanged
// while the Param is in use. An empty optional gives a null parameter, not the JSON value null.
Param Param::Json(const std::optional<std::string>& v) {
  Param p(kJsonbOid, std::nullopt);
  if (v) p.ref_ = &*v;
  return p;
}

// Chosen for temporaries, so that no pointer into a dying optional is kept.
Param Param::Json(std::optional<std::string>&& v) { return Param(kJsonbOid, std::move(v)); }

// The number is turned into text at once and the pointer is not kept; nullptr gives a null that
// still carries the int8 type.
Param Param::Int64Ref(const std::int64_t* v) {
  if (v == nullptr) return Param(kInt8Oid, std::nullopt);
  return Int64(*v);
}

Param Param::Bool(bool v) { return Param(kBoolOid, v ? "t" : "f"); }

// Type 0 leaves the server to infer the type from the statement.
Param Param::Null() { return Param(0, std::nullopt); }

// ---- CommandTag ----

std::int64_t CommandTag::RowsAffected() const {
  // The count is the last word of the tag: "INSERT 0 5" gives 5. Tags without a count, such as
  // "BEGIN" or "CREATE TABLE", give 0.
  auto pos = text.find_last_of(' ');
  if (pos == std::string::npos) return 0;
  std::string_view last = std::string_view(text).substr(pos + 1);
  auto v = ParseInt<std::int64_t>(last);
  return v ? *v : 0;
}

// ---- Row ----

Row::Row(std::shared_ptr<const void> result, int index) : result_(std::move(result)), index_(index) {}

int Row::Columns() const { return PQnfields(AsResult(result_)); }

bool Row::IsNull(int col) const { return PQgetisnull(AsResult(result_), index_, col) != 0; }

// Only builds the message; the comparison is up to the caller.
Status Row::ColumnCountError(int wanted) const {
  return Fail("number of destinations (" + std::to_string(wanted) + ") does not match the number of columns (" +
              std::to_string(Columns()) + ")");
}

namespace {

// PQfname returns null for a column number out of range, hence the "?".
Error ColumnError(const PGresult* r, int col, const std::string& what) {
  const char* name = PQfname(r, col);
  return Error("cannot scan column " + std::to_string(col) + " (" + (name != nullptr ? name : "?") + "): " + what);
}

// The view points into the result's own memory and must not outlive it. NULL also reads as empty
// text here, so callers test PQgetisnull first.
std::string_view Cell(const PGresult* r, int row, int col) {
  return std::string_view(PQgetvalue(r, row, col), static_cast<std::size_t>(PQgetlength(r, row, col)));
}

// Shared by both integer overloads; type only serves the NULL message. On any failure *dest keeps
// its old value.
template <class I>
Status ScanInt(const PGresult* r, int row, int col, I* dest, const char* type) {
  if (PQgetisnull(r, row, col) != 0) return Fail(ColumnError(r, col, std::string("NULL cannot be read into ") + type));
  auto v = ParseInt<I>(Cell(r, row, col));
  if (!v) return Fail(ColumnError(r, col, v.error().Message()));
  *dest = *v;
  return {};
}

}  // namespace

Status Row::ScanColumn(int col, std::int64_t* dest) const {
  return ScanInt(AsResult(result_), index_, col, dest, "int64");
}

Status Row::ScanColumn(int col, std::int32_t* dest) const {
  return ScanInt(AsResult(result_), index_, col, dest, "int32");
}

Status Row::ScanColumn(int col, bool* dest) const {
  const PGresult* r = AsResult(result_);
  if (PQgetisnull(r, index_, col) != 0) return Fail(ColumnError(r, col, "NULL cannot be read into bool"));
  std::string_view v = Cell(r, index_, col);
  // The server writes booleans as exactly these single letters, so "true" is refused.
  if (v == "t") {
    *dest = true;
  } else if (v == "f") {
    *dest = false;
  } else {
    return Fail(ColumnError(r, col, "cannot parse \"" + std::string(v) + "\" as a boolean"));
  }
  return {};
}

// Copies the bytes, so the string outlives the result. NULL is an error here; the optional
// overload below accepts it and keeps it distinct from empty text.
Status Row::ScanColumn(int col, std::string* dest) const {
  const PGresult* r = AsResult(result_);
  if (PQgetisnull(r, index_, col) != 0) return Fail(ColumnError(r, col, "NULL cannot be read into text"));
  *dest = std::string(Cell(r, index_, col));
  return {};
}

Status Row::ScanColumn(int col, std::optional<std::string>* dest) const {
  const PGresult* r = AsResult(result_);
  if (PQgetisnull(r, index_, col) != 0) {
    *dest = std::nullopt;
  } else {
    *dest = std::string(Cell(r, index_, col));
  }
  return {};
}

// NULL is no error: it stores a default Timestamp, while a parsed value is stored with true as its
// second member. Parse failures are reported with the column's number and name.
Status Row::ScanColumn(int col, Timestamp* dest) const {
  const PGresult* r = AsResult(result_);
  if (PQgetisnull(r, index_, col) != 0) {
    *dest = Timestamp{};
    return {};
  }
  auto t = ParseTimestamptz(Cell(r, index_, col));
  if (!t) return Fail(ColumnError(r, col, t.error().Message()));
  *dest = Timestamp{*t, true};
  return {};
}

// ---- Rows ----

Rows::Rows(std::shared_ptr<const void> result) : result_(std::move(result)) {}

bool Rows::Next() {
  if (!result_) return false;
  // Running past the last row releases the result, so later calls stop at the check above. A
  // result without rows ends here too.
  if (next_ >= PQntuples(AsResult(result_))) {
    Close();
    return false;
  }
  // Replaces the previous Row in place, so references to it must not be used after this call. The
  // new Row holds its own share of the result.
  current_.emplace(result_, next_++);
  return true;
}

// Drops only the references held here; the result is freed once no one else shares it. Calling it
// again does no harm.
void Rows::Close() {
  current_.reset();
  result_.reset();
}

}  // namespace drovane::db
