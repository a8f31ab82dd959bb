#pragma once
// A real encrypted database with the full schema, installed as the
// daemon's active database while the object lives (for tests and
// benchmarks of code that reaches the database through the active slot).
//
//   dovrel::testing::ActiveTestDatabase db;
//   auto c = db.pool().get();   // a pooled connection
//
// Link: dovrel_core_services.

#include "core/services/db_lifecycle.hpp"
#include "core/services/db_migrations.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdlib>
#include <cstdio>
#include <string>

namespace dovrel::testing {

inline constexpr std::string_view test_database_key = "3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7f8091a2b";

class ActiveTestDatabase {
public:
    explicit ActiveTestDatabase(bool install = true) : path_(dir_ / "dovrel_code.v1.db") {
        auto pool = services::db_lifecycle::open_database_pool(path_, std::string(test_database_key));
        if (!pool) fail("open", pool.error().message);
        if (auto migrated = services::db_migrations::run_migrations_and_checks(*pool); !migrated) {
            fail("migrate", migrated.error().message);
        }
        pool_ = std::move(*pool);
        if (install) {
            if (auto installed = services::db_lifecycle::install_database(pool_); !installed) {
                fail("install", installed.error().message);
            }
        }
    }
    ~ActiveTestDatabase() { services::db_lifecycle::clear_database(pool_); }
    ActiveTestDatabase(const ActiveTestDatabase&) = delete;
    ActiveTestDatabase& operator=(const ActiveTestDatabase&) = delete;

    const services::db_lifecycle::DatabasePool& pool() const { return pool_; }
    const std::filesystem::path& path() const { return path_; }

private:
    [[noreturn]] static void fail(const char* step, const std::string& message) {
        std::fprintf(stderr, "test database: %s failed: %s\n", step, message.c_str());
        std::abort();
    }

    TempDir dir_{"dovrel-db"};
    std::filesystem::path path_;
    services::db_lifecycle::DatabasePool pool_;
};

}  // namespace dovrel::testing
