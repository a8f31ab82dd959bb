// The user data export of a keyed database as the daemon has it: created and
// migrated by the daemon's pool, filled by a real SQLCipher 4 (the npm peer
// that `./dev setup` installs), and exported while the pool keeps writing.
// Without the peer the test is skipped, except in CI, where it fails.

#include "core/services/data_export.hpp"

#include "core/services/db_lifecycle.hpp"
#include "core/services/db_migrations.hpp"
#include "tests/core/services/data_export_fixture.hpp"
#include "tests/core/services/data_export_seed.hpp"
#include "tests/core/sqlite/test_files.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

namespace dovrel::services::data_export {
namespace {

namespace fs = std::filesystem;
namespace db = services::db_lifecycle;
using dovrel::testing::ChannelRecorder;
using dovrel::testing::TempDir;
using dovrel::testing::zip_entries;
using dovrel::testing::zip_entry;

class DataExportWithSqlcipherPeer : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path module = fs::path(DOVREL_SQLCIPHER_PEER_DIR) / "node_modules" / "@journeyapps" / "sqlcipher";
        if (!fs::exists(module / "package.json") || std::system("node --version > /dev/null 2>&1") != 0) {
            if (std::getenv("CI") != nullptr) FAIL() << "the SQLCipher peer is missing; `./dev setup` installs it";
            GTEST_SKIP() << "the SQLCipher peer is not installed (./dev setup installs it)";
        }
    }

    // Runs `sql` in the database through SQLCipher.
    void seed_with_peer(const fs::path& database, std::string_view sql) {
        const auto sql_file = dir_ / "seed.sql";
        std::ofstream(sql_file) << sql;
        const std::string output = dovrel::testing::command_output(
            "NODE_PATH=" + dovrel::testing::shell_quoted(std::string(DOVREL_SQLCIPHER_PEER_DIR) + "/node_modules") +
            " node " + dovrel::testing::shell_quoted(DOVREL_DATA_EXPORT_PEER_SCRIPT) + " " +
            dovrel::testing::shell_quoted(database.string()) + " " + std::string(dovrel::testing::test_key_hex) + " " +
            dovrel::testing::shell_quoted(sql_file.string()));
        ASSERT_EQ(output, "{}\n");
    }

    TempDir dir_;
};

TEST_F(DataExportWithSqlcipherPeer, ExportsWhatSqlcipherWroteWhileTheDaemonWrites) {
    const auto database = dir_ / "dovrel_code.v1.db";
    auto pool = db::open_database_pool(database, std::string(dovrel::testing::test_key_hex));
    ASSERT_TRUE(pool) << pool.error().message;
    ASSERT_TRUE(db_migrations::run_migrations_and_checks(*pool));
    seed_with_peer(database, dovrel::testing::seed_sql);

    // The daemon keeps writing through its pool while the export reads.
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    std::string write_error;
    std::jthread writer([&] {
        for (int i = 0; !stop.load(); ++i) {
            auto connection = pool->get();
            if (!connection) {
                write_error = connection.error().message;
                break;
            }
            // Days before 2000, which the coding-time file leaves out.
            const std::string n = std::to_string(i);
            auto ran = (*connection)->exec("INSERT INTO CodingTime(id, date, seconds) VALUES ('w" + n +
                                           "', date('1000-01-01', '+" + n + " days'), 60)");
            if (!ran) {
                write_error = ran.error().message;
                break;
            }
            written.fetch_add(1);
        }
    });
    while (written.load() == 0) std::this_thread::yield();
    const int before = written.load();

    const auto archive = dir_ / "export.zip";
    ChannelRecorder progress("export:myData:progress");
    auto result = export_user_data({.output_path = archive,
                                    .database_path = database,
                                    .key_hex = std::string(dovrel::testing::test_key_hex),
                                    .progress = ExportProgress{"export:myData:progress"}});
    const int after = written.load();
    stop = true;
    writer.join();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(write_error, "");
    EXPECT_GT(after, before) << "the pool's writes went on during the export";

    EXPECT_EQ(zip_entries(archive),
              (std::vector<std::string>{"projects/Alpha.json", "projects/Beta.json", "coding-time.csv", "settings.json",
                                        "agent-preferences.json", "agent-usage.json"}));
    dovrel::testing::expect_entry_options(archive, 6);
    EXPECT_EQ(progress.payloads(), (std::vector<std::string>{"[1,4]", "[2,4]", "[3,4]", "[4,4]"}));
    auto alpha = json::read(zip_entry(archive, "projects/Alpha.json"));
    ASSERT_TRUE(alpha);
    EXPECT_EQ(*alpha, *json::read(dovrel::testing::alpha_document));
    EXPECT_EQ(zip_entry(archive, "coding-time.csv"), "date,minutes\n2025-01-01,-2\n2025-01-02,2\n2025-01-03,1");

    // The pool's database is intact and still takes writes.
    auto connection = pool->get();
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM CodingTime WHERE id LIKE 'w%'"), written.load());

    // Another key fails before any file exists.
    const auto refused = dir_ / "refused.zip";
    auto wrong = export_user_data(
        {.output_path = refused, .database_path = database, .key_hex = std::string(dovrel::testing::other_key_hex)});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().rfind("SqlCipher key error: ", 0), 0u) << wrong.error();
    EXPECT_FALSE(fs::exists(refused));
    connection = pool->get();
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM Project"), 3);
}

}  // namespace
}  // namespace dovrel::services::data_export
