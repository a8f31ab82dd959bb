#include "core/services/search_index.hpp"

#include "base/text.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/services/db_lifecycle.hpp"
#include "core/services/fuzzy.hpp"
#include "core/shared/db_time.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace dovrel::services::search_index {

namespace {

// Rows between two reads of the cancel flag.
constexpr std::size_t rows_per_check = 64;
// Weights of the fields a result is matched on.
constexpr double title_weight = 2.0;
constexpr double description_weight = 1.0;
// A result of the current project ranks this much higher.
constexpr double current_project_factor = 1.1;

std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}
std::function<void()>& hook() {
    static std::function<void()> h;
    return h;
}
std::atomic<bool> hook_installed{false};

bool check_cancelled(const CancelFlag& cancelled) {
    if (hook_installed.load(std::memory_order_acquire)) {
        std::function<void()> h;
        {
            std::lock_guard lock(hook_mutex());
            h = hook();
        }
        if (h) h();
    }
    return cancelled && cancelled->load(std::memory_order_acquire);
}

json::array ranges_json(const Ranges& ranges) {
    json::array out;
    out.reserve(ranges.size());
    for (const auto& [start, end] : ranges) out.push_back(json::array{start, end});
    return out;
}

std::string framed(const sqlite::Error& error) {
    return db_bridge::classify_error_message(db_lifecycle::DbError::from_statement(error).message);
}

}  // namespace

PaletteItem item_from_row(const sqlite::Statement& row, std::string match_source) {
    PaletteItem item;
    item.title = row.column_text(0);
    item.description = row.column_text(1);
    item.resource_type = row.column_text(2);
    item.resource_id = row.column_text(3);
    item.project_id = row.column_text(4);
    item.workspace_id = row.column_text(5);
    item.last_selected_at = row.column_text(6);
    item.last_modified_at = row.column_text(7);
    item.extra_json = row.column_text(8);
    item.browse_sort_key = row.column_text(9);
    item.match_source = std::move(match_source);
    return item;
}

json::object item_json(const PaletteItem& item) {
    json::object out;
    out.reserve(17);
    out["resourceType"] = json::text_value(item.resource_type);
    out["resourceId"] = json::text_value(item.resource_id);
    out["projectId"] = json::text_value(item.project_id);
    out["workspaceId"] = json::text_value(item.workspace_id);
    out["title"] = json::text_value(item.title);
    out["titleHighlights"] = ranges_json(item.title_highlights);
    out["description"] = json::text_value(item.description);
    out["descriptionHighlights"] = ranges_json(item.description_highlights);
    out["score"] = item.score;
    out["matchSource"] = json::text_value(item.match_source);
    out["lastSelectedAt"] = json::text_value(shared::db_time::sqlite_datetime_to_iso(item.last_selected_at));
    out["lastModifiedAt"] = json::text_value(shared::db_time::sqlite_datetime_to_iso(item.last_modified_at));
    out["browseSortKey"] = json::text_value(item.browse_sort_key);
    out["extraJson"] = json::text_value(item.extra_json);
    out["runningCount"] = item.running_count;
    out["needsInputCount"] = item.needs_input_count;
    if (item.environment_id) out["environmentId"] = json::text_value(*item.environment_id);
    return out;
}

std::expected<std::vector<PaletteItem>, std::string> search_palette_candidates(
    sqlite::Connection& connection, std::string_view query, const std::optional<std::string>& current_project_id,
    const CancelFlag& cancelled) {
    if (check_cancelled(cancelled)) return std::unexpected(std::string(cancelled_message));
    const std::string normalized = fuzzy::normalize(text::trim(query));
    const fuzzy::Query prepared(normalized);
    std::vector<PaletteItem> out;
    if (prepared.empty()) return out;

    static const std::string sql = std::string("SELECT ") + std::string(item_columns) + ", " +
                                   std::string(recency_sort_value) +
                                   " FROM \"SearchItem\" si WHERE si.resource_type IN ('workspace', 'project', "
                                   "'task', 'terminal', 'trash') AND " +
                                   std::string(liveness_filter) + " AND " + std::string(visibility_filter);
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(framed(statement.error()));
    std::size_t rows = 0;
    for (;;) {
        if (++rows % rows_per_check == 0 && check_cancelled(cancelled)) {
            return std::unexpected(std::string(cancelled_message));
        }
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(framed(stepped.error()));
        if (!*stepped) break;
        const auto title = statement->column_optional_text_view(0).value_or(std::string_view());
        const auto description = statement->column_optional_text_view(1).value_or(std::string_view());
        const std::array<fuzzy::Field, 2> fields{fuzzy::Field{title, title_weight},
                                                 fuzzy::Field{description, description_weight}};
        auto match = fuzzy::score_fields(prepared, fields);
        if (match.score <= 0) continue;
        PaletteItem item = item_from_row(*statement, match.field == 0 ? "title" : "description");
        item.score = match.score;
        if (current_project_id && !current_project_id->empty() && item.project_id == *current_project_id) {
            item.score *= current_project_factor;
        }
        (match.field == 0 ? item.title_highlights : item.description_highlights) = std::move(match.ranges);
        out.push_back(std::move(item));
    }
    if (check_cancelled(cancelled)) return std::unexpected(std::string(cancelled_message));
    std::ranges::sort(out, [](const PaletteItem& a, const PaletteItem& b) {
        if (a.score != b.score) return a.score > b.score;
        if (a.browse_sort_key != b.browse_sort_key) return a.browse_sort_key > b.browse_sort_key;
        if (a.resource_type != b.resource_type) return a.resource_type < b.resource_type;
        return a.resource_id < b.resource_id;
    });
    return out;
}

namespace detail {
void set_scan_hook(std::function<void()> h) {
    std::lock_guard lock(hook_mutex());
    hook() = std::move(h);
    hook_installed.store(static_cast<bool>(hook()), std::memory_order_release);
}
}  // namespace detail

}  // namespace dovrel::services::search_index
