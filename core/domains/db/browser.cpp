#include "core/domains/db/browser.hpp"

#include "base/uuid.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/replies.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/sql_rows.hpp"

#include <algorithm>
#include <string>

namespace dovrel::domains::db {

namespace {

using replies::decode_list;
using replies::fail;
using settings_args::optional_integer;
using settings_args::optional_text;
using settings_args::required_integer;
using settings_args::required_text;

// The low 32 bits of a 64-bit argument, as the 32-bit columns keep it.
std::int32_t low32(std::int64_t value) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(value)); }


constexpr std::string_view browser_select =
    "SELECT id, project_id, device_preset, throttle_profile, default_zoom_level, created_at, updated_at FROM Browser "
    "WHERE id = ?1";

constexpr RowColumn browser_record[] = {{"id", ColumnKind::text}, {"projectId", ColumnKind::text}, {"devicePreset", ColumnKind::text}, {"throttleProfile", ColumnKind::text}, {"defaultZoomLevel", ColumnKind::integer}, {"createdAt", ColumnKind::iso_datetime}, {"updatedAt", ColumnKind::iso_datetime}};

constexpr std::string_view history_columns =
    "SELECT id, browser_id, url, title, favicon, visit_count, last_visited_at, created_at FROM BrowserHistory ";

constexpr RowColumn history_record[] = {{"id", ColumnKind::text}, {"browserId", ColumnKind::text}, {"url", ColumnKind::text}, {"title", ColumnKind::text}, {"favicon", ColumnKind::text}, {"visitCount", ColumnKind::integer}, {"lastVisitedAt", ColumnKind::iso_datetime}, {"createdAt", ColumnKind::iso_datetime}};

constexpr RowColumn tab_record[] = {{"id", ColumnKind::text}, {"browserId", ColumnKind::text}, {"workspaceId", ColumnKind::text}, {"url", ColumnKind::text}, {"title", ColumnKind::text}, {"position", ColumnKind::integer}, {"isActive", ColumnKind::boolean}, {"zoomLevel", ColumnKind::integer}, {"devtoolsMode", ColumnKind::text}, {"scrollX", ColumnKind::integer}, {"scrollY", ColumnKind::integer}, {"createdAt", ColumnKind::iso_datetime}};

constexpr std::string_view size_columns =
    "SELECT id, browser_id, name, width, height, position, created_at FROM BrowserResponsiveSize ";

constexpr RowColumn size_record[] = {{"id", ColumnKind::text}, {"browserId", ColumnKind::text}, {"name", ColumnKind::text}, {"width", ColumnKind::integer}, {"height", ColumnKind::integer}, {"position", ColumnKind::integer}, {"createdAt", ColumnKind::iso_datetime}};

Result<json::value, DbError> load_browser_by_id(sqlite::Connection& c, std::string_view id) {
    auto found = DOVREL_TRY(select_json_row(c, browser_select, {id}, browser_record));
    if (!found) return std::unexpected(not_found_error());
    return json::value(std::move(*found));
}

// The entry of this browser and url.
Result<json::value, DbError> load_history_entry(sqlite::Connection& c, std::string_view browser_id,
                                                std::string_view url) {
    static const std::string sql = std::string(history_columns) + "WHERE browser_id = ?1 AND url = ?2";
    auto found = DOVREL_TRY(select_json_row(c, sql, {browser_id, url}, history_record));
    if (!found) return std::unexpected(not_found_error());
    return json::value(std::move(*found));
}

// ------------------------------------------------------------ methods

DbResult with_connection(const DatabasePool& database,
                         const std::function<Result<json::value, DbError>(sqlite::Connection&)>& body) {
    auto c = database.get();
    if (!c) return fail(c.error());
    auto reply = body(**c);
    if (!reply) return fail(reply.error());
    return std::move(*reply);
}

