// The migrate command: brings a database up to the newest built-in migration.
#pragma once

#include <string>

#include "core/error.hpp"

namespace drovane::db {

// Environment variable that holds the password of the login role that the
// first migration creates.
inline constexpr const char* kRolePasswordEnv = "DROVANE_ROLE_PASSWORD";

Status MigrateDb(const std::string& connStr);

}  // namespace drovane::db
