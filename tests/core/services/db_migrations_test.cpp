// The migration runner and the integrity checks on real database files.

#include "core/services/db_migrations.hpp"

#include "base/log.hpp"
#include "core/migrations/migrations.hpp"
#include "core/sqlite/connection.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel {
namespace {

namespace fs = std::filesystem;
namespace dbm = services::db_migrations;
using migrations::Migration;

const std::vector<std::string> all_versions{"00000000000000", "20260930000000", "20261013000000"};

class DbMigrations : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dovrel-migrations-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "dovrel_code.v1.db";
        reopen();
    }

    void TearDown() override {
        db_ = sqlite::Connection{};
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    void reopen() {
        db_ = sqlite::Connection{};
        auto db = sqlite::Connection::open(path_);
        ASSERT_TRUE(db) << db.error().message;
        db_ = std::move(*db);
    }

    void exec(std::string_view sql) {
        auto ran = db_.exec(sql);
        ASSERT_TRUE(ran) << ran.error().message << "\n" << sql;
    }

    std::int64_t integer(std::string_view sql) {
        auto value = db_.query_int(sql);
        EXPECT_TRUE(value) << value.error().message << "\n" << sql;
        return value.value_or(-1);
    }

    bool has_table(std::string_view name) {
        return integer("SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" + std::string(name) + "'") == 1;
    }

    std::vector<std::string> versions() {
        auto applied = dbm::applied_versions(db_);
        EXPECT_TRUE(applied) << applied.error().message;
        return applied.value_or(std::vector<std::string>{});
    }

    std::vector<Migration> embedded() {
        auto all = migrations::all();
        return {all.begin(), all.end()};
    }

    fs::path dir_;
    fs::path path_;
    sqlite::Connection db_;
};

TEST_F(DbMigrations, NewFileGetsEveryMigrationAndReopeningRunsNone) {
    ASSERT_TRUE(dbm::run_migrations_and_checks(db_));
    EXPECT_EQ(versions(), all_versions);
    EXPECT_EQ(integer("SELECT count(*) FROM pragma_table_info('AppSettings') WHERE name = 'project_navigator_width'"), 1);
    EXPECT_EQ(integer("PRAGMA foreign_keys"), 1);

    // A probe that counts its runs stands for any migration after the first open.
    auto available = embedded();
    available.push_back({"29990101000000_probe", "29990101000000",
                         "CREATE TABLE IF NOT EXISTS probe (n INTEGER); INSERT INTO probe VALUES (1);", ""});
    for (int open = 0; open < 3; ++open) {
        reopen();
        auto ran = dbm::run_migrations_and_checks(db_, available);
        ASSERT_TRUE(ran) << ran.error().message;
    }
    EXPECT_EQ(integer("SELECT count(*) FROM probe"), 1);
}

TEST_F(DbMigrations, LaterVersionThisBuildLacksIsLeftAlone) {
    ASSERT_TRUE(dbm::run_migrations_and_checks(db_));
    exec("INSERT INTO __dovrel_schema_migrations (version) VALUES ('29991231000000')");
    reopen();
    auto ran = dbm::run_migrations_and_checks(db_);
    ASSERT_TRUE(ran) << ran.error().message;
    auto expected = all_versions;
    expected.push_back("29991231000000");
    EXPECT_EQ(versions(), expected);
}

TEST_F(DbMigrations, MissingMigrationsAreAppliedInVersionOrder) {
    auto all = embedded();
    ASSERT_TRUE(dbm::run_migrations_and_checks(db_, std::span(all).first(1)));
    EXPECT_EQ(versions(), std::vector<std::string>{"00000000000000"});
    EXPECT_FALSE(has_table("TaskDelegationPromptReceipt"));

    // Listed newest first: the column migration would fail before the baseline.
    std::vector<Migration> reversed(all.rbegin(), all.rend());
    reopen();
    auto ran = dbm::run_migrations_and_checks(db_, reversed);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(versions(), all_versions);
    EXPECT_TRUE(has_table("TaskDelegationPromptReceipt"));
    EXPECT_EQ(integer("SELECT count(*) FROM pragma_table_info('AppSettings') WHERE name = 'project_navigator_width'"), 1);
}

TEST_F(DbMigrations, FailedBaselineLeavesNothingBehindAndIsRetried) {
    const fs::path log_path = dir_ / "daemon.log";
    log::Config logging;
    logging.files.push_back(log::FileOutput{.path = log_path, .max_bytes = 1u << 20, .level = log::Level::info});
    log::configure(logging);

    // A table the baseline creates late makes it fail part-way.
    exec("CREATE TABLE AgentUsage (x)");
    auto failed = dbm::run_migrations_and_checks(db_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, dbm::MigrationErrorKind::migration);
    EXPECT_EQ(failed.error().message, "Failed to run 00000000000000 with: table \"AgentUsage\" already exists");
    EXPECT_FALSE(has_table("Project"));
    EXPECT_TRUE(versions().empty());
    EXPECT_EQ(integer("PRAGMA foreign_keys"), 1);

    log::flush();
    std::ifstream log_file(log_path);
    std::string logged(std::istreambuf_iterator<char>(log_file), {});
    EXPECT_NE(logged.find("Failed to run 00000000000000 with: table"), std::string::npos) << logged;
    log::configure(log::Config{});

    exec("DROP TABLE AgentUsage");
    reopen();
    auto retried = dbm::run_migrations_and_checks(db_);
    ASSERT_TRUE(retried) << retried.error().message;
    EXPECT_EQ(versions(), all_versions);
}

