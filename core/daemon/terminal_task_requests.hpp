#pragma once
// The task-facing branches of the `terminal` handler: launch and restore
// requests, task visibility, task environments and sessions by scope, task
// status intents and subtree termination, the agent runtime sessions with
// their measured process trees and their stops, and the agent switch
// requests. `terminal_requests.cpp` hands every method it does not answer
// itself to `dispatch_terminal_task_request`.
//
// Also here: the agent process inventory cache shared by the listing of
// agent runtime sessions and the memory guard refresh requests.

#include "base/json.hpp"
#include "core/daemon/daemon_actors.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/memory_pressure.hpp"
#include "core/sqlite/connection.hpp"
#include "core/terminal/actor.hpp"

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
#include <vector>

namespace dovrel::daemon {

struct TerminalRuntime;

// ------------------------------------------------------------ agent process inventory

// How long a measured inventory answers requests of the same ownership.
inline constexpr auto agent_inventory_freshness = std::chrono::seconds(2);

enum class MeasurementStatus : std::uint8_t { complete = 0, partial = 1, unavailable = 2 };
std::string_view measurement_status_name(MeasurementStatus status);

struct MeasuredRoot {
    std::string root_id;
    std::string kind;  // "terminal", "provider_service", "mcp", "helper"
    std::int32_t leader_pid = 0;
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> process_count;
    MeasurementStatus status = MeasurementStatus::unavailable;
};

struct MeasuredSession {
    std::vector<MeasuredRoot> roots;
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> process_count;
    MeasurementStatus status = MeasurementStatus::unavailable;
};

struct OwnershipConflict {
    std::vector<std::string> session_ids;
    std::vector<std::int32_t> pids;
};

struct AgentInventory {
    std::map<std::string, MeasuredSession> sessions;  // by terminal session id
    std::optional<std::uint64_t> rss_bytes;
    std::optional<std::uint64_t> process_count;
    std::uint64_t root_count = 0;
    MeasurementStatus status = MeasurementStatus::unavailable;
    std::vector<OwnershipConflict> conflicts;
    bool race = false;  // the ownership changed while it was measured
    std::chrono::steady_clock::time_point measured_at{};
};

// One inventory per daemon, measured by one caller at a time; the others
// wait for that measurement. Invalidation makes the next request measure
// again, and a measurement that an invalidation overtook answers only the
// request that made it.
class AgentInventoryCache {
public:
    // The measurement: none when the process table cannot be read.
    using Measure = std::function<std::optional<AgentInventory>()>;

    explicit AgentInventoryCache(std::chrono::milliseconds freshness = agent_inventory_freshness)
        : freshness_(freshness) {}

    // The inventory for ownership `key`: the cached one while it is current,
    // else a new measurement (shared with concurrent callers).
    std::optional<std::shared_ptr<const AgentInventory>> get(std::uint64_t key, const Measure& measure);
    // Drops the cached inventory and raises the generation.
    void invalidate();
    std::uint64_t measurements() const;

private:
    const std::chrono::milliseconds freshness_;
    mutable std::mutex mutex_;
    std::condition_variable refreshed_;
    std::shared_ptr<const AgentInventory> inventory_;
    std::uint64_t key_ = 0;
    std::uint64_t measured_generation_ = 0;
    std::uint64_t current_generation_ = 0;
    bool in_flight_ = false;
    std::uint64_t measurements_ = 0;
};

// Drops the cached agent process inventory and publishes
// "runtime:memory-guard" {type: "refresh", reason}.
void request_memory_guard_refresh(const TerminalRuntime& runtime, std::string_view reason);

// ------------------------------------------------------------ delegated tasks

// The tasks below `task_id` in the delegation hierarchy, breadth first,
// children in creation order; the task itself is not listed. A task met
// twice fails with "delegated task hierarchy repeats task <id>".
std::expected<std::vector<std::string>, std::string> delegated_descendants(sqlite::Connection& connection,
                                                                          std::string_view task_id);
// The task's `agent_status`; none when NULL or no such task.
std::expected<std::optional<std::string>, std::string> task_agent_status(sqlite::Connection& connection,
                                                                        std::string_view task_id);

// ------------------------------------------------------------ status intents

struct ApplyTaskStatusIntentParams {
    std::string taskId;
    std::string workspaceId;
    std::string intent;
    std::optional<std::string> error;
};

// Turns a status intent into the task's agent status (or answers why not);
// see the method table of terminal.applyTaskStatusIntent.
std::expected<json::value, std::string> apply_task_status_intent(const DaemonState& state, const TerminalRuntime& runtime,
                                                                 const ApplyTaskStatusIntentParams& params);

// ------------------------------------------------------------ launch queue

// Promotes the task's pending launch (or, when it has none even after the
// durable launches are read again, its scheduled restore) ahead of the
// queue: {outcome, jobId, attempt}. "taskId is required" for a blank id.
std::expected<json::value, std::string> promote_task_launch(const TaskRuntimeActorHandle& actor,
                                                            std::string_view task_id);
// Wakes the terminal start coordinator ("renderer_ready" when absent, or
// "daemon_recovery"; else "invalid task launch wake source"); JSON null.
std::expected<json::value, std::string> wake_task_launch_queue(const TaskRuntimeActorHandle& actor,
                                                               const std::optional<std::string>& wake_source);

// ------------------------------------------------------------ the branches

// The answer of a task-facing method; none for a method that is not one.
std::optional<std::expected<json::value, std::string>> dispatch_terminal_task_request(
    const DaemonState& state, const std::shared_ptr<TerminalRuntime>& runtime, std::string_view method,
    const json::value* params);

// Subscribes the task status and hook broadcasts to the domain event hub.
void install_terminal_task_broadcasts();

}  // namespace dovrel::daemon
