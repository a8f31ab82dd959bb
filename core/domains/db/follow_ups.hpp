#pragma once
// What the `db` dispatcher does after a successful command: start the
// resource deletion sweep after a destructive command, republish the agent
// registry snapshot after a registry mutation, and schedule a palette
// snapshot refresh after a write to a palette-refreshing collection. None of
// them fails the request; none blocks it.

#include "core/services/db_lifecycle.hpp"

#include <optional>
#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view log_target = "domains/db";
inline constexpr std::string_view registry_publish_failed_message =
    "failed to publish agent registry snapshot after mutation";

struct DbFollowUps {
    std::string_view collection;
    std::string_view method;
    bool start_deletion_sweep = false;
    std::optional<services::db_lifecycle::ActiveDatabaseConfig> registry_config;  // set: republish
    bool refresh_palette = false;
};

void run_follow_ups(const DbFollowUps& follow_ups, const services::db_lifecycle::DatabasePool& database);

}  // namespace dovrel::domains::db
