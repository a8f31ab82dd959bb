#pragma once
// The daemon's health snapshot for its owner: how fresh the owner's
// heartbeat is, how the owner lease stands, and the live counters of every
// streaming and runtime component. Built on demand (`rpc.healthSnapshot`, and
// `ownerHealth` of `rpc.identity`); nothing is kept between two snapshots.
//
// Components keep their counters up to date themselves and store the latest
// record in their published slot below; the builder only copies. A slot that
// was never filled reads as the record's defaults (zeros, nulls, empty maps).
//
// Besides the fourteen groups the snapshot carries `database`: whether a
// database is open and, when the one configured at start could not be
// opened, why; and, next to the notification drops,
// `backendEventSubscriberDropCounts`: the subscribers the backend event
// actor dropped, by channel kind.

#include "base/json.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/endpoint.hpp"
#include "core/daemon/owner_watch.hpp"
#include "core/daemon/transport.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::daemon {

inline constexpr std::uint64_t heartbeat_healthy_window_ms = 60000;
// How long the renderer's resource report counts as current.
inline constexpr auto renderer_report_freshness = std::chrono::seconds(15);

using CountMap = std::map<std::string, std::uint64_t>;

// ------------------------------------------------------------ component counters
// Members carry the names of their JSON keys.

#define DOVREL_TERMINAL_DATA_COUNTS_A(X)                                                                          \
    X(activeConnections) X(authenticationAccepted) X(authenticationFailures) X(authenticationTimedOut)             \
    X(subscribedRoutes) X(activeSessions) X(sessionCreationSequence)
#define DOVREL_TERMINAL_DATA_COUNTS_B(X)                                                                          \
    X(replayRetainedBytes) X(replayReservedBytes) X(replayRequests) X(controlIngressCapacityFrames)                \
    X(controlIngressQueuedFrames) X(controlIngressQueuedBytes) X(controlIngressQueueHighWaterFrames)               \
    X(controlIngressQueueHighWaterBytes) X(controlIngressAdmissionWaits) X(controlIngressAdmissionWaitMs)          \
    X(controlIngressMaxAdmissionWaitMs) X(controlIngressOldestAgeMs) X(controlIngressServedCommands)               \
    X(controlQueueFullDisconnects) X(inputIngressQueuedBytes) X(inputIngressQueueHighWaterBytes)                   \
    X(inputFocusedSessions) X(inputFocusedReserveBytes) X(inputFocusedAccepts) X(inputFocusedBytes)                \
    X(inputBackgroundReserveRejections) X(outputIngressQueuedBytes) X(outputIngressQueueHighWaterBytes)           \
    X(writerQueuedBytes) X(writerQueueHighWaterBytes) X(producedFrames) X(producedBytes)                           \
    X(producedSequenceHighWater) X(replayedFrames) X(replayedBytes) X(creditedBytes) X(consumedAckFrames)          \
    X(consumedBytes) X(consumedSequenceHighWater) X(checkpointAckFrames) X(checkpointBytes)                        \
    X(checkpointSequenceHighWater)
#define DOVREL_TERMINAL_DATA_COUNTS_C(X)                                                                          \
    X(inputFrames) X(inputBytes) X(inputAccepts) X(inputDuplicateAccepts) X(inputRejections)                       \
    X(pressureTransitions) X(protocolErrors) X(sessionExitCommands) X(requiredFrameObligations)                    \
    X(requiredFrameObligationsHighWater) X(requiredFrameCoalesces) X(requiredFrameCapacityDisconnects)
#define DOVREL_PRIORITY_CLASS_BYTES(X) \
    X(producedBytes) X(queuedBytes) X(replayedBytes) X(creditedBytes) X(servedBytes) X(consumedBytes)
#define DOVREL_SCHEDULER_COUNTS(X) X(presentationGeneration) X(queuedBytes) X(queueHighWaterBytes) X(rejectedEnqueueCount)
#define DOVREL_SCHEDULER_MAPS(X)                                                                                  \
    X(configuredQuantumBytesByClass) X(configuredWeightByClass) X(servedBytesByClass) X(grantCountByClass)        \
    X(deficitBytesByClass) X(maxQueueWaitMsByClass) X(maxProgressAgeMsByClass) X(queuedCostByKind)               \
    X(servedCostByKind)
