#include "core/domains/db/artifact_markdown.hpp"

#include "base/text.hpp"
#include "core/services/exploration_mcp_server/html_export.hpp"

#include <charconv>
#include <map>

namespace dovrel::domains::db {

namespace {

namespace em = services::exploration_mcp_server;

void trim_end(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                          s.back() == '\f' || s.back() == '\v')) {
        s.pop_back();
    }
}

// Shortest decimal that reads back as the value, never with an exponent;
// whole numbers without a fraction.
std::string number_text(double value) {
    char buffer[512];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (error != std::errc()) return std::to_string(value);
    return std::string(buffer, end);
}

std::string cell_text(const em::CellValue& cell) {
    if (const auto* text = std::get_if<std::string>(&cell)) return *text;
    if (const auto* number = std::get_if<double>(&cell)) return number_text(*number);
    if (const auto* flag = std::get_if<bool>(&cell)) return *flag ? "true" : "false";
    return {};
}

void table(std::string& out, const em::TableBody& t) {
    if (t.columns.empty()) return;
    out += "| ";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i != 0) out += " | ";
        out += em::escape_markdown_cell(t.columns[i].label);
    }
    out += " |\n| ";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i != 0) out += " | ";
        out += "---";
    }
    out += " |\n";
    for (const auto& row : t.rows) {
        out += "| ";
        for (std::size_t i = 0; i < t.columns.size(); ++i) {
            if (i != 0) out += " | ";
            const auto cell = row.cells.find(t.columns[i].key);
            if (cell != row.cells.end()) out += em::escape_markdown_cell(cell_text(cell->second));
        }
        out += " |";
        if (row.citations.empty()) {
            out += '\n';
        } else {
            em::append_sources_line(out, row.citations);
        }
    }
}

void code_map(std::string& out, const em::CodeMapBody& m) {
    if (m.nodes.empty()) return;
    out += "```mermaid\nflowchart TD\n";
    std::map<std::string_view, std::size_t> position;
    for (std::size_t i = 0; i < m.nodes.size(); ++i) position[m.nodes[i].id] = i;
    for (std::size_t i = 0; i < m.nodes.size(); ++i) {
        const auto& node = m.nodes[i];
        const std::string label = em::escape_mermaid_label(node.label);
        out += "    n" + std::to_string(i);
        switch (node.shape.value_or(em::CodeMapNodeShape::rectangle)) {
            case em::CodeMapNodeShape::rectangle: out += "[\"" + label + "\"]"; break;
            case em::CodeMapNodeShape::stadium: out += "([\"" + label + "\"])"; break;
            case em::CodeMapNodeShape::cylinder: out += "[(\"" + label + "\")]"; break;
            case em::CodeMapNodeShape::hexagon: out += "{{\"" + label + "\"}}"; break;
            case em::CodeMapNodeShape::circle: out += "((\"" + label + "\"))"; break;
        }
        out += '\n';
    }
    for (const auto& edge : m.edges) {
        const auto from = position.find(edge.from);
        const auto to = position.find(edge.to);
        if (from == position.end() || to == position.end()) continue;
        out += "    n" + std::to_string(from->second);
        if (edge.label && !edge.label->empty()) {
            out += " -->|\"" + em::escape_mermaid_label(*edge.label) + "\"| ";
        } else {
            out += " --> ";
        }
        out += "n" + std::to_string(to->second) + "\n";
    }
    out += "```\n\nComponents:\n";
    for (const auto& node : m.nodes) {
        out += "\n- **" + node.label + "**";
        if (node.path) out += " (`" + *node.path + "`)";
        out += ": " + node.responsibility;
        em::append_sources_line(out, node.citations);
    }
}

std::string_view role_name(em::TraceParticipantRole role) {
    constexpr std::string_view names[] = {"user interface", "process",  "module",
                                          "service",        "database", "external system"};
    return names[static_cast<std::size_t>(role)];
}

std::string_view step_kind_name(em::TraceStepKind kind) {
    constexpr std::string_view names[] = {"call", "event", "read", "write", "decision", "transform", "return"};
    return names[static_cast<std::size_t>(kind)];
}

