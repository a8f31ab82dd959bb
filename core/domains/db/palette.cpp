// The arms of the `palette` collection, its search registry and the command
// matcher.

#include "core/domains/db/palette.hpp"

#include "base/text.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/sql.hpp"
#include "core/services/palette_runtime.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace dovrel::domains::db {

namespace search_index = services::search_index;
namespace fuzzy = services::fuzzy;

namespace {

// ------------------------------------------------------------ inputs

struct PaletteSearchSectionsInput {
    std::string query;
    record::Omittable<std::string> requestId;
    record::Omittable<std::string> currentProjectId;
};
DOVREL_RECORD(PaletteSearchSectionsInput, (query, requestId, currentProjectId), .closed = false)

struct PaletteCancelSearchSectionsInput {
    std::string requestId;
};
DOVREL_RECORD(PaletteCancelSearchSectionsInput, (requestId), .closed = false)

struct PalettePageSectionInput {
    PaletteMode mode = PaletteMode::browse;
    PaletteSectionKind section = PaletteSectionKind::recent;
    std::string cursor;
    record::Defaulted<std::string> query;
    record::Omittable<std::string> currentProjectId;
};
DOVREL_RECORD(PalettePageSectionInput, (mode, section, cursor, query, currentProjectId), .closed = false)

struct PaletteCommandSearchInput {
    std::string query;
    std::vector<PaletteCommandDef> commands;
};
DOVREL_RECORD(PaletteCommandSearchInput, (query, commands), .closed = false)

struct PaletteRecordSelectionInput {
    std::string resourceType;
    std::string resourceId;
    record::Omittable<std::string> environmentId;
};
DOVREL_RECORD(PaletteRecordSelectionInput, (resourceType, resourceId, environmentId), .closed = false)

template <class T>
std::expected<T, std::string> decode(const json::value& args) {
    auto decoded = record::from_json<T>(args);
    if (!decoded) return std::unexpected(db_bridge::classify_error_message(decoded.error().message));
    return std::move(*decoded);
}

// A current project id as pages bind it: blank reads as none.
std::optional<std::string> current_project(const record::Omittable<std::string>& given) {
    if (!given || text::is_blank(*given)) return std::nullopt;
    return std::string(*given);
}

// ------------------------------------------------------------ registry

struct RegistryEntry {
    CancelFlag flag;
    std::uint64_t order = 0;  // when the entry was made
};

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, RegistryEntry> entries;
    std::uint64_t next_order = 0;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Makes room for one more entry: drops the oldest cancelled one. False when
// every entry belongs to a running search. Called under the lock.
bool make_room(Registry& r) {
    if (r.entries.size() < palette_registry_capacity) return true;
    auto oldest = r.entries.end();
    for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
        if (!it->second.flag->load(std::memory_order_acquire)) continue;
        if (oldest == r.entries.end() || it->second.order < oldest->second.order) oldest = it;
    }
    if (oldest == r.entries.end()) return false;
    r.entries.erase(oldest);
    return true;
}

// ------------------------------------------------------------ arms

DbResult get_snapshot(const DatabasePool& database) {
    auto snapshot = current_palette_snapshot(database);
    if (!snapshot) return std::unexpected(std::move(snapshot.error()));
    return snapshot_json(**snapshot);
}

DbResult search_sections(const json::value& args, const DatabasePool& database) {
    auto input = decode<PaletteSearchSectionsInput>(args);
    if (!input) return std::unexpected(std::move(input.error()));
    const std::string query(text::trim(input->query));
    if (query.empty()) return std::unexpected(std::string(blank_search_sections_message));
    const std::string request_id = input->requestId ? std::string(text::trim(*input->requestId)) : std::string();
    auto flag = register_palette_search(request_id);
    if (!flag) return std::unexpected(std::move(flag.error()));

    auto run = [&]() -> DbResult {
        auto identity = palette_snapshot_identity(database);
        if (!identity) return std::unexpected(std::move(identity.error()));
        auto connection = database.get();
        if (!connection) return std::unexpected(settings_args::failure(connection.error()));
        const auto project = current_project(input->currentProjectId);
        auto candidates = search_index::search_palette_candidates(**connection, query, project, *flag);
        if (!candidates) return std::unexpected(std::move(candidates.error()));
        json::array sections;
        for (auto section : {PaletteSectionKind::workspaces, PaletteSectionKind::projects, PaletteSectionKind::tasks,
                             PaletteSectionKind::terminals, PaletteSectionKind::trash}) {
            auto page = build_typed_section_page(*candidates, query, project, section, std::nullopt, *identity);
            if (!page) return std::unexpected(std::move(page.error()));
            if (auto counted = annotate_workspace_task_counts(**connection, *page); !counted) {
                return std::unexpected(std::move(counted.error()));
            }
            sections.push_back(section_page_json(*page));
        }
        json::object out;
        out["databaseGeneration"] = json::text_value(identity->database_generation);
        out["revision"] = identity->revision;
        out["sections"] = std::move(sections);
        return out;
    };
    DbResult result = run();
    finish_palette_search(request_id, *flag);
    return result;
}

