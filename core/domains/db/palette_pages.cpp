// Section pages (browse and typed), workspace task counts and the cached
// browse snapshot of the `palette` collection.

#include "core/domains/db/palette.hpp"

#include "base/log.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/services/palette_runtime.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace dovrel::domains::db {

namespace search_index = services::search_index;

namespace {

std::string framed(const sqlite::Error& error) { return settings_args::failure(error); }

json::array items_json(const std::vector<PaletteItem>& items) {
    json::array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(search_index::item_json(item));
    return out;
}

}  // namespace

const std::string& browse_section_sql(PaletteSectionKind section) {
    static const auto build = [](PaletteSectionKind s) {
        const bool recent = s == PaletteSectionKind::recent;
        const std::string sort = recent ? "printf('%020d', recent.timestamp)" : std::string(search_index::recency_sort_value);
        const std::string join =
            recent ? " JOIN \"CommandPaletteRecent\" recent ON recent.id = si.resource_id AND recent.category = "
                     "si.resource_type"
                   : "";
        const std::string filter =
            recent ? "recent.category IN ('project', 'workspace', 'task', 'terminal', 'trash')"
                   : "si.resource_type = '" + std::string(section_resource_type(s)) + "'";
        return "SELECT " + std::string(search_index::item_columns) + ", " + sort + " AS sort_value FROM \"SearchItem\" si" +
               join + " WHERE " + filter + " AND " + std::string(search_index::liveness_filter) + " AND " +
               std::string(search_index::visibility_filter) + " AND (?1 = 0 OR " + sort + " < ?2 OR (" + sort +
               " = ?2 AND si.resource_type > ?3) OR (" + sort + " = ?2 AND si.resource_type = ?3 AND si.resource_id > "
               "?4)) ORDER BY " + sort + " DESC, si.resource_type ASC, si.resource_id ASC LIMIT ?5";
    };
    // Never destroyed: a refresh may still be reading it while the process
    // exits.
    static const auto& sql = *new std::array<std::string, 6>{
        build(PaletteSectionKind::recent),   build(PaletteSectionKind::workspaces), build(PaletteSectionKind::projects),
        build(PaletteSectionKind::tasks),    build(PaletteSectionKind::terminals),  build(PaletteSectionKind::trash)};
    return sql[static_cast<std::size_t>(section)];
}

namespace {

// ------------------------------------------------------------ snapshot cache

struct SnapshotCache {
    std::mutex mutex;        // guards `current`
    std::mutex build_mutex;  // one first build at a time
    std::shared_ptr<const PaletteSnapshot> current;
    std::atomic<std::uint64_t> revisions{0};
};

// Never destroyed: the refresh thread may still be building into it while
// the process exits.
SnapshotCache& cache() {
    static auto& c = *new SnapshotCache;
    return c;
}

std::shared_ptr<const PaletteSnapshot> cached_for(const std::string& generation) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.current && c.current->identity.database_generation == generation) return c.current;
    return nullptr;
}

void publish(std::shared_ptr<const PaletteSnapshot> snapshot) {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    if (c.current && c.current->identity.database_generation == snapshot->identity.database_generation &&
        c.current->identity.revision > snapshot->identity.revision) {
        return;
    }
    c.current = std::move(snapshot);
}

std::expected<std::shared_ptr<const PaletteSnapshot>, std::string> build_snapshot(const DatabasePool& database,
                                                                                  std::uint64_t generation) {
    auto snapshot = std::make_shared<PaletteSnapshot>();
    snapshot->identity.database_generation = std::to_string(generation);
    snapshot->identity.revision = cache().revisions.fetch_add(1) + 1;
    snapshot->generated_at = sqlite_datetime_to_iso(now_sql_datetime());
    auto connection = database.get();
    if (!connection) return std::unexpected(settings_args::failure(connection.error()));
    for (auto section : {PaletteSectionKind::recent, PaletteSectionKind::workspaces, PaletteSectionKind::projects,
                         PaletteSectionKind::tasks, PaletteSectionKind::terminals, PaletteSectionKind::trash}) {
        auto page = build_browse_section_page(**connection, section, std::nullopt, snapshot->identity);
        if (!page) return std::unexpected(std::move(page.error()));
        if (auto counted = annotate_workspace_task_counts(**connection, *page); !counted) {
            return std::unexpected(std::move(counted.error()));
        }
        snapshot->sections.push_back(section_page_json(*page));
    }
    return std::shared_ptr<const PaletteSnapshot>(std::move(snapshot));
}

}  // namespace

