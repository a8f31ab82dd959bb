#pragma once
// Workspace rows as the database layer reads them: the full `Workspace` row,
// the project's current workspace, and the notice that tells an agent its
// workspace lives on a remote server.

#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::db_bridge::workspaces {

// One `Workspace` row, every column, in `workspace_columns` order.
struct WorkspaceRow {
    std::string id;
    std::string project_id;
    std::string title;
    std::string description;
    std::string path;
    std::string workspace_context;
    std::string ssh_host;
    std::string ssh_user;
    std::int32_t ssh_port = 22;
    std::string ssh_key_path;
    std::string ssh_remote_path;
    std::string system_context;
    std::string active_view;
    std::optional<std::string> open_task_ids;
    std::optional<std::string> active_process_id;
    std::string last_accessed;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> base_branch;
    std::optional<std::string> deletion_state;
    std::optional<std::string> deletion_job_id;
    std::optional<std::string> deletion_error;
    std::optional<std::string> deletion_requested_at;
    std::string workspace_mode;
    std::optional<std::string> workspace_root_path;
    std::optional<std::string> primary_repository_id;
    std::optional<std::string> env_profile_id;
    std::string setup_state;
    std::string env_state_json;
    std::optional<std::string> active_preview_id;
    std::optional<std::string> active_writer_session_id;
    std::optional<std::string> default_terminal_cwd;
    std::optional<std::string> open_create_pr_draft_id;
    std::string environment_kind;
    std::string environment_display_name;
    std::string environment_config_json;
    bool create_pr_dialog_open = false;
    std::string worktree_level;
};

// The select list every full-row read of `Workspace` uses.
extern const std::string_view workspace_columns;

// Reads the row the statement stands on, its columns starting at `first`.
WorkspaceRow read_workspace_row(const sqlite::Statement& statement, int first = 0);

// A missing row is the statement error of a query without rows (code
// `no_rows_code`, as Connection::query_int reports it), which the database
// layer reads as not-found ("Record not found").
inline constexpr int no_rows_code = 101;  // SQLITE_DONE

// The row with this id.
sqlite::Result<WorkspaceRow> load_workspace_row(sqlite::Connection& connection, std::string_view workspace_id);

// The project's live workspace accessed last (ties: created first).
sqlite::Result<WorkspaceRow> find_current_project_workspace(sqlite::Connection& connection,
                                                            std::string_view project_id);

// "IMPORTANT: You are working on a REMOTE SERVER.\n..." naming user, host and
// remote directory when all three are non-empty (untrimmed); otherwise "".
std::string remote_workspace_prompt_notice(std::string_view host, std::string_view user,
                                           std::string_view remote_path);

}  // namespace dovrel::db_bridge::workspaces
