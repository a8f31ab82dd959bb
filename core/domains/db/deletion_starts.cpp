#include "core/domains/db/deletion_starts.hpp"

#include "base/uuid.hpp"
#include "core/domains/db/board_rows.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/domains/db/deletion_jobs.hpp"
#include "core/runtime/queue.hpp"
#include "core/services/resource_deletion.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace dovrel::domains::db {

namespace rd = services::resource_deletion;

namespace {

Result<std::vector<std::string>, DbError> scope_task_ids(sqlite::Connection& c, std::string_view scope_type,
                                                         std::string_view scope_id) {
    auto ids = rd::list_scope_task_ids(c, scope_type, scope_id);
    if (!ids) return std::unexpected(query_error(std::move(ids.error())));
    return std::move(*ids);
}

Result<void, DbError> from_target(sqlite::Result<void> added) {
    if (!added) return std::unexpected(statement_error(added.error()));
    return {};
}

// The open job of the scope, requeued when it failed, with its progress.
Result<std::optional<DeletionJob>, DbError> reuse_open_job(sqlite::Connection& c, std::string_view scope_type,
                                                           std::string_view scope_id) {
    auto open = DOVREL_TRY(find_open_deletion_job(c, scope_type, scope_id));
    if (!open) return std::optional<DeletionJob>{};
    return std::optional<DeletionJob>(DOVREL_TRY(rd::requeue_if_failed(c, *open)));
}

// project id, workspace id of a live scope; none when it or an ancestor is
// gone or being deleted.
Result<std::optional<std::pair<std::string, std::string>>, DbError> live_scope(sqlite::Connection& c,
                                                                               std::string_view sql,
                                                                               std::initializer_list<SqlValue> values) {
    auto statement = DOVREL_TRY(prepare_bound(c, sql, values));
    if (!DOVREL_TRY(step(statement))) return std::optional<std::pair<std::string, std::string>>{};
    return std::optional<std::pair<std::string, std::string>>(
        std::pair{statement.column_text(0), statement.column_text(1)});
}

}  // namespace

Result<DeletionJob, DbError> request_project_deletion(sqlite::Connection& connection, std::string_view project_id,
                                                      bool permanent, std::string_view requested_by) {
    std::vector<std::string> task_ids;
    auto job = services::db_lifecycle::with_transaction(
        connection, [&](sqlite::Connection& c) -> Result<DeletionJob, DbError> {
            task_ids = DOVREL_TRY(scope_task_ids(c, "project", project_id));
            auto existing = DOVREL_TRY(prepare_bound(c, "SELECT deletion_job_id FROM Project WHERE id = ?1 LIMIT 1",
                                                     {project_id}));
            if (!DOVREL_TRY(step(existing))) return std::unexpected(not_found_error());
            if (auto job_id = existing.column_optional_text(0)) return rd::requeue_if_failed(c, *job_id);

            const std::string now = now_sql_datetime();
            const std::string job_id = uuid::v4();
            DOVREL_TRY(insert_deletion_job(
                c, NewDeletionJob{.id = job_id,
                                  .scope_type = "project",
                                  .scope_id = std::string(project_id),
                                  .project_id = std::string(project_id),
                                  .workspace_id = std::nullopt,
                                  .mode = std::string(rd::deletion_mode_text(
                                      permanent ? rd::DeletionMode::permanent_delete : rd::DeletionMode::soft_delete)),
                                  .requested_by = std::string(requested_by),
                                  .created_at = now,
                                  .updated_at = now}));
            DOVREL_TRY(from_target(rd::ensure_task_runtime_targets(c, job_id, task_ids)));
            DOVREL_TRY(from_target(rd::add_scope_sessions_target(c, job_id, "project", project_id)));
            for (const std::string& workspace_id :
                 DOVREL_TRY(all_texts(c, "SELECT id FROM Workspace WHERE project_id = ?1", {project_id}))) {
                DOVREL_TRY(from_target(rd::add_scope_sessions_target(c, job_id, "workspace", workspace_id)));
            }
            DOVREL_TRY(execute(c,
                               "UPDATE Project SET deletion_state = 'deleting', deletion_job_id = ?1, deletion_error = "
                               "NULL, deletion_requested_at = ?2, updated_at = ?2 WHERE id = ?3",
                               {job_id, now, project_id}));
            return rd::load_job_row(c, job_id);
        });
    if (!job) return job;
    publish_resource_deletion_started("project", project_id, std::move(task_ids));
    return job;
}

