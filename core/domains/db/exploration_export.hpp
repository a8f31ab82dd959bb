#pragma once
// Fragments of the exported exploration page: each stored section rendered
// by its schema version (1 and 2: by kind from the legacy payloads; 3: the
// artifact payload's Markdown; anything else: the "unsupported" block).
// Every text from a row or payload is HTML-escaped.

#include "base/json.hpp"

#include <string>
#include <string_view>
#include <unordered_map>

namespace dovrel::domains::db {

// Section rows of one export by their `id` (report links resolve here).
using ExplorationSectionsById = std::unordered_map<std::string_view, const json::object*>;

ExplorationSectionsById index_exploration_sections(const json::array& sections);

// One section's fragment; may be empty.
std::string render_exploration_section_html(const json::object& section, const ExplorationSectionsById& sections);
// The red "Unsupported exploration block schema." box, with the section's
// Markdown when that is not blank.
std::string render_unsupported_block_html(std::string_view content_md);
// The "Sources" list of a section's `citations_json`; empty when it does not
// parse or lists nothing.
std::string render_citations_html(std::string_view citations_json);
// Every section's fragment appended in list order, joined with "\n"; blank
// fragments are left out.
void append_exploration_sections_html(std::string& out, const json::array& sections);

}  // namespace dovrel::domains::db
