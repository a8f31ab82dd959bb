#pragma once
// The daemon's long-lived actors, reached through the accessors of the daemon
// state (dovrel_core_daemon_bootstrap_state.hpp). Each actor is a thread with
// a bounded mailbox; a caller posts a request without waiting and then waits
// for the one reply, never longer than the handle's reply timeout.
//
// The actor set is created once per daemon. Actors whose subsystems are not
// part of this build are represented by empty handles: a request to one
// fails at once with "actor queue disconnected", and callers fall back to
// their defaults.
//
//   auto task_runtime = task_runtime_actor_handle(state);
//   auto health = task_runtime.startup_restoration_health_snapshot();  // bounded wait
//   if (!health) ...;  // "actor call timed out for task-runtime.... after 30000ms", ...

#include "core/daemon/backend_event_actor.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::daemon {

inline constexpr auto default_actor_reply_timeout = std::chrono::seconds(30);

// ------------------------------------------------------------ one request, one reply

// Why an actor call failed, and the text the caller reports.
enum class ActorCallErrorKind : std::uint8_t { queue_full, disconnected, reply_disconnected, timed_out };

struct ActorCallError {
    ActorCallErrorKind kind = ActorCallErrorKind::disconnected;
    // "actor call queue full for <actor>.<operation>: queue full",
    // "actor call timed out for <actor>.<operation> after <ms>ms",
    // "actor call disconnected for <actor>.<operation>: <detail>"
    std::string message;
};

ActorCallError actor_call_error(ActorCallErrorKind kind, std::string_view actor, std::string_view operation,
                                std::chrono::milliseconds waited = {});

namespace detail {
template <class T>
struct ReplySlot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
    bool dropped = false;
};
}  // namespace detail

// The actor's end of a reply: answered once; dropping it unanswered tells
// the caller "actor reply channel disconnected".
template <class T>
class ReplySender {
public:
    explicit ReplySender(std::shared_ptr<detail::ReplySlot<T>> slot) : slot_(std::move(slot)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ReplySender(const ReplySender&) = delete;
    ReplySender& operator=(const ReplySender&) = delete;
    ~ReplySender() { finish(std::nullopt); }

    void send(T value) { finish(std::move(value)); }

private:
    void finish(std::optional<T> value) {
        if (!slot_) return;
        {
            std::lock_guard lock(slot_->mutex);
            if (value) {
                slot_->value = std::move(value);
            } else {
                slot_->dropped = true;
            }
        }
        slot_->ready.notify_all();
        slot_.reset();
    }
    std::shared_ptr<detail::ReplySlot<T>> slot_;
};

// Posts one request through `post` (which hands the sender to the actor or
// fails with a mailbox error text) and waits up to `timeout` for the reply.
template <class T>
std::expected<T, ActorCallError> call_actor(std::string_view actor, std::string_view operation,
                                            std::chrono::milliseconds timeout,
                                            const std::function<std::expected<void, std::string>(ReplySender<T>)>& post) {
    auto slot = std::make_shared<detail::ReplySlot<T>>();
    const auto begin = std::chrono::steady_clock::now();
    if (!post) return std::unexpected(actor_call_error(ActorCallErrorKind::disconnected, actor, operation));
    if (auto posted = post(ReplySender<T>(slot)); !posted) {
        auto kind = posted.error() == actor_queue_full ? ActorCallErrorKind::queue_full : ActorCallErrorKind::disconnected;
        return std::unexpected(actor_call_error(kind, actor, operation));
    }
    std::unique_lock lock(slot->mutex);
    if (!slot->ready.wait_for(lock, timeout, [&] { return slot->value.has_value() || slot->dropped; })) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
        return std::unexpected(actor_call_error(ActorCallErrorKind::timed_out, actor, operation, waited));
    }
    if (!slot->value) return std::unexpected(actor_call_error(ActorCallErrorKind::reply_disconnected, actor, operation));
    return std::move(*slot->value);
}

// ------------------------------------------------------------ task runtime actor

inline constexpr std::string_view task_runtime_actor_name = "task-runtime";

// The start-up restoration state the task runtime actor reports.
struct StartupRestorationHealth {
    std::optional<std::string> run_id;
    std::optional<std::string> active_project_id;
    std::optional<std::string> active_workspace_id;
    std::uint64_t active_context_generation = 0;
    std::uint64_t foreground_pending = 0;
    std::uint64_t foreground_settled = 0;
    std::uint64_t foreground_deferred = 0;
    bool background_released = false;
    std::uint64_t background_queued = 0;
    std::uint64_t background_active = 0;
    std::uint64_t background_settled = 0;
    std::uint64_t background_failed = 0;
    std::uint64_t oldest_queued_age_ms = 0;
    std::uint64_t admission_count = 0;
    std::uint64_t completion_count = 0;
    std::uint64_t retry_count = 0;
    std::uint64_t promotion_count = 0;
};

