#pragma once
// The palette's view of the search index: the `SearchItem` rows the command
// palette may list (the liveness and visibility filters, shared by browse
// pages and typed search), the palette item record, and the typed search
// over those rows.

#include "base/json.hpp"
#include "core/sqlite/connection.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dovrel::services::search_index {

// A row counts only while what it names exists and is live: a task with its
// group, board, workspace and a live, unarchived project; anything else with
// its live, unarchived project and, where it names one, its live workspace.
inline constexpr std::string_view liveness_filter =
    "((si.resource_type = 'task' AND EXISTS ( SELECT 1 FROM \"Task\" t JOIN \"TaskGroup\" tg ON tg.id = t.group_id "
    "JOIN \"Board\" b ON b.id = tg.board_id JOIN \"Workspace\" w ON w.id = b.workspace_id JOIN \"Project\" p ON "
    "p.id = w.project_id WHERE t.id = si.resource_id AND t.deleted_at IS NULL AND t.deletion_state IS NULL AND "
    "tg.deleted_at IS NULL AND tg.deletion_state IS NULL AND b.deleted_at IS NULL AND w.deleted_at IS NULL AND "
    "w.deletion_state IS NULL AND p.deleted_at IS NULL AND p.deletion_state IS NULL AND p.archived = 0 )) OR "
    "(si.resource_type != 'task' AND EXISTS ( SELECT 1 FROM \"Project\" p WHERE p.id = si.project_id AND "
    "p.deleted_at IS NULL AND p.deletion_state IS NULL AND p.archived = 0 ) AND ( si.resource_type = 'project' OR "
    "si.workspace_id = '' OR EXISTS ( SELECT 1 FROM \"Workspace\" w WHERE w.id = si.workspace_id AND w.project_id = "
    "si.project_id AND w.deleted_at IS NULL AND w.deletion_state IS NULL ) ) AND ( si.resource_type != 'workspace' "
    "OR EXISTS ( SELECT 1 FROM \"Workspace\" w WHERE w.id = si.resource_id AND w.project_id = si.project_id AND "
    "w.deleted_at IS NULL AND w.deletion_state IS NULL ) )))";

// Tasks show while live; trash items while their task is deleted and
// neither it nor its group is being deleted; everything else always.
inline constexpr std::string_view visibility_filter =
    "( si.resource_type NOT IN ('task', 'trash') OR (si.resource_type = 'task' AND EXISTS ( SELECT 1 FROM \"Task\" t "
    "JOIN \"TaskGroup\" tg ON tg.id = t.group_id WHERE t.id = si.resource_id AND t.deleted_at IS NULL AND "
    "t.deletion_state IS NULL AND tg.deleted_at IS NULL AND tg.deletion_state IS NULL )) OR (si.resource_type = "
    "'trash' AND EXISTS ( SELECT 1 FROM \"Task\" t JOIN \"TaskGroup\" tg ON tg.id = t.group_id WHERE t.id = "
    "si.resource_id AND t.deleted_at IS NOT NULL AND t.deletion_state IS NULL AND tg.deletion_state IS NULL )) )";

// The sort value of a row: when it was last picked, else last changed.
inline constexpr std::string_view recency_sort_value = "COALESCE(NULLIF(si.last_selected_at, ''), si.last_modified_at)";

// The columns an item is read from, in this order; the statement adds its
// sort value as the tenth.
inline constexpr std::string_view item_columns =
    "si.title, si.description, si.resource_type, si.resource_id, si.project_id, si.workspace_id, "
    "si.last_selected_at, si.last_modified_at, si.extra_json";

inline constexpr std::string_view cancelled_message = "Command palette search cancelled";

using Ranges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// One palette result. Times are stored texts (converted when written).
struct PaletteItem {
    std::string resource_type;
    std::string resource_id;
    std::string project_id;
    std::string workspace_id;
    std::string title;
    Ranges title_highlights;
    std::string description;
    Ranges description_highlights;
    double score = 0;
    std::string match_source;
    std::string last_selected_at;
    std::string last_modified_at;
    std::string browse_sort_key;
    std::string extra_json;
    std::uint64_t running_count = 0;
    std::uint64_t needs_input_count = 0;
    std::optional<std::string> environment_id;
};

// The item of the current row of a statement that selects `item_columns`
// and then the sort value.
PaletteItem item_from_row(const sqlite::Statement& row, std::string match_source);
json::object item_json(const PaletteItem& item);

// Set once by a cancel; the search reads it while it scans.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// Typed search: the live, visible rows of the five searchable sections whose
// title or description matches `query` (trimmed; normalised here), best
// first; ties by recency, then resource type and id. A row of
// `current_project_id` ranks a little higher. Empty query: no rows. The flag
// is read before the scan and every few rows; once set the search fails
// with `cancelled_message`. A statement failure is the framed database text.
std::expected<std::vector<PaletteItem>, std::string> search_palette_candidates(
    sqlite::Connection& connection, std::string_view query, const std::optional<std::string>& current_project_id,
    const CancelFlag& cancelled);

namespace detail {
// Called at every flag check of a scan (tests hold a scan there).
void set_scan_hook(std::function<void()> hook);
}  // namespace detail

}  // namespace dovrel::services::search_index
