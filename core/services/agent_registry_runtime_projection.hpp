#pragma once
// The agent registry runtime snapshot, republished on
// "registry:runtime-snapshot" after every mutation of the agent registry, so
// that running agents see the registry as stored. The snapshot builder is
// the agent registry's; it is installed with `set_runtime_snapshot_publisher`
// when that subsystem starts. Without it, publishing fails with
// `publisher_missing_message` (the caller logs it).

#include "core/services/db_lifecycle.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace dovrel::services::agent_registry_runtime_projection {

inline constexpr std::string_view runtime_snapshot_channel = "registry:runtime-snapshot";
inline constexpr std::string_view publisher_missing_message = "agent registry runtime snapshot publisher is not installed";

using RuntimeSnapshotPublisher =
    std::function<std::expected<void, std::string>(const db_lifecycle::ActiveDatabaseConfig& config)>;
void set_runtime_snapshot_publisher(RuntimeSnapshotPublisher publisher);

// Rebuilds the runtime snapshot from the database of `config` (captured
// before the mutation) and publishes it.
std::expected<void, std::string> publish_runtime_snapshot(const db_lifecycle::ActiveDatabaseConfig& config);

}  // namespace dovrel::services::agent_registry_runtime_projection