DbResult cancel_search_sections(const json::value& args) {
    auto input = decode<PaletteCancelSearchSectionsInput>(args);
    if (!input) return std::unexpected(std::move(input.error()));
    if (auto cancelled = cancel_palette_search(input->requestId); !cancelled) {
        return std::unexpected(std::move(cancelled.error()));
    }
    return json::value(nullptr);
}

DbResult page_section(const json::value& args, const DatabasePool& database) {
    auto input = decode<PalettePageSectionInput>(args);
    if (!input) return std::unexpected(std::move(input.error()));
    auto identity = palette_snapshot_identity(database);
    if (!identity) return std::unexpected(std::move(identity.error()));
    auto connection = database.get();
    if (!connection) return std::unexpected(settings_args::failure(connection.error()));
    // An empty cursor asks for the first page.
    std::optional<std::string> cursor;
    if (!input->cursor.empty()) cursor = input->cursor;
    std::expected<PaletteSectionPage, std::string> page;
    if (input->mode == PaletteMode::browse) {
        page = build_browse_section_page(**connection, input->section, cursor, *identity);
    } else {
        const std::string query(text::trim(*input->query));
        if (query.empty()) return std::unexpected(std::string(blank_typed_search_message));
        const auto project = current_project(input->currentProjectId);
        // The cursor is checked before the search runs.
        if (input->section == PaletteSectionKind::recent) {
            return std::unexpected(std::string(recent_not_searchable_message));
        }
        if (cursor) {
            auto checked = decode_palette_cursor(*cursor, PaletteMode::search, input->section, query, project, *identity);
            if (!checked) return std::unexpected(std::move(checked.error()));
        }
        auto candidates = search_index::search_palette_candidates(**connection, query, project, nullptr);
        if (!candidates) return std::unexpected(std::move(candidates.error()));
        page = build_typed_section_page(*candidates, query, project, input->section, cursor, *identity);
    }
    if (!page) return std::unexpected(std::move(page.error()));
    if (auto counted = annotate_workspace_task_counts(**connection, *page); !counted) {
        return std::unexpected(std::move(counted.error()));
    }
    return section_page_json(*page);
}

DbResult search_commands(const json::value& args) {
    auto input = decode<PaletteCommandSearchInput>(args);
    if (!input) return std::unexpected(std::move(input.error()));
    const std::string_view trimmed = text::trim(input->query);
    if (trimmed.empty()) return json::array();
    std::string normalized = fuzzy::normalize(trimmed);
    if (normalized.empty()) normalized = std::string(trimmed);
    const fuzzy::Query query(normalized);
    std::vector<PaletteCommandMatch> matches;
    for (const auto& command : input->commands) {
        if (auto match = match_palette_command(command, query)) matches.push_back(std::move(*match));
    }
    std::ranges::stable_sort(matches, [](const auto& a, const auto& b) { return a.score > b.score; });
    json::array out;
    out.reserve(matches.size());
    for (const auto& match : matches) out.push_back(command_match_json(match));
    return out;
}

DbResult record_selection(const json::value& args, const DatabasePool& database) {
    auto input = decode<PaletteRecordSelectionInput>(args);
    if (!input) return std::unexpected(std::move(input.error()));
    const std::string now = now_sql_datetime();
    const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
    // One transaction: the pick on the item, and the item copied into the
    // recents (its first `created_at` kept). No item: nothing to copy.
    auto write_pick = [&](sqlite::Connection& c) -> Result<void, DbError> {
        auto selected = execute(c,
                                "UPDATE \"SearchItem\" SET last_selected_at = ?1 WHERE resource_type = ?2 AND "
                                "resource_id = ?3",
                                {now, input->resourceType, input->resourceId});
        if (!selected) return std::unexpected(std::move(selected.error()));
        if (*selected == 0) return {};
        auto recent = execute(
            c,
            "INSERT INTO \"CommandPaletteRecent\" (id, category, label, description, meta_json, timestamp, "
            "created_at, updated_at) SELECT resource_id, resource_type, title, description, extra_json, ?4, ?1, ?1 "
            "FROM \"SearchItem\" WHERE resource_type = ?2 AND resource_id = ?3 ON CONFLICT (id) DO UPDATE SET "
            "category = excluded.category, label = excluded.label, description = excluded.description, "
            "meta_json = excluded.meta_json, timestamp = excluded.timestamp, updated_at = excluded.updated_at",
            {now, input->resourceType, input->resourceId, now_ms});
        if (!recent) return std::unexpected(std::move(recent.error()));
        return {};
    };
    // The connection goes back to the pool before the refresh is scheduled.
    auto written = [&]() -> Result<void, DbError> {
        auto connection = database.get();
        if (!connection) return std::unexpected(std::move(connection.error()));
        return services::db_lifecycle::with_transaction(**connection, write_pick);
    }();
    if (!written) return std::unexpected(settings_args::failure(written.error()));
    services::palette_runtime::schedule_snapshot_refresh(database);
    return json::value(nullptr);
}