DbResult upsert(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto device_preset = optional_text(args, "devicePreset");
    auto throttle_profile = optional_text(args, "throttleProfile");
    std::optional<std::int32_t> zoom;
    if (auto z = optional_integer(args, "defaultZoomLevel")) zoom = low32(*z);
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        auto found = DOVREL_TRY(find_project_browser(c, *project_id));
        const std::string now = now_sql_datetime();
        if (!found) {
            const std::string id = uuid::v4();
            DOVREL_TRY(execute(c,
                               "INSERT INTO Browser (id, project_id, device_preset, throttle_profile, "
                               "default_zoom_level, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               {id, *project_id, device_preset.value_or(""),
                                throttle_profile.value_or("No throttling"), zoom.value_or(0), now}));
            return load_browser_by_id(c, id);
        }
        if (device_preset || throttle_profile || zoom) {
            // NULL leaves a column as it is.
            DOVREL_TRY(execute(c,
                               "UPDATE Browser SET device_preset = coalesce(?2, device_preset), throttle_profile = "
                               "coalesce(?3, throttle_profile), default_zoom_level = coalesce(?4, "
                               "default_zoom_level), updated_at = ?5 WHERE id = ?1",
                               {*found, device_preset, throttle_profile,
                                zoom ? SqlValue(*zoom) : SqlValue(nullptr), now}));
        }
        return load_browser_by_id(c, *found);
    });
}

DbResult get_custom_ports(const json::value& args, const DatabasePool& database) {
    auto browser_id = required_text(args, "browserId");
    if (!browser_id) return std::unexpected(browser_id.error());
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        auto statement = DOVREL_TRY(
            prepare_bound(c, "SELECT port FROM BrowserCustomPort WHERE browser_id = ?1 ORDER BY port ASC", {*browser_id}));
        json::array ports;
        while (DOVREL_TRY(step(statement))) ports.emplace_back(statement.column_int(0));
        return json::value(std::move(ports));
    });
}

DbResult set_custom_ports(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto ports = decode_list<std::int32_t>(args, "ports");
    if (!ports) return std::unexpected(ports.error());
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        const std::string id = DOVREL_TRY(get_or_create_project_browser(c, *project_id));
        DOVREL_TRY(services::db_lifecycle::with_transaction(c, [&](sqlite::Connection& t) -> Result<void, DbError> {
            DOVREL_TRY(execute(t, "DELETE FROM BrowserCustomPort WHERE browser_id = ?1", {id}));
            auto insert = DOVREL_TRY(
                prepare_bound(t, "INSERT INTO BrowserCustomPort (id, browser_id, port) VALUES (?1, ?2, ?3)"));
            for (std::int32_t port : *ports) {
                DOVREL_TRY(bind_values(insert, {uuid::v4(), id, port}));
                if (auto ran = insert.run(); !ran) return std::unexpected(statement_error(ran.error()));
                if (auto reset = insert.reset(); !reset) return std::unexpected(statement_error(reset.error()));
            }
            return {};
        }));
        return load_browser_by_id(c, id);
    });
}

DbResult add_custom_port(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto port = required_integer(args, "port");
    if (!port) return std::unexpected(port.error());
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        const std::string id = DOVREL_TRY(get_or_create_project_browser(c, *project_id));
        DOVREL_TRY(execute(c,
                           "INSERT INTO BrowserCustomPort (id, browser_id, port) VALUES (?1, ?2, ?3) ON CONFLICT "
                           "(browser_id, port) DO NOTHING",
                           {uuid::v4(), id, low32(*port)}));
        return load_browser_by_id(c, id);
    });
}

DbResult history_list(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    const std::int64_t limit = optional_integer(args, "limit").value_or(browser_history_default_list);
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        auto id = DOVREL_TRY(find_project_browser(c, *project_id));
        if (!id) return json::value(json::array());
        static const std::string sql = std::string(history_columns) +
                                       "WHERE browser_id = ?1 ORDER BY last_visited_at DESC, rowid DESC LIMIT ?2";
        return json::value(DOVREL_TRY(select_json_rows(c, sql, {*id, limit}, history_record)));
    });
}

DbResult history_get_last_url(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        auto id = DOVREL_TRY(find_project_browser(c, *project_id));
        if (!id) return json::value(nullptr);
        auto url = DOVREL_TRY(first_text(
            c, "SELECT url FROM BrowserHistory WHERE browser_id = ?1 ORDER BY last_visited_at DESC, rowid DESC LIMIT 1",
            {*id}));
        return url ? json::text_value(*url) : json::value(nullptr);
    });
}

