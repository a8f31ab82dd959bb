#pragma once
// The read-only projection of a task that an app window shows: one task
// resolved with its conversation and whether it can be continued, a search
// of such projections, the identity check of every id that crosses the
// presentation boundary, and the error text of every presentation failure
// ("task_presentation:<code>: <message>").
//
// Resolution runs here, in the daemon that owns the task's database. A
// caller that acts for one project (a tool call) passes it as the permitted
// project; a task of another project is then `permission_denied`. The
// desktop passes none.

#include "base/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace dovrel::domains::task_presentation {

inline constexpr std::string_view error_prefix = "task_presentation:";
inline constexpr std::size_t identity_max_bytes = 512;
inline constexpr std::size_t query_max_bytes = 4096;
inline constexpr std::int64_t search_default_limit = 30;
inline constexpr std::int64_t search_max_limit = 100;
inline constexpr std::size_t description_max_chars = 2000;
inline constexpr std::string_view default_environment_id = "local-native";

namespace code {
inline constexpr std::string_view host_unavailable = "host_unavailable";
inline constexpr std::string_view host_ambiguous = "host_ambiguous";
inline constexpr std::string_view task_not_found = "task_not_found";
inline constexpr std::string_view workspace_not_found = "workspace_not_found";
inline constexpr std::string_view environment_mismatch = "environment_mismatch";
inline constexpr std::string_view execution_unavailable = "execution_unavailable";
inline constexpr std::string_view continuation_unavailable = "continuation_unavailable";
inline constexpr std::string_view task_moved = "task_moved";
inline constexpr std::string_view stale_acknowledgement = "stale_acknowledgement";
inline constexpr std::string_view stale_presentation = "stale_presentation";
inline constexpr std::string_view origin_changed = "origin_changed";
inline constexpr std::string_view superseded = "superseded";
inline constexpr std::string_view permission_denied = "permission_denied";
inline constexpr std::string_view idempotency_conflict = "idempotency_conflict";
inline constexpr std::string_view request_capacity = "request_capacity";
inline constexpr std::string_view host_capacity = "host_capacity";
inline constexpr std::string_view invalid_identity = "invalid_identity";
inline constexpr std::string_view query_required = "query_required";
inline constexpr std::string_view query_too_long = "query_too_long";
inline constexpr std::string_view request_expired = "request_expired";
inline constexpr std::string_view presentation_timeout = "presentation_timeout";
inline constexpr std::string_view renderer_failed = "renderer_failed";
inline constexpr std::string_view unknown_command = "unknown_command";
inline constexpr std::string_view task_unavailable = "task_unavailable";
inline constexpr std::string_view task_identity_mismatch = "task_identity_mismatch";
inline constexpr std::string_view task_required = "task_required";
}  // namespace code

inline constexpr std::string_view no_saved_conversation_reason = "No saved conversation is available for this task.";
inline constexpr std::string_view remote_unavailable_reason =
    "This remote workspace has no connected authoritative environment route.";

// "task_presentation:<code>: <message>".
std::string presentation_error(std::string_view code);

// At most 512 bytes, not blank after trimming, no control character.
std::expected<void, std::string> validate_identity(std::string_view value);

// The environment identity this daemon serves ("local-native" until one is
// recorded).
std::string current_environment_id();
void set_current_environment_id(std::string id);

// `ResolvedTask`: {task, conversation, canContinue}, keys in that order.
struct ResolvedTask {
    json::object task;
    json::object conversation;
    bool canContinue = false;

    json::object to_json() const;
    std::string text(std::string_view key) const;  // a string member of `task`, "" when null
    std::optional<std::string> optional_text(std::string_view key) const;
};

// The local resolution: task id, optional environment id and permitted
// project, and whether to load history and the task's full record.
std::expected<ResolvedTask, std::string> resolve_task_presentation(std::string_view task_id,
                                                                   const std::optional<std::string>& environment_id,
                                                                   const std::optional<std::string>& permitted_project_id,
                                                                   bool include_history, bool include_details);

// Validates the id, then resolves with history and details.
std::expected<ResolvedTask, std::string> resolve_task(std::string_view task_id,
                                                      const std::optional<std::string>& environment_id,
                                                      const std::optional<std::string>& permitted_project_id);

struct SearchInput {
    std::string query;
    std::optional<std::string> projectId;
    std::optional<std::string> workspaceId;
    std::optional<std::string> status;
    std::optional<std::int64_t> limit;
};

// Checks the query length, clamps the limit (1..100, 30 when absent) and
// runs the local search.
std::expected<json::array, std::string> search_tasks(const SearchInput& input);

// The search on a JSON argument object ({query, projectId, workspaceId,
// status, limit}).
std::expected<json::array, std::string> search_tasks_local(const json::value& args);

}  // namespace dovrel::domains::task_presentation
