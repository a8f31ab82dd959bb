#pragma once
// Starting a durable deletion: the job row every deletion start inserts, the
// "resource:deletion-started" announcement made once the job is committed,
// and the start of a workspace's deletion. The deletion runner does the
// removal later; a start only records the job and marks the scope row.

#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/sql.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::string_view resource_deletion_started_channel = "resource:deletion-started";

// A new `ResourceDeletionJob` row; absent optional members are NULL.
struct NewDeletionJob {
    std::string id;
    std::string scope_type;
    std::string scope_id;
    std::optional<std::string> project_id;
    std::optional<std::string> workspace_id;
    std::string mode;
    std::string state = "queued";
    std::string phase = "snapshot";
    std::string requested_by;
    std::optional<std::string> error{};
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> started_at{};
    std::optional<std::string> finished_at{};
};

// INSERT of all fourteen columns.
Result<void, DbError> insert_deletion_job(sqlite::Connection& connection, const NewDeletionJob& job);

// The open job of the scope (state neither "succeeded" nor "recovered"),
// last updated first, or none.
Result<std::optional<std::string>, DbError> find_open_deletion_job(sqlite::Connection& connection,
                                                                   std::string_view scope_type,
                                                                   std::string_view scope_id);

// {"scopeType","scopeId","taskIds"}: task ids without blanks, sorted, unique.
std::string resource_deletion_started_payload(std::string_view scope_type, std::string_view scope_id,
                                              std::vector<std::string> task_ids);
// Emits "resource:deletion-started" with that payload; never fails.
void publish_resource_deletion_started(std::string_view scope_type, std::string_view scope_id,
                                       std::vector<std::string> task_ids);

}  // namespace dovrel::domains::db

namespace dovrel::services::resource_deletion {

enum class DeletionMode { soft_delete, permanent_delete };
std::string_view deletion_mode_text(DeletionMode mode);

inline constexpr std::string_view requested_by_user = "user";
inline constexpr std::string_view requested_by_empty_trash = "empty_trash";

// The job with its progress; a missing job is the not-found error.
Result<db_bridge::workspaces::DeletionJobWithProgress, domains::db::DbError> load_job_row(
    sqlite::Connection& connection, std::string_view job_id);

// Puts a failed job back into the queue, inside the caller's transaction:
// its failed targets pending again, the job "queued" in phase "cleanup"
// without error, and its scope row ("task", "task_group", "workspace",
// "project") marked as being deleted again ("retiring" for a workspace job
// of mode "published_pr_retirement"). Callers check the state themselves.
Result<void, domains::db::DbError> requeue_failed_job(sqlite::Connection& connection,
                                                      const db_bridge::workspaces::DeletionJobWithProgress& job);

// The job by id (not-found when missing), requeued first when it failed,
// answered with its progress.
Result<db_bridge::workspaces::DeletionJobWithProgress, domains::db::DbError> requeue_if_failed(
    sqlite::Connection& connection, std::string_view job_id);

// Under "BEGIN IMMEDIATE": the workspace of the project (any state; none is
// the not-found error) gets a "workspace" job with a runtime target per task
// and a sessions target, and is marked "deleting"; a workspace with an open
// job gets that job back instead. "resource:deletion-started" goes out after
// the commit. The answer is the job with its progress.
Result<db_bridge::workspaces::DeletionJobWithProgress, domains::db::DbError> request_workspace_deletion(
    sqlite::Connection& connection, std::string_view project_id, std::string_view workspace_id, DeletionMode mode,
    std::string_view requested_by);

}  // namespace dovrel::services::resource_deletion
