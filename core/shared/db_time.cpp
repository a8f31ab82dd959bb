#include "core/shared/db_time.hpp"

#include "base/time.hpp"

#include <chrono>

namespace dovrel::shared::db_time {

std::string now_sql_datetime() {
    // "2026-12-17T18:51:34Z" -> "2026-12-17 18:51:34"
    std::string text = time::rfc3339_utc(std::chrono::system_clock::now(), time::Precision::seconds);
    text[10] = ' ';
    text.pop_back();
    return text;
}

void sqlite_datetime_to_iso(std::string_view text, std::string& out) {
    out.assign(text);
    if (out.find('T') != std::string::npos) return;
    if (auto space = out.find(' '); space != std::string::npos) out[space] = 'T';
    out.push_back('Z');
}

std::string sqlite_datetime_to_iso(std::string_view text) {
    std::string out;
    sqlite_datetime_to_iso(text, out);
    return out;
}

std::optional<std::string> sqlite_datetime_to_iso(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return sqlite_datetime_to_iso(std::string_view(*text));
}

}  // namespace dovrel::shared::db_time