DbResult responsive_sizes_list(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        auto id = DOVREL_TRY(find_project_browser(c, *project_id));
        if (!id) return json::value(json::array());
        static const std::string sql = std::string(size_columns) + "WHERE browser_id = ?1 ORDER BY position ASC";
        return json::value(DOVREL_TRY(select_json_rows(c, sql, {*id}, size_record)));
    });
}

DbResult responsive_sizes_create(const json::value& args, const DatabasePool& database) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto name = required_text(args, "name");
    if (!name) return std::unexpected(name.error());
    auto width = required_integer(args, "width");
    if (!width) return std::unexpected(width.error());
    auto height = required_integer(args, "height");
    if (!height) return std::unexpected(height.error());
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        const std::string browser_id = DOVREL_TRY(get_or_create_project_browser(c, *project_id));
        const std::string id = uuid::v4();
        // The position after the last one, read in the insert itself.
        DOVREL_TRY(execute(c,
                           "INSERT INTO BrowserResponsiveSize (id, browser_id, name, width, height, position) "
                           "VALUES (?1, ?2, ?3, ?4, ?5, (SELECT coalesce(max(position) + 1, 0) FROM "
                           "BrowserResponsiveSize WHERE browser_id = ?2))",
                           {id, browser_id, *name, low32(*width), low32(*height)}));
        static const std::string sql = std::string(size_columns) + "WHERE id = ?1";
        auto found = DOVREL_TRY(select_json_row(c, sql, {id}, size_record));
        if (!found) return std::unexpected(not_found_error());
        return json::value(std::move(*found));
    });
}

DbResult delete_by_id(const json::value& args, const DatabasePool& database, std::string_view sql) {
    auto id = required_text(args, "id");
    if (!id) return std::unexpected(id.error());
    return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
        DOVREL_TRY(execute(c, sql, {*id}));
        return json::value(nullptr);
    });
}

struct TabScope {
    std::string project_id;
    std::string workspace_id;
};

std::expected<TabScope, std::string> read_tab_scope(const json::value& args) {
    auto project_id = required_text(args, "projectId");
    if (!project_id) return std::unexpected(project_id.error());
    auto workspace_id = required_text(args, "workspaceId");
    if (!workspace_id) return std::unexpected(workspace_id.error());
    return TabScope{std::move(*project_id), std::move(*workspace_id)};
}

}  // namespace

// ------------------------------------------------------------ row operations

Result<std::optional<std::string>, DbError> find_project_browser(sqlite::Connection& c, std::string_view project_id) {
    return first_text(c, "SELECT id FROM Browser WHERE project_id = ?1 LIMIT 1", {project_id});
}

Result<std::string, DbError> get_or_create_project_browser(sqlite::Connection& c, std::string_view project_id) {
    if (auto found = DOVREL_TRY(find_project_browser(c, project_id))) return std::move(*found);
    // Two first writers at once: the unique project id keeps one row, and
    // both read it back.
    DOVREL_TRY(execute(c,
                       "INSERT INTO Browser (id, project_id, device_preset, throttle_profile, default_zoom_level, "
                       "updated_at) VALUES (?1, ?2, '', 'No throttling', 0, ?3) ON CONFLICT (project_id) DO NOTHING",
                       {uuid::v4(), project_id, now_sql_datetime()}));
    auto created = DOVREL_TRY(find_project_browser(c, project_id));
    if (!created) return std::unexpected(not_found_error());
    return std::move(*created);
}

Result<json::value, DbError> load_project_browser_record(sqlite::Connection& c, std::string_view project_id) {
    const std::string id = DOVREL_TRY(get_or_create_project_browser(c, project_id));
    return load_browser_by_id(c, id);
}

