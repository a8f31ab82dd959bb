// Interoperability with a real SQLCipher 4 build: files this layer writes
// open in SQLCipher and the other way round, clean and after a crash (hot
// log, hot journal). The peer is the npm package that `./dev setup`
// installs; without it the test is skipped, except in CI, where it fails.

#include "core/sqlite/connection.hpp"

#include "tests/core/sqlite/test_files.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dovrel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using sqlite::Connection;
using testing::TempDir;

// The same table and summary as the peer script writes and reads.
constexpr std::string_view fill_sql = R"(
  CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT, big BLOB);
  WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)
    INSERT INTO t SELECT i, 'row ' || i || ' ' || hex(i * 7919), zeroblob(100 + (i * 37) % 5000) FROM n;
  CREATE INDEX t_body ON t(body);)";
constexpr std::string_view summary_sql =
    "SELECT count(*), sum(id), sum(length(body)), sum(length(big)), min(body), max(body) FROM t";
constexpr std::string_view spill_sql = "PRAGMA cache_size = 5; BEGIN IMMEDIATE; UPDATE t SET body = 'gone', big = zeroblob(7);";

class SqlcipherPeer : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path module = fs::path(DOVREL_SQLCIPHER_PEER_DIR) / "node_modules" / "@journeyapps" / "sqlcipher";
        if (!fs::exists(module / "package.json") || std::system("node --version > /dev/null 2>&1") != 0) {
            if (std::getenv("CI") != nullptr) FAIL() << "the SQLCipher peer is missing; `./dev setup` installs it";
            GTEST_SKIP() << "the SQLCipher peer is not installed (./dev setup installs it)";
        }
    }

    // Runs the peer and returns its JSON answer.
    json::object peer(std::string_view command, const fs::path& db, std::string_view key_hex = testing::test_key_hex) {
        const std::string line = "NODE_PATH='" + std::string(DOVREL_SQLCIPHER_PEER_DIR) + "/node_modules' node '" +
                                 std::string(DOVREL_SQLCIPHER_PEER_SCRIPT) + "' " + std::string(command) + " '" +
                                 db.string() + "' " + std::string(key_hex);
        std::string output;
        if (FILE* pipe = popen(line.c_str(), "r")) {
            std::array<char, 4096> chunk{};
            while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
            pclose(pipe);
        }
        boost::system::error_code ec;
        auto value = json::parse(output, ec);
        EXPECT_FALSE(ec) << "peer said: " << output;
        return value.is_object() ? value.as_object() : json::object{};
    }

    // Reads the file here and compares it with what the peer reads.
    void expect_same_content(const fs::path& db_path, std::int64_t rows) {
        json::object theirs = peer("read", db_path);
        ASSERT_FALSE(theirs.contains("error")) << json::serialize(theirs);
        EXPECT_EQ(theirs["cipher_integrity"], json::array{}) << "SQLCipher found pages that do not authenticate";
        EXPECT_EQ(theirs["integrity"], "ok");

        auto db = Connection::open(db_path, testing::test_key());
        ASSERT_TRUE(db);
        EXPECT_EQ(db->query_text("PRAGMA integrity_check"), "ok");
        auto summary = db->prepare(summary_sql);
        ASSERT_TRUE(summary);
        ASSERT_EQ(summary->step(), true);
        EXPECT_EQ(summary->column_int(0), rows);
        EXPECT_EQ(theirs["count"].to_number<std::int64_t>(), summary->column_int(0));
        EXPECT_EQ(theirs["ids"].to_number<std::int64_t>(), summary->column_int(1));
        EXPECT_EQ(theirs["body_bytes"].to_number<std::int64_t>(), summary->column_int(2));
        EXPECT_EQ(theirs["big_bytes"].to_number<std::int64_t>(), summary->column_int(3));
        EXPECT_EQ(theirs["min_body"], summary->column_text(4).c_str());
        EXPECT_EQ(theirs["max_body"], summary->column_text(5).c_str());
    }

    void write_here(const fs::path& path, std::string_view journal_mode) {
        auto db = Connection::open(path, testing::test_key());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("PRAGMA journal_mode = " + std::string(journal_mode) + "; PRAGMA wal_autocheckpoint = 0;"));
        ASSERT_TRUE(db->exec(fill_sql));
    }

    TempDir dir_;
};

