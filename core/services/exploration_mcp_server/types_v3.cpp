#include "core/services/exploration_mcp_server/types_v3.hpp"

#include <array>
#include <limits>
#include <utility>

namespace dovrel::services::exploration_mcp_server {

namespace {

// A failed decode: the first problem found.
struct Failure {
    std::string message;
};

template <class T>
using Decoded = std::expected<T, Failure>;

Failure missing(std::string_view member) { return {"missing field `" + std::string(member) + "`"}; }
Failure wrong(std::string_view member, std::string_view expected) {
    return {"invalid type for `" + std::string(member) + "`, expected " + std::string(expected)};
}

// Members of one JSON object, read by name.
class Members {
public:
    Members(const json::object& object) : object_(object) {}

    Decoded<std::string> text(std::string_view key) const {
        const auto* v = json::find(object_, key);
        if (v == nullptr) return std::unexpected(missing(key));
        if (!v->is_string()) return std::unexpected(wrong(key, "a string"));
        return std::string(v->get_string());
    }
    // Absent or null: none.
    Decoded<std::optional<std::string>> optional_text(std::string_view key) const {
        const auto* v = json::find(object_, key);
        if (v == nullptr || v->is_null()) return std::optional<std::string>();
        if (!v->is_string()) return std::unexpected(wrong(key, "a string"));
        return std::optional<std::string>(std::string(v->get_string()));
    }
    Decoded<std::optional<std::uint32_t>> optional_line(std::string_view key) const {
        const auto* v = json::find(object_, key);
        if (v == nullptr || v->is_null()) return std::optional<std::uint32_t>();
        if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= std::numeric_limits<std::uint32_t>::max()) {
            return std::optional<std::uint32_t>(static_cast<std::uint32_t>(v->get_int64()));
        }
        return std::unexpected(wrong(key, "u32"));
    }
    // The member's array; `defaulted` lets it be absent (an empty list).
    Decoded<const json::array*> array(std::string_view key, bool defaulted) const {
        static const json::array empty;
        const auto* v = json::find(object_, key);
        if (v == nullptr) {
            if (defaulted) return &empty;
            return std::unexpected(missing(key));
        }
        if (!v->is_array()) return std::unexpected(wrong(key, "a sequence"));
        return &v->get_array();
    }
    const json::value* raw(std::string_view key) const { return json::find(object_, key); }

private:
    const json::object& object_;
};

template <class E, std::size_t N>
Decoded<E> enumeration(const Members& m, std::string_view key, const std::array<std::string_view, N>& names) {
    auto text = m.text(key);
    if (!text) return std::unexpected(std::move(text.error()));
    for (std::size_t i = 0; i < N; ++i) {
        if (*text == names[i]) return static_cast<E>(i);
    }
    return std::unexpected(Failure{"unknown variant `" + *text + "` for `" + std::string(key) + "`"});
}

constexpr std::array<std::string_view, 5> shape_names{"rectangle", "stadium", "cylinder", "hexagon", "circle"};
constexpr std::array<std::string_view, 6> role_names{"user-interface", "process",  "module",
                                                     "service",        "database", "external-system"};
constexpr std::array<std::string_view, 7> step_kind_names{"call",     "event",     "read",  "write",
                                                          "decision", "transform", "return"};
constexpr std::array<std::string_view, 2> certainty_names{"verified", "inferred"};
constexpr std::array<std::string_view, 4> severity_names{"info", "low", "medium", "high"};
constexpr std::array<std::string_view, 3> status_names{"untested", "supported", "ruled-out"};
constexpr std::array<std::string_view, 9> type_names{"text",    "table",     "schema",         "code-map", "trace",
                                                     "finding", "debug-note", "recommendation", "report"};

#define DOVREL_READ(target, expression)                                   \
    do {                                                                  \
        auto read_ = (expression);                                        \
        if (!read_) return std::unexpected(std::move(read_.error()));     \
        target = std::move(*read_);                                       \
    } while (false)

// Each element of a list through `element`.
template <class T, class F>
Decoded<std::vector<T>> list(const Members& m, std::string_view key, bool defaulted, F&& element) {
    const json::array* items = nullptr;
    DOVREL_READ(items, m.array(key, defaulted));
    std::vector<T> out;
    out.reserve(items->size());
    for (const auto& item : *items) {
        auto decoded = element(item);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        out.push_back(std::move(*decoded));
    }
    return out;
}

template <class T, class F>
auto record(F&& body) {
    return [body = std::forward<F>(body)](const json::value& item) -> Decoded<T> {
        if (!item.is_object()) return std::unexpected(Failure{"invalid type: expected a map"});
        return body(Members(item.get_object()));
    };
}

Decoded<Citation> citation(const Members& m) {
    Citation c;
    DOVREL_READ(c.path, m.text("path"));
    DOVREL_READ(c.start_line, m.optional_line("startLine"));
    DOVREL_READ(c.end_line, m.optional_line("endLine"));
    DOVREL_READ(c.symbol_id, m.optional_text("symbolId"));
    return c;
}

Decoded<std::vector<Citation>> citations(const Members& m, bool defaulted) {
    return list<Citation>(m, "citations", defaulted, record<Citation>(&citation));
}

Decoded<std::string> text_item(const json::value& item) {
    if (!item.is_string()) return std::unexpected(Failure{"invalid type: expected a string"});
    return std::string(item.get_string());
}

Decoded<TableRow> table_row(const Members& m) {
    TableRow row;
    const auto* cells = m.raw("cells");
    if (cells == nullptr) return std::unexpected(missing("cells"));
    if (!cells->is_object()) return std::unexpected(wrong("cells", "a map"));
    for (const auto& member : cells->get_object()) {
        const json::value& v = member.value();
        CellValue cell;
        if (v.is_string()) {
            cell = std::string(v.get_string());
        } else if (v.is_number()) {
            cell = v.to_number<double>();
        } else if (v.is_bool()) {
            cell = v.get_bool();
        } else if (v.is_null()) {
            cell = nullptr;
        } else {
            return std::unexpected(Failure{"data did not match any variant of untagged enum CellValue"});
        }
        row.cells.insert_or_assign(std::string(member.key()), std::move(cell));
    }
    DOVREL_READ(row.citations, citations(m, false));
    return row;
}

Decoded<ArtifactBodyV3> body(std::size_t kind, const Members& m, bool& citations_defaulted) {
    switch (kind) {
        case 0: {
            TextBody b;
            DOVREL_READ(b.content_md, m.text("contentMd"));
            return b;
        }
        case 1: {
            TableBody b;
            DOVREL_READ(b.columns, list<TableColumn>(m, "columns", false, record<TableColumn>([](const Members& c) -> Decoded<TableColumn> {
                                                         TableColumn column;
                                                         DOVREL_READ(column.key, c.text("key"));
                                                         DOVREL_READ(column.label, c.text("label"));
                                                         return Decoded<TableColumn>(std::move(column));
                                                     })));
            DOVREL_READ(b.rows, list<TableRow>(m, "rows", false, record<TableRow>(&table_row)));
            return b;
        }
        case 2: {
            SchemaBody b;
            DOVREL_READ(b.language, m.text("language"));
            DOVREL_READ(b.code, m.text("code"));
            return b;
        }
        case 3: {
            CodeMapBody b;
            DOVREL_READ(b.nodes, list<CodeMapNode>(m, "nodes", false, record<CodeMapNode>([](const Members& n) -> Decoded<CodeMapNode> {
                                                       CodeMapNode node;
                                                       DOVREL_READ(node.id, n.text("id"));
                                                       DOVREL_READ(node.label, n.text("label"));
                                                       DOVREL_READ(node.path, n.optional_text("path"));
                                                       DOVREL_READ(node.responsibility, n.text("responsibility"));
                                                       if (const auto* s = n.raw("shape"); s && !s->is_null()) {
                                                           DOVREL_READ(node.shape, (enumeration<CodeMapNodeShape>(
                                                                                       n, "shape", shape_names)));
                                                       }
                                                       DOVREL_READ(node.citations, citations(n, false));
                                                       return Decoded<CodeMapNode>(std::move(node));
                                                   })));
            DOVREL_READ(b.edges, list<CodeMapEdge>(m, "edges", true, record<CodeMapEdge>([](const Members& e) -> Decoded<CodeMapEdge> {
                                                       CodeMapEdge edge;
                                                       DOVREL_READ(edge.from, e.text("from"));
                                                       DOVREL_READ(edge.to, e.text("to"));
                                                       DOVREL_READ(edge.label, e.optional_text("label"));
                                                       return Decoded<CodeMapEdge>(std::move(edge));
                                                   })));
            return b;
        }
        case 4: {
            TraceBody b;
            DOVREL_READ(b.participants,
                        list<TraceParticipant>(m, "participants", false, record<TraceParticipant>([](const Members& p) -> Decoded<TraceParticipant> {
                                                   TraceParticipant participant;
                                                   DOVREL_READ(participant.id, p.text("id"));
                                                   DOVREL_READ(participant.label, p.text("label"));
                                                   DOVREL_READ(participant.role, (enumeration<TraceParticipantRole>(
                                                                                     p, "role", role_names)));
                                                   DOVREL_READ(participant.path, p.optional_text("path"));
                                                   DOVREL_READ(participant.citations, citations(p, true));
                                                   return Decoded<TraceParticipant>(std::move(participant));
                                               })));
            DOVREL_READ(b.steps, list<TraceStep>(m, "steps", false, record<TraceStep>([](const Members& s) -> Decoded<TraceStep> {
                                                     TraceStep step;
                                                     DOVREL_READ(step.id, s.text("id"));
                                                     DOVREL_READ(step.label, s.text("label"));
                                                     DOVREL_READ(step.kind, (enumeration<TraceStepKind>(
                                                                                s, "kind", step_kind_names)));
                                                     DOVREL_READ(step.actor_id, s.text("actorId"));
                                                     DOVREL_READ(step.target_id, s.optional_text("targetId"));
                                                     DOVREL_READ(step.action, s.text("action"));
                                                     DOVREL_READ(step.description, s.optional_text("description"));
                                                     DOVREL_READ(step.outcome, s.optional_text("outcome"));
                                                     DOVREL_READ(step.citations, citations(s, false));
                                                     return Decoded<TraceStep>(std::move(step));
                                                 })));
            return b;
        }
        case 5: {
            citations_defaulted = false;
            FindingBody b;
            DOVREL_READ(b.claim, m.text("claim"));
            DOVREL_READ(b.basis, m.text("basis"));
            DOVREL_READ(b.impact, m.optional_text("impact"));
            DOVREL_READ(b.certainty, (enumeration<FindingCertainty>(m, "certainty", certainty_names)));
            DOVREL_READ(b.severity, (enumeration<FindingSeverity>(m, "severity", severity_names)));
            return b;
        }
        case 6: {
            citations_defaulted = false;
            DebugNoteBody b;
            DOVREL_READ(b.observation, m.text("observation"));
            DOVREL_READ(b.hypotheses,
                        list<DebugHypothesis>(m, "hypotheses", false, record<DebugHypothesis>([](const Members& h) -> Decoded<DebugHypothesis> {
                                                  DebugHypothesis hypothesis;
                                                  DOVREL_READ(hypothesis.id, h.text("id"));
                                                  DOVREL_READ(hypothesis.statement, h.text("statement"));
                                                  DOVREL_READ(hypothesis.status, (enumeration<DebugHypothesisStatus>(
                                                                                     h, "status", status_names)));
                                                  DOVREL_READ(hypothesis.evidence, h.optional_text("evidence"));
                                                  DOVREL_READ(hypothesis.citations, citations(h, true));
                                                  return Decoded<DebugHypothesis>(std::move(hypothesis));
                                              })));
            DOVREL_READ(b.next_checks, list<DebugCheck>(m, "nextChecks", false, record<DebugCheck>([](const Members& c) -> Decoded<DebugCheck> {
                                                            DebugCheck check;
                                                            DOVREL_READ(check.action, c.text("action"));
                                                            DOVREL_READ(check.expected_signal, c.text("expectedSignal"));
                                                            return Decoded<DebugCheck>(std::move(check));
                                                        })));
            return b;
        }
        case 7: {
            citations_defaulted = false;
            RecommendationBody b;
            DOVREL_READ(b.action, m.text("action"));
            DOVREL_READ(b.rationale, m.text("rationale"));
            DOVREL_READ(b.affected_areas, list<RecommendationArea>(
                                              m, "affectedAreas", false, record<RecommendationArea>([](const Members& a) -> Decoded<RecommendationArea> {
                                                  RecommendationArea area;
                                                  DOVREL_READ(area.label, a.text("label"));
                                                  DOVREL_READ(area.path, a.optional_text("path"));
                                                  DOVREL_READ(area.citations, citations(a, false));
                                                  return Decoded<RecommendationArea>(std::move(area));
                                              })));
            DOVREL_READ(b.benefits, list<std::string>(m, "benefits", false, &text_item));
            DOVREL_READ(b.tradeoffs, list<std::string>(m, "tradeoffs", false, &text_item));
            return b;
        }
        default: {
            ReportBody b;
            DOVREL_READ(b.summary, m.text("summary"));
            DOVREL_READ(b.sections, list<ReportSection>(m, "sections", false, record<ReportSection>([](const Members& s) -> Decoded<ReportSection> {
                                                            ReportSection section;
                                                            DOVREL_READ(section.artifact_id, s.text("artifactId"));
                                                            DOVREL_READ(section.takeaway, s.text("takeaway"));
                                                            return Decoded<ReportSection>(std::move(section));
                                                        })));
            return b;
        }
    }
}

Decoded<ArtifactPayloadV3> payload(const json::value& value) {
    if (!value.is_object()) {
        return std::unexpected(Failure{"invalid type: " + json::describe_unexpected(value) +
                                       ", expected internally tagged enum ArtifactPayloadV3"});
    }
    const Members m(value.get_object());
    std::string type;
    DOVREL_READ(type, m.text("type"));
    std::size_t kind = type_names.size();
    for (std::size_t i = 0; i < type_names.size(); ++i) {
        if (type == type_names[i]) kind = i;
    }
    if (kind == type_names.size()) return std::unexpected(Failure{"unknown variant `" + type + "`"});
    ArtifactPayloadV3 out;
    DOVREL_READ(out.title, m.text("title"));
    DOVREL_READ(out.context, m.text("context"));
    bool citations_defaulted = true;
    DOVREL_READ(out.body, body(kind, m, citations_defaulted));
    DOVREL_READ(out.citations, citations(m, citations_defaulted));
    return out;
}

#undef DOVREL_READ

}  // namespace

