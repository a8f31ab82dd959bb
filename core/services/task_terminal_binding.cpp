#include "core/services/task_terminal_binding.hpp"

#include "core/runtime/domain_events.hpp"
#include "core/runtime/event_emitter.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace dovrel::services::task_terminal_binding {

namespace {

struct BindingMap {
    std::mutex mutex;  // short, I/O-free sections; publication happens after release
    std::map<std::string, TaskTerminalBinding, std::less<>> bindings;
};

BindingMap& binding_map() {
    static BindingMap map;
    return map;
}

template <class T>
std::optional<T> either(const std::optional<T>& given, std::optional<T> fallback) {
    return given ? given : fallback;
}

// Whether an exit or dormancy event concerns the stored binding at all.
bool applies_to(const TaskTerminalBinding& base, const TaskTerminalLifecycleEvent& event) {
    if (event.event != LifecycleEvent::session_exited && event.event != LifecycleEvent::session_dormant) return true;
    if (base.status == BindingStatus::runtime_dormant) return false;
    if (event.event == LifecycleEvent::session_dormant && event.previousSessionId)
        return event.previousSessionId == base.sessionId;
    if (event.event == LifecycleEvent::session_exited && event.sessionId && base.sessionId)
        return *event.sessionId == *base.sessionId;
    return true;
}

}  // namespace

TaskTerminalBinding apply_lifecycle_event(const std::optional<TaskTerminalBinding>& stored,
                                          const TaskTerminalLifecycleEvent& event) {
    TaskTerminalBinding base = stored.value_or(TaskTerminalBinding{.taskId = event.taskId, .workspaceId = event.workspaceId});
    if (!applies_to(base, event)) return base;

    TaskTerminalBinding next{.taskId = base.taskId};
    next.workspaceId = either(event.workspaceId, base.workspaceId);
    next.runtime = either(event.runtime, base.runtime);
    next.agentSwitchJobId = std::nullopt;
    next.retryable = event.retryable;
    next.resumable = event.resumable;
    next.launchPending = false;
    switch (event.event) {
    case LifecycleEvent::session_replaced:
        next.sessionId = either(event.replacementSessionId, event.sessionId);
        next.previousSessionId = either(event.previousSessionId, base.previousSessionId);
        next.status = base.launchPending.value_or(false) ? BindingStatus::runtime_starting : BindingStatus::runtime_active;
        next.launchPending = base.launchPending.value_or(false);
        next.reason = event.reason;
        break;
    case LifecycleEvent::session_exited:
        next.previousSessionId = either(event.sessionId, base.sessionId);
        next.status = BindingStatus::runtime_ended;
        next.reason = event.reason.value_or(EndReason::unknown);
        next.errorCode = event.errorCode;
        if (!next.errorCode && next.reason == EndReason::process_crashed)
            next.errorCode = std::string(agent_process_exited_code);
        break;
    case LifecycleEvent::session_restored:
        next.sessionId = event.sessionId;
        next.status = BindingStatus::runtime_active;
        break;
    case LifecycleEvent::session_resume_started:
        // A resume that is starting has not failed: no reason or error
        // unless the event carries one.
        next.sessionId = event.sessionId;
        next.previousSessionId = base.previousSessionId;
        next.status = BindingStatus::provider_resume_starting;
        next.reason = event.reason;
        next.errorCode = event.errorCode;
        next.retryable = event.retryable.value_or(true);
        next.resumable = event.resumable.value_or(true);
        next.recoveryActions = event.recoveryActions;
        break;
    case LifecycleEvent::session_resume_failed:
        next.previousSessionId = base.previousSessionId;
        next.status = BindingStatus::runtime_blocked;
        next.reason = event.reason.value_or(EndReason::resume_failed);
        next.errorCode = event.errorCode.value_or(std::string(agent_resume_failed_code));
        next.retryable = event.retryable.value_or(true);
        next.resumable = event.resumable.value_or(true);
        next.recoveryActions = event.recoveryActions;
        break;
    case LifecycleEvent::session_dormant:
        next.previousSessionId = either(event.previousSessionId, either(event.sessionId, base.sessionId));
        next.status = BindingStatus::runtime_dormant;
        next.reason = event.reason.value_or(EndReason::idle_eviction);
        next.resumable = event.resumable.value_or(true);
        next.recoveryActions = event.recoveryActions;
        next.runtime = std::nullopt;
        break;
    }
    return next;
}

