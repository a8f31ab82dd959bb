#pragma once
// The words of a task's worktree and integration states. Stored text is
// trimmed; an empty or unknown word reads as the first state.

#include "base/record.hpp"

#include <string_view>

namespace dovrel::shared::task_lifecycle_state {

enum class WorktreeState {
    unmanaged,
    setup_pending,
    provisioning,
    ready,
    missing,
    broken,
    recreating,
    cleanup_pending,
    cleaned,
    setup_failed,
    cleanup_failed,
};
DOVREL_TEXT_ENUM(WorktreeState, "unmanaged", "setup_pending", "provisioning", "ready", "missing", "broken", "recreating",
                 "cleanup_pending", "cleaned", "setup_failed", "cleanup_failed")

enum class IntegrationState { not_ready, pending, integrating, conflicted, failed, integrated, applied };
DOVREL_TEXT_ENUM(IntegrationState, "not_ready", "pending", "integrating", "conflicted", "failed", "integrated",
                 "applied")

WorktreeState parse_worktree_state(std::string_view text);
IntegrationState parse_integration_state(std::string_view text);
std::string_view worktree_state_word(WorktreeState state);
std::string_view integration_state_word(IntegrationState state);

}  // namespace dovrel::shared::task_lifecycle_state
