#include "core/services/task_worktree_events.hpp"

#include "base/log.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/tasks.hpp"
#include "core/shared/task_lifecycle_state.hpp"

#include <mutex>

namespace dovrel::services::task_worktree_events {
namespace {

constexpr std::string_view update_keys[] = {"worktreeState",          "worktreeStateUpdatedAt", "worktreePath",
                                             "worktreeBranch",         "baseBranch",             "baseCommit",
                                             "worktreeLastVerifiedAt", "worktreeLastError",      "worktreeLastErrorCode"};

}  // namespace

void publish_worktree_transition(runtime::TaskWorktreeStateChanged transition) {
    std::string task_id = transition.owner_id;
    auto delivery = runtime::DomainEventHub::global().publish(runtime::make_domain_event(
        std::string(event_source), std::move(task_id), runtime::DomainEventPayload{std::move(transition)}));
    for (const auto& failure : delivery.failures) {
        log::event(log::Level::warn, log_target, "task worktree transition subscriber failed after commit",
                   {{"subscriber", json::text_value(failure.subscriber)}, {"error", json::text_value(failure.error)}});
    }
}

std::string worktree_state_word(tasks::WorktreeState state) {
    return std::string(shared::task_lifecycle_state::worktree_state_word(state));
}

json::object worktree_updates(const tasks::Task& task) {
    auto camel = tasks::task_to_json_value(task, tasks::TaskKeys::camel_case);
    json::object updates;
    for (auto key : update_keys) {
        const auto* value = camel.if_contains(key);
        updates[key] = value ? *value : json::value(nullptr);
    }
    return updates;
}

std::expected<std::optional<tasks::Task>, std::string> reload_task_for_broadcast(sqlite::Connection& connection,
                                                                          std::string_view task_id) {
    auto task = tasks::find_task_record_any_state(connection, task_id);
    if (!task) return std::unexpected(task.error().message);
    return std::move(*task);
}

std::expected<void, std::string> broadcast_worktree_state(const runtime::DomainEvent& event) {
    const auto* transition = std::get_if<runtime::TaskWorktreeStateChanged>(&event.payload.value);
    // Only a task's own worktree has a task to reload; workspace-level
    // transitions reach clients through the workspace's own events.
    if (!transition || transition->owner_type != "task") return {};
    const std::string& task_id = transition->owner_id;
    auto pool = db_lifecycle::current_database();
    if (!pool)
        return std::unexpected("task worktree event database is unavailable: " +
                               std::string(db_lifecycle::not_initialized_message));
    auto connection = pool->get();
    if (!connection)
        return std::unexpected("failed to acquire task worktree event connection: " + connection.error().message);
    auto task = reload_task_for_broadcast(**connection, task_id);
    if (!task) return std::unexpected("failed to reload committed task worktree state: " + task.error());
    if (!*task) return std::unexpected("task " + task_id + " disappeared before worktree broadcast");
    json::object payload;
    payload["taskId"] = json::text_value(task_id);
    payload["workspaceId"] =
        transition->workspace_id ? json::text_value(*transition->workspace_id) : json::value(nullptr);
    payload["updates"] = worktree_updates(**task);
    runtime::event_emitter::emit(std::string(channel), json::write(payload));
    return {};
}

void register_broadcast_subscriber() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime::DomainEventHub::global().subscribe(std::string(subscriber_name),
                                                    runtime::DomainEventKind::task_worktree_state_changed,
                                                    &broadcast_worktree_state);
    });
}

}  // namespace dovrel::services::task_worktree_events
