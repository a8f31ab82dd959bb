#include "core/domains/db/workspace_rows.hpp"

namespace dovrel::domains::db {

Result<std::int64_t, DbError> insert_workspace_row(sqlite::Connection& connection, const NewWorkspace& w) {
    return execute(
        connection,
        "INSERT INTO Workspace (id, project_id, title, description, path, workspace_context, ssh_host, ssh_user, "
        "ssh_port, ssh_key_path, ssh_remote_path, environment_kind, environment_display_name, "
        "environment_config_json, system_context, active_view, open_task_ids, open_create_pr_draft_id, base_branch, "
        "active_process_id, last_accessed, deletion_state, deletion_job_id, deletion_error, deletion_requested_at, "
        "workspace_mode, worktree_level, workspace_root_path, primary_repository_id, env_profile_id, setup_state, "
        "env_state_json, active_preview_id, active_writer_session_id, default_terminal_cwd) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, "
        "?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, ?35)",
        {w.id,
         w.project_id,
         w.title,
         w.description,
         w.path,
         w.workspace_context,
         w.ssh_host,
         w.ssh_user,
         w.ssh_port,
         w.ssh_key_path,
         w.ssh_remote_path,
         w.environment_kind,
         w.environment_display_name,
         w.environment_config_json,
         w.system_context,
         w.active_view,
         w.open_task_ids,
         w.open_create_pr_draft_id,
         w.base_branch,
         w.active_process_id,
         w.last_accessed,
         w.deletion_state,
         w.deletion_job_id,
         w.deletion_error,
         w.deletion_requested_at,
         w.workspace_mode,
         w.worktree_level,
         w.workspace_root_path,
         w.primary_repository_id,
         w.env_profile_id,
         w.setup_state,
         w.env_state_json,
         w.active_preview_id,
         w.active_writer_session_id,
         w.default_terminal_cwd});
}

}  // namespace dovrel::domains::db