json::object section_page_json(const PaletteSectionPage& page) {
    json::object out;
    out["section"] = json::text_value(record::to_string(page.section));
    out["items"] = items_json(page.items);
    out["nextCursor"] = page.next_cursor ? json::text_value(*page.next_cursor) : json::value(nullptr);
    out["hasMore"] = page.has_more;
    return out;
}

std::expected<PaletteSectionPage, std::string> build_browse_section_page(sqlite::Connection& connection,
                                                                         PaletteSectionKind section,
                                                                         const std::optional<std::string>& cursor,
                                                                         const PaletteIdentity& identity) {
    std::optional<PaletteCursor> after;
    if (cursor) {
        auto decoded = decode_palette_cursor(*cursor, PaletteMode::browse, section, "", std::nullopt, identity);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        after = std::move(*decoded);
    }
    auto statement = connection.prepare(browse_section_sql(section));
    if (!statement) return std::unexpected(framed(statement.error()));
    sqlite::Result<void> bound = statement->bind_int(1, after ? 1 : 0);
    if (bound) bound = statement->bind_text(2, after ? std::string_view(after->lastSortValue) : "");
    if (bound) bound = statement->bind_text(3, after ? std::string_view(after->lastResourceType) : "");
    if (bound) bound = statement->bind_text(4, after ? std::string_view(after->lastResourceId) : "");
    if (bound) bound = statement->bind_int(5, static_cast<std::int64_t>(palette_page_size + 1));
    if (!bound) return std::unexpected(framed(bound.error()));
    PaletteSectionPage page;
    page.section = section;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(framed(stepped.error()));
        if (!*stepped) break;
        if (page.items.size() == palette_page_size) {
            page.has_more = true;
            break;
        }
        page.items.push_back(search_index::item_from_row(*statement, "recent"));
    }
    if (page.has_more) {
        const auto& last = page.items.back();
        auto next = encode_palette_cursor(PaletteCursor{.version = 1,
                                                        .mode = "browse",
                                                        .section = std::string(record::to_string(section)),
                                                        .queryFingerprint = palette_query_fingerprint(""),
                                                        .currentProjectId = std::nullopt,
                                                        .databaseGeneration = identity.database_generation,
                                                        .revision = identity.revision,
                                                        .lastSortValue = last.browse_sort_key,
                                                        .lastScore = 0,
                                                        .lastResourceType = last.resource_type,
                                                        .lastResourceId = last.resource_id});
        if (!next) return std::unexpected(std::move(next.error()));
        page.next_cursor = std::move(*next);
    }
    return page;
}

std::expected<PaletteSectionPage, std::string> build_typed_section_page(
    std::span<const PaletteItem> candidates, std::string_view query,
    const std::optional<std::string>& current_project_id, PaletteSectionKind section,
    const std::optional<std::string>& cursor, const PaletteIdentity& identity) {
    if (section == PaletteSectionKind::recent) return std::unexpected(std::string(recent_not_searchable_message));
    std::optional<PaletteCursor> after;
    if (cursor) {
        auto decoded = decode_palette_cursor(*cursor, PaletteMode::search, section, query, current_project_id, identity);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        after = std::move(*decoded);
    }
    const std::string_view type = section_resource_type(section);
    auto it = candidates.begin();
    const auto of_section = [&](const PaletteItem& item) { return item.resource_type == type; };
    if (after) {
        it = std::ranges::find_if(candidates, [&](const PaletteItem& item) {
            return of_section(item) && item.resource_type == after->lastResourceType &&
                   item.resource_id == after->lastResourceId;
        });
        if (it == candidates.end()) return std::unexpected(std::string(boundary_gone_message));
        ++it;
    }
    PaletteSectionPage page;
    page.section = section;
    for (; it != candidates.end(); ++it) {
        if (!of_section(*it)) continue;
        if (page.items.size() == palette_page_size) {
            page.has_more = true;
            break;
        }
        page.items.push_back(*it);
    }
    if (page.has_more) {
        const auto& last = page.items.back();
        auto next = encode_palette_cursor(PaletteCursor{
            .version = 1,
            .mode = "search",
            .section = std::string(record::to_string(section)),
            .queryFingerprint = palette_query_fingerprint(query),
            .currentProjectId = current_project_id,
            .databaseGeneration = identity.database_generation,
            .revision = identity.revision,
            .lastSortValue = last.last_selected_at.empty() ? last.last_modified_at : last.last_selected_at,
            .lastScore = last.score,
            .lastResourceType = last.resource_type,
            .lastResourceId = last.resource_id});
        if (!next) return std::unexpected(std::move(next.error()));
        page.next_cursor = std::move(*next);
    }
    return page;
}

