#include "core/domains/db/task_search.hpp"

#include "base/text.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/task_requests.hpp"
#include "core/services/search_index.hpp"
#include "core/services/task_record.hpp"
#include "core/shared/db_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace dovrel::domains::db {
namespace {

using services::search_index::PaletteItem;

struct Candidate {
    PaletteItem item;
    std::size_t rank = 0;  // place in the palette's order
    int bucket = 2;
    int highlight_class = 2;
};

json::array ranges_json(const services::search_index::Ranges& ranges) {
    json::array out;
    for (const auto& [start, end] : ranges) out.push_back(json::array{start, end});
    return out;
}

// A member of the candidate's extra JSON as text, when it is one.
std::optional<std::string> extra_text(const json::value& extra, std::string_view key) {
    const json::value* v = extra.is_object() ? json::find(extra, key) : nullptr;
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

const std::string& recency(const PaletteItem& item) {
    return item.last_selected_at.empty() ? item.last_modified_at : item.last_selected_at;
}

struct LiveTask {
    std::string agent_status, workspace_id, project_id, group_id, group_title, workspace_title, project_title;
};

}  // namespace

bool is_natural_language_query(std::string_view query) {
    if (query.find_first_of("-./\\_") != std::string_view::npos) return false;
    int words = 0;
    bool in_word = false;
    for (char c : query) {
        const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (!space && !in_word) ++words;
        in_word = !space;
    }
    return words > 2;
}

std::expected<json::array, std::string> search_tasks(sqlite::Connection& connection, const TaskSearchQuery& q) {
    const std::string_view query = text::trim(q.query);
    if (query.empty()) return json::array();
    auto found = services::search_index::search_palette_candidates(connection, query, q.current_project_id, nullptr);
    if (!found) return std::unexpected(found.error());

    std::vector<Candidate> candidates;
    for (auto& item : *found) {
        if (item.resource_type != "task") continue;
        Candidate c;
        c.rank = candidates.size();
        c.bucket = item.project_id == q.current_project_id ? (item.workspace_id == q.current_workspace_id ? 0 : 1) : 2;
        c.highlight_class = !item.title_highlights.empty() ? 0 : !item.description_highlights.empty() ? 1 : 2;
        c.item = std::move(item);
        candidates.push_back(std::move(c));
    }
    const bool natural = is_natural_language_query(query);
    // Scores that do not compare count as equal.
    auto score_order = [](double a, double b) { return !std::isnan(a) && !std::isnan(b) && a != b ? (a > b ? -1 : 1) : 0; };
    std::ranges::stable_sort(candidates, [&](const Candidate& a, const Candidate& b) {
        if (a.bucket != b.bucket) return a.bucket < b.bucket;
        if (!natural) {
            if (a.rank != b.rank) return a.rank < b.rank;
            if (a.highlight_class != b.highlight_class) return a.highlight_class < b.highlight_class;
        }
        if (const int s = score_order(a.item.score, b.item.score); s != 0) return s < 0;
        if (recency(a.item) != recency(b.item)) return recency(a.item) > recency(b.item);
        if (a.item.last_modified_at != b.item.last_modified_at) return a.item.last_modified_at > b.item.last_modified_at;
        return a.item.resource_id < b.item.resource_id;
    });
    if (!natural) {
        // Reciprocal rank fusion within each bucket: 1/(60 + rank from 1).
        int bucket = -1;
        std::size_t r = 0;
        for (auto& c : candidates) {
            if (c.bucket != bucket) bucket = c.bucket, r = 0;
            c.item.score = 1.0 / static_cast<double>(r + 61);
            ++r;
        }
    }

    // Every candidate checked against the live tables in one statement.
    json::array ids;
    for (const auto& c : candidates) ids.push_back(json::text_value(c.item.resource_id));
    auto rows = prepare_bound(
        connection,
        "SELECT t.id AS task_id, t.agent_status AS agent_status, w.id AS workspace_id, p.id AS project_id, tg.id AS "
        "group_id, tg.title AS group_title, w.title AS workspace_title, p.name AS project_title FROM json_each(?1) "
        "requested JOIN \"Task\" t ON t.id = CAST(requested.value AS TEXT) JOIN \"TaskGroup\" tg ON tg.id = t.group_id "
        "JOIN \"Board\" b ON b.id = tg.board_id JOIN \"Workspace\" w ON w.id = b.workspace_id JOIN \"Project\" p ON p.id "
        "= w.project_id WHERE t.deleted_at IS NULL AND t.deletion_state IS NULL AND tg.deleted_at IS NULL AND "
        "tg.deletion_state IS NULL AND b.deleted_at IS NULL AND w.deleted_at IS NULL AND w.deletion_state IS NULL AND "
        "p.deleted_at IS NULL AND p.deletion_state IS NULL AND p.archived = 0",
        {json::write(json::value(std::move(ids)))});
    if (!rows) return std::unexpected(settings_args::failure(rows.error()));
    std::unordered_map<std::string, LiveTask> live;
    for (;;) {
        auto stepped = step(*rows);
        if (!stepped) return std::unexpected(settings_args::failure(stepped.error()));
        if (!*stepped) break;
        live[rows->column_text(0)] = LiveTask{rows->column_text(1), rows->column_text(2), rows->column_text(3),
                                              rows->column_text(4), rows->column_text(5), rows->column_text(6),
                                              rows->column_text(7)};
    }

    std::int32_t limit = q.limit.value_or(task_search_default_limit);
    limit = std::clamp(limit, 1, task_search_max_limit);
    json::array out;
    for (const auto& c : candidates) {
        if (out.size() >= static_cast<std::size_t>(limit)) break;
        const auto it = live.find(c.item.resource_id);
        if (it == live.end()) continue;
        const LiveTask& row = it->second;
        const std::string status =
            services::tasks::agent_status_name(shared::task_status::parse_agent_status(row.agent_status));
        if ((q.project_filter && *q.project_filter != row.project_id) ||
            (q.workspace_filter && *q.workspace_filter != row.workspace_id) ||
            (q.status_filter && *q.status_filter != status)) {
            continue;
        }
        const json::value extra = json::read(c.item.extra_json).value_or(json::value(nullptr));
        const auto branch = extra_text(extra, "worktreeBranch");
        const auto accessed = extra_text(extra, "lastAccessed");
        out.push_back(json::object{
            {"taskId", json::text_value(c.item.resource_id)},
            {"title", json::text_value(c.item.title)},
            {"description", json::text_value(c.item.description)},
            {"agentStatus", json::text_value(status)},
            {"agentId", json::text_value(extra_text(extra, "agentId").value_or(""))},
            {"worktreeBranch", branch ? json::text_value(*branch) : json::value(nullptr)},
            {"groupId", json::text_value(row.group_id)},
            {"groupTitle", json::text_value(row.group_title)},
            {"workspaceId", json::text_value(row.workspace_id)},
            {"workspaceTitle", json::text_value(row.workspace_title)},
            {"projectId", json::text_value(row.project_id)},
            {"projectTitle", json::text_value(row.project_title)},
            {"isDeleted", false},
            {"lastAccessed", accessed && !accessed->empty()
                                 ? json::text_value(shared::db_time::sqlite_datetime_to_iso(*accessed))
                                 : json::value(nullptr)},
            {"updatedAt", json::text_value(shared::db_time::sqlite_datetime_to_iso(c.item.last_modified_at))},
            {"score", c.item.score},
            {"matchSource", json::text_value(c.item.match_source)},
            {"titleHighlights", ranges_json(c.item.title_highlights)},
            {"descriptionHighlights", ranges_json(c.item.description_highlights)},
        });
    }
    return out;
}

namespace {

// `TaskSearchInput`: an object by name or the four values in order.
std::expected<TaskSearchQuery, std::string> decode_search_input(const json::value& args) {
    constexpr std::string_view names[] = {"currentProjectId", "currentWorkspaceId", "query", "limit"};
    const json::value* m[4] = {};
    if (args.is_array()) {
        const auto& a = args.get_array();
        if (a.size() != 4) return std::unexpected(fmt::format("invalid length {}, expected struct TaskSearchInput with 4 elements", a.size()));
        for (std::size_t i = 0; i < 4; ++i) m[i] = &a[i];
    } else if (args.is_object()) {
        for (const auto& e : args.get_object()) {
            for (std::size_t i = 0; i < 4; ++i) {
                if (std::string_view(e.key()) != names[i]) continue;
                if (m[i]) return std::unexpected(fmt::format("duplicate field `{}`", names[i]));
                m[i] = &e.value();
            }
        }
    } else {
        return std::unexpected(fmt::format("invalid type: {}, expected struct TaskSearchInput", json::describe_unexpected(args)));
    }
    TaskSearchQuery q;
    std::string* texts[] = {&q.current_project_id, &q.current_workspace_id, &q.query};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!m[i]) return std::unexpected(fmt::format("missing field `{}`", names[i]));
        if (!m[i]->is_string()) {
            return std::unexpected(fmt::format("invalid type: {}, expected a string", json::describe_unexpected(*m[i])));
        }
        *texts[i] = std::string(m[i]->get_string());
    }
    if (m[3] && !m[3]->is_null()) {
        const json::value& v = *m[3];
        constexpr auto lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
        if (v.is_int64() && v.get_int64() >= lo && v.get_int64() <= hi) {
            q.limit = static_cast<std::int32_t>(v.get_int64());
        } else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(hi)) {
            q.limit = static_cast<std::int32_t>(v.get_uint64());
        } else if (v.is_int64() || v.is_uint64()) {
            return std::unexpected(fmt::format("invalid value: {}, expected i32", json::describe_unexpected(v)));
        } else {
            return std::unexpected(fmt::format("invalid type: {}, expected i32", json::describe_unexpected(v)));
        }
    }
    return q;
}

DbResult search(const json::value& args, const DatabasePool& database) {
    auto input = decode_search_input(args);
    if (!input) return std::unexpected(db_bridge::classify_error_message(input.error()));
    auto c = database.get();
    if (!c) return settings_args::fail(c.error());
    auto results = search_tasks(**c, *input);
    if (!results) return std::unexpected(std::move(results.error()));
    return json::value(std::move(*results));
}

}  // namespace

TaskRequest find_task_search_request(std::string_view method) { return method == "search" ? search : nullptr; }

}  // namespace dovrel::domains::db
