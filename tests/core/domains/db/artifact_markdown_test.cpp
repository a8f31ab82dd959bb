// Markdown of version 3 exploration artifacts, the Markdown-to-HTML dialect
// of the exported page, and the payload decoder's refusals.

#include "core/domains/db/artifact_markdown.hpp"
#include "core/services/exploration_mcp_server/html_export.hpp"
#include "tests/support/cases.hpp"

#include <gtest/gtest.h>

namespace dovrel::domains::db {
namespace {

namespace em = services::exploration_mcp_server;
using dovrel::testing::for_each_case;

std::string markdown(std::string_view payload_json) {
    auto payload = em::decode_artifact_payload_v3(payload_json);
    EXPECT_TRUE(payload) << payload_json << ": " << (payload ? "" : payload.error());
    return payload ? render_artifact_markdown(*payload) : std::string("<undecoded>");
}

TEST(ArtifactMarkdown, RendersEachKind) {
    struct Case {
        std::string_view name;
        std::string payload;
        std::string expected;
    };
    for_each_case<Case>(
        {
            {"table: header, separator and one line per row; whole numbers without fraction",
             R"({"type":"table","title":"T","context":"","columns":[{"key":"a","label":"A"},{"key":"b","label":"B"}],
                 "rows":[{"cells":{"a":"x","b":2},"citations":[]},{"cells":{"a":1.5,"b":true},"citations":[]}]})",
             "| A | B |\n| --- | --- |\n| x | 2 |\n| 1.5 | true |"},
            {"table cells escape bars and line feeds; null and missing cells are empty; row sources",
             R"({"type":"table","title":"T","context":"","columns":[{"key":"a","label":"A|1"},{"key":"b","label":"B"}],
                 "rows":[{"cells":{"a":"x|y\nz","b":null},"citations":[{"path":"r.rs","startLine":3}]},
                         {"cells":{},"citations":[]}]})",
             "| A\\|1 | B |\n| --- | --- |\n| x\\|y<br>z |  |\nSources: r.rs:3\n|  |  |"},
            {"table without columns has an empty body",
             R"({"type":"table","title":"T","context":"ctx","columns":[],"rows":[]})", "ctx"},
            {"large whole numbers print without exponent",
             R"({"type":"table","title":"T","context":"","columns":[{"key":"a","label":"A"}],
                 "rows":[{"cells":{"a":1e21},"citations":[]},{"cells":{"a":-0.25},"citations":[]}]})",
             "| A |\n| --- |\n| 1000000000000000000000 |\n| -0.25 |"},
            {"schema", R"({"type":"schema","title":"S","context":"","language":"sql","code":"SELECT 1;"})",
             "```sql\nSELECT 1;\n```"},
            {"code map: shapes, escaped labels, edges by position, a dangling edge skipped",
             R"({"type":"code-map","title":"M","context":"","nodes":[
                 {"id":"a","label":"A [x]","responsibility":"starts","citations":[],"path":"a.rs"},
                 {"id":"b","label":"B","responsibility":"db","citations":[{"path":"b.rs","startLine":1,"endLine":4}],"shape":"cylinder"},
                 {"id":"c","label":"C","responsibility":"ends","citations":[],"shape":"circle"}],
                 "edges":[{"from":"a","to":"b","label":"reads \"rows\""},{"from":"a","to":"zz"},{"from":"b","to":"c","label":""}]})",
             "```mermaid\nflowchart TD\n    n0[\"A &#91;x&#93;\"]\n    n1[(\"B\")]\n    n2((\"C\"))\n"
             "    n0 -->|\"reads &quot;rows&quot;\"| n1\n    n1 --> n2\n```\n\nComponents:\n\n"
             "- **A [x]** (`a.rs`): starts\n- **B**: db\nSources: b.rs:1-4\n\n- **C**: ends"},
            {"code map without nodes is empty even with edges",
             R"({"type":"code-map","title":"M","context":"","nodes":[],"edges":[{"from":"a","to":"b"}]})", ""},
            {"trace: participants, numbered steps, labels resolved",
             R"({"type":"trace","title":"T","context":"","participants":[
                 {"id":"ui","label":"App","role":"user-interface"},
                 {"id":"db","label":"Store","role":"external-system","path":"s.rs","citations":[{"path":"s.rs"}]}],
                 "steps":[{"id":"1","label":"Save","kind":"write","actorId":"ui","targetId":"db","action":"writes",
                           "description":"one row","outcome":"stored","citations":[]},
                          {"id":"2","label":"Done","kind":"return","actorId":"ghost","action":"ends","citations":[{"path":"x.rs","startLine":2,"endLine":2}]}]})",
             "## Participants\n\n- **App**: user interface\n- **Store**: external system (`s.rs`)\nSources: s.rs\n\n"
             "## Interactions\n\n1. **Save** (write)\n   App -> Store: writes\n   one row\n   Outcome: stored\n"
             "2. **Done** (return)\n   ghost: ends\nSources: x.rs:2"},
            {"finding without impact, one citation: severity line, empty line, sources",
             R"({"type":"finding","title":"F","context":"","citations":[{"path":"f.rs"}],"claim":"c","basis":"b",
                 "certainty":"inferred","severity":"high"})",
             "## Claim\nc\n\n## Basis\nb\n\nCertainty: inferred\n\nSeverity: high\n\nSources: f.rs"},
            {"finding with impact",
             R"({"type":"finding","title":"F","context":"","citations":[],"claim":"c","basis":"b",
                 "certainty":"verified","severity":"info","impact":"big"})",
             "## Claim\nc\n\n## Basis\nb\n\nCertainty: verified\n\nSeverity: info\n\n## Impact\nbig"},
            {"debug note",
             R"({"type":"debug-note","title":"D","context":"","citations":[],"observation":"o",
                 "hypotheses":[{"id":"h1","statement":"s","status":"ruled-out","evidence":"e"}],
                 "nextChecks":[{"action":"run","expectedSignal":"green"}]})",
             "## Observation\no\n\n## Hypotheses\n\n- **h1** [ruled out]: s\n  Evidence: e\n## Next checks\n\n- run\n"
             "  Expected signal: green"},
            {"recommendation without areas keeps its heading; no benefits heading",
             R"({"type":"recommendation","title":"R","context":"","citations":[],"action":"a","rationale":"r",
                 "affectedAreas":[],"benefits":[],"tradeoffs":["slower"]})",
             "## Action\na\n\n## Rationale\nr\n\n## Affected areas\n\n\n## Tradeoffs\n\n- slower"},
            {"recommendation with areas and benefits",
             R"({"type":"recommendation","title":"R","context":"","citations":[],"action":"a","rationale":"r",
                 "affectedAreas":[{"label":"core","path":"core/","citations":[{"path":"core/a.rs"}]}],
                 "benefits":["fast"],"tradeoffs":[]})",
             "## Action\na\n\n## Rationale\nr\n\n## Affected areas\n\n- **core** (`core/`)\nSources: core/a.rs\n\n"
             "## Benefits\n\n- fast"},
            {"report without sections ends with its heading",
             R"({"type":"report","title":"R","context":"","summary":"sum","sections":[]})", "## Summary\nsum\n\n## Sections"},
            {"report links", R"({"type":"report","title":"R","context":"","summary":"s","sections":[{"artifactId":"a1","takeaway":"t"}]})",
             "## Summary\ns\n\n## Sections\n\n- [t](#exploration-block-a1)"},
            {"text keeps its body; sources after it",
             R"({"type":"text","title":"T","context":"","contentMd":"word\n\n","citations":[{"path":"p.rs"}]})",
             "word\n\n\nSources: p.rs"},
            {"context trimmed, alone when the body is empty",
             R"({"type":"text","title":"T","context":"  ctx  ","contentMd":""})", "ctx"},
            {"context before the body",
             R"({"type":"schema","title":"S","context":" why ","language":"","code":"x"})", "why\n\n```\nx\n```"},
        },
        [](const Case& c) { EXPECT_EQ(markdown(c.payload), c.expected); });
}

