#include "core/domains/db/exploration_sections.hpp"

#include "base/record.hpp"
#include "base/text.hpp"
#include "core/domains/db/arguments.hpp"
#include "core/domains/db/stored_replies.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/exploration_export.hpp"
#include "core/domains/db/thread_artifacts.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <map>

namespace dovrel::domains::db {

DOVREL_RECORD(NewExplorationThreadSection,
              (id, thread_id, turn_id, run_id, turn_index, section_index, kind, title, description, content_md,
               structured_json, schema_version, artifact_skill, artifact_skill_version, artifact_skill_sha256,
               artifact_skill_activation_id, artifact_revision, validation_metadata_json, supersedes_artifact_id,
               validation_status, created_by, citations_json, fingerprint_json, stale_status, stale_reason,
               stale_checked_at, is_streaming),
              .closed = false)

namespace {

using Reply = DbResult;

const std::string& list_sql() {
    static const std::string sql = "SELECT " + std::string(section_columns) +
                                   " FROM ExplorationThreadSection WHERE thread_id = ?1 "
                                   "ORDER BY turn_index ASC, section_index ASC";
    return sql;
}

constexpr std::string_view insert_sql =
    "INSERT INTO ExplorationThreadSection (id, thread_id, turn_id, run_id, turn_index, section_index, kind, title, "
    "description, content_md, structured_json, schema_version, artifact_skill, artifact_skill_version, "
    "artifact_skill_sha256, artifact_skill_activation_id, artifact_revision, validation_metadata_json, "
    "supersedes_artifact_id, validation_status, created_by, citations_json, fingerprint_json, stale_status, "
    "stale_reason, stale_checked_at, is_streaming) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
    "?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27)";

// A copy with its members in ascending byte order of key.
json::object sorted_object(const json::object& in) {
    std::vector<const json::object::value_type*> members;
    members.reserve(in.size());
    for (const auto& m : in) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) {
        return std::string_view(a->key().data(), a->key().size()) < std::string_view(b->key().data(), b->key().size());
    });
    json::object out;
    out.reserve(members.size());
    for (const auto* m : members) out.emplace(m->key(), m->value());
    return out;
}

std::string_view text_of(const json::object& row, std::string_view key) {
    const auto* v = json::find(row, key);
    if (v == nullptr || !v->is_string()) return {};
    return std::string_view(v->get_string().data(), v->get_string().size());
}

std::string mismatch(const NewExplorationThreadSection& r, std::string_view what, std::string_view value) {
    std::string out = "section ";
    out.append(r.id).append(" has mismatched ").append(what).append(" ").append(value);
    return framed(out);
}

// The request's value is decoded as it stands: the dispatcher has read it
// once already.
Stored<std::vector<NewExplorationThreadSection>> decode_sections(const json::value& sections) {
    auto decoded = record::from_json<std::vector<NewExplorationThreadSection>>(sections);
    if (!decoded) return std::unexpected(framed(decoded.error().message));
    return std::move(*decoded);
}

sqlite::Result<void> bind_section(sqlite::Statement& s, const NewExplorationThreadSection& r) {
    auto text = [](const std::optional<std::string>& v) {
        return v ? SqlParam(std::string_view(*v)) : SqlParam(nullptr);
    };
    return bind_params(
        s, {r.id, r.thread_id, r.turn_id, text(r.run_id), std::int64_t{r.turn_index}, std::int64_t{r.section_index},
            r.kind, text(r.title), text(r.description), r.content_md, text(r.structured_json),
            std::int64_t{r.schema_version.value_or(1)}, text(r.artifact_skill), text(r.artifact_skill_version),
            text(r.artifact_skill_sha256), text(r.artifact_skill_activation_id),
            std::int64_t{r.artifact_revision.value_or(0)}, std::string_view(r.validation_metadata_json.value_or("{}")),
            text(r.supersedes_artifact_id), std::string_view(*r.validation_status), std::string_view(*r.created_by),
            r.citations_json, r.fingerprint_json, r.stale_status, text(r.stale_reason), text(r.stale_checked_at),
            std::int64_t{r.is_streaming ? 1 : 0}});
}

