// The SQLite wrapper on real files: statements, binding, columns, errors and
// transactions.

#include "core/sqlite/connection.hpp"

#include "tests/core/sqlite/test_files.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace dovrel {
namespace {

using sqlite::Connection;
using testing::TempDir;

Connection open_or_fail(const std::filesystem::path& path) {
    auto db = Connection::open(path);
    EXPECT_TRUE(db) << db.error().message;
    return db ? std::move(*db) : Connection{};
}

TEST(SqliteConnection, BindsStepsAndReadsEveryColumnKind) {
    TempDir dir;
    auto db = open_or_fail(dir / "a.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB);"
                        "INSERT INTO t(name) VALUES ('first');"));
    EXPECT_EQ(db.changes(), 1);

    auto insert = db.prepare("INSERT INTO t(name, score, data) VALUES (:name, ?2, ?3)");
    ASSERT_TRUE(insert) << insert.error().message;
    ASSERT_EQ(insert->parameter_index(":name"), 1);
    const std::byte blob[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};
    ASSERT_TRUE(insert->bind_text(1, std::string("with\0nul", 8)));
    ASSERT_TRUE(insert->bind_double(2, 2.5));
    ASSERT_TRUE(insert->bind_blob(3, blob));
    ASSERT_TRUE(insert->run());
    EXPECT_EQ(db.last_insert_rowid(), 2);
    // Bindings survive a reset; a cleared one reads as NULL.
    ASSERT_TRUE(insert->reset());
    ASSERT_TRUE(insert->bind_optional_text(1, std::nullopt));
    ASSERT_TRUE(insert->run());

    auto select = db.prepare("SELECT id, name, score, data FROM t ORDER BY id");
    ASSERT_TRUE(select);
    ASSERT_EQ(select->column_count(), 4);
    EXPECT_EQ(select->column_name(1), "name");

    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_int(0), 1);
    EXPECT_EQ(select->column_text(1), "first");
    EXPECT_TRUE(select->column_is_null(2));
    EXPECT_EQ(select->column_optional_int(2), std::nullopt);

    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_text(1), std::string("with\0nul", 8));
    EXPECT_EQ(select->column_type(2), sqlite::ColumnType::real);
    EXPECT_DOUBLE_EQ(select->column_double(2), 2.5);
    EXPECT_EQ(select->column_blob(3), std::vector<std::byte>(std::begin(blob), std::end(blob)));

    ASSERT_EQ(select->step(), true);
    EXPECT_EQ(select->column_optional_text(1), std::nullopt);
    EXPECT_EQ(select->column_text(1), "");
    ASSERT_EQ(select->step(), false);
}

TEST(SqliteConnection, ReportsEngineErrorsWithTheirCodes) {
    TempDir dir;
    auto db = open_or_fail(dir / "a.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)"));
    ASSERT_TRUE(db.exec("INSERT INTO t(name) VALUES ('x')"));

    struct Case {
        std::string_view name;
        std::string_view sql;
        int code;
        int extended_code;
        std::string_view message;
    };
    testing::for_each_case<Case>(
        {
            {"unique", "INSERT INTO t(name) VALUES ('x')", sqlite::code::constraint, 2067,
             "UNIQUE constraint failed: t.name"},
            {"not null", "INSERT INTO t(name) VALUES (NULL)", sqlite::code::constraint, 1299,
             "NOT NULL constraint failed: t.name"},
            {"no such table", "SELECT * FROM missing", sqlite::code::error, 1, "no such table: missing"},
            {"two statements", "SELECT 1; SELECT 2", sqlite::code::misuse, 21, "SQL text holds more than one statement"},
        },
        [&](const Case& c) {
            auto prepared = db.prepare(c.sql);
            sqlite::Error error = prepared ? sqlite::Error{} : prepared.error();
            if (prepared) {
                auto ran = prepared->run();
                ASSERT_FALSE(ran);
                error = ran.error();
            }
            EXPECT_EQ(error.code, c.code);
            EXPECT_EQ(error.extended_code, c.extended_code);
            EXPECT_EQ(error.message, c.message);
        });

    // A trailing comment is not a second statement; exec runs several.
    EXPECT_TRUE(db.prepare("SELECT 1; -- done"));
    auto failed = db.exec("INSERT INTO t(name) VALUES ('y'); INSERT INTO t(name) VALUES ('y');");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "UNIQUE constraint failed: t.name");
    EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 2);
    EXPECT_EQ(db.query_int("SELECT id FROM t WHERE name = 'none'").error().message, "query returned no rows");
}

TEST(SqliteConnection, TransactionsCommitOrRollBack) {
    TempDir dir;
    auto db = open_or_fail(dir / "a.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t(v)"));
    {
        auto tx = db.transaction();
        ASSERT_TRUE(tx);
        EXPECT_TRUE(db.in_transaction());
        ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)"));
        // Dropped without commit.
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(db.query_int("SELECT count(*) FROM t"), 0);

    auto tx = db.transaction(sqlite::TransactionKind::deferred);
    ASSERT_TRUE(tx);
    EXPECT_EQ(db.begin().error().message, "cannot start a transaction within a transaction");
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());

    // Another connection sees the commit.
    auto other = open_or_fail(dir / "a.db");
    EXPECT_EQ(other.query_int("SELECT v FROM t"), 2);
}

TEST(SqliteConnection, OpensPathsLiterallyNeverAsUris) {
    TempDir dir;
    std::filesystem::path with_nul = (dir / "a").string() + std::string("\0b", 2);
    EXPECT_EQ(Connection::open(with_nul).error().message, "database path contains a NUL character");

    // Relative names that look like URIs stay plain file names.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    auto db = Connection::open("file:x.db?vfs=memdb");
    // A keyed open must not be steered away from the encryption layer.
    auto keyed = Connection::open("file:k.db?vfs=unix", testing::test_key());
    std::filesystem::current_path(previous);
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE t(a)"));
    EXPECT_TRUE(std::filesystem::exists(dir / "file:x.db?vfs=memdb"));
    ASSERT_TRUE(keyed) << keyed.error().message;
    EXPECT_TRUE(keyed->is_encrypted());
    ASSERT_TRUE(keyed->exec("CREATE TABLE t(a)"));
    EXPECT_TRUE(std::filesystem::exists(dir / "file:k.db?vfs=unix"));

    EXPECT_EQ(Connection::open(dir / "missing.db", std::nullopt, sqlite::OpenFlags::read_write).error().code,
              sqlite::code::cantopen);
}

}  // namespace
}  // namespace dovrel