TEST_F(DbMigrations, FailedLaterMigrationKeepsTheEarlierOnes) {
    auto available = embedded();
    available.push_back({"29990101000000_broken", "29990101000000", "CREATE TABLE half (a); SELECT * FROM missing;", ""});
    auto failed = dbm::run_migrations_and_checks(db_, available);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to run 29990101000000 with: no such table: missing");
    EXPECT_FALSE(has_table("half"));
    EXPECT_EQ(versions(), all_versions);
    EXPECT_EQ(integer("PRAGMA foreign_keys"), 1);
}

TEST_F(DbMigrations, RowWithoutItsParentFailsTheForeignKeyCheck) {
    ASSERT_TRUE(dbm::run_migrations_and_checks(db_));
    exec("PRAGMA foreign_keys = OFF;"
         "INSERT INTO Workspace (id, project_id) VALUES ('w1', 'no-such-project');");
    reopen();
    auto failed = dbm::run_migrations_and_checks(db_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, dbm::MigrationErrorKind::foreign_key_check);
    EXPECT_EQ(failed.error().message, "database foreign-key check failed for table Workspace");

    // With violations in several tables one of them is named.
    exec("PRAGMA foreign_keys = OFF;"
         "INSERT INTO Board (id, workspace_id, board_type, title, updated_at) VALUES ('b1', 'gone', 'task', 'B', 0);");
    failed = dbm::run_migrations_and_checks(db_);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message == "database foreign-key check failed for table Workspace" ||
                failed.error().message == "database foreign-key check failed for table Board")
        << failed.error().message;
}

TEST_F(DbMigrations, DamagedPageFailsTheQuickCheck) {
    ASSERT_TRUE(dbm::run_migrations_and_checks(db_));
    exec("CREATE TABLE scratch (a TEXT); CREATE INDEX scratch_a ON scratch (a);"
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50)"
         " INSERT INTO scratch SELECT printf('row %d', i) FROM n;");
    const auto root = integer("SELECT rootpage FROM sqlite_schema WHERE name = 'scratch_a'");
    const auto page_size = integer("PRAGMA page_size");
    db_ = sqlite::Connection{};
    {
        // An invalid b-tree page type in the index's root page.
        std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp((root - 1) * page_size);
        file.put('\x00');
    }
    reopen();
    auto failed = dbm::run_migrations_and_checks(db_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, dbm::MigrationErrorKind::quick_check);
    const std::string prefix = "database quick check failed: ";
    ASSERT_EQ(failed.error().message.rfind(prefix, 0), 0u) << failed.error().message;
    EXPECT_EQ(failed.error().message.substr(prefix.size()), db_.query_text("PRAGMA quick_check").value_or(""));
}

TEST_F(DbMigrations, PoolIsBroughtUpToDateThroughOneConnection) {
    db_ = sqlite::Connection{};
    const fs::path pooled = dir_ / "pooled.db";
    auto pool = services::db_lifecycle::open_database_pool(pooled, std::nullopt);
    ASSERT_TRUE(pool) << pool.error().message;
    auto ran = dbm::run_migrations_and_checks(*pool);
    ASSERT_TRUE(ran) << ran.error().message;

    // Every connection of the pool sees the schema, with foreign keys on.
    auto connection = pool->get();
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM AgentRegistry").value_or(-1), 1);
    EXPECT_EQ((*connection)->query_int("PRAGMA foreign_keys").value_or(-1), 1);

    ASSERT_TRUE((*connection)->exec("PRAGMA foreign_keys = OFF; INSERT INTO Workspace (id, project_id) VALUES ('w', 'p');"
                                    "PRAGMA foreign_keys = ON;"));
    auto failed = dbm::run_migrations_and_checks(*pool);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "database foreign-key check failed for table Workspace");
}

TEST_F(DbMigrations, EncryptedFileMigratesAndReopens) {
    auto key = sqlite::parse_key_hex(std::string(64, 'c'));
    ASSERT_TRUE(key);
    const fs::path encrypted = dir_ / "encrypted.db";
    {
        auto db = sqlite::Connection::open(encrypted, *key);
        ASSERT_TRUE(db) << db.error().message;
        auto ran = dbm::run_migrations_and_checks(*db);
        ASSERT_TRUE(ran) << ran.error().message;
    }
    auto db = sqlite::Connection::open(encrypted, *key);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_TRUE(db->is_encrypted());
    auto ran = dbm::run_migrations_and_checks(*db);
    ASSERT_TRUE(ran) << ran.error().message;
    auto applied = dbm::applied_versions(*db);
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, all_versions);
}

}  // namespace
}  // namespace dovrel
