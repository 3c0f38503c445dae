// The migrate command: brings a database up to the newest built-in migration.
#pragma once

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

}  // namespace drovane::db
