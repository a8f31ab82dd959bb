#pragma once
// A migrated, encrypted database in a temporary directory, with a pooled
// connection held for the test and helpers to seed and inspect rows.

#include "core/services/db_lifecycle.hpp"
#include "core/services/db_migrations.hpp"
#include "core/sqlite/connection.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::testing {

inline constexpr std::string_view test_key_hex = "2b7e151628aed2a6abf7158809cf4f3c2b7e151628aed2a6abf7158809cf4f3c";

class DbFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = services::db_lifecycle::open_database_pool(dir_ / "dovrel.db", std::string(test_key_hex));
        ASSERT_TRUE(pool) << pool.error().message;
        pool_ = std::move(*pool);
        auto migrated = services::db_migrations::run_migrations_and_checks(pool_);
        ASSERT_TRUE(migrated) << migrated.error().message;
        auto connection = pool_.get();
        ASSERT_TRUE(connection) << connection.error().message;
        connection_.emplace(std::move(*connection));
    }

    void TearDown() override {
        connection_.reset();
        pool_ = {};
    }

    sqlite::Connection& db() { return **connection_; }

    void exec(std::string_view sql) {
        auto ran = db().exec(sql);
        ASSERT_TRUE(ran) << ran.error().message << "\n" << sql;
    }
    std::int64_t count(std::string_view sql) {
        auto value = db().query_int(sql);
        EXPECT_TRUE(value) << value.error().message << "\n" << sql;
        return value.value_or(-1);
    }
    std::string text(std::string_view sql) {
        auto value = db().query_text(sql);
        EXPECT_TRUE(value) << value.error().message << "\n" << sql;
        return value.value_or("<error>");
    }

    TempDir dir_{"dovrel-db-rows"};
    services::db_lifecycle::DatabasePool pool_;
    std::optional<services::db_lifecycle::PooledConnection> connection_;
};

}  // namespace dovrel::testing

#include "base/json.hpp"

#include <expected>
#include <functional>

namespace dovrel::testing {

// An arm collection as the dispatcher calls it.
using ArmFunction = std::function<std::expected<json::value, std::string>(
    std::string_view, const json::value&, const services::db_lifecycle::DatabasePool&)>;

// Runs `method` of the collection with the arguments given as JSON text.
inline std::expected<json::value, std::string> call_arm(const ArmFunction& arm, const services::db_lifecycle::DatabasePool& pool,
                                                        std::string_view method, std::string_view args) {
    auto value = json::read(args);
    EXPECT_TRUE(value) << args;
    return arm(method, value.value_or(json::value()), pool);
}

}  // namespace dovrel::testing
