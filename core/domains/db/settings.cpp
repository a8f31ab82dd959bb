#include "core/domains/db/settings.hpp"

#include "base/uuid.hpp"
#include "core/daemon/domain_command.hpp"
#include "core/domains/db/app_settings.hpp"
#include "core/domains/db/arch_sessions.hpp"
#include "core/domains/db/cicd_config.hpp"
#include "core/domains/db/conflict_worktrees.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/skill_usage.hpp"
#include "core/domains/db/system_exploration.hpp"

#include <array>

namespace dovrel::domains::db {
namespace {

using services::db_lifecycle::DatabasePool;
using Reply = std::expected<json::value, std::string>;
namespace args_ = settings_args;

// ------------------------------------------------------------ application settings

Reply settings_get_json(const DatabasePool& database) {
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto row = settings::load_app_settings(**c);
    if (!row) return std::unexpected(args_::failure(row.error()));
    return std::move(row->fields);
}

Reply settings_update_json(const json::value& args, const DatabasePool& database) {
    auto text = args_::required_text(args, "json");
    if (!text) return std::unexpected(std::move(text.error()));
    auto update = decode_changeset<settings::AppSettingsUpdate>(*text);
    if (!update) return std::unexpected(args_::failure(update.error()));
    const bool scan_setting = settings::changes_git_discovery(*update);
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto row = settings::apply_settings_update(**c, *update);
    if (!row) return std::unexpected(args_::failure(row.error()));
    if (scan_setting) settings::clear_git_discovery_cache();
    return std::move(row->fields);
}

// ------------------------------------------------------------ suggestion cache

struct SuggestionKey {
    std::string project_id;
    std::string view;
};

std::expected<SuggestionKey, std::string> suggestion_key(const json::value& args) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto view = args_::required_text(args, "view");
    if (!view) return std::unexpected(std::move(view.error()));
    return SuggestionKey{std::move(*project_id), std::move(*view)};
}

// The pair's row as JSON, or null.
sqlite::Result<json::value> find_suggestions(sqlite::Connection& c, const SuggestionKey& key) {
    auto select = c.prepare(
        "SELECT id, project_id, view, suggestions, created_at, updated_at FROM SuggestionCache "
        "WHERE project_id = ?1 AND view = ?2 LIMIT 1");
    if (!select) return std::unexpected(select.error());
    sqlite::Result<void> bound = select->bind_text(1, key.project_id);
    if (bound) bound = select->bind_text(2, key.view);
    if (!bound) return std::unexpected(bound.error());
    auto stepped = select->step();
    if (!stepped) return std::unexpected(stepped.error());
    if (!*stepped) return json::value(nullptr);
    json::object o;
    o.reserve(6);
    static constexpr std::array<std::string_view, 6> keys{"id",          "project_id", "view",
                                                          "suggestions", "created_at", "updated_at"};
    for (int i = 0; i < 6; ++i) {
        const auto k = keys[static_cast<std::size_t>(i)];
        o[boost::json::string_view(k.data(), k.size())] = json::text_value(select->column_text(i));
    }
    return json::value(std::move(o));
}

Reply suggestion_cache_get(const json::value& args, const DatabasePool& database) {
    auto key = suggestion_key(args);
    if (!key) return std::unexpected(std::move(key.error()));
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto row = find_suggestions(**c, *key);
    if (!row) return std::unexpected(args_::failure(row.error()));
    return std::move(*row);
}

Reply suggestion_cache_upsert(const json::value& args, const DatabasePool& database) {
    auto key = suggestion_key(args);
    if (!key) return std::unexpected(std::move(key.error()));
    auto suggestions = args_::required_text(args, "suggestions");
    if (!suggestions) return std::unexpected(std::move(suggestions.error()));
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto found = find_suggestions(**c, *key);
    if (!found) return std::unexpected(args_::failure(found.error()));
    sqlite::Result<void> step;
    if (const auto* row = found->if_object()) {
        auto update = (*c)->prepare("UPDATE SuggestionCache SET suggestions = ?1, updated_at = ?2 WHERE id = ?3");
        if (!update) return std::unexpected(args_::failure(update.error()));
        step = update->bind_text(1, *suggestions);
        if (step) step = update->bind_text(2, now_sql_datetime());
        if (step) step = update->bind_text(3, std::string_view(row->at("id").as_string()));
        if (step) step = update->run();
    } else {
        auto insert = (*c)->prepare("INSERT INTO SuggestionCache (id, project_id, view, suggestions) VALUES (?1, ?2, ?3, ?4)");
        if (!insert) return std::unexpected(args_::failure(insert.error()));
        step = insert->bind_text(1, uuid::v4());
        if (step) step = insert->bind_text(2, key->project_id);
        if (step) step = insert->bind_text(3, key->view);
        if (step) step = insert->bind_text(4, *suggestions);
        if (step) step = insert->run();
    }
    if (!step) return std::unexpected(args_::failure(step.error()));
    return nullptr;
}

Reply suggestion_cache_delete(const json::value& args, const DatabasePool& database) {
    auto key = suggestion_key(args);
    if (!key) return std::unexpected(std::move(key.error()));
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto remove = (*c)->prepare("DELETE FROM SuggestionCache WHERE project_id = ?1 AND view = ?2");
    if (!remove) return std::unexpected(args_::failure(remove.error()));
    sqlite::Result<void> step = remove->bind_text(1, key->project_id);
    if (step) step = remove->bind_text(2, key->view);
    if (step) step = remove->run();
    if (!step) return std::unexpected(args_::failure(step.error()));
    return nullptr;
}

// ------------------------------------------------------------ skill usage

Reply skill_usage_create(const json::value& args, const DatabasePool& database) {
    auto name = args_::required_text(args, "skillName");
    if (!name) return std::unexpected(std::move(name.error()));
    auto scope = args_::required_text(args, "skillScope");
    if (!scope) return std::unexpected(std::move(scope.error()));
    const auto session = args_::optional_text(args, "sessionId");
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto entry = settings::create_skill_usage(**c, *name, *scope, session);
    if (!entry) return std::unexpected(args_::failure(entry.error()));
    return record::to_json(*entry);
}

Reply skill_usage_update_feedback(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto text = args_::required_text(args, "feedbackJson");
    if (!text) return std::unexpected(std::move(text.error()));
    auto update = decode_changeset<settings::SkillUsageUpdate>(*text);
    if (!update) return std::unexpected(args_::failure(update.error()));
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto entry = settings::update_skill_usage_feedback(**c, *id, *update);
    if (!entry) return std::unexpected(args_::failure(entry.error()));
    return *entry ? record::to_json(**entry) : json::value(nullptr);
}

Reply skill_usage_list(const json::value& args, const DatabasePool& database) {
    auto limit = args_::required_integer(args, "limit");
    if (!limit) return std::unexpected(std::move(limit.error()));
    auto c = database.get();
    if (!c) return std::unexpected(args_::failure(c.error()));
    auto entries = settings::list_skill_usage(**c, *limit);
    if (!entries) return std::unexpected(args_::failure(entries.error()));
    return record::to_json(*entries);
}

// ------------------------------------------------------------ the table

enum class Method : std::uint8_t {
    settings_get_json,
    settings_update_json,
    suggestion_cache_get,
    suggestion_cache_upsert,
    suggestion_cache_delete,
    skill_usage_create,
    skill_usage_update_feedback,
    skill_usage_list,
    system_exploration_ensure,
    system_exploration_get,
    system_exploration_update_properties,
    arch_sessions_list,
    arch_sessions_get,
    arch_sessions_create,
    arch_sessions_update,
    arch_sessions_delete,
    arch_sessions_delete_all,
    conflict_worktree_upsert,
    conflict_worktree_find_active,
    conflict_worktree_complete,
    conflict_worktree_delete,
    conflict_worktree_find_all_active,
    cicd_config_get,
    cicd_config_update,
    cicd_notification_rules_list,
    cicd_notification_rule_upsert,
    cicd_notification_rule_delete,
    cicd_dispatch_presets_list,
    cicd_dispatch_preset_create,
    cicd_dispatch_preset_update,
    cicd_dispatch_preset_delete,
    cicd_workflow_watches_list,
    cicd_workflow_watch_upsert,
    cicd_workflow_watch_delete,
};

// In the order the names are compared.
constexpr std::array<std::pair<std::string_view, Method>, 34> methods{{
    {"settingsGetJson", Method::settings_get_json},
    {"settingsUpdateJson", Method::settings_update_json},
    {"suggestionCacheGet", Method::suggestion_cache_get},
    {"suggestionCacheUpsert", Method::suggestion_cache_upsert},
    {"suggestionCacheDelete", Method::suggestion_cache_delete},
    {"skillUsageCreate", Method::skill_usage_create},
    {"skillUsageUpdateFeedback", Method::skill_usage_update_feedback},
    {"skillUsageList", Method::skill_usage_list},
    {"systemExplorationEnsure", Method::system_exploration_ensure},
    {"systemExplorationGet", Method::system_exploration_get},
    {"systemExplorationUpdateProperties", Method::system_exploration_update_properties},
    {"archSessionsList", Method::arch_sessions_list},
    {"archSessionsGet", Method::arch_sessions_get},
    {"archSessionsCreate", Method::arch_sessions_create},
    {"archSessionsUpdate", Method::arch_sessions_update},
    {"archSessionsDelete", Method::arch_sessions_delete},
    {"archSessionsDeleteAll", Method::arch_sessions_delete_all},
    {"conflictWorktreeUpsert", Method::conflict_worktree_upsert},
    {"conflictWorktreeFindActive", Method::conflict_worktree_find_active},
    {"conflictWorktreeComplete", Method::conflict_worktree_complete},
    {"conflictWorktreeDelete", Method::conflict_worktree_delete},
    {"conflictWorktreeFindAllActive", Method::conflict_worktree_find_all_active},
    {"cicdConfigGet", Method::cicd_config_get},
    {"cicdConfigUpdate", Method::cicd_config_update},
    {"cicdNotificationRulesList", Method::cicd_notification_rules_list},
    {"cicdNotificationRuleUpsert", Method::cicd_notification_rule_upsert},
    {"cicdNotificationRuleDelete", Method::cicd_notification_rule_delete},
    {"cicdDispatchPresetsList", Method::cicd_dispatch_presets_list},
    {"cicdDispatchPresetCreate", Method::cicd_dispatch_preset_create},
    {"cicdDispatchPresetUpdate", Method::cicd_dispatch_preset_update},
    {"cicdDispatchPresetDelete", Method::cicd_dispatch_preset_delete},
    {"cicdWorkflowWatchesList", Method::cicd_workflow_watches_list},
    {"cicdWorkflowWatchUpsert", Method::cicd_workflow_watch_upsert},
    {"cicdWorkflowWatchDelete", Method::cicd_workflow_watch_delete},
}};

}  // namespace

