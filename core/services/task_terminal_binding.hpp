#pragma once
// Which terminal session is each task's current one, and what state its
// runtime is in. Lifecycle events of a task's terminal session update one
// binding per task in a process-wide map; every lifecycle event is emitted
// once on `lifecycle_channel` and every resulting binding retained on
// `binding_channel` under the task id. A task's entry is dropped (and its
// retained binding cleared) when the task is purged or permanently deleted,
// so the map holds only tasks that still exist.
//
//   task_terminal_binding::publish_terminal_lifecycle_event({.event = LifecycleEvent::session_exited,
//                                                           .taskId = "t1", .sessionId = "s1"});

#include "base/record.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::task_terminal_binding {

inline constexpr std::string_view binding_channel = "task:terminal:binding";
inline constexpr std::string_view lifecycle_channel = "task:terminal:lifecycle";

enum class LifecycleEvent {
    session_replaced,
    session_exited,
    session_restored,
    session_resume_started,
    session_resume_failed,
    session_dormant,
};
DOVREL_TEXT_ENUM(LifecycleEvent, "session_replaced", "session_exited", "session_restored", "session_resume_started",
                 "session_resume_failed", "session_dormant")

enum class EndReason {
    user_terminated,
    task_deleted,
    agent_switched,
    session_replaced,
    process_completed,
    process_crashed,
    resume_failed,
    daemon_evicted,
    idle_eviction,
    unknown,
};
DOVREL_TEXT_ENUM(EndReason, "user_terminated", "task_deleted", "agent_switched", "session_replaced",
                 "process_completed", "process_crashed", "resume_failed", "daemon_evicted", "idle_eviction", "unknown")

enum class RuntimeKind { agent, execution, terminal };
DOVREL_TEXT_ENUM(RuntimeKind, "agent", "execution", "terminal")

enum class BindingStatus {
    runtime_active,
    runtime_starting,
    provider_resume_starting,
    runtime_dormant,
    runtime_ended,
    runtime_blocked,
};
DOVREL_TEXT_ENUM(BindingStatus, "runtime_active", "runtime_starting", "provider_resume_starting", "runtime_dormant",
                 "runtime_ended", "runtime_blocked")

enum class RecoveryAction { retry, select_model, select_reasoning, start_fresh, discard_task };
DOVREL_TEXT_ENUM(RecoveryAction, "retry", "select_model", "select_reasoning", "start_fresh", "discard_task")

// Error codes are the task runtime's words, carried as text.
inline constexpr std::string_view agent_process_exited_code = "agent_process_exited";
inline constexpr std::string_view agent_resume_failed_code = "agent_resume_failed";

struct TaskTerminalLifecycleEvent {
    LifecycleEvent event{};
    std::string taskId{};
    std::optional<std::string> workspaceId{};
    std::optional<std::string> sessionId{};
    std::optional<std::string> previousSessionId{};
    std::optional<RuntimeKind> runtime{};
    std::optional<EndReason> reason{};
    std::optional<bool> retryable{};
    std::optional<bool> resumable{};
    std::optional<std::string> replacementSessionId{};
    std::optional<std::string> errorCode{};
    std::vector<RecoveryAction> recoveryActions{};
};
DOVREL_RECORD(TaskTerminalLifecycleEvent, (event, taskId, workspaceId, sessionId, previousSessionId, runtime, reason,
                                           retryable, resumable, replacementSessionId, errorCode, recoveryActions))

struct TaskTerminalBinding {
    std::string taskId{};
    std::optional<std::string> workspaceId{};
    std::optional<std::string> sessionId{};
    std::optional<std::string> previousSessionId{};
    std::optional<std::string> agentSwitchJobId{};
    std::optional<RuntimeKind> runtime{};
    BindingStatus status = BindingStatus::runtime_ended;
    std::optional<bool> launchPending{};
    std::optional<EndReason> reason{};
    std::optional<std::string> errorCode{};
    std::optional<bool> retryable{};
    std::optional<bool> resumable{};
    std::vector<RecoveryAction> recoveryActions{};
    friend bool operator==(const TaskTerminalBinding&, const TaskTerminalBinding&) = default;
};
DOVREL_RECORD(TaskTerminalBinding, (taskId, workspaceId, sessionId, previousSessionId, agentSwitchJobId, runtime,
                                    status, launchPending, reason, errorCode, retryable, resumable, recoveryActions))

// The binding an event makes of `base` (a stored binding, or a new one when
// the task has none). Pure: no storage, no publication.
TaskTerminalBinding apply_lifecycle_event(const std::optional<TaskTerminalBinding>& base,
                                          const TaskTerminalLifecycleEvent& event);

// Emits the event, stores the binding it gives and publishes that binding.
void publish_terminal_lifecycle_event(const TaskTerminalLifecycleEvent& event);

// A copy of the task's stored binding, or none.
std::optional<TaskTerminalBinding> binding_for_task(std::string_view task_id);

// Stores a binding (replacing the task's previous one); publish separately.
void store_binding(TaskTerminalBinding binding);
// Emits the binding retained on `binding_channel` under its task id.
void publish_binding(const TaskTerminalBinding& binding);

// A completed agent switch: the task's active binding records the job when
// `active_session_id` is its current session and it names no other job.
// `job_state`, `target_terminal_id` and `target_session_id` are the job's;
// `active_terminal_id` / `active_target_session_id` what the task's terminal
// reports as active. True when the binding changed (and was published).
struct AgentSwitchCompletion {
    std::string job_id{};
    std::string job_state{};
    std::optional<std::string> target_terminal_id{};
    std::optional<std::string> target_session_id{};
    std::optional<std::string> active_terminal_id{};
    std::optional<std::string> active_target_session_id{};
    std::optional<std::string> active_runtime_session_id{};
};
bool record_agent_switch_completed(const AgentSwitchCompletion& completion, std::string_view task_id);

// Forgets the tasks' bindings and clears their retained events (purge and
// permanent deletion). Returns how many entries were dropped.
std::size_t forget_tasks(const std::vector<std::string>& task_ids);

// Mutation words after which a task no longer exists.
bool is_task_removal_mutation(std::string_view mutation);

// Subscribes to task mutations on the process-wide domain event hub so that
// purged and permanently deleted tasks leave the map. Idempotent.
void register_removal_subscriber();
inline constexpr std::string_view removal_subscriber_name = "task_terminal_binding_removal";

// Entries held; for tests and the health view.
std::size_t binding_count();

}  // namespace dovrel::services::task_terminal_binding
