#include "core/db_bridge/workspaces.hpp"

#include <string>

namespace dovrel::db_bridge::workspaces {

namespace {

sqlite::Result<WorkspaceRow> first_row(sqlite::Connection& connection, const std::string& sql, std::string_view id) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
        return std::unexpected(
            sqlite::Error{.code = no_rows_code, .extended_code = no_rows_code, .message = "query returned no rows"});
    }
    return read_workspace_row(*statement);
}

}  // namespace

const std::string_view workspace_columns =
    "id, project_id, title, description, path, workspace_context, ssh_host, ssh_user, ssh_port, ssh_key_path, "
    "ssh_remote_path, system_context, active_view, open_task_ids, active_process_id, last_accessed, created_at, "
    "updated_at, deleted_at, base_branch, deletion_state, deletion_job_id, deletion_error, deletion_requested_at, "
    "workspace_mode, workspace_root_path, primary_repository_id, env_profile_id, setup_state, env_state_json, "
    "active_preview_id, active_writer_session_id, default_terminal_cwd, open_create_pr_draft_id, environment_kind, "
    "environment_display_name, environment_config_json, create_pr_dialog_open, worktree_level";

WorkspaceRow read_workspace_row(const sqlite::Statement& s, int c) {
    WorkspaceRow row;
    row.id = s.column_text(c++);
    row.project_id = s.column_text(c++);
    row.title = s.column_text(c++);
    row.description = s.column_text(c++);
    row.path = s.column_text(c++);
    row.workspace_context = s.column_text(c++);
    row.ssh_host = s.column_text(c++);
    row.ssh_user = s.column_text(c++);
    row.ssh_port = static_cast<std::int32_t>(s.column_int(c++));
    row.ssh_key_path = s.column_text(c++);
    row.ssh_remote_path = s.column_text(c++);
    row.system_context = s.column_text(c++);
    row.active_view = s.column_text(c++);
    row.open_task_ids = s.column_optional_text(c++);
    row.active_process_id = s.column_optional_text(c++);
    row.last_accessed = s.column_text(c++);
    row.created_at = s.column_text(c++);
    row.updated_at = s.column_text(c++);
    row.deleted_at = s.column_optional_text(c++);
    row.base_branch = s.column_optional_text(c++);
    row.deletion_state = s.column_optional_text(c++);
    row.deletion_job_id = s.column_optional_text(c++);
    row.deletion_error = s.column_optional_text(c++);
    row.deletion_requested_at = s.column_optional_text(c++);
    row.workspace_mode = s.column_text(c++);
    row.workspace_root_path = s.column_optional_text(c++);
    row.primary_repository_id = s.column_optional_text(c++);
    row.env_profile_id = s.column_optional_text(c++);
    row.setup_state = s.column_text(c++);
    row.env_state_json = s.column_text(c++);
    row.active_preview_id = s.column_optional_text(c++);
    row.active_writer_session_id = s.column_optional_text(c++);
    row.default_terminal_cwd = s.column_optional_text(c++);
    row.open_create_pr_draft_id = s.column_optional_text(c++);
    row.environment_kind = s.column_text(c++);
    row.environment_display_name = s.column_text(c++);
    row.environment_config_json = s.column_text(c++);
    row.create_pr_dialog_open = s.column_int(c++) != 0;
    row.worktree_level = s.column_text(c++);
    return row;
}

sqlite::Result<WorkspaceRow> load_workspace_row(sqlite::Connection& connection, std::string_view workspace_id) {
    static const std::string sql = "SELECT " + std::string(workspace_columns) + " FROM Workspace WHERE id = ?1 LIMIT 1";
    return first_row(connection, sql, workspace_id);
}

sqlite::Result<WorkspaceRow> find_current_project_workspace(sqlite::Connection& connection,
                                                            std::string_view project_id) {
    static const std::string sql = "SELECT " + std::string(workspace_columns) +
                                   " FROM Workspace WHERE project_id = ?1 AND deleted_at IS NULL AND deletion_state IS "
                                   "NULL ORDER BY last_accessed DESC, created_at ASC LIMIT 1";
    return first_row(connection, sql, project_id);
}

std::string remote_workspace_prompt_notice(std::string_view host, std::string_view user,
                                           std::string_view remote_path) {
    if (host.empty() || user.empty() || remote_path.empty()) return {};
    std::string notice = "IMPORTANT: You are working on a REMOTE SERVER.\nRemote host: ";
    notice += user;
    notice += '@';
    notice += host;
    notice += "\nRemote working directory: ";
    notice += remote_path;
    notice +=
        "\nShell and filesystem operations for this workspace execute on the remote host.\n"
        "Do not assume local filesystem paths refer to the remote workspace.";
    return notice;
}

}  // namespace dovrel::db_bridge::workspaces
