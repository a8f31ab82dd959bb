#include "core/services/terminal_tracking.hpp"

#include "base/log.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_inbox.hpp"

#include <mutex>

namespace dovrel::services::terminal_tracking {

namespace {

json::value optional_text(const std::optional<std::string>& v) {
    return v ? json::text_value(*v) : json::value(nullptr);
}

void publish_status(const runtime::TaskStatusChanged& e) {
    json::object payload{{"taskId", json::text_value(e.task_id)},
                         {"workspaceId", optional_text(e.workspace_id)},
                         {"status", json::text_value(e.status)},
                         {"statusUpdatedAt", json::text_value(e.status_updated_at)},
                         {"error", optional_text(e.error)},
                         {"groupId", optional_text(e.group_id)},
                         {"position", e.position ? json::value(*e.position) : json::value(nullptr)}};
    log::debug("daemon_task_status_broadcast_start",
               {{"channel", json::text_value(task_status_updated_channel)}, {"task_id", json::text_value(e.task_id)},
                {"status", json::text_value(e.status)}});
    runtime::event_emitter::emit_retained(std::string(task_status_updated_channel), e.task_id,
                                          json::write(json::value(std::move(payload))));
    log::debug("daemon_task_status_broadcast_done",
               {{"channel", json::text_value(task_status_updated_channel)}, {"task_id", json::text_value(e.task_id)},
                {"workspace_id", optional_text(e.workspace_id)}, {"status", json::text_value(e.status)},
                {"status_updated_at", json::text_value(e.status_updated_at)}, {"error", optional_text(e.error)}});
    task_inbox::InboxUpdate update;
    update.task_id = e.task_id;
    update.workspace_id = e.workspace_id;
    update.reason = task_inbox::reason_task_status_changed;
    task_inbox::publish_inbox_updated(update);
}

void publish_hook(const runtime::AgentHookReceived& e) {
    json::object payload{{"taskId", json::text_value(e.task_id)},
                         {"taskAgentSessionId", json::text_value(e.task_agent_session_id.value_or(""))},
                         {"provider", json::text_value(e.provider.value_or(""))},
                         {"status", optional_text(e.status)},
                         {"hookEvent", json::text_value(e.hook_event)},
                         {"agentRunId", json::text_value(e.agent_run_id.value_or(""))},
                         {"providerSessionId", optional_text(e.provider_session_id)},
                         {"providerTurnId", optional_text(e.provider_turn_id)},
                         {"transcriptPath", optional_text(e.transcript_path)},
                         {"cwd", optional_text(e.cwd)}};
    runtime::event_emitter::emit(std::string(task_agent_hook_received_channel),
                                 json::write(json::value(std::move(payload))));
}

}  // namespace

void handle_task_domain_event(const runtime::DomainEvent& event) {
    if (const auto* status = std::get_if<runtime::TaskStatusChanged>(&event.payload.value)) {
        publish_status(*status);
    } else if (const auto* hook = std::get_if<runtime::AgentHookReceived>(&event.payload.value)) {
        publish_hook(*hook);
    }
}

void install_task_domain_event_subscriber() {
    static std::once_flag once;
    std::call_once(once, [] {
        runtime::DomainEventHub::global().subscribe(
            "terminal-tracking", std::nullopt, [](const runtime::DomainEvent& e) -> std::expected<void, std::string> {
                if (e.kind() == runtime::DomainEventKind::task_status_changed ||
                    e.kind() == runtime::DomainEventKind::agent_hook_received) {
                    handle_task_domain_event(e);
                }
                return {};
            });
    });
}

void publish_queue_updated(std::string_view task_id, std::string_view workspace_id,
                           const std::optional<std::string>& task_agent_session_id, std::int64_t prompt_queue_count,
                           std::string_view reason, const std::optional<std::string>& item_id,
                           const std::optional<std::string>& agent_switch_dispatch_job_id) {
    json::object payload{{"taskId", json::text_value(task_id)},
                         {"workspaceId", json::text_value(workspace_id)},
                         {"taskAgentSessionId", optional_text(task_agent_session_id)},
                         {"promptQueueCount", prompt_queue_count},
                         {"reason", json::text_value(reason)},
                         {"itemId", optional_text(item_id)}};
    if (agent_switch_dispatch_job_id) payload["agentSwitchDispatchJobId"] = json::text_value(*agent_switch_dispatch_job_id);
    runtime::event_emitter::emit(std::string(task_queue_updated_channel), json::write(json::value(std::move(payload))));
}

}  // namespace dovrel::services::terminal_tracking
