#include "core/services/agent_registry_runtime_projection.hpp"

#include <mutex>
#include <utility>

namespace dovrel::services::agent_registry_runtime_projection {

namespace {

std::mutex publisher_mutex;
RuntimeSnapshotPublisher installed_publisher;  // guarded by publisher_mutex

}  // namespace

void set_runtime_snapshot_publisher(RuntimeSnapshotPublisher publisher) {
    std::lock_guard lock(publisher_mutex);
    installed_publisher = std::move(publisher);
}

std::expected<void, std::string> publish_runtime_snapshot(const db_lifecycle::ActiveDatabaseConfig& config) {
    RuntimeSnapshotPublisher publisher;
    {
        std::lock_guard lock(publisher_mutex);
        publisher = installed_publisher;
    }
    if (!publisher) return std::unexpected(std::string(publisher_missing_message));
    return publisher(config);
}

}  // namespace dovrel::services::agent_registry_runtime_projection
