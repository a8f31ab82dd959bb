#pragma once
// The `layout` collection of the `db` domain: where the desktop's panels
// are, so that the window comes back as the user left it.
//
//   app layout        per project: bottom panel flags, panel tree, panel
//                     sizes, expanded explorer folders (opaque JSON texts)
//   sidebar state     per workspace: left panel, right panel stack (cleaned
//                     to known ids, each once), fullscreen panel, scope
//   dialog geometry   per workspace and dialog kind, and per task as deltas
//   navigation        one application-wide back/forward list (200 entries)
//   file/panel tabs   per project (workspace NULL) or per workspace; the
//                     two scopes never touch each other
//
// Arguments are read, and arrays decoded, before a connection is taken.
// Lists are replaced whole in one transaction: a failing row leaves the
// previous list. Single-row reads never create rows.

#include "core/domains/db/dispatcher.hpp"

#include <string>
#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view layout_collection = "layout";

// At most this many entries of a saved navigation history are kept (the
// last ones of the list).
inline constexpr std::size_t navigation_history_limit = 200;
// A tab listing returns at most this many rows.
inline constexpr std::int64_t tab_listing_limit = 500;

DbResult handle_layout_command(std::string_view method, const json::value& args, const DatabasePool& database);

// The right panel stack as stored: the known right panel ids of the JSON
// array of strings, each once at the place of its last occurrence, as
// compact JSON; "[]" when the text is not such an array.
std::string normalize_right_panel_stack(std::string_view text);

}  // namespace dovrel::domains::db