struct TaskLaunchRegistryHealth {
    std::uint64_t active_fresh_launch_count = 0;
    std::uint64_t waiting_for_memory_fresh_launch_count = 0;
    std::optional<std::uint64_t> oldest_fresh_launch_enqueue_age_ms;
    std::uint64_t starting_tasks_without_native_owner = 0;
};

enum class TaskRuntimeRequest : std::uint8_t {
    startup_restoration_health_snapshot,
    task_launch_registry_health,
    resident_terminal_active_generation,
};
std::string_view task_runtime_request_name(TaskRuntimeRequest request);

using TaskRuntimeReply = std::variant<StartupRestorationHealth, TaskLaunchRegistryHealth, std::uint64_t>;

struct TaskRuntimeState;  // task_runtime_actor.hpp

// One of the task terminals' launch and restore operations
// ("promote_task_launch_for_user", "wake_terminal_start_coordinator", ...)
// with its JSON arguments; the actor answers a JSON value or its refusal.
struct TaskRuntimeOperation {
    std::string_view name;
    json::value args;
};
using TaskRuntimeOperationReply = std::expected<json::value, std::string>;

// The task runtime actor's mailbox. `post` never waits: a full mailbox
// fails with "queue full", a stopped actor with "actor queue disconnected".
class TaskRuntimeMailbox {
public:
    virtual ~TaskRuntimeMailbox() = default;
    virtual std::expected<void, std::string> post(TaskRuntimeRequest request, ReplySender<TaskRuntimeReply> reply) = 0;
    // A request body run on the actor's thread against its state; a mailbox
    // without a state refuses it as disconnected.
    virtual std::expected<void, std::string> post_body(std::function<void(TaskRuntimeState&)> body) {
        (void)body;
        return std::unexpected(std::string(actor_queue_disconnected));
    }
    // A mailbox without the task launch queue refuses these as disconnected.
    virtual std::expected<void, std::string> post_operation(TaskRuntimeOperation,
                                                            ReplySender<TaskRuntimeOperationReply>) {
        return std::unexpected(std::string(actor_queue_disconnected));
    }
};

class TaskRuntimeActorHandle {
public:
    TaskRuntimeActorHandle() = default;
    TaskRuntimeActorHandle(std::shared_ptr<TaskRuntimeMailbox> mailbox, std::chrono::milliseconds reply_timeout)
        : mailbox_(std::move(mailbox)), reply_timeout_(reply_timeout) {}

    std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }
    explicit operator bool() const { return mailbox_ != nullptr; }

    std::expected<StartupRestorationHealth, ActorCallError> startup_restoration_health_snapshot() const;
    std::expected<TaskLaunchRegistryHealth, ActorCallError> task_launch_registry_health() const;
    // The generation of the active resident terminals; `timeout` bounds the
    // wait (the handle's reply timeout when absent).
    std::expected<std::uint64_t, ActorCallError> resident_terminal_active_generation(
        std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
    // A launch or restore operation: the actor's answer; a failed call or
    // the actor's refusal as the error's message (a refusal with its own
    // text, kind `reply_disconnected`).
    std::expected<json::value, ActorCallError> operation(std::string_view name, json::value args = nullptr) const;

    // Runs `body` on the actor's thread and waits for its one reply (the
    // request bodies of task_runtime_actor.hpp).
    template <class T>
    std::expected<T, ActorCallError> request(std::string_view operation, std::function<T(TaskRuntimeState&)> body,
                                             std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
        std::function<std::expected<void, std::string>(ReplySender<T>)> post;
        if (mailbox_) {
            post = [&](ReplySender<T> reply) -> std::expected<void, std::string> {
                auto shared = std::make_shared<ReplySender<T>>(std::move(reply));
                return mailbox_->post_body([body = std::move(body), shared](TaskRuntimeState& state) {
                    shared->send(body(state));
                });
            };
        }
        return call_actor<T>(task_runtime_actor_name, operation, timeout.value_or(reply_timeout_), post);
    }

private:
    std::expected<TaskRuntimeReply, ActorCallError> request(TaskRuntimeRequest request,
                                                            std::chrono::milliseconds timeout) const;
    std::shared_ptr<TaskRuntimeMailbox> mailbox_;
    std::chrono::milliseconds reply_timeout_ = default_actor_reply_timeout;
};

// ------------------------------------------------------------ runtime lifecycle manager

// A task's agent runtime as the lifecycle manager registers it. Kind codes:
// 0 a live Claude terminal, 1 a live Codex terminal, 3 restored from the
// database at start-up.
struct TaskRuntimeRegistration {
    std::string task_id;
    std::uint8_t kind_code = 3;
    std::optional<std::string> workspace_id;
    std::optional<std::string> terminal_session_id;
    std::optional<std::string> resume_id;
    std::string provider;
};

