#pragma once
// The daemon's health snapshot for its owner. This build reports the owner
// heartbeat and lease; the component counter groups join as their
// components publish them.

#include "base/json.hpp"
#include "core/daemon/dovrel_core_daemon_bootstrap_state.hpp"
#include "core/daemon/owner_watch.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace dovrel::daemon {

inline constexpr std::uint64_t heartbeat_healthy_window_ms = 60000;

struct HealthSnapshot {
    std::optional<std::uint64_t> last_owner_heartbeat_at_ms;
    std::string owner_heartbeat_status;  // "unknown", "healthy", "stale"
    std::string owner_lease_status;      // "healthy", "stale", "paused", "shutting-down"
    std::uint32_t owner_lease_stale_checks = 0;
    json::object component_groups;  // further groups, keyed by their member name
};

// The owner part, judged at `now_ms` from a copy of the heartbeat state.
HealthSnapshot owner_health(const OwnerHeartbeatSnapshot& owner, std::uint64_t now_ms);

// A component that publishes a group of the snapshot (`terminalData`,
// `runtimeLifecycle`, ...) registers how to read it.
using HealthGroupSource = std::function<json::value(const DaemonState&)>;
void register_health_group(std::string member, HealthGroupSource source);

HealthSnapshot build_health_snapshot(const DaemonState& state);
json::object serialize_health_snapshot(const HealthSnapshot& snapshot);

}  // namespace dovrel::daemon
