#include "core/sqlite/connection.hpp"

#include <sqlite3.h>

#include <cstring>
#include <list>
#include <utility>

namespace dovrel::sqlite {
namespace {

constexpr std::string_view memory_path = ":memory:";

Error make_error(int rc, std::string message) {
    return Error{.code = rc & 0xff, .extended_code = rc, .message = std::move(message)};
}

std::string_view trim_left(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                             text.front() == '\r' || text.front() == ';')) {
        text.remove_prefix(1);
    }
    return text;
}

}  // namespace

// ------------------------------------------------------------------ Statement

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        stmt_ = std::exchange(other.stmt_, nullptr);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<void> Statement::check_bind(int rc) {
    if (rc == SQLITE_OK) return {};
    return std::unexpected(make_error(rc, sqlite3_errmsg(db_)));
}

Result<void> Statement::bind_int(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
    return check_bind(sqlite3_bind_double(stmt_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
    return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_blob(int index, std::span<const std::byte> value) {
    if (value.empty()) return check_bind(sqlite3_bind_zeroblob(stmt_, index, 0));
    return check_bind(sqlite3_bind_blob64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Result<void> Statement::bind_optional_int(int index, std::optional<std::int64_t> value) {
    return value ? bind_int(index, *value) : bind_null(index);
}

int Statement::parameter_index(std::string_view name) const {
    return sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
}

Result<bool> Statement::step() {
    if (stmt_ == nullptr) return false;
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::unexpected(make_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)));
}

Result<void> Statement::run() {
    while (true) {
        auto row = step();
        if (!row) return std::unexpected(std::move(row).error());
        if (!*row) return {};
    }
}

Result<void> Statement::reset() {
    if (stmt_ == nullptr) return {};
    const int rc = sqlite3_reset(stmt_);
    if (rc == SQLITE_OK) return {};
    return std::unexpected(make_error(rc, sqlite3_errmsg(db_)));
}

void Statement::clear_bindings() {
    if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(stmt_, index);
    return name ? std::string(name) : std::string();
}

int Statement::column_index(std::string_view name) const {
    const int count = column_count();
    for (int i = 0; i < count; ++i) {
        const char* column = sqlite3_column_name(stmt_, i);
        if (column != nullptr && name == column) return i;
    }
    return -1;
}

ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(stmt_, index)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
    const auto* text = sqlite3_column_text(stmt_, index);
    if (text == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::string> Statement::column_optional_text(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_text(index);
}

std::optional<std::string_view> Statement::column_optional_text_view(int index) const {
    if (column_is_null(index)) return std::nullopt;
    const auto* text = sqlite3_column_text(stmt_, index);
    if (text == nullptr) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::optional<std::int64_t> Statement::column_optional_int(int index) const {
    if (column_is_null(index)) return std::nullopt;
    return column_int(index);
}

std::vector<std::byte> Statement::column_blob(int index) const {
    const void* data = sqlite3_column_blob(stmt_, index);
    const int size = sqlite3_column_bytes(stmt_, index);
    if (data == nullptr || size <= 0) return {};
    const auto* bytes = static_cast<const std::byte*>(data);
    return std::vector<std::byte>(bytes, bytes + size);
}

std::string Statement::sql() const {
    const char* text = stmt_ ? sqlite3_sql(stmt_) : nullptr;
    return text ? std::string(text) : std::string();
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    if (connection_ != nullptr && connection_->in_transaction()) (void)connection_->rollback();
}

Result<void> Transaction::commit() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (connection == nullptr) return std::unexpected(make_error(SQLITE_MISUSE, "transaction already ended"));
    auto committed = connection->commit();
    if (!committed && connection->in_transaction()) (void)connection->rollback();
    return committed;
}

Result<void> Transaction::rollback() {
    Connection* connection = std::exchange(connection_, nullptr);
    if (connection == nullptr) return std::unexpected(make_error(SQLITE_MISUSE, "transaction already ended"));
    return connection->rollback();
}

// ----------------------------------------------------------------- Connection

Result<Connection> Connection::open(const std::filesystem::path& path, const std::optional<RawKey>& key,
                                    OpenFlags flags) {
    const std::string& native = path.native();
    if (native.find('\0') != std::string::npos) {
        return std::unexpected(make_error(SQLITE_CANTOPEN, "database path contains a NUL character"));
    }
    const bool in_memory = native == memory_path;
    const bool through_layer = key.has_value() || has_flag(flags, OpenFlags::cipher_layer);
    if (in_memory && through_layer) {
        return std::unexpected(make_error(SQLITE_CANTOPEN, "an in-memory database cannot be encrypted"));
    }

    // The system library parses "file:" names as URIs whatever the flags say,
    // and a URI may name another VFS; an absolute path is never a URI.
    std::string open_name = native;
    if (!in_memory) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(path, ec);
        if (ec) return std::unexpected(make_error(SQLITE_CANTOPEN, "cannot resolve database path: " + ec.message()));
        open_name = absolute.lexically_normal().native();
    }

    int open_flags = SQLITE_OPEN_EXRESCODE;
    if (has_flag(flags, OpenFlags::read_only)) {
        open_flags |= SQLITE_OPEN_READONLY;
    } else {
        open_flags |= SQLITE_OPEN_READWRITE;
        if (has_flag(flags, OpenFlags::create)) open_flags |= SQLITE_OPEN_CREATE;
    }

    const char* vfs = nullptr;
    std::optional<cipher::ScopedKeyHandoff> handoff;
    if (through_layer) {
        if (auto registered = cipher::register_vfs(); !registered) {
            return std::unexpected(make_error(SQLITE_ERROR, "encryption layer unavailable: " + registered.error()));
        }
        vfs = cipher::vfs_name.data();
        if (key) {
            auto full = cipher::full_pathname(open_name);
            if (!full) return std::unexpected(make_error(SQLITE_CANTOPEN, full.error()));
            handoff.emplace(std::move(*full), *key);
        }
    }

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(open_name.c_str(), &db, open_flags, vfs);
    if (rc != SQLITE_OK) {
        Error error = make_error(db ? sqlite3_extended_errcode(db) : rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        sqlite3_close_v2(db);
        return std::unexpected(std::move(error));
    }
    Connection connection(db, path);
    sqlite3_extended_result_codes(db, 1);

    if (handoff) {
        // A keyed open must end on an encrypted file, never on a plaintext one.
        if (!handoff->taken() || !connection.is_encrypted()) {
            return std::unexpected(
                make_error(SQLITE_CANTOPEN, "the encryption layer did not take the database key; refusing to open"));
        }
        handoff.reset();
        // A new file gets SQLCipher's 80 reserved bytes per page; an existing
        // one already has them in its header.
        int reserve = static_cast<int>(cipher::reserve_size);
        sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    }
    if (through_layer) {
        // Nothing of an encrypted database may spill to unnamed temporary
        // files, which the layer cannot key.
        if (auto pragmas = connection.exec("PRAGMA temp_store = MEMORY;"); !pragmas) {
            return std::unexpected(std::move(pragmas).error());
        }
    }
    return connection;
}

namespace detail {
struct StatementCache {
    std::list<std::pair<std::string, Statement>> entries;  // most recently used first
};
void StatementCacheDeleter::operator()(StatementCache* cache) const { delete cache; }
}  // namespace detail

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), sql_(std::move(other.sql_)), statement_(std::move(other.statement_)) {}

CachedStatement::~CachedStatement() {
    if (cache_ == nullptr || !statement_) return;
    (void)statement_.reset();
    statement_.clear_bindings();
    cache_->entries.emplace_front(std::move(sql_), std::move(statement_));
    if (cache_->entries.size() > statement_cache_capacity) cache_->entries.pop_back();
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        cache_.reset();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() {
    cache_.reset();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
    if (!cache_) cache_.reset(new detail::StatementCache());
    auto& entries = cache_->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->first != sql) continue;
        CachedStatement cached(cache_.get(), std::move(it->first), std::move(it->second));
        entries.erase(it);
        return cached;
    }
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return CachedStatement(cache_.get(), std::string(sql), std::move(*statement));
}

Error Connection::error_from(int rc) const {
    if (db_ == nullptr) return make_error(rc, sqlite3_errstr(rc));
    return make_error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

Result<void> Connection::exec(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(make_error(SQLITE_MISUSE, "connection is closed"));
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error error = make_error(sqlite3_extended_errcode(db_), message ? message : sqlite3_errmsg(db_));
    sqlite3_free(message);
    return std::unexpected(std::move(error));
}

Result<Statement> Connection::prepare(std::string_view sql) {
    if (db_ == nullptr) return std::unexpected(make_error(SQLITE_MISUSE, "connection is closed"));
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), 0, &stmt, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_from(rc));
    Statement statement(stmt, db_);
    if (stmt == nullptr) return std::unexpected(make_error(SQLITE_MISUSE, "no SQL statement to prepare"));
    std::string_view rest = trim_left(sql.substr(static_cast<std::size_t>(tail - sql.data())));
    if (!rest.empty()) {
        // Only comments may follow the statement.
        sqlite3_stmt* extra = nullptr;
        const int rc2 = sqlite3_prepare_v3(db_, rest.data(), static_cast<int>(rest.size()), 0, &extra, nullptr);
        const bool more = rc2 != SQLITE_OK || extra != nullptr;
        sqlite3_finalize(extra);
        if (more) return std::unexpected(make_error(SQLITE_MISUSE, "SQL text holds more than one statement"));
    }
    return statement;
}

Result<std::int64_t> Connection::query_int(std::string_view sql) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement).error());
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::unexpected(make_error(SQLITE_DONE, "query returned no rows"));
    return statement->column_int(0);
}

