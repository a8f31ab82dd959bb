#pragma once
// A workspace's repository bindings (`WorkspaceRepoBinding`), the repository
// and workstream configuration rows they refer to, and their JSON form.

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::db_bridge::workspaces {

// One binding row, 18 columns in `binding_columns` order.
struct WorkspaceRepoBinding {
    std::string id;
    std::string workspace_id;
    std::string repository_id;
    std::optional<std::string> workstream_config_id;
    std::string checkout_mode = "shared";
    std::optional<std::string> base_branch;
    std::optional<std::string> active_branch;
    std::optional<std::string> base_commit;
    std::optional<std::string> current_commit;
    std::optional<std::string> git_root;
    std::optional<std::string> worktree_path;
    std::string checkout_state = "unknown";
    std::string setup_state = "unknown";
    std::string git_status_summary_json = "{}";
    bool checks_enabled = false;
    std::optional<std::string> pr_id;
    std::string created_at;
    std::string updated_at;
    friend bool operator==(const WorkspaceRepoBinding&, const WorkspaceRepoBinding&) = default;
};

extern const std::string_view binding_columns;
WorkspaceRepoBinding read_binding_row(const sqlite::Statement& statement, int first = 0);

// Shared before worktree, older before newer within each mode.
sqlite::Result<std::vector<WorkspaceRepoBinding>> list_workspace_repo_bindings(sqlite::Connection& connection,
                                                                              std::string_view workspace_id);
// Older before newer.
sqlite::Result<std::vector<WorkspaceRepoBinding>> list_workspace_bindings_by_creation(sqlite::Connection& connection,
                                                                                     std::string_view workspace_id);
sqlite::Result<void> insert_binding_row(sqlite::Connection& connection, const WorkspaceRepoBinding& binding);

// camelCase keys in column order.
json::object binding_to_json_value(const WorkspaceRepoBinding& binding);

// The `Repository` columns bindings are built from.
struct RepositoryRecord {
    std::string id;
    std::string git_root;
    std::optional<std::string> default_branch;
    bool worktrees_enabled = false;
    std::string status;
    std::string last_seen_at;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> remote_name;
    std::optional<std::string> remote_url;
    std::optional<std::string> remote_platform;
};
// The row with this id, or none.
sqlite::Result<std::optional<RepositoryRecord>> load_repository(sqlite::Connection& connection,
                                                                std::string_view repository_id);

// A `RepositoryWorkstreamConfig` row, 14 columns.
struct WorkstreamConfig {
    std::string id;
    std::string repository_id;
    std::string base_branch;
    bool worktrees_enabled = false;
    bool preview_enabled = false;
    std::string preview_branch_name;
    bool pr_watch_enabled = true;
    bool cicd_watch_enabled = true;
    bool git_status_enabled = true;
    std::string status;
    std::string created_at;
    std::string updated_at;
    std::string preview_quarantine_policy;
    std::string preview_conflict_policy;
};
extern const std::string_view workstream_config_columns;
// The row with this id; no row is the not-found error (code `no_rows_code`).
sqlite::Result<WorkstreamConfig> load_workstream_config(sqlite::Connection& connection, std::string_view config_id);
// Decodes the 14 columns; a column of the wrong type is an error.
sqlite::Result<WorkstreamConfig> read_workstream_config_row(const sqlite::Statement& statement, int first = 0);

}  // namespace dovrel::db_bridge::workspaces
