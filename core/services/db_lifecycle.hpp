#pragma once
// The database lifecycle service: turns a database file path and an optional
// key into a pool of ready, keyed connections that every handler and service
// of the daemon shares; converts a plaintext file into an encrypted one;
// checkpoints the write-ahead log; and defines the errors of the database
// layer. Every operation blocks its caller until it is done.
//
// Keys are raw 256-bit keys written as 64 hexadecimal digits. A key that is
// absent, empty or only white space means "no key" (a plain SQLite file); any
// other text that is not exactly 64 hexadecimal digits is refused. The key
// goes to the encryption layer when each connection opens (see
// core/sqlite/cipher_vfs.hpp), never into SQL text, a log line or an error,
// and the pool wipes it when it is dropped.
//
//   auto pool = DOVREL_TRY(db_lifecycle::open_database_pool(path, key_hex));  // a DatabasePool
//   auto db = DOVREL_TRY(pool.get());                  // waits up to 30 s
//   DOVREL_TRY(db_lifecycle::with_transaction(*db, [&](sqlite::Connection& c) -> Result<void, DbError> {
//       ...
//       if (stale) return std::unexpected(db_lifecycle::transaction_abort_error("task is gone"));
//       return {};
//   }));

#include "base/result.hpp"
#include "core/sqlite/connection.hpp"

#include <boost/describe/class.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace dovrel::services::db_lifecycle {

// ------------------------------------------------------------------ errors

enum class DbErrorKind {
    connection,         // the file cannot be opened or set up; a wrong key
    database,           // the engine rejected a statement (see `constraint`)
    not_found,          // a query that must return one row returned none
    query_builder,      // a statement cannot be built; transaction_abort_error
    serialization,      // a value cannot be read from or written to a column
    transaction_state,  // begin inside a transaction, commit or rollback failed
    pool,               // no connection within the check-out wait
    file,               // a file operation of the conversion
};

enum class ConstraintKind {
    none,
    unique,
    foreign_key,
    not_null,
    check,
    read_only_transaction,
    other,
};

struct DbError {
    DbErrorKind kind = DbErrorKind::database;
    std::string message;  // the display text
    ConstraintKind constraint = ConstraintKind::none;

    // A failed statement: the engine's message, the constraint it broke; a
    // query without the row it needed becomes not-found.
    static DbError from_statement(const sqlite::Error& error);
    static DbError connection_error(std::string message);

    friend bool operator==(const DbError&, const DbError&) = default;
};

inline constexpr std::string_view not_found_message = "Record not found";
inline constexpr std::string_view pool_timeout_message = "timed out waiting for connection";
inline constexpr std::string_view decryption_failed_prefix =
    "Database decryption failed — the configured key cannot read this file: ";
inline constexpr std::string_view export_failed_prefix = "Failed to export to encrypted DB: ";
inline constexpr std::string_view replace_failed_prefix = "Failed to replace DB with encrypted version: ";
inline constexpr std::string_view open_conversion_message =
    "Cannot convert a database that is open; close it first";
inline constexpr std::string_view conversion_running_message =
    "A conversion of this database is already running; try again when it has finished";
inline constexpr std::string_view not_initialized_message = "Database not initialized — open the active database first";
inline constexpr std::string_view generation_overflow_message = "active database generation overflow";

// A statement error of the query-builder kind whose text is exactly
// `message`. A transaction body returns it to roll its transaction back; the
// caller of the transaction receives the message unchanged.
DbError transaction_abort_error(std::string message);

// ------------------------------------------------------------------- keys

// Absent, empty or white-space-only: no key. Otherwise exactly 64
// hexadecimal digits, or a connection error with sqlite::key_format_message.
std::expected<std::optional<sqlite::RawKey>, DbError> parse_database_key(const std::optional<std::string>& key_hex);

// What the pool runs on every connection it creates. Its debug form never
// shows the key.
struct ConnectionCustomizer {
    std::optional<sqlite::RawKey> key_hex;

    // "ConnectionCustomizer { key_hex: Some(<redacted>) }" or "... None }".
    std::string debug_string() const;
    // `apply_database_key`, then the pool's per-connection settings.
    Result<void, DbError> on_acquire(sqlite::Connection& connection) const;
};

// Sent on every pool connection, after the key.
inline constexpr std::string_view pool_connection_pragmas =
    "PRAGMA busy_timeout = 5000;PRAGMA foreign_keys = ON;PRAGMA synchronous = NORMAL;"
    "PRAGMA cache_size = -10000;PRAGMA temp_store = MEMORY;";
// Sent once per open, on the first connection.
inline constexpr std::string_view probe_pragmas = "PRAGMA busy_timeout = 5000;PRAGMA journal_mode = WAL;";

// Opens `path` (creating it when missing) with `key` handed to the
// encryption layer.
Result<sqlite::Connection, DbError> open_connection(const std::filesystem::path& path,
                                                    const std::optional<sqlite::RawKey>& key);

