#pragma once
// Typed in-process facts about tasks and agents, and the hub they travel on.
// A producer builds a `DomainEvent` and publishes it on the hub; the hub
// calls every subscriber whose kind filter matches, on the publishing
// thread, and reports which subscribers failed. A plain publish from inside
// a subscriber (this thread already delivering on the hub) is delivered at
// once and answers its own result; only the deferring path queues behind
// the current delivery, at most 1024 per dispatch. Nested plain publishes
// past a depth of 32 are queued too, so subscribers that publish to each
// other cannot recurse without end.
//
//   auto& hub = runtime::DomainEventHub::global();
//   hub.subscribe("task-list-refresh", DomainEventKind::task_status_changed,
//                 [](const DomainEvent& e) -> std::expected<void, std::string> { ...; return {}; });
//   auto delivery = hub.publish(make_domain_event("task_service", std::nullopt, payload));

#include "base/json.hpp"
#include "base/record.hpp"

#include <atomic>
#include <cstddef>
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

namespace dovrel::runtime {

// The kind of an event is the index of its payload's variant.
enum class DomainEventKind : std::uint8_t {
    agent_hook_received = 0,
    agent_turn_completed = 1,
    delivery_overflow = 2,
    task_mutation_committed = 3,
    task_status_changed = 4,
    task_terminal_input_state_changed = 5,
    task_worktree_state_changed = 6,
};
DOVREL_TEXT_ENUM(DomainEventKind, "agent_hook_received", "agent_turn_completed", "delivery_overflow",
                 "task_mutation_committed", "task_status_changed", "task_terminal_input_state_changed",
                 "task_worktree_state_changed")

// ------------------------------------------------------------ payloads (JSON members in snake_case)

struct AgentHookReceived {
    static constexpr std::string_view tag_value = "agentHookReceived";
    std::string task_id;
    std::optional<std::string> task_agent_session_id;
    std::optional<std::string> provider;
    std::optional<std::string> status;
    std::string hook_event;
    std::optional<std::string> agent_run_id;
    std::optional<std::string> provider_session_id;
    std::optional<std::string> provider_turn_id;
    std::optional<std::string> transcript_path;
    std::optional<std::string> cwd;
    std::optional<std::string> user_prompt;
};
DOVREL_RECORD(AgentHookReceived,
              (task_id, task_agent_session_id, provider, status, hook_event, agent_run_id, provider_session_id,
               provider_turn_id, transcript_path, cwd, user_prompt),
              .named = false)

struct AgentTurnCompleted {
    static constexpr std::string_view tag_value = "agentTurnCompleted";
    std::string task_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> task_agent_session_id;
    std::string status;
    std::string status_updated_at;
    std::optional<std::string> cwd;
    std::optional<std::string> provider;
    std::optional<std::string> agent_run_id;
    std::optional<std::string> provider_session_id;
    std::optional<std::string> provider_turn_id;
    std::optional<std::string> transcript_path;
};
DOVREL_RECORD(AgentTurnCompleted,
              (task_id, workspace_id, task_agent_session_id, status, status_updated_at, cwd, provider, agent_run_id,
               provider_session_id, provider_turn_id, transcript_path),
              .named = false)

struct DeliveryOverflow {
    static constexpr std::string_view tag_value = "deliveryOverflow";
};
DOVREL_RECORD(DeliveryOverflow, (), .named = false)

struct TaskMutationCommitted {
    static constexpr std::string_view tag_value = "taskMutationCommitted";
    std::vector<std::string> task_ids;
    std::string mutation;
    std::vector<std::string> git_roots;
};
DOVREL_RECORD(TaskMutationCommitted, (task_ids, mutation, git_roots), .named = false)

struct TaskStatusChanged {
    static constexpr std::string_view tag_value = "taskStatusChanged";
    std::string task_id;
    std::optional<std::string> workspace_id;
    std::string status;
    std::string status_updated_at;
    std::optional<std::string> error;
    std::optional<std::string> source;
    std::optional<std::string> intent;
    std::optional<std::string> worktree_path;
    std::optional<std::string> worktree_state;
    std::optional<std::string> group_id;
    std::optional<std::int32_t> position;
};
DOVREL_RECORD(TaskStatusChanged,
              (task_id, workspace_id, status, status_updated_at, error, source, intent, worktree_path, worktree_state,
               group_id, position),
              .named = false)

struct TaskTerminalInputStateChanged {
    static constexpr std::string_view tag_value = "taskTerminalInputStateChanged";
    std::string task_id;
    std::string terminal_session_id;
};
DOVREL_RECORD(TaskTerminalInputStateChanged, (task_id, terminal_session_id), .named = false)

struct TaskWorktreeStateChanged {
    static constexpr std::string_view tag_value = "taskWorktreeStateChanged";
    std::string owner_type;
    std::string owner_id;
    std::optional<std::string> workspace_id;
    std::optional<std::string> repository_id;
    std::optional<std::string> workstream_config_id;
    std::optional<std::string> worktree_level;
    std::string state;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch_name;
    std::optional<std::string> base_branch;
    std::optional<std::string> base_commit;
    std::optional<std::string> error_code;
};
DOVREL_RECORD(TaskWorktreeStateChanged,
              (owner_type, owner_id, workspace_id, repository_id, workstream_config_id, worktree_level, state,
               worktree_path, branch_name, base_branch, base_commit, error_code),
              .named = false)

// Internally tagged by "eventType" (camelCase variant name); the variants
// are in the order of `DomainEventKind`.
struct DomainEventPayload {
    static constexpr std::string_view schema_name = "DomainEventPayload";
    static constexpr record::UnionKind kind = record::UnionKind::one_of;
    static constexpr std::string_view tag_field = "eventType";
    std::variant<AgentHookReceived, AgentTurnCompleted, DeliveryOverflow, TaskMutationCommitted, TaskStatusChanged,
                 TaskTerminalInputStateChanged, TaskWorktreeStateChanged>
        value;
};

// ------------------------------------------------------------ the event

struct DomainEvent {
    std::string eventId;          // "domain-event-<n>"
    DomainEventKind eventType{};  // always the payload's kind
    std::string source;           // the producer, e.g. "task_terminal_input_gate"
    std::optional<std::string> correlationId;
    std::string occurredAt;  // RFC 3339, UTC
    DomainEventPayload payload;

