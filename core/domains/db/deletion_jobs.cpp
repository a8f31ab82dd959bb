#include "core/domains/db/deletion_jobs.hpp"

#include "base/json.hpp"
#include "base/uuid.hpp"
#include "core/domains/db/datetime.hpp"
#include "core/runtime/event_emitter.hpp"
#include "core/services/resource_deletion.hpp"

#include <algorithm>

namespace dovrel::domains::db {

Result<void, DbError> insert_deletion_job(sqlite::Connection& connection, const NewDeletionJob& job) {
    DOVREL_TRY(execute(connection,
                       "INSERT INTO ResourceDeletionJob (id, scope_type, scope_id, project_id, workspace_id, mode, "
                       "state, phase, requested_by, error, created_at, updated_at, started_at, finished_at) VALUES "
                       "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
                       {job.id, job.scope_type, job.scope_id, job.project_id, job.workspace_id, job.mode, job.state,
                        job.phase, job.requested_by, job.error, job.created_at, job.updated_at, job.started_at,
                        job.finished_at}));
    return {};
}

Result<std::optional<std::string>, DbError> find_open_deletion_job(sqlite::Connection& connection,
                                                                   std::string_view scope_type,
                                                                   std::string_view scope_id) {
    return first_text(connection,
                      "SELECT id FROM ResourceDeletionJob WHERE scope_type = ?1 AND scope_id = ?2 AND state != "
                      "'succeeded' AND state != 'recovered' ORDER BY updated_at DESC LIMIT 1",
                      {scope_type, scope_id});
}

std::string resource_deletion_started_payload(std::string_view scope_type, std::string_view scope_id,
                                              std::vector<std::string> task_ids) {
    std::erase_if(task_ids, [](const std::string& id) { return id.find_first_not_of(" \t\r\n") == std::string::npos; });
    std::sort(task_ids.begin(), task_ids.end());
    task_ids.erase(std::unique(task_ids.begin(), task_ids.end()), task_ids.end());
    json::array ids;
    ids.reserve(task_ids.size());
    for (const std::string& id : task_ids) ids.emplace_back(json::text_value(id));
    return json::write(json::object{
        {"scopeType", json::text_value(scope_type)}, {"scopeId", json::text_value(scope_id)}, {"taskIds", std::move(ids)}});
}

void publish_resource_deletion_started(std::string_view scope_type, std::string_view scope_id,
                                       std::vector<std::string> task_ids) {
    runtime::event_emitter::emit(std::string(resource_deletion_started_channel),
                                 resource_deletion_started_payload(scope_type, scope_id, std::move(task_ids)));
}

}  // namespace dovrel::domains::db

