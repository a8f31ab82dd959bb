#include "core/services/db_lifecycle.hpp"

#include "base/log.hpp"
#include "base/thread.hpp"

#include <boost/json/value.hpp>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace dovrel::services::db_lifecycle {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------------ errors

namespace {

// Extended result codes of the constraints SQLite reports.
constexpr int constraint_check = 275;
constexpr int constraint_foreign_key = 787;
constexpr int constraint_not_null = 1299;
constexpr int constraint_primary_key = 1555;
constexpr int constraint_unique = 2067;
constexpr int sqlite_done = 101;

ConstraintKind constraint_of(const sqlite::Error& error) {
    if (error.code == sqlite::code::readonly) return ConstraintKind::read_only_transaction;
    if (error.code != sqlite::code::constraint) return ConstraintKind::none;
    switch (error.extended_code) {
        case constraint_unique:
        case constraint_primary_key: return ConstraintKind::unique;
        case constraint_foreign_key: return ConstraintKind::foreign_key;
        case constraint_not_null: return ConstraintKind::not_null;
        case constraint_check: return ConstraintKind::check;
        default: return ConstraintKind::other;
    }
}

std::unexpected<DbError> fail(DbErrorKind kind, std::string message) {
    return std::unexpected(DbError{.kind = kind, .message = std::move(message)});
}

std::unexpected<DbError> statement_failure(const sqlite::Error& error) {
    return std::unexpected(DbError::from_statement(error));
}

std::string errno_text(int error) { return std::generic_category().message(error); }

// A log field's text value.
boost::json::value text(std::string_view s) { return boost::json::value(boost::json::string_view(s.data(), s.size())); }

}  // namespace

DbError DbError::from_statement(const sqlite::Error& error) {
    if (error.code == sqlite_done) return DbError{.kind = DbErrorKind::not_found, .message = std::string(not_found_message)};
    return DbError{.kind = DbErrorKind::database, .message = error.message, .constraint = constraint_of(error)};
}

DbError DbError::connection_error(std::string message) {
    return DbError{.kind = DbErrorKind::connection, .message = std::move(message)};
}

DbError transaction_abort_error(std::string message) {
    return DbError{.kind = DbErrorKind::query_builder, .message = std::move(message)};
}

// -------------------------------------------------------------------- keys

std::expected<std::optional<sqlite::RawKey>, DbError> parse_database_key(const std::optional<std::string>& key_hex) {
    if (!key_hex) return std::nullopt;
    const bool blank = std::all_of(key_hex->begin(), key_hex->end(),
                                   [](unsigned char c) { return std::isspace(c) != 0; });
    if (blank) return std::nullopt;
    auto key = sqlite::parse_key_hex(*key_hex);
    if (!key) return std::unexpected(DbError::connection_error(key.error().message));
    return std::optional<sqlite::RawKey>(std::move(*key));
}

std::string ConnectionCustomizer::debug_string() const {
    return key_hex ? "ConnectionCustomizer { key_hex: Some(<redacted>) }" : "ConnectionCustomizer { key_hex: None }";
}

Result<void, DbError> ConnectionCustomizer::on_acquire(sqlite::Connection& connection) const {
    if (auto keyed = apply_database_key(connection, key_hex); !keyed) return keyed;
    if (auto set = connection.exec(pool_connection_pragmas); !set) return statement_failure(set.error());
    return {};
}

Result<sqlite::Connection, DbError> open_connection(const fs::path& path, const std::optional<sqlite::RawKey>& key) {
    auto connection = sqlite::Connection::open(path, key);
    if (!connection) return std::unexpected(DbError::connection_error(connection.error().message));
    return std::move(*connection);
}

Result<void, DbError> apply_database_key(sqlite::Connection& connection, const std::optional<sqlite::RawKey>& key) {
    if (!key) return {};
    // The key itself went to the encryption layer when the connection
    // opened; what is left is to make sure it is in effect.
    if (!connection.is_encrypted()) {
        return fail(DbErrorKind::connection, "the database connection was not opened with its key");
    }
    if (auto set = connection.exec("PRAGMA cipher_page_size = 4096;PRAGMA busy_timeout = 5000;"); !set) {
        return statement_failure(set.error());
    }
    auto read = connection.exec("SELECT count(*) FROM sqlite_master;");
    if (!read) {
        if (read.error().message.find("file is not a database") != std::string::npos) {
            // Through a wrong key the write-ahead log's frames fail their
            // checksums and look like an empty log, which closing the
            // connection would delete, committed transactions and all. Keep
            // it for the right key.
            int keep = 1;
            sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
            return fail(DbErrorKind::connection, std::string(decryption_failed_prefix) + read.error().message);
        }
        return statement_failure(read.error());
    }
    return {};
}

