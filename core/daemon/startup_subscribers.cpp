#include "core/daemon/startup_subscribers.hpp"

#include "base/log.hpp"
#include "core/daemon/dovrel_core_daemon_panic_runtime.hpp"

#include <bit>
#include <limits>
#include <map>
#include <utility>

namespace dovrel::daemon {

namespace ev = subscriber_events;

namespace {

constexpr std::string_view git_structural_worker = "git-structural-reconciliation";
constexpr std::string_view active_context_worker = "active-context-terminal-lifecycle";
constexpr std::string_view git_topology_worker = "git-topology-active-context-refresh";
constexpr std::string_view group_mutated_worker = "terminal-group-mutated-lifecycle";
constexpr std::string_view resident_deletion_worker = "resident-terminal-deletion";
constexpr std::string_view task_input_worker = "task-input-dispatch";

json::value text(std::string_view s) { return json::value(boost::json::string_view(s.data(), s.size())); }

void note_drop(SubscriberQueue& queue, std::string_view worker) {
    // Logged at 1, 2, 4, 8, ... so that a flood cannot flood the log too.
    auto n = queue.count_drop();
    if (std::has_single_bit(n)) {
        log::warn("subscriber worker queue refused an event", {{"worker", text(worker)}, {"dropped_events", n}});
    }
}

std::optional<std::string_view> text_member(const json::object& o, std::string_view key) {
    const auto* v = json::find(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
}

bool same_project_workspace(const WorkspaceTransitionRecord& r, std::string_view project, std::string_view workspace) {
    return r.project_id == project && r.workspace_id == workspace;
}

void raise(std::uint64_t& counter) {
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

// ------------------------------------------------------------ queues

OfferResult SubscriberQueue::try_offer(std::string payload) {
    {
        std::lock_guard lock(mutex_);
        if (closed_) return OfferResult::closed;
        if (items_.size() >= capacity_) return OfferResult::full;
        items_.push_back(std::move(payload));
    }
    ready_.notify_one();
    return OfferResult::queued;
}

std::optional<std::string> SubscriberQueue::take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    auto payload = std::move(items_.front());
    items_.pop_front();
    return payload;
}

void SubscriberQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    ready_.notify_all();
}

std::size_t SubscriberQueue::size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

void offer_subscriber_event(SubscriberQueue& queue, std::string_view worker, std::string payload) {
    if (queue.try_offer(std::move(payload)) != OfferResult::queued) note_drop(queue, worker);
}

void offer_subscriber_event_or_run(SubscriberQueue& queue, std::string_view worker, std::string payload,
                                   const std::function<bool(const std::string&)>& fallback) {
    std::string copy = fallback ? payload : std::string();
    auto offered = queue.try_offer(std::move(payload));
    if (offered == OfferResult::queued) return;
    if (offered == OfferResult::full && fallback && fallback(copy)) return;
    note_drop(queue, worker);
}

bool LatestEventSlot::offer(std::string payload) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) return false;
        pending_ = std::move(payload);
    }
    ready_.notify_one();
    return true;
}

std::optional<std::string> LatestEventSlot::take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !open_ || pending_.has_value(); });
    if (!open_) return std::nullopt;
    return std::exchange(pending_, std::nullopt);
}

