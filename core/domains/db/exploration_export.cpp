#include "core/domains/db/exploration_export.hpp"

#include "base/text.hpp"
#include "core/db_bridge/design/html.hpp"
#include "core/domains/db/artifact_markdown.hpp"
#include "core/services/exploration_mcp_server/html_export.hpp"
#include "core/services/exploration_mcp_server/types_v3.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace dovrel::domains::db {

namespace {

namespace em = services::exploration_mcp_server;

constexpr std::string_view unavailable = "Referenced artifact unavailable";

void append_unsupported_block(std::string& out, std::string_view content_md);
void append_citations(std::string& out, std::string_view citations_json);

std::optional<std::string_view> optional_member(const json::object& row, std::string_view key) {
    const auto* v = json::find(row, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string());
}

std::string_view member(const json::object& row, std::string_view key) {
    return optional_member(row, key).value_or(std::string_view());
}

std::optional<json::value> parse(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto value = json::read(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::string escaped(std::string_view text) { return escape_html(text); }

// Appends the pieces in order; escaping is the caller's.
template <class... Pieces>
void put(std::string& out, const Pieces&... pieces) {
    (out.append(pieces), ...);
}

void put_markdown(std::string& out, std::string_view markdown) { em::append_markdown_html(out, markdown); }

void anchor_open(std::string& out, const json::object& section) {
    out += "<section id=\"exploration-block-";
    append_escaped_html(out, member(section, "id"));
    out += "\">";
}

std::string description_paragraph(const json::object& section) {
    const auto description = optional_member(section, "description");
    if (!description || description->empty()) return {};
    return "<p class=\"artifact-description\">" + escaped(*description) + "</p>";
}

std::string context_paragraph(const json::object& payload) {
    const auto context = optional_member(payload, "context");
    if (!context || context->empty()) return {};
    return "<p class=\"artifact-context\">" + escaped(*context) + "</p>";
}

// The section's title, else the payload's, else the fallback.
std::string_view block_title(const json::object& section, const json::object* payload, std::string_view fallback) {
    if (auto title = optional_member(section, "title")) return *title;
    if (payload != nullptr) {
        if (auto title = optional_member(*payload, "title")) return *title;
    }
    return fallback;
}

std::string link_label(const ExplorationSectionsById& sections, std::string_view id) {
    const auto found = sections.find(id);
    if (found == sections.end()) return escaped(unavailable);
    if (auto title = optional_member(*found->second, "title")) return escaped(*title);
    return escaped(member(*found->second, "kind"));
}

// ------------------------------------------------------------ versions 1 and 2

std::optional<std::string> legacy_table(const json::object& section) {
    auto parsed = parse(optional_member(section, "structured_json"));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& payload = parsed->get_object();
    for (std::string_view key : {"title", "context"}) {
        if (const auto* v = json::find(payload, key); v && !v->is_null() && !v->is_string()) return std::nullopt;
    }
    const auto* columns = json::find(payload, "columns");
    const auto* rows = json::find(payload, "rows");
    if (columns == nullptr || !columns->is_array() || rows == nullptr || !rows->is_array()) return std::nullopt;
    std::vector<std::pair<std::string_view, std::string_view>> keys;  // key, label
    for (const auto& c : columns->get_array()) {
        const auto* key = c.is_object() ? json::find(c.get_object(), "key") : nullptr;
        const auto* label = c.is_object() ? json::find(c.get_object(), "label") : nullptr;
        if (key == nullptr || !key->is_string() || label == nullptr || !label->is_string()) return std::nullopt;
        keys.emplace_back(key->get_string(), label->get_string());
    }
    std::vector<const json::object*> cells;
    for (const auto& r : rows->get_array()) {
        const auto* c = r.is_object() ? json::find(r.get_object(), "cells") : nullptr;
        if (c == nullptr || !c->is_object()) return std::nullopt;
        cells.push_back(&c->get_object());
    }
    if (keys.empty() || cells.empty()) return std::nullopt;

    std::string out = "<div class=\"artifact\"><div class=\"artifact-title\">";
    append_escaped_html(out, block_title(section, &payload, "Table"));
    out += "</div>" + description_paragraph(section) + context_paragraph(payload);
    out += "<table class=\"artifact-table\"><thead><tr>";
    for (const auto& [key, label] : keys) out += "<th>" + escaped(label) + "</th>";
    out += "</tr></thead><tbody>";
    for (const auto* row : cells) {
        out += "<tr>";
        for (const auto& [key, label] : keys) {
            out += "<td>";
            if (const auto* v = json::find(*row, key); v && !v->is_null()) {
                append_escaped_html(out, v->is_string() ? std::string(v->get_string()) : json::write(*v));
            }
            out += "</td>";
        }
        out += "</tr>";
    }
    out += "</tbody></table></div>";
    return out;
}

std::optional<std::string> legacy_schema(const json::object& section) {
    auto parsed = parse(optional_member(section, "structured_json"));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& payload = parsed->get_object();
    for (std::string_view key : {"title", "language", "context"}) {
        if (const auto* v = json::find(payload, key); v && !v->is_null() && !v->is_string()) return std::nullopt;
    }
    const auto* code = json::find(payload, "code");
    if (code == nullptr || !code->is_string()) return std::nullopt;
    std::string out = "<div class=\"artifact\">\n    <div class=\"artifact-title\">";
    append_escaped_html(out, block_title(section, &payload, "Schema"));
    if (auto language = optional_member(payload, "language"); language && !language->empty()) {
        out += " <span class=\"artifact-lang\">" + escaped(*language) + "</span>";
    }
    out += "</div>\n    " + description_paragraph(section) + "\n    " + context_paragraph(payload);
    out += "\n    <pre class=\"artifact-code\"><code>";
    append_escaped_html(out, code->get_string());
    out += "</code></pre>\n  </div>";
    return out;
}

std::string legacy_report(const json::object& section, const ExplorationSectionsById& sections) {
    std::string html;
    std::string links;
    bool from_payload = false;
    if (auto parsed = parse(optional_member(section, "structured_json")); parsed && parsed->is_object()) {
        const auto& payload = parsed->get_object();
        const auto* summary = json::find(payload, "summary");
        const auto* ids = json::find(payload, "blockIds");
        bool ids_ok = ids == nullptr || ids->is_null() || ids->is_array();
        if (ids_ok && ids && ids->is_array()) {
            for (const auto& id : ids->get_array()) ids_ok = ids_ok && id.is_string();
        }
        if (summary && summary->is_string() && ids_ok) {
            from_payload = true;
            html = em::markdown_to_html(summary->get_string());
            if (ids && ids->is_array() && !ids->get_array().empty()) {
                links = "<ul class=\"artifact-links\">";
                for (const auto& id : ids->get_array()) {
                    links += "<li><a href=\"#exploration-block-" + escaped(id.get_string()) + "\">" +
                             link_label(sections, id.get_string()) + "</a></li>";
                }
                links += "</ul>";
            }
        }
    }
    if (!from_payload) html = em::markdown_to_html(member(section, "content_md"));
    std::string out = "<div class=\"artifact\"><div class=\"artifact-title\">";
    append_escaped_html(out, block_title(section, nullptr, "report"));
    out += "</div>" + description_paragraph(section) + "<div class=\"artifact-body\">" + html + "</div>" + links +
           "</div>";
    return out;
}

void described(std::string& out, const json::object& section) {
    out += "<div class=\"artifact\"><div class=\"artifact-title\">";
    append_escaped_html(out, block_title(section, nullptr, member(section, "kind")));
    put(out, "</div>", description_paragraph(section), "<div class=\"artifact-body\">");
    put_markdown(out, member(section, "content_md"));
    out += "</div></div>";
}

void legacy_section(std::string& out, const json::object& section, const ExplorationSectionsById& sections) {
    const std::string_view kind = member(section, "kind");
    anchor_open(out, section);
    std::optional<std::string> block;
    if (kind == "text" || kind == "code-map" || kind == "recommendation") {
        described(out, section);
    } else {
        if (kind == "table") {
            block = legacy_table(section);
        } else if (kind == "schema") {
            block = legacy_schema(section);
        } else if (kind == "report") {
            block = legacy_report(section, sections);
        }
        if (block) {
            out += *block;
        } else {
            append_unsupported_block(out, member(section, "content_md"));
        }
    }
    append_citations(out, member(section, "citations_json"));
    out += "</section>";
}

// ------------------------------------------------------------ version 3

void v3_section(std::string& out, const json::object& section, const ExplorationSectionsById& sections) {
    const auto structured = optional_member(section, "structured_json");
    std::optional<em::ArtifactPayloadV3> payload;
    if (structured) {
        if (auto decoded = em::decode_artifact_payload_v3(*structured)) payload = std::move(*decoded);
    }
    if (!payload || payload->type() != member(section, "kind")) {
        append_unsupported_block(out, member(section, "content_md"));
        return;
    }
    anchor_open(out, section);
    out += "<div class=\"artifact\"><div class=\"artifact-title\">";
    append_escaped_html(out, payload->title);
    if (const auto* report = std::get_if<em::ReportBody>(&payload->body)) {
        out += "</div><p class=\"artifact-context\">";
        append_escaped_html(out, payload->context);
        out += "</p><div class=\"artifact-body\">";
        put_markdown(out, report->summary);
        out += "</div><ol class=\"artifact-links\">";
        for (const auto& entry : report->sections) {
            out += "<li>";
            if (sections.contains(entry.artifact_id)) {
                out += "<a href=\"#exploration-block-" + escaped(entry.artifact_id) + "\">" +
                       link_label(sections, entry.artifact_id) + "</a>";
            } else {
                out += escaped(unavailable);
            }
            out += "<p>" + escaped(entry.takeaway) + "</p></li>";
        }
        out += "</ol></div>";
    } else {
        out += "</div><div class=\"artifact-body\">";
        put_markdown(out, render_artifact_markdown(*payload));
        out += "</div></div>";
    }
    out += "</section>";
}

}  // namespace

ExplorationSectionsById index_exploration_sections(const json::array& sections) {
    ExplorationSectionsById out;
    out.reserve(sections.size());
    for (const auto& s : sections) {
        if (!s.is_object()) continue;
        if (auto id = optional_member(s.get_object(), "id")) out.insert_or_assign(*id, &s.get_object());
    }
    return out;
}

namespace {

void append_unsupported_block(std::string& out, std::string_view content_md) {
    out += "<div class=\"artifact unsupported\"><div class=\"artifact-title\">Unsupported exploration block "
           "schema.</div>";
    if (!text::is_blank(content_md)) {
        out += "<div class=\"artifact-body\">";
        put_markdown(out, content_md);
        out += "</div>";
    }
    out += "</div>";
}

void append_citations(std::string& out, std::string_view citations_json) {
    if (citations_json.empty()) return;
    auto parsed = json::read(citations_json);
    if (!parsed || !parsed->is_array() || parsed->get_array().empty()) return;
    struct Cit {
        std::string_view path;
        std::optional<std::int64_t> start;
        std::optional<std::int64_t> end;
    };
    std::vector<Cit> citations;
    auto line = [](const json::object& c, std::string_view key, std::optional<std::int64_t>& value) {
        const auto* v = json::find(c, key);
        if (v == nullptr || v->is_null()) return true;
        if (!v->is_int64()) return false;
        value = v->get_int64();
        return true;
    };
    for (const auto& item : parsed->get_array()) {
        if (!item.is_object()) return;
        const auto* path = json::find(item.get_object(), "path");
        if (path == nullptr || !path->is_string()) return;
        Cit c{path->get_string(), {}, {}};
        if (!line(item.get_object(), "startLine", c.start) || !line(item.get_object(), "endLine", c.end)) return;
        citations.push_back(c);
    }
    out += "<div class=\"citations\"><div class=\"citations-title\">Sources</div><ul>";
    for (const auto& c : citations) {
        out += "<li><code>";
        append_escaped_html(out, c.path);
        if (c.start) {
            std::string range = ":" + std::to_string(*c.start);
            if (c.end && *c.end != *c.start) range += "-" + std::to_string(*c.end);
            append_escaped_html(out, range);
        }
        out += "</code></li>";
    }
    out += "</ul></div>";
}

void append_section(std::string& out, const json::object& section, const ExplorationSectionsById& sections) {
    const auto* version = json::find(section, "schema_version");
    const std::int64_t v = version && version->is_int64() ? version->get_int64() : 0;
    if (v == 3) {
        v3_section(out, section, sections);
    } else if (v == 4) {
        // Version 4 sections need the document model's metadata and
        // fingerprint checks, which this build does not have yet: they show
        // the fallback.
        append_unsupported_block(out, member(section, "content_md"));
    } else if (v == 1 || v == 2) {
        legacy_section(out, section, sections);
    } else {
        anchor_open(out, section);
        append_unsupported_block(out, member(section, "content_md"));
        out += "</section>";
    }
}

}  // namespace

std::string render_unsupported_block_html(std::string_view content_md) {
    std::string out;
    append_unsupported_block(out, content_md);
    return out;
}

std::string render_citations_html(std::string_view citations_json) {
    std::string out;
    append_citations(out, citations_json);
    return out;
}

std::string render_exploration_section_html(const json::object& section, const ExplorationSectionsById& sections) {
    std::string out;
    append_section(out, section, sections);
    return out;
}

void append_exploration_sections_html(std::string& out, const json::array& sections) {
    const auto by_id = index_exploration_sections(sections);
    std::size_t markdown_bytes = 0;
    for (const auto& s : sections) {
        if (s.is_object()) markdown_bytes += member(s.get_object(), "content_md").size();
    }
    out.reserve(out.size() + markdown_bytes + markdown_bytes / 2 + sections.size() * 512);
    bool first = true;
    for (const auto& s : sections) {
        if (!s.is_object()) continue;
        const std::size_t mark = out.size();
        if (!first) out += '\n';
        const std::size_t start = out.size();
        append_section(out, s.get_object(), by_id);
        // A fragment that is only white space is left out, separator and all.
        if (text::is_blank(std::string_view(out).substr(start))) {
            out.resize(mark);
            continue;
        }
        first = false;
    }
}

}  // namespace dovrel::domains::db