// --------------------------------------------------------------------- pool

namespace {

// Paths of the pools this process has open, so that a conversion can refuse
// a file in use.
std::mutex open_paths_mutex;
std::map<std::string, int> open_paths;

std::string path_key(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    return (ec ? fs::absolute(path, ec) : canonical).lexically_normal().string();
}

bool path_is_open(const fs::path& path) {
    std::lock_guard lock(open_paths_mutex);
    return open_paths.contains(path_key(path));
}

}  // namespace

namespace detail {

struct PooledSlot {
    sqlite::Connection connection;
    Clock::time_point created;
    Clock::time_point idle_since;
};

class PoolCore : public std::enable_shared_from_this<PoolCore> {
public:
    PoolCore(fs::path path, ConnectionCustomizer customizer, PoolSettings settings)
        : path_(std::move(path)), key_(path_key(path_)), customizer_(std::move(customizer)), settings_(settings) {
        std::lock_guard lock(open_paths_mutex);
        ++open_paths[key_];
    }

    PoolCore(const PoolCore&) = delete;
    PoolCore& operator=(const PoolCore&) = delete;

    ~PoolCore() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_.notify_all();
        workers_.clear();  // joins
        idle_.clear();     // closes
        std::lock_guard lock(open_paths_mutex);
        if (--open_paths[key_] == 0) open_paths.erase(key_);
    }

    Result<void, DbError> start() {
        for (int i = 0; i < settings_.maintenance_threads; ++i) {
            auto worker = thread::spawn("db-pool-" + std::to_string(i), [this](std::stop_token) { work(); });
            if (!worker) return fail(DbErrorKind::pool, "cannot start the database pool: " + worker.error().message());
            workers_.push_back(std::move(*worker));
        }
        std::unique_lock lock(mutex_);
        schedule_locked(Clock::now() + settings_.reaper_rate, [this] { reap(); });
        replenish_locked();
        const auto deadline = Clock::now() + settings_.connection_timeout;
        const bool ready = available_.wait_until(
            lock, deadline, [this] { return static_cast<int>(idle_.size()) >= settings_.min_idle; });
        if (!ready) return std::unexpected(timeout_error_locked());
        return {};
    }

    Result<PooledConnection, DbError> get() {
        const auto deadline = Clock::now() + settings_.connection_timeout;
        bool asked_for_one = false;
        std::unique_lock lock(mutex_);
        while (true) {
            if (!idle_.empty()) {
                auto slot = std::move(idle_.back());
                idle_.pop_back();
                lock.unlock();
                if (!settings_.test_on_check_out || slot->connection.exec("SELECT 1")) {
                    return PooledConnection(shared_from_this(), std::move(slot));
                }
                log::warn("discarding a broken database connection", {{"path", text(path_.string())}});
                slot.reset();
                lock.lock();
                --total_;
                replenish_locked();
                continue;
            }
            if (!asked_for_one && total_ + pending_ < settings_.max_size) {
                add_connection_locked();
                asked_for_one = true;
            }
            if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty()) {
                return std::unexpected(timeout_error_locked());
            }
        }
    }

    void put_back(std::unique_ptr<PooledSlot> slot) {
        if (slot->connection.in_transaction() && !slot->connection.rollback()) slot.reset();
        if (slot && Clock::now() - slot->created >= settings_.max_lifetime) slot.reset();
        std::lock_guard lock(mutex_);
        if (slot && !closing_) {
            slot->idle_since = Clock::now();
            idle_.push_back(std::move(slot));
            available_.notify_one();
            return;
        }
        --total_;
        replenish_locked();
    }

    PoolState state() const {
        std::lock_guard lock(mutex_);
        return PoolState{.connections = total_, .idle = static_cast<int>(idle_.size())};
    }

    const fs::path& path() const { return path_; }
    const ConnectionCustomizer& customizer() const { return customizer_; }

