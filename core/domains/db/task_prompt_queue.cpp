#include "core/domains/db/task_prompt_queue.hpp"

#include "core/services/terminal_tracking.hpp"

#include "base/log.hpp"
#include "base/result.hpp"
#include "base/uuid.hpp"
#include "core/daemon/startup_subscribers.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "core/services/task_agent_switch_jobs.hpp"
#include "core/services/tasks.hpp"
#include "core/shared/db_time.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace dovrel::domains::db {
namespace {

namespace sessions = services::task_agent_sessions;
using services::db_lifecycle::transaction_abort_error;
using services::db_lifecycle::with_transaction;

constexpr std::string_view log_target = "dovrel_core::domains::db::task_prompt_queue";
constexpr std::string_view execution_phase = "execution";

// The queue of one task run; `include_unbound` adds the rows queued without
// a session. No session: the empty scope of a task without a run.
struct QueueScope {
    std::string task_id;
    std::optional<std::string> session_id;
    bool include_unbound = false;
};

QueueScope scope_of(std::string_view task_id, const sessions::TaskAgentSession& session) {
    return {std::string(task_id), session.id, session.phase == execution_phase};
}

// The writable scope: a task without a run gets one.
Result<QueueScope, DbError> writable_scope(sqlite::Connection& c, std::string_view task_id,
                                           const std::optional<std::string>& requested) {
    const auto session = DOVREL_TRY(sessions::start_agent_session(c, task_id));
    if (requested && *requested != session.id) return std::unexpected(not_found_error());
    return scope_of(task_id, session);
}

Result<QueueScope, DbError> read_only_scope(sqlite::Connection& c, std::string_view task_id,
                                            const std::optional<std::string>& requested) {
    const auto session = DOVREL_TRY(sessions::find_active_session_for_task(c, task_id));
    if (requested && (!session || *requested != session->id)) return std::unexpected(not_found_error());
    if (!session) return QueueScope{std::string(task_id), std::nullopt, false};
    return scope_of(task_id, *session);
}

// " AND (task_agent_session_id = ?2[ OR task_agent_session_id IS NULL])"
std::string scope_filter(const QueueScope& scope) {
    return scope.include_unbound ? " AND (task_agent_session_id = ?2 OR task_agent_session_id IS NULL)"
                                 : " AND task_agent_session_id = ?2";
}

constexpr std::string_view item_columns = "id, task_id, task_agent_session_id, text, position, created_at, payload_json";

PromptQueueItem read_item(const sqlite::Statement& s) {
    return PromptQueueItem{.id = s.column_text(0),
                           .task_id = s.column_text(1),
                           .task_agent_session_id = s.column_optional_text(2),
                           .text = s.column_text(3),
                           .position = static_cast<std::int32_t>(s.column_int(4)),
                           .created_at = shared::db_time::sqlite_datetime_to_iso(s.column_text(5)),
                           .payload_json = s.column_optional_text(6)};
}

Result<std::vector<PromptQueueItem>, DbError> scope_items(sqlite::Connection& c, const QueueScope& scope) {
    std::vector<PromptQueueItem> items;
    if (!scope.session_id) return items;
    const std::string sql = fmt::format("SELECT {} FROM TaskPromptQueueItem WHERE task_id = ?1{} ORDER BY position ASC",
                                        item_columns, scope_filter(scope));
    auto statement = DOVREL_TRY(prepare_bound(c, sql, {scope.task_id, *scope.session_id}));
    while (DOVREL_TRY(step(statement))) items.push_back(read_item(statement));
    return items;
}

Result<std::optional<PromptQueueItem>, DbError> scope_item(sqlite::Connection& c, const QueueScope& scope,
                                                           std::string_view item_id) {
    const std::string sql =
        fmt::format("SELECT {} FROM TaskPromptQueueItem WHERE task_id = ?1{} AND id = ?3 LIMIT 1", item_columns,
                    scope_filter(scope));
    auto statement = DOVREL_TRY(prepare_bound(c, sql, {scope.task_id, *scope.session_id, item_id}));
    if (!DOVREL_TRY(step(statement))) return std::optional<PromptQueueItem>();
    return std::optional<PromptQueueItem>(read_item(statement));
}

Result<PromptQueueItem, DbError> item_by_id(sqlite::Connection& c, std::string_view item_id) {
    auto statement = DOVREL_TRY(prepare_bound(
        c, fmt::format("SELECT {} FROM TaskPromptQueueItem WHERE id = ?1 LIMIT 1", item_columns), {item_id}));
    if (!DOVREL_TRY(step(statement))) return std::unexpected(not_found_error());
    return read_item(statement);
}

// Behind the switch guard in one BEGIN IMMEDIATE transaction on the scope
// the task's run gives; announced after the commit.
template <class T, class Body>
Result<T, DbError> change_queue(const DatabasePool& pool, std::string_view task_id,
                                const std::optional<std::string>& session_id, std::string_view reason,
                                const std::optional<std::string>& item_id, Body&& body) {
    auto c = DOVREL_TRY(pool.get());
    auto changed = with_transaction(*c, [&](sqlite::Connection& conn) -> Result<T, DbError> {
        DOVREL_TRY(services::task_agent_switch_jobs::ensure_no_switch_in_progress(conn, task_id));
        const QueueScope scope = DOVREL_TRY(writable_scope(conn, task_id, session_id));
        return body(conn, scope);
    });
    if (!changed) return changed;
    publish_authoritative_queue_state(*c, task_id, reason, item_id);
    return changed;
}

}  // namespace

