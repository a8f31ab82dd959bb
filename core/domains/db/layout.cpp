#include "core/domains/db/layout.hpp"

#include "base/record.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/replies.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/sql.hpp"
#include "core/domains/db/sql_rows.hpp"
#include "core/services/tasks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dovrel::domains::db {

// Elements of the `entries` and `tabs` arrays: an object with these keys
// (others ignored) or an array of the values in this order.
struct NavigationHistorySaveInput {
    std::string path;
    std::int32_t position = 0;
};
DOVREL_RECORD(NavigationHistorySaveInput, (path, position), .closed = false, .positional = true)

struct OpenFileTabInput {
    std::string filePath;
    std::int32_t position = 0;
    bool isActive = false;
};
DOVREL_RECORD(OpenFileTabInput, (filePath, position, isActive), .closed = false, .positional = true)

struct PanelTabInput {
    std::string panelId;
    std::string tabKey;
    std::string tabJson;
    std::int32_t position = 0;
    bool isActive = false;
};
DOVREL_RECORD(PanelTabInput, (panelId, tabKey, tabJson, position, isActive), .closed = false, .positional = true)

namespace {

using settings_args::failure;
using settings_args::optional_text;
using settings_args::required_bool;
using settings_args::required_i32;
using settings_args::required_integer;
using settings_args::required_text;

using replies::decode_list;
using replies::fail;

constexpr std::array<std::string_view, 6> left_panels{"explorer", "git", "pull-requests", "cicd", "mcp", "skills"};
constexpr std::array<std::string_view, 6> right_panels{"__dovrel_right_panel_v2__", "project-navigator", "browser",
                                                       "simulator", "chat", "task-inbox"};

bool is_left_panel(std::string_view id) {
    return std::find(left_panels.begin(), left_panels.end(), id) != left_panels.end();
}

std::optional<std::string> left_panel_or_none(const std::optional<std::string>& id) {
    if (id && is_left_panel(*id)) return id;
    return std::nullopt;
}

// ------------------------------------------------------------ app layout

constexpr std::string_view app_layout_select =
    "SELECT project_id, bottom_open, bottom_ever_opened, tree_json, panel_sizes_json, explorer_expanded_json, "
    "created_at, updated_at FROM AppLayout WHERE project_id = ?1";

constexpr RowColumn app_layout_record[] = {{"projectId", ColumnKind::text}, {"bottomOpen", ColumnKind::boolean}, {"bottomEverOpened", ColumnKind::boolean}, {"treeJson", ColumnKind::text}, {"panelSizesJson", ColumnKind::text}, {"explorerExpandedJson", ColumnKind::text}, {"createdAt", ColumnKind::iso_datetime}, {"updatedAt", ColumnKind::iso_datetime}};

DbResult app_layout_get(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    return replies::optional_record(select_json_row(**c, app_layout_select, {*project_id}, app_layout_record));
}

DbResult app_layout_upsert(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto bottom_open = required_bool(args, "bottomOpen");
    if (!bottom_open) return std::unexpected(bottom_open.error());
    auto bottom_ever_opened = required_bool(args, "bottomEverOpened");
    if (!bottom_ever_opened) return std::unexpected(bottom_ever_opened.error());
    auto tree_json = required_text(args, "treeJson");
    if (!tree_json) return std::unexpected(tree_json.error());
    auto panel_sizes_json = required_text(args, "panelSizesJson");
    if (!panel_sizes_json) return std::unexpected(panel_sizes_json.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    // One statement: two first writes of a project at once do not race.
    auto written = execute(**c,
                           "INSERT INTO AppLayout (project_id, bottom_open, bottom_ever_opened, tree_json, "
                           "panel_sizes_json, explorer_expanded_json, created_at, updated_at) VALUES (?1, ?2, ?3, "
                           "?4, ?5, '[]', ?6, ?6) ON CONFLICT (project_id) DO UPDATE SET bottom_open = "
                           "excluded.bottom_open, bottom_ever_opened = excluded.bottom_ever_opened, tree_json = "
                           "excluded.tree_json, panel_sizes_json = excluded.panel_sizes_json, updated_at = "
                           "excluded.updated_at",
                           {*project_id, *bottom_open, *bottom_ever_opened, *tree_json, *panel_sizes_json,
                            now_sql_datetime()});
    if (!written) return fail(written.error());
    return replies::optional_record(select_json_row(**c, app_layout_select, {*project_id}, app_layout_record));
}

DbResult app_layout_update_explorer_expanded(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto expanded = required_text(args, "explorerExpandedJson");
    if (!expanded) return std::unexpected(expanded.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    return replies::null_after(execute(**c,
                              "INSERT INTO AppLayout (project_id, bottom_open, bottom_ever_opened, tree_json, "
                              "panel_sizes_json, explorer_expanded_json, created_at, updated_at) VALUES (?1, false, "
                              "false, '{}', '{}', ?2, ?3, ?3) ON CONFLICT (project_id) DO UPDATE SET "
                              "explorer_expanded_json = excluded.explorer_expanded_json, updated_at = "
                              "excluded.updated_at",
                              {*project_id, *expanded, now_sql_datetime()}));
}

// ------------------------------------------------------------ sidebar state

constexpr std::string_view sidebar_select =
    "SELECT workspace_id, left_active_panel, left_sidebar_open, expanded_left_panel_id, right_panel_stack_json, "
    "fullscreen_panel_id, panel_scope, created_at, updated_at FROM WorkspaceViewState WHERE workspace_id = ?1";

constexpr RowColumn sidebar_record[] = {{"workspaceId", ColumnKind::text}, {"leftActivePanel", ColumnKind::text}, {"leftSidebarOpen", ColumnKind::boolean}, {"expandedLeftPanelId", ColumnKind::nullable_text}, {"rightPanelStackJson", ColumnKind::text}, {"fullscreenPanelId", ColumnKind::nullable_text}, {"panelScope", ColumnKind::text}, {"createdAt", ColumnKind::iso_datetime}, {"updatedAt", ColumnKind::iso_datetime}};

DbResult sidebar_get(const json::value& args, const DatabasePool& database) {
    auto workspace_id = required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(workspace_id.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    return replies::optional_record(select_json_row(**c, sidebar_select, {*workspace_id}, sidebar_record));
}

DbResult sidebar_upsert(const json::value& args, const DatabasePool& database) {
    auto workspace_id = required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(workspace_id.error());
    auto left_active = required_text(args, "leftActivePanel");
    if (!left_active) return std::unexpected(left_active.error());
    auto left_open = required_bool(args, "leftSidebarOpen");
    if (!left_open) return std::unexpected(left_open.error());
    auto expanded = left_panel_or_none(optional_text(args, "expandedLeftPanelId"));
    auto stack = required_text(args, "rightPanelStackJson");
    if (!stack) return std::unexpected(stack.error());
    auto fullscreen = left_panel_or_none(optional_text(args, "fullscreenPanelId"));
    auto scope = required_text(args, "panelScope");
    if (!scope) return std::unexpected(scope.error());

    const std::string left = is_left_panel(*left_active) ? *left_active : std::string("explorer");
    const std::string right = normalize_right_panel_stack(*stack);
    const std::string_view panel_scope = *scope == "project" ? "project" : "workspace";

    auto c = database.get();
    if (!c) return fail(c.error());
    auto written = execute(**c,
                           "INSERT INTO WorkspaceViewState (workspace_id, left_active_panel, left_sidebar_open, "
                           "expanded_left_panel_id, right_panel_stack_json, fullscreen_panel_id, panel_scope, "
                           "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) ON CONFLICT "
                           "(workspace_id) DO UPDATE SET left_active_panel = excluded.left_active_panel, "
                           "left_sidebar_open = excluded.left_sidebar_open, expanded_left_panel_id = "
                           "excluded.expanded_left_panel_id, right_panel_stack_json = "
                           "excluded.right_panel_stack_json, fullscreen_panel_id = excluded.fullscreen_panel_id, "
                           "panel_scope = excluded.panel_scope, updated_at = excluded.updated_at",
                           {*workspace_id, left, *left_open, expanded, right, fullscreen, panel_scope,
                            now_sql_datetime()});
    if (!written) return fail(written.error());
    auto found = select_json_row(**c, sidebar_select, {*workspace_id}, sidebar_record);
    if (!found) return fail(found.error());
    if (!*found) return fail(not_found_error());
    return json::value(std::move(**found));
}

// ------------------------------------------------------------ dialog geometry

constexpr std::string_view workspace_geometry_columns =
    "SELECT workspace_id, dialog_kind, width, height, offset_x, offset_y, expanded, created_at, updated_at FROM "
    "WorkspaceDialogGeometry ";

constexpr RowColumn workspace_geometry_record[] = {{"workspaceId", ColumnKind::text}, {"dialogKind", ColumnKind::text}, {"width", ColumnKind::integer}, {"height", ColumnKind::integer}, {"offsetX", ColumnKind::integer}, {"offsetY", ColumnKind::integer}, {"expanded", ColumnKind::boolean}, {"createdAt", ColumnKind::iso_datetime}, {"updatedAt", ColumnKind::iso_datetime}};

constexpr std::string_view task_geometry_columns =
    "SELECT task_id, workspace_id, width_delta, height_delta, offset_x_delta, offset_y_delta, expanded, created_at, "
    "updated_at FROM TaskDialogGeometry ";

constexpr RowColumn task_geometry_record[] = {{"taskId", ColumnKind::text}, {"workspaceId", ColumnKind::text}, {"widthDelta", ColumnKind::integer}, {"heightDelta", ColumnKind::integer}, {"offsetXDelta", ColumnKind::integer}, {"offsetYDelta", ColumnKind::integer}, {"expanded", ColumnKind::boolean}, {"createdAt", ColumnKind::iso_datetime}, {"updatedAt", ColumnKind::iso_datetime}};

DbResult workspace_geometry_list(const json::value& args, const DatabasePool& database) {
    auto workspace_id = required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(workspace_id.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    static const std::string sql = std::string(workspace_geometry_columns) +
                                   "WHERE workspace_id = ?1 ORDER BY dialog_kind ASC";
    return replies::records(select_json_rows(**c, sql, {*workspace_id}, workspace_geometry_record));
}

DbResult workspace_geometry_upsert(const json::value& args, const DatabasePool& database) {
    auto workspace_id = required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(workspace_id.error());
    auto kind = required_text(args, "dialogKind");
    if (!kind) return std::unexpected(kind.error());
    std::array<std::int32_t, 4> numbers{};
    constexpr std::array<std::string_view, 4> keys{"width", "height", "offsetX", "offsetY"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto value = required_integer(args, keys[i]);
        if (!value) return std::unexpected(value.error());
        numbers[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(*value));
    }
    auto expanded = required_bool(args, "expanded");
    if (!expanded) return std::unexpected(expanded.error());
    if (*kind != "task-view" && *kind != "draft-task") return std::unexpected("unsupported workspace dialog kind");
    if (numbers[0] < 1 || numbers[1] < 1) return std::unexpected("workspace dialog dimensions must be positive");

    auto c = database.get();
    if (!c) return fail(c.error());
    auto written = execute(**c,
                           "INSERT INTO WorkspaceDialogGeometry (workspace_id, dialog_kind, width, height, offset_x, "
                           "offset_y, expanded, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8) "
                           "ON CONFLICT (workspace_id, dialog_kind) DO UPDATE SET width = excluded.width, height = "
                           "excluded.height, offset_x = excluded.offset_x, offset_y = excluded.offset_y, expanded = "
                           "excluded.expanded, updated_at = excluded.updated_at",
                           {*workspace_id, *kind, numbers[0], numbers[1], numbers[2], numbers[3], *expanded,
                            now_sql_datetime()});
    if (!written) return fail(written.error());
    static const std::string sql = std::string(workspace_geometry_columns) +
                                   "WHERE workspace_id = ?1 AND dialog_kind = ?2";
    auto found = select_json_row(**c, sql, {*workspace_id, *kind}, workspace_geometry_record);
    if (!found) return fail(found.error());
    if (!*found) return fail(not_found_error());
    return json::value(std::move(**found));
}

DbResult task_geometry_list(const json::value& args, const DatabasePool& database) {
    auto workspace_id = required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(workspace_id.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    if (text::is_blank(*workspace_id)) return fail(query_error("workspace id must not be blank"));
    static const std::string sql = std::string(task_geometry_columns) + "WHERE workspace_id = ?1 ORDER BY task_id ASC";
    return replies::records(select_json_rows(**c, sql, {*workspace_id}, task_geometry_record));
}

DbResult task_geometry_upsert(const json::value& args, const DatabasePool& database) {
    auto task_id = required_text(args, "taskId");
    if (!task_id) return std::unexpected(task_id.error());
    auto workspace_id = required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(workspace_id.error());
    std::array<std::int32_t, 4> deltas{};
    constexpr std::array<std::string_view, 4> keys{"widthDelta", "heightDelta", "offsetXDelta", "offsetYDelta"};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto value = required_i32(args, keys[i]);
        if (!value) return std::unexpected(value.error());
        deltas[i] = *value;
    }
    auto expanded = required_bool(args, "expanded");
    if (!expanded) return std::unexpected(expanded.error());
    if (text::is_blank(*task_id) || text::is_blank(*workspace_id)) return std::unexpected("task and workspace ids must not be blank");

    auto c = database.get();
    if (!c) return fail(c.error());
    auto context = services::tasks::find_task_workspace_context(**c, *task_id);
    if (!context) return fail(context.error());
    if (!*context) return fail(query_error("task was not found"));
    if ((*context)->workspace_id != *workspace_id) return fail(query_error("task does not belong to workspace"));
    auto written = execute(**c,
                           "INSERT INTO TaskDialogGeometry (task_id, workspace_id, width_delta, height_delta, "
                           "offset_x_delta, offset_y_delta, expanded, created_at, updated_at) VALUES (?1, ?2, ?3, "
                           "?4, ?5, ?6, ?7, ?8, ?8) ON CONFLICT (task_id) DO UPDATE SET workspace_id = "
                           "excluded.workspace_id, width_delta = excluded.width_delta, height_delta = "
                           "excluded.height_delta, offset_x_delta = excluded.offset_x_delta, offset_y_delta = "
                           "excluded.offset_y_delta, expanded = excluded.expanded, updated_at = excluded.updated_at",
                           {*task_id, *workspace_id, deltas[0], deltas[1], deltas[2], deltas[3], *expanded,
                            now_sql_datetime()});
    if (!written) return fail(written.error());
    static const std::string sql = std::string(task_geometry_columns) + "WHERE task_id = ?1";
    auto found = select_json_row(**c, sql, {*task_id}, task_geometry_record);
    if (!found) return fail(found.error());
    if (!*found) return fail(not_found_error());
    return json::value(std::move(**found));
}

// ------------------------------------------------------------ navigation history

DbResult navigation_history_load(const DatabasePool& database) {
    auto c = database.get();
    if (!c) return fail(c.error());
    auto statement = prepare_bound(**c, "SELECT path, position, is_current FROM NavigationHistory ORDER BY "
                                        "position ASC, id ASC");
    if (!statement) return fail(statement.error());
    json::array entries;
    std::optional<std::size_t> current;
    for (;;) {
        auto row = step(*statement);
        if (!row) return fail(row.error());
        if (!*row) break;
        const bool is_current = statement->column_int(2) != 0;
        if (is_current && !current) current = entries.size();
        entries.push_back(json::object{{"path", json::text_value(statement->column_text(0))},
                                       {"position", static_cast<std::int32_t>(statement->column_int(1))},
                                       {"isCurrent", is_current}});
    }
    const std::size_t index = current.value_or(entries.empty() ? 0 : entries.size() - 1);
    return json::object{{"entries", std::move(entries)}, {"currentIndex", static_cast<std::int64_t>(index)}};
}

DbResult navigation_history_save(const json::value& args, const DatabasePool& database) {
    auto entries = decode_list<NavigationHistorySaveInput>(args, "entries");
    if (!entries) return std::unexpected(entries.error());
    auto current_index = required_integer(args, "currentIndex");
    if (!current_index) return std::unexpected(current_index.error());
    const auto current = static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(*current_index)));
    const auto count = static_cast<std::int64_t>(entries->size());
    const std::int64_t skip = std::max<std::int64_t>(count - static_cast<std::int64_t>(navigation_history_limit), 0);
    // The received index of the entry marked current; none for a negative
    // index or one past the end, the first kept one for a dropped one.
    std::optional<std::int64_t> marked;
    if (current >= 0 && current < count) marked = std::max(current, skip);

    auto c = database.get();
    if (!c) return fail(c.error());
    auto saved = services::db_lifecycle::with_transaction(**c, [&](sqlite::Connection& connection) -> Result<void, DbError> {
        DOVREL_TRY(execute(connection, "DELETE FROM NavigationHistory"));
        auto insert = DOVREL_TRY(prepare_bound(connection,
                                               "INSERT INTO NavigationHistory (path, position, is_current) VALUES "
                                               "(?1, ?2, ?3)"));
        for (std::int64_t i = skip; i < count; ++i) {
            const auto& entry = (*entries)[static_cast<std::size_t>(i)];
            DOVREL_TRY(bind_values(insert, {entry.path, entry.position, marked == i}));
            if (auto ran = insert.run(); !ran) return std::unexpected(statement_error(ran.error()));
            if (auto reset = insert.reset(); !reset) return std::unexpected(statement_error(reset.error()));
        }
        return {};
    });
    if (!saved) return fail(saved.error());
    return json::value(nullptr);
}

// ------------------------------------------------------------ file and panel tabs

// Rows of the scope: the workspace's with a workspace id, the project-level
// ones (workspace NULL) without.
constexpr std::string_view scope_condition = "project_id = ?1 AND workspace_id IS ?2";

struct Scope {
    std::string project_id;
    std::optional<std::string> workspace_id;
};

std::expected<Scope, std::string> read_scope(const json::value& args) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    return Scope{std::move(*project_id), optional_text(args, "workspaceId")};
}

constexpr RowColumn open_file_tab_record[] = {{"id", ColumnKind::text}, {"projectId", ColumnKind::text}, {"workspaceId", ColumnKind::nullable_text}, {"filePath", ColumnKind::text}, {"position", ColumnKind::integer}, {"isActive", ColumnKind::boolean}};

// The table keeps one time: the update time is the creation time.
constexpr RowColumn panel_tab_record[] = {{"id", ColumnKind::text}, {"projectId", ColumnKind::text}, {"workspaceId", ColumnKind::nullable_text}, {"panelId", ColumnKind::text}, {"tabKey", ColumnKind::text}, {"tabJson", ColumnKind::text}, {"position", ColumnKind::integer}, {"isActive", ColumnKind::boolean}, {"createdAt", ColumnKind::iso_datetime}, {"updatedAt", ColumnKind::iso_datetime}};

struct TabTable {
    std::string list;
    std::string clear;
};

const TabTable& open_file_tabs() {
    static const TabTable t{
        "SELECT id, project_id, workspace_id, file_path, position, is_active FROM OpenFileTab WHERE " +
            std::string(scope_condition) + " ORDER BY position ASC LIMIT " + std::to_string(tab_listing_limit),
        "DELETE FROM OpenFileTab WHERE " + std::string(scope_condition)};
    return t;
}

const TabTable& panel_tabs() {
    static const TabTable t{
        "SELECT id, project_id, workspace_id, panel_id, tab_key, tab_json, position, is_active, created_at, created_at "
        "FROM PanelTab WHERE " +
            std::string(scope_condition) + " ORDER BY panel_id ASC, position ASC LIMIT " +
            std::to_string(tab_listing_limit),
        "DELETE FROM PanelTab WHERE " + std::string(scope_condition)};
    return t;
}

DbResult tabs_list(const json::value& args, const DatabasePool& database, const TabTable& table,
                   std::span<const RowColumn> record) {
    auto scope = read_scope(args);
    if (!scope) return std::unexpected(scope.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    return replies::records(select_json_rows(**c, table.list, {scope->project_id, scope->workspace_id}, record));
}

DbResult tabs_clear(const json::value& args, const DatabasePool& database, const TabTable& table) {
    auto scope = read_scope(args);
    if (!scope) return std::unexpected(scope.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    return replies::null_after(execute(**c, table.clear, {scope->project_id, scope->workspace_id}));
}

// Deletes the scope's rows and inserts one row per input, in one
// transaction; `bind` binds an input's own values from parameter 4 on.
template <class Input, class Bind>
DbResult tabs_replace(const json::value& args, const DatabasePool& database, const TabTable& table,
                      std::string_view insert_sql, Bind bind) {
    auto scope = read_scope(args);
    if (!scope) return std::unexpected(scope.error());
    auto tabs = decode_list<Input>(args, "tabs");
    if (!tabs) return std::unexpected(tabs.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    auto replaced = services::db_lifecycle::with_transaction(**c, [&](sqlite::Connection& connection) -> Result<void, DbError> {
        DOVREL_TRY(execute(connection, table.clear, {scope->project_id, scope->workspace_id}));
        auto insert = DOVREL_TRY(prepare_bound(connection, insert_sql));
        for (const Input& tab : *tabs) {
            const std::string id = uuid::v4();
            DOVREL_TRY(bind_values(insert, {id, scope->project_id, scope->workspace_id}));
            DOVREL_TRY(bind(insert, tab));
            if (auto ran = insert.run(); !ran) return std::unexpected(statement_error(ran.error()));
            if (auto reset = insert.reset(); !reset) return std::unexpected(statement_error(reset.error()));
        }
        return {};
    });
    if (!replaced) return fail(replaced.error());
    return json::value(nullptr);
}

DbResult open_file_tabs_replace(const json::value& args, const DatabasePool& database) {
    return tabs_replace<OpenFileTabInput>(
        args, database, open_file_tabs(),
        "INSERT INTO OpenFileTab (id, project_id, workspace_id, file_path, position, is_active) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6)",
        [](sqlite::Statement& s, const OpenFileTabInput& t) {
            return bind_values(s, {t.filePath, t.position, t.isActive}, 4);
        });
}

DbResult panel_tabs_replace(const json::value& args, const DatabasePool& database) {
    return tabs_replace<PanelTabInput>(
        args, database, panel_tabs(),
        "INSERT INTO PanelTab (id, project_id, workspace_id, panel_id, tab_key, tab_json, position, is_active) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        [](sqlite::Statement& s, const PanelTabInput& t) {
            return bind_values(s, {t.panelId, t.tabKey, t.tabJson, t.position, t.isActive}, 4);
        });
}

DbResult panel_tabs_clear_project(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto c = database.get();
    if (!c) return fail(c.error());
    return replies::null_after(execute(**c, "DELETE FROM PanelTab WHERE project_id = ?1", {*project_id}));
}

}  // namespace

std::string normalize_right_panel_stack(std::string_view text) {
    auto parsed = json::read(text);
    if (!parsed || !parsed->is_array()) return "[]";
    const auto& items = parsed->as_array();
    for (const auto& item : items) {
        if (!item.is_string()) return "[]";
    }
    std::vector<std::string_view> kept;
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        std::string_view id(it->get_string().data(), it->get_string().size());
        if (std::find(right_panels.begin(), right_panels.end(), id) == right_panels.end()) continue;
        if (std::find(kept.begin(), kept.end(), id) != kept.end()) continue;
        kept.push_back(id);
    }
    json::array out;
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(json::text_value(*it));
    return json::write(out);
}

DbResult handle_layout_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (method == "appLayoutGet") return app_layout_get(args, database);
    if (method == "appLayoutUpsert") return app_layout_upsert(args, database);
    if (method == "appLayoutUpdateExplorerExpanded") return app_layout_update_explorer_expanded(args, database);
    if (method == "workspaceSidebarStateGet") return sidebar_get(args, database);
    if (method == "workspaceSidebarStateUpsert") return sidebar_upsert(args, database);
    if (method == "workspaceDialogGeometryList") return workspace_geometry_list(args, database);
    if (method == "workspaceDialogGeometryUpsert") return workspace_geometry_upsert(args, database);
    if (method == "taskDialogGeometryList") return task_geometry_list(args, database);
    if (method == "taskDialogGeometryUpsert") return task_geometry_upsert(args, database);
    if (method == "navigationHistoryLoad") return navigation_history_load(database);
    if (method == "navigationHistorySave") return navigation_history_save(args, database);
    if (method == "navigationHistoryClear") {
        auto c = database.get();
        if (!c) return fail(c.error());
        return replies::null_after(execute(**c, "DELETE FROM NavigationHistory"));
    }
    if (method == "openFileTabsList") return tabs_list(args, database, open_file_tabs(), open_file_tab_record);
    if (method == "openFileTabsReplace") return open_file_tabs_replace(args, database);
    if (method == "openFileTabsClear") return tabs_clear(args, database, open_file_tabs());
    if (method == "panelTabsList") return tabs_list(args, database, panel_tabs(), panel_tab_record);
    if (method == "panelTabsReplace") return panel_tabs_replace(args, database);
    if (method == "panelTabsClear") return tabs_clear(args, database, panel_tabs());
    if (method == "panelTabsClearProject") return panel_tabs_clear_project(args, database);
    return std::unexpected(unknown_method_error(layout_collection, method));
}

}  // namespace dovrel::domains::db
