#include "core/services/data_export.hpp"

#include "base/text.hpp"
#include "base/thread.hpp"
#include "core/runtime/event_emitter.hpp"

#include <sqlite3.h>
#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace dovrel::services::data_export {
namespace {

namespace fs = std::filesystem;
using sqlite::ColumnType;
using sqlite::Statement;

constexpr std::size_t max_name_characters = 100;
// 1980-01-01 00:00:00 in MS-DOS form: the earliest date a ZIP entry records.
constexpr zip_uint16_t dos_time_1980 = 0;
constexpr zip_uint16_t dos_date_1980 = (0 << 9) | (1 << 5) | 1;
constexpr zip_uint32_t regular_file_0644 = (S_IFREG | 0644u) << 16;

std::string os_error_text(int error) { return std::system_category().message(error); }

// The process umask without changing it (Linux reports it in /proc).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (...) {
                break;
            }
        }
    }
    return 022;
}

// One entry's text, read back from the spool file while the archive is written.
struct SpooledText {
    int fd = -1;
    zip_uint64_t start = 0;
    zip_uint64_t length = 0;
    zip_uint64_t position = 0;
    zip_error_t error{};
};

zip_int64_t read_spooled(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* text = static_cast<SpooledText*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN: text->position = 0; return 0;
        case ZIP_SOURCE_READ: {
            const zip_uint64_t wanted = std::min(length, text->length - text->position);
            zip_uint64_t got = 0;
            while (got < wanted) {
                const ssize_t n = ::pread(text->fd, static_cast<char*>(data) + got, wanted - got,
                                          static_cast<off_t>(text->start + text->position + got));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    zip_error_set(&text->error, ZIP_ER_READ, n < 0 ? errno : EIO);
                    return -1;
                }
                got += static_cast<zip_uint64_t>(n);
            }
            text->position += got;
            return static_cast<zip_int64_t>(got);
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* stat = static_cast<zip_stat_t*>(data);
            zip_stat_init(stat);
            stat->size = text->length;
            stat->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&text->error, data, length);
        case ZIP_SOURCE_FREE:
            zip_error_fini(&text->error);
            delete text;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_READABLE | ZIP_SOURCE_MAKE_COMMAND_BITMASK(ZIP_SOURCE_SUPPORTS);
        default: zip_error_set(&text->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

// The archive under construction: a temporary file beside the target that
// becomes the target only when the archive is complete. Entry texts wait in
// an unnamed spool file until the archive is written, so a run holds one
// document in memory at a time. Dropped unfinished, it removes everything it
// created.
class ArchiveFile {
public:
    ArchiveFile() = default;
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;
    ~ArchiveFile() {
        if (archive_ != nullptr) zip_discard(archive_);
        if (spool_ >= 0) ::close(spool_);
        if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
    }

    std::expected<void, std::string> create(const fs::path& target) {
        std::error_code ec;
        if (fs::is_directory(target, ec)) return std::unexpected(os_error_text(EISDIR));
        target_ = target;
        fs::path directory = target.parent_path();
        if (directory.empty()) directory = ".";
        std::string pattern = (directory / ("." + target.filename().string() + ".export-XXXXXX")).string();
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) return std::unexpected(os_error_text(errno));
        ::close(fd);
        temp_path_ = pattern;

        spool_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (spool_ < 0) {
            // A file system without unnamed files: a named one, unlinked at once.
            std::string spool_pattern = temp_path_ + ".spool";
            spool_pattern += "-XXXXXX";
            spool_ = ::mkostemp(spool_pattern.data(), O_CLOEXEC);
            if (spool_ < 0) return std::unexpected(os_error_text(errno));
            ::unlink(spool_pattern.c_str());
        }

        int error = 0;
        archive_ = zip_open(temp_path_.c_str(), ZIP_TRUNCATE, &error);
        if (archive_ == nullptr) {
            zip_error_t zip_error;
            zip_error_init_with_code(&zip_error, error);
            std::string message = zip_error_strerror(&zip_error);
            zip_error_fini(&zip_error);
            return std::unexpected(std::move(message));
        }
        return {};
    }

    // Adds one entry with `text` as its content.
    std::expected<void, std::string> add(const std::string& name, std::string_view text) {
        const zip_uint64_t start = spool_end_;
        for (std::size_t written = 0; written < text.size();) {
            const ssize_t n = ::pwrite(spool_, text.data() + written, text.size() - written,
                                       static_cast<off_t>(start + written));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(os_error_text(errno));
            written += static_cast<std::size_t>(n);
        }
        spool_end_ += text.size();

        auto* spooled = new SpooledText{.fd = spool_, .start = start, .length = text.size()};
        zip_error_init(&spooled->error);
        zip_source_t* source = zip_source_function(archive_, read_spooled, spooled);
        if (source == nullptr) {
            zip_error_fini(&spooled->error);
            delete spooled;
            return std::unexpected(archive_error());
        }
        const zip_int64_t index = zip_file_add(archive_, name.c_str(), source, ZIP_FL_ENC_GUESS);
        if (index < 0) {
            zip_source_free(source);
            return std::unexpected(archive_error());
        }
        const auto entry = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(archive_, entry, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_dostime(archive_, entry, dos_time_1980, dos_date_1980, 0) != 0 ||
            zip_file_set_external_attributes(archive_, entry, 0, ZIP_OPSYS_UNIX, regular_file_0644) != 0) {
            std::string message = archive_error();
            zip_delete(archive_, entry);
            return std::unexpected(std::move(message));
        }
        return {};
    }

    // Writes the archive and puts it in the target's place.
    std::expected<void, std::string> finish() {
        if (zip_close(archive_) != 0) return std::unexpected(archive_error());
        archive_ = nullptr;
        ::close(spool_);
        spool_ = -1;
        // The temporary file was created 0600; the archive gets the mode a
        // newly created file would have.
        const int fd = ::open(temp_path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(os_error_text(errno));
        int failed = 0;
        if (::fchmod(fd, 0666 & ~current_umask()) != 0 || ::fsync(fd) != 0) failed = errno;
        ::close(fd);
        if (failed != 0) return std::unexpected(os_error_text(failed));
        if (::rename(temp_path_.c_str(), target_.c_str()) != 0) return std::unexpected(os_error_text(errno));
        temp_path_.clear();
        return {};
    }

private:
    std::string archive_error() const {
        const char* text = archive_ ? zip_strerror(archive_) : nullptr;
        return text ? std::string(text) : std::string("unknown archive error");
    }

    fs::path target_;
    std::string temp_path_;
    int spool_ = -1;
    zip_uint64_t spool_end_ = 0;
    zip_t* archive_ = nullptr;
};

bool is_hex_text(std::string_view text) {
    for (char c : text) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

// A named column of the current row as text; missing or not text is an error.
std::optional<std::string> read_text_column(const Statement& row, std::string_view name) {
    const int index = row.column_index(name);
    if (index < 0 || row.column_type(index) != ColumnType::text) return std::nullopt;
    return row.column_text(index);
}

struct ProjectRow {
    std::string id;
    std::string name;
};

std::string serialize_document(json::value document, std::string_view fallback) {
    try {
        drop_empty_arrays(document);
        return json::write_pretty_sorted(document);
    } catch (const std::exception&) {
        return std::string(fallback);
    }
}

// ------------------------------------------------------------ account-wide entries

// The coding-time CSV, or none without rows. A statement that cannot be
// prepared is recorded; a failure while stepping keeps the rows read.
std::optional<std::string> coding_time_csv(sqlite::Connection& db, std::vector<std::string>& errors) {
    auto statement = db.prepare(
        "SELECT date, seconds FROM CodingTime WHERE date >= '2000-01-01' AND date <= '2100-01-01' ORDER BY date");
    if (!statement) {
        errors.push_back("coding-time: " + statement.error().message);
        return std::nullopt;
    }
    std::string csv = "date,minutes";
    bool any = false;
    for (;;) {
        auto more = statement->step();
        if (!more || !*more) break;
        if (statement->column_count() < 2 || statement->column_type(0) != ColumnType::text ||
            statement->column_type(1) != ColumnType::integer) {
            continue;
        }
        csv += '\n';
        csv += csv_field(statement->column_text(0));
        csv += ',';
        csv += csv_field(std::to_string(rounded_minutes(statement->column_int(1))));
        any = true;
    }
    if (!any) return std::nullopt;
    return csv;
}

// A boolean from an integer column; null for anything else.
json::value flag_or_null(const Statement& row, int index) {
    if (index < 0 || row.column_type(index) != ColumnType::integer) return nullptr;
    return row.column_int(index) != 0;
}

json::value text_or_null(const Statement& row, int index) {
    if (index < 0 || row.column_type(index) != ColumnType::text) return nullptr;
    return json::text_value(row.column_text(index));
}

// A number from a real or integer column; null for anything else and for
// values that are not finite.
json::value number_or_null(const Statement& row, int index) {
    if (index < 0) return nullptr;
    const auto type = row.column_type(index);
    if (type != ColumnType::real && type != ColumnType::integer) return nullptr;
    const double value =
        type == ColumnType::real ? row.column_double(index) : static_cast<double>(row.column_int(index));
    if (!std::isfinite(value)) return nullptr;
    return value;
}

std::expected<json::object, std::string> settings_document(sqlite::Connection& db) {
    auto statement = db.prepare("SELECT * FROM AppSettings LIMIT 1");
    if (!statement) return std::unexpected(statement.error().message);
    auto row = statement->step();
    if (!row) return std::unexpected(row.error().message);
    if (!*row) return std::unexpected(std::string("query returned no rows"));
    json::object settings;
    settings["floating_task_windows"] = flag_or_null(*statement, statement->column_index("floating_task_windows_enabled"));
    settings["speech_language"] = text_or_null(*statement, statement->column_index("speech_language"));
    settings["worktrees_enabled"] = flag_or_null(*statement, statement->column_index("worktrees_enabled"));
    return settings;
}

// Reads every row of `sql` with `map`; none when the statement cannot be
// prepared or a step fails.
template <class Map>
std::optional<json::array> read_all_rows(sqlite::Connection& db, std::string_view sql, Map map) {
    auto statement = db.prepare(sql);
    if (!statement) return std::nullopt;
    json::array rows;
    for (;;) {
        auto more = statement->step();
        if (!more) return std::nullopt;
        if (!*more) break;
        rows.push_back(map(*statement));
    }
    return rows;
}

// The model an agent works with is its active model, else its provider's
// default, else its first in catalogue order; its effort is the active
// reasoning level of the active model.
constexpr std::string_view agent_preferences_sql = R"(
SELECT a.provider_key AS agent, a.label, a.disabled, a.permission_profile, a.max_turns, a.fast_mode,
  (SELECT m.value FROM AgentModel m WHERE m.agent_id = a.id
     ORDER BY m.is_active DESC, m.is_provider_default DESC, m.catalog_position, m.value, m.id LIMIT 1) AS default_model,
  (SELECT l.value FROM AgentModel m JOIN AgentModelReasoningLevel l ON l.agent_model_id = m.id
     WHERE m.agent_id = a.id AND m.is_active AND l.is_active
     ORDER BY l.catalog_position, l.value LIMIT 1) AS effort
FROM Agent a)";

json::value agent_preference(const Statement& row) {
    json::object entry;
    const int agent = row.column_index("agent");
    const json::value provider =
        agent >= 0 && row.column_type(agent) == ColumnType::text ? json::text_value(row.column_text(agent))
                                                                 : json::text_value("unknown");
    const int label = row.column_index("label");
    if (label >= 0 && row.column_type(label) == ColumnType::text && !text::is_blank(row.column_text(label))) {
        entry["displayName"] = json::text_value(row.column_text(label));
    } else {
        entry["displayName"] = provider;
    }
    entry["provider"] = provider;
    entry["defaultModel"] = text_or_null(row, row.column_index("default_model"));
    entry["effort"] = text_or_null(row, row.column_index("effort"));
    const int disabled = row.column_index("disabled");
    if (disabled >= 0 && row.column_type(disabled) == ColumnType::integer) {
        entry["enabled"] = row.column_int(disabled) == 0;
    } else {
        entry["enabled"] = nullptr;
    }
    entry["fastMode"] = flag_or_null(row, row.column_index("fast_mode"));
    const int max_turns = row.column_index("max_turns");
    if (max_turns >= 0 && row.column_type(max_turns) == ColumnType::integer &&
        row.column_int(max_turns) >= std::numeric_limits<std::int32_t>::min() &&
        row.column_int(max_turns) <= std::numeric_limits<std::int32_t>::max()) {
        entry["maxTurns"] = row.column_int(max_turns);
    } else {
        entry["maxTurns"] = nullptr;
    }
    entry["permissionProfile"] = text_or_null(row, row.column_index("permission_profile"));
    return entry;
}

json::value agent_usage(const Statement& row) {
    json::object entry;
    entry["provider"] = text_or_null(row, row.column_index("agent_id"));
    entry["fiveHourPercent"] = number_or_null(row, row.column_index("five_hour_percent"));
    entry["fiveHourResetAt"] = text_or_null(row, row.column_index("five_hour_reset_at"));
    entry["weeklyPercent"] = number_or_null(row, row.column_index("weekly_percent"));
    entry["weeklyResetAt"] = text_or_null(row, row.column_index("weekly_reset_at"));
    entry["status"] = text_or_null(row, row.column_index("status"));
    entry["lastCheckedAt"] = text_or_null(row, row.column_index("fetched_at"));
    return entry;
}

}  // namespace

