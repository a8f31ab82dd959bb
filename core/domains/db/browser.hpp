#pragma once
// The `browser` collection of the `db` domain: the built-in web browser's
// state per project. One `Browser` row per project (created on first write,
// never by a lookup) carries the settings; under it hang the custom ports,
// the visit history (at most `browser_history_limit` entries, the most
// recently visited kept), the open tabs of each workspace (at most
// `browser_tabs_limit` per replace) and the responsive viewport sizes.
//
// Arguments are read, and `tabs` / `ports` decoded, before a connection is
// taken, so a bad request creates no browser row. `tabsReplace` and
// `setCustomPorts` replace their set in one transaction; a visit and the
// trim of the history it may cause are one transaction too.
//
// The row operations below are shared with the browser session runtime's
// deferred commits (browser_persistence.hpp).

#include "base/record.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::string_view browser_collection = "browser";
inline constexpr std::size_t browser_tabs_limit = 30;
inline constexpr std::int64_t browser_history_limit = 200;
inline constexpr std::int64_t browser_history_default_list = 50;

// One tab of a replace: an object with these keys (others ignored) or an
// array of the eight values in this order.
struct BrowserTabInput {
    std::string url;
    std::string title;
    std::int32_t position = 0;
    bool isActive = false;
    std::int32_t zoomLevel = 0;
    std::string devtoolsMode;
    std::int32_t scrollX = 0;
    std::int32_t scrollY = 0;
    friend bool operator==(const BrowserTabInput&, const BrowserTabInput&) = default;
};
DOVREL_RECORD(BrowserTabInput, (url, title, position, isActive, zoomLevel, devtoolsMode, scrollX, scrollY),
              .closed = false, .positional = true)

DbResult handle_browser_command(std::string_view method, const json::value& args, const DatabasePool& database);

// ------------------------------------------------------------ row operations

// The id of the project's browser row; none when it has none.
Result<std::optional<std::string>, DbError> find_project_browser(sqlite::Connection& c, std::string_view project_id);
// The id of the project's browser row, inserting it (defaults) when missing.
Result<std::string, DbError> get_or_create_project_browser(sqlite::Connection& c, std::string_view project_id);
// The browser record of the project, creating the row when missing.
Result<json::value, DbError> load_project_browser_record(sqlite::Connection& c, std::string_view project_id);

// Counts one visit of `url` (inserting the entry on the first), then trims
// the browser's history to the most recently visited entries; the visited
// entry is never trimmed. Runs in its own transaction; the reply is the
// entry's record as stored.
Result<json::value, DbError> record_browser_visit(sqlite::Connection& c, std::string_view project_id,
                                                  std::string_view url, const std::optional<std::string>& title,
                                                  const std::optional<std::string>& favicon);
// The history of every browser of the project, or of all projects.
Result<void, DbError> clear_browser_history(sqlite::Connection& c, const std::optional<std::string>& project_id);
// The workspace's tabs of the project's browser, by position; [] without
// a browser.
Result<json::array, DbError> list_browser_tabs(sqlite::Connection& c, std::string_view project_id,
                                               std::string_view workspace_id);
// Replaces the workspace's tabs with the first `browser_tabs_limit` inputs
// in one transaction, creating the browser row when missing.
Result<void, DbError> replace_browser_tabs(sqlite::Connection& c, std::string_view project_id,
                                           std::string_view workspace_id, const std::vector<BrowserTabInput>& tabs);
Result<void, DbError> clear_browser_tabs(sqlite::Connection& c, std::string_view project_id,
                                         std::string_view workspace_id);

// The commits behind `tabsReplace` and `historyAdd`, each on a pooled
// connection of its own.
Result<void, DbError> browser_tabs_replace_commit(const DatabasePool& database, std::string_view project_id,
                                                  std::string_view workspace_id,
                                                  const std::vector<BrowserTabInput>& tabs);
Result<json::value, DbError> browser_history_add_commit(const DatabasePool& database, std::string_view project_id,
                                                        std::string_view url, const std::optional<std::string>& title,
                                                        const std::optional<std::string>& favicon);

}  // namespace dovrel::domains::db
