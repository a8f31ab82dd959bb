#pragma once
// The trash and merge methods of the `boards` collection. The trash of a
// project is its trashed task boards, in any of its workspaces (deleted
// ones too); the listing shows those trashed within the last 30 days by the
// database clock. Removal for good takes the board's groups, their tasks
// and the tasks' terminal conversation bindings with it, statement by
// statement.

#include "core/domains/db/board_rows.hpp"
#include "core/domains/db/dispatcher.hpp"

#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::string_view merge_into_itself_message =
    "invalid argument: sourceBoardId and targetBoardId name the same board";

// The id of the project's live task board (board and workspace not trashed)
// with ?2 = board id, ?1 = project id.
const std::string& live_board_id_sql();
// Puts the project's live board into the trash; the number of rows changed.
Result<std::int64_t, DbError> trash_live_board(sqlite::Connection& connection, std::string_view project_id,
                                               std::string_view board_id, std::string_view now);

// Puts the project's live board into the trash and, when it was live,
// announces "resource:deletion-started" for it with its task ids; null.
DbResult delete_board(sqlite::Connection& connection, std::string_view project_id, std::string_view board_id);

// The project's trashed boards of the last 30 days, last trashed first,
// counting all their groups and those groups' tasks.
Result<std::vector<BoardSummary>, DbError> list_board_trash(sqlite::Connection& connection,
                                                            std::string_view project_id);
// The board's groups in the trash or being deleted, each with its deleted
// tasks (`TaskGroupRecord`s).
Result<json::array, DbError> list_board_trash_groups(sqlite::Connection& connection, std::string_view board_id);

// Under "BEGIN": refuses while the workspace or project is gone or being
// deleted; the restored board's detail, or null when it was not trashed.
DbResult restore_board(sqlite::Connection& connection, std::string_view project_id, std::string_view board_id);
// The project's trashed board with its groups and tasks; null either way.
DbResult permanent_delete_board(sqlite::Connection& connection, std::string_view project_id,
                                std::string_view board_id);
// Every trashed board of the project, whatever its age.
DbResult empty_board_trash(sqlite::Connection& connection, std::string_view project_id);
// Under "BEGIN IMMEDIATE": the source's live groups go, in position order,
// after the target's last live group; the source goes into the trash. The
// target's detail. Equal ids are refused before any database work.
DbResult merge_boards(sqlite::Connection& connection, std::string_view project_id, std::string_view source_id,
                      std::string_view target_id);

}  // namespace dovrel::domains::db
