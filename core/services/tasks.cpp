#include "core/services/tasks.hpp"

#include "core/services/task_external_source.hpp"
#include "core/sqlite/connection.hpp"

#include <fmt/format.h>

namespace dovrel::services::tasks {
namespace {

DbError statement_error(const sqlite::Error& error) { return DbError::from_statement(error); }

DbResult<sqlite::Statement> prepare_bound(sqlite::Connection& connection, std::string_view sql, std::string_view id) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(statement_error(statement.error()));
    if (auto bound = statement->bind_text(1, id); !bound) return std::unexpected(statement_error(bound.error()));
    return std::move(*statement);
}

const std::string& select_by_id_sql() {
    static const std::string sql = "SELECT " + task_columns_sql() + " FROM Task WHERE Task.id = ?1 LIMIT 1";
    return sql;
}

const std::string& select_live_by_id_sql() {
    static const std::string sql =
        "SELECT " + task_columns_sql() +
        " FROM Task WHERE Task.id = ?1 AND Task.deleted_at IS NULL AND Task.deletion_state IS NULL"
        " AND Task.group_id IN (SELECT TaskGroup.id FROM TaskGroup WHERE TaskGroup.deleted_at IS NULL"
        " AND TaskGroup.deletion_state IS NULL) LIMIT 1";
    return sql;
}

const std::string& select_untrashed_by_id_sql() {
    static const std::string sql =
        "SELECT " + task_columns_sql() + " FROM Task WHERE Task.id = ?1 AND Task.deleted_at IS NULL LIMIT 1";
    return sql;
}

const std::string& select_group_tasks_sql() {
    static const std::string sql =
        "SELECT " + task_columns_sql() +
        " FROM Task WHERE ((group_id = ?1 AND deleted_at IS NULL) AND deletion_state IS NULL)"
        " AND id NOT IN (SELECT TaskDelegation.child_task_id FROM TaskDelegation)"
        " AND group_id IN (SELECT TaskGroup.id FROM TaskGroup WHERE TaskGroup.deletion_state IS NULL)"
        " ORDER BY Task.position ASC";
    return sql;
}

constexpr std::string_view workspace_context_sql =
    "SELECT t.id AS task_id, w.id AS workspace_id, w.title AS workspace_title, w.project_id AS project_id, "
    "p.name AS project_name, w.base_branch AS base_branch FROM Task t JOIN TaskGroup tg ON tg.id = t.group_id "
    "JOIN Board b ON b.id = tg.board_id JOIN Workspace w ON w.id = b.workspace_id JOIN Project p ON p.id = "
    "w.project_id WHERE t.id = ?1 LIMIT 1";

constexpr std::string_view live_scope_sql =
    "SELECT t.id AS task_id, tg.id AS group_id, b.id AS board_id, w.id AS workspace_id, p.id AS project_id "
    "FROM Task t JOIN TaskGroup tg ON tg.id = t.group_id JOIN Board b ON b.id = tg.board_id "
    "JOIN Workspace w ON w.id = b.workspace_id JOIN Project p ON p.id = w.project_id "
    "WHERE t.id = ?1 AND t.deleted_at IS NULL AND t.deletion_state IS NULL AND tg.deleted_at IS NULL "
    "AND tg.deletion_state IS NULL AND b.deleted_at IS NULL AND w.deleted_at IS NULL AND w.deletion_state IS NULL "
    "AND p.deleted_at IS NULL AND p.deletion_state IS NULL AND NOT EXISTS ( SELECT 1 FROM ResourceDeletionJob rdj "
    "WHERE ( (rdj.scope_type = 'task' AND rdj.scope_id = t.id) OR (rdj.scope_type = 'task_group' AND "
    "rdj.scope_id = tg.id) ) AND rdj.state IN ('queued', 'running', 'finalizing', 'failed') ) LIMIT 1";

constexpr std::string_view live_group_sql =
    "SELECT tg.id AS id FROM TaskGroup tg JOIN Board b ON b.id = tg.board_id JOIN Workspace w ON w.id = "
    "b.workspace_id JOIN Project p ON p.id = w.project_id WHERE tg.id = ?1 AND tg.deleted_at IS NULL AND "
    "tg.deletion_state IS NULL AND b.deleted_at IS NULL AND w.deleted_at IS NULL AND w.deletion_state IS NULL AND "
    "p.deleted_at IS NULL AND p.deletion_state IS NULL AND NOT EXISTS ( SELECT 1 FROM ResourceDeletionJob rdj WHERE "
    "rdj.scope_type = 'task_group' AND rdj.scope_id = tg.id AND rdj.state IN ('queued', 'running', 'finalizing', "
    "'failed') ) LIMIT 1";

DbResult<std::optional<TaskRow>> one_row(sqlite::Connection& connection, std::string_view sql,
                                         std::string_view task_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection, sql, task_id));
    return read_task_row(statement);
}

