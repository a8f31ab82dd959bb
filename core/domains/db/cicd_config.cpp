#include "core/domains/db/cicd_config.hpp"

#include "base/uuid.hpp"
#include "core/domains/db/changeset.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/settings_args.hpp"

#include <array>

namespace dovrel::domains::db {
namespace {

using services::db_lifecycle::DbError;
namespace args_ = settings_args;
using K = ColumnKind;

// ------------------------------------------------------------ configuration

constexpr std::array<RowColumn, 28> config_columns{{
    {"id", K::text},
    {"project_id", K::text},
    {"poll_interval_sec", K::integer},
    {"auto_start_polling", K::boolean},
    {"poll_after_complete", K::boolean},
    {"notify_on_failure", K::boolean},
    {"notify_on_recovery", K::boolean},
    {"notify_on_success", K::boolean},
    {"last_branch_filter", K::text},
    {"last_workflow_filter", K::text},
    {"pinned_branches_json", K::text},
    {"excluded_branches_json", K::text},
    {"artifact_download_dir", K::text},
    {"artifact_retention_days", K::integer},
    {"artifact_auto_cleanup", K::boolean},
    {"collapsed_repos_json", K::text},
    {"log_line_numbers", K::boolean},
    {"log_theme", K::text},
    {"default_scope", K::text},
    {"default_run_limit", K::integer},
    {"duration_alert_minutes", K::nullable_integer},
    {"duration_increase_percent", K::nullable_integer},
    {"saved_log_filters_json", K::text},
    {"auto_highlight_patterns_json", K::text},
    {"settings_json", K::text},
    {"created_at", K::text},
    {"updated_at", K::text},
    {"deleted_at", K::nullable_text},
}};

constexpr std::string_view select_config =
    "SELECT id, project_id, poll_interval_sec, auto_start_polling, poll_after_complete, notify_on_failure, "
    "notify_on_recovery, notify_on_success, last_branch_filter, last_workflow_filter, pinned_branches_json, "
    "excluded_branches_json, artifact_download_dir, artifact_retention_days, artifact_auto_cleanup, "
    "collapsed_repos_json, log_line_numbers, log_theme, default_scope, default_run_limit, duration_alert_minutes, "
    "duration_increase_percent, saved_log_filters_json, auto_highlight_patterns_json, settings_json, created_at, "
    "updated_at, deleted_at FROM CiCdConfig WHERE project_id = ?1 LIMIT 1";

// ------------------------------------------------------------ notification rules

constexpr std::array<RowColumn, 11> rule_columns{{
    {"id", K::text},
    {"config_id", K::text},
    {"workflow_name", K::text},
    {"branch_pattern", K::text},
    {"notify_failure", K::boolean},
    {"notify_recovery", K::boolean},
    {"notify_success", K::boolean},
    {"muted", K::boolean},
    {"severity_filter", K::text},
    {"created_at", K::text},
    {"updated_at", K::text},
}};
constexpr std::string_view rule_select =
    "SELECT id, config_id, workflow_name, branch_pattern, notify_failure, notify_recovery, notify_success, muted, "
    "severity_filter, created_at, updated_at FROM CiCdNotificationRule ";

// ------------------------------------------------------------ dispatch presets

constexpr std::array<RowColumn, 9> preset_columns{{
    {"id", K::text},
    {"config_id", K::text},
    {"name", K::text},
    {"workflow_name", K::text},
    {"ref_field", K::text},
    {"inputs_json", K::text},
    {"position", K::integer},
    {"created_at", K::text},
    {"updated_at", K::text},
}};
constexpr std::string_view preset_select =
    "SELECT id, config_id, name, workflow_name, ref, inputs_json, position, created_at, updated_at "
    "FROM CiCdDispatchPreset ";

// ------------------------------------------------------------ workflow watches

constexpr std::array<RowColumn, 8> watch_columns{{
    {"id", K::text},
    {"config_id", K::text},
    {"workflow_name", K::text},
    {"watched", K::boolean},
    {"pinned", K::boolean},
    {"position", K::integer},
    {"created_at", K::text},
    {"updated_at", K::text},
}};
constexpr std::string_view watch_select =
    "SELECT id, config_id, workflow_name, watched, pinned, position, created_at, updated_at FROM CiCdWorkflowWatch ";

std::string sql(std::string_view head, std::string_view tail) {
    std::string out(head);
    out.append(tail);
    return out;
}

// The rows of a project's configuration, or [] without creating one.
SettingsReply list_of_project(const json::value& args, const DatabasePool& database, std::string_view query,
                              std::span<const RowColumn> columns) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto config_id = find_cicd_config_id(**c, *project_id);
    if (!config_id) return args_::fail(config_id.error());
    if (!*config_id) return json::array();
    auto rows = select_json_rows(**c, query, {**config_id}, columns);
    if (!rows) return args_::fail(rows.error());
    return std::move(*rows);
}

SettingsReply delete_by_id(const json::value& args, const DatabasePool& database, std::string_view key,
                           std::string_view statement) {
    auto id = args_::required_text(args, key);
    if (!id) return std::unexpected(std::move(id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    if (auto removed = execute(**c, statement, {*id}); !removed) return args_::fail(removed.error());
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------ configuration

DbResultOf<std::optional<std::string>> find_cicd_config_id(sqlite::Connection& connection,
                                                           std::string_view project_id) {
    return first_text(connection, "SELECT id FROM CiCdConfig WHERE project_id = ?1 LIMIT 1", {project_id});
}

DbResultOf<std::string> ensure_cicd_config(sqlite::Connection& connection, std::string_view project_id) {
    auto found = find_cicd_config_id(connection, project_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
    const auto id = uuid::v4();
    const auto now = now_sql_datetime();
    auto inserted = execute(
        connection,
        "INSERT INTO CiCdConfig (id, project_id, poll_interval_sec, auto_start_polling, poll_after_complete, "
        "notify_on_failure, notify_on_recovery, notify_on_success, last_branch_filter, last_workflow_filter, "
        "pinned_branches_json, excluded_branches_json, artifact_download_dir, artifact_retention_days, "
        "artifact_auto_cleanup, collapsed_repos_json, log_line_numbers, log_theme, default_scope, default_run_limit, "
        "saved_log_filters_json, auto_highlight_patterns_json, settings_json) VALUES (?1, ?2, 10, 1, 0, 1, 1, 0, "
        "'__all__', '__all__', '[]', '[]', '', 30, 0, '[]', 1, 'night-owl', 'workspace', 20, '[]', '[]', '{}')",
        {id, project_id});
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    auto stamped = execute(connection, "UPDATE CiCdConfig SET updated_at = ?1 WHERE id = ?2", {now, id});
    if (!stamped) return std::unexpected(std::move(stamped.error()));
    return id;
}

SettingsReply cicd_config_get(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto row = select_json_row(**c, select_config, {*project_id}, config_columns);
    if (!row) return args_::fail(row.error());
    if (*row) return std::move(**row);
    if (auto ensured = ensure_cicd_config(**c, *project_id); !ensured) return args_::fail(ensured.error());
    auto created = load_json_row(**c, select_config, {*project_id}, config_columns);
    if (!created) return args_::fail(created.error());
    return std::move(*created);
}

SettingsReply cicd_config_update(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto text = args_::required_text(args, "changesetJson");
    if (!text) return std::unexpected(std::move(text.error()));
    auto update = decode_changeset<CiCdConfigUpdate>(*text);
    if (!update) return args_::fail(update.error());
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    if (auto ensured = ensure_cicd_config(**c, *project_id); !ensured) return args_::fail(ensured.error());
    auto applied = apply_changeset(**c, "CiCdConfig", "project_id", *project_id, *update, now_sql_datetime());
    if (!applied) return args_::fail(applied.error());
    auto row = load_json_row(**c, select_config, {*project_id}, config_columns);
    if (!row) return args_::fail(row.error());
    return std::move(*row);
}

// ------------------------------------------------------------ notification rules

SettingsReply cicd_notification_rules_list(const json::value& args, const DatabasePool& database) {
    static const std::string query = sql(rule_select, "WHERE config_id = ?1 ORDER BY workflow_name, branch_pattern");
    return list_of_project(args, database, query, rule_columns);
}

SettingsReply cicd_notification_rule_upsert(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto workflow = args_::required_text(args, "workflowName");
    if (!workflow) return std::unexpected(std::move(workflow.error()));
    auto pattern = args_::required_text(args, "branchPattern");
    if (!pattern) return std::unexpected(std::move(pattern.error()));
    auto text = args_::required_text(args, "changesetJson");
    if (!text) return std::unexpected(std::move(text.error()));
    auto update = decode_changeset<CiCdNotificationRuleUpdate>(*text);
    if (!update) return args_::fail(update.error());
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    static const std::string by_id = sql(rule_select, "WHERE id = ?1 LIMIT 1");
    auto rule = services::db_lifecycle::with_transaction(
        **c, [&](sqlite::Connection& tx) -> DbResultOf<json::object> {
            auto config_id = ensure_cicd_config(tx, *project_id);
            if (!config_id) return std::unexpected(std::move(config_id.error()));
            auto found = first_text(tx,
                                     "SELECT id FROM CiCdNotificationRule WHERE config_id = ?1 AND "
                                     "workflow_name = ?2 AND branch_pattern = ?3 LIMIT 1",
                                     {*config_id, *workflow, *pattern});
            if (!found) return std::unexpected(std::move(found.error()));
            const std::string id = found->value_or(uuid::v4());
            if (!*found) {
                auto inserted = execute(tx,
                                        "INSERT INTO CiCdNotificationRule (id, config_id, workflow_name, "
                                        "branch_pattern, notify_failure, notify_recovery, notify_success, muted, "
                                        "severity_filter) VALUES (?1, ?2, ?3, ?4, 1, 1, 0, 0, '')",
                                        {id, *config_id, *workflow, *pattern});
                if (!inserted) return std::unexpected(std::move(inserted.error()));
            }
            auto applied = apply_changeset(tx, "CiCdNotificationRule", "id", id, *update, now_sql_datetime());
            if (!applied) return std::unexpected(std::move(applied.error()));
            return load_json_row(tx, by_id, {id}, rule_columns);
        });
    if (!rule) return args_::fail(rule.error());
    return std::move(*rule);
}

SettingsReply cicd_notification_rule_delete(const json::value& args, const DatabasePool& database) {
    return delete_by_id(args, database, "ruleId", "DELETE FROM CiCdNotificationRule WHERE id = ?1");
}

// ------------------------------------------------------------ dispatch presets

SettingsReply cicd_dispatch_presets_list(const json::value& args, const DatabasePool& database) {
    static const std::string query = sql(preset_select, "WHERE config_id = ?1 ORDER BY position, name");
    return list_of_project(args, database, query, preset_columns);
}

SettingsReply cicd_dispatch_preset_create(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto name = args_::required_text(args, "name");
    if (!name) return std::unexpected(std::move(name.error()));
    auto workflow = args_::required_text(args, "workflowName");
    if (!workflow) return std::unexpected(std::move(workflow.error()));
    const auto ref = args_::optional_text(args, "refField").value_or("main");
    const auto inputs = args_::optional_text(args, "inputsJson").value_or("{}");
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    auto config_id = ensure_cicd_config(**c, *project_id);
    if (!config_id) return args_::fail(config_id.error());
    // The next position is taken in the insert itself: one past the largest,
    // 0 for the first preset.
    const auto id = uuid::v4();
    auto inserted = execute(**c,
                            "INSERT INTO CiCdDispatchPreset (id, config_id, name, workflow_name, ref, inputs_json, "
                            "position) SELECT ?1, ?2, ?3, ?4, ?5, ?6, COALESCE(MAX(position) + 1, 0) "
                            "FROM CiCdDispatchPreset WHERE config_id = ?2",
                            {id, *config_id, *name, *workflow, ref, inputs});
    if (!inserted) return args_::fail(inserted.error());
    static const std::string by_id = sql(preset_select, "WHERE id = ?1 LIMIT 1");
    auto row = load_json_row(**c, by_id, {id}, preset_columns);
    if (!row) return args_::fail(row.error());
    return std::move(*row);
}

SettingsReply cicd_dispatch_preset_update(const json::value& args, const DatabasePool& database) {
    auto id = args_::required_text(args, "presetId");
    if (!id) return std::unexpected(std::move(id.error()));
    auto text = args_::required_text(args, "changesetJson");
    if (!text) return std::unexpected(std::move(text.error()));
    auto update = decode_changeset<CiCdDispatchPresetUpdate>(*text);
    if (!update) return args_::fail(update.error());
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    // Member `ref_field` is column `ref`; the other members are named like
    // their columns.
    std::string columns = changeset_assignments(*update);
    if (auto at = columns.find("ref_field = "); at != std::string::npos) columns.replace(at, 9, "ref");
    auto applied = apply_changeset(**c, "CiCdDispatchPreset", "id", *id, *update, now_sql_datetime(), columns);
    if (!applied) return args_::fail(applied.error());
    static const std::string by_id = sql(preset_select, "WHERE id = ?1 LIMIT 1");
    auto row = load_json_row(**c, by_id, {*id}, preset_columns);
    if (!row) return args_::fail(row.error());
    return std::move(*row);
}

SettingsReply cicd_dispatch_preset_delete(const json::value& args, const DatabasePool& database) {
    return delete_by_id(args, database, "presetId", "DELETE FROM CiCdDispatchPreset WHERE id = ?1");
}

// ------------------------------------------------------------ workflow watches

SettingsReply cicd_workflow_watches_list(const json::value& args, const DatabasePool& database) {
    static const std::string query =
        sql(watch_select, "WHERE config_id = ?1 ORDER BY pinned DESC, position, workflow_name");
    return list_of_project(args, database, query, watch_columns);
}

SettingsReply cicd_workflow_watch_upsert(const json::value& args, const DatabasePool& database) {
    auto project_id = args_::required_text(args, "projectId");
    if (!project_id) return std::unexpected(std::move(project_id.error()));
    auto workflow = args_::required_text(args, "workflowName");
    if (!workflow) return std::unexpected(std::move(workflow.error()));
    auto text = args_::required_text(args, "changesetJson");
    if (!text) return std::unexpected(std::move(text.error()));
    auto update = decode_changeset<CiCdWorkflowWatchUpdate>(*text);
    if (!update) return args_::fail(update.error());
    auto c = database.get();
    if (!c) return args_::fail(c.error());
    static const std::string by_id = sql(watch_select, "WHERE id = ?1 LIMIT 1");
    auto watch = services::db_lifecycle::with_transaction(
        **c, [&](sqlite::Connection& tx) -> DbResultOf<json::object> {
            auto config_id = ensure_cicd_config(tx, *project_id);
            if (!config_id) return std::unexpected(std::move(config_id.error()));
            auto found = first_text(
                tx, "SELECT id FROM CiCdWorkflowWatch WHERE config_id = ?1 AND workflow_name = ?2 LIMIT 1",
                {*config_id, *workflow});
            if (!found) return std::unexpected(std::move(found.error()));
            const std::string id = found->value_or(uuid::v4());
            if (!*found) {
                auto inserted = execute(tx,
                                        "INSERT INTO CiCdWorkflowWatch (id, config_id, workflow_name, watched, "
                                        "pinned, position) VALUES (?1, ?2, ?3, 1, 0, 0)",
                                        {id, *config_id, *workflow});
                if (!inserted) return std::unexpected(std::move(inserted.error()));
            }
            auto applied = apply_changeset(tx, "CiCdWorkflowWatch", "id", id, *update, now_sql_datetime());
            if (!applied) return std::unexpected(std::move(applied.error()));
            return load_json_row(tx, by_id, {id}, watch_columns);
        });
    if (!watch) return args_::fail(watch.error());
    return std::move(*watch);
}

SettingsReply cicd_workflow_watch_delete(const json::value& args, const DatabasePool& database) {
    return delete_by_id(args, database, "watchId", "DELETE FROM CiCdWorkflowWatch WHERE id = ?1");
}

}  // namespace dovrel::domains::db