// The files that a crash would leave: database and log or journal, copied
// while the writer still holds them.
void copy_crash_state(const fs::path& from, const fs::path& to) {
    for (const char* suffix : {"", "-wal", "-journal"}) {
        const fs::path source = from.string() + suffix;
        if (fs::exists(source)) fs::copy_file(source, to.string() + suffix);
    }
}

TEST_F(SqlcipherPeer, ReadsWhatTheLayerWrites) {
    for (std::string_view mode : {"WAL", "DELETE"}) {
        SCOPED_TRACE(mode);
        const auto path = dir_ / (std::string(mode) + ".db");
        write_here(path, mode);
        expect_same_content(path, 3000);
    }
    // A plaintext database exported into the format.
    const auto plain = dir_ / "plain.db";
    {
        auto db = Connection::open(plain, std::nullopt, sqlite::default_open_flags | sqlite::OpenFlags::cipher_layer);
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec(fill_sql));
        auto exported = db->export_encrypted(dir_ / "exported.db", testing::test_key());
        ASSERT_TRUE(exported) << exported.error().message;
    }
    expect_same_content(dir_ / "exported.db", 3000);

    json::object wrong = peer("read", dir_ / "WAL.db", testing::other_key_hex);
    EXPECT_NE(json::value_to<std::string>(wrong["error"]).find("file is not a database"), std::string::npos)
        << json::serialize(wrong);
}

TEST_F(SqlcipherPeer, LayerReadsWhatSqlcipherWrites) {
    for (std::string_view command : {"create-wal", "create-delete"}) {
        SCOPED_TRACE(command);
        const auto path = dir_ / (std::string(command) + ".db");
        ASSERT_EQ(peer(command, path), json::object{});
        expect_same_content(path, 3000);
    }
}

TEST_F(SqlcipherPeer, HotLogsAndJournalsRecoverOnEitherSide) {
    // SQLCipher crashed: its committed log and its half-done transaction.
    const auto their_wal = dir_ / "their-wal.db";
    peer("create-hot-wal", their_wal);
    ASSERT_TRUE(fs::exists(their_wal.string() + "-wal"));
    expect_same_content(their_wal, 3001);

    const auto their_journal = dir_ / "their-journal.db";
    peer("create-hot-journal", their_journal);
    ASSERT_TRUE(fs::exists(their_journal.string() + "-journal"));
    expect_same_content(their_journal, 3000);

    // This layer crashed: the same two states, opened by SQLCipher first.
    for (std::string_view mode : {"WAL", "DELETE"}) {
        SCOPED_TRACE(mode);
        const auto path = dir_ / ("our-" + std::string(mode) + ".db");
        const auto crashed = dir_ / ("our-" + std::string(mode) + "-crashed.db");
        auto db = Connection::open(path, testing::test_key());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->exec("PRAGMA journal_mode = " + std::string(mode) + "; PRAGMA wal_autocheckpoint = 0;"));
        ASSERT_TRUE(db->exec(fill_sql));
        if (mode == "WAL") {
            // Committed only in the log, one transaction with pages written twice.
            ASSERT_TRUE(db->exec("PRAGMA cache_size = 5; BEGIN; UPDATE t SET body = body || '+'; "
                                 "UPDATE t SET body = body || '+' WHERE id % 2 = 0; COMMIT;"));
        } else {
            ASSERT_TRUE(db->exec(spill_sql));
        }
        copy_crash_state(path, crashed);
        ASSERT_TRUE(fs::exists(crashed.string() + (mode == "WAL" ? "-wal" : "-journal")));
        json::object theirs = peer("read", crashed);
        ASSERT_FALSE(theirs.contains("error")) << json::serialize(theirs);
        EXPECT_EQ(theirs["integrity"], "ok");
        EXPECT_EQ(theirs["cipher_integrity"], json::array{});
        EXPECT_EQ(theirs["count"].to_number<std::int64_t>(), 3000);
        if (mode == "WAL") {
            auto expected = db->query_int("SELECT sum(length(body)) FROM t");
            EXPECT_EQ(theirs["body_bytes"].to_number<std::int64_t>(), *expected);
        } else {
            ASSERT_TRUE(db->exec("ROLLBACK"));
            auto expected = db->query_int("SELECT sum(length(body)) FROM t");
            EXPECT_EQ(theirs["body_bytes"].to_number<std::int64_t>(), *expected);
        }
    }
}

}  // namespace
}  // namespace dovrel
