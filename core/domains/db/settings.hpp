#pragma once
// The `settings` collection of the `db` domain: one handler over 34 methods
// (application settings, suggestion cache, skill usage, system exploration,
// arch sessions, conflict worktree records and the CI/CD configuration with
// its rules, presets and watches). It decodes the argument text once,
// before it compares the method name, so text that is not JSON fails every
// method alike; each method reads its members from that one value in the
// order its arguments are listed.

#include "base/json.hpp"
#include "core/services/db_lifecycle.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

inline constexpr std::string_view settings_collection = "settings";

// The handler the dispatcher calls for collection `settings`.
std::expected<json::value, std::string> handle_settings_command(std::string_view method, std::string_view args_text,
                                                               const services::db_lifecycle::DatabasePool& database);

}  // namespace dovrel::domains::db
