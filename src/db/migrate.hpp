// The migrate command: brings a database up to the newest built-in migration.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.hpp"

namespace drovane::db {

// Environment variable that holds the password of the login role that the
// first migration creates.
inline constexpr const char* kRolePasswordEnv = "DROVANE_ROLE_PASSWORD";

Status MigrateDb(const std::string& connStr);

// Records a version of the built-in set as applied and clean, under the
// migration lock, for an operator who has repaired a database that a failed or
// interrupted migration left dirty. Changes nothing else in the database.
Status ForceVersion(const std::string& connStr, std::uint64_t version);

}  // namespace drovane::db
