#pragma once
// Brings a database's schema up to date from the embedded migrations
// (core/migrations) and proves the file sound with SQLite's foreign-key check
// and quick check. Runs every time a database is opened, before its pool is
// handed to anyone else.
//
// Applied versions are recorded in `bookkeeping_table`. Each pending migration
// runs with its bookkeeping row in one transaction, with foreign keys off, so
// a failure leaves the file as it was before that migration and the next open
// retries it. Versions recorded that this build does not know (a file written
// by a newer build) are left alone.

#include "core/migrations/migrations.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::db_migrations {

inline constexpr std::string_view bookkeeping_table = "__dovrel_schema_migrations";

enum class MigrationErrorKind {
    statement,          // a pragma or the bookkeeping table failed
    migration,          // "Failed to run <version> with: <error>"
    foreign_key_check,  // "database foreign-key check failed for table <table>"
    quick_check,        // "database quick check failed: <first message>"
};

struct MigrationError {
    MigrationErrorKind kind = MigrationErrorKind::statement;
    std::string message;  // the user-facing sentence

    friend bool operator==(const MigrationError&, const MigrationError&) = default;
};

// Applies the embedded migrations that the file lacks, then runs the checks.
// Failures are also logged as warnings with their message. The connection
// ends with foreign keys on, also after a failure.
std::expected<void, MigrationError> run_migrations_and_checks(sqlite::Connection& connection);

// The same on one connection of a freshly opened pool, held alone by its
// caller (the form db_lifecycle::SchemaCheck takes). No connection within
// the pool's wait: the pool's error; any other failure: a database error
// whose message is the MigrationError's.
Result<void, db_lifecycle::DbError> run_migrations_and_checks(const db_lifecycle::DatabasePool& pool);

// Refuses a database of another application, before anything is written to
// it: a file that has schema objects of its own but no bookkeeping table is
// a connection error with `foreign_database_message`. A missing or empty
// file is ours to create. The file is opened with its key only to read its
// schema (a wrong key, or a file that is no database, fails as it would in
// `open_database_pool`) and is left as it was.
Result<void, db_lifecycle::DbError> check_database_is_ours(const std::filesystem::path& path,
                                                           const std::optional<std::string>& key_hex);
inline constexpr std::string_view foreign_database_message =
    "The file is a database of another application (it has tables but no Dovrel schema history); it was not opened";

// The same over a given set of migrations (in any order; applied by version).
std::expected<void, MigrationError> run_migrations_and_checks(sqlite::Connection& connection,
                                                              std::span<const migrations::Migration> available);

// The foreign-key check and the quick check alone.
std::expected<void, MigrationError> check_integrity(sqlite::Connection& connection);

// The versions recorded in the bookkeeping table, ascending; empty when the
// table does not exist.
std::expected<std::vector<std::string>, MigrationError> applied_versions(sqlite::Connection& connection);

}  // namespace dovrel::services::db_migrations
