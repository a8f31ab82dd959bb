#include "core/shared/task_status.hpp"

#include "base/text.hpp"

namespace dovrel::shared::task_status {

AgentStatus parse_agent_status(std::string_view text) {
    const std::string_view word = text::trim(text);
    if (word == "spawning") return AgentStatus::starting;
    if (word == "waiting") return AgentStatus::needs_input;
    return record::parse_enum<AgentStatus>(word).value_or(AgentStatus::idle);
}

std::string_view agent_status_word(AgentStatus status) { return record::to_string(status); }

std::optional<AgentStatus> agent_status_from_canonical_word(std::string_view text) {
    return record::parse_enum<AgentStatus>(text);
}

std::optional<TaskPhase> task_phase_from_word(std::string_view text) { return record::parse_enum<TaskPhase>(text); }

std::string_view task_phase_word(TaskPhase phase) { return record::to_string(phase); }

}  // namespace dovrel::shared::task_status