// ------------------------------------------------------------ methods

Reply sections_list(const json::value& args, const DatabasePool& pool) {
    auto thread_id = required_text(args, "threadId");
    if (!thread_id) return std::unexpected(std::move(thread_id.error()));
    return reply_of(exploration_sections_list(pool, *thread_id));
}

Reply sections_replace_turn(const json::value& args, const DatabasePool& pool) {
    static const json::value absent;
    const auto* member = json::find(args, "sections");
    const json::value& sections = member ? *member : absent;
    const auto turn_index = required_integer(args, "turnIndex");
    if (!turn_index) return std::unexpected(std::move(turn_index.error()));
    auto thread_id = required_text(args, "threadId");
    if (!thread_id) return std::unexpected(std::move(thread_id.error()));
    auto turn_id = required_text(args, "turnId");
    if (!turn_id) return std::unexpected(std::move(turn_id.error()));
    const bool streaming = flag_arg(args, "isStreaming");
    return reply_of(exploration_sections_replace_turn(pool, *thread_id, *turn_id, *turn_index, streaming,
                                                      sections));
}

Reply sections_refresh_freshness(const json::value& args) {
    auto thread_id = required_text(args, "threadId");
    if (!thread_id) return std::unexpected(std::move(thread_id.error()));
    auto project_path = required_text(args, "projectPath");
    if (!project_path) return std::unexpected(std::move(project_path.error()));
    auto anchor_mode = required_text(args, "anchorMode");
    if (!anchor_mode) return std::unexpected(std::move(anchor_mode.error()));
    const auto anchor_ref = optional_text(args, "anchorRef");
    if (*anchor_mode == "ref") {
        const auto blank = !anchor_ref || std::all_of(anchor_ref->begin(), anchor_ref->end(),
                                                      [](unsigned char ch) { return std::isspace(ch) != 0; });
        if (blank) return std::unexpected(std::string(anchor_ref_required));
    } else if (*anchor_mode != "live") {
        return std::unexpected(std::string(unsupported_anchor_mode_prefix) + std::string(*anchor_mode));
    }
    // A ref is handed to git as a revision; one that reads as an option is
    // refused before anything runs.
    if (anchor_ref && anchor_ref->starts_with('-')) return std::unexpected(std::string(anchor_ref_option_like));
    return std::unexpected(std::string(freshness_not_available));
}

Reply sections_grouped_by_turn(const json::value& args, const DatabasePool& pool) {
    auto thread_id = required_text(args, "threadId");
    if (!thread_id) return std::unexpected(std::move(thread_id.error()));
    auto rows = exploration_sections_list(pool, *thread_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::map<std::int64_t, std::vector<const json::object*>> groups;
    for (const auto& row : *rows) {
        const auto& section = row.as_object();
        groups[section.at("turn_index").to_number<std::int64_t>()].push_back(&section);
    }
    json::array out;
    out.reserve(groups.size());
    for (const auto& [turn_index, sections] : groups) {
        json::array members;
        members.reserve(sections.size());
        for (const auto* s : sections) members.emplace_back(sorted_object(*s));
        json::object group;
        group.emplace("sections", std::move(members));
        group.emplace("turnId", json::text_value(text_of(*sections.front(), "turn_id")));
        group.emplace("turnIndex", turn_index);
        out.emplace_back(std::move(group));
    }
    return json::value(std::move(out));
}

Reply list_active_drafts(const json::value& args) {
    auto thread_id = required_text(args, "threadId");
    if (!thread_id) return std::unexpected(std::move(thread_id.error()));
    // The drafts live in the exploration MCP server, which this build does
    // not run.
    return std::unexpected(std::string(exploration_server_not_running));
}

std::string local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%B %e, %Y", &local);
    return std::string(buffer, n);
}