std::int64_t rounded_minutes(std::int64_t seconds) {
    const auto wide = static_cast<__int128>(seconds);
    const __int128 magnitude = wide < 0 ? -wide : wide;
    const __int128 minutes = (magnitude + 30) / 60;
    return static_cast<std::int64_t>(wide < 0 ? -minutes : minutes);
}

std::string project_entry_name(std::string_view project_name, std::set<std::string, std::less<>>& used) {
    std::string safe;
    std::size_t characters = 0;
    for (std::size_t i = 0; i < project_name.size(); ++i) {
        const auto byte = static_cast<unsigned char>(project_name[i]);
        // A UTF-8 continuation byte belongs to the character before it.
        if ((byte & 0xC0) != 0x80 && characters++ == max_name_characters) break;
        switch (byte) {
            case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
                safe.push_back('_');
                break;
            default: safe.push_back(static_cast<char>(byte));
        }
    }
    if (safe.empty()) safe = "untitled";
    std::string name = "projects/" + safe + ".json";
    if (used.contains(name)) {
        const auto dot = name.rfind('.');
        const std::string stem = name.substr(0, dot);
        const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
        for (std::uint64_t n = 2;; ++n) {
            std::string candidate = stem + "_" + std::to_string(n) + extension;
            if (!used.contains(candidate)) {
                name = std::move(candidate);
                break;
            }
        }
    }
    used.insert(name);
    return name;
}

