#pragma once
// A committed change of a task worktree's state, in both directions: the
// worktree engine announces it on the domain event hub once its transaction
// has committed, and the broadcast subscriber turns it into a `task:updated`
// client event built from the task as the database now holds it (reloaded
// on a pooled connection of its own), so clients never see an uncommitted
// state. Subscriber failures are logged and never undo the transition.
//
//   services::task_worktree_events::publish_worktree_transition(transition);

#include "base/json.hpp"
#include "core/runtime/domain_events.hpp"
#include "core/services/task_record.hpp"
#include "core/sqlite/connection.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::task_worktree_events {

inline constexpr std::string_view event_source = "task_worktree_engine";
inline constexpr std::string_view subscriber_name = "task_worktree_state_broadcast_subscriber";
inline constexpr std::string_view log_target = "dovrel_core::services::task_worktree_events";
inline constexpr std::string_view channel = "task:updated";

// Publishes the transition; each failing subscriber is logged at WARN as
// "task worktree transition subscriber failed after commit".
void publish_worktree_transition(runtime::TaskWorktreeStateChanged transition);

// The subscriber body: other events pass; a task transition emits
// `task:updated` {taskId, workspaceId, updates} with the nine worktree
// fields of the reloaded task.
std::expected<void, std::string> broadcast_worktree_state(const runtime::DomainEvent& event);

// The hydrated task whatever its state, none when the row is gone.
std::expected<std::optional<tasks::Task>, std::string> reload_task_for_broadcast(sqlite::Connection& connection,
                                                                          std::string_view task_id);

std::string worktree_state_word(tasks::WorktreeState state);

// The `updates` object: the nine worktree members in their fixed order.
json::object worktree_updates(const tasks::Task& task);

// Registers the broadcast subscriber on the global hub (once per process).
void register_broadcast_subscriber();

}  // namespace dovrel::services::task_worktree_events