std::expected<void, std::string> annotate_workspace_task_counts(sqlite::Connection& connection,
                                                                PaletteSectionPage& page) {
    json::array ids;
    for (const auto& item : page.items) {
        if (item.resource_type == "workspace") ids.push_back(json::text_value(item.resource_id));
    }
    if (ids.empty()) return {};
    auto statement = connection.prepare(
        "SELECT b.workspace_id, t.agent_status FROM \"Task\" t JOIN \"TaskGroup\" tg ON tg.id = t.group_id "
        "JOIN \"Board\" b ON b.id = tg.board_id WHERE b.workspace_id IN (SELECT value FROM json_each(?1)) "
        "AND t.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM \"TaskDelegation\" d WHERE d.child_task_id = t.id)");
    if (!statement) return std::unexpected(framed(statement.error()));
    if (auto bound = statement->bind_text(1, json::write(ids)); !bound) return std::unexpected(framed(bound.error()));
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> counts;
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(framed(stepped.error()));
        if (!*stepped) break;
        const std::string status = statement->column_text(1);
        auto& [running, needs_input] = counts[statement->column_text(0)];
        if (status == "starting" || status == "running") ++running;
        if (status == "needs_input") ++needs_input;
    }
    for (auto& item : page.items) {
        if (item.resource_type != "workspace") continue;
        if (auto found = counts.find(item.resource_id); found != counts.end()) {
            item.running_count = found->second.first;
            item.needs_input_count = found->second.second;
        }
    }
    return {};
}

json::object snapshot_json(const PaletteSnapshot& snapshot) {
    json::object out;
    out["databaseGeneration"] = json::text_value(snapshot.identity.database_generation);
    out["revision"] = snapshot.identity.revision;
    out["generatedAt"] = json::text_value(snapshot.generated_at);
    out["sections"] = snapshot.sections;
    return out;
}

std::expected<std::shared_ptr<const PaletteSnapshot>, std::string> current_palette_snapshot(
    const DatabasePool& database) {
    const std::uint64_t generation = services::db_lifecycle::database_generation();
    const std::string key = std::to_string(generation);
    if (auto cached = cached_for(key)) return cached;
    std::lock_guard build(cache().build_mutex);
    if (auto cached = cached_for(key)) return cached;
    auto built = build_snapshot(database, generation);
    if (!built) return std::unexpected(std::move(built.error()));
    publish(*built);
    return built;
}

std::expected<PaletteIdentity, std::string> palette_snapshot_identity(const DatabasePool& database) {
    auto snapshot = current_palette_snapshot(database);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return (*snapshot)->identity;
}

void install_palette_snapshot_rebuilder() {
    static std::once_flag once;
    std::call_once(once, [] {
        services::palette_runtime::set_snapshot_rebuilder(
            [](const DatabasePool& database,
               const services::db_lifecycle::ActiveDatabaseConfig& config) -> std::expected<void, std::string> {
                if (config.generation != services::db_lifecycle::database_generation()) return {};
                std::lock_guard build(cache().build_mutex);
                auto built = build_snapshot(database, config.generation);
                if (!built) return std::unexpected(std::move(built.error()));
                publish(std::move(*built));
                return {};
            });
    });
}

}  // namespace dovrel::domains::db