private:
    struct Task {
        Clock::time_point due;
        std::function<void()> run;
    };

    DbError timeout_error_locked() const {
        std::string message(pool_timeout_message);
        if (!last_error_.empty()) message += ": " + last_error_;
        return DbError{.kind = DbErrorKind::pool, .message = std::move(message)};
    }

    void schedule_locked(Clock::time_point due, std::function<void()> run) {
        tasks_.push_back(Task{due, std::move(run)});
        work_.notify_one();
    }

    void add_connection_locked() {
        ++pending_;
        schedule_locked(Clock::now(), [this] { create(std::chrono::milliseconds(200)); });
    }

    void replenish_locked() {
        while (!closing_ && total_ + pending_ < settings_.min_idle) add_connection_locked();
    }

    // Opens one connection; a failure is logged and retried later, keeping
    // its place among the pending ones.
    void create(std::chrono::milliseconds retry_delay) {
        auto connection = open_connection(path_, customizer_.key_hex);
        if (connection) {
            if (auto customized = customizer_.on_acquire(*connection); !customized) {
                connection = std::unexpected(std::move(customized).error());
            }
        }
        std::unique_lock lock(mutex_);
        if (closing_) return;
        if (connection) {
            const auto now = Clock::now();
            idle_.push_back(std::make_unique<PooledSlot>(PooledSlot{std::move(*connection), now, now}));
            --pending_;
            ++total_;
            available_.notify_all();
            return;
        }
        last_error_ = connection.error().message;
        const auto next = std::min(retry_delay * 2, std::chrono::milliseconds(5000));
        schedule_locked(Clock::now() + retry_delay, [this, next] { create(next); });
        lock.unlock();
        log::error("database pool failed to open a connection",
                   {{"path", text(path_.string())}, {"error", text(connection.error().message)}});
    }

    // Closes idle connections past their lifetime, and surplus ones idle for
    // too long, then tops the pool up again.
    void reap() {
        std::vector<std::unique_ptr<PooledSlot>> closed;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            for (auto it = idle_.begin(); it != idle_.end();) {
                const bool expired = now - (*it)->created >= settings_.max_lifetime;
                const bool surplus = total_ > settings_.min_idle && now - (*it)->idle_since >= settings_.idle_timeout;
                if (expired || surplus) {
                    closed.push_back(std::move(*it));
                    it = idle_.erase(it);
                    --total_;
                } else {
                    ++it;
                }
            }
            replenish_locked();
            schedule_locked(now + settings_.reaper_rate, [this] { reap(); });
        }
    }

    void work() {
        std::unique_lock lock(mutex_);
        while (!closing_) {
            auto next = std::min_element(tasks_.begin(), tasks_.end(),
                                         [](const Task& a, const Task& b) { return a.due < b.due; });
            if (next == tasks_.end()) {
                work_.wait(lock);
                continue;
            }
            if (next->due > Clock::now()) {
                work_.wait_until(lock, next->due);
                continue;
            }
            auto task = std::move(next->run);
            tasks_.erase(next);
            lock.unlock();
            task();
            lock.lock();
        }
    }

    const fs::path path_;
    const std::string key_;
    const ConnectionCustomizer customizer_;
    const PoolSettings settings_;

    // One lock for the pool's state; nothing does I/O while holding it.
    mutable std::mutex mutex_;
    std::condition_variable available_;  // an idle connection arrived
    std::condition_variable work_;       // a task was scheduled, or closing
    std::vector<std::unique_ptr<PooledSlot>> idle_;
    std::vector<Task> tasks_;
    int total_ = 0;    // open connections, idle or checked out
    int pending_ = 0;  // connections being opened
    bool closing_ = false;
    std::string last_error_;
    std::vector<thread::Thread> workers_;  // last: joined before the rest goes
};

}  // namespace detail

PooledConnection::PooledConnection(std::shared_ptr<detail::PoolCore> core, std::unique_ptr<detail::PooledSlot> slot)
    : core_(std::move(core)), slot_(std::move(slot)) {}

PooledConnection::PooledConnection(PooledConnection&&) noexcept = default;

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
    if (this != &other) {
        if (core_ && slot_) core_->put_back(std::move(slot_));
        core_ = std::move(other.core_);
        slot_ = std::move(other.slot_);
    }
    return *this;
}