Reply export_html(const json::value& args, const DatabasePool& pool) {
    auto thread_id = required_text(args, "threadId");
    if (!thread_id) return std::unexpected(std::move(thread_id.error()));
    auto title = required_text(args, "title");
    if (!title) return std::unexpected(std::move(title.error()));
    auto rows = exploration_sections_list(pool, *thread_id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return json::value(json::text_value(exploration_export_document(*title, local_date(), *rows)));
}

// `threadArtifacts:*` of `exploration` and `visualizer`: the set arrives as
// the `artifacts` value.
Reply thread_artifact_method(ThreadArtifactKind kind, std::string_view operation, const json::value& args,
                             const DatabasePool& pool) {
    if (operation == "replace") {
        const std::string artifacts = member_text(args, "artifacts");
        auto thread_id = required_text(args, "threadId");
        if (!thread_id) return std::unexpected(std::move(thread_id.error()));
        return reply_of(thread_artifacts_replace(pool, kind, *thread_id, artifacts));
    }
    auto thread_id = required_text(args, "threadId");
    if (!thread_id) return std::unexpected(std::move(thread_id.error()));
    if (operation == "list") return reply_of(thread_artifacts_list(pool, kind, *thread_id));
    return reply_of(thread_artifacts_clear(pool, kind, *thread_id));
}

constexpr std::string_view thread_artifacts_prefix = "threadArtifacts:";

bool is_thread_artifact_method(std::string_view method) {
    if (!method.starts_with(thread_artifacts_prefix)) return false;
    const auto operation = method.substr(thread_artifacts_prefix.size());
    return operation == "list" || operation == "replace" || operation == "clear";
}

// ------------------------------------------------------------ export page

constexpr std::string_view page_head =
    "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>";
constexpr std::string_view page_style =
    "</title>\n<style>\n"
    "  * { margin: 0; padding: 0; box-sizing: border-box; }\n"
    "  body {\n"
    "    font-family: \"SF Pro\";\n"
    "    color: #1a1a1a;\n"
    "    padding: 48px 56px;\n"
    "    font-size: 13px;\n"
    "    line-height: 1.7;\n"
    "    overflow-wrap: break-word;\n"
    "  }\n"
    "  h1 { font-size: 24px; font-weight: 700; margin-bottom: 4px; color: #111; }\n"
    "  .subtitle { color: #666; font-size: 11px; margin-bottom: 32px; border-bottom: 1px solid #e5e5e5; "
    "padding-bottom: 16px; }\n"
    "  p { margin-bottom: 10px; }\n"
    "  ul, ol { padding-left: 24px; margin: 8px 0; }\n"
    "  li { margin-bottom: 5px; }\n"
    "  h2 { font-size: 18px; font-weight: 600; margin: 28px 0 12px; color: #111; }\n"
    "  h3 { font-size: 15px; font-weight: 600; margin: 20px 0 8px; color: #222; }\n"
    "  h4 { font-size: 13px; font-weight: 600; margin: 16px 0 6px; color: #333; }\n"
    "  pre, code { font-family: \"SF Mono\", Menlo, Monaco, \"Courier New\", monospace; font-size: 11px; }\n"
    "  pre {\n"
    "    background: #f8f8f8;\n"
    "    border: 1px solid #e0e0e0;\n"
    "    border-radius: 4px;\n"
    "    padding: 10px 12px;\n"
    "    margin: 10px 0;\n"
    "    white-space: pre-wrap;\n"
    "  }\n"
    "  code { background: #f0f0f0; padding: 1px 4px; border-radius: 3px; }\n"
    "  pre code { background: none; padding: 0; }\n"
    "  .artifact {\n"
    "    border: 1px solid #d0d5dd;\n"
    "    border-radius: 8px;\n"
    "    margin: 16px 0;\n"
    "    overflow: hidden;\n"
    "    background: #fff;\n"
    "    box-shadow: 0 1px 2px rgba(0,0,0,0.04);\n"
    "  }\n"
    "  .artifact-title {\n"
    "    font-weight: 600;\n"
    "    font-size: 12px;\n"
    "    padding: 10px 14px;\n"
    "    background: #f8f9fa;\n"
    "    border-bottom: 1px solid #e5e7eb;\n"
    "    color: #1a1a1a;\n"
    "  }\n"
    "  .artifact-lang {\n"
    "    font-weight: 400;\n"
    "    font-size: 10px;\n"
    "    color: #666;\n"
    "    text-transform: uppercase;\n"
    "    letter-spacing: 0.5px;\n"
    "    margin-left: 6px;\n"
    "  }\n"
    "  .artifact-description { padding: 4px 14px 0; font-size: 11px; color: #666; line-height: 1.5; }\n"
    "  .artifact-context { padding: 4px 14px 0; font-size: 11px; color: #444; line-height: 1.5; }\n"
    "  .artifact-body { padding: 12px 14px; font-size: 12px; line-height: 1.6; }\n"
    "  .artifact-code {\n"
    "    margin: 0;\n"
    "    border: none;\n"
    "    border-radius: 0;\n"
    "    background: #0f172a;\n"
    "    color: #e2e8f0;\n"
    "    padding: 14px;\n"
    "    overflow-x: auto;\n"
    "  }\n"
    "  .artifact-table {\n"
    "    width: 100%;\n"
    "    border-collapse: collapse;\n"
    "    font-size: 11px;\n"
    "  }\n"
    "  .artifact-table th {\n"
    "    background: #f8f9fa;\n"
    "    font-weight: 600;\n"
    "    text-align: left;\n"
    "    padding: 8px 10px;\n"
    "    border-bottom: 1px solid #e5e7eb;\n"
    "  }\n"
    "  .artifact-table td {\n"
    "    padding: 8px 10px;\n"
    "    border-bottom: 1px solid #f0f0f0;\n"
    "    vertical-align: top;\n"
    "  }\n"
    "  .unsupported {\n"
    "    padding: 12px 14px;\n"
    "    color: #b91c1c;\n"
    "    background: #fef2f2;\n"
    "    border-color: #fecaca;\n"
    "  }\n"
    "  .citations {\n"
    "    margin: -8px 0 16px;\n"
    "    padding: 8px 14px;\n"
    "    border: 1px solid #e5e7eb;\n"
    "    border-top: none;\n"
    "    border-radius: 0 0 8px 8px;\n"
    "    color: #475569;\n"
    "    font-size: 10px;\n"
    "  }\n"
    "  .citations-title { font-weight: 700; margin-bottom: 4px; }\n"
    "</style>\n</head>\n<body>\n  <h1>";

}  // namespace