#define DOVREL_TASK_CONVERSATION_COUNTS(X)                                                                        \
    X(activeProjections) X(activeWatchers) X(activeSubscribers) X(activeConnections) X(retainedReplayChanges)      \
    X(retainedReplayBytes) X(queuedClientFrames) X(queuedClientBytes) X(deliveredFrames) X(deliveredBytes)         \
    X(droppedOrResyncedDeliveries) X(acknowledgedRevisionHighWater) X(replayHits) X(snapshotFallbacks)             \
    X(resyncRequests) X(watcherReloads) X(normalizedEvents) X(ignoredProviderRecords)                              \
    X(rejectedStaleGenerationFrames) X(slowConsumerDisconnects) X(protocolErrors)
#define DOVREL_CONVERSATION_RUN_TEXTS(X) X(taskId) X(runId) X(provider) X(streamId) X(generation)
#define DOVREL_CONVERSATION_RUN_COUNTS(X)                                                                         \
    X(subscriberCount) X(currentRevision) X(eventCount) X(baselineLoadMillis) X(baselineSerializedBytes)           \
    X(normalizedEvents) X(ignoredProviderRecords) X(retainedReplayChanges) X(retainedReplayBytes)
#define DOVREL_CHAT_STREAM_COUNTS(X)                                                                              \
    X(activeConnections) X(streamPresenceRuntimes) X(registryIndexedRuntimes) X(registryRevision)                  \
    X(subscribedRuntimes) X(pendingDeltas) X(pendingBatches) X(queuedBytes) X(replayBatches) X(replayBytes)       \
    X(writerQueuedBytes) X(acknowledgedRevisionHighWater) X(deliveredBatches) X(deliveredDeltas)                   \
    X(deliveredBytes) X(reconnects) X(protocolErrors) X(authenticationAccepted) X(authenticationFailures)          \
    X(authenticationTimedOut) X(rejectedEnqueueCount)
#define DOVREL_TERMINAL_LIFECYCLE_COUNTS(X) \
    X(lifecycleSeq) X(gaps) X(forcedReconciliations) X(reservedLanePressure) X(snapshotCount) X(subscriberCount)
#define DOVREL_CHILD_REAPER_COUNTS(X)                                                                             \
    X(activeChildren) X(eventSourceRegistrations) X(eventSourceWakeups) X(targetedTryWaitCalls)                    \
    X(fallbackChildCount) X(fallbackPolls)

#define DOVREL_COUNT_MEMBER(name) std::uint64_t name = 0;
#define DOVREL_MAP_MEMBER(name) CountMap name;
#define DOVREL_TEXT_MEMBER(name) std::string name;

struct PriorityClassBytes {
    DOVREL_PRIORITY_CLASS_BYTES(DOVREL_COUNT_MEMBER)
};

struct TerminalDataSchedulerCounters {
    std::optional<std::string> activeProjectId;
    std::optional<std::string> activeWorkspaceId;
    std::optional<std::string> focusedSessionId;
    DOVREL_SCHEDULER_COUNTS(DOVREL_COUNT_MEMBER)
    DOVREL_SCHEDULER_MAPS(DOVREL_MAP_MEMBER)
};

struct TerminalDataCounters {
    DOVREL_TERMINAL_DATA_COUNTS_A(DOVREL_COUNT_MEMBER)
    CountMap sessionCreationSequenceBySessionId;
    DOVREL_TERMINAL_DATA_COUNTS_B(DOVREL_COUNT_MEMBER)
    std::map<std::string, PriorityClassBytes> bytesByPriorityClass;
    DOVREL_TERMINAL_DATA_COUNTS_C(DOVREL_COUNT_MEMBER)
    CountMap connectionClosesByReason;
    TerminalDataSchedulerCounters scheduler;
};

struct ConversationRunCounters {
    DOVREL_CONVERSATION_RUN_TEXTS(DOVREL_TEXT_MEMBER)
    DOVREL_CONVERSATION_RUN_COUNTS(DOVREL_COUNT_MEMBER)
};

struct TaskConversationCounters {
    DOVREL_TASK_CONVERSATION_COUNTS(DOVREL_COUNT_MEMBER)
    std::vector<ConversationRunCounters> runs;
};

// The chat stream server's counters; `activeRuntimes` comes from the chat
// session runtime registry.
struct ChatStreamCounters {
    DOVREL_CHAT_STREAM_COUNTS(DOVREL_COUNT_MEMBER)
    CountMap servedBytesByClass;
    CountMap maxWaitMsByClass;
};

struct TerminalLifecycleCounters {
    DOVREL_TERMINAL_LIFECYCLE_COUNTS(DOVREL_COUNT_MEMBER)
};

struct ChildReaperCounters {
    DOVREL_CHILD_REAPER_COUNTS(DOVREL_COUNT_MEMBER)
};

#undef DOVREL_COUNT_MEMBER
#undef DOVREL_MAP_MEMBER
#undef DOVREL_TEXT_MEMBER

