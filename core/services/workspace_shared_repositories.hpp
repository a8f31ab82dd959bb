#pragma once
// The repositories a shared-checkout workspace works in (its stored
// selection), and the workspace's bindings as the rest of the daemon sees
// them: narrowed and ordered by the selection, or created from the
// workspace's repository memberships when it has none yet. Also the
// resolution of a workspace's primary repository with its binding and
// workstream configuration.
//
// Everything runs on the caller's connection, usually inside its
// transaction. A selection that fails validation is a transaction-abort
// error whose message reaches the caller unchanged.

#include "core/db_bridge/workspace_bindings.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/services/db_lifecycle.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::workspace_shared_repositories {

inline constexpr std::string_view selection_invalid_prefix = "Shared workspace selection is invalid: ";
inline constexpr std::string_view selection_duplicate_message =
    "Shared workspace selection contains invalid or duplicate source identities.";

struct SelectedRepository {
    std::string repository_id;
    std::string path;
    friend bool operator==(const SelectedRepository&, const SelectedRepository&) = default;
};

// Parses and validates a stored `selection_json`.
Result<std::vector<SelectedRepository>, db_lifecycle::DbError> parse_shared_repository_selection(
    std::string_view selection_json);
// None when the workspace has no selection row.
Result<std::optional<std::vector<SelectedRepository>>, db_lifecycle::DbError> load_shared_repository_set(
    sqlite::Connection& connection, std::string_view workspace_id);

}  // namespace dovrel::services::workspace_shared_repositories

namespace dovrel::services::repo_management {

// True when the workspace has exactly one selection row.
Result<bool, db_lifecycle::DbError> workspace_has_shared_repository_set(sqlite::Connection& connection,
                                                                        std::string_view workspace_id);

}  // namespace dovrel::services::repo_management

namespace dovrel::db_bridge::workspaces {

// The bindings narrowed to the selected repositories in selection order (the
// first binding of each); the list unchanged without a selection.
Result<std::vector<WorkspaceRepoBinding>, services::db_lifecycle::DbError> order_bindings_by_shared_selection(
    sqlite::Connection& connection, std::string_view workspace_id, std::vector<WorkspaceRepoBinding> bindings);

// The workspace's bindings; a workspace without a selection and without
// bindings gets "shared"/"ready" bindings from its active memberships
// (primary first, then oldest), all inserted under one savepoint or none.
Result<std::vector<WorkspaceRepoBinding>, services::db_lifecycle::DbError> reconcile_workspace_repo_bindings(
    sqlite::Connection& connection, const WorkspaceRow& workspace);

}  // namespace dovrel::db_bridge::workspaces

namespace dovrel::services::workspace_repo_bindings {

struct PrimaryRepositoryBinding {
    db_bridge::workspaces::RepositoryRecord repository;
    db_bridge::workspaces::WorkspaceRepoBinding binding;
    db_bridge::workspaces::WorkstreamConfig workstream;
};

// The workspace row (live or not); no row is the not-found error.
sqlite::Result<db_bridge::workspaces::WorkspaceRow> load_workspace_row(sqlite::Connection& connection,
                                                                       std::string_view workspace_id);
// The primary repository, its single binding and its workstream
// configuration, or the sentence naming the first missing link.
std::expected<PrimaryRepositoryBinding, std::string> load_primary_repository_binding(sqlite::Connection& connection,
                                                                                    std::string_view workspace_id);

}  // namespace dovrel::services::workspace_repo_bindings
