// The database lifecycle service on real files: opening and keying, the
// pool, transactions, conversion to an encrypted file, checkpoints and the
// active database behind the `system` domain's database commands.

#include "core/services/db_lifecycle.hpp"

#include "tests/core/sqlite/test_files.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace dovrel {
namespace {

namespace fs = std::filesystem;
namespace db = services::db_lifecycle;
using db::DbError;
using db::DbErrorKind;
using testing::TempDir;

const std::string key_hex(testing::test_key_hex);
const std::string other_key_hex(testing::other_key_hex);

db::DatabasePool open_pool(const fs::path& path, std::optional<std::string> key = key_hex, const db::PoolSettings& settings = {}) {
    auto pool = db::open_database_pool(path, std::move(key), settings);
    EXPECT_TRUE(pool) << pool.error().message;
    return pool ? std::move(*pool) : db::DatabasePool{};
}

void exec(sqlite::Connection& connection, std::string_view sql) {
    auto ran = connection.exec(sql);
    ASSERT_TRUE(ran) << ran.error().message << "\n" << sql;
}

bool is_plaintext_file(const fs::path& path) {
    const auto bytes = testing::read_bytes(path);
    return bytes.size() >= 16 && std::memcmp(bytes.data(), "SQLite format 3", 16) == 0;
}

TEST(DbLifecycle, OpensEncryptedDatabaseThatOnlyItsKeyReads) {
    TempDir dir;
    const auto path = dir / "dovrel_code.v1.db";
    {
        auto pool = open_pool(path);
        EXPECT_TRUE(pool.encrypted());
        EXPECT_EQ(pool.state().connections, 4);
        auto connection = pool.get();
        ASSERT_TRUE(connection);
        exec(**connection, "CREATE TABLE t(a); INSERT INTO t VALUES ('kept');");
    }
    EXPECT_FALSE(is_plaintext_file(path));

    // Without a key the first read fails plainly; with another key the
    // failure names the key, and comes from the probe before any pool thread.
    auto unkeyed = db::open_database_pool(path, std::nullopt);
    ASSERT_FALSE(unkeyed);
    EXPECT_EQ(unkeyed.error().message, "file is not a database");

    const auto started = std::chrono::steady_clock::now();
    auto wrong = db::open_database_pool(path, other_key_hex);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().kind, DbErrorKind::connection);
    EXPECT_EQ(wrong.error().message,
              "Database decryption failed — the configured key cannot read this file: file is not a database");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    auto pool = open_pool(path);
    auto connection = pool.get();
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->query_text("SELECT a FROM t"), "kept");
}

TEST(DbLifecycle, KeyTextIsCheckedNeverTrimmedAndBlankMeansNone) {
    TempDir dir;
    struct Case {
        std::string_view name;
        std::optional<std::string> key;
        bool opens;
        bool encrypted;
    };
    testing::for_each_case<Case>(
        {
            {"absent", std::nullopt, true, false},
            {"empty", "", true, false},
            {"spaces", "   \t ", true, false},
            {"64 hex digits", key_hex, true, true},
            {"padded", " " + key_hex, false, false},
            {"blob literal", "x'" + key_hex + "'", false, false},
            {"passphrase", "hunter2", false, false},
        },
        [&](const Case& c) {
            const auto path = dir / (std::string(c.name) + ".db");
            auto pool = db::open_database_pool(path, c.key);
            ASSERT_EQ(pool.has_value(), c.opens);
            if (!c.opens) {
                EXPECT_EQ(pool.error().message, "Database key must be exactly 64 hexadecimal digits");
                return;
            }
            EXPECT_EQ(pool->encrypted(), c.encrypted);
            EXPECT_EQ(is_plaintext_file(path), !c.encrypted);
        });
}

TEST(DbLifecycle, PoolConnectionsCarryTheirSettings) {
    TempDir dir;
    auto pool = open_pool(dir / "a.db");
    EXPECT_EQ(pool.customizer_debug_string(), "ConnectionCustomizer { key_hex: Some(<redacted>) }");
    auto connection = pool.get();
    ASSERT_TRUE(connection);
    struct Case {
        std::string_view name;
        std::string_view pragma;
        std::string_view value;
    };
    testing::for_each_case<Case>(
        {
            {"log", "PRAGMA journal_mode", "wal"},
            {"busy timeout", "PRAGMA busy_timeout", "5000"},
            {"foreign keys", "PRAGMA foreign_keys", "1"},
            {"synchronous normal", "PRAGMA synchronous", "1"},
            {"cache", "PRAGMA cache_size", "-10000"},
            {"temp store memory", "PRAGMA temp_store", "2"},
            {"cipher page size", "PRAGMA cipher_page_size", "4096"},
        },
        [&](const Case& c) { EXPECT_EQ((*connection)->query_text(c.pragma), c.value); });
}

