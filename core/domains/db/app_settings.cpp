#include "core/domains/db/app_settings.hpp"

#include "core/domains/db/changeset.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/git/discovery_cache.hpp"
#include "core/services/host_sleep_policy.hpp"

#include <array>

namespace dovrel::domains::settings {
namespace {

using services::db_lifecycle::with_transaction;

enum class Kind : std::uint8_t { text, boolean, integer, nullable_text };

struct Column {
    std::string_view name;
    Kind kind;
};

constexpr Kind T = Kind::text;
constexpr Kind B = Kind::boolean;
constexpr Kind I = Kind::integer;

// The row's columns in its JSON order.
constexpr std::array<Column, 78> row_columns{{
    {"id", T},
    {"onboarding_complete", B},
    {"onboarding_step", T},
    {"onboarding_data", T},
    {"visibility_debug_enabled", B},
    {"worktrees_enabled", B},
    {"worktree_max_disk_mb", I},
    {"speech_language", T},
    {"active_path", T},
    {"task_modal_offset_x", I},
    {"task_modal_offset_y", I},
    {"context_chat_offset_x", I},
    {"context_chat_offset_y", I},
    {"create_pr_dialog_offset_x", I},
    {"create_pr_dialog_offset_y", I},
    {"environment_config_dialog_offset_x", I},
    {"environment_config_dialog_offset_y", I},
    {"environment_config_dialog_expanded", B},
    {"environment_config_dialog_width_ratio", I},
    {"environment_config_dialog_height_ratio", I},
    {"environment_config_button_offset_x", I},
    {"environment_config_button_offset_y", I},
    {"environment_config_last_selected_view", Kind::nullable_text},
    {"environment_config_active_process_by_target", T},
    {"environment_config_lifecycle_operation_by_target", T},
    {"git_repository_scan_max_depth", I},
    {"git_repository_scan_max_directories", I},
    {"git_repository_scan_ignored_folders_json", T},
    {"mode_switcher_x", I},
    {"mode_switcher_y", I},
    {"mode_switcher_collapsed", B},
    {"app_notifications_enabled", B},
    {"desktop_notifications_enabled", B},
    {"floating_task_windows_enabled", B},
    {"scribble_expanded", B},
    {"file_viewer_width", I},
    {"task_modal_width", I},
    {"task_modal_height", I},
    {"task_modal_expanded", B},
    {"context_chat_width", I},
    {"context_chat_height", I},
    {"chat_panel_workspace", T},
    {"chat_panel_session_id", T},
    {"chat_panel_session_agent", T},
    {"last_board_by_project", T},
    {"implementation_groups", T},
    {"browser_custom_ports_by_project", T},
    {"active_studio_doc_by_project", T},
    {"arch_left_pane_tab_by_project", T},
    {"update_channel", T},
    {"startup_cmd_prompt_dismiss_count", I},
    {"startup_cmd_prompt_suppressed", B},
    {"collapsed_repos_by_project", T},
    {"browser_mcp_enabled", B},
    {"computer_use_enabled", B},
    {"computer_use_control_enabled", B},
    {"remote_allow_safe_commands", B},
    {"remote_bypass_permissions", B},
    {"terminal_bg_task", T},
    {"terminal_bg_workspace", T},
    {"terminal_bg_project", T},
    {"terminal_custom_task", T},
    {"terminal_custom_workspace", T},
    {"terminal_custom_project", T},
    {"mobile_gateway_enabled", B},
    {"mobile_gateway_port", I},
    {"created_at", T},
    {"updated_at", T},
    {"managed_agent_hooks_accepted_providers", T},
    {"managed_agent_hooks_auto_manage_enabled", B},
    {"create_workspace_dialog_state_by_project", T},
    {"project_navigator_open", B},
    {"project_navigator_tab", T},
    {"project_navigator_state_initialized", B},
    {"keep_awake_while_agents_running", B},
    {"keep_awake_while_mobile_connected", B},
    {"project_navigator_hidden_project_ids", T},
    {"project_navigator_width", I},
}};

const std::string& select_sql() {
    static const std::string sql = [] {
        std::string s = "SELECT ";
        for (std::size_t i = 0; i < row_columns.size(); ++i) {
            if (i > 0) s += ", ";
            s += row_columns[i].name;
        }
        s += " FROM AppSettings WHERE id = ?1 LIMIT 1";
        return s;
    }();
    return sql;
}

AppSettingsRow row_from(const sqlite::Statement& s) {
    AppSettingsRow row;
    row.fields.reserve(row_columns.size());
    for (std::size_t i = 0; i < row_columns.size(); ++i) {
        const int c = static_cast<int>(i);
        const auto name = row_columns[i].name;
        json::value& out = row.fields[boost::json::string_view(name.data(), name.size())];
        switch (row_columns[i].kind) {
        case Kind::boolean: out = s.column_int(c) != 0; break;
        case Kind::integer: out = s.column_int(c); break;
        case Kind::text: out = json::text_value(s.column_text(c)); break;
        case Kind::nullable_text:
            if (s.column_is_null(c)) out = nullptr;
            else out = json::text_value(s.column_text(c));
            break;
        }
    }
    return row;
}

DbError statement_error(const sqlite::Error& e) { return DbError::from_statement(e); }

// The row, or none.
Result<std::optional<AppSettingsRow>, DbError> find_row(sqlite::Connection& connection) {
    auto select = connection.prepare(select_sql());
    if (!select) return std::unexpected(statement_error(select.error()));
    if (auto b = select->bind_text(1, app_settings_id); !b) return std::unexpected(statement_error(b.error()));
    auto stepped = select->step();
    if (!stepped) return std::unexpected(statement_error(stepped.error()));
    if (!*stepped) return std::optional<AppSettingsRow>();
    return std::optional<AppSettingsRow>(row_from(*select));
}

Result<AppSettingsRow, DbError> read_row(sqlite::Connection& connection) {
    auto row = find_row(connection);
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) {
        return std::unexpected(DbError{services::db_lifecycle::DbErrorKind::not_found,
                                       std::string(services::db_lifecycle::not_found_message)});
    }
    return std::move(**row);
}

Result<void, DbError> run(sqlite::Statement& statement) {
    if (auto r = statement.run(); !r) return std::unexpected(statement_error(r.error()));
    return {};
}

}  // namespace