// ------------------------------------------------------------ operations

Stored<json::array> exploration_sections_list(sqlite::Connection& c, std::string_view thread_id) {
    return select_rows(c, list_sql(), {thread_id});
}

Stored<json::array> exploration_sections_list(const DatabasePool& pool, std::string_view thread_id) {
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    return exploration_sections_list(**c, thread_id);
}

Stored<std::vector<NewExplorationThreadSection>> build_exploration_section_rows(
    std::vector<NewExplorationThreadSection> records, std::string_view thread_id, std::string_view turn_id,
    std::int64_t turn_index, bool is_streaming) {
    for (auto& r : records) {
        if (r.thread_id != thread_id) return std::unexpected(mismatch(r, "thread_id", r.thread_id));
        if (r.turn_id != turn_id) return std::unexpected(mismatch(r, "turn_id", r.turn_id));
        if (r.turn_index != turn_index) return std::unexpected(mismatch(r, "turn_index", std::to_string(r.turn_index)));
        if (r.created_by != "system" && r.created_by != "user") r.created_by = "agent";
        if (r.validation_status != "repaired" && r.validation_status != "valid_source_checked" &&
            r.validation_status != "valid_source_unverified_remote") {
            r.validation_status = "valid";
        }
        r.is_streaming = is_streaming;
        if (!r.schema_version || *r.schema_version < 1) r.schema_version = 1;
    }
    return records;
}