DbResult<std::optional<Task>> hydrate_optional(sqlite::Connection& connection, std::optional<TaskRow> row) {
    if (!row) return std::optional<Task>();
    return std::optional<Task>(DOVREL_TRY(task_external_source::hydrate_task_external_source(connection, *row)));
}

}  // namespace

DbResult<std::optional<Task>> find_task_by_id(sqlite::Connection& connection, std::string_view task_id) {
    return hydrate_optional(connection, DOVREL_TRY(one_row(connection, select_live_by_id_sql(), task_id)));
}

DbResult<std::optional<Task>> find_task_by_id_pooled(const db_lifecycle::DatabasePool& pool, std::string_view task_id) {
    auto connection = DOVREL_TRY(pool.get());
    return find_task_by_id(*connection, task_id);
}

DbResult<std::optional<TaskRow>> find_task_row(sqlite::Connection& connection, std::string_view task_id) {
    return one_row(connection, select_untrashed_by_id_sql(), task_id);
}

DbResult<TaskRow> get_task_row(sqlite::Connection& connection, std::string_view task_id) {
    auto row = DOVREL_TRY(one_row(connection, select_by_id_sql(), task_id));
    if (!row) {
        return std::unexpected(
            DbError{.kind = db_lifecycle::DbErrorKind::not_found, .message = std::string(db_lifecycle::not_found_message)});
    }
    return std::move(*row);
}

DbResult<TaskRow> find_task_row_by_id(sqlite::Connection& connection, std::string_view task_id) {
    return get_task_row(connection, task_id);
}

DbResult<std::optional<Task>> find_task_record_any_state(sqlite::Connection& connection, std::string_view task_id) {
    return hydrate_optional(connection, DOVREL_TRY(one_row(connection, select_by_id_sql(), task_id)));
}

DbResult<std::optional<TaskWorkspaceContext>> find_task_workspace_context(sqlite::Connection& connection,
                                                                           std::string_view task_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection, workspace_context_sql, task_id));
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(statement_error(stepped.error()));
    if (!*stepped) return std::optional<TaskWorkspaceContext>();
    return std::optional<TaskWorkspaceContext>(TaskWorkspaceContext{
        .task_id = statement.column_text(0),
        .workspace_id = statement.column_text(1),
        .workspace_title = statement.column_text(2),
        .project_id = statement.column_text(3),
        .project_name = statement.column_text(4),
        .base_branch = statement.column_optional_text(5),
    });
}

namespace {
constexpr std::string_view live_workspace_context_sql =
    "SELECT t.id AS task_id, w.id AS workspace_id, w.title AS workspace_title, w.project_id AS project_id, "
    "p.name AS project_name, w.base_branch AS base_branch FROM Task t JOIN TaskGroup tg ON tg.id = t.group_id "
    "JOIN Board b ON b.id = tg.board_id JOIN Workspace w ON w.id = b.workspace_id JOIN Project p ON p.id = "
    "w.project_id WHERE t.id = ?1 AND t.deleted_at IS NULL AND t.deletion_state IS NULL AND tg.deleted_at IS NULL "
    "AND tg.deletion_state IS NULL AND b.deleted_at IS NULL AND w.deleted_at IS NULL AND w.deletion_state IS NULL "
    "AND p.deleted_at IS NULL AND p.deletion_state IS NULL AND p.archived = 0 LIMIT 1";
}  // namespace

DbResult<std::optional<TaskWorkspaceContext>> find_live_task_workspace_context(sqlite::Connection& connection,
                                                                                std::string_view task_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection, live_workspace_context_sql, task_id));
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(statement_error(stepped.error()));
    if (!*stepped) return std::optional<TaskWorkspaceContext>();
    return std::optional<TaskWorkspaceContext>(TaskWorkspaceContext{
        .task_id = statement.column_text(0),
        .workspace_id = statement.column_text(1),
        .workspace_title = statement.column_text(2),
        .project_id = statement.column_text(3),
        .project_name = statement.column_text(4),
        .base_branch = statement.column_optional_text(5),
    });
}

