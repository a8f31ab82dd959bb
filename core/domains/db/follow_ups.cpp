#include "core/domains/db/follow_ups.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/services/agent_registry_runtime_projection.hpp"
#include "core/services/palette_runtime.hpp"
#include "core/services/resource_deletion.hpp"

namespace dovrel::domains::db {

void run_follow_ups(const DbFollowUps& follow_ups, const services::db_lifecycle::DatabasePool& database) {
    if (follow_ups.start_deletion_sweep) services::resource_deletion::start_recovery_sweep_thread();
    if (follow_ups.registry_config) {
        auto published = services::agent_registry_runtime_projection::publish_runtime_snapshot(*follow_ups.registry_config);
        if (!published) {
            log::event(log::Level::warn, log_target, registry_publish_failed_message,
                       {{"domain", json::text_value(follow_ups.collection)},
                        {"method", json::text_value(follow_ups.method)},
                        {"error", json::value(published.error())}});
        }
    }
    if (follow_ups.refresh_palette) services::palette_runtime::schedule_snapshot_refresh(database);
}

}  // namespace dovrel::domains::db
