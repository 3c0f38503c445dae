// Connection strings in tests: reading a parameter, naming another database.
#pragma once

#include <string>

namespace drovane::test {

// The value of a parameter of a connection string (keyword=value or URL
// form), as the product's parser reads it; empty when absent or unparsable.
std::string ConnParam(const std::string& conn, const std::string& key);

// The connection string with its database replaced or added, in keyword=value
// form (the product's rewriting).
std::string WithDatabase(const std::string& conn, const std::string& dbname);

}  // namespace drovane::test
