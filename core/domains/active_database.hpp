#pragma once
// The two accessors every domain handler uses to reach the open database:
// the shared pool of the active database, and a copy of its configuration
// (which file, under which generation). Both read the active-database slot
// of the database lifecycle service (core/services/db_lifecycle.hpp), which
// `db:open` and the start-up open fill and `db:close` empties. Neither holds
// the slot's lock while the caller works: the caller gets its own handle.

#include "core/daemon/domain_command.hpp"
#include "core/services/db_lifecycle.hpp"

#include <expected>
#include <string_view>

namespace dovrel::domains {

using services::db_lifecycle::ActiveDatabaseConfig;
using services::db_lifecycle::DatabasePool;

using services::db_lifecycle::not_initialized_message;
inline constexpr std::string_view active_config_unavailable_message =
    "Active database configuration is unavailable — open the active database first";

// The active database's pool; "invalid_state" with
// `not_initialized_message` when none is open.
std::expected<DatabasePool, daemon::domains::DomainCommandError> require_active_database();

// A copy of the active database's configuration; "invalid_state" with
// `active_config_unavailable_message` when none is open.
std::expected<ActiveDatabaseConfig, daemon::domains::DomainCommandError> active_database_config();

}  // namespace dovrel::domains
