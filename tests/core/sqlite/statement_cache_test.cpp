// Statements lent by a connection's cache: reused, handed back reset with
// their bindings cleared, so a half-read query never keeps a read open.

#include "core/sqlite/connection.hpp"

#include "tests/core/sqlite/test_files.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dovrel {
namespace {

using sqlite::Connection;
using testing::TempDir;

TEST(SqliteStatementCache, LendsResetStatementsAndBoundsWhatItKeeps) {
    TempDir dir;
    auto reader = Connection::open(dir / "a.db");
    auto writer = Connection::open(dir / "a.db");
    ASSERT_TRUE(reader && writer);
    ASSERT_TRUE(reader->exec("PRAGMA journal_mode = WAL; CREATE TABLE t(v INTEGER); INSERT INTO t VALUES (1), (2);"));

    const std::string count = "SELECT count(*), ?1 FROM t";
    {
        auto s = reader->prepare_cached(count);
        ASSERT_TRUE(s) << s.error().message;
        ASSERT_TRUE((*s)->bind_int(1, 7));
        ASSERT_TRUE((*s)->step().value_or(false));  // left mid-read
        EXPECT_EQ((*s)->column_int(0), 2);
    }
    ASSERT_TRUE(writer->exec("INSERT INTO t VALUES (3)"));
    {
        auto s = reader->prepare_cached(count);
        ASSERT_TRUE(s);
        ASSERT_TRUE((*s)->step().value_or(false));
        EXPECT_EQ((*s)->column_int(0), 3);  // a fresh read, not the old snapshot
        EXPECT_TRUE((*s)->column_is_null(1));  // bindings cleared
    }
    // Many distinct texts: older ones are finalized, every one still works.
    for (int i = 0; i < static_cast<int>(sqlite::statement_cache_capacity) * 2; ++i) {
        auto s = reader->prepare_cached("SELECT " + std::to_string(i));
        ASSERT_TRUE(s && (*s)->step().value_or(false));
        EXPECT_EQ((*s)->column_int(0), i);
    }
    EXPECT_FALSE(reader->prepare_cached("SELEC 1"));
    Connection moved = std::move(*reader);
    auto again = moved.prepare_cached(count);
    ASSERT_TRUE(again && (*again)->step().value_or(false));
    EXPECT_EQ((*again)->column_int(0), 3);
}

}  // namespace
}  // namespace dovrel
