#pragma once
// The insert of a `Workspace` row.

#include "core/domains/db/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace dovrel::domains::db {

// The 35 columns of a new row; `created_at`, `updated_at`, `deleted_at` and
// `create_pr_dialog_open` take their column defaults.
struct NewWorkspace {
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
    std::string environment_kind;
    std::string environment_display_name;
    std::string environment_config_json;
    std::string system_context;
    std::string active_view = "workspace";
    std::optional<std::string> open_task_ids;
    std::optional<std::string> open_create_pr_draft_id;
    std::optional<std::string> base_branch;
    std::optional<std::string> active_process_id;
    std::string last_accessed;
    std::optional<std::string> deletion_state;
    std::optional<std::string> deletion_job_id;
    std::optional<std::string> deletion_error;
    std::optional<std::string> deletion_requested_at;
    std::string workspace_mode = "shared_checkout";
    std::string worktree_level = "shared";
    std::optional<std::string> workspace_root_path;
    std::optional<std::string> primary_repository_id;
    std::optional<std::string> env_profile_id;
    std::string setup_state = "unknown";
    std::string env_state_json = "{}";
    std::optional<std::string> active_preview_id;
    std::optional<std::string> active_writer_session_id;
    std::optional<std::string> default_terminal_cwd;
};

// The number of rows inserted (1).
Result<std::int64_t, DbError> insert_workspace_row(sqlite::Connection& connection, const NewWorkspace& workspace);

}  // namespace dovrel::domains::db