// The latest record a component stored; copied out under its lock.
template <class T>
class PublishedCounters {
public:
    void store(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    T load_or_default() const {
        std::lock_guard lock(mutex_);
        return value_.value_or(T{});
    }
    void clear() {
        std::lock_guard lock(mutex_);
        value_.reset();
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// The process-wide slots.
PublishedCounters<TerminalDataCounters>& terminal_data_counters();
PublishedCounters<TaskConversationCounters>& task_conversation_counters();
PublishedCounters<ChatStreamCounters>& chat_stream_counters();
PublishedCounters<TerminalLifecycleCounters>& terminal_lifecycle_counters();
PublishedCounters<ChildReaperCounters>& child_reaper_counters();
// The chat session runtime registry's runtime count; none while no registry exists.
void set_chat_runtime_count_source(std::function<std::uint64_t()> source);

// ------------------------------------------------------------ the snapshot

struct TerminalResourcesHealth {
    std::uint64_t sampleAgeMs = 0;
    std::uint64_t activePtys = 0, startingPtys = 0, effectivePtyMax = 0, openFds = 0, fdSoftLimit = 0,
                  processTreeRssBytes = 0, availableMemoryBytes = 0, totalSystemMemoryBytes = 0,
                  minimumAvailableMemoryBytes = 0, maximumProcessTreeRssBytes = 0, foregroundMemoryReserveBytes = 0,
                  maxBackgroundManagedProcesses = 0, estimatedStartMemoryBytes = 0, startMemorySettleTimeoutMs = 0,
                  reservedStartMemoryBytes = 0;
    std::optional<std::uint64_t> electronMainRssBytes, rendererHeapBytes, rendererFullXterms,
        rendererWorkerUtilizationMillis, clientReportAgeMs;
    std::string memoryPressureState;
    std::string memoryPressureSource;
    std::uint64_t memoryPressureGeneration = 0;
    std::uint64_t pressureDeferredStarts = 0;
    bool memoryPressureObservationFresh = false;
    bool memoryPressureRecoveryPending = false;
    std::optional<std::uint64_t> lastStableMemoryRecoveryAtMs;
    std::uint64_t replayBytes = 0, replayLimitBytes = 0, startQueueDepth = 0, startQueueBytes = 0, reservations = 0;
    CountMap rejectionCounts;
};

struct DatabaseHealth {
    bool open = false;
    std::optional<std::string> path;  // the open database's file
    bool encrypted = false;
    std::string startup;  // what became of the database at start: "opened", "missing", "failed", ...
    std::optional<std::string> startupError;
};

// Bounds of the connection transport and descriptors, and what they refused.
struct ConnectionBoundsHealth {
    transport::TransportCounters counters;
    AcceptFailureCounts accepts;
    DescriptorLimits descriptors;
};

struct HealthSnapshot {
    std::optional<std::uint64_t> last_owner_heartbeat_at_ms;
    std::string owner_heartbeat_status;  // "unknown", "healthy", "stale"
    std::string owner_lease_status;      // "healthy", "stale", "paused", "shutting-down"
    std::uint32_t owner_lease_stale_checks = 0;
    std::uint64_t backend_event_post_drop_count = 0;
    CountMap backend_event_notification_drop_counts;
    // Subscribers the backend event actor dropped (too slow, or their
    // reliable delivery failed), by channel kind.
    CountMap backend_event_subscriber_drop_counts;
    TerminalDataCounters terminal_data;
    TaskConversationCounters task_conversation;
    ChatStreamCounters chat_runtime;
    std::uint64_t chat_active_runtimes = 0;
    TerminalLifecycleCounters terminal_lifecycle;
    ChildReaperCounters terminal_child_reaper;
    RuntimeLifecycleStatus runtime_lifecycle;
    TerminalResourcesHealth terminal_resources;
    StartupRestorationHealth startup_restoration;
    TaskLaunchRegistryHealth task_launch_registry;
    DatabaseHealth database;
    ConnectionBoundsHealth connections;
};

// The owner part, judged at `now_ms` from a copy of the heartbeat state.
HealthSnapshot owner_health(const OwnerHeartbeatSnapshot& owner, std::uint64_t now_ms);

// The terminal resource group from the state's sample, policy, renderer
// report and memory pressure as of `now`.
TerminalResourcesHealth terminal_resources_health(const DaemonRuntimeState& state, std::chrono::steady_clock::time_point now);

// Never fails: a source with nothing to give contributes its defaults.
HealthSnapshot build_health_snapshot(const DaemonState& state);
json::object serialize_health_snapshot(const HealthSnapshot& snapshot);

}  // namespace dovrel::daemon
