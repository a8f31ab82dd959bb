#include "core/db_bridge/database_service.hpp"

#include "base/json.hpp"

#include <algorithm>
#include <cctype>

namespace dovrel::db_bridge {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::string_view trim_space(std::string_view s) {
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

constexpr std::string_view remote_base_branch_marker = "remote_base_branch_refresh_failed:";

}  // namespace

std::string ipc_error(std::string_view code, std::string_view category, std::string_view message,
                      std::optional<std::string_view> detail, std::optional<bool> retryable) {
    // Members in ascending key order: category, code, detail, retryable.
    std::string out(ipc_error_marker);
    out += "{\"category\":";
    json::write_string(out, category);
    out += ",\"code\":";
    json::write_string(out, code);
    if (detail) {
        out += ",\"detail\":";
        json::write_string(out, *detail);
    }
    if (retryable) out += *retryable ? ",\"retryable\":true" : ",\"retryable\":false";
    out += '}';
    out += ipc_error_end;
    out += message;
    return out;
}

bool is_database_contention_error(std::string_view message) {
    const auto l = lower(message);
    return contains(l, "retryable:database_contention:") || contains(l, "database is locked") ||
           contains(l, "database is busy");
}

std::string classify_error_message(std::string_view m) {
    if (auto at = m.find(remote_base_branch_marker); at != std::string_view::npos) {
        auto rest = trim_space(m.substr(at + remote_base_branch_marker.size()));
        std::string_view message =
            rest.empty() ? "Could not refresh the selected remote base branch. Try again or select a local branch."
                         : rest;
        return ipc_error("REMOTE_BASE_BRANCH_REFRESH_FAILED", "git", message, m, true);
    }
    const auto l = lower(m);
    if (l.starts_with("utility_transcript_not_resumable:")) {
        return ipc_error("UTILITY_TRANSCRIPT_NOT_RESUMABLE", "agent_session",
                         "This conversation belongs to a Dovrel utility and cannot be attached or resumed.",
                         std::nullopt, false);
    }
    if (contains(l, "worktree cleanup failed")) return ipc_error("cleanup_failed", "git", m, m);
    if (contains(l, "task prompt queue add failed") && contains(l, "foreign key constraint failed")) {
        return ipc_error("TASK_QUEUE_TASK_NOT_FOUND", "task_queue",
                         "This task is no longer available. Reopen the task and try again.", m);
    }
    if (contains(l, "not null constraint failed") || contains(l, "unique constraint failed") ||
        contains(l, "foreign key constraint failed") || contains(l, "constraint failed")) {
        return ipc_error("DATABASE_ERROR", "database", "Failed to save data. Please try again.", m);
    }
    if (is_database_contention_error(m)) {
        return ipc_error("DATABASE_BUSY", "database", "The database is busy. Please try again.", m, true);
    }
    if (contains(l, "no such table") || contains(l, "no such column") || contains(l, "schema") ||
        contains(l, "migration")) {
        return ipc_error("DATABASE_ERROR", "database",
                         "The database is not ready. Please restart the app and try again.", m);
    }
    return ipc_error("DATABASE_ERROR", "database", "Database request failed. Please try again.", m);
}

std::string classify_error(const json::ReadError& error) { return classify_error_message(error.message()); }

}  // namespace dovrel::db_bridge