TEST(ArtifactMarkdown, DecoderRefusesWhatIsNotAPayload) {
    for (std::string_view bad : {
             R"([])",
             R"({"title":"T","context":"","contentMd":""})",
             R"({"type":"chart","title":"T","context":""})",
             R"({"type":"text","title":"T","contentMd":""})",
             R"({"type":"finding","title":"F","context":"","claim":"c","basis":"b","certainty":"verified","severity":"info"})",
             R"({"type":"finding","title":"F","context":"","citations":[],"claim":"c","basis":"b","certainty":"sure","severity":"info"})",
             R"({"type":"table","title":"T","context":"","columns":[],"rows":[{"cells":{"a":[1]},"citations":[]}]})",
             R"({"type":"text","title":"T","context":"","contentMd":"","citations":[{"path":"a","startLine":-1}]})",
             R"({"type":"text","type":"text","title":"T","context":"","contentMd":""})",
         }) {
        EXPECT_FALSE(em::decode_artifact_payload_v3(bad)) << bad;
    }
    // Unknown members are skipped.
    EXPECT_TRUE(em::decode_artifact_payload_v3(std::string_view(R"({"type":"text","title":"T","context":"","contentMd":"","extra":1})")));
}

TEST(MarkdownToHtml, FollowsTheLineRules) {
    struct Case {
        std::string_view name;
        std::string markdown;
        std::string html;
    };
    for_each_case<Case>(
        {
            {"empty", "", ""},
            {"headings of one to four marks", "# One\n  ## Two  \n#### Four\n##### Five",
             "<h1>One</h1>\n<h2>Two</h2>\n<h4>Four</h4>\n<p>##### Five</p>"},
            {"marks without text are a paragraph", "#\n##   ", "<p>#</p>\n<p>##</p>"},
            {"a list closed by an empty line", "- a\n* b\n\n- c", "<ul>\n<li>a</li>\n<li>b</li>\n</ul>\n<ul>\n<li>c</li>\n</ul>"},
            {"a paragraph or heading closes the list", "- a\ntext\n- b\n# H",
             "<ul>\n<li>a</li>\n</ul>\n<p>text</p>\n<ul>\n<li>b</li>\n</ul>\n<h1>H</h1>"},
            {"everything escaped", "<b>&'\"\n- <i>", "<p>&lt;b&gt;&amp;&#39;&quot;</p>\n<ul>\n<li>&lt;i&gt;</li>\n</ul>"},
            {"carriage returns trimmed", "a\r\n-x\r\n", "<p>a</p>\n<p>-x</p>"},
        },
        [](const Case& c) { EXPECT_EQ(em::markdown_to_html(c.markdown), c.html); });
    EXPECT_EQ(em::escape_markdown_cell("a|b\nc"), "a\\|b<br>c");
    EXPECT_EQ(em::escape_mermaid_label("a&\"'<>[]{}()|`\r\nz"),
              "a&amp;&quot;&#39;&lt;&gt;&#91;&#93;&#123;&#125;&#40;&#41;&#124;&#96;  z");
}

}  // namespace
}  // namespace dovrel::domains::db
