#pragma once
// A small RAII layer over SQLite: one connection, its prepared statements and
// its transactions. Errors are values; sqlite3.h stays in the .cpp file.
//
//   auto db = DOVREL_TRY(sqlite::Connection::open(path, key));
//   DOVREL_TRY(db.exec("PRAGMA foreign_keys = ON; CREATE TABLE IF NOT EXISTS t(a, b);"));
//   auto tx = DOVREL_TRY(db.transaction());          // BEGIN IMMEDIATE
//   auto insert = DOVREL_TRY(db.prepare("INSERT INTO t(a, b) VALUES (?1, ?2)"));
//   DOVREL_TRY(insert.bind_int(1, 7));
//   DOVREL_TRY(insert.bind_text(2, "seven"));
//   DOVREL_TRY(insert.run());
//   DOVREL_TRY(tx.commit());                          // rolled back if never reached
//
//   auto select = DOVREL_TRY(db.prepare("SELECT a, b FROM t WHERE a > ?1"));
//   DOVREL_TRY(select.bind_int(1, 0));
//   while (DOVREL_TRY(select.step())) {
//       std::int64_t a = select.column_int(0);
//       std::optional<std::string> b = select.column_optional_text(1);
//   }
//
// A connection and its statements belong to one thread at a time. Statements
// must not outlive their connection.

#include "core/sqlite/cipher_vfs.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace dovrel::sqlite {

// SQLite's primary result codes that callers commonly test for.
namespace code {
inline constexpr int ok = 0;
inline constexpr int error = 1;
inline constexpr int busy = 5;
inline constexpr int locked = 6;
inline constexpr int readonly = 8;
inline constexpr int interrupt = 9;
inline constexpr int ioerr = 10;
inline constexpr int corrupt = 11;
inline constexpr int cantopen = 14;
inline constexpr int constraint = 19;
inline constexpr int mismatch = 20;
inline constexpr int misuse = 21;
inline constexpr int notadb = 26;
}  // namespace code

// A failed SQLite call: its primary and extended result codes and the
// engine's message ("file is not a database", "UNIQUE constraint failed: t.a").
struct Error {
    int code = code::error;
    int extended_code = code::error;
    std::string message;

