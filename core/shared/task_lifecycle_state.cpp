#include "core/shared/task_lifecycle_state.hpp"

#include "base/text.hpp"

namespace dovrel::shared::task_lifecycle_state {

WorktreeState parse_worktree_state(std::string_view text) {
    return record::parse_enum<WorktreeState>(text::trim(text)).value_or(WorktreeState::unmanaged);
}

IntegrationState parse_integration_state(std::string_view text) {
    return record::parse_enum<IntegrationState>(text::trim(text)).value_or(IntegrationState::not_ready);
}

std::string_view worktree_state_word(WorktreeState state) { return record::to_string(state); }
std::string_view integration_state_word(IntegrationState state) { return record::to_string(state); }

}  // namespace dovrel::shared::task_lifecycle_state