Result<TaskGroupDeletionStart, DbError> start_task_group_deletion(sqlite::Connection& connection,
                                                                  std::string_view board_id,
                                                                  std::string_view group_id) {
    DOVREL_TRY(ensure_board_workspace_writable(connection, board_id));
    TaskGroupDeletionStart start;
    start.task_ids = DOVREL_TRY(all_texts(
        connection, "SELECT id FROM Task WHERE group_id = ?1 AND deleted_at IS NULL ORDER BY position ASC", {group_id}));
    const std::string project_id =
        DOVREL_TRY(first_text(connection,
                              "SELECT Workspace.project_id FROM Board INNER JOIN Workspace ON Workspace.id = "
                              "Board.workspace_id WHERE Board.id = ?1 LIMIT 1",
                              {board_id}))
            .value_or("");

    std::vector<std::string> announced;
    auto job = services::db_lifecycle::with_transaction(
        connection, [&](sqlite::Connection& c) -> Result<DeletionJob, DbError> {
            if (auto open = DOVREL_TRY(reuse_open_job(c, "task_group", group_id))) {
                announced = DOVREL_TRY(scope_task_ids(c, "task_group", group_id));
                return std::move(*open);
            }
            auto scope = DOVREL_TRY(live_scope(
                c,
                "SELECT p.id AS project_id, w.id AS workspace_id FROM TaskGroup tg JOIN Board b ON b.id = tg.board_id "
                "JOIN Workspace w ON w.id = b.workspace_id JOIN Project p ON p.id = w.project_id WHERE p.id = ?1 AND "
                "b.id = ?2 AND tg.id = ?3 AND tg.deleted_at IS NULL AND tg.deletion_state IS NULL AND b.deleted_at IS "
                "NULL AND w.deleted_at IS NULL AND w.deletion_state IS NULL AND p.deleted_at IS NULL AND "
                "p.deletion_state IS NULL LIMIT 1",
                {project_id, board_id, group_id}));
            if (!scope) return std::unexpected(not_found_error());
            announced = DOVREL_TRY(scope_task_ids(c, "task_group", group_id));

            const auto busy_jobs = DOVREL_TRY(first_integer(
                c,
                // From the group's tasks to their jobs, not through every task job.
                "SELECT COUNT(*) FROM Task CROSS JOIN ResourceDeletionJob ON ResourceDeletionJob.scope_id = Task.id "
                "AND ResourceDeletionJob.scope_type = 'task' WHERE Task.group_id = ?1 AND ResourceDeletionJob.state "
                "IN ('failed', 'queued', 'running', 'finalizing')",
                {group_id}));
            const auto marked_tasks = DOVREL_TRY(first_integer(
                c, "SELECT COUNT(*) FROM Task WHERE group_id = ?1 AND deletion_state IS NOT NULL", {group_id}));
            if (busy_jobs.value_or(0) > 0 || marked_tasks.value_or(0) > 0) {
                return std::unexpected(query_error(std::string(task_deletion_in_group_message)));
            }

            const std::string now = now_sql_datetime();
            const std::string job_id = uuid::v4();
            DOVREL_TRY(insert_deletion_job(c, NewDeletionJob{.id = job_id,
                                                             .scope_type = "task_group",
                                                             .scope_id = std::string(group_id),
                                                             .project_id = scope->first,
                                                             .workspace_id = scope->second,
                                                             .mode = std::string(rd::deletion_mode_text(
                                                                 rd::DeletionMode::soft_delete)),
                                                             .requested_by = std::string(requested_by_task_group_delete),
                                                             .created_at = now,
                                                             .updated_at = now}));
            auto live_tasks = DOVREL_TRY(all_texts(
                c, "SELECT id FROM Task WHERE group_id = ?1 AND deleted_at IS NULL AND deletion_state IS NULL",
                {group_id}));
            DOVREL_TRY(from_target(rd::ensure_task_runtime_targets(c, job_id, live_tasks)));
            DOVREL_TRY(execute(c,
                               "UPDATE TaskGroup SET deletion_state = 'deleting', deletion_job_id = ?1, deletion_error "
                               "= NULL, deletion_requested_at = ?2 WHERE id = ?3",
                               {job_id, now, group_id}));
            return rd::load_job_row(c, job_id);
        });
    if (!job) return std::unexpected(std::move(job.error()));
    publish_resource_deletion_started("task_group", group_id, std::move(announced));
    start.job = std::move(*job);
    return start;
}