std::expected<json::value, std::string> handle_settings_command(std::string_view method, std::string_view args_text,
                                                               const DatabasePool& database) {
    auto args = daemon::domains::decode_command_args_details(args_text);
    if (!args) return std::unexpected(std::move(args.error()));
    std::optional<Method> selected;
    for (const auto& [name, m] : methods) {
        if (name == method) {
            selected = m;
            break;
        }
    }
    if (!selected) return std::unexpected(unknown_method_error(settings_collection, method));
    switch (*selected) {
    case Method::settings_get_json: return settings_get_json(database);
    case Method::settings_update_json: return settings_update_json(*args, database);
    case Method::suggestion_cache_get: return suggestion_cache_get(*args, database);
    case Method::suggestion_cache_upsert: return suggestion_cache_upsert(*args, database);
    case Method::suggestion_cache_delete: return suggestion_cache_delete(*args, database);
    case Method::skill_usage_create: return skill_usage_create(*args, database);
    case Method::skill_usage_update_feedback: return skill_usage_update_feedback(*args, database);
    case Method::skill_usage_list: return skill_usage_list(*args, database);
    case Method::system_exploration_ensure: return system_exploration_ensure(*args, database);
    case Method::system_exploration_get: return system_exploration_get(*args, database);
    case Method::system_exploration_update_properties: return system_exploration_update_properties(*args, database);
    case Method::arch_sessions_list: return arch_sessions_list(*args, database);
    case Method::arch_sessions_get: return arch_sessions_get(*args, database);
    case Method::arch_sessions_create: return arch_sessions_create(*args, database);
    case Method::arch_sessions_update: return arch_sessions_update(*args, database);
    case Method::arch_sessions_delete: return arch_sessions_delete(*args, database);
    case Method::arch_sessions_delete_all: return arch_sessions_delete_all(*args, database);
    case Method::conflict_worktree_upsert: return conflict_worktree_upsert(*args, database);
    case Method::conflict_worktree_find_active: return conflict_worktree_find_active(*args, database);
    case Method::conflict_worktree_complete: return conflict_worktree_complete(*args, database);
    case Method::conflict_worktree_delete: return conflict_worktree_delete(*args, database);
    case Method::conflict_worktree_find_all_active: return conflict_worktree_find_all_active(database);
    case Method::cicd_config_get: return cicd_config_get(*args, database);
    case Method::cicd_config_update: return cicd_config_update(*args, database);
    case Method::cicd_notification_rules_list: return cicd_notification_rules_list(*args, database);
    case Method::cicd_notification_rule_upsert: return cicd_notification_rule_upsert(*args, database);
    case Method::cicd_notification_rule_delete: return cicd_notification_rule_delete(*args, database);
    case Method::cicd_dispatch_presets_list: return cicd_dispatch_presets_list(*args, database);
    case Method::cicd_dispatch_preset_create: return cicd_dispatch_preset_create(*args, database);
    case Method::cicd_dispatch_preset_update: return cicd_dispatch_preset_update(*args, database);
    case Method::cicd_dispatch_preset_delete: return cicd_dispatch_preset_delete(*args, database);
    case Method::cicd_workflow_watches_list: return cicd_workflow_watches_list(*args, database);
    case Method::cicd_workflow_watch_upsert: return cicd_workflow_watch_upsert(*args, database);
    case Method::cicd_workflow_watch_delete: return cicd_workflow_watch_delete(*args, database);
    }
    return std::unexpected(unknown_method_error(settings_collection, method));
}

}  // namespace dovrel::domains::db
