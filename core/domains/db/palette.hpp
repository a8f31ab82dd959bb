#pragma once
// The `palette` collection of the `db` domain: the command palette's browse
// snapshot and section pages, the typed section search that a client can
// cancel, matching of the client's own commands, and the recents.
//
// Pages hold at most five items; a page with more behind it carries a cursor
// (palette_cursor.hpp) bound to the snapshot identity, so a cursor outlives
// no data change. The snapshot is cached per database generation; every
// refresh (`services::palette_runtime`) rebuilds it under a new revision.

#include "base/json.hpp"
#include "core/domains/db/dispatcher.hpp"
#include "core/domains/db/palette_cursor.hpp"
#include "core/services/fuzzy.hpp"
#include "core/services/search_index.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

using services::search_index::PaletteItem;

inline constexpr std::string_view palette_collection = "palette";
inline constexpr std::size_t palette_page_size = 5;

inline constexpr std::string_view blank_search_sections_message = "palette:searchSections requires a non-empty query";
inline constexpr std::string_view blank_typed_search_message = "typed palette search requires a non-empty query";
inline constexpr std::string_view recent_not_searchable_message =
    "recent is browse-only and cannot be used for typed search";
inline constexpr std::string_view boundary_gone_message = "stale palette cursor: boundary result is no longer present";
inline constexpr std::string_view registry_full_message = "too many palette search requests are tracked";

struct PaletteSectionPage {
    PaletteSectionKind section = PaletteSectionKind::recent;
    std::vector<PaletteItem> items;
    std::optional<std::string> next_cursor;
    bool has_more = false;
};
json::object section_page_json(const PaletteSectionPage& page);

// The browse statement of a section: ?1 1 with a cursor (else 0), ?2..?4 the
// cursor's sort value, resource type and id, ?5 the row limit.
const std::string& browse_section_sql(PaletteSectionKind section);

// One browse page of a section, after `cursor` when given.
std::expected<PaletteSectionPage, std::string> build_browse_section_page(sqlite::Connection& connection,
                                                                         PaletteSectionKind section,
                                                                         const std::optional<std::string>& cursor,
                                                                         const PaletteIdentity& identity);

// One page of a section's typed-search results (`candidates`, best first).
std::expected<PaletteSectionPage, std::string> build_typed_section_page(
    std::span<const PaletteItem> candidates, std::string_view query,
    const std::optional<std::string>& current_project_id, PaletteSectionKind section,
    const std::optional<std::string>& cursor, const PaletteIdentity& identity);

// Fills the running and needs-input task counts of the page's workspace items.
std::expected<void, std::string> annotate_workspace_task_counts(sqlite::Connection& connection,
                                                                PaletteSectionPage& page);

// ------------------------------------------------------------ snapshot

struct PaletteSnapshot {
    PaletteIdentity identity;
    std::string generated_at;
    json::array sections;
};
json::object snapshot_json(const PaletteSnapshot& snapshot);

// The cached snapshot of the active database, built when none matches it.
std::expected<std::shared_ptr<const PaletteSnapshot>, std::string> current_palette_snapshot(
    const DatabasePool& database);
std::expected<PaletteIdentity, std::string> palette_snapshot_identity(const DatabasePool& database);
// Installs the snapshot rebuild into the palette refresh (once).
void install_palette_snapshot_rebuilder();

// ------------------------------------------------------------ search registry

// Running and cancelled typed searches by request id. At most
// `palette_registry_capacity` ids are kept; past that the oldest cancelled
// entries go first, and when every entry is a running search a new id is
// refused with `registry_full_message`.
inline constexpr std::size_t palette_registry_capacity = 4096;
using services::search_index::CancelFlag;
// The flag for `request_id` (trimmed), shared with any search or cancel of
// the same id; none for a blank id.
std::expected<CancelFlag, std::string> register_palette_search(std::string_view request_id);
std::expected<void, std::string> cancel_palette_search(std::string_view request_id);
// Drops the id's entry when it still holds `flag` and the flag is unset.
void finish_palette_search(std::string_view request_id, const CancelFlag& flag);
bool is_palette_search_cancelled(std::string_view request_id);
std::size_t palette_registry_size();

// ------------------------------------------------------------ commands

struct PaletteCommandDef {
    std::string id;
    std::string label;
    record::Defaulted<std::string> description;
    record::Defaulted<std::vector<std::string>> aliases;
};
DOVREL_RECORD(PaletteCommandDef, (id, label, description, aliases), .closed = false, .positional = true)

struct PaletteCommandMatch {
    std::string id;
    double score = 0;
    std::string_view match_source;  // "label", "description" or "alias"
    services::search_index::Ranges label_highlights;
    services::search_index::Ranges description_highlights;
};
json::object command_match_json(const PaletteCommandMatch& match);

// The match of one command, or none when the score is 0 or less. `query` is
// the normalised query.
std::optional<PaletteCommandMatch> match_palette_command(const PaletteCommandDef& command,
                                                         const services::fuzzy::Query& query);

// The collection's arms (dispatcher.hpp).
DbResult handle_palette_command(std::string_view method, const json::value& args, const DatabasePool& database);

}  // namespace dovrel::domains::db
