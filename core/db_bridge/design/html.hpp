#pragma once
// HTML escaping of texts placed in the exported pages of explorations.

#include <string>
#include <string_view>

namespace dovrel::domains::db {

// "&" "<" ">" '"' "'" as "&amp;" "&lt;" "&gt;" "&quot;" "&#39;".
std::string escape_html(std::string_view text);
void append_escaped_html(std::string& out, std::string_view text);

}  // namespace dovrel::domains::db
