// Sections of the exported exploration page, rendered by schema version,
// and one whole page against its golden copy.

#include "core/domains/db/exploration_export.hpp"
#include "core/domains/db/exploration_sections.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace dovrel::domains::db {
namespace {

using dovrel::testing::for_each_case;
using json::object;

constexpr std::string_view unsupported_title =
    "<div class=\"artifact unsupported\"><div class=\"artifact-title\">Unsupported exploration block schema.</div>";

object row(std::string_view id, std::int64_t version, std::string_view kind, json::value structured = nullptr) {
    return object{{"id", id},
                  {"kind", kind},
                  {"title", nullptr},
                  {"description", nullptr},
                  {"content_md", "Body of " + std::string(id)},
                  {"structured_json", structured},
                  {"schema_version", version},
                  {"validation_metadata_json", nullptr},
                  {"citations_json", "[]"},
                  {"fingerprint_json", "{}"},
                  {"stale_status", "unknown"},
                  {"stale_reason", nullptr}};
}

object with(object r, std::initializer_list<std::pair<std::string_view, json::value>> members) {
    for (const auto& [key, value] : members) r[key] = value;
    return r;
}

std::string render(const object& section, const json::array& all = {}) {
    return render_exploration_section_html(section, index_exploration_sections(all));
}

TEST(ExplorationExport, RendersSectionsByVersion) {
    const json::array loaded{with(row("t1", 1, "text"), {{"title", "Named"}}), row("k1", 1, "schema")};
    struct Case {
        std::string_view name;
        object section;
        std::string expected;
    };
    for_each_case<Case>(
        {
            {"version 3 payload of another kind: bare unsupported block with its Markdown",
             row("a", 3, "schema", R"({"type":"table","title":"T","context":"","columns":[],"rows":[]})"),
             std::string(unsupported_title) + "<div class=\"artifact-body\"><p>Body of a</p></div></div>"},
            {"version 3 payload that does not decode", row("a", 3, "text", "{"),
             std::string(unsupported_title) + "<div class=\"artifact-body\"><p>Body of a</p></div></div>"},
            {"version 3 report: context paragraph even when empty, unknown ids as plain text",
             row("r", 3, "report",
                 R"({"type":"report","title":"R","context":"","summary":"# S","sections":[
                     {"artifactId":"t1","takeaway":"one"},{"artifactId":"k1","takeaway":"two"},{"artifactId":"zz","takeaway":"<3"}]})"),
             "<section id=\"exploration-block-r\"><div class=\"artifact\"><div class=\"artifact-title\">R</div>"
             "<p class=\"artifact-context\"></p><div class=\"artifact-body\"><h1>S</h1></div><ol class=\"artifact-links\">"
             "<li><a href=\"#exploration-block-t1\">Named</a><p>one</p></li>"
             "<li><a href=\"#exploration-block-k1\">schema</a><p>two</p></li>"
             "<li>Referenced artifact unavailable<p>&lt;3</p></li></ol></div></section>"},
            {"version 3 citations are not rendered",
             with(row("x", 3, "text", R"({"type":"text","title":"X","context":"","contentMd":"- a","citations":[{"path":"p"}]})"),
                  {{"citations_json", R"([{"path":"p"}])"}}),
             "<section id=\"exploration-block-x\"><div class=\"artifact\"><div class=\"artifact-title\">X</div>"
             "<div class=\"artifact-body\"><ul>\n<li>a</li>\n</ul>\n<p>Sources: p</p></div></div></section>"},
            {"version 4 shows the fallback without anchor", with(row("v", 4, "text"), {{"content_md", " \n "}}),
             std::string(unsupported_title) + "</div>"},
            {"unknown version: anchored fallback", row("u", 7, "text"),
             "<section id=\"exploration-block-u\">" + std::string(unsupported_title) +
                 "<div class=\"artifact-body\"><p>Body of u</p></div></div></section>"},
            {"legacy table with columns but no rows",
             row("t", 2, "table", R"({"columns":[{"key":"a","label":"A"}],"rows":[]})"),
             "<section id=\"exploration-block-t\">" + std::string(unsupported_title) +
                 "<div class=\"artifact-body\"><p>Body of t</p></div></div></section>"},
            {"legacy table: payload title, context, compact values, citations with ranges",
             with(row("t", 2, "table",
                      R"({"title":"Cols","context":"why","columns":[{"key":"a","label":"A"},{"key":"b","label":"B&"}],
                          "rows":[{"cells":{"a":"<x>","b":{"n":1.0}}},{"cells":{"a":null}}]})"),
                  {{"description", "d"},
                   {"citations_json", R"([{"path":"a.rs"},{"path":"b.rs","startLine":5,"endLine":5},{"path":"c.rs","startLine":5,"endLine":9}])"}}),
             "<section id=\"exploration-block-t\"><div class=\"artifact\"><div class=\"artifact-title\">Cols</div>"
             "<p class=\"artifact-description\">d</p><p class=\"artifact-context\">why</p><table class=\"artifact-table\">"
             "<thead><tr><th>A</th><th>B&amp;</th></tr></thead><tbody><tr><td>&lt;x&gt;</td><td>{&quot;n&quot;:1.0}</td></tr>"
             "<tr><td></td><td></td></tr></tbody></table></div><div class=\"citations\"><div class=\"citations-title\">Sources"
             "</div><ul><li><code>a.rs</code></li><li><code>b.rs:5</code></li><li><code>c.rs:5-9</code></li></ul></div>"
             "</section>"},
            {"legacy schema with language badge",
             with(row("s", 1, "schema", R"({"language":"sql","code":"a < b"})"), {{"citations_json", "not json"}}),
             "<section id=\"exploration-block-s\"><div class=\"artifact\">\n    <div class=\"artifact-title\">Schema"
             " <span class=\"artifact-lang\">sql</span></div>\n    \n    \n    <pre class=\"artifact-code\"><code>a &lt; b"
             "</code></pre>\n  </div></section>"},
            {"legacy report: links written even to missing sections",
             row("r", 1, "report", R"({"summary":"sum","blockIds":["t1","gone"]})"),
             "<section id=\"exploration-block-r\"><div class=\"artifact\"><div class=\"artifact-title\">report</div>"
             "<div class=\"artifact-body\"><p>sum</p></div><ul class=\"artifact-links\"><li><a href=\"#exploration-block-t1\">"
             "Named</a></li><li><a href=\"#exploration-block-gone\">Referenced artifact unavailable</a></li></ul></div>"
             "</section>"},
            {"legacy report without a payload renders its Markdown", row("r", 1, "report"),
             "<section id=\"exploration-block-r\"><div class=\"artifact\"><div class=\"artifact-title\">report</div>"
             "<div class=\"artifact-body\"><p>Body of r</p></div></div></section>"},
            {"legacy kind without a renderer", row("z", 1, "trace"),
             "<section id=\"exploration-block-z\">" + std::string(unsupported_title) +
                 "<div class=\"artifact-body\"><p>Body of z</p></div></div></section>"},
            {"hostile id and title are escaped",
             with(row("\"><script>", 1, "text"), {{"title", "<b>"}}),
             "<section id=\"exploration-block-&quot;&gt;&lt;script&gt;\"><div class=\"artifact\"><div class=\"artifact-title\">"
             "&lt;b&gt;</div><div class=\"artifact-body\"><p>Body of &quot;&gt;&lt;script&gt;</p></div></div></section>"},
        },
        [&](const Case& c) { EXPECT_EQ(render(c.section, loaded), c.expected); });
}

