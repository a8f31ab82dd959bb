#pragma once
// Task search: the task candidates of the palette search, ordered around the
// caller's current project and workspace, checked against the live task
// tables in one statement, one result per live task with its group,
// workspace and project titles.
//
// Ordering: scope bucket first (0 current workspace, 1 current project, 2
// elsewhere); then, for a natural-language query, the palette score; for
// any other query the match rank (the candidate's place in the palette's
// order), whether the title or only the description matched, and the score,
// each score then replaced by 1/(60 + rank within its bucket); then recency
// and id. The sort is stable.

#include "base/json.hpp"
#include "core/domains/db/sql.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dovrel::domains::db {

inline constexpr std::int32_t task_search_default_limit = 20;
inline constexpr std::int32_t task_search_max_limit = 100;

struct TaskSearchQuery {
    std::string query;
    std::string current_project_id;
    std::string current_workspace_id;
    std::optional<std::int32_t> limit;
    std::optional<std::string> project_filter{};
    std::optional<std::string> workspace_filter{};
    std::optional<std::string> status_filter{};
};

// More than two words and none of "-", ".", "/", "\", "_".
bool is_natural_language_query(std::string_view query);

// The results as their JSON objects, in order. A palette or database
// failure is the error; nothing partial is answered.
std::expected<json::array, std::string> search_tasks(sqlite::Connection& connection, const TaskSearchQuery& query);

}  // namespace dovrel::domains::db