    DomainEventKind kind() const { return eventType; }
};
DOVREL_RECORD(DomainEvent, (eventId, eventType, source, correlationId, occurredAt, payload))

DomainEventKind kind_of(const DomainEventPayload& payload);

// Builds an event with the next process-wide id and the current time.
DomainEvent make_domain_event(std::string source, std::optional<std::string> correlation_id,
                              DomainEventPayload payload);

// The JSON form, members in declaration order.
std::string to_json_text(const DomainEvent& event);
// Reads the JSON form (members in any order, nesting limit 128). Both
// "eventType" members are checked: the envelope's snake_case kind and the
// payload's camelCase variant must name the same kind.
std::expected<DomainEvent, record::DecodeError> domain_event_from_json(std::string_view text);

// ------------------------------------------------------------ the hub

struct DomainEventFailure {
    std::string subscriber;
    std::string error;
};

struct DomainEventDelivery {
    std::vector<DomainEventFailure> failures;
    std::size_t succeeded = 0;
    // The event was queued behind the delivery this thread is running (the
    // deferring path, or a plain publish nested too deep); its failures are
    // logged when it is delivered.
    bool deferred = false;
};

using DomainEventCallback = std::function<std::expected<void, std::string>(const DomainEvent&)>;

class DomainEventHub {
public:
    // Events queued per dispatch, and deferred deliveries per dispatch.
    static constexpr std::size_t deferred_limit = 1024;
    // Plain publishes nested inside one dispatch before they are queued.
    static constexpr std::size_t nested_publish_depth_limit = 32;
    static constexpr std::string_view hub_source = "domain_event_hub";

    DomainEventHub() = default;
    DomainEventHub(const DomainEventHub&) = delete;
    DomainEventHub& operator=(const DomainEventHub&) = delete;

    // The process-wide hub, created on first use.
    static DomainEventHub& global();

    // `filter` empty: every kind. Returns the subscription id.
    std::uint64_t subscribe(std::string name, std::optional<DomainEventKind> filter, DomainEventCallback callback);
    bool unsubscribe(std::uint64_t id);

    // Delivers the event and then whatever subscribers queued meanwhile.
    // Called from inside a delivery of this hub on this thread, it delivers
    // the event at once and returns its result, leaving the queue to the
    // outer publish; nested deeper than `nested_publish_depth_limit`, it
    // queues the event and returns a `deferred` result.
    DomainEventDelivery publish(DomainEvent event);

    // The deferring path: queued when this thread is delivering on the hub,
    // otherwise published at once; failures are logged, not returned.
    void publish_deferred(DomainEvent event);

private:
    struct Subscription {
        std::string name;
        std::optional<DomainEventKind> filter;
        std::shared_ptr<const DomainEventCallback> callback;
    };
    struct Dispatch;

    Dispatch* owned_dispatch() const;
    DomainEventDelivery dispatch_owned(const DomainEvent& event);
    DomainEventDelivery deliver(const DomainEvent& event);
    void deliver_logged(const DomainEvent& event);
    static void defer(Dispatch& dispatch, DomainEvent event);

    std::atomic<std::uint64_t> next_subscription_{1};
    std::mutex mutex_;  // guards subscriptions_; never held while a callback runs
    std::map<std::uint64_t, Subscription> subscriptions_;
};

inline constexpr std::string_view terminal_input_gate_source = "task_terminal_input_gate";
inline constexpr std::string_view terminal_input_ready_reason = "terminal_input_ready";

// The terminal input gate's announcement that a task's terminal input state
// changed: published through the deferring path, then, unless `quiet`, an
// input dispatch is requested for the task with "terminal_input_ready".
void publish_terminal_input_state_changed(
    DomainEventHub& hub, std::string task_id, std::string terminal_session_id, bool quiet,
    const std::function<void(std::string_view task_id, std::string_view reason)>& request_input_dispatch);

}  // namespace dovrel::runtime
