// The migrate command: brings a database up to the newest built-in migration.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace drovane::db {

// Environment variable that holds the password of the login role that the
// first migration creates.
inline constexpr const char* kRolePasswordEnv = "DROVANE_ROLE_PASSWORD";

Status MigrateDb(const std::string& connStr);

// The whole schema as one text: every built-in up migration in version order,
// with the role password placeholder replaced by the given SQL literal. Tests
// and benchmarks build their databases from it.
std::string SchemaText(std::string_view passwordLiteral);

// Records a version of the built-in set as applied and clean, under the
// migration lock, for an operator who has repaired a database that a failed or
// interrupted migration left dirty. Changes nothing else in the database.
Status ForceVersion(const std::string& connStr, std::uint64_t version);

}  // namespace drovane::db
