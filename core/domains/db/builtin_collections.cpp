// The collections this build serves. Add one line per collection (see the
// header comment of dispatcher.hpp); a registration whose kind does not match
// the table is a programming error and is logged.

#include "core/domains/db/dispatcher.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/domains/db/settings.hpp"
#include "core/domains/db/system_exploration.hpp"
#include "core/domains/db/task_settings.hpp"
#include "core/services/task_inbox.hpp"

namespace dovrel::domains::db {

namespace {

void check(std::string_view collection, const std::expected<void, std::string>& registered) {
    if (!registered) {
        log::error("db collection registration failed",
                   {{"collection", json::text_value(collection)}, {"error", json::value(registered.error())}});
    }
}

}  // namespace

void register_builtin_db_collections() {
    check("taskInbox", register_db_arm_collection("taskInbox", &services::task_inbox::handle_task_inbox_command));
    check("settings", register_db_collection_handler("settings", &handle_settings_command));
    check("taskSettings", register_db_arm_collection("taskSettings", &handle_task_settings_command));
    check("systemExploration", register_db_arm_collection("systemExploration", &handle_system_exploration_command));
}

}  // namespace dovrel::domains::db