TEST(DbLifecycle, CheckOutWaitsThenTimesOutWithTheLastError) {
    TempDir dir;
    db::PoolSettings settings;
    settings.max_size = 2;
    settings.min_idle = 1;
    settings.connection_timeout = std::chrono::milliseconds(300);
    {
        auto pool = open_pool(dir / "a.db", key_hex, settings);
        auto first = pool.get();
        ASSERT_TRUE(first);
        exec(**first, "CREATE TABLE t(a); BEGIN; INSERT INTO t VALUES (1);");
        {
            // A second one is opened on demand; a third waits and times out.
            auto second = pool.get();
            ASSERT_TRUE(second);
            auto third = pool.get();
            ASSERT_FALSE(third);
            EXPECT_EQ(third.error().kind, DbErrorKind::pool);
            EXPECT_EQ(third.error().message, "timed out waiting for connection");
        }
        // Given back with a transaction open: rolled back.
        first = std::unexpected(DbError{});
        auto a = pool.get();
        auto b = pool.get();
        ASSERT_TRUE(a && b);
        EXPECT_FALSE((*a)->in_transaction() || (*b)->in_transaction());
        EXPECT_EQ((*a)->query_int("SELECT count(*) FROM t"), 0);
    }
    // Connections that cannot be opened leave their error in the time-out.
    const auto path = dir / "gone" / "b.db";
    fs::create_directories(path.parent_path());
    auto pool = open_pool(path, key_hex, settings);
    auto held = pool.get();
    ASSERT_TRUE(held);
    fs::remove_all(path.parent_path());
    auto failing = pool.get();
    ASSERT_FALSE(failing);
    EXPECT_EQ(failing.error().message, "timed out waiting for connection: unable to open database file");
}

TEST(DbLifecycle, ConcurrentWritersShareTheEncryptedDatabase) {
    TempDir dir;
    const auto path = dir / "a.db";
    auto pool = open_pool(path);
    {
        auto connection = pool.get();
        ASSERT_TRUE(connection);
        exec(**connection, "CREATE TABLE t(worker INTEGER, n INTEGER, note TEXT DEFAULT 'CANARY-51d0e2')");
    }
    std::atomic<int> failures = 0;
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 25; ++i) {
                auto connection = pool.get();
                if (!connection) {
                    ++failures;
                    continue;
                }
                auto done = db::with_transaction(**connection, [&](sqlite::Connection& c) -> Result<void, DbError> {
                    auto insert = c.prepare("INSERT INTO t(worker, n) VALUES (?1, ?2)");
                    if (!insert) return std::unexpected(DbError::from_statement(insert.error()));
                    if (!insert->bind_int(1, w) || !insert->bind_int(2, i) || !insert->run()) {
                        return std::unexpected(DbError::from_statement(sqlite::Error{.message = c.last_error_message()}));
                    }
                    return {};
                });
                if (!done) ++failures;
            }
        });
    }
    workers.clear();
    EXPECT_EQ(failures, 0);
    auto connection = pool.get();
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM t"), 200);
    EXPECT_LE(pool.state().connections, 12);
    // While the pool is open, its files hold no plaintext.
    ASSERT_TRUE(fs::exists(path.string() + "-wal"));
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_FALSE(testing::file_contains(path.string() + suffix, "CANARY-51d0e2")) << suffix;
    }
}

