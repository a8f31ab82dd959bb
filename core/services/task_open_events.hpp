#pragma once
// Task open events: the user opened or closed a task. The open list of the
// task's workspace and the inbox state they update are kept by the
// workspace open-task list, which this build does not have yet: until it
// does, recording an event fails with `open_events_unavailable_message`
// rather than claiming a change. Also lists of ids kept in a text column
// (task open events, resource deletion).

#include "core/services/db_lifecycle.hpp"
#include "core/sqlite/connection.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::task_open_events {

// A compact JSON array of the strings; none for an empty list.
std::optional<std::string> encode_string_list(const std::vector<std::string>& list);

inline constexpr std::string_view open_events_unavailable_message =
    "task open events cannot be recorded: the workspace open-task list is not available";

// Whether the workspace's open list changed.
Result<bool, db_lifecycle::DbError> record_task_opened(sqlite::Connection& connection, std::string_view task_id);
Result<bool, db_lifecycle::DbError> record_task_closed(sqlite::Connection& connection, std::string_view task_id);

}  // namespace dovrel::services::task_open_events
