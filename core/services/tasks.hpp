#pragma once
// Reading tasks: by id with or without the liveness rules, a task's place in
// the workspace hierarchy, its live scope, and the live check of a task
// group. "Live" is one of three rules, and each reader says which:
//
//   task only            deleted_at IS NULL                   find_task_row
//   task and group       ... and deletion_state IS NULL, group
//                        not trashed nor being deleted        find_task_by_id
//   the whole chain      task, group, board, workspace and
//                        project undeleted, no deletion job   find_live_task_scope,
//                        under way for the task or its group  require_live_task_group
//
// Every reader runs on the connection it is given (pooled or inside the
// caller's transaction) and opens no transaction.

#include "core/services/task_record.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::tasks {

struct TaskWorkspaceContext {
    std::string task_id;
    std::string workspace_id;
    std::string workspace_title;
    std::string project_id;
    std::string project_name;
    std::optional<std::string> base_branch;
};

struct TaskScope {
    std::string task_id;
    std::string group_id;
    std::string board_id;
    std::string workspace_id;
    std::string project_id;
};

// The live task (task and group rule), hydrated; none when there is none.
DbResult<std::optional<Task>> find_task_by_id(sqlite::Connection& connection, std::string_view task_id);
DbResult<std::optional<Task>> find_task_by_id_pooled(const db_lifecycle::DatabasePool& pool, std::string_view task_id);
// The task unless it is in the trash; not hydrated.
DbResult<std::optional<TaskRow>> find_task_row(sqlite::Connection& connection, std::string_view task_id);
// The task whatever its state; the not-found error when there is no row.
DbResult<TaskRow> get_task_row(sqlite::Connection& connection, std::string_view task_id);
// Same statement as `get_task_row` (the agent-session code's name for it).
DbResult<TaskRow> find_task_row_by_id(sqlite::Connection& connection, std::string_view task_id);
// Any task row by id, hydrated; none when missing.
DbResult<std::optional<Task>> find_task_record_any_state(sqlite::Connection& connection, std::string_view task_id);

// Where the task lives, with no deletion conditions.
DbResult<std::optional<TaskWorkspaceContext>> find_task_workspace_context(sqlite::Connection& connection,
                                                                           std::string_view task_id);
// Where the task lives when task, group, board, workspace and project are
// live and the project is not archived.
DbResult<std::optional<TaskWorkspaceContext>> find_live_task_workspace_context(sqlite::Connection& connection,
                                                                                std::string_view task_id);
// The task's scope when the whole chain is live.
DbResult<std::optional<TaskScope>> find_live_task_scope(sqlite::Connection& connection, std::string_view task_id);

// "task group <id> is deleted or being deleted"
std::string group_unavailable_message(std::string_view group_id);
// The group id when the group and its chain are live; otherwise a
// query-builder error with `group_unavailable_message`, so that a
// surrounding transaction rolls back.
DbResult<std::string> require_live_task_group(sqlite::Connection& connection, std::string_view group_id);

// Column `id` of the first row of a statement the caller built and bound.
DbResult<std::optional<std::string>> first_id_row(sqlite::Statement& statement);

// Runs a statement over the 58 columns (bound by the caller) and hydrates
// every row in one batch.
DbResult<std::vector<Task>> load_hydrated_tasks(sqlite::Connection& connection, sqlite::Statement& statement);

// The live tasks of a group for its board: not deleted, not being deleted,
// not a delegated child, group not being deleted; by position.
DbResult<std::vector<Task>> list_group_tasks(sqlite::Connection& connection, std::string_view group_id);

// The groups of the board in the trash or being deleted ("deleting",
// "delete_failed"): most recent deletion request first, then most recently
// trashed.
DbResult<std::vector<std::string>> list_trash_group_ids(sqlite::Connection& connection, std::string_view board_id);
// The tasks that count as deleted within the group, hydrated, by position:
// its trashed tasks, or, while the group itself is being deleted, its
// untrashed ones. A missing group is the not-found error.
DbResult<std::vector<Task>> list_deleted_tasks_in_group(sqlite::Connection& connection, std::string_view group_id);

}  // namespace dovrel::services::tasks