void LatestEventSlot::close() {
    {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    ready_.notify_all();
}

// ------------------------------------------------------------ payload checks

bool active_context_matches(const json::value& payload, const ActiveContext& context) {
    const auto* o = payload.if_object();
    if (!o) return false;
    const auto* current = json::find(*o, "current");
    if (!current || !current->is_object()) return false;
    const auto& c = current->get_object();
    if (text_member(c, "projectId") != std::string_view(context.project_id)) return false;
    if (text_member(c, "workspaceId") != std::string_view(context.workspace_id)) return false;
    auto scope = text_member(c, "scope");
    return scope && (context.scope == "project" || context.scope == "workspace") && *scope == context.scope;
}

std::optional<DeletedWorkspaceTransition> reconcile_deleted_workspace_transition(DaemonRuntimeState& state,
                                                                               std::string_view event_name,
                                                                               const json::value& payload) {
    if (state.role != DaemonRole::default_role || event_name != ev::workspace_data_changed) return std::nullopt;
    const auto* o = payload.if_object();
    if (!o || text_member(*o, "entity") != "workspace" || text_member(*o, "operation") != "delete") return std::nullopt;
    auto project = text_member(*o, "projectId");
    auto workspace = text_member(*o, "workspaceId");
    if (!project || !workspace || project->empty() || workspace->empty()) return std::nullopt;

    return state.with_workspace_transition([&](WorkspaceTransitionState& t) -> std::optional<DeletedWorkspaceTransition> {
        std::erase_if(t.remembered_selections, [&](const auto& entry) {
            return entry.first == *project && entry.second == *workspace;
        });
        const bool active_named = t.committed_active && same_project_workspace(*t.committed_active, *project, *workspace);
        const bool in_flight_named = t.in_flight && same_project_workspace(*t.in_flight, *project, *workspace);
        if (!active_named && !in_flight_named) return std::nullopt;

        DeletedWorkspaceTransition out;
        out.project_id = std::string(*project);
        out.workspace_id = std::string(*workspace);
        if (active_named) {
            out.removed_active = std::exchange(t.committed_active, std::nullopt);
            t.pending_follow_up.reset();
            if (t.in_flight && !in_flight_named) out.handed_on_in_flight = t.in_flight;
        }
        t.in_flight.reset();
        t.in_flight_bookkeeping.clear();
        raise(t.transition_generation);
        raise(t.selection_generation);
        out.state = t;
        return out;
    });
}

// ------------------------------------------------------------ the subscribers

struct StartupSubscribers::Shared {
    DaemonState state;
    StartupSubscriberServices services;
    std::map<std::string, std::shared_ptr<SubscriberQueue>, std::less<>> queues;
    LatestEventSlot topology_slot;

    SubscriberQueue& queue(std::string_view name) { return *queues.find(name)->second; }

    void refresh_git_topology(const std::string& payload) {
        auto current = services.current_active_context ? services.current_active_context() : std::nullopt;
        auto parsed = json::read(payload);
        if (current && parsed && active_context_matches(*parsed, *current)) {
            if (services.refresh_git_topology_for_active_context) services.refresh_git_topology_for_active_context(payload);
            return;
        }
        log::debug("stale_git_topology_refresh_ignored");
    }

    void on_workspace_data_changed(const std::string& payload) {
        auto parsed = json::read(payload);
        if (!parsed) {
            log::warn(invalid_workspace_event_warning, {{"error", text(parsed.error().message())}});
            return;
        }
        auto handed = reconcile_deleted_workspace_transition(*state, ev::workspace_data_changed, *parsed);
        if (handed && services.finish_deleted_workspace_transition) {
            services.finish_deleted_workspace_transition(state, *handed);
        }
    }

    void on_resident_terminal_deleted(const std::string& payload) {
        auto queued = [&]() -> std::expected<void, std::string> {
            auto parsed = json::read(payload);
            if (!parsed) return std::unexpected(parsed.error().message());
            if (!parsed->is_object()) return std::unexpected(std::string(resident_payload_not_object));
            auto generation = task_runtime_actor_handle(state).resident_terminal_active_generation(
                subscriber_actor_reply_timeout);
            if (!generation) return std::unexpected(generation.error().message);
            parsed->get_object()["activeContextGeneration"] = *generation;
            offer_subscriber_event(queue(resident_deletion_worker), resident_deletion_worker,
                                   json::write_sorted(*parsed));
            return {};
        }();
        if (!queued) log::warn(resident_generation_warning, {{"error", text(queued.error())}});
    }
};

void StartupSubscribers::add_listener(std::string name, runtime::event_emitter::PlainListener listener) {
    listener_ids_.push_back(emitter_->add_listener(std::move(listener)));
    subscriber_names_.push_back(std::move(name));
}

void StartupSubscribers::start_queue_worker(std::string name, std::function<void(const std::string&)> body) {
    auto queue = shared_->queues.find(name)->second;
    auto t = thread::spawn(name, [queue, body = std::move(body), name](std::stop_token) {
        bool told = false;
        while (auto payload = queue->take()) {
            if (body) {
                body(*payload);
            } else if (!told) {
                log::debug("subscriber worker has no handler yet; its events are dropped", {{"worker", text(name)}});
                told = true;
            }
        }
    });
    if (!t) panic("spawn event subscriber worker: " + t.error().message());
    workers_.push_back(std::move(*t));
}

std::expected<std::shared_ptr<StartupSubscribers>, std::string> StartupSubscribers::start(
    const DaemonState& state, runtime::event_emitter::EventEmitter& emitter, StartupSubscriberServices services) {
    std::shared_ptr<StartupSubscribers> s(new StartupSubscribers());
    s->emitter_ = &emitter;
    s->shared_ = std::make_shared<Shared>();
    s->shared_->state = state;
    s->shared_->services = std::move(services);
    auto& svc = s->shared_->services;
    auto shared = s->shared_;
    // Every queue exists before the first subscriber can offer to one.
    for (auto [name, capacity] : {std::pair{git_structural_worker, git_structural_queue_capacity},
                                  std::pair{active_context_worker, active_context_terminal_queue_capacity},
                                  std::pair{group_mutated_worker, terminal_group_mutated_queue_capacity},
                                  std::pair{resident_deletion_worker, resident_terminal_deletion_queue_capacity},
                                  std::pair{task_input_worker, task_input_dispatch_queue_capacity}}) {
        shared->queues.emplace(std::string(name), std::make_shared<SubscriberQueue>(capacity));
    }

    // 1. The bridge, replayed what was retained before it existed.
    auto bridge = BackendEventBridge::start(backend_events_actor_handle(state),
                                            std::string(daemon_role_name(state->role)), svc.bridge_hooks);
    if (!bridge) return std::unexpected(bridge.error());
    s->bridge_ = std::move(*bridge);
    s->listener_ids_.push_back(s->bridge_->attach(emitter));
    s->subscriber_names_.emplace_back("backend_event_bridge_subscriber");

    // 2. Deleted workspaces leave the transition state.
    s->add_listener("workspace_deletion_transition_subscriber", [shared](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel == ev::workspace_data_changed) shared->on_workspace_data_changed(e.payload);
    });
    // 3. Resource deletions.
    s->add_listener("resource_deletion_subscriber", [shared](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel == ev::resource_deletion_started && shared->services.resource_deletion) {
            shared->services.resource_deletion(e.payload);
        }
    });
    // 4. Structural git reconciliation.
    s->start_queue_worker(std::string(git_structural_worker), svc.git_structural_reconciliation);
    s->add_listener("git_structural_reconcile_subscriber", [shared](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel != ev::git_structural_reconcile) return;
        offer_subscriber_event_or_run(shared->queue(git_structural_worker), git_structural_worker, e.payload,
                                      shared->services.git_structural_fallback);
    });
    // 5. Git topology refresh of the active context: only the latest request counts.
    s->start_queue_worker(std::string(active_context_worker), svc.active_context_terminal_lifecycle);
    {
        auto t = thread::spawn(std::string(git_topology_worker), [shared](std::stop_token) {
            while (auto payload = shared->topology_slot.take()) shared->refresh_git_topology(*payload);
        });
        if (!t) panic("spawn latest event subscriber worker: " + t.error().message());
        s->workers_.push_back(std::move(*t));
    }
    s->add_listener("git_topology_refresh_subscriber", [shared](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel != ev::git_topology_refresh) return;
        // A closed slot means the worker has stopped; the request is then
        // handled here.
        if (!shared->topology_slot.offer(e.payload)) shared->refresh_git_topology(e.payload);
    });
    // 6. Terminal lifecycle.
    s->start_queue_worker(std::string(group_mutated_worker), svc.terminal_group_mutated);
    s->start_queue_worker(std::string(resident_deletion_worker), [shared](const std::string& payload) {
                              auto cleaned = shared->services.cleanup_deleted_resident_terminal
                                                 ? shared->services.cleanup_deleted_resident_terminal(payload)
                                                 : std::unexpected(std::string(resident_cleanup_unavailable));
                              if (!cleaned) log::warn(resident_cleanup_warning, {{"error", text(cleaned.error())}});
                          });
    s->add_listener("terminal_lifecycle_event_subscriber", [shared](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel == ev::active_context_changed) {
            offer_subscriber_event(shared->queue(active_context_worker), active_context_worker, e.payload);
        } else if (e.channel == ev::terminal_group_mutated) {
            offer_subscriber_event(shared->queue(group_mutated_worker), group_mutated_worker, e.payload);
        } else if (e.channel == ev::resident_terminal_deleted) {
            shared->on_resident_terminal_deleted(e.payload);
        }
    });
    // 7. Worktree events.
    s->add_listener("worktree_event_subscriber", [shared](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel == ev::worktree_event_queued && shared->services.worktree_event) {
            shared->services.worktree_event(e.payload);
        }
    });

    // What the last run left.
    s->reconciliation_ = run_startup_reconciliation(state, svc.classify_provider_session);

    if (svc.start_task_interrupt_status_worker) {
        if (auto started = svc.start_task_interrupt_status_worker(state); !started) {
            panic("spawn task interrupt status worker: " + started.error());
        }
    }
    // 8. Task input dispatch.
    s->start_queue_worker(std::string(task_input_worker), svc.task_input_dispatch);
    s->add_listener("task_input_dispatch_subscriber", [shared](const runtime::event_emitter::EmittedEvent& e) {
        if (e.channel != ev::task_status_updated && e.channel != ev::task_queue_updated &&
            e.channel != ev::task_input_dispatch_requested) {
            return;
        }
        offer_subscriber_event_or_run(shared->queue(task_input_worker), task_input_worker, e.payload,
                                      shared->services.task_input_dispatch_fallback);
    });
    return s;
}

StartupSubscribers::~StartupSubscribers() {
    if (emitter_) {
        for (auto id : listener_ids_) emitter_->remove_listener(id);
    }
    if (shared_) {
        for (auto& [name, queue] : shared_->queues) queue->close();
        shared_->topology_slot.close();
    }
    for (auto& w : workers_) w.join();
    if (bridge_) bridge_->stop();
}

std::vector<std::string> StartupSubscribers::worker_names() const {
    std::vector<std::string> names;
    for (const auto& w : workers_) names.push_back(w.name());
    return names;
}

std::uint64_t StartupSubscribers::dropped_events(std::string_view worker) const {
    if (!shared_) return 0;
    auto it = shared_->queues.find(worker);
    return it == shared_->queues.end() ? 0 : it->second->dropped();
}

}  // namespace dovrel::daemon
