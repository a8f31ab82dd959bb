#include "core/services/db_migrations.hpp"

#include "base/log.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <string>
#include <utility>

namespace dovrel::services::db_migrations {
namespace {

std::unexpected<MigrationError> statement_error(const sqlite::Error& error) {
    return std::unexpected(MigrationError{MigrationErrorKind::statement, error.message});
}

std::unexpected<MigrationError> migration_error(std::string_view version, const sqlite::Error& error) {
    return std::unexpected(MigrationError{MigrationErrorKind::migration,
                                          "Failed to run " + std::string(version) + " with: " + error.message});
}

// Statements on the bookkeeping table, whose name is a constant of ours.
std::string on_bookkeeping(std::string_view before, std::string_view after) {
    return std::string(before) + '"' + std::string(bookkeeping_table) + '"' + std::string(after);
}

std::expected<void, MigrationError> ensure_bookkeeping_table(sqlite::Connection& connection) {
    auto created = connection.exec(on_bookkeeping(
        "CREATE TABLE IF NOT EXISTS ",
        " (version VARCHAR(50) NOT NULL PRIMARY KEY, run_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP)"));
    if (!created) return statement_error(created.error());
    return {};
}

std::expected<std::vector<std::string>, MigrationError> read_versions(sqlite::Connection& connection) {
    auto select = connection.prepare(on_bookkeeping("SELECT version FROM ", " ORDER BY version"));
    if (!select) return statement_error(select.error());
    std::vector<std::string> versions;
    while (true) {
        auto row = select->step();
        if (!row) return statement_error(row.error());
        if (!*row) break;
        versions.push_back(select->column_text(0));
    }
    return versions;
}

// Runs the migration's script and records its version in one transaction.
std::expected<void, MigrationError> apply(sqlite::Connection& connection, const migrations::Migration& migration) {
    // Dropping the transaction without commit rolls it back.
    auto transaction = connection.transaction();
    if (!transaction) return migration_error(migration.version, transaction.error());
    if (auto ran = connection.exec(migration.up); !ran) return migration_error(migration.version, ran.error());
    {
        auto record = connection.prepare(on_bookkeeping("INSERT INTO ", " (version) VALUES (?1)"));
        if (!record) return migration_error(migration.version, record.error());
        if (auto bound = record->bind_text(1, migration.version); !bound) {
            return migration_error(migration.version, bound.error());
        }
        if (auto recorded = record->run(); !recorded) return migration_error(migration.version, recorded.error());
    }
    if (auto committed = transaction->commit(); !committed) return migration_error(migration.version, committed.error());
    return {};
}

std::expected<void, MigrationError> migrate(sqlite::Connection& connection,
                                            std::span<const migrations::Migration> available) {
    if (auto ok = ensure_bookkeeping_table(connection); !ok) return ok;
    auto applied = read_versions(connection);
    if (!applied) return std::unexpected(std::move(applied).error());

    std::vector<const migrations::Migration*> pending;
    for (const auto& migration : available) {
        if (!std::ranges::binary_search(*applied, migration.version)) pending.push_back(&migration);
    }
    std::ranges::sort(pending, {}, &migrations::Migration::version);

    for (const auto* migration : pending) {
        if (auto ok = apply(connection, *migration); !ok) return ok;
    }
    return {};
}

std::expected<void, MigrationError> run(sqlite::Connection& connection,
                                        std::span<const migrations::Migration> available) {
    // Foreign keys are off while the schema changes: tables are created and
    // altered without regard to the order of their references. The pragma has
    // no effect inside a transaction, so it is sent before any.
    if (auto off = connection.exec("PRAGMA foreign_keys = OFF;"); !off) return statement_error(off.error());

    auto migrated = migrate(connection, available);
    auto on = connection.exec("PRAGMA foreign_keys = ON;");
    if (!migrated) return migrated;
    if (!on) return statement_error(on.error());

    return check_integrity(connection);
}

}  // namespace

std::expected<void, MigrationError> run_migrations_and_checks(sqlite::Connection& connection) {
    return run_migrations_and_checks(connection, migrations::all());
}

Result<void, db_lifecycle::DbError> run_migrations_and_checks(const db_lifecycle::DatabasePool& pool) {
    auto connection = pool.get();
    if (!connection) return std::unexpected(std::move(connection).error());
    auto result = run_migrations_and_checks(**connection);
    if (!result) {
        return std::unexpected(db_lifecycle::DbError{db_lifecycle::DbErrorKind::database, std::move(result).error().message});
    }
    return {};
}

Result<void, db_lifecycle::DbError> check_database_is_ours(const std::filesystem::path& path,
                                                           const std::optional<std::string>& key_hex) {
    namespace db = db_lifecycle;
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size == 0) return {};
    auto key = db::parse_database_key(key_hex);
    if (!key) return std::unexpected(std::move(key).error());
    // Read-only: closing it never checkpoints a log of the other application
    // into its file.
    auto connection = sqlite::Connection::open(path, *key, sqlite::OpenFlags::read_only);
    if (!connection) return std::unexpected(db::DbError::connection_error(connection.error().message));
    if (auto keyed = db::apply_database_key(*connection, *key); !keyed) return keyed;
    auto own = connection->query_int("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                                     std::string(bookkeeping_table) + "'");
    if (!own) return std::unexpected(db::DbError::from_statement(own.error()));
    if (*own > 0) return {};
    auto objects = connection->query_int("SELECT count(*) FROM sqlite_master WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'");
    if (!objects) return std::unexpected(db::DbError::from_statement(objects.error()));
    if (*objects > 0) return std::unexpected(db::DbError::connection_error(std::string(foreign_database_message)));
    return {};
}

std::expected<void, MigrationError> run_migrations_and_checks(sqlite::Connection& connection,
                                                              std::span<const migrations::Migration> available) {
    auto result = run(connection, available);
    if (!result) {
        const std::string path = connection.path().string();
        log::warn("database migrations and integrity checks failed",
                  {{"path", boost::json::value(path)}, {"error", boost::json::value(result.error().message)}});
    }
    return result;
}

std::expected<void, MigrationError> check_integrity(sqlite::Connection& connection) {
    {
        // Only the first violation is reported; its table names the damage.
        auto violations = connection.prepare("PRAGMA foreign_key_check");
        if (!violations) return statement_error(violations.error());
        auto violation = violations->step();
        if (!violation) return statement_error(violation.error());
        if (*violation) {
            return std::unexpected(MigrationError{
                MigrationErrorKind::foreign_key_check,
                "database foreign-key check failed for table " + violations->column_text(0)});
        }
    }

    auto verdict = connection.query_text("PRAGMA quick_check");
    if (!verdict) return statement_error(verdict.error());
    if (*verdict != "ok") {
        return std::unexpected(
            MigrationError{MigrationErrorKind::quick_check, "database quick check failed: " + *verdict});
    }
    return {};
}

std::expected<std::vector<std::string>, MigrationError> applied_versions(sqlite::Connection& connection) {
    auto exists = connection.prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    if (!exists) return statement_error(exists.error());
    if (auto bound = exists->bind_text(1, bookkeeping_table); !bound) return statement_error(bound.error());
    auto found = exists->step();
    if (!found) return statement_error(found.error());
    if (!*found) return std::vector<std::string>{};
    return read_versions(connection);
}

}  // namespace dovrel::services::db_migrations
