#pragma once
// A project's defaults for new workspaces (`WorkspaceEnvironmentDefaults`)
// and the repository-level rows under them (`WorkspaceEnvironmentRepoDefaults`):
// the project-wide row, one row per repository and one per local source
// checkout that is not a known repository yet. Every read answers one
// flattened view; a project without a defaults row reads as a virtual record
// that is never written.

#include "base/json.hpp"
#include "core/domains/db/sql.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::db_bridge::workspaces {

using domains::db::DbError;

inline constexpr std::string_view creation_preference_target_required_message =
    "repositoryId or sourceCheckoutPath is required for workspace repository creation preference";

struct EnvironmentDefaultsRecord {
    std::string id;
    std::string project_id;
    std::string default_checkout_mode = "shared_checkout";
    std::optional<std::string> default_env_profile_id;
    std::optional<std::string> default_setup_command;
    std::optional<std::string> default_teardown_command;
    std::optional<std::string> default_run_command;
    std::optional<std::string> default_preview_config_id;
    std::string created_at;
    std::string updated_at;
};

struct RepoDefaultsRow {
    std::string id;
    std::string defaults_id;
    std::optional<std::string> repository_id;
    std::optional<std::string> workstream_config_id;
    std::optional<std::string> source_checkout_path;
    std::string checkout_mode = "shared";
    std::string worktree_level = "shared";
    std::optional<std::string> base_branch;
    bool preview_enabled = false;
    bool checks_enabled = false;
    bool setup_enabled = true;
    std::string created_at;
    std::string updated_at;
};

Result<std::optional<EnvironmentDefaultsRecord>, DbError> load_environment_defaults_row(sqlite::Connection& connection,
                                                                                        std::string_view project_id);
Result<EnvironmentDefaultsRecord, DbError> load_environment_defaults_or_virtual(sqlite::Connection& connection,
                                                                               std::string_view project_id);
Result<EnvironmentDefaultsRecord, DbError> ensure_environment_defaults_row(sqlite::Connection& connection,
                                                                          std::string_view project_id);
Result<std::int64_t, DbError> set_default_checkout_mode(sqlite::Connection& connection, std::string_view defaults_id,
                                                        const std::optional<std::string>& mode, std::string_view now);
// With a path: that path's row. Without: the project-wide row.
Result<std::optional<RepoDefaultsRow>, DbError> find_source_repo_defaults(sqlite::Connection& connection,
                                                                          std::string_view defaults_id,
                                                                          const std::optional<std::string>& path);
Result<std::optional<RepoDefaultsRow>, DbError> find_repository_repo_defaults(sqlite::Connection& connection,
                                                                              std::string_view defaults_id,
                                                                              std::string_view repository_id);
Result<std::optional<RepoDefaultsRow>, DbError> find_latest_repository_preference(sqlite::Connection& connection,
                                                                                  std::string_view defaults_id);
Result<std::int64_t, DbError> insert_repo_defaults_row(sqlite::Connection& connection, const RepoDefaultsRow& row);
Result<std::int64_t, DbError> update_repo_defaults_row(sqlite::Connection& connection, const RepoDefaultsRow& row);

// "workspace" for the mode "worktree", else "shared".
std::string_view worktree_level_for_checkout_mode(std::string_view mode);

// The flattened view as its JSON object (keys in their fixed order).
json::object compose_environment_defaults_view(const EnvironmentDefaultsRecord& defaults,
                                               const std::optional<RepoDefaultsRow>& row, bool derive_from_defaults);

Result<json::object, DbError> get_workspace_environment_defaults(sqlite::Connection& connection,
                                                                 std::string_view project_id,
                                                                 const std::optional<std::string>& source_path);
Result<json::object, DbError> get_repository_creation_preference(sqlite::Connection& connection,
                                                                 std::string_view project_id,
                                                                 const std::optional<std::string>& repository_id,
                                                                 const std::optional<std::string>& source_path);
// `worktree_level` is "shared", "workspace" or "task". All writes are one
// transaction (a savepoint inside the caller's).
Result<json::object, DbError> update_repository_creation_preference(sqlite::Connection& connection,
                                                                    std::string_view project_id,
                                                                    const std::optional<std::string>& repository_id,
                                                                    const std::optional<std::string>& source_path,
                                                                    std::string_view worktree_level,
                                                                    const std::optional<std::string>& base_branch);

struct EnvironmentDefaultsUpdate {
    std::optional<std::string> source_checkout_path;
    std::optional<std::string> repository_id;
    std::optional<std::string> checkout_mode;
    std::optional<std::string> base_branch;
    std::optional<std::string> default_checkout_mode;
    std::optional<std::string> workstream_config_id;
};
// The project's defaults and the repository-level row of the source path (or
// the project-wide row) changed in one transaction; the view after it.
Result<json::object, DbError> update_workspace_environment_defaults(sqlite::Connection& connection,
                                                                    std::string_view project_id,
                                                                    const EnvironmentDefaultsUpdate& update);

}  // namespace dovrel::db_bridge::workspaces
