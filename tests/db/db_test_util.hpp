// Helpers shared by the database client tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "support/pg.hpp"

namespace drovane::db::test {

using drovane::test::MustPool;

// Turns a failed database call into a test failure that carries the error text, then lets the test
// run on with an empty result. EXPECT is needed in the helpers that return a value, because ASSERT
// only works in functions returning void. Value builds on Column, which reads the rows of one
// query.
inline Conn MustAcquire(Pool& pool) {
  auto c = pool.Acquire(Scope::Never());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
  return c ? std::move(*c) : Conn();
}

inline void MustExec(DBTX& db, const std::string& sql, std::vector<Param> params = {}) {
  auto r = db.Exec(Scope::Never(), sql, params);
  EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().What());
}

// The first column of every row as text ("<null>" for null).
inline std::vector<std::string> Column(DBTX& db, const std::string& sql, std::vector<Param> params = {}) {
  std::vector<std::string> out;
  auto rows = db.Query(Scope::Never(), sql, params);
  EXPECT_TRUE(rows.has_value()) << sql << ": " << (rows ? "" : rows.error().What());
  if (!rows) return out;
  while (rows->Next()) {
    std::optional<std::string> v;
    if (rows->Current().Columns() < 1) break;
    auto s = rows->Current().ScanColumn(0, &v);
    EXPECT_TRUE(s.has_value());
    out.push_back(v.value_or("<null>"));
  }
  return out;
}

// Demands exactly one row: none gives "" and several give the first, each with a failure, while a
// null gives "<null>" without one.
inline std::string Value(DBTX& db, const std::string& sql, std::vector<Param> params = {}) {
  auto col = Column(db, sql, std::move(params));
  EXPECT_EQ(col.size(), 1u) << sql;
  return col.empty() ? std::string() : col.front();
}

}  // namespace drovane::db::test
