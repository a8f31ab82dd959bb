#pragma once
// The guard every writer of a task's agent fields runs first: while an agent
// switch of the task is unsettled (a `TaskAgentSwitchJob` row of the task
// whose `settled_at` is NULL), the task's agent fields belong to the switch.

#include "core/services/db_lifecycle.hpp"

#include <string>
#include <string_view>

namespace dovrel::sqlite {
class Connection;
}

namespace dovrel::services::task_agent_switch_jobs {

inline constexpr std::string_view switch_in_progress_code = "task_agent_switch_in_progress";

// "task_agent_switch_in_progress: an agent switch of task <id> is in progress"
std::string switch_in_progress_message(std::string_view task_id);

// Nothing when the task has no unsettled switch; otherwise a query-builder
// error with `switch_in_progress_message` (so a surrounding transaction rolls
// back). Database errors are returned.
Result<void, db_lifecycle::DbError> ensure_no_switch_in_progress(sqlite::Connection& connection,
                                                                 std::string_view task_id);

}  // namespace dovrel::services::task_agent_switch_jobs
