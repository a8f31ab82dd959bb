#pragma once
// The agent status and task phase words of tasks as stored and as written
// to clients. A stored or requested status word is read leniently (trimmed,
// two legacy aliases folded, anything unknown is idle); a written word is
// always the canonical one.

#include "base/record.hpp"

#include <optional>
#include <string_view>

namespace dovrel::shared::task_status {

enum class AgentStatus { idle, starting, running, needs_input, completed, error, terminated, draft };
DOVREL_TEXT_ENUM(AgentStatus, "idle", "starting", "running", "needs_input", "completed", "error", "terminated", "draft")

enum class TaskPhase { drafting, planning, execution };
DOVREL_TEXT_ENUM(TaskPhase, "drafting", "planning", "execution")

// Trimmed; "" and "idle" give idle, "spawning" and "starting" starting,
// "waiting" and "needs_input" needs_input, each other canonical word its
// value, anything else idle. Exact, case-sensitive. Never fails.
AgentStatus parse_agent_status(std::string_view text);

// "idle", "starting", "running", "needs_input", "completed", "error",
// "terminated" or "draft".
std::string_view agent_status_word(AgentStatus status);

// Exactly one of the eight canonical words (no trimming, no aliases).
std::optional<AgentStatus> agent_status_from_canonical_word(std::string_view text);

// The phase words matched exactly.
std::optional<TaskPhase> task_phase_from_word(std::string_view text);
std::string_view task_phase_word(TaskPhase phase);

}  // namespace dovrel::shared::task_status
