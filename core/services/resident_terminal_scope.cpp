#include "core/services/resident_terminal_scope.hpp"

#include "base/text.hpp"
#include "core/shared/db_time.hpp"
#include "core/sqlite/connection.hpp"

namespace dovrel::services::terminals {
namespace {

constexpr std::string_view workspace_scope_count =
    "SELECT COUNT(1) AS count FROM TerminalInstance ti JOIN TerminalGroup tg ON tg.id = ti.terminal_group_id "
    "JOIN Workspace w ON w.id = tg.workspace_id JOIN Project p ON p.id = w.project_id "
    "WHERE ti.id = ?1 AND tg.kind = 'resident' AND tg.scope = 'workspace' AND tg.workspace_id = ?2 "
    "AND tg.project_id IS NULL AND tg.workspace_repo_binding_id IS NULL AND tg.repository_id IS NULL "
    "AND tg.workstream_config_id IS NULL AND w.project_id = ?3 AND w.deleted_at IS NULL AND w.deletion_state IS NULL "
    "AND p.archived = 0 AND p.deleted_at IS NULL AND p.deletion_state IS NULL";
constexpr std::string_view project_scope_count =
    "SELECT COUNT(1) AS count FROM TerminalInstance ti JOIN TerminalGroup tg ON tg.id = ti.terminal_group_id "
    "JOIN Project p ON p.id = tg.project_id "
    "WHERE ti.id = ?1 AND tg.kind = 'resident' AND tg.scope = 'project' AND tg.project_id = ?2 "
    "AND tg.workspace_id IS NULL AND tg.workspace_repo_binding_id IS NULL AND tg.repository_id IS NULL "
    "AND tg.workstream_config_id IS NULL AND p.archived = 0 AND p.deleted_at IS NULL AND p.deletion_state IS NULL";

std::unexpected<std::string> db_failure(const sqlite::Error& e) { return std::unexpected(e.message); }

}  // namespace

Result<void, std::string> verify_resident_terminal_scope(sqlite::Connection& c, std::string_view id_text,
                                                         const ResidentTerminalScope& scope) {
    const auto id = text::trim(id_text);
    const auto project = text::trim(scope.project_id());
    if (id.empty()) return std::unexpected(std::string("terminalInstanceId must not be empty"));
    if (project.empty()) return std::unexpected(std::string("projectId must not be empty"));
    const auto* workspace_text = scope.workspace_id();
    const auto workspace = workspace_text ? text::trim(*workspace_text) : std::string_view();
    if (workspace_text && workspace.empty()) return std::unexpected(std::string("workspaceId must not be empty"));
    auto count = c.prepare(workspace_text ? workspace_scope_count : project_scope_count);
    if (!count) return db_failure(count.error());
    sqlite::Result<void> bound = count->bind_text(1, id);
    if (bound && workspace_text) bound = count->bind_text(2, workspace);
    if (bound) bound = count->bind_text(workspace_text ? 3 : 2, project);
    if (!bound) return db_failure(bound.error());
    auto row = count->step();
    if (!row) return db_failure(row.error());
    if (!*row || count->column_int(0) != 1) return std::unexpected(std::string(scope_mismatch));
    return {};
}

Result<void, std::string> update_resident_terminal_cwd(sqlite::Connection& c, std::string_view id,
                                                       const ResidentTerminalScope& scope, std::string_view cwd_text) {
    const auto cwd = text::trim(cwd_text);
    if (cwd.empty()) return std::unexpected(std::string("cwd must not be empty"));
    if (cwd.size() > max_cwd_bytes || cwd.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string(invalid_resident_cwd));
    }
    if (auto verified = verify_resident_terminal_scope(c, id, scope); !verified) return verified;
    auto update = c.prepare("UPDATE TerminalInstance SET last_working_directory = ?1, updated_at = ?2 WHERE id = ?3");
    if (!update) return db_failure(update.error());
    sqlite::Result<void> bound = update->bind_text(1, cwd);
    if (bound) bound = update->bind_text(2, shared::db_time::now_sql_datetime());
    if (bound) bound = update->bind_text(3, text::trim(id));
    if (!bound) return db_failure(bound.error());
    if (auto ran = update->run(); !ran) return db_failure(ran.error());
    if (c.changes() != 1) return std::unexpected(std::string(scope_mismatch));
    return {};
}

Result<void, std::string> record_terminal_snapshot_version(sqlite::Connection& c, std::string_view id,
                                                           std::optional<std::int64_t> version,
                                                           const std::optional<std::string>& updated_at) {
    auto update = c.prepare(
        "UPDATE TerminalInstance SET snapshot_version = ?1, snapshot_updated_at = ?2, "
        "updated_at = CASE WHEN snapshot_version IS ?1 AND snapshot_updated_at IS ?2 THEN updated_at ELSE ?3 END "
        "WHERE id = ?4");
    if (!update) return db_failure(update.error());
    sqlite::Result<void> bound = update->bind_optional_int(1, version);
    if (bound) bound = update->bind_optional_text(2, updated_at);
    if (bound) bound = update->bind_text(3, shared::db_time::now_sql_datetime());
    if (bound) bound = update->bind_text(4, id);
    if (!bound) return db_failure(bound.error());
    if (auto ran = update->run(); !ran) return db_failure(ran.error());
    if (c.changes() != 1) return std::unexpected(std::string(snapshot_owner_disappeared));
    return {};
}

Result<void, std::string> clear_resident_snapshot_metadata(sqlite::Connection& c, std::string_view id) {
    auto cleared = record_terminal_snapshot_version(c, id, std::nullopt, std::nullopt);
    // A row that is gone has no metadata left to clear.
    if (!cleared && cleared.error() == snapshot_owner_disappeared) return {};
    return cleared;
}

}  // namespace dovrel::services::terminals
