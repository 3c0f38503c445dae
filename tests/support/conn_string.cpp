#include "support/conn_string.hpp"

#include <optional>

#include "db/connection.hpp"

namespace drovane::test {

std::string ConnParam(const std::string& conn, const std::string& key) {
  std::optional<std::string> max_conns;
  auto spec = db::ParseConnString(conn, &max_conns);
  if (!spec) return {};
  for (std::size_t i = 0; i < spec->keywords.size(); ++i) {
    if (spec->keywords[i] == key) return spec->values[i];
  }
  return {};
}

std::string WithDatabase(const std::string& conn, const std::string& dbname) {
  std::string out;
  bool replaced = false;
  std::size_t i = 0;
  while (i < conn.size()) {
    std::size_t end = conn.find(' ', i);
    if (end == std::string::npos) end = conn.size();
    std::string word = conn.substr(i, end - i);
    if (word.starts_with("dbname=")) {
      word = "dbname=" + dbname;
      replaced = true;
    }
    if (!word.empty()) out += (out.empty() ? "" : " ") + word;
    i = end + 1;
  }
  if (!replaced) out += (out.empty() ? "" : " ") + ("dbname=" + dbname);
  return out;
}

}  // namespace drovane::test