Result<std::string> Connection::query_text(std::string_view sql) {
    auto statement = prepare(sql);
    if (!statement) return std::unexpected(std::move(statement).error());
    auto row = statement->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) return std::unexpected(make_error(SQLITE_DONE, "query returned no rows"));
    return statement->column_text(0);
}

Result<void> Connection::begin(TransactionKind kind) {
    switch (kind) {
        case TransactionKind::deferred: return exec("BEGIN DEFERRED");
        case TransactionKind::immediate: return exec("BEGIN IMMEDIATE");
        case TransactionKind::exclusive: return exec("BEGIN EXCLUSIVE");
    }
    return exec("BEGIN");
}

Result<Transaction> Connection::transaction(TransactionKind kind) {
    auto begun = begin(kind);
    if (!begun) return std::unexpected(std::move(begun).error());
    return Transaction(this);
}

Result<void> Connection::commit() { return exec("COMMIT"); }

Result<void> Connection::rollback() { return exec("ROLLBACK"); }

bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

Result<void> Connection::set_busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc == SQLITE_OK) return {};
    return std::unexpected(error_from(rc));
}

std::string Connection::last_error_message() const {
    return db_ ? std::string(sqlite3_errmsg(db_)) : std::string("connection is closed");
}

std::int64_t Connection::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

