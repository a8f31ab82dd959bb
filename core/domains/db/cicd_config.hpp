#pragma once
// The CI/CD records of a project, stored per project under one `CiCdConfig`
// row: the configuration itself (created on demand with its defaults), the
// notification rules, the dispatch presets and the workflow watches. Their
// requests are `settings` methods (settings.cpp); each reads its arguments
// and decodes its changeset before it takes a pooled connection, and answers
// rows with their snake_case column names and stored times.
//
// Lists and lookups never create a configuration; creates and upserts
// ensure it first, so an unknown project fails on its foreign key. The two
// upserts (rules, watches) run their configuration ensure, lookup, insert
// and update in one "BEGIN IMMEDIATE" transaction: a failed upsert (for
// example a rename onto a pair that exists) writes nothing.

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/domains/db/sql_rows.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

// The project's configuration id, or none; never creates a row.
DbResultOf<std::optional<std::string>> find_cicd_config_id(sqlite::Connection& connection,
                                                           std::string_view project_id);
// The project's configuration id, creating the row with its defaults first
// when the project has none.
DbResultOf<std::string> ensure_cicd_config(sqlite::Connection& connection, std::string_view project_id);

// The changeset of `cicdConfigUpdate`: absent and null leave a column (the
// three nullable columns too).
struct CiCdConfigUpdate {
    std::optional<std::int32_t> poll_interval_sec;
    std::optional<bool> auto_start_polling;
    std::optional<bool> poll_after_complete;
    std::optional<bool> notify_on_failure;
    std::optional<bool> notify_on_recovery;
    std::optional<bool> notify_on_success;
    std::optional<std::string> last_branch_filter;
    std::optional<std::string> last_workflow_filter;
    std::optional<std::string> pinned_branches_json;
    std::optional<std::string> excluded_branches_json;
    std::optional<std::string> artifact_download_dir;
    std::optional<std::int32_t> artifact_retention_days;
    std::optional<bool> artifact_auto_cleanup;
    std::optional<std::string> collapsed_repos_json;
    std::optional<bool> log_line_numbers;
    std::optional<std::string> log_theme;
    std::optional<std::string> default_scope;
    std::optional<std::int32_t> default_run_limit;
    std::optional<std::int32_t> duration_alert_minutes;
    std::optional<std::int32_t> duration_increase_percent;
    std::optional<std::string> saved_log_filters_json;
    std::optional<std::string> auto_highlight_patterns_json;
    std::optional<std::string> settings_json;
    std::optional<std::string> deleted_at;
};
DOVREL_RECORD(CiCdConfigUpdate,
              (poll_interval_sec, auto_start_polling, poll_after_complete, notify_on_failure, notify_on_recovery,
               notify_on_success, last_branch_filter, last_workflow_filter, pinned_branches_json,
               excluded_branches_json, artifact_download_dir, artifact_retention_days, artifact_auto_cleanup,
               collapsed_repos_json, log_line_numbers, log_theme, default_scope, default_run_limit,
               duration_alert_minutes, duration_increase_percent, saved_log_filters_json,
               auto_highlight_patterns_json, settings_json, deleted_at),
              .closed = false, .positional = true)

struct CiCdNotificationRuleUpdate {
    std::optional<std::string> workflow_name;
    std::optional<std::string> branch_pattern;
    std::optional<bool> notify_failure;
    std::optional<bool> notify_recovery;
    std::optional<bool> notify_success;
    std::optional<bool> muted;
    std::optional<std::string> severity_filter;
};
DOVREL_RECORD(CiCdNotificationRuleUpdate,
              (workflow_name, branch_pattern, notify_failure, notify_recovery, notify_success, muted, severity_filter),
              .closed = false, .positional = true)

// `ref_field` is stored in column `ref`.
struct CiCdDispatchPresetUpdate {
    std::optional<std::string> name;
    std::optional<std::string> workflow_name;
    std::optional<std::string> ref_field;
    std::optional<std::string> inputs_json;
    std::optional<std::int32_t> position;
};
DOVREL_RECORD(CiCdDispatchPresetUpdate, (name, workflow_name, ref_field, inputs_json, position), .closed = false,
              .positional = true)

struct CiCdWorkflowWatchUpdate {
    std::optional<std::string> workflow_name;
    std::optional<bool> watched;
    std::optional<bool> pinned;
    std::optional<std::int32_t> position;
};
DOVREL_RECORD(CiCdWorkflowWatchUpdate, (workflow_name, watched, pinned, position), .closed = false,
              .positional = true)

// The `settings` methods, each over the request's decoded arguments.
using SettingsReply = std::expected<json::value, std::string>;
using services::db_lifecycle::DatabasePool;
SettingsReply cicd_config_get(const json::value& args, const DatabasePool& database);
SettingsReply cicd_config_update(const json::value& args, const DatabasePool& database);
SettingsReply cicd_notification_rules_list(const json::value& args, const DatabasePool& database);
SettingsReply cicd_notification_rule_upsert(const json::value& args, const DatabasePool& database);
SettingsReply cicd_notification_rule_delete(const json::value& args, const DatabasePool& database);
SettingsReply cicd_dispatch_presets_list(const json::value& args, const DatabasePool& database);
SettingsReply cicd_dispatch_preset_create(const json::value& args, const DatabasePool& database);
SettingsReply cicd_dispatch_preset_update(const json::value& args, const DatabasePool& database);
SettingsReply cicd_dispatch_preset_delete(const json::value& args, const DatabasePool& database);
SettingsReply cicd_workflow_watches_list(const json::value& args, const DatabasePool& database);
SettingsReply cicd_workflow_watch_upsert(const json::value& args, const DatabasePool& database);
SettingsReply cicd_workflow_watch_delete(const json::value& args, const DatabasePool& database);

}  // namespace dovrel::domains::db