    bool is(int primary) const { return code == primary; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T>
using Result = std::expected<T, Error>;

enum class OpenFlags : unsigned {
    read_only = 1u << 0,
    read_write = 1u << 1,
    create = 1u << 2,  // with read_write: create the file when it is missing
    // Open an unkeyed file through the encryption layer as well, so that
    // databases it attaches (VACUUM INTO, ATTACH) can be keyed. Implied by a key.
    cipher_layer = 1u << 3,
};
constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
    return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(OpenFlags set, OpenFlags flag) {
    return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}
inline constexpr OpenFlags default_open_flags = OpenFlags::read_write | OpenFlags::create;

enum class ColumnType { integer, real, text, blob, null };

enum class TransactionKind { deferred, immediate, exclusive };

class Connection;

class Statement {
public:
    Statement() = default;
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are numbered from 1 (?1, ?2, ... or the order of `?`).
    Result<void> bind_int(int index, std::int64_t value);
    Result<void> bind_double(int index, double value);
    Result<void> bind_text(int index, std::string_view value);  // copied
    Result<void> bind_blob(int index, std::span<const std::byte> value);
    Result<void> bind_null(int index);
    Result<void> bind_optional_text(int index, const std::optional<std::string>& value);
    Result<void> bind_optional_int(int index, std::optional<std::int64_t> value);
    // The index of a named parameter (":name", "@name", "$name"), or 0.
    int parameter_index(std::string_view name) const;

    // Runs one step: true when a row is ready to be read, false when done.
    Result<bool> step();
    // Steps until done, ignoring rows (INSERT, UPDATE, DELETE, DDL).
    Result<void> run();
    // Makes the statement ready to run again; bindings are kept.
    Result<void> reset();
    void clear_bindings();

    // Columns of the current row, numbered from 0.
    int column_count() const;
    std::string column_name(int index) const;
    // The index of the result column named `name` (the first one, compared
    // exactly), or -1 when the result has none.
    int column_index(std::string_view name) const;
    ColumnType column_type(int index) const;
    bool column_is_null(int index) const;
    std::int64_t column_int(int index) const;  // NULL reads as 0
    double column_double(int index) const;
    std::string column_text(int index) const;  // NULL reads as ""
    std::optional<std::string> column_optional_text(int index) const;
    std::optional<std::int64_t> column_optional_int(int index) const;
    // The column's text in the statement's own buffer, without a copy; valid
    // until the next step, reset or read of the column in another type.
    std::optional<std::string_view> column_optional_text_view(int index) const;
    std::vector<std::byte> column_blob(int index) const;

    std::string sql() const;
    explicit operator bool() const { return stmt_ != nullptr; }

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
    Result<void> check_bind(int rc);

    sqlite3_stmt* stmt_ = nullptr;
    sqlite3* db_ = nullptr;
};

// A transaction that rolls back when it is dropped without `commit`.
class Transaction {
public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // On failure the transaction is rolled back (when still open) before
    // the error is returned.
    Result<void> commit();
    Result<void> rollback();

private:
    friend class Connection;
    explicit Transaction(Connection* connection) : connection_(connection) {}
    Connection* connection_;
};

namespace detail {
struct StatementCache;
struct StatementCacheDeleter {
    void operator()(StatementCache* cache) const;
};
}  // namespace detail

// A statement lent by its connection's cache (`Connection::prepare_cached`).
// When dropped it is reset, its bindings are cleared and it goes back to the
// cache. Like every statement it must not outlive its connection.
class CachedStatement {
public:
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;
    ~CachedStatement();

    Statement& operator*() { return statement_; }
    Statement* operator->() { return &statement_; }

private:
    friend class Connection;
    CachedStatement(detail::StatementCache* cache, std::string sql, Statement statement)
        : cache_(cache), sql_(std::move(sql)), statement_(std::move(statement)) {}
    detail::StatementCache* cache_;
    std::string sql_;
    Statement statement_;
};

// Statements a connection keeps for `prepare_cached`; the least recently
// used one is finalized first.
inline constexpr std::size_t statement_cache_capacity = 48;

class Connection {
public:
    // Opens (by default creating) the database file at `path`. With a key
    // the file is read and written through the encryption layer (see
    // cipher_vfs.hpp); the key never appears in SQL text. A path holding a
    // NUL character is refused.
    static Result<Connection> open(const std::filesystem::path& path, const std::optional<RawKey>& key = std::nullopt,
                                   OpenFlags flags = default_open_flags);

    Connection() = default;
    Connection(Connection&&) noexcept;
    Connection& operator=(Connection&&) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Runs SQL text that may hold several statements; rows are discarded.
    Result<void> exec(std::string_view sql);
    // Prepares the first statement of `sql`; text after it is an error.
    Result<Statement> prepare(std::string_view sql);
    // As `prepare`, reusing the statement of the same text that this
    // connection prepared before, when its cache still holds it.
    Result<CachedStatement> prepare_cached(std::string_view sql);
    // The first column of the first row of a query; not-found when there is
    // no row (Error.code == SQLITE_DONE, message "query returned no rows").
    Result<std::int64_t> query_int(std::string_view sql);
    Result<std::string> query_text(std::string_view sql);

    // Opens a transaction ("BEGIN IMMEDIATE" by default).
    Result<Transaction> transaction(TransactionKind kind = TransactionKind::immediate);
    Result<void> begin(TransactionKind kind = TransactionKind::immediate);
    Result<void> commit();
    Result<void> rollback();
    bool in_transaction() const;

    Result<void> set_busy_timeout(int milliseconds);

    std::string last_error_message() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    std::int64_t last_insert_rowid() const;

    // Writes a copy of this connection's main database (every schema object
    // and row, uncommitted log content included, user_version and
    // application_id too) into the new or empty file `target`, encrypted with
    // `key` (VACUUM INTO with the target bound as a parameter). The
    // connection must have been opened with OpenFlags::cipher_layer; its own
    // file is not changed.
    Result<void> export_encrypted(const std::filesystem::path& target, const RawKey& key);

    // True when the named schema's file is encrypted by the encryption layer.
    bool is_encrypted(std::string_view schema = "main") const;
    std::filesystem::path path() const { return path_; }
    explicit operator bool() const { return db_ != nullptr; }
    // For the few calls this wrapper does not cover.
    sqlite3* handle() const { return db_; }

private:
    Connection(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    Error error_from(int rc) const;

    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    std::unique_ptr<detail::StatementCache, detail::StatementCacheDeleter> cache_;  // finalized before the connection closes
};

// SQLite's version text ("3.40.1").
std::string library_version();

}  // namespace dovrel::sqlite