std::int64_t Connection::last_insert_rowid() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

Result<void> Connection::export_encrypted(const std::filesystem::path& target, const RawKey& key) {
    if (db_ == nullptr) return std::unexpected(make_error(SQLITE_MISUSE, "connection is closed"));
    int encrypted = 0;
    if (sqlite3_file_control(db_, "main", cipher::fcntl_is_encrypted, &encrypted) != SQLITE_OK) {
        return std::unexpected(make_error(SQLITE_MISUSE, "export needs a connection opened through the encryption layer"));
    }
    if (target.native().find('\0') != std::string::npos) {
        return std::unexpected(make_error(SQLITE_CANTOPEN, "database path contains a NUL character"));
    }
    std::error_code ec;
    const std::string target_name = std::filesystem::absolute(target, ec).lexically_normal().native();
    if (ec) return std::unexpected(make_error(SQLITE_CANTOPEN, "cannot resolve export path: " + ec.message()));
    auto full = cipher::full_pathname(target_name);
    if (!full) return std::unexpected(make_error(SQLITE_CANTOPEN, full.error()));

    // The copy takes its page size from the next-page-size setting and its
    // reserved bytes from the main database's requested reserve; neither
    // changes this connection's own file. The page size goes first, since
    // setting it also resets the requested reserve.
    if (auto sized = exec("PRAGMA page_size = 4096;"); !sized) return sized;
    int reserve = static_cast<int>(cipher::reserve_size);
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);

    auto vacuum = prepare("VACUUM INTO ?1");
    if (!vacuum) return std::unexpected(std::move(vacuum).error());
    if (auto bound = vacuum->bind_text(1, target_name); !bound) return bound;
    cipher::ScopedKeyHandoff handoff(std::move(*full), key);
    auto ran = vacuum->run();
    if (!ran) return ran;
    if (!handoff.taken()) {
        return std::unexpected(make_error(SQLITE_CANTOPEN, "the encryption layer did not take the export key"));
    }
    return {};
}

bool Connection::is_encrypted(std::string_view schema) const {
    if (db_ == nullptr) return false;
    int encrypted = 0;
    const int rc = sqlite3_file_control(db_, std::string(schema).c_str(), cipher::fcntl_is_encrypted, &encrypted);
    return rc == SQLITE_OK && encrypted != 0;
}

std::string library_version() { return sqlite3_libversion(); }

}  // namespace dovrel::sqlite
