// A named statement of db/queries.sql. The build generates the table of them
// ("db/statement_table.hpp": StatementId, kStatements, StatementOf) from that
// file, so a statement is known by its id at compile time and a misspelt
// name does not compile.
#pragma once

#include <cstdint>
#include <string_view>

namespace drovane::db {

// What a statement gives back, from its "-- name:" line.
enum class ResultKind : std::uint8_t {
  kOne,   // ":one": exactly one row is read
  kMany,  // ":many": any number of rows
  kExec,  // ":exec": no rows, only the command tag
};

struct Statement {
  std::uint16_t id = 0;  // index in kStatements; a connection prepares each id once
  std::string_view name;
  ResultKind kind = ResultKind::kExec;
  std::string_view text;  // as the file gives it, "-- name:" line included, ending with one newline
};

}  // namespace drovane::db
