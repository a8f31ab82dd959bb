#pragma once
// The application settings: the single `AppSettings` row whose `id` is
// "singleton", its JSON form (`AppSettingsRow`, every column under its own
// snake_case name, 78 keys in the row's order), the partial update
// (`AppSettingsUpdate`, 75 optional members in update order, decoded by the
// changeset decoder) and the two operations the rest of the daemon uses to
// read and change it.

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/services/db_lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::settings {

using services::db_lifecycle::DbError;
using dovrel::Result;

inline constexpr std::string_view app_settings_id = "singleton";
inline constexpr std::string_view no_changes_message = "There are no changes to save. This query cannot be built";

// The row as JSON: booleans as true/false, integers as JSON integers,
// texts as strings (the JSON-valued texts unparsed),
// `environment_config_last_selected_view` a string or null.
struct AppSettingsRow {
    json::object fields;
    bool flag(std::string_view key) const;
};

// The first 40 members of the update; AppSettingsUpdate adds the rest.
struct AppSettingsUpdateHead {
    std::optional<bool> onboarding_complete;
    std::optional<std::string> onboarding_step;
    std::optional<std::string> onboarding_data;
    std::optional<bool> visibility_debug_enabled;
    std::optional<bool> worktrees_enabled;
    std::optional<std::int32_t> worktree_max_disk_mb;
    std::optional<std::string> speech_language;
    std::optional<std::string> active_path;
    std::optional<std::int32_t> task_modal_offset_x;
    std::optional<std::int32_t> task_modal_offset_y;
    std::optional<std::int32_t> context_chat_offset_x;
    std::optional<std::int32_t> context_chat_offset_y;
    std::optional<std::int32_t> create_pr_dialog_offset_x;
    std::optional<std::int32_t> create_pr_dialog_offset_y;
    std::optional<std::int32_t> environment_config_dialog_offset_x;
    std::optional<std::int32_t> environment_config_dialog_offset_y;
    std::optional<bool> environment_config_dialog_expanded;
    std::optional<std::int32_t> environment_config_dialog_width_ratio;
    std::optional<std::int32_t> environment_config_dialog_height_ratio;
    std::optional<std::int32_t> environment_config_button_offset_x;
    std::optional<std::int32_t> environment_config_button_offset_y;
    std::optional<std::string> environment_config_last_selected_view;
    std::optional<std::string> environment_config_active_process_by_target;
    std::optional<std::string> environment_config_lifecycle_operation_by_target;
    std::optional<std::int32_t> git_repository_scan_max_depth;
    std::optional<std::int32_t> git_repository_scan_max_directories;
    std::optional<std::string> git_repository_scan_ignored_folders_json;
    std::optional<std::int32_t> mode_switcher_x;
    std::optional<std::int32_t> mode_switcher_y;
    std::optional<bool> mode_switcher_collapsed;
    std::optional<bool> app_notifications_enabled;
    std::optional<bool> desktop_notifications_enabled;
    std::optional<bool> floating_task_windows_enabled;
    std::optional<bool> scribble_expanded;
    std::optional<std::int32_t> file_viewer_width;
    std::optional<std::int32_t> task_modal_width;
    std::optional<std::int32_t> task_modal_height;
    std::optional<bool> task_modal_expanded;
    std::optional<std::int32_t> context_chat_width;
    std::optional<std::int32_t> context_chat_height;
};
DOVREL_RECORD(AppSettingsUpdateHead,
              (onboarding_complete, onboarding_step, onboarding_data, visibility_debug_enabled, worktrees_enabled,
               worktree_max_disk_mb, speech_language, active_path, task_modal_offset_x, task_modal_offset_y,
               context_chat_offset_x, context_chat_offset_y, create_pr_dialog_offset_x, create_pr_dialog_offset_y,
               environment_config_dialog_offset_x, environment_config_dialog_offset_y,
               environment_config_dialog_expanded, environment_config_dialog_width_ratio,
               environment_config_dialog_height_ratio, environment_config_button_offset_x,
               environment_config_button_offset_y, environment_config_last_selected_view,
               environment_config_active_process_by_target, environment_config_lifecycle_operation_by_target,
               git_repository_scan_max_depth, git_repository_scan_max_directories,
               git_repository_scan_ignored_folders_json, mode_switcher_x, mode_switcher_y, mode_switcher_collapsed,
               app_notifications_enabled, desktop_notifications_enabled, floating_task_windows_enabled,
               scribble_expanded, file_viewer_width, task_modal_width, task_modal_height, task_modal_expanded,
               context_chat_width, context_chat_height),
              .closed = false, .positional = true)

// Every column but `id`, `created_at` and `updated_at`, in update order.
// Null and absence both leave a column unchanged.
struct AppSettingsUpdate : AppSettingsUpdateHead {
    std::optional<std::string> chat_panel_workspace;
    std::optional<std::string> chat_panel_session_id;
    std::optional<std::string> chat_panel_session_agent;
    std::optional<std::string> last_board_by_project;
    std::optional<std::string> implementation_groups;
    std::optional<std::string> browser_custom_ports_by_project;
    std::optional<std::string> active_studio_doc_by_project;
    std::optional<std::string> arch_left_pane_tab_by_project;
    std::optional<std::string> update_channel;
    std::optional<std::int32_t> startup_cmd_prompt_dismiss_count;
    std::optional<bool> startup_cmd_prompt_suppressed;
    std::optional<std::string> collapsed_repos_by_project;
    std::optional<std::string> managed_agent_hooks_accepted_providers;
    std::optional<bool> managed_agent_hooks_auto_manage_enabled;
    std::optional<bool> browser_mcp_enabled;
    std::optional<bool> computer_use_enabled;
    std::optional<bool> computer_use_control_enabled;
    std::optional<bool> remote_allow_safe_commands;
    std::optional<bool> remote_bypass_permissions;
    std::optional<std::string> terminal_bg_task;
    std::optional<std::string> terminal_bg_workspace;
    std::optional<std::string> terminal_bg_project;
    std::optional<std::string> terminal_custom_task;
    std::optional<std::string> terminal_custom_workspace;
    std::optional<std::string> terminal_custom_project;
    std::optional<bool> mobile_gateway_enabled;
    std::optional<std::int32_t> mobile_gateway_port;
    std::optional<std::string> create_workspace_dialog_state_by_project;
    std::optional<bool> project_navigator_open;
    std::optional<std::string> project_navigator_tab;
    std::optional<bool> project_navigator_state_initialized;
    std::optional<bool> keep_awake_while_agents_running;
    std::optional<bool> keep_awake_while_mobile_connected;
    std::optional<std::string> project_navigator_hidden_project_ids;
    std::optional<std::int32_t> project_navigator_width;
};
DOVREL_RECORD_BASES(AppSettingsUpdate, (AppSettingsUpdateHead),
                    (chat_panel_workspace, chat_panel_session_id, chat_panel_session_agent, last_board_by_project,
                     implementation_groups, browser_custom_ports_by_project, active_studio_doc_by_project,
                     arch_left_pane_tab_by_project, update_channel, startup_cmd_prompt_dismiss_count,
                     startup_cmd_prompt_suppressed, collapsed_repos_by_project, managed_agent_hooks_accepted_providers,
                     managed_agent_hooks_auto_manage_enabled, browser_mcp_enabled, computer_use_enabled,
                     computer_use_control_enabled, remote_allow_safe_commands, remote_bypass_permissions,
                     terminal_bg_task, terminal_bg_workspace, terminal_bg_project, terminal_custom_task,
                     terminal_custom_workspace, terminal_custom_project, mobile_gateway_enabled, mobile_gateway_port,
                     create_workspace_dialog_state_by_project, project_navigator_open, project_navigator_tab,
                     project_navigator_state_initialized, keep_awake_while_agents_running,
                     keep_awake_while_mobile_connected, project_navigator_hidden_project_ids,
                     project_navigator_width),
                    .closed = false, .positional = true)

// True when the update carries one of the three repository scan settings.
bool changes_git_discovery(const AppSettingsUpdate& update);

// The "singleton" row; inserted first with every default (and `created_at` =
// `updated_at` = now) when there is none.
Result<AppSettingsRow, DbError> load_app_settings(sqlite::Connection& connection);

// Creates the row when missing (that step commits on its own), then in one
// "BEGIN IMMEDIATE" transaction assigns the present members, sets
// `updated_at` and re-reads the row: a failure changes nothing. An update
// without members fails with `no_changes_message` after the row exists.
// After the commit, a keep-awake member hands both keep-awake settings to
// the host sleep policy (reason "settings-updated").
Result<AppSettingsRow, DbError> apply_settings_update(sqlite::Connection& connection, const AppSettingsUpdate& update);

// Empties the git engine's repository discovery cache.
void clear_git_discovery_cache();

}  // namespace dovrel::domains::settings
