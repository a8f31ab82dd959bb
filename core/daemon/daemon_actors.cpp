#include "core/daemon/daemon_actors.hpp"

#include "core/daemon/app_runtime_actor.hpp"
#include "core/daemon/session_registry_actor.hpp"
#include "core/daemon/task_runtime_actor.hpp"

#include <utility>

namespace dovrel::daemon {

ActorCallError actor_call_error(ActorCallErrorKind kind, std::string_view actor, std::string_view operation,
                                std::chrono::milliseconds waited) {
    std::string call = std::string(actor) + "." + std::string(operation);
    switch (kind) {
        case ActorCallErrorKind::queue_full:
            return {kind, "actor call queue full for " + call + ": " + std::string(actor_queue_full)};
        case ActorCallErrorKind::timed_out:
            return {kind, "actor call timed out for " + call + " after " + std::to_string(waited.count()) + "ms"};
        case ActorCallErrorKind::reply_disconnected:
            return {kind, "actor call disconnected for " + call + ": " + std::string(actor_reply_disconnected)};
        case ActorCallErrorKind::disconnected: break;
    }
    return {ActorCallErrorKind::disconnected,
            "actor call disconnected for " + call + ": " + std::string(actor_queue_disconnected)};
}

std::string_view task_runtime_request_name(TaskRuntimeRequest request) {
    switch (request) {
        case TaskRuntimeRequest::startup_restoration_health_snapshot: return "startup_restoration_health_snapshot";
        case TaskRuntimeRequest::task_launch_registry_health: return "task_launch_registry_health";
        case TaskRuntimeRequest::resident_terminal_active_generation: return "resident_terminal_active_generation";
    }
    return "unknown";
}

std::expected<TaskRuntimeReply, ActorCallError> TaskRuntimeActorHandle::request(TaskRuntimeRequest request,
                                                                                 std::chrono::milliseconds timeout) const {
    std::function<std::expected<void, std::string>(ReplySender<TaskRuntimeReply>)> post;
    if (mailbox_) {
        post = [&](ReplySender<TaskRuntimeReply> reply) { return mailbox_->post(request, std::move(reply)); };
    }
    return call_actor<TaskRuntimeReply>(task_runtime_actor_name, task_runtime_request_name(request), timeout, post);
}

namespace {

// The reply of the expected alternative; another one means the actor broke
// its protocol, reported as a dropped reply.
template <class T>
std::expected<T, ActorCallError> reply_as(std::expected<TaskRuntimeReply, ActorCallError> reply,
                                          TaskRuntimeRequest request) {
    if (!reply) return std::unexpected(std::move(reply).error());
    if (auto* value = std::get_if<T>(&*reply)) return std::move(*value);
    return std::unexpected(actor_call_error(ActorCallErrorKind::reply_disconnected, task_runtime_actor_name,
                                            task_runtime_request_name(request)));
}

}  // namespace

std::expected<StartupRestorationHealth, ActorCallError> TaskRuntimeActorHandle::startup_restoration_health_snapshot()
    const {
    constexpr auto r = TaskRuntimeRequest::startup_restoration_health_snapshot;
    return reply_as<StartupRestorationHealth>(request(r, reply_timeout_), r);
}

std::expected<TaskLaunchRegistryHealth, ActorCallError> TaskRuntimeActorHandle::task_launch_registry_health() const {
    constexpr auto r = TaskRuntimeRequest::task_launch_registry_health;
    return reply_as<TaskLaunchRegistryHealth>(request(r, reply_timeout_), r);
}

std::expected<std::uint64_t, ActorCallError> TaskRuntimeActorHandle::resident_terminal_active_generation(
    std::optional<std::chrono::milliseconds> timeout) const {
    constexpr auto r = TaskRuntimeRequest::resident_terminal_active_generation;
    return reply_as<std::uint64_t>(request(r, timeout.value_or(reply_timeout_)), r);
}

std::expected<json::value, ActorCallError> TaskRuntimeActorHandle::operation(std::string_view name,
                                                                              json::value args) const {
    std::function<std::expected<void, std::string>(ReplySender<TaskRuntimeOperationReply>)> post;
    if (mailbox_) {
        post = [&](ReplySender<TaskRuntimeOperationReply> reply) {
            return mailbox_->post_operation(TaskRuntimeOperation{name, std::move(args)}, std::move(reply));
        };
    }
    auto reply = call_actor<TaskRuntimeOperationReply>(task_runtime_actor_name, name, reply_timeout_, post);
    if (!reply) return std::unexpected(std::move(reply).error());
    if (!*reply) return std::unexpected(ActorCallError{ActorCallErrorKind::reply_disconnected, std::move(*reply).error()});
    return std::move(**reply);
}

std::string_view provider_name_for_kind(std::uint8_t kind) { return kind == 0 ? "claude" : "codex"; }

std::expected<DaemonActorSet, std::string> create_daemon_actor_set(std::string daemon_instance_id) {
    DaemonActorSet set;
    const std::string daemon_instance_id_copy = daemon_instance_id;
    auto events = start_backend_event_actor(std::move(daemon_instance_id));
    if (!events) return std::unexpected(events.error());
    set.backend_events = std::move(*events);
    auto registry = start_session_registry_actor();
    if (!registry) return std::unexpected(registry.error());
    set.session_registry = std::make_shared<const SessionRegistryHandle>(std::move(*registry));
    TaskRuntimeState task_runtime_state;
    task_runtime_state.registry_instance_id = daemon_instance_id_copy;
    auto task_runtime = start_task_runtime_actor(std::move(task_runtime_state));
    if (!task_runtime) return std::unexpected(task_runtime.error());
    set.task_runtime = task_runtime->handle;
    auto app_runtime = start_app_runtime_actor();
    if (!app_runtime) return std::unexpected(app_runtime.error());
    set.app_runtime = std::make_shared<const AppRuntimeActorHandle>(*app_runtime);
    set.close_runtime_actors = [close_tasks = task_runtime->close, app = *app_runtime] {
        close_tasks();
        app.close();
    };
    return set;
}

}  // namespace dovrel::daemon
