#include "core/services/agent_registry_runtime_projection.hpp"

#include "base/text.hpp"

#include <cstdlib>
#include <limits>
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

bool set_runtime_snapshot_publisher_if_unset(RuntimeSnapshotPublisher publisher) {
    std::lock_guard lock(publisher_mutex);
    if (installed_publisher) return false;
    installed_publisher = std::move(publisher);
    return true;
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

std::string daemon_environment_id() {
    const char* value = std::getenv(std::string(environment_id_variable).c_str());
    if (value == nullptr) return std::string(local_environment_id);
    const std::string_view trimmed = text::trim(value);
    if (trimmed.empty()) return std::string(local_environment_id);
    return std::string(trimmed);
}

ProviderPresentation provider_presentation(std::string_view provider) {
    if (provider == "claude") return {"Claude", "#D97757", "claude"};
    if (provider == "codex") return {"Codex", "#10A37F", "codex"};
    return {std::string(provider), "#888888", std::string(provider)};
}

namespace {
std::mutex revision_mutex;
std::uint64_t revision_generation = 0;  // guarded by revision_mutex
std::uint64_t revision_counter = 0;     // guarded by revision_mutex
}  // namespace

std::uint64_t next_revision(std::uint64_t generation) {
    std::lock_guard lock(revision_mutex);
    if (generation < revision_generation) return revision_counter == 0 ? 1 : revision_counter;
    if (generation > revision_generation) {
        revision_generation = generation;
        revision_counter = 0;
    }
    if (revision_counter < std::numeric_limits<std::uint64_t>::max()) ++revision_counter;
    return revision_counter;
}

}  // namespace dovrel::services::agent_registry_runtime_projection
