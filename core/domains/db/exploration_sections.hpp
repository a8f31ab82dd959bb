#pragma once
// Stored sections of exploration threads and the `exploration` and
// `visualizer` collections of the `db` domain.
//
// An exploration thread's answer is a document: each turn writes an ordered
// list of sections (Markdown, structured payload, citations, a fingerprint
// of the cited code). Methods of `exploration`:
//   sections:list               the thread's sections by turn, then section index
//   sections:replaceTurn        one turn's sections replaced in one transaction;
//                               the reply is the whole thread afterwards
//   sections:refreshFreshness   argument checks, then "not available" (the
//                               freshness computation is not part of this build)
//   sections:groupedByTurn      [{sections, turnId, turnIndex}] by ascending turn
//   listActiveDrafts            drafts of the exploration MCP server (not running
//                               in this build: always its "not running" failure)
//   exportHtml                  the thread as one self-contained HTML page (a JSON string)
//   threadArtifacts:list/:replace/:clear   thread_artifacts.hpp
// `visualizer` serves threadArtifacts:list/:replace/:clear.
//
// Section objects carry the 29 columns as snake_case keys in the order of
// `section_columns`; the grouped form writes every key in byte order.

#include "core/db_bridge/design/html.hpp"
#include "core/db_bridge/design/rows.hpp"
#include "core/domains/db/dispatcher.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::string_view exploration_server_not_running = "exploration MCP server not running";
inline constexpr std::string_view anchor_ref_required = "anchor ref is required for ref freshness checks";
inline constexpr std::string_view anchor_ref_option_like = "anchor ref must not start with '-'";
inline constexpr std::string_view unsupported_anchor_mode_prefix = "unsupported anchor mode: ";
inline constexpr std::string_view freshness_not_available =
    "section freshness refresh is not available: source fingerprints are not built in this version";

// The 29 columns of a section, in reply order.
inline constexpr std::string_view section_columns =
    "id, thread_id, turn_id, run_id, turn_index, section_index, kind, title, description, content_md, "
    "structured_json, schema_version, artifact_skill, artifact_skill_version, artifact_skill_sha256, "
    "artifact_skill_activation_id, artifact_revision, validation_metadata_json, supersedes_artifact_id, "
    "validation_status, created_by, citations_json, fingerprint_json, stale_status, stale_reason, "
    "stale_checked_at, is_streaming, created_at, updated_at";

// A section to store (keys of the request's records).
struct NewExplorationThreadSection {
    std::string id;
    std::string thread_id;
    std::string turn_id;
    std::optional<std::string> run_id;
    std::int32_t turn_index = 0;
    std::int32_t section_index = 0;
    std::string kind;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::string content_md;
    std::optional<std::string> structured_json;
    std::optional<std::int32_t> schema_version;
    std::optional<std::string> artifact_skill;
    std::optional<std::string> artifact_skill_version;
    std::optional<std::string> artifact_skill_sha256;
    std::optional<std::string> artifact_skill_activation_id;
    std::optional<std::int32_t> artifact_revision;
    std::optional<std::string> validation_metadata_json;
    std::optional<std::string> supersedes_artifact_id;
    std::optional<std::string> validation_status;
    std::optional<std::string> created_by;
    std::string citations_json;
    std::string fingerprint_json;
    std::string stale_status;
    std::optional<std::string> stale_reason;
    std::optional<std::string> stale_checked_at;
    bool is_streaming = false;
};

// The sections of a thread, all columns, by turn index then section index.
Stored<json::array> exploration_sections_list(sqlite::Connection& c, std::string_view thread_id);
Stored<json::array> exploration_sections_list(const DatabasePool& pool, std::string_view thread_id);

// The rows a turn replacement stores: every record must belong to the
// request's thread, turn id and turn index ("section X has mismatched
// thread_id Y", framed); `created_by` and `validation_status` outside
// their known values become "agent" and "valid"; `is_streaming` is the
// request's; `schema_version` below 1 (or absent) is 1.
Stored<std::vector<NewExplorationThreadSection>> build_exploration_section_rows(
    std::vector<NewExplorationThreadSection> records, std::string_view thread_id, std::string_view turn_id,
    std::int64_t turn_index, bool is_streaming);

// Replaces the stored sections of one turn (matched by turn id) and touches
// the thread, in one transaction; the thread's sections afterwards.
// `sections`: an array of NewExplorationThreadSection records; one that
// does not decode fails before anything is written.
Stored<json::array> exploration_sections_replace_turn(const DatabasePool& pool, std::string_view thread_id,
                                                      std::string_view turn_id, std::int64_t turn_index,
                                                      bool is_streaming, const json::value& sections);

// The export page of a thread's sections; `date` is shown as given.
std::string exploration_export_document(std::string_view title, std::string_view date, const json::array& sections);

DbResult handle_exploration_command(std::string_view method, const json::value& args, const DatabasePool& database);
DbResult handle_visualizer_command(std::string_view method, const json::value& args, const DatabasePool& database);

}  // namespace dovrel::domains::db
