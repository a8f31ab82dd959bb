// The trash and deletion arms of `tasks`, and the row operations behind
// them. The trash requests name the task board by the argument
// `workspaceId`.

#include "core/domains/db/task_trash.hpp"

#include "base/log.hpp"
#include "base/result.hpp"
#include "core/db_bridge/workspaces.hpp"
#include "core/domains/db/deletion_starts.hpp"
#include "core/domains/db/settings_args.hpp"
#include "core/domains/db/task_requests.hpp"
#include "core/runtime/queue.hpp"
#include "core/services/agent_conversation_surfaces.hpp"
#include "core/services/task_agent_sessions.hpp"
#include "core/services/task_external_source.hpp"
#include "core/services/task_writes.hpp"
#include "core/services/tasks.hpp"
#include "core/shared/db_time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <unordered_map>
#include <unordered_set>

namespace dovrel::domains::db {

// ------------------------------------------------------------------- rows

Result<bool, DbError> hard_delete_task_tree(sqlite::Connection& c, std::string_view task_id,
                                            const std::set<std::string>& allowed) {
    std::vector<std::string> subtree{std::string(task_id)};
    std::unordered_set<std::string> seen{std::string(task_id)};
    for (std::size_t level = 0; level < subtree.size();) {
        json::array parents;
        for (std::size_t i = level; i < subtree.size(); ++i) parents.push_back(json::text_value(subtree[i]));
        level = subtree.size();
        auto children = DOVREL_TRY(all_texts(c,
                                             "SELECT child_task_id FROM TaskDelegation WHERE parent_task_id IN (SELECT "
                                             "value FROM json_each(?1)) ORDER BY created_at ASC, id ASC",
                                             {json::write(json::value(std::move(parents)))}));
        for (auto& child : children) {
            if (seen.insert(child).second) subtree.push_back(std::move(child));
        }
    }
    for (const auto& id : subtree) {
        if (!allowed.contains(id)) return false;
    }
    for (auto it = subtree.rbegin(); it != subtree.rend(); ++it) {
        DOVREL_TRY(services::agent_conversation_surfaces::delete_surface_mappings(
            c, services::agent_conversation_surfaces::task_terminal_surface, *it));
        DOVREL_TRY(execute(c, "DELETE FROM Task WHERE id = ?1", {*it}));
    }
    return true;
}

Result<void, DbError> purge_task_ids(sqlite::Connection& c, const std::vector<std::string>& ids) {
    const std::set<std::string> allowed(ids.begin(), ids.end());
    for (const auto& id : ids) {
        // Gone already when an ancestor listed before took it along.
        if (DOVREL_TRY(first_integer(c, "SELECT COUNT(*) FROM Task WHERE Task.id = ?1", {id})).value_or(0) == 0) continue;
        DOVREL_TRY(hard_delete_task_tree(c, id, allowed));
    }
    return {};
}

Result<void, DbError> purge_group_ids(sqlite::Connection& c, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
        if (DOVREL_TRY(first_integer(c, "SELECT COUNT(*) FROM Task WHERE Task.group_id = ?1", {id})).value_or(0) != 0) {
            continue;
        }
        DOVREL_TRY(execute(c, "DELETE FROM TaskGroup WHERE id = ?1", {id}));
    }
    return {};
}

Result<void, DbError> purge_expired_board_trash(sqlite::Connection& c, std::string_view board_id) {
    const auto tasks = DOVREL_TRY(all_texts(
        c,
        "SELECT t.id AS task_id FROM Task t JOIN TaskGroup tg ON tg.id = t.group_id WHERE t.deleted_at IS NOT NULL AND "
        "julianday(t.deleted_at) <= julianday('now', ?1) AND tg.board_id = ?2 ORDER BY t.deleted_at ASC, t.id ASC",
        {trash_retention_modifier, board_id}));
    DOVREL_TRY(purge_task_ids(c, tasks));
    const auto groups = DOVREL_TRY(all_texts(c,
                                             "SELECT id AS task_id FROM TaskGroup WHERE board_id = ?1 AND deleted_at IS "
                                             "NOT NULL AND julianday(deleted_at) <= julianday('now', ?2) ORDER BY "
                                             "deleted_at ASC, id ASC",
                                             {board_id, trash_retention_modifier}));
    return purge_group_ids(c, groups);
}