namespace dovrel::services::resource_deletion {

using domains::db::DbError;
namespace ws = db_bridge::workspaces;

std::string_view deletion_mode_text(DeletionMode mode) {
    return mode == DeletionMode::permanent_delete ? "permanent_delete" : "soft_delete";
}

namespace {

DbError text_failure(std::string message) { return domains::db::query_error(std::move(message)); }

}  // namespace

Result<ws::DeletionJobWithProgress, DbError> load_job_row(sqlite::Connection& connection, std::string_view job_id) {
    auto loaded = load_job_with_progress(connection, job_id);
    if (!loaded) return std::unexpected(domains::db::statement_error(loaded.error()));
    if (!*loaded) return std::unexpected(domains::db::not_found_error());
    return std::move(**loaded);
}

Result<void, DbError> requeue_failed_job(sqlite::Connection& connection, const ws::DeletionJobWithProgress& job) {
    using domains::db::execute;
    const std::string now = domains::db::now_sql_datetime();
    DOVREL_TRY(execute(connection,
                       "UPDATE ResourceDeletionTarget SET state = 'pending', last_error = NULL, updated_at = ?1, "
                       "started_at = NULL, finished_at = NULL WHERE job_id = ?2 AND state = 'failed'",
                       {now, job.id}));
    DOVREL_TRY(execute(connection,
                       "UPDATE ResourceDeletionJob SET state = 'queued', phase = 'cleanup', error = NULL, updated_at = "
                       "?1, finished_at = NULL WHERE id = ?2",
                       {now, job.id}));
    if (job.scope_type == "task") {
        DOVREL_TRY(execute(connection,
                           "UPDATE Task SET deletion_state = 'deleting', deletion_job_id = ?1, deletion_error = NULL, "
                           "updated_at = ?2 WHERE id = ?3",
                           {job.id, now, job.scope_id}));
    } else if (job.scope_type == "task_group") {
        // A group has no `updated_at` of its own to move.
        DOVREL_TRY(execute(connection,
                           "UPDATE TaskGroup SET deletion_state = 'deleting', deletion_job_id = ?1, deletion_error = "
                           "NULL WHERE id = ?2",
                           {job.id, job.scope_id}));
    } else if (job.scope_type == "workspace") {
        const std::string_view state = job.mode == "published_pr_retirement" ? "retiring" : "deleting";
        DOVREL_TRY(execute(connection,
                           "UPDATE Workspace SET deletion_state = ?1, deletion_error = NULL, deletion_job_id = ?2, "
                           "updated_at = ?3 WHERE id = ?4",
                           {state, job.id, now, job.scope_id}));
    } else if (job.scope_type == "project") {
        DOVREL_TRY(execute(connection,
                           "UPDATE Project SET deletion_state = 'deleting', deletion_error = NULL, deletion_job_id = ?1, "
                           "updated_at = ?2 WHERE id = ?3",
                           {job.id, now, job.scope_id}));
    }
    return {};
}

Result<ws::DeletionJobWithProgress, DbError> requeue_if_failed(sqlite::Connection& connection,
                                                               std::string_view job_id) {
    auto job = DOVREL_TRY(load_job_row(connection, job_id));
    if (job.state != "failed") return job;
    DOVREL_TRY(requeue_failed_job(connection, job));
    return load_job_row(connection, job_id);
}

Result<ws::DeletionJobWithProgress, DbError> request_workspace_deletion(sqlite::Connection& connection,
                                                                        std::string_view project_id,
                                                                        std::string_view workspace_id,
                                                                        DeletionMode mode,
                                                                        std::string_view requested_by) {
    std::vector<std::string> task_ids;
    auto job = db_lifecycle::with_transaction(
        connection, [&](sqlite::Connection& c) -> Result<ws::DeletionJobWithProgress, DbError> {
            auto exists = DOVREL_TRY(domains::db::first_text(
                c, "SELECT id FROM Workspace WHERE id = ?1 AND project_id = ?2 LIMIT 1", {workspace_id, project_id}));
            if (!exists) return std::unexpected(domains::db::not_found_error());
            auto tasks = list_scope_task_ids(c, "workspace", workspace_id);
            if (!tasks) return std::unexpected(text_failure(std::move(tasks.error())));
            task_ids = std::move(*tasks);

            auto open = DOVREL_TRY(domains::db::find_open_deletion_job(c, "workspace", workspace_id));
            if (open) return requeue_if_failed(c, *open);
            const std::string now = domains::db::now_sql_datetime();
            const std::string job_id = uuid::v4();
            DOVREL_TRY(domains::db::insert_deletion_job(
                c, domains::db::NewDeletionJob{.id = job_id,
                                               .scope_type = "workspace",
                                               .scope_id = std::string(workspace_id),
                                               .project_id = std::string(project_id),
                                               .workspace_id = std::string(workspace_id),
                                               .mode = std::string(deletion_mode_text(mode)),
                                               .requested_by = std::string(requested_by),
                                               .created_at = now,
                                               .updated_at = now}));
            if (auto added = ensure_task_runtime_targets(c, job_id, task_ids); !added) {
                return std::unexpected(domains::db::statement_error(added.error()));
            }
            if (auto added = add_scope_sessions_target(c, job_id, "workspace", workspace_id); !added) {
                return std::unexpected(domains::db::statement_error(added.error()));
            }
            DOVREL_TRY(domains::db::execute(
                c,
                "UPDATE Workspace SET deletion_state = 'deleting', deletion_job_id = ?1, deletion_error = NULL, "
                "deletion_requested_at = ?2, updated_at = ?2 WHERE id = ?3 AND project_id = ?4",
                {job_id, now, workspace_id, project_id}));
            return load_job_row(c, job_id);
        });
    if (!job) return job;
    domains::db::publish_resource_deletion_started("workspace", workspace_id, std::move(task_ids));
    return job;
}

}  // namespace dovrel::services::resource_deletion