PooledConnection::~PooledConnection() {
    if (core_ && slot_) core_->put_back(std::move(slot_));
}

sqlite::Connection& PooledConnection::operator*() const { return slot_->connection; }
sqlite::Connection* PooledConnection::operator->() const { return &slot_->connection; }

Result<PooledConnection, DbError> DatabasePool::get() const {
    if (!core_) return fail(DbErrorKind::pool, "the database pool is closed");
    return core_->get();
}

const fs::path& DatabasePool::path() const {
    static const fs::path none;
    return core_ ? core_->path() : none;
}

bool DatabasePool::encrypted() const { return core_ && core_->customizer().key_hex.has_value(); }

PoolState DatabasePool::state() const { return core_ ? core_->state() : PoolState{}; }

std::string DatabasePool::customizer_debug_string() const {
    return core_ ? core_->customizer().debug_string() : ConnectionCustomizer{}.debug_string();
}

namespace {

fs::path with_suffix(const fs::path& path, std::string_view suffix) { return fs::path(path.string() + std::string(suffix)); }

}  // namespace

void remove_leftover_plaintext_backup(const fs::path& path, const sqlite::RawKey& key) {
    const fs::path backup = with_suffix(path, ".pre-encryption-backup");
    std::error_code ec;
    if (!fs::exists(backup, ec)) return;
    // Only an encrypted file that its key reads has taken the backup's place.
    {
        auto encrypted = sqlite::Connection::open(path, key, sqlite::OpenFlags::read_write | sqlite::OpenFlags::cipher_layer);
        if (!encrypted) return;
        if (auto busy = encrypted->set_busy_timeout(5000); !busy) return;
        if (auto read = encrypted->query_int("SELECT count(*) FROM sqlite_master;"); !read) return;
    }
    for (const auto& file : {with_suffix(backup, "-wal"), with_suffix(backup, "-shm"), backup}) {
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            log::warn("failed to remove the plaintext backup of an encrypted database",
                      {{"path", text(file.string())}, {"error", text(errno_text(errno))}});
            return;
        }
    }
    log::info("removed the plaintext backup left beside an encrypted database by an interrupted conversion",
              {{"path", text(backup.string())}});
}

Result<DatabasePool, DbError> open_database_pool(const fs::path& path, std::optional<std::string> key_hex,
                                         const PoolSettings& settings) {
    auto key = parse_database_key(key_hex);
    if (key_hex) sqlite::wipe(*key_hex);
    if (!key) return std::unexpected(std::move(key).error());

    {
        auto probe = open_connection(path, *key);
        if (!probe) return std::unexpected(std::move(probe).error());
        if (auto keyed = apply_database_key(*probe, *key); !keyed) return std::unexpected(std::move(keyed).error());
        if (auto wal = probe->exec(probe_pragmas); !wal) return statement_failure(wal.error());
    }
    if (*key) remove_leftover_plaintext_backup(path, **key);

    auto core = std::make_shared<detail::PoolCore>(path, ConnectionCustomizer{std::move(*key)}, settings);
    if (auto started = core->start(); !started) return std::unexpected(std::move(started).error());
    return DatabasePool(std::move(core));
}

// ------------------------------------------------- conversion and upkeep

namespace {

// Syncs a file or directory to disk.
std::expected<void, std::string> sync_path(const fs::path& path, bool directory) {
    const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    const int rc = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errno_text(error));
    return {};
}

std::expected<void, std::string> copy_private(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return std::unexpected(errno_text(errno));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        const int error = errno;
        ::close(in);
        return std::unexpected(errno_text(error));
    }
    std::vector<char> buffer(1 << 16);
    int error = 0;
    while (true) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                error = errno;
                break;
            }
            done += w;
        }
        if (error != 0) break;
    }
    if (error == 0 && ::fsync(out) != 0) error = errno;
    ::close(in);
    ::close(out);
    if (error != 0) {
        ::unlink(to.c_str());
        return std::unexpected(errno_text(error));
    }
    return {};
}

// Removes a file; a file that is not there is no failure.
std::expected<void, std::string> remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::unexpected(errno_text(errno));
}

