#pragma once
// Which agent CLIs this environment can run, from a 30 s cache. A stale or
// forced request probes both CLIs once, however many requests arrive at
// the same time: scans are serialised, and a request that waited behind a
// scan answers from its outcome unless it is forced. Freshness is measured
// on the monotonic clock, so a wall-clock step never freezes the cache.

#include "core/services/agent_cli_scan.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::services::agent_cli_availability_runtime {

inline constexpr std::chrono::milliseconds freshness{30'000};

struct AgentCliAvailabilityStatus {
    std::string provider;
    std::string availabilityState;  // "unknown", "available", "unavailable", "error"
    std::optional<std::string> error;
    std::uint64_t checkedAtMs = 0;
    friend bool operator==(const AgentCliAvailabilityStatus&, const AgentCliAvailabilityStatus&) = default;
};

using ProbeAll = std::function<std::map<std::string, agent_cli_scan::AgentCliProbeResult>()>;

class AgentCliAvailabilityRuntime {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit AgentCliAvailabilityRuntime(ProbeAll probe_all = &agent_cli_scan::probe_all_provider_clis,
                                         Clock clock = &std::chrono::steady_clock::now);

    // The statuses of the requested providers (both when none are given),
    // claude before codex. Errors: "unsupported agent provider: X", "at
    // least one agent provider is required".
    std::expected<std::vector<AgentCliAvailabilityStatus>, std::string> check(
        const std::optional<std::vector<std::string>>& providers, bool force);

    // The probe results of the last scan (for the version check).
    std::map<std::string, agent_cli_scan::AgentCliProbeResult> last_probes() const;

private:
    struct Entry {
        std::chrono::steady_clock::time_point stored_at;
        std::uint64_t stored_at_ms = 0;
        std::string state;
        std::optional<std::string> error;
    };
    bool all_fresh(const std::vector<std::string>& providers) const;
    std::vector<AgentCliAvailabilityStatus> answer(const std::vector<std::string>& providers) const;

    ProbeAll probe_all_;
    Clock clock_;
    mutable std::mutex cache_mutex_;
    std::map<std::string, Entry> cache_;                                  // guarded by cache_mutex_
    std::map<std::string, agent_cli_scan::AgentCliProbeResult> probes_;  // guarded by cache_mutex_
    std::mutex scan_mutex_;
};

std::expected<std::vector<std::string>, std::string> normalize_requested_providers(
    const std::optional<std::vector<std::string>>& providers);

std::string availability_state(const agent_cli_scan::AgentCliProbeResult& probe);

// The daemon's one runtime.
AgentCliAvailabilityRuntime& daemon_runtime();

}  // namespace dovrel::services::agent_cli_availability_runtime
