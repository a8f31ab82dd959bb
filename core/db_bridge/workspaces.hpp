#pragma once
// Workspace rows as the database layer reads them: the full `Workspace` row,
// the project's current workspace, and the notice that tells an agent its
// workspace lives on a remote server.

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ------------------------------------------------------------ lookups

// The live row (neither trashed nor being deleted) with this id in this
// project, or none.
sqlite::Result<std::optional<WorkspaceRow>> find_project_workspace(sqlite::Connection& connection,
                                                                   std::string_view project_id,
                                                                   std::string_view workspace_id);
// The live row with this id in any project, or none.
sqlite::Result<std::optional<WorkspaceRow>> find_active_workspace_by_id(sqlite::Connection& connection,
                                                                        std::string_view workspace_id);
// The project's live workspace accessed last; no row is the not-found error.
inline sqlite::Result<WorkspaceRow> find_latest_project_workspace(sqlite::Connection& connection,
                                                                  std::string_view project_id) {
    return find_current_project_workspace(connection, project_id);
}
// The row with this id, or none.
sqlite::Result<std::optional<WorkspaceRow>> find_workspace_row(sqlite::Connection& connection,
                                                               std::string_view workspace_id);

// "shared", "workspace" or "task" after trimming, exactly; anything else
// fails with "invalid workspace worktree level: <trimmed text>".
std::expected<std::string, std::string> parse_worktree_level(std::string_view text);

// ------------------------------------------------------------ trash and counts

// The trash listing's window: deleted within the last 30 days.
inline constexpr std::string_view trash_window_condition = "julianday(deleted_at) > julianday('now', '-30 days')";

// The project's rows with `deleted_at` set that meet `condition` (one of the
// fixed conditions above, never outside text), most recently trashed first.
sqlite::Result<std::vector<WorkspaceRow>> list_trashed_workspaces(sqlite::Connection& connection,
                                                                  std::string_view project_id,
                                                                  std::string_view condition);
// Every trashed row's id, whatever its age.
sqlite::Result<std::vector<std::string>> list_trashed_workspace_ids(sqlite::Connection& connection,
                                                                    std::string_view project_id);

// The `_count` object of a listed workspace.
struct WorkspaceCounts {
    std::int64_t groups = 0;
    std::int64_t tasks = 0;
    std::int64_t running = 0;
    std::int64_t needs_input = 0;
    friend bool operator==(const WorkspaceCounts&, const WorkspaceCounts&) = default;
};
struct WorkspaceWithCounts {
    WorkspaceRow workspace;
    WorkspaceCounts counts;
};

// Live task groups of the workspace's live "task" boards, their live tasks
// that are no delegation's child, of those the running ("running" or
// "starting") and the waiting ("needs_input") ones; a few statements per
// workspace, the first failure ends the whole list.
sqlite::Result<std::vector<WorkspaceWithCounts>> attach_workspace_counts(sqlite::Connection& connection,
                                                                         std::vector<WorkspaceRow> rows);

// The project's live workspaces (accessed last first, then created first),
// counted in one aggregated statement.
sqlite::Result<std::vector<WorkspaceWithCounts>> list_project_workspaces_with_counts(sqlite::Connection& connection,
                                                                                     std::string_view project_id);

// ------------------------------------------------------------ update

// Absent (not written), or written with a value or NULL.
template <class T>
using PatchValue = std::optional<std::optional<T>>;

// A partial update of one row; `updated_at` is always written.
struct WorkspacePatch {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> path;
    std::optional<std::string> workspace_context;
    std::optional<std::string> ssh_host;
    std::optional<std::string> ssh_user;
    std::optional<std::int32_t> ssh_port;
    std::optional<std::string> ssh_key_path;
    std::optional<std::string> ssh_remote_path;
    std::optional<std::string> environment_kind;
    std::optional<std::string> environment_display_name;
    std::optional<std::string> environment_config_json;
    std::optional<std::string> system_context;
    std::optional<std::string> active_view;
    PatchValue<std::string> open_task_ids;
    PatchValue<std::string> open_create_pr_draft_id;
    PatchValue<std::string> base_branch;
    PatchValue<std::string> active_process_id;
    std::optional<std::string> last_accessed;
    PatchValue<std::string> deleted_at;
    PatchValue<std::string> deletion_state;
    PatchValue<std::string> deletion_job_id;
    PatchValue<std::string> deletion_error;
    PatchValue<std::string> deletion_requested_at;
    std::optional<std::string> workspace_mode;
    PatchValue<std::string> workspace_root_path;
    PatchValue<std::string> primary_repository_id;
    PatchValue<std::string> env_profile_id;
    std::optional<std::string> setup_state;
    std::optional<std::string> env_state_json;
    PatchValue<std::string> active_preview_id;
    PatchValue<std::string> active_writer_session_id;
    PatchValue<std::string> default_terminal_cwd;
    std::string updated_at;
};

// Updates the row with this id and project; the number of rows changed.
// `extra_condition` narrows the rows further (a fixed text such as
// `live_condition`, never outside text).
sqlite::Result<std::int64_t> update_workspace_row(sqlite::Connection& connection, std::string_view project_id,
                                                  std::string_view workspace_id, const WorkspacePatch& patch,
                                                  std::string_view extra_condition = {});
inline constexpr std::string_view live_condition = "deleted_at IS NULL AND deletion_state IS NULL";

// ------------------------------------------------------------ JSON forms

// The keys a record assembled across environments carries; a record built
// from a row has none.
struct EnvironmentKeys {
    std::optional<std::string> environment_id{};
    std::optional<std::string> origin_environment_id{};
    std::optional<std::vector<std::string>> environment_ids{};
};

// Optional path text: null when absent, bytes that are not UTF-8 replaced.
json::value serialize_optional_bytes_lossy(const std::optional<std::string>& path);

// The camelCase `Workspace` record: 39 keys, then the environment keys that
// are present. Times in ISO form except `lastAccessed`.
json::object workspace_to_json_value(const WorkspaceRow& row, const EnvironmentKeys& environment = {});
json::value optional_workspace_to_json_value(const std::optional<WorkspaceRow>& row);
// Each workspace followed by `_count` {groups, tasks, running, needsInput}.
json::array workspace_list_to_json_value(const std::vector<WorkspaceWithCounts>& list);
// The row as stored, snake_case keys in `workspace_columns` order.
json::object workspace_row_to_snake_json(const WorkspaceRow& row);

// ------------------------------------------------------------ deletion jobs

// A `ResourceDeletionJob` row with its target counts.
struct DeletionJobWithProgress {
    std::string id;
    std::string scope_type;
    std::string scope_id;
    std::optional<std::string> project_id{};
    std::optional<std::string> workspace_id{};
    std::string mode;
    std::string state;
    std::string phase;
    std::string requested_by{};
    std::optional<std::string> error{};
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> started_at{};
    std::optional<std::string> finished_at{};
    std::int64_t total_targets = 0;
    std::int64_t completed_targets = 0;
    std::int64_t failed_targets = 0;
};

// The 15-key job object (`id`, `scopeType`, ..., `finishedAt`), times as
// stored.
json::object encode_deletion_job(const DeletionJobWithProgress& job);
inline json::object write_deletion_job_json(const DeletionJobWithProgress& job) { return encode_deletion_job(job); }

// "IMPORTANT: You are working on a REMOTE SERVER.\n..." naming user, host and
// remote directory when all three are non-empty (untrimmed); otherwise "".
std::string remote_workspace_prompt_notice(std::string_view host, std::string_view user,
                                           std::string_view remote_path);

}  // namespace dovrel::db_bridge::workspaces
