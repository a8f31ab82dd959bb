// The child-task delivery arms of `tasks`: a parent's children with their
// delivery backlog, putting dead-lettered deliveries of a child back into
// delivery, and the parent's acceptance of a completed child's output.

#include "base/log.hpp"
#include "base/result.hpp"
#include "core/db_bridge/database_service.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/sql.hpp"
#include "core/domains/db/task_requests.hpp"
#include "core/daemon/startup_subscribers.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "core/services/tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

namespace dovrel::domains::db {
namespace {

namespace sessions = services::task_agent_sessions;
using services::db_lifecycle::transaction_abort_error;
using services::db_lifecycle::with_transaction;
using settings_args::fail;
using settings_args::required_text;

constexpr std::string_view delivery_retry_reason = "delegation_delivery_retry";

// ------------------------------------------------------- delegation errors

// A delegation failure travels through a transaction as
// "dovrel-task-delegation-error:<kind>|<message>".
constexpr std::string_view delegation_error_prefix = "dovrel-task-delegation-error:";
constexpr std::array<std::string_view, 29> delegation_error_kinds = {
    "missing_task_context", "permission_denied", "workspace_not_found", "workspace_selection_conflict",
    "delegation_depth_exceeded", "invalid_title", "invalid_prompt", "provider_not_configured", "provider_unavailable",
    "model_unavailable", "reasoning_level_invalid", "permission_profile_unavailable", "child_not_found",
    "not_child_owner", "provider_mismatch", "invalid_child_state", "terminal_capacity_exceeded", "launch_failed",
    "output_not_ready", "output_cursor_invalid", "task_not_found", "task_not_active", "task_switching",
    "terminal_session_mismatch", "active_turn_unknown", "no_active_turn", "active_turn_not_steerable",
    "provider_steer_unavailable", "steer_delivery_failed"};

constexpr std::string_view no_parent_session_message = "The parent Task has no active session for child completion.";
constexpr std::string_view not_direct_child_message = "The Task is not a direct child of the owning parent Task.";
constexpr std::string_view child_not_found_message = "The child Task was not found.";
constexpr std::string_view child_without_session_message = "The child Task has no active agent session.";
constexpr std::string_view child_not_completed_message =
    "The child Task must be durably completed before its output can be accepted.";
constexpr std::string_view operation_failed_message = "The child Task operation could not be completed.";
constexpr std::string_view retry_not_owner_message = "not_child_owner: child Task is not directly delegated by this parent Task";

DbError delegation_error(std::string_view kind, std::string_view message) {
    return transaction_abort_error(fmt::format("{}{}|{}", delegation_error_prefix, kind, message));
}

// "<kind>: <message>" of a delegation failure; any other failure is the
// operation failure.
std::string delegation_failure_text(std::string_view text) {
    if (text.starts_with(delegation_error_prefix)) {
        const std::string_view rest = text.substr(delegation_error_prefix.size());
        const auto bar = rest.find('|');
        if (bar != std::string_view::npos &&
            std::ranges::find(delegation_error_kinds, rest.substr(0, bar)) != delegation_error_kinds.end()) {
            return fmt::format("{}: {}", rest.substr(0, bar), rest.substr(bar + 1));
        }
    }
    return fmt::format("launch_failed: {}", operation_failed_message);
}

// ------------------------------------------------------- events afterwards

// "workspace:dataChanged" for the task's delegations, when the task has a
// place; nothing otherwise.
void publish_delegation_changed(sqlite::Connection& c, std::string_view task_id) {
    auto scope = prepare_bound(c,
                               "SELECT p.id AS project_id, w.id AS workspace_id FROM Task t JOIN TaskGroup tg ON tg.id "
                               "= t.group_id JOIN Board b ON b.id = tg.board_id JOIN Workspace w ON w.id = "
                               "b.workspace_id JOIN Project p ON p.id = w.project_id WHERE t.id = ?1 LIMIT 1",
                               {task_id});
    if (!scope) return;
    auto found = step(*scope);
    if (!found || !*found) return;
    runtime::event_emitter::emit(std::string(daemon::subscriber_events::workspace_data_changed),
                                 json::write(json::object{{"projectId", json::text_value(scope->column_text(0))},
                                                          {"workspaceId", json::text_value(scope->column_text(1))},
                                                          {"taskId", json::text_value(task_id)},
                                                          {"entity", "taskDelegation"},
                                                          {"operation", "update"}}));
}

void request_input_dispatch(std::string_view task_id, std::string_view reason, std::int64_t attempt) {
    if (task_id.empty()) return;
    runtime::event_emitter::emit(std::string(daemon::subscriber_events::task_input_dispatch_requested),
                                 json::write(json::object{{"taskId", json::text_value(task_id)},
                                                          {"reason", json::text_value(reason)},
                                                          {"attempt", attempt}}));
}

// ------------------------------------------------------------------- rows

Result<std::optional<std::string>, DbError> find_delegation_for_child(sqlite::Connection& c, std::string_view parent,
                                                                      std::string_view child) {
    return first_text(c, "SELECT id FROM TaskDelegation WHERE parent_task_id = ?1 AND child_task_id = ?2 LIMIT 1",
                      {parent, child});
}

Result<std::int64_t, DbError> reschedule_dead_lettered_events(sqlite::Connection& c, std::string_view delegation_id) {
    return execute(c,
                   "UPDATE TaskDelegationEvent SET delivery_state = 'pending', notification_attempts = 0, "
                   "consecutive_delivery_failures = 0, next_notification_at = CURRENT_TIMESTAMP, last_notified_at = "
                   "NULL, lease_token = NULL, lease_expires_at = NULL, last_delivery_error = NULL, dead_lettered_at = "
                   "NULL, dead_letter_reason = NULL, updated_at = CURRENT_TIMESTAMP WHERE task_delegation_id = ?1 AND "
                   "acknowledged_at IS NULL AND dead_lettered_at IS NOT NULL",
                   {delegation_id});
}

// The child's status time when both its task and its run say completed at
// the same status time.
Result<std::string, DbError> check_child_completion_acceptable(const services::tasks::TaskRow& child,
                                                               const sessions::TaskAgentSession& session) {
    using shared::task_status::AgentStatus;
    using shared::task_status::parse_agent_status;
    if (parse_agent_status(child.agent_status) != AgentStatus::completed ||
        parse_agent_status(session.agent_status) != AgentStatus::completed || !child.agent_status_updated_at ||
        child.agent_status_updated_at != session.agent_status_updated_at) {
        return std::unexpected(delegation_error("invalid_child_state", child_not_completed_message));
    }
    return *child.agent_status_updated_at;
}

// The delegation records what it accepted; the child's pending events are
// delivered and acknowledged. The number of events acknowledged.
Result<std::int64_t, DbError> accept_child_completion(sqlite::Connection& c, std::string_view delegation_id,
                                                      std::string_view parent_session_id,
                                                      std::string_view child_session_id, std::string_view status_time) {
    DOVREL_TRY(execute(c,
                       "UPDATE TaskDelegation SET completion_accepted_parent_task_agent_session_id = ?1, "
                       "completion_accepted_child_task_agent_session_id = ?2, completion_accepted_status_updated_at = "
                       "?3, completion_accepted_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE id = ?4",
                       {parent_session_id, child_session_id, status_time, delegation_id}));
    return execute(c,
                   "UPDATE TaskDelegationEvent SET delivery_state = 'delivered', lease_token = NULL, lease_expires_at = "
                   "NULL, next_notification_at = NULL, delivered_parent_task_agent_session_id = ?1, delivered_at = "
                   "COALESCE(delivered_at, CURRENT_TIMESTAMP), acknowledged_parent_task_agent_session_id = ?1, "
                   "acknowledged_at = CURRENT_TIMESTAMP, updated_at = CURRENT_TIMESTAMP WHERE task_delegation_id = ?2 "
                   "AND acknowledged_at IS NULL",
                   {parent_session_id, delegation_id});
}

// ----------------------------------------------------------------- methods

DbResult list_children(const json::value& args, const DatabasePool& database) {
    auto parent = DOVREL_TRY(required_text(args, "parentTaskId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    // Children in the trash or without a run are left out.
    auto rows = prepare_bound(
        **c,
        "SELECT t.id AS task_id, w.id AS workspace_id, t.title AS title, td.provider AS provider, tas.agent_model AS "
        "model, tas.agent_reasoning_level AS reasoning_level, tas.agent_status AS status, (SELECT e.output_cursor FROM "
        "TaskDelegationEvent e WHERE e.task_delegation_id = td.id ORDER BY e.sequence DESC, e.id DESC LIMIT 1) AS "
        "latest_output_cursor, (SELECT COUNT(*) FROM TaskDelegationEvent e WHERE e.task_delegation_id = td.id AND "
        "e.acknowledged_at IS NULL) AS pending_event_count, (SELECT COUNT(*) FROM TaskDelegationEvent e WHERE "
        "e.task_delegation_id = td.id AND e.acknowledged_at IS NULL AND e.dead_lettered_at IS NOT NULL) AS "
        "dead_letter_event_count, td.created_at AS created_at FROM TaskDelegation td JOIN Task t ON t.id = "
        "td.child_task_id AND t.deleted_at IS NULL JOIN TaskAgentSession tas ON tas.id = t.active_agent_session_id "
        "JOIN TaskGroup tg ON tg.id = t.group_id JOIN Board b ON b.id = tg.board_id JOIN Workspace w ON w.id = "
        "b.workspace_id WHERE td.parent_task_id = ?1 ORDER BY td.created_at ASC, td.id ASC",
        {parent});
    if (!rows) return fail(rows.error());
    auto optional = [](const std::optional<std::string>& v) { return v ? json::text_value(*v) : json::value(nullptr); };
    json::array out;
    for (;;) {
        auto found = step(*rows);
        if (!found) return fail(found.error());
        if (!*found) break;
        const std::int64_t dead = rows->column_int(9);
        out.push_back(json::object{
            {"taskId", json::text_value(rows->column_text(0))},
            {"workspaceId", json::text_value(rows->column_text(1))},
            {"title", json::text_value(rows->column_text(2))},
            {"provider", json::text_value(rows->column_text(3))},
            {"model", json::text_value(rows->column_text(4))},
            {"reasoningLevel", optional(rows->column_optional_text(5))},
            {"status", json::text_value(services::tasks::agent_status_name(
                           shared::task_status::parse_agent_status(rows->column_text(6))))},
            {"latestOutputCursor", optional(rows->column_optional_text(7))},
            {"pendingEventCount", rows->column_int(8)},
            {"deadLetterEventCount", dead},
            {"deliveryNeedsAttention", dead >= 1},
            {"createdAt", json::text_value(rows->column_text(10))},
        });
    }
    return json::value(std::move(out));
}

// Parent run statuses from which a retried delivery can be taken up.
constexpr std::array<std::string_view, 10> retry_capable_statuses = {
    "active", "idle", "starting", "spawning", "preparing_terminal", "starting_agent", "running", "needs_input",
    "waiting", "completed"};

DbResult retry_child_delivery(const json::value& args, const DatabasePool& database) {
    auto parent = DOVREL_TRY(required_text(args, "parentTaskId"));
    auto child = DOVREL_TRY(required_text(args, "childTaskId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    struct Outcome {
        std::string status;
        std::int64_t reset = 0;
        std::optional<std::string> parent_status;
    };
    auto decided = with_transaction(**c, [&](sqlite::Connection& conn) -> Result<Outcome, DbError> {
        const auto delegation = DOVREL_TRY(find_delegation_for_child(conn, parent, child));
        if (!delegation) return std::unexpected(transaction_abort_error(std::string(retry_not_owner_message)));
        const auto session = DOVREL_TRY(sessions::find_active_session_for_task(conn, parent));
        Outcome outcome{.status = "parent_recovery_required", .reset = 0, .parent_status = std::nullopt};
        if (session) outcome.parent_status = session->agent_status;
        if (session && std::ranges::find(retry_capable_statuses, session->agent_status) != retry_capable_statuses.end()) {
            outcome.reset = DOVREL_TRY(reschedule_dead_lettered_events(conn, *delegation));
            outcome.status = outcome.reset > 0 ? "scheduled" : "nothing_to_retry";
        }
        return outcome;
    });
    if (!decided) return fail(decided.error());
    if (decided->status == "scheduled") {
        publish_delegation_changed(**c, parent);
        request_input_dispatch(parent, delivery_retry_reason, 0);
    }
    return json::object{{"parentTaskId", json::text_value(parent)},
                        {"childTaskId", json::text_value(child)},
                        {"status", json::text_value(decided->status)},
                        {"resetEventCount", decided->reset},
                        {"parentStatus", decided->parent_status ? json::text_value(*decided->parent_status)
                                                                : json::value(nullptr)}};
}

DbResult acknowledge_child_completion(const json::value& args, const DatabasePool& database) {
    auto parent = DOVREL_TRY(required_text(args, "parentTaskId"));
    auto child = DOVREL_TRY(required_text(args, "childTaskId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto accepted = with_transaction(**c, [&](sqlite::Connection& conn) -> Result<std::int64_t, DbError> {
        auto active = prepare_bound(
            conn, "SELECT Task.active_agent_session_id FROM Task WHERE Task.id = ?1 AND Task.deleted_at IS NULL LIMIT 1",
            {parent});
        if (!active) return std::unexpected(active.error());
        if (!DOVREL_TRY(step(*active)) || !active->column_optional_text(0)) {
            return std::unexpected(delegation_error("permission_denied", no_parent_session_message));
        }
        const std::string parent_session = active->column_text(0);
        const auto delegation = DOVREL_TRY(find_delegation_for_child(conn, parent, child));
        if (!delegation) return std::unexpected(delegation_error("not_child_owner", not_direct_child_message));
        const auto child_row = DOVREL_TRY(services::tasks::find_task_row(conn, child));
        if (!child_row) return std::unexpected(delegation_error("child_not_found", child_not_found_message));
        const auto child_session = DOVREL_TRY(sessions::find_active_session_for_task(conn, child));
        if (!child_session) return std::unexpected(delegation_error("invalid_child_state", child_without_session_message));
        const std::string status_time = DOVREL_TRY(check_child_completion_acceptable(*child_row, *child_session));
        return accept_child_completion(conn, *delegation, parent_session, child_session->id, status_time);
    });
    if (!accepted) return std::unexpected(db_bridge::classify_error_message(delegation_failure_text(accepted.error().message)));
    if (*accepted >= 1) publish_delegation_changed(**c, parent);
    return json::object{{"parentTaskId", json::text_value(parent)},
                        {"childTaskId", json::text_value(child)},
                        {"acknowledgedEventCount", *accepted}};
}

}  // namespace

TaskRequest find_task_child_request(std::string_view method) {
    static const std::unordered_map<std::string_view, TaskRequest> table = {
        {"listChildren", list_children},
        {"retryChildDelivery", retry_child_delivery},
        {"acknowledgeChildCompletion", acknowledge_child_completion},
    };
    const auto it = table.find(method);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace dovrel::domains::db
