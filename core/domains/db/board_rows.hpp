#pragma once
// Boards and task groups as the `db` domain reads and writes them: the
// `Board` and `TaskGroup` rows, the board tree (board, its project, its live
// groups and their tasks) and its JSON shapes, the insert of a group and of
// a workspace's boards, and the guard that refuses work on a workspace that
// is being deleted.

#include "base/json.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::string_view task_board_type = "task";
inline constexpr std::string_view tamberlowtion_board_type = "tamberlowtion";
inline constexpr std::string_view task_board_title = "Task Board";
inline constexpr std::string_view tamberlowtion_board_title = "Tamberlowtion Board";

inline constexpr std::string_view workspace_deleting_message = "workspace is being deleted";
inline constexpr std::string_view workspace_delete_failed_message =
    "workspace deletion failed and must be retried or restored";

// One `Board` row, in `board_columns` order.
struct BoardRow {
    std::string id;
    std::string workspace_id;
    std::string board_type;
    std::string title;
    std::string description;
    std::string workspace_context;
    std::string path;
    std::string ssh_host;
    std::string ssh_user;
    std::int32_t ssh_port = 22;
    std::string ssh_key_path;
    std::string ssh_remote_path;
    std::string system_context;
    std::string active_view;
    std::optional<std::string> open_task_ids;
    std::string last_accessed;
    std::string created_at;
    std::string updated_at;
    std::optional<std::string> deleted_at;
    std::string environment_kind;
    std::string environment_display_name;
    std::string environment_config_json;
};

extern const std::string_view board_columns;
BoardRow read_board_row(const sqlite::Statement& statement, int first = 0);

// One `TaskGroup` row, in `task_group_columns` order.
struct TaskGroupRow {
    std::string id;
    std::string board_id;
    std::string title;
    std::int32_t position = 0;
    std::string task_group_context;
    bool sequential = false;
    std::optional<std::string> worktree_branch;
    std::string pipeline_status;
    std::int32_t auto_decide_timeout = 60;
    std::optional<std::string> deleted_at;
    std::optional<std::string> deletion_state;
    std::optional<std::string> deletion_job_id;
    std::optional<std::string> deletion_error;
    std::optional<std::string> deletion_requested_at;
};

extern const std::string_view task_group_columns;
TaskGroupRow read_task_group_row(const sqlite::Statement& statement, int first = 0);

// A task of a group in its camelCase reply form.
struct GroupTask {
    std::string group_id;
    json::object record;
};

// The statement of `load_group_tasks`: one parameter, the group ids as a
// JSON array text.
const std::string& group_tasks_sql();

// The live tasks of these groups (not trashed, not under deletion, not a
// delegated child, group not under deletion), by group id then position,
// in one statement. No ids: no statement, no tasks.
Result<std::vector<GroupTask>, DbError> load_group_tasks(sqlite::Connection& connection,
                                                         const std::vector<std::string>& group_ids);

struct GroupDetail {
    TaskGroupRow group;
    json::array tasks;
};

// A board with the project of its workspace and its live groups in
// position order, each with its tasks.
struct BoardDetail {
    BoardRow board;
    std::string project_id;
    std::vector<GroupDetail> groups;
};

struct BoardCounts {
    std::int64_t groups = 0;
    std::int64_t tasks = 0;
    std::int64_t running = 0;
    std::int64_t needs_input = 0;
};

struct BoardSummary {
    BoardRow board;
    std::string project_id;
    BoardCounts counts;
};

// Board, project id, live groups, their tasks: four statements whatever the
// number of groups. None when no board has the id.
Result<std::optional<BoardDetail>, DbError> load_board_tree(sqlite::Connection& connection, std::string_view board_id);
// As `load_board_tree`; a missing board is the not-found error.
Result<BoardDetail, DbError> load_board_detail(sqlite::Connection& connection, std::string_view board_id);
// Distributes the groups' tasks (one statement) and builds the detail.
Result<BoardDetail, DbError> assemble_board_detail(sqlite::Connection& connection, BoardRow board,
                                                   std::string project_id, std::vector<TaskGroupRow> groups);
// One group with its tasks.
Result<GroupDetail, DbError> group_record_with_tasks(sqlite::Connection& connection, TaskGroupRow group);

// Inserts a group (empty context, not sequential, no branch, "idle", 60) and
// reads it back.
Result<TaskGroupRow, DbError> insert_task_group(sqlite::Connection& connection, std::string_view board_id,
                                                std::string_view title, std::int32_t position);
// Three untitled groups at 0, 1, 2; the first failure stops.
Result<void, DbError> create_default_task_groups(sqlite::Connection& connection, std::string_view board_id);

// A board derived from the workspace row, with its starting groups when
// asked; the new board's detail.
Result<BoardDetail, DbError> create_workspace_board(sqlite::Connection& connection,
                                                    const db_bridge::workspaces::WorkspaceRow& workspace,
                                                    std::string_view board_type, std::string_view title,
                                                    bool with_starting_groups);
// The "task" board with its groups, then the "tamberlowtion" board; the task
// board's detail.
Result<BoardDetail, DbError> create_default_boards(sqlite::Connection& connection,
                                                   const db_bridge::workspaces::WorkspaceRow& workspace);

// The workspace of the board with this id, or the id itself when no board
// has it: "deleting"/"retiring" refuse with `workspace_deleting_message`,
// "delete_failed"/"retirement_failed" with `workspace_delete_failed_message`.
Result<void, DbError> ensure_workspace_not_deleting(sqlite::Connection& connection, std::string_view board_or_workspace_id);
// The same guard given a board id.
Result<void, DbError> ensure_board_workspace_writable(sqlite::Connection& connection, std::string_view board_id);

// JSON shapes (keys in record order; board times in ISO form).
json::object encode_board_record(const BoardRow& board, std::string_view project_id);
json::object encode_task_group_record(const TaskGroupRow& group, json::array tasks);
json::object encode_board_detail(BoardDetail detail);
json::value encode_optional_board_detail(std::optional<BoardDetail> detail);
json::array encode_board_summaries(const std::vector<BoardSummary>& summaries);

}  // namespace dovrel::domains::db
