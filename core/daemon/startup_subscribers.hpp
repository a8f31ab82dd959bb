#pragma once
// The daemon's own reactions to in-process events. Services announce changes
// on the process-wide event emitter (a name and a JSON payload text) without
// knowing who listens; during the event-subscriber phase of start-up the
// entry registers eight subscribers, in a fixed order, and starts the worker
// threads that do the slow work:
//
//   1 backend event bridge              every event but "git.structuralReconcileRequested"
//   2 workspace deletion transition     "workspace:dataChanged"
//   3 resource deletion                 "resource:deletion-started"
//   4 git structural reconcile          "git.structuralReconcileRequested" -> worker (128)
//   5 git topology refresh              "git-topology:refresh-requested"   -> latest-event worker
//   6 terminal lifecycle                "active-context:changed" (64), "terminal:groupMutated" (64),
//                                       "terminal:residentInstanceDeleted" (64)
//   7 worktree events                   "workspaceWorktree:eventQueued"
//   8 task input dispatch               "task:status:updated", "task:queue:updated",
//                                       "task:input:dispatch-requested" -> worker (256)
//
// The bridge is registered first and is replayed the events retained so far,
// in publication order, before any other subscriber exists. Subscribers run
// on the publishing thread and never wait without a bound: they copy and
// offer to bounded queues (a refused event is counted as dropped); the one
// actor call (the resident terminal generation) has a short reply timeout.
//
// The work of most subscribers and workers belongs to later subsystems,
// which plug it in through `StartupSubscriberServices`; an empty member keeps
// the neutral behaviour noted next to it.

#include "base/json.hpp"
#include "base/thread.hpp"
#include "core/daemon/backend_event_bridge.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/startup_reconciliation.hpp"
#include "core/runtime/event_emitter.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::daemon {

namespace subscriber_events {
inline constexpr std::string_view workspace_data_changed = "workspace:dataChanged";
inline constexpr std::string_view resource_deletion_started = "resource:deletion-started";
inline constexpr std::string_view git_structural_reconcile = "git.structuralReconcileRequested";
inline constexpr std::string_view git_topology_refresh = "git-topology:refresh-requested";
inline constexpr std::string_view active_context_changed = "active-context:changed";
inline constexpr std::string_view terminal_group_mutated = "terminal:groupMutated";
inline constexpr std::string_view resident_terminal_deleted = "terminal:residentInstanceDeleted";
inline constexpr std::string_view worktree_event_queued = "workspaceWorktree:eventQueued";
inline constexpr std::string_view task_status_updated = "task:status:updated";
inline constexpr std::string_view task_queue_updated = "task:queue:updated";
inline constexpr std::string_view task_input_dispatch_requested = "task:input:dispatch-requested";
}  // namespace subscriber_events

inline constexpr std::size_t git_structural_queue_capacity = 128;
inline constexpr std::size_t active_context_terminal_queue_capacity = 64;
inline constexpr std::size_t terminal_group_mutated_queue_capacity = 64;
inline constexpr std::size_t resident_terminal_deletion_queue_capacity = 64;
inline constexpr std::size_t task_input_dispatch_queue_capacity = 256;
// How long a subscriber waits for the task runtime actor on the publishing thread.
inline constexpr auto subscriber_actor_reply_timeout = std::chrono::milliseconds(1000);

inline constexpr std::string_view invalid_workspace_event_warning =
    "invalid workspace data-changed event for transition reconciliation";
inline constexpr std::string_view resident_generation_warning =
    "failed to capture resident terminal deletion context generation";
inline constexpr std::string_view resident_payload_not_object = "resident terminal deletion payload must be an object";
inline constexpr std::string_view resident_cleanup_warning = "failed to clean up deleted resident terminal";
inline constexpr std::string_view resident_cleanup_unavailable = "resident terminal cleanup is not available";

// ------------------------------------------------------------ queues

enum class OfferResult : std::uint8_t { queued, full, closed };

// A bounded first-in-first-out queue of payload texts with one receiving
// worker. Offers never wait.
class SubscriberQueue {
public:
    explicit SubscriberQueue(std::size_t capacity) : capacity_(capacity) {}

    OfferResult try_offer(std::string payload);
    // The next payload; waits while the queue is open and empty; none once it
    // is closed and drained.
    std::optional<std::string> take();
    void close();

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const;
    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
    // Counts one refused event; returns the new count.
    std::uint64_t count_drop() { return dropped_.fetch_add(1, std::memory_order_relaxed) + 1; }

private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> items_;
    bool closed_ = false;
    std::atomic<std::uint64_t> dropped_{0};
};

// Offers without waiting; a refusal (full or closed) counts one dropped event.
void offer_subscriber_event(SubscriberQueue& queue, std::string_view worker, std::string payload);
// As above, but a full queue hands the event to `fallback` first; only when
// there is none, or it does not take the event, is it counted as dropped.
void offer_subscriber_event_or_run(SubscriberQueue& queue, std::string_view worker, std::string payload,
                                   const std::function<bool(const std::string&)>& fallback);

