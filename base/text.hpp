#pragma once
// Small text helpers every module needs: UTF-8 checks and white-space trims.

#include <string>
#include <string_view>

namespace dovrel::text {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing past U+10FFFF, no truncated sequence).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD (the
// longest valid prefix of a broken sequence counts as one).
std::string decode_lossy_utf8(std::string_view bytes);

// Without ASCII white space (space, tab, LF, CR, FF, VT) at either end.
std::string_view trim(std::string_view s);

// Empty or only ASCII white space.
inline bool is_blank(std::string_view s) { return trim(s).empty(); }

}  // namespace dovrel::text
