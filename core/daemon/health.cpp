#include "core/daemon/health.hpp"

#include "base/time.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace dovrel::daemon {
namespace {

struct Groups {
    std::mutex mutex;
    std::vector<std::pair<std::string, HealthGroupSource>> sources;
};

Groups& groups() {
    static Groups g;
    return g;
}

}  // namespace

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

void register_health_group(std::string member, HealthGroupSource source) {
    auto& g = groups();
    std::lock_guard lock(g.mutex);
    g.sources.emplace_back(std::move(member), std::move(source));
}

HealthSnapshot build_health_snapshot(const DaemonState& state) {
    auto h = owner_health(owner_heartbeat_state().snapshot(), time::unix_ms_now());
    std::vector<std::pair<std::string, HealthGroupSource>> sources;
    {
        auto& g = groups();
        std::lock_guard lock(g.mutex);
        sources = g.sources;
    }
    for (const auto& [member, source] : sources) h.component_groups[member] = source(state);
    return h;
}

json::object serialize_health_snapshot(const HealthSnapshot& h) {
    json::object o = h.component_groups;
    o["lastOwnerHeartbeatAtMs"] = h.last_owner_heartbeat_at_ms ? json::value(*h.last_owner_heartbeat_at_ms) : json::value(nullptr);
    o["ownerHeartbeatStatus"] = h.owner_heartbeat_status;
    o["ownerLeaseStatus"] = h.owner_lease_status;
    o["ownerLeaseStaleChecks"] = h.owner_lease_stale_checks;
    return o;
}

}  // namespace dovrel::daemon