std::unexpected<DbError> file_failure(std::string message) { return fail(DbErrorKind::file, std::move(message)); }

}  // namespace

namespace {

// The paths being converted; one conversion per path at a time.
std::mutex converting_mutex;
std::set<std::string> converting;

class ConversionClaim {
public:
    explicit ConversionClaim(const fs::path& path) : key_(path_key(path)) {
        std::lock_guard lock(converting_mutex);
        claimed_ = converting.insert(key_).second;
    }
    ~ConversionClaim() {
        if (!claimed_) return;
        std::lock_guard lock(converting_mutex);
        converting.erase(key_);
    }
    ConversionClaim(const ConversionClaim&) = delete;
    ConversionClaim& operator=(const ConversionClaim&) = delete;
    bool claimed() const { return claimed_; }

private:
    std::string key_;
    bool claimed_ = false;
};

}  // namespace

namespace {
std::atomic<detail::ConversionStepHook> conversion_step_hook{nullptr};
void conversion_step(int step) {
    if (auto hook = conversion_step_hook.load(std::memory_order_acquire)) hook(step);
}
}  // namespace

void detail::set_conversion_step_hook(ConversionStepHook hook) { conversion_step_hook.store(hook, std::memory_order_release); }

Result<bool, DbError> migrate_plaintext_to_encrypted(const fs::path& path, std::string key_hex) {
    auto parsed = sqlite::parse_key_hex(key_hex);
    sqlite::wipe(key_hex);
    if (!parsed) return std::unexpected(DbError::connection_error(parsed.error().message));
    const sqlite::RawKey key = std::move(*parsed);

    const ConversionClaim claim(path);
    if (!claim.claimed()) return file_failure(std::string(conversion_running_message));

    if (path_is_open(path)) return file_failure(std::string(open_conversion_message));
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && size == 0)) return false;
    if (ec) return file_failure("Failed to read the database file: " + ec.message());

    const fs::path backup = with_suffix(path, ".pre-encryption-backup");
    const fs::path target = with_suffix(path, ".encrypted");
    {
        auto source = sqlite::Connection::open(path, std::nullopt, sqlite::OpenFlags::read_write | sqlite::OpenFlags::cipher_layer);
        if (!source) return std::unexpected(DbError::connection_error(source.error().message));
        if (auto busy = source->set_busy_timeout(5000); !busy) return statement_failure(busy.error());

        // Only "not a database" means there is nothing to convert (the file
        // is encrypted already, or is no database at all).
        if (auto probe = source->query_int("SELECT count(*) FROM sqlite_master;"); !probe) {
            if (probe.error().code == sqlite::code::notadb) {
                source = std::unexpected(probe.error());  // closed before the check below opens the file
                remove_leftover_plaintext_backup(path, key);
                return false;
            }
            return statement_failure(probe.error());
        }
        // Fold the log into the file, so that the backup is complete; a busy
        // checkpoint means another connection holds the database.
        auto checkpoint = source->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
        if (!checkpoint) return statement_failure(checkpoint.error());
        auto row = checkpoint->step();
        if (!row) return statement_failure(row.error());
        if (*row && checkpoint->column_int(0) != 0) return file_failure(std::string(open_conversion_message));
        checkpoint = sqlite::Statement{};

        if (!fs::exists(backup, ec)) {
            if (auto copied = copy_private(path, backup); !copied) {
                return file_failure("Failed to back up the plaintext database: " + copied.error());
            }
        }
        conversion_step(1);

        // A target left by an interrupted attempt is this conversion's own
        // scratch file.
        if (auto removed = remove_file(target); !removed) {
            return file_failure("Failed to remove " + target.string() + ": " + removed.error());
        }
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return file_failure("Failed to create " + target.string() + ": " + errno_text(errno));
        ::close(fd);
        conversion_step(2);

        if (auto exported = source->export_encrypted(target, key); !exported) {
            (void)remove_file(target);
            DbError error = DbError::from_statement(exported.error());
            error.message = std::string(export_failed_prefix) + exported.error().message;
            return std::unexpected(std::move(error));
        }
    }  // The last connection closes: SQLite folds and deletes the log.
    conversion_step(3);

    auto abandon = [&](std::string message) {
        (void)remove_file(target);
        return file_failure(std::move(message));
    };
    const fs::path wal = with_suffix(path, "-wal");
    if (fs::exists(wal, ec) && fs::file_size(wal, ec) > 0) {
        return abandon(std::string(open_conversion_message));
    }
    if (auto synced = sync_path(target, false); !synced) return abandon("Failed to sync the encrypted database: " + synced.error());
    const fs::path directory = fs::absolute(path, ec).parent_path();
    if (auto synced = sync_path(directory, true); !synced) return abandon("Failed to sync " + directory.string() + ": " + synced.error());
    conversion_step(4);
    // The plaintext file's log and index must not outlive it: next to the
    // encrypted file they would be read as its own.
    for (const auto& leftover : {wal, with_suffix(path, "-shm")}) {
        if (auto removed = remove_file(leftover); !removed) {
            return abandon("Failed to remove plaintext file " + leftover.string() + ": " + removed.error());
        }
    }
    conversion_step(5);
    if (::rename(target.c_str(), path.c_str()) != 0) {
        return abandon(std::string(replace_failed_prefix) + errno_text(errno) + ". Backup at: " + backup.string());
    }
    conversion_step(6);
    if (auto synced = sync_path(directory, true); !synced) {
        log::warn("failed to sync the directory after encrypting a database",
                  {{"path", text(directory.string())}, {"error", text(synced.error())}});
    }
    conversion_step(7);
    if (auto removed = remove_file(backup); !removed) {
        log::warn("failed to remove the plaintext backup of an encrypted database",
                  {{"path", text(backup.string())}, {"error", text(removed.error())}});
        return file_failure("The database was encrypted, but its plaintext backup " + backup.string() +
                            " could not be removed: " + removed.error());
    }
    return true;
}

