#pragma once
// Small text helpers shared by the daemon's start-up and transport code.

#include <string>
#include <string_view>

namespace dovrel::daemon {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool valid_utf8(std::string_view s);

// Without white space (space, tab, CR, LF, FF, VT) at either end.
std::string_view trim(std::string_view s);

bool is_blank(std::string_view s);

// The text as a double-quoted, escaped string, the way error texts are shown
// on standard error: `"a \"b\"\n"`.
std::string debug_quote(std::string_view s);

}  // namespace dovrel::daemon
