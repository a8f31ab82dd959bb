#pragma once
// The network status command and event of the Core API: the records they
// carry and their registration.

#include "base/record.hpp"
#include "core/core_api/registry.hpp"
#include "protocol/wire.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace dovrel::core_api {

inline constexpr std::string_view network_status_namespace = "networkStatusRuntime";
inline constexpr std::string_view network_status_get_snapshot_command = "networkStatusRuntime.getSnapshot";
inline constexpr std::string_view network_status_updated_event = "networkStatusRuntime.updated";
inline constexpr std::string_view network_status_capability = "network_status.read";

// Whether the machine is online, as of `checkedAt` (Unix ms).
struct NetworkStatusSnapshot {
    std::string status;  // "online" or "offline"
    bool online = false;
    std::string reason;  // "startup", "interface_unavailable", "probe_failed", "probe_succeeded"
    std::uint64_t checkedAt = 0;
    std::uint64_t updatedAt = 0;
    friend bool operator==(const NetworkStatusSnapshot&, const NetworkStatusSnapshot&) = default;
};
DOVREL_RECORD(NetworkStatusSnapshot, (status, online, reason, checkedAt, updatedAt))

struct NetworkStatusGetSnapshotParams {};
DOVREL_RECORD(NetworkStatusGetSnapshotParams, (), .positional = true)

// The current snapshot with the cursor of the latest published event.
struct NetworkStatusGetSnapshotResult {
    NetworkStatusSnapshot snapshot;
    protocol::CoreCursor cursor;
};
DOVREL_RECORD(NetworkStatusGetSnapshotResult, (snapshot, cursor))

struct NetworkStatusUpdatedSelector {};
DOVREL_RECORD(NetworkStatusUpdatedSelector, ())

// Adds `networkStatusRuntime.getSnapshot`, then `networkStatusRuntime.updated`.
std::expected<void, CoreRegistryError> register_network_status_contracts(CoreRegistryBuilder& builder);

// The result of `networkStatusRuntime.getSnapshot`. The network status
// runtime that holds the snapshot is not part of this build yet, so this
// fails with `unavailable` "network status runtime unavailable".
CommandFuture<NetworkStatusGetSnapshotResult> network_status_snapshot();

}  // namespace dovrel::core_api