std::string_view ArtifactPayloadV3::type() const { return type_names[body.index()]; }

std::expected<ArtifactPayloadV3, std::string> decode_artifact_payload_v3(const json::value& value) {
    auto decoded = payload(value);
    if (!decoded) return std::unexpected(std::move(decoded.error().message));
    return std::move(*decoded);
}

std::expected<ArtifactPayloadV3, std::string> decode_artifact_payload_v3(std::string_view text) {
    auto value = json::read(text, json::ReadOptions{.duplicates = json::Duplicates::reject_top_level});
    if (!value) return std::unexpected(value.error().message());
    return decode_artifact_payload_v3(*value);
}

std::string escape_mermaid_label(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '[': out += "&#91;"; break;
            case ']': out += "&#93;"; break;
            case '{': out += "&#123;"; break;
            case '}': out += "&#125;"; break;
            case '(': out += "&#40;"; break;
            case ')': out += "&#41;"; break;
            case '|': out += "&#124;"; break;
            case '`': out += "&#96;"; break;
            case '\r':
            case '\n': out += ' '; break;
            default: out += ch;
        }
    }
    return out;
}

void append_sources_line(std::string& markdown, const std::vector<Citation>& citations) {
    if (citations.empty()) return;
    markdown += "\nSources: ";
    bool first = true;
    for (const auto& c : citations) {
        if (!first) markdown += ", ";
        first = false;
        markdown += c.path;
        if (c.start_line) {
            markdown += ':';
            markdown += std::to_string(*c.start_line);
            if (c.end_line && *c.end_line != *c.start_line) {
                markdown += '-';
                markdown += std::to_string(*c.end_line);
            }
        }
    }
    markdown += '\n';
}

}  // namespace dovrel::services::exploration_mcp_server