Result<void, DbError> purge_expired_trash(sqlite::Connection& c) {
    const auto tasks = DOVREL_TRY(all_texts(c,
                                            "SELECT id AS task_id FROM Task WHERE deleted_at IS NOT NULL AND "
                                            "julianday(deleted_at) <= julianday('now', ?1) ORDER BY deleted_at ASC, id ASC",
                                            {trash_retention_modifier}));
    DOVREL_TRY(purge_task_ids(c, tasks));
    const auto groups = DOVREL_TRY(all_texts(c,
                                             "SELECT id AS task_id FROM TaskGroup WHERE deleted_at IS NOT NULL AND "
                                             "julianday(deleted_at) <= julianday('now', ?1) ORDER BY deleted_at ASC, id "
                                             "ASC",
                                             {trash_retention_modifier}));
    return purge_group_ids(c, groups);
}

namespace {

namespace sessions = services::task_agent_sessions;
using services::db_lifecycle::transaction_abort_error;
using services::db_lifecycle::with_transaction;
using settings_args::fail;
using settings_args::required_text;

constexpr std::string_view log_target = "dovrel_core::domains::db::task_trash";
constexpr std::string_view delete_queue_prefix = "task delete queue failed: ";
// How long `delete` waits for the task-delete queue; the job itself runs on.
constexpr auto delete_queue_wait = std::chrono::seconds(30);
// Deletions a client may leave waiting on the queue (each `delete` that
// timed out leaves its job behind).
constexpr std::size_t max_waiting_task_deletions = 256;
constexpr std::string_view too_many_deletions_message = "too many task deletions are waiting";

// The trashed tasks of the board, in live and trashed groups.
constexpr std::string_view board_trashed_tasks_sql =
    "SELECT Task.id FROM Task WHERE Task.deleted_at IS NOT NULL AND Task.group_id IN (SELECT TaskGroup.id FROM "
    "TaskGroup WHERE TaskGroup.board_id = ?1) ORDER BY Task.deleted_at ASC, Task.id ASC";

json::value tasks_json(const std::vector<services::tasks::Task>& tasks) {
    return json::value(services::tasks::task_list_to_json_value(tasks, services::tasks::TaskKeys::camel_case));
}

// After a deletion committed, the board's expired trash goes too; its
// failure is logged and leaves the committed deletion answered.
void purge_after_deletion(sqlite::Connection& c, std::string_view board_id, std::string_view method) {
    if (auto purged = purge_expired_board_trash(c, board_id); !purged) {
        log::event(log::Level::warn, log_target, "expired trash purge after a permanent deletion failed",
                   {{"method", json::text_value(method)},
                    {"board_id", json::text_value(board_id)},
                    {"error", json::text_value(purged.error().message)}});
    }
}

DbResult delete_task(const json::value& args, const DatabasePool& database) {
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto& queue = runtime::task_delete_queue();
    if (queue.pending() >= max_waiting_task_deletions) {
        return std::unexpected(fmt::format("{}{}", delete_queue_prefix, too_many_deletions_message));
    }
    auto answered = queue.submit_and_wait_for(
        [database, task_id] { return start_task_deletion(database, task_id); }, delete_queue_wait);
    if (!answered) return std::unexpected(fmt::format("{}{}", delete_queue_prefix, answered.error().message()));
    if (!*answered) return fail(answered->error());
    json::array ids;
    for (const auto& id : (*answered)->task_ids) ids.push_back(json::text_value(id));
    const auto& job = (*answered)->job;
    return json::object{{"deletedTaskIds", std::move(ids)},
                        {"deletionJob", job ? json::value(db_bridge::workspaces::encode_deletion_job(*job))
                                            : json::value(nullptr)}};
}

DbResult list_trash(const json::value& args, const DatabasePool& database) {
    auto board_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    static const std::string sql =
        "SELECT " + services::tasks::task_columns_sql("bt.") +
        " FROM Task bt JOIN TaskGroup tg ON bt.group_id = tg.id WHERE tg.board_id = ?1 AND tg.deleted_at IS NULL AND "
        "tg.deletion_state IS NULL AND (bt.deleted_at IS NOT NULL OR bt.deletion_state IN ('deleting', "
        "'delete_failed')) ORDER BY COALESCE(bt.deleted_at, bt.deletion_requested_at) DESC";
    auto statement = prepare_bound(**c, sql, {board_id});
    if (!statement) return fail(statement.error());
    auto tasks = services::tasks::load_hydrated_tasks(**c, *statement);
    if (!tasks) return fail(tasks.error());
    return tasks_json(*tasks);
}

DbResult list_trash_group_ids(const json::value& args, const DatabasePool& database) {
    auto board_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto ids = services::tasks::list_trash_group_ids(**c, board_id);
    if (!ids) return fail(ids.error());
    json::array out;
    for (const auto& id : *ids) out.push_back(json::text_value(id));
    return json::value(std::move(out));
}

DbResult list_deleted_tasks_in_group(const json::value& args, const DatabasePool& database) {
    auto group_id = DOVREL_TRY(required_text(args, "groupId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto tasks = services::tasks::list_deleted_tasks_in_group(**c, group_id);
    if (!tasks) return fail(tasks.error());
    return tasks_json(*tasks);
}

bool is_live_status(std::string_view status) {
    return status == "starting" || status == "running" || status == "needs_input";
}

// Only a task in the trash comes back: at the end of its group's live tasks,
// without an active run, a live agent status ended.
DbResult restore(const json::value& args, const DatabasePool& database) {
    auto board_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto purged = purge_expired_board_trash(**c, board_id); !purged) return fail(purged.error());
    using Restored = std::optional<services::tasks::Task>;
    auto restored = with_transaction(**c, [&](sqlite::Connection& conn) -> Result<Restored, DbError> {
        const auto present = DOVREL_TRY(first_text(
            conn,
            "SELECT t.id AS id FROM Task t JOIN TaskGroup tg ON tg.id = t.group_id JOIN Board b ON b.id = tg.board_id "
            "JOIN Workspace w ON w.id = b.workspace_id JOIN Project p ON p.id = w.project_id WHERE t.id = ?1 AND b.id = "
            "?2 AND t.deletion_state IS NULL AND tg.deleted_at IS NULL AND tg.deletion_state IS NULL AND b.deleted_at "
            "IS NULL AND w.deleted_at IS NULL AND w.deletion_state IS NULL AND p.deleted_at IS NULL AND "
            "p.deletion_state IS NULL AND NOT EXISTS ( SELECT 1 FROM ResourceDeletionJob rdj WHERE ( (rdj.scope_type "
            "= 'task' AND rdj.scope_id = t.id) OR (rdj.scope_type = 'task_group' AND rdj.scope_id = tg.id) ) AND "
            "rdj.state IN ('queued', 'running', 'finalizing', 'failed') ) LIMIT 1",
            {task_id, board_id}));
        if (!present) {
            return std::unexpected(transaction_abort_error(
                fmt::format("task {} cannot be restored while an ancestor is unavailable", task_id)));
        }
        const auto row = DOVREL_TRY(services::tasks::get_task_row(conn, task_id));
        if (!row.deleted_at) return Restored();  // not in the trash: nothing to restore
        const auto next = DOVREL_TRY(first_integer(conn,
                                                   "SELECT COALESCE(MAX(position), -1) + 1 AS next_pos FROM Task WHERE "
                                                   "group_id = ?1 AND deleted_at IS NULL AND deletion_state IS NULL",
                                                   {row.group_id}));
        DOVREL_TRY(execute(conn,
                           "UPDATE Task SET deleted_at = NULL, position = ?1, active_agent_session_id = NULL, "
                           "updated_at = ?3 WHERE id = ?2",
                           {next.value_or(0), task_id, shared::db_time::now_sql_datetime()}));
        const bool live = is_live_status(row.agent_status);
        const sessions::StatusWrite write{.status = live ? std::string_view("terminated") : std::string_view(row.agent_status),
                                          .status_updated_at = row.agent_status_updated_at,
                                          .error = row.agent_last_error,
                                          .error_kind = row.agent_last_error_kind,
                                          .error_context_json = row.agent_last_error_context_json,
                                          .error_retryable = row.agent_last_error_retryable
                                                                 ? std::optional<bool>(*row.agent_last_error_retryable != 0)
                                                                 : std::nullopt};
        // An ended status is stamped now (after the stored time); any other
        // keeps its stored time.
        const std::string status_time =
            live || !row.agent_status_updated_at
                ? sessions::monotonic_status_time(std::nullopt, row.agent_status_updated_at)
                : *row.agent_status_updated_at;
        DOVREL_TRY(services::tasks::apply_agent_status_to_task(conn, task_id, std::nullopt, write, status_time));
        auto back = DOVREL_TRY(services::tasks::find_task_row(conn, task_id));
        if (!back) return Restored();
        return Restored(DOVREL_TRY(services::task_external_source::hydrate_task_external_source(conn, *back)));
    });
    if (!restored) return fail(restored.error());
    if (!*restored) return json::value(nullptr);
    services::tasks::publish_task_mutation_committed({.source = "task_restore",
                                                      .task_ids = {task_id},
                                                      .mutation = "restored",
                                                      .git_roots = services::tasks::task_git_roots(**c, task_id)});
    return json::value(services::tasks::task_to_json_value(**restored, services::tasks::TaskKeys::camel_case));
}

// A trashed group comes back at the end of its board; its trashed tasks
// follow its live ones, in their old order.
DbResult restore_task_group(const json::value& args, const DatabasePool& database) {
    auto board_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto group_id = DOVREL_TRY(required_text(args, "groupId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto purged = purge_expired_board_trash(**c, board_id); !purged) return fail(purged.error());
    auto restored = with_transaction(**c, [&](sqlite::Connection& conn) -> Result<void, DbError> {
        const auto present = DOVREL_TRY(first_text(
            conn,
            "SELECT tg.id AS id FROM TaskGroup tg JOIN Board b ON b.id = tg.board_id JOIN Workspace w ON w.id = "
            "b.workspace_id JOIN Project p ON p.id = w.project_id WHERE tg.id = ?1 AND b.id = ?2 AND tg.deleted_at IS "
            "NOT NULL AND tg.deletion_state IS NULL AND b.deleted_at IS NULL AND w.deleted_at IS NULL AND "
            "w.deletion_state IS NULL AND p.deleted_at IS NULL AND p.deletion_state IS NULL AND NOT EXISTS ( SELECT 1 "
            "FROM ResourceDeletionJob rdj WHERE rdj.scope_type = 'task_group' AND rdj.scope_id = tg.id AND rdj.state "
            "IN ('queued', 'running', 'finalizing', 'failed') ) LIMIT 1",
            {group_id, board_id}));
        if (!present) {
            return std::unexpected(transaction_abort_error(
                fmt::format("task group {} cannot be restored while an ancestor is unavailable", group_id)));
        }
        const auto next_group = DOVREL_TRY(first_integer(conn,
                                                         "SELECT COALESCE(MAX(position), -1) + 1 AS next_pos FROM "
                                                         "TaskGroup WHERE board_id = ?1 AND deleted_at IS NULL AND "
                                                         "deletion_state IS NULL",
                                                         {board_id}));
        DOVREL_TRY(execute(conn, "UPDATE TaskGroup SET deleted_at = NULL, position = ?1 WHERE id = ?2",
                           {next_group.value_or(0), group_id}));
        const auto first = DOVREL_TRY(first_integer(conn,
                                                    "SELECT COALESCE(MAX(position), -1) + 1 FROM Task WHERE group_id = "
                                                    "?1 AND deleted_at IS NULL AND deletion_state IS NULL",
                                                    {group_id}))
                               .value_or(0);
        const auto trashed = DOVREL_TRY(all_texts(
            conn, "SELECT Task.id FROM Task WHERE Task.group_id = ?1 AND Task.deleted_at IS NOT NULL ORDER BY Task.position ASC",
            {group_id}));
        for (std::size_t n = 0; n < trashed.size(); ++n) {
            DOVREL_TRY(execute(conn,
                               "UPDATE Task SET deleted_at = NULL, position = ?1, active_agent_session_id = NULL, "
                               "agent_status_updated_at = CASE WHEN agent_status IN ('starting', 'running', "
                               "'needs_input') THEN ?3 ELSE agent_status_updated_at END, agent_status = CASE WHEN "
                               "agent_status IN ('starting', 'running', 'needs_input') THEN 'terminated' ELSE "
                               "agent_status END, updated_at = ?3 WHERE id = ?2",
                               {first + static_cast<std::int64_t>(n), trashed[n], shared::db_time::now_sql_datetime()}));
        }
        return {};
    });
    if (!restored) return fail(restored.error());
    return json::value(true);
}

DbResult permanent_delete(const json::value& args, const DatabasePool& database) {
    auto board_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto task_id = DOVREL_TRY(required_text(args, "taskId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto deleted = with_transaction(**c, [&](sqlite::Connection& conn) -> Result<void, DbError> {
        const auto trashed = DOVREL_TRY(all_texts(conn, board_trashed_tasks_sql, {board_id}));
        const std::set<std::string> allowed(trashed.begin(), trashed.end());
        if (!allowed.contains(task_id)) return {};  // not in this board's trash: nothing to delete
        if (!DOVREL_TRY(hard_delete_task_tree(conn, task_id, allowed))) {
            return std::unexpected(transaction_abort_error(std::string(descendants_first_message)));
        }
        return {};
    });
    if (!deleted) return fail(deleted.error());
    purge_after_deletion(**c, board_id, "permanentDelete");
    return json::value(nullptr);
}

DbResult permanent_delete_task_group(const json::value& args, const DatabasePool& database) {
    auto board_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto group_id = DOVREL_TRY(required_text(args, "groupId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto deleted = with_transaction(**c, [&](sqlite::Connection& conn) -> Result<void, DbError> {
        const auto on_board = DOVREL_TRY(first_integer(
            conn, "SELECT COUNT(*) FROM TaskGroup WHERE id = ?1 AND board_id = ?2 AND deleted_at IS NOT NULL",
            {group_id, board_id}));
        if (on_board.value_or(0) == 0) return {};
        const auto trashed = DOVREL_TRY(all_texts(conn,
                                                  "SELECT Task.id FROM Task WHERE Task.group_id = ?1 AND Task.deleted_at "
                                                  "IS NOT NULL ORDER BY Task.deleted_at ASC, Task.id ASC",
                                                  {group_id}));
        DOVREL_TRY(purge_task_ids(conn, trashed));
        if (DOVREL_TRY(first_integer(conn, "SELECT COUNT(*) FROM Task WHERE group_id = ?1", {group_id})).value_or(0) != 0) {
            return std::unexpected(transaction_abort_error(std::string(descendants_first_message)));
        }
        DOVREL_TRY(execute(conn, "DELETE FROM TaskGroup WHERE id = ?1", {group_id}));
        return {};
    });
    if (!deleted) return fail(deleted.error());
    purge_after_deletion(**c, board_id, "permanentDeleteTaskGroup");
    return json::value(nullptr);
}

DbResult empty_trash(const json::value& args, const DatabasePool& database) {
    auto board_id = DOVREL_TRY(required_text(args, "workspaceId"));
    auto c = database.get();
    if (!c) return fail(c.error());
    auto emptied = with_transaction(**c, [&](sqlite::Connection& conn) -> Result<void, DbError> {
        DOVREL_TRY(purge_task_ids(conn, DOVREL_TRY(all_texts(conn, board_trashed_tasks_sql, {board_id}))));
        return purge_group_ids(conn, DOVREL_TRY(all_texts(conn,
                                                          "SELECT TaskGroup.id FROM TaskGroup WHERE board_id = ?1 AND "
                                                          "deleted_at IS NOT NULL ORDER BY deleted_at ASC, id ASC",
                                                          {board_id})));
    });
    if (!emptied) return fail(emptied.error());
    return json::value(nullptr);
}

DbResult purge_expired(const json::value&, const DatabasePool& database) {
    auto c = database.get();
    if (!c) return fail(c.error());
    if (auto purged = purge_expired_trash(**c); !purged) return fail(purged.error());
    return json::value(nullptr);
}

}  // namespace

TaskRequest find_task_trash_request(std::string_view method) {
    static const std::unordered_map<std::string_view, TaskRequest> table = {
        {"delete", delete_task},
        {"listTrash", list_trash},
        {"listTrashGroupIds", list_trash_group_ids},
        {"listDeletedTasksInGroup", list_deleted_tasks_in_group},
        {"restore", restore},
        {"restoreTaskGroup", restore_task_group},
        {"permanentDelete", permanent_delete},
        {"permanentDeleteTaskGroup", permanent_delete_task_group},
        {"emptyTrash", empty_trash},
        {"purgeExpiredTrash", purge_expired},
    };
    const auto it = table.find(method);
    return it == table.end() ? nullptr : it->second;
}

}  // namespace dovrel::domains::db