json::object prompt_queue_item_json(const PromptQueueItem& item) {
    auto optional = [](const std::optional<std::string>& v) { return v ? json::text_value(*v) : json::value(nullptr); };
    return json::object{{"id", json::text_value(item.id)},
                        {"taskId", json::text_value(item.task_id)},
                        {"taskAgentSessionId", optional(item.task_agent_session_id)},
                        {"text", json::text_value(item.text)},
                        {"position", item.position},
                        {"createdAt", json::text_value(item.created_at)},
                        {"payloadJson", optional(item.payload_json)}};
}

json::array prompt_queue_items_json(const std::vector<PromptQueueItem>& items) {
    json::array out;
    out.reserve(items.size());
    for (const auto& item : items) out.push_back(prompt_queue_item_json(item));
    return out;
}

std::optional<std::string> merge_queue_payload(const std::optional<std::string>& stored,
                                               const std::optional<std::string>& submitted, std::string_view text) {
    // The stored origin: {"origin":"taskDelegation","parentTaskId":...}.
    std::optional<json::value> origin;
    if (stored) {
        if (auto parsed = json::read(*stored); parsed && parsed->is_object()) {
            const json::value* kind = json::find(*parsed, "origin");
            const json::value* parent = json::find(*parsed, "parentTaskId");
            const json::value* key = json::find(*parsed, "idempotencyKey");
            if (kind && kind->is_string() && kind->get_string() == task_delegation_origin && parent &&
                parent->is_string() && (!key || key->is_null() || key->is_string())) {
                origin = std::move(*parsed);
            }
        }
    }
    if (!origin) return submitted;
    json::object merged;
    if (submitted) {
        if (auto parsed = json::read(*submitted); parsed && parsed->is_object()) merged = std::move(parsed->get_object());
    }
    const json::value* key = json::find(*origin, "idempotencyKey");
    merged["origin"] = json::text_value(task_delegation_origin);
    merged["parentTaskId"] = origin->at("parentTaskId");
    merged["idempotencyKey"] = key ? *key : json::value(nullptr);
    if (merged.contains("promptText")) merged["promptText"] = json::text_value(text);
    return json::write_sorted(json::value(std::move(merged)));
}

Result<std::vector<PromptQueueItem>, DbError> list_prompt_queue(const DatabasePool& pool, std::string_view task_id,
                                                                const std::optional<std::string>& session_id) {
    auto c = DOVREL_TRY(pool.get());
    const QueueScope scope = DOVREL_TRY(read_only_scope(*c, task_id, session_id));
    return scope_items(*c, scope);
}