// At most one pending payload: a newer one replaces one the worker has not
// taken yet, so the worker only ever sees the most recent request.
class LatestEventSlot {
public:
    // False when the slot is closed (the worker no longer takes work).
    bool offer(std::string payload);
    // The pending payload; waits while open and empty; none once closed (a
    // payload still pending then is dropped).
    std::optional<std::string> take();
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<std::string> pending_;
    bool open_ = true;
};

// ------------------------------------------------------------ payload checks

// The active context: a project, or a workspace of a project.
struct ActiveContext {
    std::string project_id;
    std::string workspace_id;
    std::string scope;  // "project" or "workspace"
};

// True only when the payload's object `current` names the same project,
// workspace and scope.
bool active_context_matches(const json::value& payload, const ActiveContext& context);

// What the deleted-workspace reconciliation hands on to finish it outside
// the transition lock.
struct DeletedWorkspaceTransition {
    WorkspaceTransitionState state;  // a copy taken after the change
    std::optional<WorkspaceTransitionRecord> removed_active;
    std::optional<WorkspaceTransitionRecord> handed_on_in_flight;
    std::string project_id;
    std::string workspace_id;
};

// Forgets a deleted workspace in the transition state. Returns what the
// finishing step needs when the committed active workspace or the
// transition in flight named it; nothing otherwise (only remembered
// selections may have changed).
std::optional<DeletedWorkspaceTransition> reconcile_deleted_workspace_transition(DaemonRuntimeState& state,
                                                                               std::string_view event_name,
                                                                               const json::value& payload);

// ------------------------------------------------------------ services and start

struct StartupSubscriberServices {
    BackendEventBridgeHooks bridge_hooks;

    // Worker bodies, one payload at a time. Empty: the payload is taken and
    // dropped (nothing claims to have handled it).
    std::function<void(const std::string&)> git_structural_reconciliation;
    std::function<void(const std::string&)> active_context_terminal_lifecycle;
    std::function<void(const std::string&)> terminal_group_mutated;
    std::function<void(const std::string&)> task_input_dispatch;
    // Empty: every cleanup fails with "resident terminal cleanup is not available".
    std::function<std::expected<void, std::string>(const std::string&)> cleanup_deleted_resident_terminal;
    // What takes an event when a full queue refuses it; must not wait.
    // Empty: the event is dropped.
    std::function<bool(const std::string&)> git_structural_fallback;
    std::function<bool(const std::string&)> task_input_dispatch_fallback;

    // The current active context; empty: there is none, every refresh
    // request is stale.
    std::function<std::optional<ActiveContext>()> current_active_context;
    std::function<void(const std::string&)> refresh_git_topology_for_active_context;

    // The subscribers other subsystems own (3 and 7). Empty: nothing reacts.
    std::function<void(const std::string& payload)> resource_deletion;
    std::function<void(const std::string& payload)> worktree_event;

    // Finishes a deleted-workspace reconciliation outside the lock. Empty:
    // nothing more happens.
    std::function<void(const DaemonState&, const DeletedWorkspaceTransition&)> finish_deleted_workspace_transition;

    // Starts "task-interrupt-status" with its own subscriber. Empty: not started.
    std::function<std::expected<void, std::string>(const DaemonState&)> start_task_interrupt_status_worker;

    ProviderSessionClassifier classify_provider_session = &stored_provider_session_class;
};

class StartupSubscribers {
public:
    // Registers the subscribers with `emitter`, starts the workers and runs
    // the start-up reconciliation, in the fixed order. A worker thread that
    // cannot start ends the process ("spawn event subscriber worker").
    // Error: the bridge could not start.
    static std::expected<std::shared_ptr<StartupSubscribers>, std::string> start(
        const DaemonState& state, runtime::event_emitter::EventEmitter& emitter, StartupSubscriberServices services);
    // Unregisters the subscribers, closes the queues and joins the workers.
    ~StartupSubscribers();
    StartupSubscribers(const StartupSubscribers&) = delete;
    StartupSubscribers& operator=(const StartupSubscribers&) = delete;

    // In registration order / in start order.
    const std::vector<std::string>& subscriber_names() const { return subscriber_names_; }
    std::vector<std::string> worker_names() const;
    // Events a worker's queue refused; 0 for an unknown worker.
    std::uint64_t dropped_events(std::string_view worker) const;
    const std::shared_ptr<BackendEventBridge>& bridge() const { return bridge_; }
    const StartupReconciliationReport& reconciliation() const { return reconciliation_; }

    struct Shared;

private:
    StartupSubscribers() = default;
    void add_listener(std::string name, runtime::event_emitter::PlainListener listener);
    void start_queue_worker(std::string name, std::function<void(const std::string&)> body);

    runtime::event_emitter::EventEmitter* emitter_ = nullptr;
    std::vector<std::uint64_t> listener_ids_;
    std::vector<std::string> subscriber_names_;
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<BackendEventBridge> bridge_;
    std::vector<thread::Thread> workers_;
    StartupReconciliationReport reconciliation_;
};

}  // namespace dovrel::daemon
