#pragma once
// What the desktop hears of a task's agent while it works, on the
// process-wide event emitter:
//
//   "task:status:updated"       retained per task id  {taskId, workspaceId, status, statusUpdatedAt,
//                                                       error, groupId, position}
//   "task:agent-hook-received"  not retained          {taskId, taskAgentSessionId, provider, status,
//                                                       hookEvent, agentRunId, providerSessionId,
//                                                       providerTurnId, transcriptPath, cwd}
//   "task:queue:updated"        not retained          {taskId, workspaceId, taskAgentSessionId,
//                                                       promptQueueCount, reason, itemId
//                                                       [, agentSwitchDispatchJobId]}
//
// The first two come from the domain event hub (a task status change, an
// agent hook); the third is published by the prompt queue and agent switch
// code through `publish_queue_updated`, its one payload builder. A status
// change also tells the task inbox. Publication never fails.

#include "core/runtime/domain_events.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::services::terminal_tracking {

inline constexpr std::string_view task_status_updated_channel = "task:status:updated";
inline constexpr std::string_view task_agent_hook_received_channel = "task:agent-hook-received";
inline constexpr std::string_view task_queue_updated_channel = "task:queue:updated";

// Turns a task status change or an agent hook into its event; ignores other kinds.
void handle_task_domain_event(const runtime::DomainEvent& event);

// Subscribes `handle_task_domain_event` to the process-wide hub, once.
void install_task_domain_event_subscriber();

void publish_queue_updated(std::string_view task_id, std::string_view workspace_id,
                           const std::optional<std::string>& task_agent_session_id, std::int64_t prompt_queue_count,
                           std::string_view reason, const std::optional<std::string>& item_id,
                           const std::optional<std::string>& agent_switch_dispatch_job_id = std::nullopt);

}  // namespace dovrel::services::terminal_tracking