TEST(DbLifecycle, TransactionBodiesAbortWithTheirOwnMessage) {
    TempDir dir;
    auto pool = open_pool(dir / "a.db");
    auto connection = pool.get();
    ASSERT_TRUE(connection);
    exec(**connection, "CREATE TABLE t(a UNIQUE)");

    auto aborted = db::with_transaction(**connection, [](sqlite::Connection& c) -> Result<int, DbError> {
        (void)c.exec("INSERT INTO t VALUES (1)");
        return std::unexpected(db::transaction_abort_error("the task was deleted meanwhile"));
    });
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error().message, "the task was deleted meanwhile");
    EXPECT_EQ(aborted.error().kind, DbErrorKind::query_builder);
    EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM t"), 0);

    auto committed = db::with_transaction(**connection, [](sqlite::Connection& c) -> Result<int, DbError> {
        if (auto ran = c.exec("INSERT INTO t VALUES (1)"); !ran) return std::unexpected(DbError::from_statement(ran.error()));
        return 7;
    });
    EXPECT_EQ(committed, 7);

    auto violated = (*connection)->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(violated);
    const DbError error = DbError::from_statement(violated.error());
    EXPECT_EQ(error.constraint, db::ConstraintKind::unique);
    EXPECT_EQ(error.message, "UNIQUE constraint failed: t.a");
    EXPECT_EQ(DbError::from_statement((*connection)->query_int("SELECT a FROM t WHERE a = 2").error()).message,
              "Record not found");

    ASSERT_TRUE((*connection)->begin());
    auto nested = db::with_transaction(**connection, [](sqlite::Connection&) -> Result<void, DbError> { return {}; });
    ASSERT_FALSE(nested);
    EXPECT_EQ(nested.error().kind, DbErrorKind::transaction_state);
    ASSERT_TRUE((*connection)->rollback());
}

// A plaintext database in log mode whose last commits are still in its log,
// as a crash leaves it.
void make_plaintext_database(const fs::path& path, int rows) {
    const auto scratch = fs::path(path.string() + ".scratch");
    auto connection = sqlite::Connection::open(scratch);
    ASSERT_TRUE(connection);
    exec(*connection, "PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; PRAGMA user_version = 42;"
                      "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT); CREATE INDEX t_body ON t(body);");
    exec(*connection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                          std::to_string(rows) + ") INSERT INTO t SELECT i, 'plain row ' || i FROM n");
    fs::copy_file(scratch, path);
    fs::copy_file(scratch.string() + "-wal", path.string() + "-wal");
}

std::vector<fs::path> leftovers(const fs::path& path) {
    std::vector<fs::path> found;
    for (const char* suffix : {"-wal", "-shm", ".pre-encryption-backup", ".encrypted", ".encrypted-journal"}) {
        if (fs::exists(path.string() + suffix)) found.emplace_back(path.string() + suffix);
    }
    return found;
}

TEST(DbLifecycle, ConvertsPlaintextInPlaceAndLeavesNoPlaintextBehind) {
    TempDir dir;
    const auto path = dir / "a.db";
    make_plaintext_database(path, 300);
    ASSERT_TRUE(fs::exists(path.string() + "-wal"));

    EXPECT_EQ(db::migrate_plaintext_to_encrypted(path, key_hex), true);
    EXPECT_EQ(leftovers(path), std::vector<fs::path>{});
    EXPECT_FALSE(is_plaintext_file(path));
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto pool = open_pool(path);
    auto connection = pool.get();
    ASSERT_TRUE(connection);
    EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM t WHERE body LIKE 'plain row %'"), 300);
    EXPECT_EQ((*connection)->query_int("PRAGMA user_version"), 42);
    EXPECT_EQ((*connection)->query_text("PRAGMA integrity_check"), "ok");

    // Open, it is refused; closed and encrypted, there is nothing to do.
    auto refused = db::migrate_plaintext_to_encrypted(path, key_hex);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Cannot convert a database that is open; close it first");
    connection = std::unexpected(DbError{});
    pool = db::DatabasePool{};
    EXPECT_EQ(db::migrate_plaintext_to_encrypted(path, key_hex), false);
    EXPECT_EQ(leftovers(path), std::vector<fs::path>{});
}

TEST(DbLifecycle, ConversionHasNothingToDoWithoutAPlaintextFile) {
    TempDir dir;
    EXPECT_EQ(db::migrate_plaintext_to_encrypted(dir / "missing.db", key_hex), false);
    EXPECT_FALSE(fs::exists(dir / "missing.db"));
    testing::write_bytes(dir / "empty.db", {});
    EXPECT_EQ(db::migrate_plaintext_to_encrypted(dir / "empty.db", key_hex), false);
    EXPECT_EQ(fs::file_size(dir / "empty.db"), 0u);
    testing::write_bytes(dir / "noise.db", std::vector<std::uint8_t>(8192, 0x5a));
    EXPECT_EQ(db::migrate_plaintext_to_encrypted(dir / "noise.db", key_hex), false);
    EXPECT_EQ(leftovers(dir / "noise.db"), std::vector<fs::path>{});
    EXPECT_EQ(db::migrate_plaintext_to_encrypted(dir / "noise.db", "not a key").error().message,
              "Database key must be exactly 64 hexadecimal digits");
}