// Checks that the connection was opened encrypted, sets the cipher page
// size and the busy timeout, and proves that the key reads the file. A wrong
// key is a connection error with `decryption_failed_prefix`. Without a key it
// does nothing.
Result<void, DbError> apply_database_key(sqlite::Connection& connection, const std::optional<sqlite::RawKey>& key);

// -------------------------------------------------------------------- pool

struct PoolSettings {
    int max_size = 12;
    int min_idle = 4;
    std::chrono::milliseconds connection_timeout{30'000};  // check-out, and the first connections
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds idle_timeout{600'000};  // for connections beyond min_idle
    std::chrono::milliseconds reaper_rate{30'000};
    bool test_on_check_out = true;
    int maintenance_threads = 3;  // named "db-pool-<index>"
};

namespace detail {
class PoolCore;
struct PooledSlot;
}  // namespace detail

// A connection checked out of a pool; it goes back when dropped (rolled back
// first if its holder left a transaction open).
class PooledConnection {
public:
    PooledConnection(PooledConnection&&) noexcept;
    PooledConnection& operator=(PooledConnection&&) noexcept;
    PooledConnection(const PooledConnection&) = delete;
    PooledConnection& operator=(const PooledConnection&) = delete;
    ~PooledConnection();

    sqlite::Connection& operator*() const;
    sqlite::Connection* operator->() const;

private:
    friend class detail::PoolCore;
    PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<detail::PooledSlot> slot);
    std::shared_ptr<detail::PoolCore> core_;
    std::unique_ptr<detail::PooledSlot> slot_;
};

struct PoolState {
    int connections = 0;  // open, idle or checked out
    int idle = 0;
};

// A shared handle. The pool lives until its last handle and its last
// checked-out connection are dropped; then its threads stop, its
// connections close and its key is wiped.
class DatabasePool {
public:
    DatabasePool() = default;

    // Waits up to `connection_timeout` for a connection; then fails with
    // `pool_timeout_message` (and ": " and the last connection error).
    Result<PooledConnection, DbError> get() const;

    const std::filesystem::path& path() const;
    bool encrypted() const;
    PoolState state() const;
    std::string customizer_debug_string() const;

    explicit operator bool() const { return core_ != nullptr; }
    friend bool operator==(const DatabasePool& a, const DatabasePool& b) { return a.core_ == b.core_; }

private:
    friend Result<DatabasePool, DbError> open_database_pool(const std::filesystem::path&, std::optional<std::string>,
                                                    const PoolSettings&);
    explicit DatabasePool(std::shared_ptr<detail::PoolCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::PoolCore> core_;
};
using Pool = DatabasePool;

// Opens the database (creating the file when missing) and returns its pool:
// a probe connection is keyed and proven and switches the file to
// write-ahead logging; then the pool opens `min_idle` connections in the
// background and waits for them. The key text is wiped after use.
Result<DatabasePool, DbError> open_database_pool(const std::filesystem::path& path, std::optional<std::string> key_hex,
                                         const PoolSettings& settings = {});

// ------------------------------------------------------------ transactions

// Runs `body` in a "BEGIN IMMEDIATE" transaction: commits when it succeeds,
// rolls back and returns its error unchanged when it fails.
template <class F>
auto with_transaction(sqlite::Connection& connection, F&& body) -> std::invoke_result_t<F&, sqlite::Connection&> {
    using R = std::invoke_result_t<F&, sqlite::Connection&>;
    auto transaction = connection.transaction(sqlite::TransactionKind::immediate);
    if (!transaction) {
        DbError error = DbError::from_statement(transaction.error());
        if (connection.in_transaction()) error.kind = DbErrorKind::transaction_state;
        return R(std::unexpect, std::move(error));
    }
    R result = body(connection);
    if (!result) {
        (void)transaction->rollback();
        return result;
    }
    if (auto committed = transaction->commit(); !committed) {
        DbError error = DbError::from_statement(committed.error());
        error.kind = DbErrorKind::transaction_state;
        return R(std::unexpect, std::move(error));
    }
    return result;
}

// ------------------------------------------------- conversion and upkeep

// Converts a plaintext database file into an encrypted one in place. True
// when it converted; false when there was nothing to convert (no file, an
// empty file, or a file that does not read as plaintext: "not a database").
// Refuses a file that a pool of this process has open, one that another
// connection holds, and one that another conversion of this process is
// converting (`conversion_running_message`, at once: conversions of one
// path never overlap, so a second never takes a backup of its own). The plaintext is backed up to path + ".pre-encryption-
// backup" (kept when it exists already), exported to path + ".encrypted",
// synced and moved over the path; then the backup is removed. Every
// plaintext leftover is removed and a failure to remove one is reported.
// Conversion files are created with mode 0600.
Result<bool, DbError> migrate_plaintext_to_encrypted(const std::filesystem::path& path, std::string key_hex);

// A conversion stopped after the encrypted file took the path's place, and
// before the backup was removed, leaves the whole plaintext behind. When
// path + ".pre-encryption-backup" exists and the file at the path reads
// with `key`, the backup and its "-wal" and "-shm" are removed and this is
// logged. Every keyed open (`open_database_pool`) and a conversion that
// finds nothing to convert call it.
void remove_leftover_plaintext_backup(const std::filesystem::path& path, const sqlite::RawKey& key);

namespace detail {
// Called between the steps of a conversion with the number of the step just
// done (1 backup taken, 2 target created, 3 exported, 4 synced, 5 plaintext
// log removed, 6 moved over the path, 7 directory synced); a test stops the
// process there to see what an interruption leaves.
using ConversionStepHook = void (*)(int step);
void set_conversion_step_hook(ConversionStepHook hook);
}  // namespace detail

// "PRAGMA wal_checkpoint(TRUNCATE);" on a pooled connection.
Result<void, DbError> checkpoint_database(const DatabasePool& pool);

// "PRAGMA wal_checkpoint(PASSIVE);PRAGMA optimize(0x10002);" on a pooled connection.
Result<void, DbError> run_maintenance(const DatabasePool& pool);

// The size in bytes of path + "-wal"; 0 when there is none.
Result<std::uint64_t, DbError> wal_size_bytes(const std::filesystem::path& path);

// --------------------------------------------------------- active database

// Brings a freshly opened pool's schema up to date and checks it (the
// migration runner); a pool is only installed when it succeeds.
using SchemaCheck = std::function<Result<void, DbError>(const DatabasePool&)>;

// Which database is active: its file and the generation it was installed
// under. Installing a database fills it and clearing that database empties
// it, under the same lock as the pool, so the two never disagree. `label` is
// an optional text an installer may carry with it; it never holds the key
// (the key stays inside the pool). Compare configurations by path and
// generation.
struct ActiveDatabaseConfig {
    std::filesystem::path path;
    std::optional<std::string> label;
    std::uint64_t generation = 0;
    friend bool operator==(const ActiveDatabaseConfig&, const ActiveDatabaseConfig&) = default;
};

// The active database's pool, or none.
std::optional<DatabasePool> current_database();
// The active database's configuration, or none.
std::optional<ActiveDatabaseConfig> active_database_config();
// Installs `pool` as the active database; returns the new generation.
Result<std::uint64_t, DbError> install_database(DatabasePool pool);
// Drops the active pool when it is `pool`.
void clear_database(const DatabasePool& pool);
std::uint64_t database_generation();

// Checkpoints the active database and clears it; on a checkpoint failure it
// keeps the database and returns the error. Nothing active: nothing to do.
Result<void, DbError> close_active_database();

// The database the daemon starts with: nothing when no file exists at the
// path; otherwise the opened and checked pool. A failure is logged with its
// reason (never the key) and returned, so start-up can show why it runs
// without a database.
Result<std::optional<DatabasePool>, DbError> open_startup_database(const std::filesystem::path& path,
                                                           std::optional<std::string> key_hex,
                                                           const SchemaCheck& schema_check);

// ------------------------------------------------------------ file paths

// The path of a database file as a client names it, checked before anything
// is opened: absolute, without a NUL character or a line break, not
// ":memory:" and not a "file:" URI, naming a regular file (also through
// symbolic links) or nothing yet in an existing directory. Devices, FIFOs,
// sockets, directories and dangling links are refused, so that nothing is
// read from or created outside the directory of the path given. The result
// is the canonical path (links resolved); a refusal is a connection error
// that starts with `database_path_refused_prefix`.
Result<std::filesystem::path, DbError> database_file_path(std::string_view text);
inline constexpr std::string_view database_path_refused_prefix = "Database path refused: ";

// ------------------------------------------------- `system` domain commands

struct DbOpenArgs {
    std::string dbPath;
    std::optional<std::string> keyHex;
};
BOOST_DESCRIBE_STRUCT(DbOpenArgs, (), (dbPath, keyHex))

struct DbMigrateToEncryptedArgs {
    std::string dbPath;
    std::string keyHex;
};
BOOST_DESCRIBE_STRUCT(DbMigrateToEncryptedArgs, (), (dbPath, keyHex))

struct DbWalSizeBytesArgs {
    std::string dbPath;
};
BOOST_DESCRIBE_STRUCT(DbWalSizeBytesArgs, (), (dbPath))

// db:open: opens the new database, checks and migrates it, and only then
// checkpoints the active one (a checkpoint failure keeps it) and swaps the
// new one in. On any failure the active database stays open and in use; a
// file the open created is removed again. Opens and closes run one at a
// time. The caller checks the path first (`database_file_path`). Replies
// null.
Result<void, DbError> db_open(DbOpenArgs args, const SchemaCheck& schema_check);
// db:close: checkpoint, then clear. Replies null.
Result<void, DbError> db_close();
// db:migrateToEncrypted: replies with the boolean of the conversion.
Result<bool, DbError> db_migrate_to_encrypted(DbMigrateToEncryptedArgs args);
// db:maintenance on the active database; `not_initialized_message` without one.
Result<void, DbError> db_maintenance();
// db:walSizeBytes: replies with the byte count.
Result<std::uint64_t, DbError> db_wal_size_bytes(const DbWalSizeBytesArgs& args);

}  // namespace dovrel::services::db_lifecycle