void trace(std::string& out, const em::TraceBody& t) {
    out += "## Participants\n";
    for (const auto& p : t.participants) {
        out += "\n- **" + p.label + "**: ";
        out += role_name(p.role);
        if (p.path) out += " (`" + *p.path + "`)";
        em::append_sources_line(out, p.citations);
    }
    auto label_of = [&](const std::string& id) -> const std::string& {
        for (const auto& p : t.participants) {
            if (p.id == id) return p.label;
        }
        return id;
    };
    out += "\n## Interactions\n";
    std::size_t number = 0;
    for (const auto& s : t.steps) {
        out += "\n" + std::to_string(++number) + ". **" + s.label + "** (";
        out += step_kind_name(s.kind);
        out += ")\n   " + label_of(s.actor_id);
        if (s.target_id) out += " -> " + label_of(*s.target_id);
        out += ": " + s.action;
        if (s.description) out += "\n   " + *s.description;
        if (s.outcome) out += "\n   Outcome: " + *s.outcome;
        em::append_sources_line(out, s.citations);
    }
}

void finding(std::string& out, const em::FindingBody& f) {
    constexpr std::string_view certainty[] = {"verified", "inferred"};
    constexpr std::string_view severity[] = {"info", "low", "medium", "high"};
    out += "## Claim\n" + f.claim + "\n\n## Basis\n" + f.basis + "\n\nCertainty: ";
    out += certainty[static_cast<std::size_t>(f.certainty)];
    out += "\n\nSeverity: ";
    out += severity[static_cast<std::size_t>(f.severity)];
    if (f.impact) out += "\n\n## Impact\n" + *f.impact;
}

void debug_note(std::string& out, const em::DebugNoteBody& d) {
    constexpr std::string_view status[] = {"untested", "supported", "ruled out"};
    out += "## Observation\n" + d.observation;
    if (!d.hypotheses.empty()) {
        out += "\n\n## Hypotheses\n";
        for (const auto& h : d.hypotheses) {
            out += "\n- **" + h.id + "** [";
            out += status[static_cast<std::size_t>(h.status)];
            out += "]: " + h.statement;
            if (h.evidence) out += "\n  Evidence: " + *h.evidence;
            em::append_sources_line(out, h.citations);
        }
    }
    if (!d.next_checks.empty()) {
        out += "\n## Next checks\n";
        for (const auto& c : d.next_checks) out += "\n- " + c.action + "\n  Expected signal: " + c.expected_signal;
    }
}

void recommendation(std::string& out, const em::RecommendationBody& r) {
    out += "## Action\n" + r.action + "\n\n## Rationale\n" + r.rationale + "\n\n## Affected areas\n";
    for (const auto& a : r.affected_areas) {
        out += "\n- **" + a.label + "**";
        if (a.path) out += " (`" + *a.path + "`)";
        em::append_sources_line(out, a.citations);
    }
    if (!r.benefits.empty()) {
        out += "\n## Benefits\n";
        for (const auto& b : r.benefits) out += "\n- " + b;
    }
    if (!r.tradeoffs.empty()) {
        out += "\n\n## Tradeoffs\n";
        for (const auto& t : r.tradeoffs) out += "\n- " + t;
    }
}

void report(std::string& out, const em::ReportBody& r) {
    out += "## Summary\n" + r.summary + "\n\n## Sections";
    for (const auto& s : r.sections) out += "\n\n- [" + s.takeaway + "](#exploration-block-" + s.artifact_id + ")";
}

}  // namespace

std::string render_artifact_markdown(const em::ArtifactPayloadV3& payload) {
    std::string body;
    if (const auto* text = std::get_if<em::TextBody>(&payload.body)) {
        body = text->content_md;
    } else {
        std::visit(
            [&](const auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, em::TableBody>) table(body, b);
                if constexpr (std::is_same_v<B, em::SchemaBody>) body = "```" + b.language + "\n" + b.code + "\n```";
                if constexpr (std::is_same_v<B, em::CodeMapBody>) code_map(body, b);
                if constexpr (std::is_same_v<B, em::TraceBody>) trace(body, b);
                if constexpr (std::is_same_v<B, em::FindingBody>) finding(body, b);
                if constexpr (std::is_same_v<B, em::DebugNoteBody>) debug_note(body, b);
                if constexpr (std::is_same_v<B, em::RecommendationBody>) recommendation(body, b);
                if constexpr (std::is_same_v<B, em::ReportBody>) report(body, b);
            },
            payload.body);
        trim_end(body);
    }
    if (!payload.citations.empty()) {
        if (!body.ends_with('\n')) body += '\n';
        em::append_sources_line(body, payload.citations);
    }
    trim_end(body);
    const std::string_view context = text::trim(payload.context);
    if (context.empty()) return body;
    if (body.empty()) return std::string(context);
    std::string out(context);
    out += "\n\n";
    out += body;
    return out;
}

}  // namespace dovrel::domains::db
