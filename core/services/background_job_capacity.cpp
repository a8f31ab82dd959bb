#include "base/text.hpp"
#include "core/services/background_job_capacity.hpp"

#include "base/log.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>

namespace dovrel::services::background_job_capacity {
namespace {

// Fixed inputs of the rules.
constexpr std::uint64_t foreground_cpu_reserve = 1;
constexpr std::uint64_t min_global = 4;
constexpr std::uint64_t max_global = 12;
constexpr std::uint64_t default_queue_limit = 128;
constexpr std::uint64_t db_pool_size = 4;
constexpr std::uint64_t foreground_db_reserve = 2;
constexpr std::uint64_t default_git_process_permits = 4;
constexpr std::uint64_t default_network_permits = 3;
constexpr std::uint64_t default_pty_start_permits = 2;
constexpr std::uint64_t max_child_processes = 12;
constexpr std::uint64_t lane_cap = 3;  // critical-local and network-background
constexpr std::uint64_t fallback_parallelism = 4;

constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

std::uint64_t clamp(std::uint64_t v, std::uint64_t lo, std::uint64_t hi) { return std::min(std::max(v, lo), hi); }

struct Overrides {
    std::optional<std::uint64_t> global_concurrency, queue_limit, critical_local, local, network, task_restore, db,
        git_process, network_permits, pty_start, task_restore_prepare;
    std::vector<std::string> invalid;
};

Overrides read_overrides(const EnvironmentReader& env) {
    Overrides o;
    auto read = [&](std::string_view name) { return read_capacity_override(name, o.invalid, env); };
    o.global_concurrency = read(global_concurrency_variable);
    o.queue_limit = read(queue_limit_variable);
    o.critical_local = read(critical_local_limit_variable);
    o.local = read(local_limit_variable);
    o.network = read(network_limit_variable);
    o.task_restore = read(task_restore_limit_variable);
    o.db = read(db_permits_variable);
    o.git_process = read(git_process_permits_variable);
    o.network_permits = read(network_permits_variable);
    o.pty_start = read(pty_start_permits_variable);
    o.task_restore_prepare = read(task_restore_prepare_permits_variable);
    return o;
}

std::optional<std::string> process_environment(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

CapacityExplanation explain(std::uint64_t value, const std::optional<std::uint64_t>& override_value,
                            std::string_view rule, json::object inputs) {
    return CapacityExplanation{value, std::string(override_value ? "override" : rule), std::move(inputs)};
}

}  // namespace

json::value CapacityExplanation::to_json() const {
    return json::object{{"value", value}, {"boundedBy", bounded_by}, {"inputs", inputs}};
}

std::optional<std::uint64_t> read_capacity_override(std::string_view name, std::vector<std::string>& invalid_overrides,
                                                    const EnvironmentReader& read_environment) {
    auto raw = read_environment ? read_environment(name) : std::nullopt;
    if (!raw || !text::is_valid_utf8(*raw)) return std::nullopt;
    auto trimmed = text::trim(*raw);
    auto parsed = parse_unsigned(trimmed);
    if (!parsed || *parsed == 0) {
        std::string entry(name);
        entry += '=';
        entry += trimmed;
        invalid_overrides.push_back(std::move(entry));
        return std::nullopt;
    }
    return parsed;
}

std::optional<std::uint64_t> read_capacity_override(std::string_view name, std::vector<std::string>& invalid_overrides) {
    return read_capacity_override(name, invalid_overrides, process_environment);
}

std::optional<std::uint64_t> available_parallelism() {
    // The mask may be larger than the default cpu_set_t on machines with many
    // processors: grow it until the kernel accepts its size.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) return std::nullopt;
        std::size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (::sched_getaffinity(0, size, set) == 0) {
            auto count = static_cast<std::uint64_t>(CPU_COUNT_S(size, set));
            CPU_FREE(set);
            if (count == 0) return std::nullopt;
            return count;
        }
        int err = errno;
        CPU_FREE(set);
        if (err != EINVAL) return std::nullopt;
    }
    return std::nullopt;
}

CapacityInputs machine_capacity_inputs() { return CapacityInputs{available_parallelism(), process_environment}; }

ComputedCapacityPolicy compute_background_capacity_policy(const CapacityInputs& inputs) {
    Overrides o = read_overrides(inputs.read_environment);
    const std::uint64_t p = inputs.available_parallelism.value_or(fallback_parallelism);

    const std::uint64_t cpu_background_budget = std::max<std::uint64_t>(sat_sub(p, foreground_cpu_reserve), 1);
    const std::uint64_t thread_budget = sat_add(cpu_background_budget, std::max<std::uint64_t>(p, 1));

    const std::uint64_t global = o.global_concurrency.value_or(clamp(thread_budget, min_global, max_global));
    const std::uint64_t queue_limit = o.queue_limit.value_or(default_queue_limit);
    const std::uint64_t critical_local = o.critical_local.value_or(clamp(p / 2, 1, lane_cap));
    const std::uint64_t local = o.local.value_or(std::min(global, cpu_background_budget));
    const std::uint64_t network = o.network.value_or(clamp(global / 2, 1, lane_cap));
    const std::uint64_t db = o.db.value_or(sat_sub(db_pool_size, foreground_db_reserve));
    const std::uint64_t git_process = o.git_process.value_or(default_git_process_permits);
    const std::uint64_t network_permits = o.network_permits.value_or(default_network_permits);
    const std::uint64_t pty_start = o.pty_start.value_or(default_pty_start_permits);
    const std::uint64_t task_restore_prepare =
        o.task_restore_prepare.value_or(std::min({cpu_background_budget, db, pty_start, max_child_processes}));
    const std::uint64_t task_restore = o.task_restore.value_or(std::max<std::uint64_t>(
        1, std::min({std::max<std::uint64_t>(sat_sub(global, critical_local), 1), pty_start, task_restore_prepare})));

    ComputedCapacityPolicy out;
    auto& policy = out.policy;
    policy.global_concurrency = global;
    policy.queue_limit = queue_limit;
    policy.lane_limits[static_cast<std::size_t>(BackgroundLane::critical_local)] = critical_local;
    policy.lane_limits[static_cast<std::size_t>(BackgroundLane::local_background)] = local;
    policy.lane_limits[static_cast<std::size_t>(BackgroundLane::network_background)] = network;
    policy.lane_limits[static_cast<std::size_t>(BackgroundLane::task_restore)] = task_restore;
    policy.resource_limits[static_cast<std::size_t>(BackgroundResource::db)] = db;
    policy.resource_limits[static_cast<std::size_t>(BackgroundResource::git_process)] = git_process;
    policy.resource_limits[static_cast<std::size_t>(BackgroundResource::network)] = network_permits;
    policy.resource_limits[static_cast<std::size_t>(BackgroundResource::pty_start)] = pty_start;
    policy.resource_limits[static_cast<std::size_t>(BackgroundResource::task_restore_prepare)] = task_restore_prepare;

    out.explanations["globalConcurrency"] =
        explain(global, o.global_concurrency, "thread_budget",
                json::object{{"availableParallelism", p},
                             {"foregroundCpuReserve", foreground_cpu_reserve},
                             {"configuredMinGlobal", min_global},
                             {"configuredMaxGlobal", max_global},
                             {"threadBudget", thread_budget}});
    out.explanations["dbPermits"] = explain(db, o.db, "db_pool_budget",
                                            json::object{{"dbPoolSize", db_pool_size},
                                                         {"foregroundDbReserve", foreground_db_reserve}});
    out.explanations["taskRestorePreparePermits"] =
        explain(task_restore_prepare, o.task_restore_prepare, "restore_prepare_budget",
                json::object{{"maxChildProcesses", max_child_processes},
                             {"cpuBackgroundBudget", cpu_background_budget},
                             {"dbPermits", db},
                             {"ptyStartPermits", pty_start}});
    out.explanations["taskRestoreLane"] =
        explain(task_restore, o.task_restore, "restore_lane_budget",
                json::object{{"taskRestorePreparePermits", task_restore_prepare},
                             {"ptyStartPermits", pty_start},
                             {"globalConcurrency", global},
                             {"criticalLocal", critical_local}});
    out.invalid_overrides = std::move(o.invalid);
    return out;
}

json::object capacity_policy_log_fields(const ComputedCapacityPolicy& computed) {
    const auto& policy = computed.policy;
    json::object lanes;
    for (std::size_t i = 0; i < lane_count; ++i) {
        if (auto limit = policy.lane_limits[i]) lanes[lane_name(static_cast<BackgroundLane>(i))] = *limit;
    }
    json::object resources;
    for (std::size_t i = 0; i < resource_count; ++i) {
        if (auto limit = policy.resource_limits[i]) {
            resources[resource_name(static_cast<BackgroundResource>(i))] = *limit;
        }
    }
    json::object explanations;
    for (const auto& [key, explanation] : computed.explanations) explanations[key] = explanation.to_json();
    json::array invalid;
    for (const auto& entry : computed.invalid_overrides) invalid.emplace_back(entry);
    return json::object{{"global_concurrency", policy.global_concurrency},
                        {"queue_limit", policy.queue_limit},
                        {"lane_limits", std::move(lanes)},
                        {"resource_limits", std::move(resources)},
                        {"explanations", std::move(explanations)},
                        {"invalid_overrides", std::move(invalid)}};
}

ComputedCapacityPolicy compute_background_capacity_policy() {
    static std::once_flag once;
    static ComputedCapacityPolicy computed;
    std::call_once(once, [] {
        computed = compute_background_capacity_policy(machine_capacity_inputs());
        auto fields = capacity_policy_log_fields(computed);
        log::event(log::Level::info, capacity_log_target, capacity_log_message,
                   {{"global_concurrency", fields["global_concurrency"]},
                    {"queue_limit", fields["queue_limit"]},
                    {"lane_limits", fields["lane_limits"]},
                    {"resource_limits", fields["resource_limits"]},
                    {"explanations", fields["explanations"]},
                    {"invalid_overrides", fields["invalid_overrides"]}});
    });
    return computed;
}

}  // namespace dovrel::services::background_job_capacity
