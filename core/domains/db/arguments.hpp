#pragma once
// Argument readers of the chat, exploration and design arms: the shared
// text readers (settings_args.hpp) and two more for these arms.

#include "base/json.hpp"
#include "core/domains/db/settings_args.hpp"

#include <string>
#include <string_view>

namespace dovrel::domains::db {

using settings_args::optional_text;
using settings_args::required_integer;
using settings_args::required_text;

// True only for the JSON value true.
inline bool flag_arg(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    return v && v->is_bool() && v->get_bool();
}

// A member written out as JSON text; absent reads as "null".
inline std::string member_text(const json::value& args, std::string_view key) {
    const auto* v = json::find(args, key);
    return v ? json::write(*v) : std::string("null");
}

}  // namespace dovrel::domains::db
