// The collections this build serves. Add one line per collection (see the
// header comment of dispatcher.hpp); a registration whose kind does not match
// the table is a programming error and is logged.

#include "core/domains/db/dispatcher.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/domains/db/agent_registry.hpp"
#include "core/domains/db/cicd_debug_threads.hpp"
#include "core/domains/db/conversation.hpp"
#include "core/domains/db/design.hpp"
#include "core/domains/db/design_collections.hpp"
#include "core/domains/db/exploration_sections.hpp"
#include "core/domains/db/settings.hpp"
#include "core/domains/db/system_exploration.hpp"
#include "core/domains/db/task_settings.hpp"
#include "core/domains/db/tasks.hpp"
#include "core/services/task_inbox.hpp"
#include "core/domains/db/boards.hpp"
#include "core/domains/db/browser.hpp"
#include "core/domains/db/layout.hpp"
#include "core/domains/db/projects.hpp"
#include "core/domains/db/resource_deletion_jobs.hpp"
#include "core/domains/db/task_events.hpp"
#include "core/domains/db/task_groups.hpp"
#include "core/domains/db/workspaces.hpp"
#include "core/domains/db/terminals.hpp"
#include "core/domains/db/palette.hpp"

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
    check("agents", register_agents_collection());
    check("taskInbox", register_db_arm_collection("taskInbox", &services::task_inbox::handle_task_inbox_command));
    check("settings", register_db_collection_handler("settings", &handle_settings_command));
    check("taskSettings", register_db_arm_collection("taskSettings", &handle_task_settings_command));
    check("design", register_db_collection_handler("design", &handle_design_collection));
    check("systemExploration", register_db_arm_collection("systemExploration", &handle_system_exploration_command));
    // Chat, exploration and design storage.
    for (auto [collection, arms] : std::initializer_list<std::pair<std::string_view, DbArmCollection>>{
             {"threads", &handle_threads_command},
             {"messagePairs", &handle_message_pairs_command},
             {"userMessage", &handle_user_message_command},
             {"assistantMessage", &handle_assistant_message_command},
             {"messageSources", &handle_message_sources_command},
             {"messageArtifacts", &handle_message_artifacts_command},
             {"exploration", &handle_exploration_command},
             {"visualizer", &handle_visualizer_command},
             {"designThreads", &handle_design_threads_command},
             {"designThreadMessages", &handle_design_thread_messages_command},
             {"designThreadArtifacts", &handle_design_thread_artifacts_command},
             {"designDocuments", &handle_design_documents_command},
         }) {
        check(collection, register_db_arm_collection(collection, std::move(arms)));
    }
    check("tasks", register_db_collection_handler("tasks", &dispatch_tasks));
    check(projects_collection, register_db_arm_collection(projects_collection, &handle_projects_command));
    check(boards_collection, register_db_arm_collection(boards_collection, &handle_boards_command));
    check(task_groups_collection, register_db_arm_collection(task_groups_collection, &handle_task_groups_command));
    check(task_events_collection, register_db_arm_collection(task_events_collection, &handle_task_events_command));
    check(resource_deletion_collection,
          register_db_arm_collection(resource_deletion_collection, &handle_resource_deletion_command));
    check("cicdConfig", register_db_arm_collection("cicdConfig", &handle_cicd_config_command));
    check(layout_collection, register_db_arm_collection(layout_collection, &handle_layout_command));
    check(browser_collection, register_db_arm_collection(browser_collection, &handle_browser_command));
    check(workspaces_collection, register_db_collection_handler(workspaces_collection, &handle_workspaces_collection));
    check(terminals_collection, register_db_collection_handler(terminals_collection, &handle_terminals_command));
    check(palette_collection, register_db_arm_collection(palette_collection, &handle_palette_command));
    install_palette_snapshot_rebuilder();
}

}  // namespace dovrel::domains::db