bool AppSettingsRow::flag(std::string_view key) const {
    const auto* v = json::find(fields, key);
    return v != nullptr && v->is_bool() && v->get_bool();
}

bool changes_git_discovery(const AppSettingsUpdate& update) {
    return update.git_repository_scan_max_depth || update.git_repository_scan_max_directories ||
           update.git_repository_scan_ignored_folders_json;
}

Result<AppSettingsRow, DbError> load_app_settings(sqlite::Connection& connection) {
    auto found = find_row(connection);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
    auto insert = connection.prepare(
        "INSERT INTO AppSettings (id, created_at, updated_at) VALUES (?1, ?2, ?2) ON CONFLICT (id) DO NOTHING");
    if (!insert) return std::unexpected(statement_error(insert.error()));
    const auto now = db::now_sql_datetime();
    if (auto b = insert->bind_text(1, app_settings_id); !b) return std::unexpected(statement_error(b.error()));
    if (auto b = insert->bind_text(2, now); !b) return std::unexpected(statement_error(b.error()));
    if (auto r = run(*insert); !r) return std::unexpected(std::move(r.error()));
    return read_row(connection);
}

Result<AppSettingsRow, DbError> apply_settings_update(sqlite::Connection& connection, const AppSettingsUpdate& update) {
    if (auto loaded = load_app_settings(connection); !loaded) return std::unexpected(std::move(loaded.error()));
    const int assigned = db::changeset_size(update);
    if (assigned == 0) {
        return std::unexpected(DbError{services::db_lifecycle::DbErrorKind::query_builder,
                                       std::string(no_changes_message)});
    }
    auto row = with_transaction(connection, [&](sqlite::Connection& c) -> Result<AppSettingsRow, DbError> {
        auto assign = c.prepare("UPDATE AppSettings SET " + db::changeset_assignments(update) + " WHERE id = ?" +
                                std::to_string(assigned + 1));
        if (!assign) return std::unexpected(statement_error(assign.error()));
        auto next = db::bind_changeset(*assign, update);
        if (!next) return std::unexpected(statement_error(next.error()));
        if (auto b = assign->bind_text(*next, app_settings_id); !b) return std::unexpected(statement_error(b.error()));
        if (auto r = run(*assign); !r) return std::unexpected(std::move(r.error()));

        auto stamp = c.prepare("UPDATE AppSettings SET updated_at = ?1 WHERE id = ?2");
        if (!stamp) return std::unexpected(statement_error(stamp.error()));
        if (auto b = stamp->bind_text(1, db::now_sql_datetime()); !b) return std::unexpected(statement_error(b.error()));
        if (auto b = stamp->bind_text(2, app_settings_id); !b) return std::unexpected(statement_error(b.error()));
        if (auto r = run(*stamp); !r) return std::unexpected(std::move(r.error()));
        return read_row(c);
    });
    if (!row) return row;
    if (update.keep_awake_while_agents_running || update.keep_awake_while_mobile_connected) {
        services::host_sleep_policy::keep_awake_settings_updated(row->flag("keep_awake_while_agents_running"),
                                                                 row->flag("keep_awake_while_mobile_connected"));
    }
    return row;
}

void clear_git_discovery_cache() { git::discovery_cache::clear(); }

}  // namespace dovrel::domains::settings