void report_export_progress(std::uint32_t total, std::uint32_t& done, const std::optional<ExportProgress>& progress) {
    ++done;
    if (!progress) return;
    runtime::event_emitter::emit(progress->channel, "[" + std::to_string(done) + "," + std::to_string(total) + "]");
}

ExportResult write_export_archive(DataExportRequest request) {
    // 1-2. The database, read-only, keyed out of band.
    std::optional<sqlite::RawKey> key;
    if (request.key_hex) {
        std::string key_hex = std::exchange(*request.key_hex, std::string());
        request.key_hex.reset();
        if (!is_hex_text(key_hex)) {
            sqlite::wipe(key_hex);
            return std::unexpected(std::string("Database key contains non-hex characters"));
        }
        auto parsed = sqlite::parse_key_hex(key_hex);
        sqlite::wipe(key_hex);
        if (!parsed) return std::unexpected("SqlCipher key error: " + parsed.error().message);
        key = std::move(*parsed);
    }
    auto opened = sqlite::Connection::open(request.database_path, key, sqlite::OpenFlags::read_only);
    if (!opened) return std::unexpected("Cannot open database for export: " + opened.error().message);
    sqlite::Connection db = std::move(*opened);
    // Closing this connection must never remove the write-ahead log: through
    // a wrong key its frames look invalid, and the log holds the daemon's
    // committed transactions.
    int keep_log = 1;
    sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep_log);
    if (key) {
        // A wrong key shows on the first read of the file.
        if (auto readable = db.query_int("SELECT count(*) FROM sqlite_master"); !readable) {
            return std::unexpected("SqlCipher key error: " + readable.error().message);
        }
    }
    // Readers of a rollback-journal database wait out a writer's commit.
    (void)db.set_busy_timeout(5000);

    // 3. The live projects, by name.
    std::vector<ProjectRow> projects;
    {
        auto list = db.prepare("SELECT id, name FROM Project WHERE deleted_at IS NULL ORDER BY name");
        if (!list) return std::unexpected("Query error: " + list.error().message);
        for (;;) {
            auto more = list->step();
            if (!more) return std::unexpected("Query error: " + more.error().message);
            if (!*more) break;
            auto id = read_text_column(*list, "id");
            auto name = read_text_column(*list, "name");
            if (id && name) projects.push_back({std::move(*id), std::move(*name)});
        }
    }

    // 4-5. The counters and the archive file.
    const auto total = static_cast<std::uint32_t>(std::min<std::size_t>(projects.size() + 2, UINT32_MAX));
    std::uint32_t done = 0;
    ArchiveFile archive;
    if (auto created = archive.create(request.output_path); !created) {
        return std::unexpected("Cannot create output file: " + created.error());
    }

    std::vector<std::string> errors;
    std::set<std::string, std::less<>> used_names;
    ExportConnection reader(db);

    // 6. One document per project.
    for (const auto& project : projects) {
        std::optional<json::object> document;
        try {
            document = project_document(reader, project.id, project.name);
        } catch (...) {
            errors.push_back(project.name + ": data collection panicked");
        }
        if (document) {
            const std::string entry = project_entry_name(project.name, used_names);
            std::string text = serialize_document(std::move(*document), "{}");
            if (auto added = archive.add(entry, std::move(text)); !added) {
                errors.push_back(project.name + ": ZIP write error: " + added.error());
            }
        }
        report_export_progress(total, done, request.progress);
    }

    // 7. Coding time.
    if (auto csv = coding_time_csv(db, errors)) (void)archive.add("coding-time.csv", std::move(*csv));
    report_export_progress(total, done, request.progress);

    // 8. Settings.
    if (auto settings = settings_document(db)) {
        (void)archive.add("settings.json", serialize_document(std::move(*settings), "{}"));
    } else {
        errors.push_back("settings: " + settings.error());
    }
    report_export_progress(total, done, request.progress);

    // 9-10. Agent preferences and usage.
    if (auto preferences = read_all_rows(db, agent_preferences_sql, agent_preference)) {
        (void)archive.add("agent-preferences.json", serialize_document(std::move(*preferences), "[]"));
    } else {
        errors.push_back("Agent preferences could not be exported.");
    }
    if (auto usage = read_all_rows(db,
                                   "SELECT agent_id, five_hour_percent, five_hour_reset_at, weekly_percent, "
                                   "weekly_reset_at, status, fetched_at FROM AgentUsage",
                                   agent_usage)) {
        (void)archive.add("agent-usage.json", serialize_document(std::move(*usage), "[]"));
    } else {
        errors.push_back("Agent usage could not be exported.");
    }

    // 11. What could not be exported.
    if (!errors.empty()) {
        std::string text;
        for (const auto& line : errors) {
            if (!text.empty()) text += '\n';
            text += line;
        }
        (void)archive.add("export-errors.txt", std::move(text));
    }

    // 12. The archive takes the target's place.
    if (auto finished = archive.finish(); !finished) {
        return std::unexpected("Failed to finalize ZIP: " + finished.error());
    }
    return {};
}

ExportResult export_user_data(DataExportRequest request) {
    std::optional<ExportResult> result;
    std::string failure;
    {
        auto worker = thread::spawn("data-export", [&](std::stop_token) {
            try {
                result = write_export_archive(std::move(request));
            } catch (const std::exception& e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown failure";
            }
        });
        if (!worker) return std::unexpected("export task panicked: cannot start the export thread: " + worker.error().message());
        worker->join();
    }
    if (!result) return std::unexpected("export task panicked: " + failure);
    return std::move(*result);
}

}  // namespace dovrel::services::data_export