Stored<json::array> exploration_sections_replace_turn(const DatabasePool& pool, std::string_view thread_id,
                                                      std::string_view turn_id, std::int64_t turn_index,
                                                      bool is_streaming, const json::value& sections) {
    auto records = decode_sections(sections);
    if (!records) return std::unexpected(std::move(records.error()));
    auto c = checkout(pool);
    if (!c) return std::unexpected(std::move(c.error()));
    sqlite::Connection& connection = **c;
    const std::string now = now_sql_datetime();
    return in_transaction(connection, [&]() -> Stored<json::array> {
        auto rows = build_exploration_section_rows(std::move(*records), thread_id, turn_id, turn_index, is_streaming);
        if (!rows) return std::unexpected(std::move(rows.error()));
        auto deleted = execute(connection, "DELETE FROM ExplorationThreadSection WHERE thread_id = ?1 AND turn_id = ?2",
                               {thread_id, turn_id});
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        auto insert = connection.prepare(insert_sql);
        if (!insert) return std::unexpected(framed(insert.error()));
        for (const auto& row : *rows) {
            if (auto bound = bind_section(*insert, row); !bound) return std::unexpected(framed(bound.error()));
            if (auto ran = insert->run(); !ran) return std::unexpected(framed(ran.error()));
            if (auto reset = insert->reset(); !reset) return std::unexpected(framed(reset.error()));
        }
        auto touched = execute(connection, "UPDATE ExplorationThread SET updated_at = ?1 WHERE id = ?2", {now, thread_id});
        if (!touched) return std::unexpected(std::move(touched.error()));
        return exploration_sections_list(connection, thread_id);
    });
}

std::string exploration_export_document(std::string_view title, std::string_view date, const json::array& sections) {
    const std::string escaped_title = escape_html(title);
    const std::size_t count = sections.size();
    std::string out;
    out.append(page_head).append(escaped_title).append(page_style).append(escaped_title);
    out.append("</h1>\n  <div class=\"subtitle\">Exported ").append(escape_html(date)).append(" \u00b7 ");
    out.append(std::to_string(count)).append(" section").append(count == 1 ? "" : "s").append("</div>\n  ");
    // Sections in list order; report links resolve among all of them.
    append_exploration_sections_html(out, sections);
    out.append("\n</body>\n</html>");
    return out;
}

// ------------------------------------------------------------ collections

DbResult handle_exploration_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (method == "sections:list") return sections_list(args, database);
    if (method == "sections:replaceTurn") return sections_replace_turn(args, database);
    if (method == "sections:refreshFreshness") return sections_refresh_freshness(args);
    if (method == "sections:groupedByTurn") return sections_grouped_by_turn(args, database);
    if (method == "listActiveDrafts") return list_active_drafts(args);
    if (method == "exportHtml") return export_html(args, database);
    if (is_thread_artifact_method(method)) {
        return thread_artifact_method(ThreadArtifactKind::exploration, method.substr(thread_artifacts_prefix.size()),
                                      args, database);
    }
    return std::unexpected(unknown_method_error("exploration", method));
}

DbResult handle_visualizer_command(std::string_view method, const json::value& args, const DatabasePool& database) {
    if (is_thread_artifact_method(method)) {
        return thread_artifact_method(ThreadArtifactKind::visualizer, method.substr(thread_artifacts_prefix.size()),
                                      args, database);
    }
    return std::unexpected(unknown_method_error("visualizer", method));
}

}  // namespace dovrel::domains::db
