// Helpers shared by the database client tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "support/pg.hpp"

namespace drovane::db::test {

inline std::shared_ptr<Pool> MustPool(const std::string& conn) {
  auto p = Pool::Create(Scope::Never(), conn);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().What());
  return p ? *p : nullptr;
}

inline Conn MustAcquire(Pool& pool) {
  auto c = pool.Acquire(Scope::Never());
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().What());
  return c ? std::move(*c) : Conn();
}

}  // namespace drovane::db::test
