#pragma once
// "task:created": published once a new task row is committed, with the
// task's snake_case record as member "task".

#include "base/json.hpp"

#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view task_created_channel = "task:created";

// Emits {"task": task} on "task:created" through the process-wide emitter.
void publish_task_created(const json::value& task);

}  // namespace dovrel::domains::db
