#pragma once
// The `boards` collection of the `db` domain: the task boards of a
// project's live workspaces, read with their groups and tasks, created,
// changed and touched. Replies are `BoardDetail`, `BoardSummary` lists
// (board_rows.hpp), a view text or null.

#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/board_rows.hpp"
#include "core/services/db_lifecycle.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::string_view boards_collection = "boards";

// The arm of `method`; the trash and merge methods are board_trash.hpp's.
DbResult handle_boards_command(std::string_view method, const json::value& args,
                                const services::db_lifecycle::DatabasePool& database);

// The project's live boards of the type (board and workspace not trashed),
// accessed last first, then created first, each with its counts.
Result<std::vector<BoardSummary>, DbError> list_task_scoped_rows(sqlite::Connection& connection,
                                                                 std::string_view project_id,
                                                                 std::string_view board_type);
// That project's live board of the type with this id, as a detail; none
// when there is none.
Result<std::optional<BoardDetail>, DbError> lookup_task_scoped_row(sqlite::Connection& connection,
                                                                   std::string_view project_id,
                                                                   std::string_view board_id,
                                                                   std::string_view board_type);

}  // namespace dovrel::domains::db
