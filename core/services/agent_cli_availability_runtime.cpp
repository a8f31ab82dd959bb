#include "core/services/agent_cli_availability_runtime.hpp"

#include <algorithm>

namespace dovrel::services::agent_cli_availability_runtime {

namespace scan = agent_cli_scan;

std::expected<std::vector<std::string>, std::string> normalize_requested_providers(
    const std::optional<std::vector<std::string>>& providers) {
    if (!providers) return std::vector<std::string>{"claude", "codex"};
    bool claude = false;
    bool codex = false;
    for (const auto& p : *providers) {
        auto n = scan::normalize_provider_id(p);
        if (!n) return std::unexpected(n.error());
        (*n == "claude" ? claude : codex) = true;
    }
    std::vector<std::string> out;
    if (claude) out.emplace_back("claude");
    if (codex) out.emplace_back("codex");
    if (out.empty()) return std::unexpected(std::string("at least one agent provider is required"));
    return out;
}

std::string availability_state(const scan::AgentCliProbeResult& probe) {
    switch (probe.status) {
        case scan::AgentCliProbeStatus::Ready: return "available";
        case scan::AgentCliProbeStatus::Missing: return "unavailable";
        default: return "error";
    }
}

AgentCliAvailabilityRuntime::AgentCliAvailabilityRuntime(ProbeAll probe_all, Clock clock)
    : probe_all_(std::move(probe_all)), clock_(std::move(clock)) {}

bool AgentCliAvailabilityRuntime::all_fresh(const std::vector<std::string>& providers) const {
    std::lock_guard lock(cache_mutex_);
    const auto now = clock_();
    return std::ranges::all_of(providers, [&](const std::string& p) {
        auto it = cache_.find(p);
        return it != cache_.end() && now - it->second.stored_at <= freshness;
    });
}

std::vector<AgentCliAvailabilityStatus> AgentCliAvailabilityRuntime::answer(const std::vector<std::string>& providers) const {
    std::lock_guard lock(cache_mutex_);
    std::vector<AgentCliAvailabilityStatus> out;
    for (const auto& p : providers) {
        auto it = cache_.find(p);
        if (it == cache_.end()) continue;
        out.push_back({p, it->second.state, it->second.error, it->second.stored_at_ms});
    }
    return out;
}

std::expected<std::vector<AgentCliAvailabilityStatus>, std::string> AgentCliAvailabilityRuntime::check(
    const std::optional<std::vector<std::string>>& providers, bool force) {
    auto requested = normalize_requested_providers(providers);
    if (!requested) return std::unexpected(requested.error());
    if (!force && all_fresh(*requested)) return answer(*requested);
    std::lock_guard scan_lock(scan_mutex_);
    if (!force && all_fresh(*requested)) return answer(*requested);
    auto probes = probe_all_();
    const auto stored_at = clock_();
    const auto stored_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    {
        std::lock_guard lock(cache_mutex_);
        for (const auto& [provider, probe] : probes) {
            std::optional<std::string> error = probe.status == scan::AgentCliProbeStatus::Ready ? std::nullopt : probe.message;
            cache_.insert_or_assign(provider, Entry{stored_at, stored_ms, availability_state(probe), std::move(error)});
        }
        probes_ = probes;
    }
    return answer(*requested);
}

std::map<std::string, scan::AgentCliProbeResult> AgentCliAvailabilityRuntime::last_probes() const {
    std::lock_guard lock(cache_mutex_);
    return probes_;
}

AgentCliAvailabilityRuntime& daemon_runtime() {
    static AgentCliAvailabilityRuntime runtime;
    return runtime;
}

}  // namespace dovrel::services::agent_cli_availability_runtime