TEST(DbLifecycle, FailedConversionKeepsThePlaintextAndTheFirstBackup) {
    TempDir dir;
    const auto path = dir / "a.db";
    {
        auto connection = sqlite::Connection::open(path);
        ASSERT_TRUE(connection);
        exec(*connection, "CREATE TABLE t(id INTEGER PRIMARY KEY, body TEXT)");
        exec(*connection, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                          " INSERT INTO t SELECT i, hex(randomblob(50)) FROM n");
    }
    const auto good = testing::read_bytes(path);
    const auto backup = fs::path(path.string() + ".pre-encryption-backup");
    testing::write_bytes(backup, {'e', 'a', 'r', 'l', 'i', 'e', 'r'});

    // A damaged data page: the schema reads, the export does not.
    auto damaged = good;
    std::memset(damaged.data() + 5 * 4096, 0xee, 4096);
    testing::write_bytes(path, damaged);
    auto failed = db::migrate_plaintext_to_encrypted(path, key_hex);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "Failed to export to encrypted DB: database disk image is malformed");
    EXPECT_FALSE(fs::exists(path.string() + ".encrypted"));
    EXPECT_EQ(testing::read_bytes(backup), (std::vector<std::uint8_t>{'e', 'a', 'r', 'l', 'i', 'e', 'r'}));
    EXPECT_EQ(testing::read_bytes(path), damaged);

    // A damaged first page fails the probe itself: an error, not "nothing to do".
    auto broken_schema = good;
    std::memset(broken_schema.data() + 100, 0xee, 200);
    testing::write_bytes(path, broken_schema);
    auto probe = db::migrate_plaintext_to_encrypted(path, key_hex);
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message, "database disk image is malformed");

    testing::write_bytes(path, good);
    EXPECT_EQ(db::migrate_plaintext_to_encrypted(path, key_hex), true);
    EXPECT_FALSE(fs::exists(backup));
    auto pool = open_pool(path);
    EXPECT_EQ((*pool.get())->query_int("SELECT count(*) FROM t"), 2000);
}

int stop_at_step = 0;
void stop_here(int step) {
    if (step == stop_at_step) ::_exit(9);
}

// A conversion killed after each of its steps: the next conversion (which
// the callers run before a keyed open) or the next keyed open leaves no
// plaintext behind and loses no row.
TEST(DbLifecycle, AnInterruptedConversionLeavesNoPlaintextAfterTheNextOpen) {
    for (int step = 1; step <= 7; ++step) {
        SCOPED_TRACE("stopped after step " + std::to_string(step));
        TempDir dir;
        const auto path = dir / "a.db";
        make_plaintext_database(path, 500);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            stop_at_step = step;
            db::detail::set_conversion_step_hook(&stop_here);
            (void)db::migrate_plaintext_to_encrypted(path, key_hex);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
        ASSERT_TRUE(fs::exists(path.string() + ".pre-encryption-backup"));

        if (is_plaintext_file(path)) {
            EXPECT_LE(step, 5);
            EXPECT_EQ(db::migrate_plaintext_to_encrypted(path, key_hex), true);
        } else if (step == 7) {
            // The retried conversion has nothing to convert, and clears up.
            EXPECT_EQ(db::migrate_plaintext_to_encrypted(path, key_hex), false);
            EXPECT_EQ(leftovers(path), std::vector<fs::path>{});
        }
        {
            auto pool = open_pool(path);
            auto connection = pool.get();
            ASSERT_TRUE(connection);
            EXPECT_EQ((*connection)->query_int("SELECT count(*) FROM t WHERE body LIKE 'plain row %'"), 500);
        }
        EXPECT_FALSE(is_plaintext_file(path));
        EXPECT_EQ(leftovers(path), std::vector<fs::path>{});
    }
}

TEST(DbLifecycle, AKeyThatDoesNotReadTheFileLeavesTheBackupAlone) {
    TempDir dir;
    const auto path = dir / "a.db";
    make_plaintext_database(path, 10);
    ASSERT_EQ(db::migrate_plaintext_to_encrypted(path, key_hex), true);
    const auto backup = fs::path(path.string() + ".pre-encryption-backup");
    testing::write_bytes(backup, {'k', 'e', 'e', 'p'});
    EXPECT_FALSE(db::open_database_pool(path, other_key_hex));
    auto parsed = sqlite::parse_key_hex(other_key_hex);
    ASSERT_TRUE(parsed);
    db::remove_leftover_plaintext_backup(path, *parsed);
    EXPECT_TRUE(fs::exists(backup));
    (void)open_pool(path);
    EXPECT_FALSE(fs::exists(backup));
}

