#include "core/daemon/health.hpp"

#include "base/time.hpp"

#include <limits>
#include <utility>

namespace dovrel::daemon {
namespace {

json::value optional_count(const std::optional<std::uint64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }
json::value optional_text(const std::optional<std::string>& v) { return v ? json::value(*v) : json::value(nullptr); }

json::object count_map(const CountMap& m) {
    json::object o;
    for (const auto& [k, v] : m) o[k] = v;
    return o;
}

std::uint64_t saturating_ms(std::chrono::steady_clock::duration d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

#define DOVREL_PUT_COUNT(name) o[#name] = c.name;
#define DOVREL_PUT_MAP(name) o[#name] = count_map(c.name);
#define DOVREL_PUT_TEXT(name) o[#name] = c.name;

json::object to_json(const PriorityClassBytes& c) {
    json::object o;
    DOVREL_PRIORITY_CLASS_BYTES(DOVREL_PUT_COUNT)
    return o;
}

json::object to_json(const TerminalDataSchedulerCounters& c) {
    json::object o;
    o["activeProjectId"] = optional_text(c.activeProjectId);
    o["activeWorkspaceId"] = optional_text(c.activeWorkspaceId);
    o["focusedSessionId"] = optional_text(c.focusedSessionId);
    DOVREL_SCHEDULER_COUNTS(DOVREL_PUT_COUNT)
    DOVREL_SCHEDULER_MAPS(DOVREL_PUT_MAP)
    return o;
}

json::object to_json(const TerminalDataCounters& c) {
    json::object o;
    DOVREL_TERMINAL_DATA_COUNTS_A(DOVREL_PUT_COUNT)
    DOVREL_PUT_MAP(sessionCreationSequenceBySessionId)
    DOVREL_TERMINAL_DATA_COUNTS_B(DOVREL_PUT_COUNT)
    json::object classes;
    for (const auto& [k, v] : c.bytesByPriorityClass) classes[k] = to_json(v);
    o["bytesByPriorityClass"] = std::move(classes);
    DOVREL_TERMINAL_DATA_COUNTS_C(DOVREL_PUT_COUNT)
    DOVREL_PUT_MAP(connectionClosesByReason)
    o["scheduler"] = to_json(c.scheduler);
    return o;
}

json::object to_json(const ConversationRunCounters& c) {
    json::object o;
    DOVREL_CONVERSATION_RUN_TEXTS(DOVREL_PUT_TEXT)
    DOVREL_CONVERSATION_RUN_COUNTS(DOVREL_PUT_COUNT)
    return o;
}

json::object to_json(const TaskConversationCounters& c) {
    json::object o;
    DOVREL_TASK_CONVERSATION_COUNTS(DOVREL_PUT_COUNT)
    json::array runs;
    for (const auto& r : c.runs) runs.emplace_back(to_json(r));
    o["runs"] = std::move(runs);
    return o;
}

json::object chat_runtime_json(const ChatStreamCounters& c, std::uint64_t active_runtimes) {
    json::object o;
    DOVREL_CHAT_STREAM_COUNTS(DOVREL_PUT_COUNT)
    o["activeRuntimes"] = active_runtimes;
    DOVREL_PUT_MAP(servedBytesByClass)
    DOVREL_PUT_MAP(maxWaitMsByClass)
    return o;
}

json::object to_json(const TerminalLifecycleCounters& c) {
    json::object o;
    DOVREL_TERMINAL_LIFECYCLE_COUNTS(DOVREL_PUT_COUNT)
    return o;
}

json::object to_json(const ChildReaperCounters& c) {
    json::object o;
    DOVREL_CHILD_REAPER_COUNTS(DOVREL_PUT_COUNT)
    return o;
}

#undef DOVREL_PUT_COUNT
#undef DOVREL_PUT_MAP
#undef DOVREL_PUT_TEXT

json::object to_json(const RuntimeLifecycleStatus& s) {
    return json::object{
        {"mode", s.mode},
        {"taskIdleTimeoutMs", s.task_idle_timeout_ms},
        {"defaultIdleTimeoutMs", s.default_idle_timeout_ms},
        {"visibilityLeaseTtlMs", s.visibility_lease_ttl_ms},
        {"ingressCapacity", s.ingress_capacity},
        {"operationQueueCapacity", s.operation_queue_capacity},
        {"operationWorkers", s.operation_workers},
        {"operationQueueDepth", s.operation_queue_depth},
        {"pendingOperationCount", s.pending_operation_count},
        {"activeOperationCount", s.active_operation_count},
        {"latestOperationLatencyMs", optional_count(s.latest_operation_latency_ms)},
        {"rssBeforeEvictionBytesTotal", s.rss_before_eviction_bytes_total},
        {"lastEvictionRssBeforeBytes", optional_count(s.last_eviction_rss_before_bytes)},
        {"ownersBySurfaceAndState", count_map(s.owners_by_surface_and_state)},
        {"deadlinesScheduled", s.deadlines_scheduled},
        {"deadlinesReplaced", s.deadlines_replaced},
        {"deadlinesCancelled", s.deadlines_cancelled},
        {"deadlinesExpired", s.deadlines_expired},
        {"wouldEvict", s.would_evict},
        {"evictionAttempted", s.eviction_attempted},
        {"evictionSucceeded", s.eviction_succeeded},
        {"evictionFailed", s.eviction_failed},
        {"resumeAttempted", s.resume_attempted},
        {"resumeSucceeded", s.resume_succeeded},
        {"resumeFailed", s.resume_failed},
        {"quickResumeUnderFiveMinutes", s.quick_resume_under_five_minutes},
    };
}

json::object to_json(const TerminalResourcesHealth& r) {
    return json::object{
        {"sampleAgeMs", r.sampleAgeMs},
        {"activePtys", r.activePtys},
        {"startingPtys", r.startingPtys},
        {"effectivePtyMax", r.effectivePtyMax},
        {"openFds", r.openFds},
        {"fdSoftLimit", r.fdSoftLimit},
        {"processTreeRssBytes", r.processTreeRssBytes},
        {"availableMemoryBytes", r.availableMemoryBytes},
        {"totalSystemMemoryBytes", r.totalSystemMemoryBytes},
        {"minimumAvailableMemoryBytes", r.minimumAvailableMemoryBytes},
        {"maximumProcessTreeRssBytes", r.maximumProcessTreeRssBytes},
        {"foregroundMemoryReserveBytes", r.foregroundMemoryReserveBytes},
        {"maxBackgroundManagedProcesses", r.maxBackgroundManagedProcesses},
        {"estimatedStartMemoryBytes", r.estimatedStartMemoryBytes},
        {"startMemorySettleTimeoutMs", r.startMemorySettleTimeoutMs},
        {"reservedStartMemoryBytes", r.reservedStartMemoryBytes},
        {"electronMainRssBytes", optional_count(r.electronMainRssBytes)},
        {"rendererHeapBytes", optional_count(r.rendererHeapBytes)},
        {"rendererFullXterms", optional_count(r.rendererFullXterms)},
        {"rendererWorkerUtilizationMillis", optional_count(r.rendererWorkerUtilizationMillis)},
        {"clientReportAgeMs", optional_count(r.clientReportAgeMs)},
        {"memoryPressureState", r.memoryPressureState},
        {"memoryPressureSource", r.memoryPressureSource},
        {"memoryPressureGeneration", r.memoryPressureGeneration},
        {"pressureDeferredStarts", r.pressureDeferredStarts},
        {"memoryPressureObservationFresh", r.memoryPressureObservationFresh},
        {"memoryPressureRecoveryPending", r.memoryPressureRecoveryPending},
        {"lastStableMemoryRecoveryAtMs", optional_count(r.lastStableMemoryRecoveryAtMs)},
        {"replayBytes", r.replayBytes},
        {"replayLimitBytes", r.replayLimitBytes},
        {"startQueueDepth", r.startQueueDepth},
        {"startQueueBytes", r.startQueueBytes},
        {"reservations", r.reservations},
        {"rejectionCounts", count_map(r.rejectionCounts)},
    };
}

json::object startup_restoration_json(const StartupRestorationHealth& s, const TaskLaunchRegistryHealth& l) {
    return json::object{
        {"runId", optional_text(s.run_id)},
        {"activeProjectId", optional_text(s.active_project_id)},
        {"activeWorkspaceId", optional_text(s.active_workspace_id)},
        {"activeContextGeneration", s.active_context_generation},
        {"foregroundPending", s.foreground_pending},
        {"foregroundSettled", s.foreground_settled},
        {"foregroundDeferred", s.foreground_deferred},
        {"backgroundReleased", s.background_released},
        {"backgroundQueued", s.background_queued},
        {"backgroundActive", s.background_active},
        {"backgroundSettled", s.background_settled},
        {"backgroundFailed", s.background_failed},
        {"oldestQueuedAgeMs", s.oldest_queued_age_ms},
        {"admissionCount", s.admission_count},
        {"completionCount", s.completion_count},
        {"retryCount", s.retry_count},
        {"promotionCount", s.promotion_count},
        {"activeFreshLaunchCount", l.active_fresh_launch_count},
        {"waitingForMemoryFreshLaunchCount", l.waiting_for_memory_fresh_launch_count},
        {"startingTasksWithoutNativeOwner", l.starting_tasks_without_native_owner},
        {"oldestFreshLaunchEnqueueAgeMs", optional_count(l.oldest_fresh_launch_enqueue_age_ms)},
    };
}

json::object to_json(const DatabaseHealth& d) {
    return json::object{{"open", d.open},
                        {"path", optional_text(d.path)},
                        {"encrypted", d.encrypted},
                        {"startup", d.startup},
                        {"startupError", optional_text(d.startupError)}};
}

struct ChatRuntimeCount {
    std::mutex mutex;
    std::function<std::uint64_t()> source;
};

ChatRuntimeCount& chat_runtime_count() {
    static ChatRuntimeCount c;
    return c;
}

}  // namespace

PublishedCounters<TerminalDataCounters>& terminal_data_counters() {
    static PublishedCounters<TerminalDataCounters> slot;
    return slot;
}
PublishedCounters<TaskConversationCounters>& task_conversation_counters() {
    static PublishedCounters<TaskConversationCounters> slot;
    return slot;
}
PublishedCounters<ChatStreamCounters>& chat_stream_counters() {
    static PublishedCounters<ChatStreamCounters> slot;
    return slot;
}
PublishedCounters<TerminalLifecycleCounters>& terminal_lifecycle_counters() {
    static PublishedCounters<TerminalLifecycleCounters> slot;
    return slot;
}
PublishedCounters<ChildReaperCounters>& child_reaper_counters() {
    static PublishedCounters<ChildReaperCounters> slot;
    return slot;
}

void set_chat_runtime_count_source(std::function<std::uint64_t()> source) {
    std::lock_guard lock(chat_runtime_count().mutex);
    chat_runtime_count().source = std::move(source);
}

HealthSnapshot owner_health(const OwnerHeartbeatSnapshot& owner, std::uint64_t now) {
    HealthSnapshot h;
    if (owner.heartbeat_seen) {
        h.last_owner_heartbeat_at_ms = owner.last_heartbeat_at_ms;
        std::uint64_t age = now > owner.last_heartbeat_at_ms ? now - owner.last_heartbeat_at_ms : 0;
        h.owner_heartbeat_status = age > heartbeat_healthy_window_ms ? "stale" : "healthy";
    } else {
        h.owner_heartbeat_status = "unknown";
    }
    switch (judge_owner_lease(owner, now)) {
        case OwnerHeartbeatStatus::owner_shutting_down: h.owner_lease_status = "shutting-down"; break;
        case OwnerHeartbeatStatus::owner_suspended: h.owner_lease_status = "paused"; break;
        case OwnerHeartbeatStatus::lapsed_once:
        case OwnerHeartbeatStatus::expired: h.owner_lease_status = "stale"; break;
        case OwnerHeartbeatStatus::alive: h.owner_lease_status = "healthy"; break;
    }
    h.owner_lease_stale_checks = owner.expired_checks;
    return h;
}

TerminalResourcesHealth terminal_resources_health(const DaemonRuntimeState& state,
                                                  std::chrono::steady_clock::time_point now) {
    TerminalResourcesHealth r;
    const auto& sample = state.resource_sample;
    const auto& policy = state.admission_policy;
    r.sampleAgeMs = sample.sampled_at == std::chrono::steady_clock::time_point{} ? 0 : saturating_ms(now - sample.sampled_at);
    r.activePtys = sample.active_ptys;
    r.startingPtys = sample.starting_ptys;
    r.effectivePtyMax = sample.effective_pty_max;
    r.openFds = sample.open_fds;
    r.fdSoftLimit = sample.fd_soft_limit.value_or(std::numeric_limits<std::uint64_t>::max());
    r.processTreeRssBytes = sample.process_tree_rss_bytes.value_or(0);
    r.availableMemoryBytes = sample.available_memory_bytes.value_or(0);
    r.totalSystemMemoryBytes = policy.total_system_memory_bytes;
    r.minimumAvailableMemoryBytes = policy.minimum_available_memory_bytes;
    r.maximumProcessTreeRssBytes = policy.maximum_process_tree_rss_bytes;
    r.foregroundMemoryReserveBytes = policy.foreground_memory_reserve_bytes;
    r.maxBackgroundManagedProcesses = policy.max_background_managed_processes;
    r.estimatedStartMemoryBytes = policy.estimated_start_memory_bytes;
    r.startMemorySettleTimeoutMs = policy.start_memory_settle_timeout_ms;
    if (auto report = state.renderer_report()) {
        auto age = now - report->received_at;
        r.clientReportAgeMs = saturating_ms(age);
        if (age <= renderer_report_freshness) {
            r.electronMainRssBytes = report->electron_main_rss_bytes;
            r.rendererHeapBytes = report->renderer_heap_bytes;
            r.rendererFullXterms = report->renderer_full_xterms;
            r.rendererWorkerUtilizationMillis = report->renderer_worker_utilization_millis;
        }
    }
    auto pressure = state.memory_pressure->snapshot();
    r.memoryPressureState = memory_pressure_level_name(pressure.level);
    r.memoryPressureSource = memory_pressure_source_name(pressure.source);
    r.memoryPressureGeneration = pressure.generation;
    r.pressureDeferredStarts = pressure.pressure_deferred_starts;
    r.memoryPressureObservationFresh = pressure.observation_fresh;
    r.memoryPressureRecoveryPending = pressure.recovery_pending;
    r.lastStableMemoryRecoveryAtMs = pressure.last_stable_recovery_at_ms;
    r.replayLimitBytes = sample.replay_limit_bytes;
    return r;
}

namespace {

json::object connections_json(const ConnectionBoundsHealth& h) {
    const auto& c = h.counters;
    return json::object{
        {"outboundQueuedBytes", c.outboundQueuedBytes},
        {"outboundHighWaterBytes", c.outboundHighWaterBytes},
        {"outboundConnectionLimitBytes", c.outboundConnectionLimitBytes},
        {"outboundTotalLimitBytes", c.outboundTotalLimitBytes},
        {"slowClientDisconnects", c.slowClientDisconnects},
        {"droppedNotifications", c.droppedNotifications},
        {"pendingInputBytes", c.pendingInputBytes},
        {"pendingInputLimitBytes", c.pendingInputLimitBytes},
        {"pendingInputRejections", c.pendingInputRejections},
        {"acceptFailures", h.accepts.failures},
        {"acceptFailureEpisodes", h.accepts.episodes},
        {"fdSoftLimit", optional_count(h.descriptors.soft)},
        {"fdHardLimit", optional_count(h.descriptors.hard)},
    };
}

}  // namespace

HealthSnapshot build_health_snapshot(const DaemonState& state) {
    const auto now_ms = time::unix_ms_now();
    auto h = owner_health(owner_heartbeat_state().snapshot(), now_ms);
    h.terminal_data = terminal_data_counters().load_or_default();
    h.task_conversation = task_conversation_counters().load_or_default();
    h.chat_runtime = chat_stream_counters().load_or_default();
    {
        std::function<std::uint64_t()> source;
        {
            std::lock_guard lock(chat_runtime_count().mutex);
            source = chat_runtime_count().source;
        }
        h.chat_active_runtimes = source ? source() : 0;
    }
    h.terminal_lifecycle = terminal_lifecycle_counters().load_or_default();
    h.terminal_child_reaper = child_reaper_counters().load_or_default();
    h.connections = {transport::transport_counters(), accept_failure_counts(), descriptor_limits()};
    if (!state) return h;

    auto actors = state->actor_set();
    if (actors->backend_events) {
        h.backend_event_post_drop_count = actors->backend_events.dropped_broadcast_count();
        h.backend_event_notification_drop_counts = actors->backend_events.notification_drop_counts();
        h.backend_event_subscriber_drop_counts = actors->backend_events.subscriber_drop_counts();
    }
    // Each bounded by the actor's reply timeout; any failure leaves the defaults.
    if (auto restoration = actors->task_runtime.startup_restoration_health_snapshot()) {
        h.startup_restoration = std::move(*restoration);
    }
    if (auto launches = actors->task_runtime.task_launch_registry_health()) h.task_launch_registry = std::move(*launches);
    if (actors->runtime_lifecycle) h.runtime_lifecycle = actors->runtime_lifecycle->status();
    h.terminal_resources = terminal_resources_health(*state, std::chrono::steady_clock::now());

    auto active = state->database();
    auto startup = state->startup_database();
    h.database.open = active.has_value();
    if (active) {
        h.database.path = active->path().string();
        h.database.encrypted = active->encrypted();
    }
    h.database.startup = startup_database_outcome_name(startup.outcome);
    h.database.startupError = startup.error;
    return h;
}

json::object serialize_health_snapshot(const HealthSnapshot& h) {
    json::object o;
    o["lastOwnerHeartbeatAtMs"] = optional_count(h.last_owner_heartbeat_at_ms);
    o["ownerHeartbeatStatus"] = h.owner_heartbeat_status;
    o["ownerLeaseStatus"] = h.owner_lease_status;
    o["ownerLeaseStaleChecks"] = h.owner_lease_stale_checks;
    o["backendEventPostDropCount"] = h.backend_event_post_drop_count;
    o["backendEventNotificationDropCounts"] = count_map(h.backend_event_notification_drop_counts);
    o["backendEventSubscriberDropCounts"] = count_map(h.backend_event_subscriber_drop_counts);
    o["terminalData"] = to_json(h.terminal_data);
    o["taskConversation"] = to_json(h.task_conversation);
    o["chatRuntime"] = chat_runtime_json(h.chat_runtime, h.chat_active_runtimes);
    o["terminalLifecycle"] = to_json(h.terminal_lifecycle);
    o["terminalChildReaper"] = to_json(h.terminal_child_reaper);
    o["runtimeLifecycle"] = to_json(h.runtime_lifecycle);
    o["terminalResources"] = to_json(h.terminal_resources);
    o["startupRestoration"] = startup_restoration_json(h.startup_restoration, h.task_launch_registry);
    o["database"] = to_json(h.database);
    o["connections"] = connections_json(h.connections);
    return o;
}

}  // namespace dovrel::daemon
