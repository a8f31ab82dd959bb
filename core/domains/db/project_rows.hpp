#pragma once
// `Project` rows: the full row, its insert and partial update, the lookups
// by id, folder and SSH location, and the camelCase Project record every
// `projects` reply carries.

#include "base/json.hpp"
#include "core/domains/db/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

// One `Project` row, in `project_columns` order.
struct ProjectRow {
    std::string id;
    std::string name;
    std::string project_context;
    std::string path;
    std::string created_at;
    std::string updated_at;
    bool archived = false;
    std::string active_view;
    std::optional<std::string> deleted_at;
    std::string ssh_host;
    std::string ssh_user;
    std::int32_t ssh_port = 22;
    std::string ssh_key_path;
    std::string ssh_remote_path;
    std::string system_context;
    bool worktrees_enabled = false;
    std::int32_t worktree_max_disk_mb = 10240;
    std::string last_accessed;
    std::optional<std::string> deletion_state;
    std::optional<std::string> deletion_job_id;
    std::optional<std::string> deletion_error;
    std::optional<std::string> deletion_requested_at;
    std::string environment_kind;
    std::string environment_display_name;
    std::string environment_config_json;
};

// The 25 stored columns every project query reads, in this order.
extern const std::string_view project_columns;
ProjectRow read_project_row(const sqlite::Statement& statement, int first = 0);

// The values of a new row (24 columns; `deleted_at` stays NULL).
struct NewProject {
    std::string id;
    std::string name;
    std::string project_context;
    std::string path;
    bool archived = false;
    std::string active_view = "workspace";
    std::string ssh_host;
    std::string ssh_user;
    std::int32_t ssh_port = 22;
    std::string ssh_key_path;
    std::string ssh_remote_path;
    std::string environment_kind;
    std::string environment_display_name;
    std::string environment_config_json;
    std::string system_context;
    bool worktrees_enabled = false;
    std::int32_t worktree_max_disk_mb = 10240;
    std::string created_at;
    std::string updated_at;
    std::string last_accessed;
    std::optional<std::string> deletion_state;
    std::optional<std::string> deletion_job_id;
    std::optional<std::string> deletion_error;
    std::optional<std::string> deletion_requested_at;
};

// Absent (not written), or written with a value or NULL.
template <class T>
using Nullable = std::optional<std::optional<T>>;

// A partial update: only present members are written, in member order.
struct ProjectUpdate {
    std::optional<std::string> name;
    std::optional<std::string> project_context;
    std::optional<std::string> path;
    std::optional<bool> archived;
    std::optional<std::string> active_view;
    Nullable<std::string> deleted_at;
    std::optional<std::string> ssh_host;
    std::optional<std::string> ssh_user;
    std::optional<std::int32_t> ssh_port;
    std::optional<std::string> ssh_key_path;
    std::optional<std::string> ssh_remote_path;
    std::optional<std::string> environment_kind;
    std::optional<std::string> environment_display_name;
    std::optional<std::string> environment_config_json;
    std::optional<std::string> system_context;
    std::optional<bool> worktrees_enabled;
    std::optional<std::int32_t> worktree_max_disk_mb;
    std::optional<std::string> updated_at;
    std::optional<std::string> last_accessed;
    Nullable<std::string> deletion_state;
    Nullable<std::string> deletion_job_id;
    Nullable<std::string> deletion_error;
    Nullable<std::string> deletion_requested_at;

    bool empty() const;
};

// The location and environment columns a new workspace copies.
struct ProjectLocation {
    std::string path;
    std::string ssh_host;
    std::string ssh_user;
    std::int32_t ssh_port = 22;
    std::string ssh_key_path;
    std::string ssh_remote_path;
    std::string environment_kind;
    std::string environment_display_name;
    std::string environment_config_json;
    std::string system_context;
};

Result<std::int64_t, DbError> insert_project_row(sqlite::Connection& connection, const NewProject& project);
// A missing row is the not-found error.
Result<ProjectRow, DbError> load_project_row(sqlite::Connection& connection, std::string_view id);
// A missing row is none.
Result<std::optional<ProjectRow>, DbError> get_project_row(sqlite::Connection& connection, std::string_view id);
// An empty update is the no-changes error; otherwise the affected rows.
Result<std::int64_t, DbError> update_project_row(sqlite::Connection& connection, std::string_view id,
                                                 const ProjectUpdate& update);

// The first row with this path and archived flag, not in the trash, accessed
// last (then updated last).
Result<std::optional<ProjectRow>, DbError> find_project_by_path(sqlite::Connection& connection, std::string_view path,
                                                                bool archived);

// Creation's reuse lookups: live rows (neither trashed nor under deletion),
// newest `updated_at` first.
Result<std::optional<ProjectRow>, DbError> find_live_project_by_path(sqlite::Connection& connection,
                                                                     std::string_view path);
Result<std::optional<ProjectRow>, DbError> find_live_project_by_ssh_location(sqlite::Connection& connection,
                                                                             std::string_view host,
                                                                             std::string_view user,
                                                                             std::string_view remote_path);
Result<void, DbError> touch_project_last_accessed(sqlite::Connection& connection, std::string_view id,
                                                  std::string_view now);
// A missing row is the not-found error.
Result<ProjectLocation, DbError> load_project_location(sqlite::Connection& connection, std::string_view id);

// Live projects (not trashed, not under deletion), archived ones only when
// asked; accessed last first, then updated last.
Result<std::vector<ProjectRow>, DbError> list_projects(sqlite::Connection& connection, bool include_archived);
// Trashed during the last 30 days, most recently trashed first.
Result<std::vector<ProjectRow>, DbError> list_trashed_projects(sqlite::Connection& connection);

// The 26-key camelCase record.
json::object encode_project_record(const ProjectRow& row);
json::value encode_optional_project(const std::optional<ProjectRow>& row);
json::array encode_project_list(const std::vector<ProjectRow>& rows);

}  // namespace dovrel::domains::db