Result<std::vector<std::string>, DbError> collect_delegated_task_ids(sqlite::Connection& connection,
                                                                     std::string_view root_task_id) {
    std::vector<std::string> ids{std::string(root_task_id)};
    std::unordered_set<std::string> seen{std::string(root_task_id)};
    std::vector<std::string> level{std::string(root_task_id)};
    while (!level.empty()) {
        json::array parents;
        for (const std::string& id : level) parents.emplace_back(json::text_value(id));
        auto children = DOVREL_TRY(all_texts(connection,
                                             "SELECT child_task_id FROM TaskDelegation WHERE parent_task_id IN (SELECT "
                                             "value FROM json_each(?1)) ORDER BY created_at ASC, id ASC",
                                             {json::write(parents)}));
        for (const std::string& child : children) {
            if (!seen.insert(child).second) {
                return std::unexpected(query_error(std::string(delegation_cycle_prefix) + child));
            }
            ids.push_back(child);
        }
        level = std::move(children);
    }
    return ids;
}

namespace {

// One task's start, in its own transaction; none when the task is no longer
// live (then nothing is written or announced).
Result<std::optional<DeletionJob>, DbError> start_one_task_deletion(sqlite::Connection& connection,
                                                                    const std::string& task_id) {
    const auto live = DOVREL_TRY(
        first_integer(connection, "SELECT COUNT(*) FROM Task WHERE id = ?1 AND deleted_at IS NULL", {task_id}));
    if (live.value_or(0) == 0) return std::optional<DeletionJob>{};
    auto job = services::db_lifecycle::with_transaction(
        connection, [&](sqlite::Connection& c) -> Result<DeletionJob, DbError> {
            if (auto open = DOVREL_TRY(reuse_open_job(c, "task", task_id))) return std::move(*open);
            auto scope = DOVREL_TRY(live_scope(
                c,
                "SELECT p.id AS project_id, w.id AS workspace_id FROM Task t JOIN TaskGroup tg ON tg.id = t.group_id "
                "JOIN Board b ON b.id = tg.board_id JOIN Workspace w ON w.id = b.workspace_id JOIN Project p ON p.id = "
                "w.project_id WHERE t.id = ?1 AND t.deleted_at IS NULL AND t.deletion_state IS NULL AND tg.deleted_at "
                "IS NULL AND tg.deletion_state IS NULL AND b.deleted_at IS NULL AND w.deleted_at IS NULL AND "
                "w.deletion_state IS NULL AND p.deleted_at IS NULL AND p.deletion_state IS NULL LIMIT 1",
                {task_id}));
            if (!scope) return std::unexpected(not_found_error());
            const std::string now = now_sql_datetime();
            const std::string job_id = uuid::v4();
            DOVREL_TRY(insert_deletion_job(
                c, NewDeletionJob{.id = job_id,
                                  .scope_type = "task",
                                  .scope_id = task_id,
                                  .project_id = scope->first,
                                  .workspace_id = scope->second,
                                  .mode = std::string(rd::deletion_mode_text(rd::DeletionMode::soft_delete)),
                                  .requested_by = std::string(requested_by_task_delete),
                                  .created_at = now,
                                  .updated_at = now}));
            DOVREL_TRY(from_target(rd::ensure_task_runtime_targets(c, job_id, {task_id})));
            DOVREL_TRY(execute(c,
                               "UPDATE Task SET deletion_state = 'deleting', deletion_job_id = ?1, deletion_error = "
                               "NULL, deletion_requested_at = ?2, updated_at = ?2 WHERE id = ?3",
                               {job_id, now, task_id}));
            return rd::load_job_row(c, job_id);
        });
    if (!job) return std::unexpected(std::move(job.error()));
    publish_resource_deletion_started("task", task_id, {task_id});
    return std::optional<DeletionJob>(std::move(*job));
}

}  // namespace

Result<TaskDeletionStart, DbError> start_task_deletion(const services::db_lifecycle::DatabasePool& database,
                                                       std::string_view root_task_id) {
    auto connection = DOVREL_TRY(database.get());
    sqlite::Connection& c = *connection;
    TaskDeletionStart start;
    start.task_ids = DOVREL_TRY(collect_delegated_task_ids(c, root_task_id));
    // Delegated tasks go before the tasks that delegated them; the root last.
    for (auto it = start.task_ids.rbegin(); it != start.task_ids.rend(); ++it) {
        auto job = DOVREL_TRY(start_one_task_deletion(c, *it));
        if (job && *it == root_task_id) start.job = std::move(job);
    }
    return start;
}

Result<TaskDeletionStart, DbError> run_task_deletion_on_queue(const services::db_lifecycle::DatabasePool& database,
                                                              std::string root_task_id) {
    auto answered = runtime::task_delete_queue().submit_and_wait(
        [database, root = std::move(root_task_id)] { return start_task_deletion(database, root); });
    if (!answered) return std::unexpected(query_error(std::string(answered.error().message())));
    return std::move(*answered);
}

}  // namespace dovrel::domains::db