DbResult<std::optional<TaskScope>> find_live_task_scope(sqlite::Connection& connection, std::string_view task_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection, live_scope_sql, task_id));
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(statement_error(stepped.error()));
    if (!*stepped) return std::optional<TaskScope>();
    return std::optional<TaskScope>(TaskScope{
        .task_id = statement.column_text(0),
        .group_id = statement.column_text(1),
        .board_id = statement.column_text(2),
        .workspace_id = statement.column_text(3),
        .project_id = statement.column_text(4),
    });
}

std::string group_unavailable_message(std::string_view group_id) {
    return fmt::format("task group {} is deleted or being deleted", group_id);
}

DbResult<std::string> require_live_task_group(sqlite::Connection& connection, std::string_view group_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection, live_group_sql, group_id));
    auto id = DOVREL_TRY(first_id_row(statement));
    if (!id) return std::unexpected(db_lifecycle::transaction_abort_error(group_unavailable_message(group_id)));
    return std::move(*id);
}

DbResult<std::optional<std::string>> first_id_row(sqlite::Statement& statement) {
    auto stepped = statement.step();
    if (!stepped) return std::unexpected(statement_error(stepped.error()));
    if (!*stepped) return std::optional<std::string>();
    for (int i = 0; i < statement.column_count(); ++i) {
        if (statement.column_name(i) == "id") return statement.column_optional_text(i);
    }
    return std::unexpected(DbError{.kind = db_lifecycle::DbErrorKind::serialization,
                                   .message = "Invalid column name: id"});
}

DbResult<std::vector<Task>> load_hydrated_tasks(sqlite::Connection& connection, sqlite::Statement& statement) {
    auto rows = DOVREL_TRY(load_task_rows(statement));
    return task_external_source::hydrate_task_records(connection, std::move(rows));
}

DbResult<std::vector<Task>> list_group_tasks(sqlite::Connection& connection, std::string_view group_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection, select_group_tasks_sql(), group_id));
    return load_hydrated_tasks(connection, statement);
}

DbResult<std::vector<std::string>> list_trash_group_ids(sqlite::Connection& connection, std::string_view board_id) {
    auto statement = DOVREL_TRY(prepare_bound(connection,
                                              "SELECT TaskGroup.id FROM TaskGroup WHERE board_id = ?1 AND (deleted_at "
                                              "IS NOT NULL OR deletion_state IN ('deleting', 'delete_failed')) ORDER "
                                              "BY deletion_requested_at DESC, deleted_at DESC",
                                              board_id));
    std::vector<std::string> ids;
    while (true) {
        auto stepped = statement.step();
        if (!stepped) return std::unexpected(statement_error(stepped.error()));
        if (!*stepped) break;
        ids.push_back(statement.column_text(0));
    }
    return ids;
}

DbResult<std::vector<Task>> list_deleted_tasks_in_group(sqlite::Connection& connection, std::string_view group_id) {
    bool group_deleting = false;
    {
        auto state = DOVREL_TRY(
            prepare_bound(connection, "SELECT deletion_state FROM TaskGroup WHERE id = ?1", group_id));
        auto stepped = state.step();
        if (!stepped) return std::unexpected(statement_error(stepped.error()));
        if (!*stepped) {
            return std::unexpected(
                DbError{.kind = db_lifecycle::DbErrorKind::not_found, .message = std::string(db_lifecycle::not_found_message)});
        }
        group_deleting = state.column_optional_text(0).has_value();
    }
    static const std::string trashed = "SELECT " + task_columns_sql() +
                                       " FROM Task WHERE group_id = ?1 AND deleted_at IS NOT NULL ORDER BY "
                                       "Task.position ASC";
    static const std::string untrashed = "SELECT " + task_columns_sql() +
                                         " FROM Task WHERE group_id = ?1 AND deleted_at IS NULL ORDER BY "
                                         "Task.position ASC";
    auto statement = DOVREL_TRY(prepare_bound(connection, group_deleting ? untrashed : trashed, group_id));
    return load_hydrated_tasks(connection, statement);
}

}  // namespace dovrel::services::tasks
