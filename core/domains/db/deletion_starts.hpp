#pragma once
// The durable deletion starts of a project, a task group and a task. Each
// records what the deletion runner must do, under "BEGIN IMMEDIATE": a
// `ResourceDeletionJob` with its first targets and a "deleting" mark on the
// scope row, and announces "resource:deletion-started" once that commit
// succeeded. Nothing is removed here. A repeated start answers the job the
// scope already has (requeued first when it failed), so it never makes a
// second job, adds no target and keeps the first request time.

#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/sql.hpp"
#include "core/services/db_lifecycle.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

using DeletionJob = db_bridge::workspaces::DeletionJobWithProgress;

inline constexpr std::string_view requested_by_task_group_delete = "task_group_delete";
inline constexpr std::string_view requested_by_task_delete = "task_delete";
inline constexpr std::string_view task_deletion_in_group_message =
    "task group contains a task deletion that must finish first";
inline constexpr std::string_view delegation_cycle_prefix = "delegated task hierarchy repeats task ";

// The project's job ("project" scope): with no job yet, a new one with a
// "task_runtime" target per task of the project, a "scope_sessions" target
// for the project and one per workspace row (deleted or not), and the
// project marked "deleting". With a job named by the project's
// `deletion_job_id`, that job whatever its state (requeued when failed); the
// mode of a later request does not change it. A missing project is the
// not-found error.
Result<DeletionJob, DbError> request_project_deletion(sqlite::Connection& connection, std::string_view project_id,
                                                      bool permanent, std::string_view requested_by);

struct TaskGroupDeletionStart {
    std::vector<std::string> task_ids;  // live tasks of the group, by position
    DeletionJob job;
};

// The group's job ("task_group" scope). The board's workspace must be
// writable (its guard's message otherwise, nothing written); the group, its
// board, workspace and project must be live (not-found otherwise); no task
// of the group may be under deletion (`task_deletion_in_group_message`).
// An open job of the group is answered instead, requeued when failed.
Result<TaskGroupDeletionStart, DbError> start_task_group_deletion(sqlite::Connection& connection,
                                                                  std::string_view board_id,
                                                                  std::string_view group_id);

// The root followed by every task delegated from it, level by level, each
// level by delegation time then delegation id. A task met twice fails with
// `delegation_cycle_prefix` and its id.
Result<std::vector<std::string>, DbError> collect_delegated_task_ids(sqlite::Connection& connection,
                                                                     std::string_view root_task_id);

struct TaskDeletionStart {
    std::vector<std::string> task_ids;  // every collected id, root first
    std::optional<DeletionJob> job;     // the root's job; none when the root was already deleted
};

// Starts the deletion of the task and of every task delegated from it,
// deepest first and the root last: per live task one transaction with its
// own "task" job (or its open job, requeued when failed), one
// "task_runtime" target and the "deleting" mark, then one announcement. A
// delegation cycle writes nothing; a failure stops at that task, and the
// tasks handled before keep their jobs. Takes its own pooled connection.
Result<TaskDeletionStart, DbError> start_task_deletion(const services::db_lifecycle::DatabasePool& database,
                                                       std::string_view root_task_id);

// `start_task_deletion` as a job of the "task-delete" serial queue; waits
// for its one result. A queue that cannot run it answers its error.
Result<TaskDeletionStart, DbError> run_task_deletion_on_queue(const services::db_lifecycle::DatabasePool& database,
                                                              std::string root_task_id);

}  // namespace dovrel::domains::db
