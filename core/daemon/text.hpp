#pragma once
// Small text helpers shared by the daemon's start-up and transport code.

#include "base/text.hpp"

#include <string>
#include <string_view>

namespace dovrel::daemon {

inline bool valid_utf8(std::string_view s) { return text::is_valid_utf8(s); }
using text::is_blank;
using text::trim;

// The text as a double-quoted, escaped string, the way error texts are shown
// on standard error: `"a \"b\"\n"`.
std::string debug_quote(std::string_view s);

}  // namespace dovrel::daemon
