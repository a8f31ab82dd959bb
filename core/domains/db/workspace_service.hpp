#pragma once
// Workspace creation, restore and the checkout container lookup as the
// `workspaces` collection needs them. Creation builds a shared-checkout
// workspace without a repository: the row, its default boards and its
// bindings from any repository memberships. Workspaces with their own
// worktrees, bound to a repository or with selected repositories are
// refused with a clear message and nothing is written.

#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::workspaces {

inline constexpr std::string_view task_worktrees_unavailable_message =
    "Task worktrees are not available in this release.";
inline constexpr std::string_view isolated_worktrees_unavailable_message =
    "Isolated workspace worktrees are not available in this release.";
inline constexpr std::string_view repository_workspaces_unavailable_message =
    "Workspaces bound to a repository are not available in this release.";
inline constexpr std::string_view no_repository_selected_message = "Select at least one project repository.";

struct RepositorySelection {
    std::string repository_id;
    std::optional<std::string> base_branch;
};

struct CreateWorkspaceRequest {
    std::string project_id;
    std::string title;
    std::string worktree_level = "shared";
    std::optional<std::string> description;
    std::optional<std::string> path;
    std::optional<std::string> repository_id;
    std::optional<std::string> ssh_host;
    std::optional<std::string> ssh_user;
    std::optional<std::int32_t> ssh_port;
    std::optional<std::string> ssh_key_path;
    std::optional<std::string> ssh_remote_path;
    std::optional<std::string> environment_kind;
    std::optional<std::string> environment_display_name;
    std::optional<std::string> environment_config_json;
    std::optional<std::string> base_branch;
    std::optional<std::int64_t> default_task_group_count;
    std::optional<std::vector<RepositorySelection>> repositories;
};

// The new row as read back, or the failure: a refusal (plain text) or a
// database error, in which case nothing was written.
std::expected<db_bridge::workspaces::WorkspaceRow, domains::db::DbError> create_workspace(
    sqlite::Connection& connection, const CreateWorkspaceRequest& request);

}  // namespace dovrel::services::workspaces

namespace dovrel::services::workspace_worktree_retirement {

// Brings a trashed workspace whose deletion has finished back to life; none
// when the project has no such workspace.
std::expected<std::optional<db_bridge::workspaces::WorkspaceRow>, domains::db::DbError> restore_workspace(
    const services::db_lifecycle::DatabasePool& pool, std::string_view project_id, std::string_view workspace_id);

}  // namespace dovrel::services::workspace_worktree_retirement

namespace dovrel::services::workspace_checkout_containers {

// The root folder of the workspace's checkout container, or none.
std::expected<std::optional<std::string>, domains::db::DbError> load_container_root_path(
    sqlite::Connection& connection, std::string_view workspace_id);

}  // namespace dovrel::services::workspace_checkout_containers
