#include "core/shared/task_status.hpp"

#include "base/record.hpp"
#include "base/text.hpp"

namespace dovrel::shared::task_status {

AgentStatus parse_agent_status(std::string_view text) {
    const std::string_view word = text::trim(text);
    if (word == "spawning") return AgentStatus::starting;
    if (word == "waiting") return AgentStatus::needs_input;
    return record::parse_enum<AgentStatus>(word).value_or(AgentStatus::idle);
}

std::string_view agent_status_word(AgentStatus status) { return record::to_string(status); }

}  // namespace dovrel::shared::task_status
