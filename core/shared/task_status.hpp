#pragma once
// The agent status words of tasks as stored and as written to clients. A
// stored word is read leniently (aliases folded, anything unknown is idle);
// a written word is always the canonical one.

#include "core/core_api/task_model.hpp"

#include <string_view>

namespace dovrel::shared::task_status {

using core_api::AgentStatus;

// Trimmed; "" and "idle" give idle, "spawning" and "starting" starting,
// "waiting" and "needs_input" needs_input, each other canonical word its
// value, anything else idle. Exact, case-sensitive.
AgentStatus parse_agent_status(std::string_view text);

// "idle", "starting", "running", "needs_input", "completed", "error",
// "terminated" or "draft".
std::string_view agent_status_word(AgentStatus status);

}  // namespace dovrel::shared::task_status