json::array ranges_json(const search_index::Ranges& ranges) {
    json::array out;
    for (const auto& [start, end] : ranges) out.push_back(json::array{start, end});
    return out;
}

}  // namespace

// ------------------------------------------------------------ registry

std::expected<CancelFlag, std::string> register_palette_search(std::string_view request_id) {
    const std::string_view id = text::trim(request_id);
    if (id.empty()) return CancelFlag();
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.entries.find(std::string(id)); found != r.entries.end()) return found->second.flag;
    if (!make_room(r)) return std::unexpected(std::string(registry_full_message));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    r.entries.emplace(std::string(id), RegistryEntry{flag, r.next_order++});
    return flag;
}

std::expected<void, std::string> cancel_palette_search(std::string_view request_id) {
    const std::string_view id = text::trim(request_id);
    if (id.empty()) return {};
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto found = r.entries.find(std::string(id)); found != r.entries.end()) {
        found->second.flag->store(true, std::memory_order_release);
        return {};
    }
    if (!make_room(r)) return std::unexpected(std::string(registry_full_message));
    r.entries.emplace(std::string(id), RegistryEntry{std::make_shared<std::atomic<bool>>(true), r.next_order++});
    return {};
}

void finish_palette_search(std::string_view request_id, const CancelFlag& flag) {
    const std::string_view id = text::trim(request_id);
    if (id.empty() || !flag) return;
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.entries.find(std::string(id));
    if (found == r.entries.end() || found->second.flag != flag) return;
    if (!flag->load(std::memory_order_acquire)) r.entries.erase(found);
}

bool is_palette_search_cancelled(std::string_view request_id) {
    const std::string_view id = text::trim(request_id);
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto found = r.entries.find(std::string(id));
    return found != r.entries.end() && found->second.flag->load(std::memory_order_acquire);
}

std::size_t palette_registry_size() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.entries.size();
}

// ------------------------------------------------------------ commands

json::object command_match_json(const PaletteCommandMatch& match) {
    json::object out;
    out["id"] = json::text_value(match.id);
    out["score"] = match.score;
    out["matchSource"] = json::text_value(match.match_source);
    out["labelHighlights"] = ranges_json(match.label_highlights);
    out["descriptionHighlights"] = ranges_json(match.description_highlights);
    return out;
}

std::optional<PaletteCommandMatch> match_palette_command(const PaletteCommandDef& command,
                                                         const fuzzy::Query& query) {
    constexpr std::size_t inline_fields = 8;
    std::array<fuzzy::Field, inline_fields> small;
    std::vector<fuzzy::Field> large;
    const std::size_t count = 2 + command.aliases->size();
    std::span<fuzzy::Field> fields;
    if (count <= inline_fields) {
        fields = std::span<fuzzy::Field>(small.data(), count);
    } else {
        large.resize(count);
        fields = large;
    }
    fields[0] = {command.label, 2.0};
    fields[1] = {*command.description, 1.0};
    for (std::size_t i = 0; i < command.aliases->size(); ++i) fields[2 + i] = {(*command.aliases)[i], 1.5};
    auto match = fuzzy::score_fields(query, fields);
    if (match.score <= 0) return std::nullopt;
    PaletteCommandMatch out;
    out.id = command.id;
    out.score = match.score;
    out.match_source = "alias";
    if (match.field == 0) {
        out.match_source = "label";
        out.label_highlights = std::move(match.ranges);
    } else if (match.field == 1) {
        out.match_source = "description";
        out.description_highlights = std::move(match.ranges);
    }
    return out;
}

DbResult handle_palette_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (method == "getSnapshot") return get_snapshot(database);
    if (method == "searchSections") return search_sections(args, database);
    if (method == "cancelSearchSections") return cancel_search_sections(args);
    if (method == "pageSection") return page_section(args, database);
    if (method == "searchCommands") return search_commands(args);
    if (method == "recordSelection") return record_selection(args, database);
    return std::unexpected(unknown_method_error(palette_collection, method));
}

}  // namespace dovrel::domains::db
