#include "db/migrate.hpp"

#include <cstdlib>

#include "core/log.hpp"
#include "db/db.hpp"
#include "db/migrator.hpp"
#include "db/postgres_target.hpp"

namespace drovane::db {
namespace {

// Where the role statement of the first migration takes the password.
constexpr std::string_view kPasswordPlaceholder = "{{password}}";

// The runner's log output: every message becomes an INFO record of the
// process-wide logger, unchanged (a trailing newline included).
class migrationLogger final : public MigrationLog {
 public:
  void Printf(std::string_view format, std::initializer_list<std::string> values) override {
    logger(log::kInfo, FormatText(format, values), {});
  }
  bool Verbose() const override { return false; }

  void (*logger)(int, std::string_view, std::initializer_list<log::Attr>) = &log::Log;
};

// Closes the pool on every way out.
struct PoolCloser {
  std::shared_ptr<Pool> pool;
  ~PoolCloser() { pool->Close(); }
};

// The errors by which a transaction pooler shows itself: a statement
// prepared on one server connection is missing on the next (26000), or one
// of the same name is already there from another client (42P05).
bool ThroughPooler(const Error& e) {
  for (const Error* c = &e; c != nullptr; c = c->Cause()) {
    if (c->Code() == "26000" || c->Code() == "42P05") return true;
  }
  return false;
}

// The migration runner keeps session state (its prepared statements and the
// migration lock), so it needs the server itself; an error that shows a
// transaction pooler in between says so.
Status directOnly(Status st) {
  if (st || !ThroughPooler(st.error())) return st;
  return Fail(
      "migrate needs a direct connection to the server, not one through a transaction pooler (such as "
      "PgBouncer with pool_mode = transaction): use the server's own host and port",
      st.error());
}

// A database migrated before whose bookkeeping table is in another schema
// than this login's current one: a login named drovane, say, finds its own
// schema drovane first on the default search path, while the owner who
// migrated the database had public. The runner would find no table there,
// make one, and apply the first migration again over the schema that
// exists, failing and leaving the new table dirty for every later run. That
// is refused here, before anything is created.
Status sameBookkeeping(Pool& pool) {
  auto conn = pool.Acquire(Scope::Never());
  if (!conn) return Fail(conn.error());
  const std::string sql =
      "SELECT coalesce(current_schema(), ''), "
      "EXISTS (SELECT 1 FROM pg_catalog.pg_namespace WHERE nspname = 'drovane'), "
      "coalesce((SELECT string_agg(n.nspname, ', ' ORDER BY n.nspname) "
      "FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relname = '" +
      std::string(PostgresTarget::kTable) +
      "' AND c.relkind IN ('r', 'p') AND n.nspname IS DISTINCT FROM current_schema()), ''), "
      "EXISTS (SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "WHERE c.relname = '" +
      std::string(PostgresTarget::kTable) + "' AND n.nspname = current_schema())";
  std::string current, elsewhere;
  bool migrated = false, here = false;
  if (auto st = conn->QueryRow(Scope::Never(), sql).Scan(&current, &migrated, &elsewhere, &here); !st) return st;
  if (current.empty() || !migrated || here || elsewhere.empty()) return {};
  return Fail(FormatText(
      "the schema drovane exists and the bookkeeping table %s is in schema %s, but this login's current schema is "
      "%s, which has none: run migrate as the login that migrated the database (its owner, say); nothing was "
      "changed",
      {std::string(PostgresTarget::kTable), elsewhere, current}));
}

Status ping(Pool& pool) {
  auto conn = pool.Acquire(Scope::Never());
  if (!conn) return Fail(conn.error());
  return conn->SimpleExec(Scope::Never(), "SELECT 1");
}

// Fills the role password into a migration text that asks for it. The value
// comes from the environment; the statement gets its SCRAM verifier (so the
// password itself reaches neither the server nor its logs) as a string literal
// escaped by the client library, with no dollar sign in it.
Result<PreparedText> fillPassword(PostgresTarget& target, const Migration& m) {
  if (m.text.find(kPasswordPlaceholder) == std::string_view::npos) return PreparedText::Unchanged(m.text);
  auto conn = target.Connection();
  if (!conn) return Fail(conn.error());
  const char* password = std::getenv(kRolePasswordEnv);
  if (password == nullptr || *password == '\0') {
    // The role is cluster-wide: a second database of the cluster finds it,
    // and the role statement then keeps it as it is. No password is needed;
    // should the role vanish before the statement runs, it is created
    // without one (so no password login works until an operator sets one).
    bool exists = false;
    auto found = (*conn)
                     ->QueryRow(Scope::Never(), "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'drovane')")
                     .Scan(&exists);
    if (!found) return Fail("failed to look up the login role \"drovane\"", found.error());
    if (exists) return PreparedText::Replace(m.text, kPasswordPlaceholder, "NULL");
    return Fail(
        FormatText("the environment variable %s is empty or not set: migration %v creates the login "
                   "role \"drovane\" and takes its password from it",
                   {kRolePasswordEnv, m.Name()}));
  }
  auto verifier = (*conn)->EncryptPassword(password, "drovane");
  if (!verifier) {
    return Fail(FormatText("the value of %s cannot be used as a password", {kRolePasswordEnv}), verifier.error());
  }
  auto literal = (*conn)->QuoteLiteral(*verifier);
  if (!literal) {
    return Fail(FormatText("the value of %s cannot be used as a password", {kRolePasswordEnv}), literal.error());
  }
  // The role statement stands inside a dollar-quoted block.
  std::string safe = DollarFreeLiteral(*literal);
  PreparedText text = PreparedText::Replace(m.text, kPasswordPlaceholder, safe);
  text.secrets = {safe, *literal, *verifier, password};
  return text;
}

}  // namespace

std::string SchemaText(std::string_view passwordLiteral) {
  std::string out;
  auto source = Source::Embedded("migrations");
  if (!source) return out;
  for (auto v : source->Versions()) {
    const Migration* m = source->Up(v);
    if (m == nullptr) continue;
    std::string text(m->text);
    if (auto pos = text.find(kPasswordPlaceholder); pos != std::string::npos) {
      text.replace(pos, kPasswordPlaceholder.size(), passwordLiteral);
    }
    out += text;
    out += "\n";
  }
  return out;
}

namespace {

Status migrateDb(const std::string& connStr) {
  auto pool = Pool::New(Scope::Never(), connStr);
  if (!pool) return Fail("failed to open database connection", pool.error());
  PoolCloser closer{*pool};

  if (auto st = ping(**pool); !st) return Fail("failed to connect to database", st.error());
  if (auto st = sameBookkeeping(**pool); !st) return st;

  auto target = PostgresTarget::New(*pool);
  if (!target) return Fail("failed to create postges driver", target.error());

  auto source = Source::Embedded("migrations");
  if (!source) return Fail("failed to create migration source", source.error());

  migrationLogger logger;
  RunnerSettings settings;
  settings.lockTimeout = std::chrono::nanoseconds(15'000'000'000);
  settings.prepare = [&target](const Migration& m) { return fillPassword(**target, m); };
  Runner runner(*source, **target, logger, std::move(settings));

  log::Info("Applying database migrations");
  if (auto st = runner.Up(); st) {
    log::Info("Migrations applied successfully");
  } else if (st.error().Kind() == db::kNoChange) {
    log::Info("No migrations to apply");
  } else {
    return Fail("failed to apply migrations", st.error());
  }

  auto version = runner.Version();
  if (!version) {
    if (version.error().Kind() == db::kNilVersion) {
      log::Info("No migrations have been applied yet");
      return {};
    }
    return Fail("failed to get migration version", version.error());
  }
  log::Info("Migration status", {{"version", version->version}, {"dirty", version->dirty}});
  if (version->dirty) {
    return Fail(FormatText("database schema is in dirty state at version %d", {std::to_string(version->version)}));
  }
  return {};
}

Status forceVersion(const std::string& connStr, std::uint64_t version) {
  auto source = Source::Embedded("migrations");
  if (!source) return Fail("failed to create migration source", source.error());
  if (source->Up(version) == nullptr) {
    return Fail(FormatText("version %d is not one of the built-in migrations", {std::to_string(version)}));
  }

  auto pool = Pool::New(Scope::Never(), connStr);
  if (!pool) return Fail("failed to open database connection", pool.error());
  PoolCloser closer{*pool};
  if (auto st = ping(**pool); !st) return Fail("failed to connect to database", st.error());
  if (auto st = sameBookkeeping(**pool); !st) return st;
  auto target = PostgresTarget::New(*pool);
  if (!target) return Fail("failed to create postges driver", target.error());

  if (auto st = (*target)->Lock(std::chrono::seconds(15)); !st) return Fail("failed to lock", st.error());
  Status result;
  auto before = (*target)->Version();
  if (before) {
    log::Info("Migration status", {{"version", before->version}, {"dirty", before->dirty}});
  } else if (!before.error().Is(db::kNilVersion)) {
    result = Fail("failed to get migration version", before.error());
  }
  if (result) {
    if (auto st = (*target)->SetVersion(version, false); !st) {
      result = Fail("failed to record version", st.error());
    } else {
      log::Info("Forced migration version", {{"version", version}, {"dirty", false}});
    }
  }
  if (auto st = (*target)->Unlock(); !st && result) result = Fail("failed to unlock", st.error());
  return result;
}

}  // namespace

Status MigrateDb(const std::string& connStr) { return directOnly(migrateDb(connStr)); }

Status ForceVersion(const std::string& connStr, std::uint64_t version) {
  return directOnly(forceVersion(connStr, version));
}

}  // namespace drovane::db
