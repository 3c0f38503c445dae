#include "db/migrate.hpp"

namespace drovane::db {

Status MigrateDb(const std::string&) { return Fail("the migrate command is not available in this build"); }

}  // namespace drovane::db