TEST(DbLifecycle, CheckpointsAndMeasuresTheLog) {
    TempDir dir;
    const auto path = dir / "a.db";
    auto pool = open_pool(path);
    EXPECT_TRUE(db::checkpoint_database(pool));
    EXPECT_EQ(db::wal_size_bytes(path), 0u);
    {
        auto connection = pool.get();
        ASSERT_TRUE(connection);
        exec(**connection, "CREATE TABLE t(a); INSERT INTO t SELECT zeroblob(1000) FROM (SELECT 1 UNION SELECT 2);");
    }
    auto size = db::db_wal_size_bytes(db::DbWalSizeBytesArgs{path.string()});
    ASSERT_TRUE(size);
    EXPECT_GT(*size, 0u);
    EXPECT_TRUE(db::run_maintenance(pool));
    ASSERT_TRUE(db::checkpoint_database(pool));
    EXPECT_TRUE(fs::exists(path.string() + "-wal"));
    EXPECT_EQ(db::wal_size_bytes(path), 0u);
    EXPECT_EQ(db::wal_size_bytes(dir / "never.db"), 0u);
}

TEST(DbLifecycle, DatabaseCommandsOpenCloseAndMaintainTheActiveDatabase) {
    TempDir dir;
    ASSERT_EQ(db::current_database(), std::nullopt);
    EXPECT_EQ(db::db_maintenance().error().message, "Database not initialized — open the active database first");

    int checks = 0;
    const db::SchemaCheck passing = [&](const db::DatabasePool&) -> Result<void, DbError> {
        ++checks;
        return {};
    };
    const db::SchemaCheck failing = [](const db::DatabasePool&) -> Result<void, DbError> {
        return std::unexpected(DbError{.kind = DbErrorKind::database, .message = "database quick check failed: bad"});
    };

    const auto generation = db::database_generation();
    ASSERT_TRUE(db::db_open(db::DbOpenArgs{(dir / "a.db").string(), key_hex}, passing));
    EXPECT_EQ(checks, 1);
    auto first = db::current_database();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->path(), dir / "a.db");
    EXPECT_EQ(db::database_generation(), generation + 1);
    EXPECT_TRUE(db::db_maintenance());

    // A failed open leaves the active one open and in use, and takes away
    // the file it created.
    auto failed = db::db_open(db::DbOpenArgs{(dir / "b.db").string(), key_hex}, failing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "database quick check failed: bad");
    EXPECT_EQ(db::current_database(), first);
    EXPECT_TRUE(db::db_maintenance());
    EXPECT_FALSE(fs::exists(dir / "b.db"));
    EXPECT_FALSE(fs::exists(dir / "b.db-wal"));

    ASSERT_TRUE(db::db_open(db::DbOpenArgs{(dir / "c.db").string(), std::nullopt}, passing));
    EXPECT_FALSE(db::current_database()->encrypted());
    ASSERT_TRUE(db::db_close());
    EXPECT_EQ(db::current_database(), std::nullopt);
    EXPECT_TRUE(db::db_close());

    auto converted = db::db_migrate_to_encrypted(db::DbMigrateToEncryptedArgs{(dir / "c.db").string(), key_hex});
    EXPECT_EQ(converted, true);
    first = std::nullopt;
}

TEST(DbLifecycle, StartupDatabaseOpensOnlyAnExistingFile) {
    TempDir dir;
    const auto path = dir / "dovrel_code.v1.db";
    auto none = db::open_startup_database(path, key_hex, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);
    EXPECT_FALSE(fs::exists(path));

    { open_pool(path); }
    auto wrong = db::open_startup_database(path, other_key_hex, {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message.rfind("Database decryption failed", 0), 0u);
    EXPECT_EQ(wrong.error().message.find(other_key_hex), std::string::npos);

    bool checked = false;
    auto opened = db::open_startup_database(path, key_hex, [&](const db::DatabasePool&) -> Result<void, DbError> {
        checked = true;
        return {};
    });
    ASSERT_TRUE(opened);
    ASSERT_TRUE(*opened);
    EXPECT_TRUE(checked);
}

}  // namespace
}  // namespace dovrel
