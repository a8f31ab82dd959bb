#pragma once
// The row records of the repository membership queries: the repositories of
// a project and those of a workspace, each with the repository's own facts
// (and, for a workspace, its checkout binding, workstream settings and
// preview environment commands). The queries own the joins, filters and
// defaults; these readers fix what a row must hold. Every field is read from
// the result column of the same name:
//   text           a required text column; NULL or a missing column is an error
//   optional text  NULL reads as absent
//   flag           an integer column read as a boolean (0 false, else true)
//
//   auto select = DOVREL_TRY(db.prepare(project_repository_sql));
//   while (DOVREL_TRY(select.step())) rows.push_back(DOVREL_TRY(read_project_repository_row(select)));

#include "core/sqlite/connection.hpp"

#include <expected>
#include <optional>
#include <string>

namespace dovrel::services {

// A row that does not fit its record, naming the first column at fault:
// "no such column: git_root", "unexpected NULL in column preview_branch_name",
// "column is_primary holds text, expected an integer".
struct RowReadError {
    std::string column;
    std::string message;
    friend bool operator==(const RowReadError&, const RowReadError&) = default;
};

struct ProjectRepositoryRow {
    std::string project_repository_id;
    std::string project_id;
    std::string repository_id;
    std::string git_root;
    std::optional<std::string> relative_path;
    bool is_primary = false;
    std::string repository_status;
    std::string membership_status;
    std::optional<std::string> remote_name;
    std::optional<std::string> remote_url;
    std::optional<std::string> remote_platform;
    std::optional<std::string> default_branch;
    bool worktrees_enabled = false;
    friend bool operator==(const ProjectRepositoryRow&, const ProjectRepositoryRow&) = default;
};

struct WorkspaceRepositoryRow {
    std::string workspace_repository_id;
    std::optional<std::string> workspace_repo_binding_id;  // absent: no checkout binding yet
    std::string workspace_id;
    std::string repository_id;
    std::string git_root;
    std::optional<std::string> workspace_path;
    std::optional<std::string> checkout_mode;
    std::optional<std::string> active_branch;
    std::optional<std::string> base_commit;
    std::optional<std::string> current_commit;
    std::optional<std::string> worktree_path;
    std::optional<std::string> checkout_state;
    std::optional<std::string> setup_state;
    bool is_primary = false;
    std::string repository_status;
    std::string membership_status;
    std::optional<std::string> remote_name;
    std::optional<std::string> remote_url;
    std::optional<std::string> remote_platform;
    std::optional<std::string> workstream_config_id;
    std::optional<std::string> base_branch;
    bool worktrees_enabled = false;
    bool preview_enabled = false;
    std::string preview_branch_name;
    std::string preview_quarantine_policy;
    std::string preview_conflict_policy;
    bool pr_watch_enabled = false;
    bool cicd_watch_enabled = false;
    bool git_status_enabled = false;
    std::optional<std::string> preview_env_setup_command;
    std::optional<std::string> preview_env_teardown_command;
    std::optional<std::string> preview_env_run_command;
    std::string preview_env_refresh_rules_json;
    friend bool operator==(const WorkspaceRepositoryRow&, const WorkspaceRepositoryRow&) = default;
};

// Read the current row of `row` (a statement that has just stepped onto a
// row) field by field in declaration order; the first failure fails the row.
std::expected<ProjectRepositoryRow, RowReadError> read_project_repository_row(const sqlite::Statement& row);
std::expected<WorkspaceRepositoryRow, RowReadError> read_workspace_repository_row(const sqlite::Statement& row);

}  // namespace dovrel::services
