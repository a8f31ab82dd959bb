#include "core/domains/active_database.hpp"

namespace dovrel::domains {

std::expected<DatabasePool, daemon::domains::DomainCommandError> require_active_database() {
    if (auto pool = services::db_lifecycle::current_database()) return std::move(*pool);
    return std::unexpected(daemon::domains::invalid_state_error_from_str(not_initialized_message));
}

std::expected<ActiveDatabaseConfig, daemon::domains::DomainCommandError> active_database_config() {
    if (auto config = services::db_lifecycle::active_database_config()) return std::move(*config);
    return std::unexpected(daemon::domains::invalid_state_error_from_str(active_config_unavailable_message));
}

}  // namespace dovrel::domains