Result<void, DbError> checkpoint_database(const DatabasePool& pool) {
    auto connection = pool.get();
    if (!connection) return std::unexpected(std::move(connection).error());
    if (auto done = (*connection)->exec("PRAGMA wal_checkpoint(TRUNCATE);"); !done) return statement_failure(done.error());
    return {};
}

Result<void, DbError> run_maintenance(const DatabasePool& pool) {
    auto connection = pool.get();
    if (!connection) return std::unexpected(std::move(connection).error());
    if (auto done = (*connection)->exec("PRAGMA wal_checkpoint(PASSIVE);PRAGMA optimize(0x10002);"); !done) {
        return statement_failure(done.error());
    }
    return {};
}

Result<std::uint64_t, DbError> wal_size_bytes(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(with_suffix(path, "-wal"), ec);
    if (ec == std::errc::no_such_file_or_directory) return 0;
    if (ec) return file_failure("Failed to read the write-ahead log size: " + ec.message());
    return size;
}

// --------------------------------------------------------- active database

namespace {

// The active database and its configuration; the lock is held only to copy
// or swap them, readers share it.
std::shared_mutex active_mutex;
std::optional<DatabasePool> active_pool;
std::optional<ActiveDatabaseConfig> active_config;
std::uint64_t active_generation = 0;

}  // namespace

std::optional<DatabasePool> current_database() {
    std::shared_lock lock(active_mutex);
    return active_pool;
}

std::optional<ActiveDatabaseConfig> active_database_config() {
    std::shared_lock lock(active_mutex);
    return active_config;
}

Result<std::uint64_t, DbError> install_database(DatabasePool pool) {
    std::optional<DatabasePool> previous;
    std::unique_lock lock(active_mutex);
    if (active_generation == std::numeric_limits<std::uint64_t>::max()) {
        return fail(DbErrorKind::query_builder, std::string(generation_overflow_message));
    }
    ActiveDatabaseConfig config{pool.path(), std::nullopt, active_generation + 1};
    previous = std::exchange(active_pool, std::move(pool));
    active_config = std::move(config);
    return ++active_generation;
}

void clear_database(const DatabasePool& pool) {
    std::optional<DatabasePool> previous;
    std::unique_lock lock(active_mutex);
    if (active_pool && *active_pool == pool) {
        previous = std::exchange(active_pool, std::nullopt);
        active_config.reset();
    }
}

std::uint64_t database_generation() {
    std::shared_lock lock(active_mutex);
    return active_generation;
}

