#pragma once
// The small Markdown dialect of exported explorations.

#include <string>
#include <string_view>

namespace dovrel::services::exploration_mcp_server {

// Markdown to HTML, line by line on trimmed lines: "# " to "#### " headings
// (<h1>..<h4>), "- " and "* " list items (one <ul> per run of items, closed
// by an empty line, a heading, a paragraph or the end), every other
// non-empty line a <p>. All text is HTML-escaped; pieces are joined with
// "\n". Cannot fail.
std::string markdown_to_html(std::string_view markdown);
// The same, appended to `out`.
void append_markdown_html(std::string& out, std::string_view markdown);

// A text inside a Markdown table cell: "|" as "\|", then line feeds as "<br>".
std::string escape_markdown_cell(std::string_view text);

}  // namespace dovrel::services::exploration_mcp_server
