// The migration runner's target on PostgreSQL: the bookkeeping table
// "schema_migrations" and the advisory migration lock, over one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "db/db.hpp"
#include "db/migrator.hpp"

namespace drovane::db {

// A target over a connection of its own, acquired from pool for the target's
// whole life. The bookkeeping table is "schema_migrations" in the
// connection's current schema.
class PostgresTarget final : public Target {
 public:
  inline static constexpr std::string_view kTable = "schema_migrations";

  // Checks the pool, takes the connection, resolves the database and schema
  // names and, under the lock, creates the bookkeeping table if missing.
  static Result<std::unique_ptr<PostgresTarget>> New(std::shared_ptr<Pool> pool);
  ~PostgresTarget() override;

  Status Lock(std::optional<std::chrono::nanoseconds> timeout) override;
  Status Unlock() override;
  Result<VersionState> Version() override;
  Status SetVersion(std::uint64_t version, bool dirty) override;
  std::expected<void, RunFailure> Run(std::string_view text) override;

  // The connection the target works on (re-acquired if it broke).
  Result<Conn*> Connection();

  const std::string& DatabaseName() const { return database_; }
  const std::string& SchemaName() const { return schema_; }

 private:
  explicit PostgresTarget(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  Status ensureVersionTable();
  Param lockParam() const;
  std::shared_ptr<Pool> pool_;
  std::optional<Conn> conn_;
  std::string database_;
  std::string schema_;
  std::string qualified_;  // quoted "schema"."table"
  std::string lockKey_;
  bool locked_ = false;
};

}  // namespace drovane::db