Result<json::value, DbError> record_browser_visit(sqlite::Connection& c, std::string_view project_id,
                                                  std::string_view url, const std::optional<std::string>& title,
                                                  const std::optional<std::string>& favicon) {
    // An empty text leaves the stored one (NULL in the update below).
    auto given = [](const std::optional<std::string>& text) {
        return text && !text->empty() ? SqlValue(*text) : SqlValue(nullptr);
    };
    return services::db_lifecycle::with_transaction(c, [&](sqlite::Connection& t) -> Result<json::value, DbError> {
        const std::string browser_id = DOVREL_TRY(get_or_create_project_browser(t, project_id));
        const std::string now = now_sql_datetime();
        DOVREL_TRY(execute(t,
                           "INSERT INTO BrowserHistory (id, browser_id, url, title, favicon, visit_count, "
                           "last_visited_at) VALUES (?1, ?2, ?3, coalesce(?4, ''), coalesce(?5, ''), 1, ?6) ON "
                           "CONFLICT (browser_id, url) DO UPDATE SET title = coalesce(?4, title), favicon = "
                           "coalesce(?5, favicon), visit_count = visit_count + 1, last_visited_at = ?6",
                           {uuid::v4(), browser_id, url, given(title), given(favicon), now}));
        // Keep this visit's entry and the most recently visited others up to
        // the limit; visits within one second are ordered by row id, so the
        // trim never removes the entry just written.
        DOVREL_TRY(execute(t,
                           "DELETE FROM BrowserHistory WHERE browser_id = ?1 AND url <> ?2 AND rowid NOT IN "
                           "(SELECT rowid FROM BrowserHistory WHERE browser_id = ?1 AND url <> ?2 ORDER BY "
                           "last_visited_at DESC, rowid DESC LIMIT ?3)",
                           {browser_id, url, browser_history_limit - 1}));
        return load_history_entry(t, browser_id, url);
    });
}

Result<void, DbError> clear_browser_history(sqlite::Connection& c, const std::optional<std::string>& project_id) {
    if (project_id) {
        DOVREL_TRY(execute(c,
                           "DELETE FROM BrowserHistory WHERE browser_id IN (SELECT id FROM Browser WHERE project_id "
                           "= ?1)",
                           {*project_id}));
    } else {
        DOVREL_TRY(execute(c, "DELETE FROM BrowserHistory"));
    }
    return {};
}

Result<json::array, DbError> list_browser_tabs(sqlite::Connection& c, std::string_view project_id,
                                               std::string_view workspace_id) {
    auto id = DOVREL_TRY(find_project_browser(c, project_id));
    if (!id) return json::array();
    return select_json_rows(c,
                          "SELECT id, browser_id, workspace_id, url, title, position, is_active, zoom_level, "
                          "devtools_mode, scroll_x, scroll_y, created_at FROM BrowserTab WHERE browser_id = ?1 AND "
                          "workspace_id = ?2 ORDER BY position ASC",
                          {*id, workspace_id}, tab_record);
}

