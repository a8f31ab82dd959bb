#pragma once
// The system exploration record of a workspace (one `SystemExploration` row
// per workspace) and the collection `systemExploration`. The record's three
// operations answer the same under `systemExploration:<op>` and under the
// `settings` methods `systemExploration<Op>`: both call the functions here.

#include "base/json.hpp"
#include "base/record.hpp"
#include "core/services/db_lifecycle.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::db {

using services::db_lifecycle::DatabasePool;

struct SystemExplorationRow {
    std::string id;
    std::string workspace_id;
    std::string properties_json;
    std::optional<std::string> active_thread_id;
    std::string created_at;
    std::string updated_at;
};

// {"id", "workspace_id", "properties_json", "activeThreadId", "created_at", "updated_at"}
json::value system_exploration_json(const SystemExplorationRow& row);

// The changeset of `updateProperties`: null and absence leave a column.
struct SystemExplorationUpdate {
    std::optional<std::string> properties_json;
    std::optional<std::string> active_thread_id;
};
DOVREL_RECORD(SystemExplorationUpdate, (properties_json, active_thread_id), .closed = false, .positional = true)

// The workspace's record, or none.
dovrel::Result<std::optional<SystemExplorationRow>, services::db_lifecycle::DbError>
find_system_exploration_by_workspace(sqlite::Connection& connection, std::string_view workspace_id);
// The record with that id; not-found when there is none.
dovrel::Result<SystemExplorationRow, services::db_lifecycle::DbError> load_system_exploration(
    sqlite::Connection& connection, std::string_view id);

// The three operations over the request's arguments: the record (`ensure`
// creates it first), the record or null (`get`), the record after the
// update or null (`updateProperties`).
std::expected<json::value, std::string> system_exploration_ensure(const json::value& args, const DatabasePool& database);
std::expected<json::value, std::string> system_exploration_get(const json::value& args, const DatabasePool& database);
std::expected<json::value, std::string> system_exploration_update_properties(const json::value& args,
                                                                           const DatabasePool& database);

// The suggested first questions of the "exploration" view, in order.
inline constexpr std::string_view exploration_view = "exploration";
inline constexpr std::string_view exploration_suggestions[] = {
    "Show the module dependency graph",
    "Explain the authentication and authorization flow",
    "What are the main data models and their relationships?",
    "Map out how API requests flow through the backend",
    "Review the latest commit",
    "Review changes on this branch vs main",
    "Give me a project recap — what's been happening?",
    "What work was done in the last week?",
};
inline constexpr std::string_view overview_seeded_key = "overviewSeededAt";

// The arms of collection `systemExploration`: get, suggestions,
// shouldSeedOverview, ensure, updateProperties.
std::expected<json::value, std::string> handle_system_exploration_command(std::string_view method,
                                                                         const json::value& args,
                                                                         const DatabasePool& database);

}  // namespace dovrel::domains::db
