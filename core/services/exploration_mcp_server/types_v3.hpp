#pragma once
// The earlier exploration artifact payload, `ArtifactPayloadV3`: a JSON
// object tagged by "type" with nine kinds (text, table, schema, code-map,
// trace, finding, debug-note, recommendation, report). Sections stored with
// schema version 3 hold it in `structured_json`.
//
// Decoding skips members it does not know; a missing required member, a
// value of the wrong JSON kind, an unknown "type" or enumeration text fails.
// Lists marked "default empty" below may be absent.

#include "base/json.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovrel::services::exploration_mcp_server {

struct Citation {
    std::string path;
    std::optional<std::uint32_t> start_line;
    std::optional<std::uint32_t> end_line;
    std::optional<std::string> symbol_id;
};

struct TableColumn {
    std::string key;
    std::string label;
};

// A table cell: null, a text, a number or a boolean.
using CellValue = std::variant<std::nullptr_t, std::string, double, bool>;

struct TableRow {
    std::map<std::string, CellValue, std::less<>> cells;
    std::vector<Citation> citations;
};

enum class CodeMapNodeShape { rectangle, stadium, cylinder, hexagon, circle };

struct CodeMapNode {
    std::string id;
    std::string label;
    std::optional<std::string> path;
    std::string responsibility;
    std::optional<CodeMapNodeShape> shape;
    std::vector<Citation> citations;
};

struct CodeMapEdge {
    std::string from;
    std::string to;
    std::optional<std::string> label;
};

enum class TraceParticipantRole { user_interface, process, module, service, database, external_system };
enum class TraceStepKind { call, event, read, write, decision, transform, return_ };
enum class FindingCertainty { verified, inferred };
enum class FindingSeverity { info, low, medium, high };
enum class DebugHypothesisStatus { untested, supported, ruled_out };

struct TraceParticipant {
    std::string id;
    std::string label;
    TraceParticipantRole role = TraceParticipantRole::module;
    std::optional<std::string> path;
    std::vector<Citation> citations;  // default empty
};

struct TraceStep {
    std::string id;
    std::string label;
    TraceStepKind kind = TraceStepKind::call;
    std::string actor_id;
    std::optional<std::string> target_id;
    std::string action;
    std::optional<std::string> description;
    std::optional<std::string> outcome;
    std::vector<Citation> citations;
};

struct DebugHypothesis {
    std::string id;
    std::string statement;
    DebugHypothesisStatus status = DebugHypothesisStatus::untested;
    std::optional<std::string> evidence;
    std::vector<Citation> citations;  // default empty
};

struct DebugCheck {
    std::string action;
    std::string expected_signal;
};

struct RecommendationArea {
    std::string label;
    std::optional<std::string> path;
    std::vector<Citation> citations;
};

struct ReportSection {
    std::string artifact_id;
    std::string takeaway;
};

struct TextBody {
    std::string content_md;
};
struct TableBody {
    std::vector<TableColumn> columns;
    std::vector<TableRow> rows;
};
struct SchemaBody {
    std::string language;
    std::string code;
};
struct CodeMapBody {
    std::vector<CodeMapNode> nodes;
    std::vector<CodeMapEdge> edges;  // default empty
};
struct TraceBody {
    std::vector<TraceParticipant> participants;
    std::vector<TraceStep> steps;
};
struct FindingBody {
    std::string claim;
    std::string basis;
    std::optional<std::string> impact;
    FindingCertainty certainty = FindingCertainty::verified;
    FindingSeverity severity = FindingSeverity::info;
};
struct DebugNoteBody {
    std::string observation;
    std::vector<DebugHypothesis> hypotheses;
    std::vector<DebugCheck> next_checks;
};
struct RecommendationBody {
    std::string action;
    std::string rationale;
    std::vector<RecommendationArea> affected_areas;
    std::vector<std::string> benefits;
    std::vector<std::string> tradeoffs;
};
struct ReportBody {
    std::string summary;
    std::vector<ReportSection> sections;
};

using ArtifactBodyV3 = std::variant<TextBody, TableBody, SchemaBody, CodeMapBody, TraceBody, FindingBody,
                                    DebugNoteBody, RecommendationBody, ReportBody>;

struct ArtifactPayloadV3 {
    std::string title;
    std::string context;
    std::vector<Citation> citations;
    ArtifactBodyV3 body;

    // The "type" text of the payload's kind ("text", "code-map", ...).
    std::string_view type() const;
};

// Decodes a parsed value, or the JSON text of one; the failure's text.
std::expected<ArtifactPayloadV3, std::string> decode_artifact_payload_v3(const json::value& value);
std::expected<ArtifactPayloadV3, std::string> decode_artifact_payload_v3(std::string_view text);

// Makes a text safe inside a quoted Mermaid label: "&" "\"" "'" "<" ">" "["
// "]" "{" "}" "(" ")" "|" "`" become character references, carriage returns
// and line feeds one space each.
std::string escape_mermaid_label(std::string_view text);

// Appends "\nSources: a.rs, b.rs:3, c.rs:4-9\n" for a non-empty list.
void append_sources_line(std::string& markdown, const std::vector<Citation>& citations);

}  // namespace dovrel::services::exploration_mcp_server