Result<void, DbError> replace_browser_tabs(sqlite::Connection& c, std::string_view project_id,
                                           std::string_view workspace_id, const std::vector<BrowserTabInput>& tabs) {
    const std::string browser_id = DOVREL_TRY(get_or_create_project_browser(c, project_id));
    const std::size_t kept = std::min(tabs.size(), browser_tabs_limit);
    return services::db_lifecycle::with_transaction(c, [&](sqlite::Connection& t) -> Result<void, DbError> {
        DOVREL_TRY(execute(t, "DELETE FROM BrowserTab WHERE browser_id = ?1 AND workspace_id = ?2",
                           {browser_id, workspace_id}));
        auto insert = DOVREL_TRY(prepare_bound(t,
                                               "INSERT INTO BrowserTab (id, browser_id, workspace_id, url, title, "
                                               "position, is_active, zoom_level, devtools_mode, scroll_x, scroll_y) "
                                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
        for (std::size_t i = 0; i < kept; ++i) {
            const BrowserTabInput& tab = tabs[i];
            DOVREL_TRY(bind_values(insert, {uuid::v4(), browser_id, workspace_id, tab.url, tab.title, tab.position,
                                            tab.isActive, tab.zoomLevel, tab.devtoolsMode, tab.scrollX, tab.scrollY}));
            if (auto ran = insert.run(); !ran) return std::unexpected(statement_error(ran.error()));
            if (auto reset = insert.reset(); !reset) return std::unexpected(statement_error(reset.error()));
        }
        return {};
    });
}

Result<void, DbError> clear_browser_tabs(sqlite::Connection& c, std::string_view project_id,
                                         std::string_view workspace_id) {
    DOVREL_TRY(execute(c,
                       "DELETE FROM BrowserTab WHERE workspace_id = ?2 AND browser_id IN (SELECT id FROM Browser "
                       "WHERE project_id = ?1)",
                       {project_id, workspace_id}));
    return {};
}

Result<void, DbError> browser_tabs_replace_commit(const DatabasePool& database, std::string_view project_id,
                                                  std::string_view workspace_id,
                                                  const std::vector<BrowserTabInput>& tabs) {
    auto c = DOVREL_TRY(database.get());
    return replace_browser_tabs(*c, project_id, workspace_id, tabs);
}

Result<json::value, DbError> browser_history_add_commit(const DatabasePool& database, std::string_view project_id,
                                                        std::string_view url, const std::optional<std::string>& title,
                                                        const std::optional<std::string>& favicon) {
    auto c = DOVREL_TRY(database.get());
    return record_browser_visit(*c, project_id, url, title, favicon);
}

// ------------------------------------------------------------ entry

DbResult handle_browser_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (method == "get") {
        auto project_id = required_text(args, "projectId");
        if (!project_id) return std::unexpected(project_id.error());
        return with_connection(database,
                               [&](sqlite::Connection& c) { return load_project_browser_record(c, *project_id); });
    }
    if (method == "upsert") return upsert(args, database);
    if (method == "getCustomPorts") return get_custom_ports(args, database);
    if (method == "setCustomPorts") return set_custom_ports(args, database);
    if (method == "addCustomPort") return add_custom_port(args, database);
    if (method == "historyList") return history_list(args, database);
    if (method == "historyAdd") {
        auto project_id = required_text(args, "projectId");
        if (!project_id) return std::unexpected(project_id.error());
        auto url = required_text(args, "url");
        if (!url) return std::unexpected(url.error());
        auto title = optional_text(args, "title");
        auto favicon = optional_text(args, "favicon");
        return with_connection(database, [&](sqlite::Connection& c) {
            return record_browser_visit(c, *project_id, *url, title, favicon);
        });
    }
    if (method == "historyDelete") return delete_by_id(args, database, "DELETE FROM BrowserHistory WHERE id = ?1");
    if (method == "historyGetLastUrl") return history_get_last_url(args, database);
    if (method == "historyClear") {
        auto project_id = optional_text(args, "projectId");
        return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
            DOVREL_TRY(clear_browser_history(c, project_id));
            return json::value(nullptr);
        });
    }
    if (method == "tabsList") {
        auto scope = read_tab_scope(args);
        if (!scope) return std::unexpected(scope.error());
        return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
            return json::value(DOVREL_TRY(list_browser_tabs(c, scope->project_id, scope->workspace_id)));
        });
    }
    if (method == "tabsReplace") {
        auto scope = read_tab_scope(args);
        if (!scope) return std::unexpected(scope.error());
        auto tabs = decode_list<BrowserTabInput>(args, "tabs");
        if (!tabs) return std::unexpected(tabs.error());
        return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
            DOVREL_TRY(replace_browser_tabs(c, scope->project_id, scope->workspace_id, *tabs));
            return json::value(nullptr);
        });
    }
    if (method == "tabsClear") {
        auto scope = read_tab_scope(args);
        if (!scope) return std::unexpected(scope.error());
        return with_connection(database, [&](sqlite::Connection& c) -> Result<json::value, DbError> {
            DOVREL_TRY(clear_browser_tabs(c, scope->project_id, scope->workspace_id));
            return json::value(nullptr);
        });
    }
    if (method == "responsiveSizesList") return responsive_sizes_list(args, database);
    if (method == "responsiveSizesCreate") return responsive_sizes_create(args, database);
    if (method == "responsiveSizesDelete") {
        return delete_by_id(args, database, "DELETE FROM BrowserResponsiveSize WHERE id = ?1");
    }
    return std::unexpected(unknown_method_error(browser_collection, method));
}

}  // namespace dovrel::domains::db
