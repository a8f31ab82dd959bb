#pragma once
// How much of the daemon's own background work may run at once: the global
// and per-lane job limits, the queue limit and the permit counts of the
// shared resources, computed once per process from the processors the
// affinity mask allows and the TB_BACKGROUND_* environment overrides.

#include "base/json.hpp"
#include "base/record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::services::background_job_scheduler {
class BackgroundResourceLimiter;
class BackgroundJobScheduler;
}  // namespace dovrel::services::background_job_scheduler

namespace dovrel::services::background_job_capacity {

// The lane a background job runs in; the texts are the names used in logs
// and in job status records.
enum class BackgroundLane : std::uint8_t { critical_local, local_background, network_background, task_restore };
DOVREL_TEXT_ENUM(BackgroundLane, "critical-local", "local-background", "network-background", "task-restore")

// A lower value is served first.
enum class BackgroundPriority : std::uint8_t { high, normal, low };
DOVREL_TEXT_ENUM(BackgroundPriority, "high", "normal", "low")

// A shared resource that running background jobs take permits for.
enum class BackgroundResource : std::uint8_t { db, git_process, network, pty_start, task_restore_prepare };
DOVREL_TEXT_ENUM(BackgroundResource, "db", "gitProcess", "network", "ptyStart", "taskRestorePrepare")

inline constexpr std::size_t lane_count = 4;
inline constexpr std::size_t resource_count = 5;

inline std::string_view lane_name(BackgroundLane lane) { return record::to_string(lane); }
inline std::string_view priority_name(BackgroundPriority priority) { return record::to_string(priority); }
inline std::string_view resource_name(BackgroundResource resource) { return record::to_string(resource); }

// The limits every background job runs under. Copies are cheap: two
// reference-counted handles and two small fixed tables.
struct BackgroundCapacityPolicy {
    std::uint64_t global_concurrency = 1;  // at least 1
    std::uint64_t queue_limit = 1;         // queued plus delayed retries; at least 1
    // A lane without a limit is bounded by `global_concurrency`.
    std::array<std::optional<std::uint64_t>, lane_count> lane_limits{};
    // A resource without a count is unlimited.
    std::array<std::optional<std::uint64_t>, resource_count> resource_limits{};
    // Filled in when the scheduler is created; empty in a bare policy.
    std::shared_ptr<background_job_scheduler::BackgroundResourceLimiter> resource_limiter;
    std::shared_ptr<background_job_scheduler::BackgroundJobScheduler> scheduler_state;

    std::uint64_t lane_limit(BackgroundLane lane) const {
        return lane_limits[static_cast<std::size_t>(lane)].value_or(global_concurrency);
    }
    std::optional<std::uint64_t> resource_limit(BackgroundResource resource) const {
        return resource_limits[static_cast<std::size_t>(resource)];
    }
};

// Why one derived value is what it is.
struct CapacityExplanation {
    std::uint64_t value = 0;
    std::string bounded_by;  // "override", or the name of the rule
    json::object inputs;     // the numbers the rule used

    json::value to_json() const;
};

struct ComputedCapacityPolicy {
    BackgroundCapacityPolicy policy;
    // Keyed by "globalConcurrency", "dbPermits", "taskRestorePreparePermits"
    // and "taskRestoreLane".
    std::map<std::string, CapacityExplanation> explanations;
    // "NAME=value" for every override that was set but could not be used.
    std::vector<std::string> invalid_overrides;
};

// The environment variables, in the order they are read.
inline constexpr std::string_view global_concurrency_variable = "TB_BACKGROUND_GLOBAL_CONCURRENCY";
inline constexpr std::string_view queue_limit_variable = "TB_BACKGROUND_QUEUE_LIMIT";
inline constexpr std::string_view critical_local_limit_variable = "TB_BACKGROUND_CRITICAL_LOCAL_LIMIT";
inline constexpr std::string_view local_limit_variable = "TB_BACKGROUND_LOCAL_LIMIT";
inline constexpr std::string_view network_limit_variable = "TB_BACKGROUND_NETWORK_LIMIT";
inline constexpr std::string_view task_restore_limit_variable = "TB_BACKGROUND_TASK_RESTORE_LIMIT";
inline constexpr std::string_view db_permits_variable = "TB_BACKGROUND_DB_PERMITS";
inline constexpr std::string_view git_process_permits_variable = "TB_BACKGROUND_GIT_PROCESS_PERMITS";
inline constexpr std::string_view network_permits_variable = "TB_BACKGROUND_NETWORK_PERMITS";
inline constexpr std::string_view pty_start_permits_variable = "TB_BACKGROUND_PTY_START_PERMITS";
inline constexpr std::string_view task_restore_prepare_permits_variable = "TB_BACKGROUND_TASK_RESTORE_PREPARE_PERMITS";

inline constexpr std::string_view capacity_log_target = "background.capacity_policy";
inline constexpr std::string_view capacity_log_message = "background job capacity policy computed";

// Reads one environment variable: its raw bytes, or nothing when unset.
using EnvironmentReader = std::function<std::optional<std::string>(std::string_view name)>;

// What the policy is computed from.
struct CapacityInputs {
    // Processors available to the process; nothing when the system cannot
    // tell (the policy then assumes 4).
    std::optional<std::uint64_t> available_parallelism;
    EnvironmentReader read_environment;
};

// Reads the override `name` through `read_environment`. Unset or not UTF-8:
// nothing, silently. Otherwise the value is trimmed and parsed as an unsigned
// decimal number (a leading '+' is accepted); a failed parse or 0 gives
// nothing and appends "NAME=trimmed value" to `invalid_overrides`.
std::optional<std::uint64_t> read_capacity_override(std::string_view name, std::vector<std::string>& invalid_overrides,
                                                    const EnvironmentReader& read_environment);

// The same against the process environment.
std::optional<std::uint64_t> read_capacity_override(std::string_view name, std::vector<std::string>& invalid_overrides);

// Processors the affinity mask lets this process run on; nothing when the
// mask cannot be read.
std::optional<std::uint64_t> available_parallelism();

// The machine and the process environment as the policy sees them.
CapacityInputs machine_capacity_inputs();

// Pure computation; writes no log.
ComputedCapacityPolicy compute_background_capacity_policy(const CapacityInputs& inputs);

// The log fields of the "background job capacity policy computed" event.
json::object capacity_policy_log_fields(const ComputedCapacityPolicy& computed);

// The daemon's policy: computed from the machine the first time it is asked
// for, logged once at info level, and the same value on every later call
// (later changes to the environment have no effect).
ComputedCapacityPolicy compute_background_capacity_policy();

}  // namespace dovrel::services::background_job_capacity