std::string golden_path() { return std::string(DOVREL_EXPORT_GOLDEN); }

TEST(ExplorationExport, WholePageMatchesItsGoldenCopy) {
    json::array sections{
        with(row("intro", 1, "text"),
             {{"title", "Overview"},
              {"description", "Where requests go"},
              {"content_md", "## Flow\nRequests enter at the socket.\n- parse\n- route"},
              {"citations_json", R"([{"path":"core/daemon/router.cpp","startLine":10,"endLine":42}])"}}),
        with(row("cols", 2, "table",
                 R"({"title":"Handlers","columns":[{"key":"name","label":"Name"},{"key":"calls","label":"Calls"}],
                     "rows":[{"cells":{"name":"db","calls":12}},{"cells":{"name":"pty","calls":3.5}}]})"),
             {{"citations_json", R"([{"path":"core/domains/db/dispatcher.cpp","startLine":7}])"}}),
        row("map", 3, "code-map",
            R"({"type":"code-map","title":"Modules","context":"The main pieces.","citations":[{"path":"core/CMakeLists.txt"}],
                "nodes":[{"id":"d","label":"Daemon","responsibility":"serves","citations":[],"shape":"stadium"},
                         {"id":"s","label":"Store","responsibility":"keeps rows","citations":[{"path":"core/sqlite/connection.cpp","startLine":1,"endLine":9}]}],
                "edges":[{"from":"d","to":"s","label":"writes"}]})"),
        row("sum", 3, "report",
            R"({"type":"report","title":"Summary","context":"What we found","summary":"All good.\n- two paths",
                "sections":[{"artifactId":"intro","takeaway":"Routing is central"},{"artifactId":"old","takeaway":"Gone"}]})"),
        with(row("blank", 4, "text"), {{"content_md", ""}}),
    };
    const std::string page = exploration_export_document("Routing <review>", "December 18, 2026", sections);
    if (std::getenv("DOVREL_WRITE_GOLDEN") != nullptr) std::ofstream(golden_path(), std::ios::binary) << page;
    std::ifstream in(golden_path(), std::ios::binary);
    ASSERT_TRUE(in) << golden_path();
    std::stringstream golden;
    golden << in.rdbuf();
    EXPECT_EQ(page, golden.str());
    EXPECT_NE(page.find("Exported December 18, 2026 \u00b7 5 sections</div>"), std::string::npos);
}

}  // namespace
}  // namespace dovrel::domains::db