Result<void, DbError> close_active_database() {
    auto pool = current_database();
    if (!pool) return {};
    if (auto checkpointed = checkpoint_database(*pool); !checkpointed) return checkpointed;
    clear_database(*pool);
    return {};
}

Result<std::optional<DatabasePool>, DbError> open_startup_database(const fs::path& path, std::optional<std::string> key_hex,
                                                           const SchemaCheck& schema_check) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (key_hex) sqlite::wipe(*key_hex);
        return std::optional<DatabasePool>();
    }
    auto pool = open_database_pool(path, std::move(key_hex));
    if (pool && schema_check) {
        if (auto checked = schema_check(*pool); !checked) pool = std::unexpected(std::move(checked).error());
    }
    if (!pool) {
        log::warn("the start-up database could not be opened; running without a database",
                  {{"path", text(path.string())}, {"error", text(pool.error().message)}});
        return std::unexpected(std::move(pool).error());
    }
    return std::optional<DatabasePool>(std::move(*pool));
}

// ------------------------------------------------- `system` domain commands

namespace {

// db:open and db:close replace the active database one at a time.
std::mutex& database_swap_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

Result<void, DbError> db_open(DbOpenArgs args, const SchemaCheck& schema_check) {
    std::lock_guard swap(database_swap_mutex());
    const fs::path path = args.dbPath;
    std::error_code ec;
    const bool existed = fs::exists(fs::symlink_status(path, ec));
    auto pool = open_database_pool(path, std::move(args.keyHex));
    if (pool && schema_check) {
        if (auto checked = schema_check(*pool); !checked) pool = std::unexpected(std::move(checked).error());
    }
    if (!pool) {
        // A file this open created, and whatever the engine put beside it, goes again.
        if (!existed) {
            for (const auto* suffix : {"", "-wal", "-shm", "-journal"}) (void)remove_file(with_suffix(path, suffix));
        }
        return std::unexpected(std::move(pool).error());
    }
    // Only now does the active database give way, and only after its log
    // is folded into it.
    if (auto active = current_database()) {
        if (auto checkpointed = checkpoint_database(*active); !checkpointed) return checkpointed;
    }
    if (auto installed = install_database(std::move(*pool)); !installed) return std::unexpected(std::move(installed).error());
    return {};
}

Result<fs::path, DbError> database_file_path(std::string_view text) {
    auto refuse = [](std::string why) {
        return fail(DbErrorKind::connection, std::string(database_path_refused_prefix) + std::move(why));
    };
    if (text.empty()) return refuse("the path is empty");
    if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
        return refuse("the path contains a NUL character or a line break");
    }
    if (text == ":memory:" || text.starts_with("file:")) return refuse("an in-memory database or a URI is no file path");
    const fs::path given(text);
    if (!given.is_absolute()) return refuse("the path is not absolute");
    const fs::path path = given.lexically_normal();

    struct stat link{};
    if (::lstat(path.c_str(), &link) != 0) {
        if (errno != ENOENT) return refuse(errno_text(errno));
        // Nothing there yet: its directory must exist; the file is made there.
        std::error_code ec;
        auto directory = fs::canonical(path.parent_path(), ec);
        if (ec || !fs::is_directory(directory, ec)) return refuse("the directory does not exist");
        return directory / path.filename();
    }
    struct stat target{};
    if (::stat(path.c_str(), &target) != 0) return refuse("the symbolic link leads nowhere");
    if (!S_ISREG(target.st_mode)) return refuse("the path names no regular file");
    std::error_code ec;
    auto canonical = fs::canonical(path, ec);
    if (ec) return refuse(ec.message());
    return canonical;
}

Result<void, DbError> db_close() { return close_active_database(); }

Result<bool, DbError> db_migrate_to_encrypted(DbMigrateToEncryptedArgs args) {
    return migrate_plaintext_to_encrypted(args.dbPath, std::move(args.keyHex));
}

Result<void, DbError> db_maintenance() {
    auto pool = current_database();
    if (!pool) return fail(DbErrorKind::connection, std::string(not_initialized_message));
    return run_maintenance(*pool);
}

Result<std::uint64_t, DbError> db_wal_size_bytes(const DbWalSizeBytesArgs& args) { return wal_size_bytes(args.dbPath); }

}  // namespace dovrel::services::db_lifecycle
