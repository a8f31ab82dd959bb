#pragma once
// The command palette's sections and modes, the fingerprint of a palette
// query, and the continuation cursor of a section page: a JSON object in
// URL-safe base64 (no padding), bound to the mode, section, query, current
// project and data identity of the page that issued it.

#include "base/record.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

enum class PaletteSectionKind : std::uint8_t { recent, workspaces, projects, tasks, terminals, trash };
DOVREL_TEXT_ENUM(PaletteSectionKind, "recent", "workspaces", "projects", "tasks", "terminals", "trash")

enum class PaletteMode : std::uint8_t { browse, search };
DOVREL_TEXT_ENUM(PaletteMode, "browse", "search")

// The resource type a section lists ("" for "recent").
std::string_view section_resource_type(PaletteSectionKind section);

// Which data a page was made from: the open database's generation and the
// palette snapshot's revision.
struct PaletteIdentity {
    std::string database_generation;
    std::uint64_t revision = 0;
};

struct PaletteCursor {
    std::int64_t version = 1;
    std::string mode;
    std::string section;
    std::string queryFingerprint;
    std::optional<std::string> currentProjectId;
    std::string databaseGeneration;
    std::uint64_t revision = 0;
    std::string lastSortValue;
    double lastScore = 0;
    std::string lastResourceType;
    std::string lastResourceId;
};
DOVREL_RECORD(PaletteCursor,
              (version, mode, section, queryFingerprint, currentProjectId, databaseGeneration, revision, lastSortValue,
               lastScore, lastResourceType, lastResourceId),
              .closed = false)

inline constexpr std::string_view cursor_encoding_message = "invalid palette cursor encoding";
inline constexpr std::string_view cursor_payload_message = "invalid palette cursor payload";
inline constexpr std::string_view cursor_mismatch_message =
    "palette cursor does not match the requested mode, section, or query";
inline constexpr std::string_view cursor_stale_message = "stale palette cursor: the native data revision changed";

// SHA-256 (hex) of the trimmed, normalised query.
std::string palette_query_fingerprint(std::string_view query);

// Fails with "failed to encode palette cursor: <error>".
std::expected<std::string, std::string> encode_palette_cursor(const PaletteCursor& cursor);

// Decodes `text` and checks it against what the page is asked for; fails with
// one of the four cursor texts above, in the order the checks run.
std::expected<PaletteCursor, std::string> decode_palette_cursor(std::string_view text, PaletteMode mode,
                                                                PaletteSectionKind section, std::string_view query,
                                                                const std::optional<std::string>& current_project_id,
                                                                const PaletteIdentity& identity);

}  // namespace dovrel::domains::db