void publish_terminal_lifecycle_event(const TaskTerminalLifecycleEvent& event) {
    runtime::event_emitter::emit(std::string(lifecycle_channel), record::to_text(event));
    TaskTerminalBinding binding;
    {
        auto& map = binding_map();
        std::lock_guard lock(map.mutex);
        auto found = map.bindings.find(event.taskId);
        std::optional<TaskTerminalBinding> base;
        if (found != map.bindings.end()) base = found->second;
        binding = apply_lifecycle_event(base, event);
        map.bindings.insert_or_assign(binding.taskId, binding);
    }
    publish_binding(binding);
}

std::optional<TaskTerminalBinding> binding_for_task(std::string_view task_id) {
    auto& map = binding_map();
    std::lock_guard lock(map.mutex);
    auto found = map.bindings.find(task_id);
    if (found == map.bindings.end()) return std::nullopt;
    return found->second;
}

void store_binding(TaskTerminalBinding binding) {
    auto& map = binding_map();
    std::lock_guard lock(map.mutex);
    auto key = binding.taskId;
    map.bindings.insert_or_assign(std::move(key), std::move(binding));
}

void publish_binding(const TaskTerminalBinding& binding) {
    runtime::event_emitter::emit_retained(std::string(binding_channel), binding.taskId, record::to_text(binding));
}

bool record_agent_switch_completed(const AgentSwitchCompletion& c, std::string_view task_id) {
    if (c.job_state != "completed" || !c.target_terminal_id || !c.target_session_id) return false;
    if (c.active_terminal_id != c.target_terminal_id || c.active_target_session_id != c.target_session_id) return false;
    auto blank = [](std::string_view s) { return s.find_first_not_of(" \t\r\n") == std::string_view::npos; };
    if (!c.active_runtime_session_id || blank(*c.active_runtime_session_id) || blank(c.job_id) || blank(task_id))
        return false;
    TaskTerminalBinding binding;
    {
        auto& map = binding_map();
        std::lock_guard lock(map.mutex);
        auto found = map.bindings.find(task_id);
        if (found == map.bindings.end()) return false;
        auto& stored = found->second;
        if (stored.status != BindingStatus::runtime_active || stored.sessionId != c.active_runtime_session_id ||
            (stored.agentSwitchJobId && *stored.agentSwitchJobId != c.job_id))
            return false;
        stored.agentSwitchJobId = c.job_id;
        stored.reason = EndReason::agent_switched;
        binding = stored;
    }
    publish_binding(binding);
    return true;
}

std::size_t forget_tasks(const std::vector<std::string>& task_ids) {
    std::size_t dropped = 0;
    {
        auto& map = binding_map();
        std::lock_guard lock(map.mutex);
        for (const auto& id : task_ids) dropped += map.bindings.erase(id);
    }
    for (const auto& id : task_ids) runtime::event_emitter::clear_retained(binding_channel, id);
    return dropped;
}

bool is_task_removal_mutation(std::string_view mutation) {
    static constexpr std::string_view words[] = {"permanent_delete", "permanently_deleted", "purged"};
    return std::ranges::find(words, mutation) != std::end(words);
}

void register_removal_subscriber() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime::DomainEventHub::global().subscribe(
            std::string(removal_subscriber_name), runtime::DomainEventKind::task_mutation_committed,
            [](const runtime::DomainEvent& event) -> std::expected<void, std::string> {
                const auto* mutation = std::get_if<runtime::TaskMutationCommitted>(&event.payload.value);
                if (mutation && is_task_removal_mutation(mutation->mutation)) forget_tasks(mutation->task_ids);
                return {};
            });
    });
}

std::size_t binding_count() {
    auto& map = binding_map();
    std::lock_guard lock(map.mutex);
    return map.bindings.size();
}

}  // namespace dovrel::services::task_terminal_binding
