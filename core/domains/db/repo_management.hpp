#pragma once
// The repositories of projects and workspaces: the discovery limits of the
// settings row, repository rows with their remotes, workstream
// configurations and preview branch states, memberships and their
// reconciliation with what is on disk, and the shared repository selection
// of a workspace with its synchronisation.
//
// Every operation runs on the connection it is given. Timestamps written are
// SQL datetime text ("%Y-%m-%d %H:%M:%S", UTC). Reconciliation never deletes
// a membership or a repository: it marks them "missing", and a walk that hit
// its directory limit marks nothing.

#include "core/db_bridge/workspace_bindings.hpp"
#include "core/domains/db/sql.hpp"
#include "core/git/discovery.hpp"
#include "core/git/repository.hpp"
#include "core/services/repository_rows.hpp"
#include "core/services/workspace_shared_repositories.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::settings {

// The discovery limits of the settings row: the directory limit clamped to
// 1..100000, the depth to 0..12 and the ignored folder names cleaned (an
// unreadable list is logged as "git_repository_discovery_ignored_folders_invalid"
// and gives none). Defaults when the row does not exist yet.
Result<git::discovery::RepositoryDiscoveryLimits, domains::db::DbError>
git_repository_discovery_ignored_folders(sqlite::Connection& connection);

// The ignored folder names of a settings text; none when it is not a JSON
// array of strings.
std::optional<std::set<std::string, std::less<>>> parse_ignored_folders(std::string_view json_text);

}  // namespace dovrel::services::settings

namespace dovrel::services::workspace_worktrees {

// "preview", "dovrel/preview", "tamberlow/preview", "dovrel-preview", or a
// name starting with "dovrel-preview-" or "tamberlow-preview-" (trimmed).
bool is_preview_branch(std::string_view branch);

// The canonical path of a folder that exists and is itself the root of a git
// checkout, or the sentence saying why not.
std::expected<std::string, std::string> validate_checkout_root(std::string_view path);

}  // namespace dovrel::services::workspace_worktrees

namespace dovrel::services::task_environment {

// Refuses a preview branch as the base of work with the sentence naming it.
std::expected<void, std::string> reject_preview_base_branch(std::string_view branch);

}  // namespace dovrel::services::task_environment

namespace dovrel::services::workspace_checkout_containers {

inline constexpr std::string_view container_child_message =
    "Repository checkout must be a direct child of its workspace container.";

// The checkout path when it is a direct child of the container root (both
// resolved, no symbolic link in the way), else the refusal above.
std::expected<std::string, std::string> validate_container_checkout_path(std::string_view container_root,
                                                                         std::string_view checkout_path);

// Whether `checkout` is a worktree of the repository at `source_git_root`,
// registered with it and on `branch`; the failing sentence otherwise.
std::expected<void, std::string> verify_workspace_checkout(std::string_view source_git_root, std::string_view checkout,
                                                           std::string_view branch);

}  // namespace dovrel::services::workspace_checkout_containers

