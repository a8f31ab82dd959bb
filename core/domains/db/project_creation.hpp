#pragma once
// Opening or creating a project at a folder or SSH location: a live project
// already there is reused (unarchived, renamed or only touched); either way a
// fresh "Default Workspace" with its two boards is added, all in one
// "BEGIN IMMEDIATE" transaction. The project's repository registry is
// refreshed inside it and "projectRepositoryRegistry:changed" goes out after
// the commit only.

#include "core/domains/db/project_rows.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view default_workspace_title = "Default Workspace";
inline constexpr std::string_view project_repository_registry_changed_channel = "projectRepositoryRegistry:changed";
// Why a refresh reports "stale" while this daemon cannot reconcile a
// project's repositories.
inline constexpr std::string_view repository_reconciliation_unavailable_message =
    "project repository reconciliation is not available";

struct ProjectCreateInput {
    std::optional<std::string> ssh_host{};
    std::optional<std::string> ssh_user{};
    std::optional<std::string> ssh_remote_path{};
    std::string path{};
    std::string name{};
    std::optional<std::string> project_context{};
    std::optional<std::int32_t> ssh_port{};
    std::optional<std::string> ssh_key_path{};
    std::optional<std::string> environment_kind{};
    std::optional<std::string> environment_display_name{};
    std::optional<std::string> environment_config_json{};
};

// The payload of "projectRepositoryRegistry:changed".
struct ProjectRepositoryRegistryChange {
    std::string project_id;
    std::string status;  // "ready" or "stale"
    std::int64_t active_repository_count = 0;
    std::int64_t missing_repository_count = 0;
    std::optional<std::string> error{};

    std::string to_json() const;
};

// Reconciles the project's repository bindings on the connection and counts
// them; never fails (a failure is reported as "stale" with its error). The
// caller publishes the result once its transaction has committed.
ProjectRepositoryRegistryChange refresh_project_repository_registry(sqlite::Connection& connection,
                                                                    std::string_view project_id);
void publish_project_repository_registry_changed(const ProjectRepositoryRegistryChange& change);

// The whole operation; the Project row as reloaded after its insert or
// update. On any failure nothing of the call persists and nothing is
// published.
Result<ProjectRow, DbError> create_project(sqlite::Connection& connection, const ProjectCreateInput& input);

}  // namespace dovrel::domains::db
