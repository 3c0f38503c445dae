#include "support/conn_string.hpp"

#include "db/conn_string.hpp"

namespace drovane::test {

std::string ConnParam(const std::string& conn, const std::string& key) {
  return db::ConnStringValue(conn, key).value_or("");
}

std::string WithDatabase(const std::string& conn, const std::string& dbname) {
  auto changed = db::WithConnStringValue(conn, "dbname", dbname);
  // A string the parser refuses stays refused with the name added.
  return changed ? *changed : conn + " dbname=" + dbname;
}

}  // namespace drovane::test
