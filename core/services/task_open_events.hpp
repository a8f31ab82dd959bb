#pragma once
// Task open events: the user opened or closed a task (a tab of the desktop).
// Each workspace keeps the tasks the user has open in `open_task_ids` of its
// `Workspace` row: a JSON array of task ids in opening order, NULL when none
// is open. Opening a task appends it, records when it was last accessed and
// clears its "needsInput" inbox notifications (each with a handled receipt);
// closing removes it.
//
// Readers of the list tolerate damage: each entry trimmed, blanks, repeats
// and entries that are not texts dropped, anything but a JSON array read as
// empty.
// Writers store the cleaned list. The list's read and write run in one
// "BEGIN IMMEDIATE" transaction, so that two openings in one workspace both
// stay; so do the receipts and the removal of the notifications.
//
// Also here: lists of ids kept in a text column (resource deletion too).

#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::task_open_events {

// A compact JSON array of the strings; none for an empty list.
std::optional<std::string> encode_string_list(const std::vector<std::string>& list);
// The texts of a JSON list, each trimmed, blanks and other values dropped,
// each kept once in the order first seen; anything that is not a JSON list
// gives an empty list.
std::vector<std::string> decode_string_list(std::string_view json_text);

inline constexpr std::string_view opened_workspace_reason = "opened_workspace";

struct TaskOpened {
    bool list_changed = false;
    std::uint64_t cleared_notifications = 0;
};

// The raw `open_task_ids` of the workspace row with both ids; none when the
// row is missing or the value is NULL.
Result<std::optional<std::string>, db_lifecycle::DbError> load_workspace_open_task_ids(sqlite::Connection& connection,
                                                                                       std::string_view workspace_id,
                                                                                       std::string_view project_id);
// Writes `open_task_ids` (NULL for none) and `updated_at`; whether a row changed.
Result<bool, db_lifecycle::DbError> store_workspace_open_task_ids(sqlite::Connection& connection,
                                                                  std::string_view workspace_id,
                                                                  std::string_view project_id,
                                                                  const std::optional<std::string>& encoded);

// None when no such task exists. The connection must not be inside a
// transaction. Database errors are returned; steps already done stay.
Result<std::optional<TaskOpened>, db_lifecycle::DbError> mark_task_opened(sqlite::Connection& connection,
                                                                          std::string_view task_id);
// Whether the list changed (false for a task that does not exist).
Result<bool, db_lifecycle::DbError> mark_task_closed(sqlite::Connection& connection, std::string_view task_id);

// The open and close events as the terminal methods and the `taskEvents`
// collection record them: whether the workspace's open list changed.
Result<bool, db_lifecycle::DbError> record_task_opened(sqlite::Connection& connection, std::string_view task_id);
Result<bool, db_lifecycle::DbError> record_task_closed(sqlite::Connection& connection, std::string_view task_id);

}  // namespace dovrel::services::task_open_events
