#pragma once
// The `taskGroups` collection of the `db` domain: creating, changing and
// reordering the ordered groups (columns) of a task board, and starting a
// group's deletion. Every write first passes the workspace guard of the board.

#include "core/domains/db/dispatcher.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view task_groups_collection = "taskGroups";

// One element of `reorderTaskGroups`' `groups`.
struct GroupPosition {
    std::string id;
    std::int64_t position = 0;
};

// The arm of `method`; `deleteTaskGroup` starts the group's durable
// deletion (deletion_starts.hpp) and answers {deletedTaskIds, deletionJob}.
DbResult handle_task_groups_command(std::string_view method, const json::value& args,
                                     const services::db_lifecycle::DatabasePool& database);

}  // namespace dovrel::domains::db