// The manager's status as the health snapshot reports it. Without a manager
// every value is at its default.
struct RuntimeLifecycleStatus {
    std::string mode;  // "observe" or "enforce"
    std::uint64_t task_idle_timeout_ms = 0;
    std::uint64_t default_idle_timeout_ms = 0;
    std::uint64_t visibility_lease_ttl_ms = 0;
    std::uint64_t ingress_capacity = 0;
    std::uint64_t operation_queue_capacity = 0;
    std::uint64_t operation_workers = 0;
    std::uint64_t operation_queue_depth = 0;
    std::uint64_t pending_operation_count = 0;
    std::uint64_t active_operation_count = 0;
    std::optional<std::uint64_t> latest_operation_latency_ms;
    std::uint64_t rss_before_eviction_bytes_total = 0;
    std::optional<std::uint64_t> last_eviction_rss_before_bytes;
    std::map<std::string, std::uint64_t> owners_by_surface_and_state;
    std::uint64_t deadlines_scheduled = 0;
    std::uint64_t deadlines_replaced = 0;
    std::uint64_t deadlines_cancelled = 0;
    std::uint64_t deadlines_expired = 0;
    std::uint64_t would_evict = 0;
    std::uint64_t eviction_attempted = 0;
    std::uint64_t eviction_succeeded = 0;
    std::uint64_t eviction_failed = 0;
    std::uint64_t resume_attempted = 0;
    std::uint64_t resume_succeeded = 0;
    std::uint64_t resume_failed = 0;
    std::uint64_t quick_resume_under_five_minutes = 0;
};

class RuntimeLifecycleManager {
public:
    virtual ~RuntimeLifecycleManager() = default;
    // Creates or refreshes the task's runtime owner; does nothing once the
    // manager is shutting down.
    virtual void register_runtime(const TaskRuntimeRegistration& registration) = 0;
    virtual RuntimeLifecycleStatus status() const = 0;
    // A viewer acquires (`visible`) or releases its visibility lease on the
    // runtime of `key` (runtime::runtime_lifecycle); a manager without
    // leases ignores it.
    virtual void set_visibility_lease(std::string_view key, std::string_view viewer, bool visible) {
        (void)key;
        (void)viewer;
        (void)visible;
    }
};

// ------------------------------------------------------------ live task terminals

// An agent terminal that is running now, as the terminal and task terminal
// actors report it. Provider kinds: 0 "claude", 1 "codex", others.
struct LiveTaskTerminal {
    std::optional<std::string> task_id;
    std::string terminal_session_id;
    std::uint8_t provider_kind = 0;
    std::optional<std::string> resume_id;
    std::optional<std::string> workspace_id;
};
std::string_view provider_name_for_kind(std::uint8_t kind);  // "claude" for 0, "codex" otherwise

class LiveTaskTerminalSource {
public:
    virtual ~LiveTaskTerminalSource() = default;
    virtual std::expected<std::vector<LiveTaskTerminal>, std::string> inspect() = 0;
};

// ------------------------------------------------------------ the set

// The handle of an actor whose subsystem has no requests in this build yet.
struct PendingActorHandle {
    std::string_view name;  // its thread name
    std::chrono::milliseconds reply_timeout = default_actor_reply_timeout;
    explicit operator bool() const { return false; }
};

class SessionRegistryHandle;  // session_registry_actor.hpp
class AppRuntimeActorHandle;  // app_runtime_actor.hpp

struct DaemonActorSet {
    BackendEventsHandle backend_events;  // "dovrel-backend-event-actor"
    std::shared_ptr<const SessionRegistryHandle> session_registry;  // "dovrel-session-registry-actor"
    PendingActorHandle task_env{"dovrel-task-env-actor"};
    PendingActorHandle task_lifecycle{"dovrel-task-lifecycle-actor"};
    TaskRuntimeActorHandle task_runtime;  // "dovrel-task-runtime-actor"
    std::shared_ptr<const AppRuntimeActorHandle> app_runtime;  // "dovrel-app-runtime-actor"
    // Stop the task runtime and app runtime actors taking requests (the
    // shutdown's last step); their threads end once the queued ones ran.
    std::function<void()> close_runtime_actors;
    PendingActorHandle terminal{"terminal"};
    PendingActorHandle task_terminal{"daemon-task-terminal-actor"};
    // What the terminal and task terminal actors report of the agent
    // terminals they run; empty: no terminal runs in this daemon.
    std::shared_ptr<LiveTaskTerminalSource> live_task_terminals;
    std::shared_ptr<RuntimeLifecycleManager> runtime_lifecycle;  // empty: no manager
};

// Starts the actors this build has, in their fixed order: backend events,
// session registry, task runtime, app runtime. Error: the start-up text of
// the actor that could not start ("spawn backend event actor",
// "spawn session registry actor: <reason>", "spawn task-runtime actor: <reason>",
// "spawn app-runtime actor: <reason>").
std::expected<DaemonActorSet, std::string> create_daemon_actor_set(std::string daemon_instance_id);

}  // namespace dovrel::daemon