Result<PromptQueueItem, DbError> add_prompt_queue_item(const DatabasePool& pool, std::string_view task_id,
                                                       const std::optional<std::string>& session_id,
                                                       std::string_view text,
                                                       const std::optional<std::string>& payload_json) {
    const std::string id = uuid::v4();
    auto added = change_queue<PromptQueueItem>(
        pool, task_id, session_id, queue_reason_changed, id,
        [&](sqlite::Connection& c, const QueueScope& scope) -> Result<PromptQueueItem, DbError> {
            const auto items = DOVREL_TRY(scope_items(c, scope));
            std::int32_t position = 0;
            for (const auto& item : items) position = std::max(position, item.position + 1);
            DOVREL_TRY(execute(c,
                               "INSERT INTO TaskPromptQueueItem (id, task_id, text, position, payload_json, "
                               "task_agent_session_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                               {id, scope.task_id, text, position, payload_json, scope.session_id}));
            return item_by_id(c, id);
        });
    if (!added) {
        DbError error = added.error();
        error.message = fmt::format("task prompt queue add failed for task {}: {}", task_id, error.message);
        return std::unexpected(std::move(error));
    }
    return added;
}

Result<PromptQueueItem, DbError> update_prompt_queue_item(const DatabasePool& pool, std::string_view task_id,
                                                          const std::optional<std::string>& session_id,
                                                          std::string_view item_id, std::string_view text,
                                                          const PayloadChange& payload) {
    return change_queue<PromptQueueItem>(
        pool, task_id, session_id, queue_reason_changed, std::string(item_id),
        [&](sqlite::Connection& c, const QueueScope& scope) -> Result<PromptQueueItem, DbError> {
            const auto item = DOVREL_TRY(scope_item(c, scope, item_id));
            if (!item) return std::unexpected(not_found_error());
            const std::string filter = scope_filter(scope);
            if (payload) {
                const auto stored = merge_queue_payload(item->payload_json, *payload, text);
                DOVREL_TRY(execute(c,
                                   fmt::format("UPDATE TaskPromptQueueItem SET text = ?4, payload_json = ?5, "
                                               "task_agent_session_id = ?2 WHERE id = ?3 AND task_id = ?1{}",
                                               filter),
                                   {scope.task_id, *scope.session_id, item_id, text, stored}));
            } else {
                DOVREL_TRY(execute(c,
                                   fmt::format("UPDATE TaskPromptQueueItem SET text = ?4, task_agent_session_id = ?2 "
                                               "WHERE id = ?3 AND task_id = ?1{}",
                                               filter),
                                   {scope.task_id, *scope.session_id, item_id, text}));
            }
            return item_by_id(c, item_id);
        });
}

Result<void, DbError> remove_prompt_queue_item(const DatabasePool& pool, std::string_view task_id,
                                               const std::optional<std::string>& session_id,
                                               std::string_view item_id) {
    return change_queue<void>(pool, task_id, session_id, queue_reason_changed, std::string(item_id),
                              [&](sqlite::Connection& c, const QueueScope& scope) -> Result<void, DbError> {
                                  const auto item = DOVREL_TRY(scope_item(c, scope, item_id));
                                  if (!item) return std::unexpected(not_found_error());
                                  const std::string filter = scope_filter(scope);
                                  DOVREL_TRY(execute(
                                      c, fmt::format("DELETE FROM TaskPromptQueueItem WHERE id = ?3 AND task_id = ?1{}",
                                                     filter),
                                      {scope.task_id, *scope.session_id, item_id}));
                                  DOVREL_TRY(execute(c,
                                                     fmt::format("UPDATE TaskPromptQueueItem SET position = position - 1 "
                                                                 "WHERE task_id = ?1 AND position > ?3{}",
                                                                 filter),
                                                     {scope.task_id, *scope.session_id, item->position}));
                                  return {};
                              });
}

Result<std::vector<PromptQueueItem>, DbError> reorder_prompt_queue(const DatabasePool& pool, std::string_view task_id,
                                                                   const std::optional<std::string>& session_id,
                                                                   const std::vector<std::string>& ordered_ids) {
    return change_queue<std::vector<PromptQueueItem>>(
        pool, task_id, session_id, queue_reason_changed, std::nullopt,
        [&](sqlite::Connection& c, const QueueScope& scope) -> Result<std::vector<PromptQueueItem>, DbError> {
            const auto items = DOVREL_TRY(scope_items(c, scope));
            // Every item of the scope exactly once: a repeated id would leave
            // another item's position behind.
            std::set<std::string_view> current;
            for (const auto& item : items) current.insert(item.id);
            const std::set<std::string_view> given(ordered_ids.begin(), ordered_ids.end());
            if (ordered_ids.size() != items.size() || given.size() != ordered_ids.size() || given != current) {
                return std::unexpected(transaction_abort_error(std::string(invalid_queue_order_message)));
            }
            for (std::size_t i = 0; i < ordered_ids.size(); ++i) {
                DOVREL_TRY(execute(c, "UPDATE TaskPromptQueueItem SET position = ?1 WHERE id = ?2",
                                   {static_cast<std::int64_t>(i), ordered_ids[i]}));
            }
            return scope_items(c, scope);
        });
}

Result<void, DbError> clear_prompt_queue(const DatabasePool& pool, std::string_view task_id,
                                         const std::optional<std::string>& session_id) {
    return change_queue<void>(
        pool, task_id, session_id, queue_reason_changed, std::nullopt,
        [&](sqlite::Connection& c, const QueueScope& scope) -> Result<void, DbError> {
            DOVREL_TRY(execute(c, fmt::format("DELETE FROM TaskPromptQueueItem WHERE task_id = ?1{}", scope_filter(scope)),
                               {scope.task_id, *scope.session_id}));
            return {};
        });
}

Result<bool, DbError> get_prompt_queue_auto_send(const DatabasePool& pool, std::string_view task_id,
                                                 const std::optional<std::string>& session_id) {
    auto c = DOVREL_TRY(pool.get());
    const QueueScope scope = DOVREL_TRY(read_only_scope(*c, task_id, session_id));
    // With a run, the run's switch; without one, the task's.
    const auto flag = DOVREL_TRY(
        scope.session_id
            ? first_text(*c, "SELECT queue_auto_send_enabled FROM TaskAgentSession WHERE id = ?1", {*scope.session_id})
            : first_text(*c, "SELECT queue_auto_send_enabled FROM Task WHERE id = ?1", {task_id}));
    if (!flag) return std::unexpected(not_found_error());
    return *flag != "0" && !flag->empty();
}

Result<bool, DbError> set_prompt_queue_auto_send(const DatabasePool& pool, std::string_view task_id,
                                                 const std::optional<std::string>& session_id, bool enabled) {
    return change_queue<bool>(
        pool, task_id, session_id, queue_reason_auto_send_changed, std::nullopt,
        [&](sqlite::Connection& c, const QueueScope& scope) -> Result<bool, DbError> {
            DOVREL_TRY(sessions::get_task_agent_session(c, *scope.session_id));
            const std::string now = shared::db_time::now_sql_datetime();
            DOVREL_TRY(execute(c, "UPDATE TaskAgentSession SET queue_auto_send_enabled = ?1, updated_at = ?2 WHERE id = ?3",
                               {enabled, now, *scope.session_id}));
            DOVREL_TRY(execute(c,
                               "UPDATE Task SET queue_auto_send_enabled = ?1, updated_at = ?2 WHERE id = ?3 AND "
                               "active_agent_session_id = ?4",
                               {enabled, now, scope.task_id, *scope.session_id}));
            return enabled;
        });
}

void publish_authoritative_queue_state(sqlite::Connection& connection, std::string_view task_id,
                                       std::string_view reason, const std::optional<std::string>& item_id) {
    struct QueueState {
        std::string workspace_id;
        std::optional<std::string> session_id;
        std::int64_t count = 0;
    };
    auto read = [&]() -> Result<std::optional<QueueState>, DbError> {
        const auto context = DOVREL_TRY(services::tasks::find_task_workspace_context(connection, task_id));
        if (!context) return std::optional<QueueState>();
        const QueueScope scope = DOVREL_TRY(read_only_scope(connection, task_id, std::nullopt));
        std::int64_t count = 0;
        if (scope.session_id) {
            auto counted = DOVREL_TRY(prepare_bound(
                connection,
                fmt::format("SELECT COUNT(*) FROM TaskPromptQueueItem WHERE task_id = ?1{}", scope_filter(scope)),
                {scope.task_id, *scope.session_id}));
            if (DOVREL_TRY(step(counted))) count = counted.column_int(0);
        }
        return std::optional<QueueState>(QueueState{context->workspace_id, scope.session_id, count});
    };
    auto state = read();
    if (!state) {
        log::event(log::Level::warn, log_target, "failed to publish authoritative task prompt queue state",
                   {{"task_id", json::text_value(task_id)},
                    {"reason", json::text_value(reason)},
                    {"error", json::text_value(state.error().message)}});
        return;
    }
    if (!*state) return;
    services::terminal_tracking::publish_queue_updated(task_id, (*state)->workspace_id, (*state)->session_id,
                                                       (*state)->count, reason, item_id);
}

}  // namespace dovrel::domains::db
