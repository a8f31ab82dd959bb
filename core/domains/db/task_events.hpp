#pragma once
// "task:created": published once a new task row is committed, with the
// task's snake_case record as member "task"; and the `taskEvents`
// collection of the `db` domain, through which the desktop reports that the
// user opened or closed a task.

#include "base/json.hpp"
#include "core/domains/db/dispatcher.hpp"

#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view task_created_channel = "task:created";

// Emits {"task": task} on "task:created" through the process-wide emitter.
void publish_task_created(const json::value& task);

inline constexpr std::string_view task_events_collection = "taskEvents";

// `taskOpened` / `taskClosed` {taskId, source} (both required text, other
// keys ignored): {"ok": whether the task's open list changed}.
DbResult handle_task_events_command(std::string_view method, const json::value& args,
                                    const services::db_lifecycle::DatabasePool& database);

}  // namespace dovrel::domains::db
