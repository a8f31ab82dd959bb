#pragma once
// Database time stamps. Rows keep times as SQLite date-time texts in UTC
// ("2024-05-01 12:30:00"); clients receive RFC 3339 texts
// ("2024-05-01T12:30:00Z"). The `db` domain uses these under its own names
// (core/domains/db/datetime.hpp); the task services below it use them here.

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::shared::db_time {

// The current UTC time as "%Y-%m-%d %H:%M:%S".
std::string now_sql_datetime();

// Absent stays absent; a text holding "T" is returned unchanged; otherwise
// the first space becomes "T" and "Z" is appended. No parsing, no checks.
std::optional<std::string> sqlite_datetime_to_iso(const std::optional<std::string>& text);
std::string sqlite_datetime_to_iso(std::string_view text);
// The same into `out`, reusing its storage.
void sqlite_datetime_to_iso(std::string_view text, std::string& out);
inline std::string sqlite_datetime_to_iso(const std::string& text) { return sqlite_datetime_to_iso(std::string_view(text)); }
inline std::string sqlite_datetime_to_iso(const char* text) { return sqlite_datetime_to_iso(std::string_view(text)); }

}  // namespace dovrel::shared::db_time