namespace dovrel::services::repo_management {

using domains::db::DbError;
template <class T>
using DbResult = Result<T, DbError>;

// Trimmed; resolved by the file system when the path exists and resolves to
// valid UTF-8; otherwise the trimmed text. Empty means no path.
std::string normalize_repository_path(std::string_view path);

struct RepositoryRemote {
    std::optional<std::string> remote_name;
    std::optional<std::string> remote_url;
    std::optional<std::string> remote_platform;
    friend bool operator==(const RepositoryRemote&, const RepositoryRemote&) = default;
};

// "github", "gitlab", "bitbucket" or none for a remote URL.
std::optional<std::string> remote_platform_from_url(std::string_view url);
// A remote URL without the credentials it may carry: no user information in
// an http(s) URL, no password in any other URL with a scheme.
std::string strip_url_credentials(std::string_view url);
// Sorted by name: the first "origin" on github.com, else the first remote on
// github.com, else the first "origin", else the first.
std::optional<git::repository::ConfigRemote> choose_preferred_remote(std::vector<git::repository::ConfigRemote> remotes);
// The remote of a repository folder, read from its configuration files;
// all absent when nothing can be read. The URL is stored without credentials.
RepositoryRemote read_repository_remote(const std::string& folder);
bool is_github_repository(const std::string& folder);

std::string branch_slug(std::string_view text);
std::string default_preview_branch_name(std::string_view git_root, std::string_view base_branch);
// The first candidate that is non-blank and not a preview branch (trimmed),
// else "main".
std::string choose_base_branch(const std::optional<std::string>& first, const std::optional<std::string>& second);

DbResult<db_bridge::workspaces::RepositoryRecord> load_repository_by_git_root(sqlite::Connection& connection,
                                                                                std::string_view git_root);
DbResult<db_bridge::workspaces::RepositoryRecord> ensure_repository(sqlite::Connection& connection,
                                                                      std::string_view git_root, std::string_view now);
DbResult<void> repair_workspace_base_branch(sqlite::Connection& connection, std::string_view workspace_id,
                                            std::string_view branch);
DbResult<db_bridge::workspaces::WorkstreamConfig> ensure_workstream_config(sqlite::Connection& connection,
                                                                             std::string_view repository_id,
                                                                             std::string_view git_root,
                                                                             std::string_view base_branch);
DbResult<void> ensure_preview_branch_state(sqlite::Connection& connection,
                                           const db_bridge::workspaces::WorkstreamConfig& config);
DbResult<void> upsert_workspace_repository(sqlite::Connection& connection, std::string_view workspace_id,
                                           std::string_view repository_id, std::string_view workspace_path,
                                           bool is_primary, const std::optional<std::string>& workstream_config_id,
                                           std::string_view now);
inline constexpr std::string_view count_active_workspace_memberships_sql =
    "SELECT COUNT(*) AS count FROM WorkspaceRepository WHERE repository_id = ?1 AND status = 'active'";
inline constexpr std::string_view count_active_project_memberships_sql =
    "SELECT COUNT(*) AS count FROM ProjectRepository WHERE repository_id = ?1 AND status = 'active'";
DbResult<std::int64_t> count_active_memberships(sqlite::Connection& connection, std::string_view count_sql,
                                                std::string_view repository_id);
DbResult<void> set_repository_status(sqlite::Connection& connection, std::string_view repository_id,
                                     std::string_view status, std::string_view now);

// The workspace's repositories after reconciliation: with a shared
// selection the selected ones are synchronised; without a checkout
// container the folder is discovered and ready worktree bindings re-bound;
// with one every bound checkout is verified.
DbResult<std::vector<services::WorkspaceRepositoryRow>> reconcile_workspace_repositories(
    sqlite::Connection& connection, std::string_view workspace_id);
// Active memberships of active repositories with their binding and
// workstream settings; for a workspace with a selection only the selected
// repositories, in selection order.
DbResult<std::vector<services::WorkspaceRepositoryRow>> list_workspace_repositories(sqlite::Connection& connection,
                                                                                   std::string_view workspace_id);

// A shared-checkout workspace's memberships and bindings brought in line
// with its selection: git runs first, then everything is written in one
// transaction (a savepoint inside the caller's). No selection: untouched.
DbResult<void> sync_shared_workspace_repositories(sqlite::Connection& connection, std::string_view workspace_id);

DbResult<std::string> load_project_path(sqlite::Connection& connection, std::string_view project_id);
std::optional<std::string> project_relative_path(std::string_view project_folder, std::string_view root);
DbResult<std::vector<services::ProjectRepositoryRow>> list_project_repositories(sqlite::Connection& connection,
                                                                               std::string_view project_id);
DbResult<std::vector<services::ProjectRepositoryRow>> reconcile_project_repositories(sqlite::Connection& connection,
                                                                                    std::string_view project_id);
DbResult<std::optional<std::string>> find_active_project_repository(sqlite::Connection& connection,
                                                                    std::string_view project_id,
                                                                    std::string_view repository_id);
DbResult<std::string> load_repository_git_root(sqlite::Connection& connection, std::string_view repository_id);

inline constexpr std::string_view repository_not_active_message = "repository is not active for this project";
// The branches of a repository that is an active member of the project; the
// refusal above for any other, git's error when git fails.
std::expected<std::vector<git::repository::BranchInfo>, std::string> list_project_repository_branches(
    sqlite::Connection& connection, std::string_view project_id, std::string_view repository_id);

}  // namespace dovrel::services::repo_management

namespace dovrel::services::workspace_shared_repositories {

struct SharedRepositoryEntry {
    std::string repository_id;
    std::string path;
    bool available = false;
    friend bool operator==(const SharedRepositoryEntry&, const SharedRepositoryEntry&) = default;
};

// The selection with the availability of each entry, in selection order;
// none when the workspace has no selection.
Result<std::optional<std::vector<SharedRepositoryEntry>>, domains::db::DbError>
load_shared_repository_selection(sqlite::Connection& connection, std::string_view workspace_id);

}  // namespace dovrel::services::workspace_shared_repositories

namespace dovrel::services::native_repository_setup {

// "stale-result-discarded: " + reason.
std::string stale_result_error(std::string_view reason);
// Refreshes the repository setup of the active context. The daemon keeps no
// active context yet, so this always ends with the first stale reason and
// starts no git.
std::expected<void, std::string> refresh_repository_setup();

}  // namespace dovrel::services::native_repository_setup
